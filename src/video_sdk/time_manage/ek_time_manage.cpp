// Cloud time kept as (received value, monotonic reading at receipt).
#include "ekora/video_sdk/ek_time_manage.h"

#include <time.h>

#include <string>

#include <cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

// Keeps cloud time by storing the last received value with the monotonic clock reading of that
// moment and adding the time elapsed since. The update functions ask /v1/ntp, one waiting for the
// answer and one getting it in a callback; both end in handle_ntp_reply, which sets the time.
// Readers get the monotonic clock alone until a first value arrives. nubra_ek_tm_init has to run
// first, because it sets the update cycle and clears any earlier time.
constexpr int kTimeParamInvalid = EK_ERR_DM_NULL_PTR;  // the value callers have always seen
// Every reader warns while no cloud time came; once a minute is enough to tell.
constexpr uint64_t kInvalidWarningPeriodMs = 60000;

struct NtpTimeInfo {
    // Cloud time at the instant held in ntp_get_clock_ts; the pair means something only while
    // time_valid is 1.
    uint64_t now_time_ms;
    uint32_t update_cycle_sec;
    struct timespec ntp_get_clock_ts;
    Timer update_timer;
    uint8_t time_valid;
    bool invalid_warned;            // since the time became invalid
    uint64_t invalid_warned_at_ms;  // monotonic
};

// Written by the request threads and read by every recording and gateway thread: the
// value and its clock reading change together under this lock.
std::mutex sg_ntp_lock;
NtpTimeInfo sg_ntp_time_info{};

// The monotonic clock is used because setting the system's wall clock does not move it.
struct timespec monotonic_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

uint64_t elapsed_ms(const struct timespec &since, const struct timespec &now) {
    int64_t sec = now.tv_sec - since.tv_sec;
    int64_t nsec = now.tv_nsec - since.tv_nsec;
    // Borrows a second when the nanoseconds go negative. From 10 s 900000000 ns to 12 s 100000000
    // ns, 2 s and -800000000 ns become 1 s and 200000000 ns, which is 1200 ms.
    if (nsec < 0) {
        sec--;
        nsec += 1000000000;
    }
    return static_cast<uint64_t>(sec) * 1000u + static_cast<uint64_t>(nsec / 1000000);
}

constexpr int kNtpReplyBufferLen = 1024;

bool timer_expired() {
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    return HAL_Timer_expired(&sg_ntp_time_info.update_timer);
}

// Starts a full cycle from now, whatever was left of the old one.
void rearm_timer() {
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    HAL_Timer_countdown(&sg_ntp_time_info.update_timer, sg_ntp_time_info.update_cycle_sec);
}

std::string ntp_body() {
    char salt[12] = {};
    nubar_ek_create_salt(salt);
    return std::string("{\"s\":\"") + salt + "\"}";
}

// A decimal number of milliseconds, as a JSON number or a digit string.
bool ms_value(const cJSON *item, uint64_t *out) {
    if (cJSON_IsNumber(item)) {
        if (item->valuedouble < 0) return false;
        *out = static_cast<uint64_t>(item->valuedouble);
        return true;
    }
    if (!cJSON_IsString(item) || item->valuestring[0] == '\0') return false;
    char *end = nullptr;
    unsigned long long v = strtoull(item->valuestring, &end, 10);
    // strtoull stops at the first character that is no digit and accepts a minus sign. "12a"
    // leaves end on the "a" and "-5" shows at its first character, so both are refused.
    if (*end != '\0' || item->valuestring[0] == '-') return false;
    *out = v;
    return true;
}

// Takes the time from NTP2; Time and NTP1 only have to be present. A reply that fails these tests
// leaves the previous time and its validity unchanged.
void handle_ntp_reply(const char *payload) {
    Log_i("nubra time ntp reply success, msg:%s", payload);
    cJSON *root = cJSON_Parse(payload);
    const cJSON *t = root ? cJSON_GetObjectItemCaseSensitive(root, "Time") : nullptr;
    const cJSON *n1 = root ? cJSON_GetObjectItemCaseSensitive(root, "NTP1") : nullptr;
    const cJSON *n2 = root ? cJSON_GetObjectItemCaseSensitive(root, "NTP2") : nullptr;
    uint64_t ms = 0;
    if (t == nullptr)
        Log_e("Fail to parse Time");
    else if (n1 == nullptr)
        Log_e("Fail to parse NTP1");
    else if (n2 == nullptr || !ms_value(n2, &ms))
        Log_e("Fail to parse NTP2");
    else
        nubra_ek_tm_set_current_time_ms(ms);
    cJSON_Delete(root);
}

void ntp_async_reply(void *args, char *body, int32_t length, int32_t result) {
    (void)length;
    if (result != EK_EV_RESP_CB_OK) {
        Log_e("cloud time ntp Report Reply err");
        return;
    }
    char payload[kNtpReplyBufferLen];
    // Goes in as the buffer's capacity and is tested after the call for an empty answer.
    int32_t len = sizeof(payload);
    char token[64] = {};
    if (nubra_ek_http_response_process(args, body, token, 0, payload, &len) != EK_COMM_HTTP_OK || len == 0) {
        Log_e("cloud time ntp Report Reply err");
        return;
    }
    handle_ntp_reply(payload);
}

}  // namespace

extern "C" {

// With force set the request goes out even if the cycle has not run out. A return of 0 means that
// the exchange went through or was not due yet; nubra_ek_tm_ntp_is_valid tells whether a time is
// there.
int nubra_ek_tm_update_ntp_time_sync(void *comm_handle, int32_t force, int32_t timeout_ms) {
    if (comm_handle == nullptr) {
        Log_e("time manage param invaild");
        return kTimeParamInvalid;
    }
    if (!force && !timer_expired()) return 0;
    // Armed before the request, so other threads calling without force during the wait find the
    // timer running and do not send as well. A failed request also waits a full cycle unless
    // forced.
    rearm_timer();
    std::string body = ntp_body();
    char token[41];
    nubar_ek_create_client_token(token);
    char reply[kNtpReplyBufferLen] = {};
    int32_t reply_len = sizeof(reply);
    int rc = nubra_ek_comm_http_send_sync(comm_handle, body.data(), const_cast<char *>("/v1/ntp"), token,
                                          static_cast<uint32_t>(timeout_ms), 0, reply, &reply_len);
    if (rc != EK_COMM_HTTP_OK) {
        Log_e("send msg TM_MSG_GET_NTP failed");
        return rc;
    }
    handle_ntp_reply(reply);
    return 0;
}

// Milliseconds left until an unforced update would send a request.
uint32_t nubra_ek_tm_update_due_ms(void) {
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    return HAL_Timer_left_ms(&sg_ntp_time_info.update_timer);
}

int nubra_ek_tm_update_ntp_time(void *comm_handle) {
    if (comm_handle == nullptr) {
        Log_e("time manage param invaild");
        return kTimeParamInvalid;
    }
    if (!timer_expired()) return 0;
    std::string body = ntp_body();
    char token[41];
    nubar_ek_create_client_token(token);
    http_msg_info info{body.data(), token, const_cast<char *>("/v1/ntp"), static_cast<uint32_t>(body.size()),
                       0,           0};
    int rc = nubra_ek_comm_http_send_async(static_cast<ek_comm_http_handle *>(comm_handle), &info,
                                           ntp_async_reply, comm_handle);
    if (rc != EK_COMM_HTTP_OK) {
        Log_e("send msg TM_MSG_GET_NTP failed");
        Log_w("time manage get time fail");
    }
    // Armed after a failed send too, so a caller polling this function retries once per cycle and
    // not at each call.
    rearm_timer();
    return rc;
}

int nubra_ek_tm_init(int32_t update_cycle_sec) {
    Log_d("%s begin", __FUNCTION__);
    if (update_cycle_sec == 0) {
        Log_e("time manage init param invaild");
        return kTimeParamInvalid;
    }
    {
        std::lock_guard<std::mutex> guard(sg_ntp_lock);
        sg_ntp_time_info = NtpTimeInfo{};
        sg_ntp_time_info.update_cycle_sec = static_cast<uint32_t>(update_cycle_sec);
        // The first cycle starts here, so an unforced update does nothing until it has passed.
        // With a cycle of 3600 the first such request goes out an hour later; an earlier time
        // needs the forced call.
        HAL_Timer_countdown(&sg_ntp_time_info.update_timer, sg_ntp_time_info.update_cycle_sec);
    }
    Log_d("%s end", __FUNCTION__);
    return 0;
}

// Readers fall back to the monotonic clock from here on.
void nubra_ek_tm_deinit(void) {
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    sg_ntp_time_info = NtpTimeInfo{};
}

int nubra_ek_tm_ntp_is_valid(void) {
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    return sg_ntp_time_info.time_valid;
}

int nubra_ek_tm_set_current_time_ms(uint64_t time_ms) {
    // Read before waiting for the lock, so that a delay there does not shift the stored pair.
    const struct timespec now = monotonic_now();
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    sg_ntp_time_info.ntp_get_clock_ts = now;
    sg_ntp_time_info.now_time_ms = time_ms;
    sg_ntp_time_info.time_valid = 1;
    return 0;
}

// Before a cloud time is known this returns the monotonic clock, so values jump once when the
// first reply arrives; a difference taken across that moment is meaningless.
uint64_t nubra_ek_tm_get_current_time_ms(void) {
    const struct timespec now = monotonic_now();
    const uint64_t mono_ms = elapsed_ms(timespec{}, now);
    bool warn;
    {
        std::lock_guard<std::mutex> guard(sg_ntp_lock);
        NtpTimeInfo &t = sg_ntp_time_info;
        // now was read before the lock, so a setter may have stored a slightly later reading. The
        // unsigned arithmetic wraps back: half a millisecond early gives -1 ms, and the sum is
        // now_time_ms - 1.
        if (t.time_valid) return t.now_time_ms + elapsed_ms(t.ntp_get_clock_ts, now);
        // Warns on the first invalid read and then at most once a period: after a warning at 5000
        // ms the next comes at 65000 ms or later.
        warn = !t.invalid_warned || mono_ms - t.invalid_warned_at_ms >= kInvalidWarningPeriodMs;
        if (warn) {
            t.invalid_warned = true;
            t.invalid_warned_at_ms = mono_ms;
        }
    }
    // Logged after the lock is released, so other readers do not wait for the output.
    if (warn) Log_w("ntp time is invaild");
    return mono_ms;
}

// Rounds down: 1999 ms gives 1. The monotonic fallback applies here too.
uint64_t nubra_ek_tm_get_current_time_sec(void) {
    return nubra_ek_tm_get_current_time_ms() / 1000;
}

}  // extern "C"
