// System topic: resource requests to the cloud, in use for the cloud time.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_export_system.h"
#include "protocol/mqtt/mqtt_client.h"
#include "utils_json.h"
#include "utils_timer.h"

namespace {

// Asks the cloud for resources over the system topics and waits for the reply, chiefly to read the
// time or set the system clock. Each request first makes sure the result topic is subscribed,
// clears the answer flag, publishes, and then yields until on_result has stored the values and
// raised the flag. The whole exchange runs through the single s_state, which carries no request
// number: an answer is not matched to its request, so requests must not overlap. The NTP calls
// also measure the round trip to correct the time they return.
constexpr size_t kTopicSize = 128;  // up to 127 characters
constexpr size_t kMaxResult = 512;
constexpr int kSubscribeTries = 3;
// Together with kAnswerYieldMs the bound for an answer: 20 * 100 = 2000 ms.
constexpr int kAnswerYields = 20;
constexpr uint32_t kAnswerYieldMs = 100;

// The result arrives on the thread that yields the client (the yield thread
// when it runs), the request waits on another: flags are atomic, values locked.
struct SysMQTTState {
    // Follows the subscription events, so a later request skips the subscribe while it stays true.
    std::atomic<bool> topic_sub_ok{false};
    std::atomic<bool> result_recv_ok{false};
    std::mutex lock;
    int64_t time = 0;  // s
    // In ms like ntptime2: both are added to a round trip in ms.
    uint64_t ntptime1 = 0;
    uint64_t ntptime2 = 0;  // ms
};

SysMQTTState s_state;
// One byte more than the longest result kept, for the terminator.
char s_recv_buf[kMaxResult + 1];  // under s_state.lock

// A number member of the result, or none.
bool json_number(const char *key, const char *text, long long *out) {
    char *v = LITE_json_value_of(key, text);
    if (!v) return false;
    char *end = nullptr;
    long long n = strtoll(v, &end, 10);
    // Success needs at least one leading digit sequence; what follows it is ignored, so "12abc"
    // gives 12. On failure *out keeps its old value.
    bool ok = end != v;
    HAL_Free(v);
    if (ok) *out = n;
    return ok;
}

void on_result(void *client, MQTTMessage *message, void *user_data) {
    (void)client;
    auto *state = static_cast<SysMQTTState *>(user_data);
    {
        std::lock_guard<std::mutex> lock(state->lock);
        size_t len = message->payload_len;
        // A longer payload is cut to 512 bytes and still parsed; keys beyond the cut then count as
        // missing.
        if (len > kMaxResult) {
            Log_e_limited("payload len oversize");
            len = kMaxResult;
        }
        memcpy(s_recv_buf, message->payload, len);
        s_recv_buf[len] = '\0';
        Log_d("Recv Msg Topic:%s, payload:%s", message->ptopic, s_recv_buf);
        long long v = 0;
        // A time before 1970 is no server's clock.
        if (strstr(s_recv_buf, "time") && json_number("time", s_recv_buf, &v) && v >= 0) state->time = v;
        // Stands in for a missing or negative ntptime: a time of 1700000000 s becomes
        // 1700000000000 ms. The multiplication is done in 64 bits and unsigned, after the check
        // above kept negative times out.
        const uint64_t fallback = static_cast<uint64_t>(state->time) * 1000;
        state->ntptime1 =
            json_number("ntptime1", s_recv_buf, &v) && v >= 0 ? static_cast<uint64_t>(v) : fallback;
        state->ntptime2 =
            json_number("ntptime2", s_recv_buf, &v) && v >= 0 ? static_cast<uint64_t>(v) : fallback;
    }
    // Raised last, after the values are stored and the lock released: a waiter that sees the flag
    // finds the complete answer.
    state->result_recv_ok = true;
}

void on_sub_event(void *client, MQTTEventType event_type, void *user_data) {
    (void)client;
    auto *state = static_cast<SysMQTTState *>(user_data);
    const int ready = mqtt_log_sub_event(event_type, "mqtt sys");
    // A negative result says nothing about the subscription, so the flag keeps its value; 0 clears
    // it and 1 sets it.
    if (ready >= 0) state->topic_sub_ok = ready == 1;
}

int make_topic(char *out, const char *fmt, const DeviceInfo *dev) {
    // fmt must hold exactly two %s, for the product id and the device name in this order, and out
    // must have kTopicSize bytes.
    int n = snprintf(out, kTopicSize, fmt, dev->product_id, dev->device_name);
    if (n < 0 || static_cast<size_t>(n) >= kTopicSize) {
        Log_e("topic content length not enough! content size:%d  buf size:%d", n,
              static_cast<int>(kTopicSize));
        return NUBRA_ERR_FAILURE;
    }
    return NUBRA_RET_SUCCESS;
}

bool flag_set(void *flag) {
    // Matches the callback form of IOT_MQTT_Wait; the pointer must be to a std::atomic<bool>, as
    // the cast cannot check it.
    return static_cast<std::atomic<bool> *>(flag)->load();
}

// stop_on_yield_error: give up as soon as a yield reports something.
int ensure_result_subscribed(void *client, const DeviceInfo *dev, uint32_t yield_ms,
                             bool stop_on_yield_error) {
    if (s_state.topic_sub_ok) return NUBRA_RET_SUCCESS;
    char topic[kTopicSize];
    if (make_topic(topic, "$sys/operation/result/%s/%s", dev) != NUBRA_RET_SUCCESS) return NUBRA_ERR_FAILURE;
    // A refused subscribe uses up a try without any wait. With 300 ms per try the waits are
    // bounded by 900 ms in all, with 100 ms by 300 ms.
    for (int cnt = 0; cnt < kSubscribeTries && !s_state.topic_sub_ok; cnt++) {
        SubscribeParams params = {QOS0, on_result, on_sub_event, &s_state};
        int rc = IOT_MQTT_Subscribe(client, topic, &params);
        if (rc < 0) {
            Log_w("_iot_system_info_result_subscribe failed: %d, cnt: %d", rc, cnt);
            continue;
        }
        // Over with the SUBACK: the try's time is only its bound.
        int yrc = IOT_MQTT_Wait(client, yield_ms, flag_set, &s_state.topic_sub_ok);
        // A time-out is no reason to stop: it leads to the next try. Leaving the loop is not yet a
        // failure either, since the flag is looked at once more below.
        if (stop_on_yield_error && yrc != NUBRA_RET_SUCCESS && yrc != NUBRA_ERR_MQTT_REQUEST_TIMEOUT) break;
    }
    if (!s_state.topic_sub_ok) {
        Log_e("Subscribe sys topic failed!");
        return NUBRA_ERR_FAILURE;
    }
    return NUBRA_RET_SUCCESS;
}

int publish_request(void *client, const DeviceInfo *dev, const char *payload) {
    char topic[kTopicSize];
    if (make_topic(topic, "$sys/operation/%s/%s", dev) != NUBRA_RET_SUCCESS) return NUBRA_ERR_FAILURE;
    PublishParams params{};
    params.qos = QOS0;
    params.payload = const_cast<char *>(payload);
    params.payload_len = strlen(payload);
    int rc = IOT_MQTT_Publish(client, topic, &params);
    if (rc < 0) Log_e("client publish sys topic failed :%d.", rc);
    // Folds every non-negative publish result into success, so callers can compare with one value.
    return rc < 0 ? rc : NUBRA_RET_SUCCESS;
}

// Waits for the answer, at most the tries' time; true when it came.
bool wait_result(void *client, bool stop_on_yield_error) {
    Timer limit;
    // One deadline for the whole wait: each turn gets what is left of it, so repeated yield errors
    // do not stretch the bound by a full wait each.
    countdown_ms(&limit, kAnswerYields * kAnswerYieldMs);
    while (!s_state.result_recv_ok && !expired(&limit)) {
        int rc = IOT_MQTT_Wait(client, left_ms(&limit), flag_set, &s_state.result_recv_ok);
        if (rc == NUBRA_RET_SUCCESS || rc == NUBRA_ERR_MQTT_REQUEST_TIMEOUT) break;
        if (stop_on_yield_error) break;
        // Without this pause a client that fails at once, as when disconnected, would make the
        // loop spin until the deadline.
        HAL_SleepMs(kAnswerYieldMs);  // as a yield that failed took its time
    }
    // Reads the flag again instead of judging by the wait's result, so an answer that arrived
    // along with an error counts.
    return s_state.result_recv_ok;
}

constexpr const char *kTimeRequest = "{\"type\": \"get\", \"resource\": [\"time\"]}";

// Milliseconds since start was set (monotonic: the wall clock may be stepped meanwhile).
constexpr uint32_t kStopwatchSpan = 0x7FFFFFFF;
uint32_t elapsed_ms(Timer *start) {
    // The timer counts down from kStopwatchSpan, so the part no longer left is the time gone:
    // 2147483647 - 2147483447 = 200 ms. The span is about 24 days, far beyond any wait here.
    return kStopwatchSpan - left_ms(start);
}

int ntp_time(void *client, DeviceInfo *dev, uint64_t *ntptime, bool sync) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(dev, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(ntptime, NUBRA_ERR_INVAL);
    if (!IOT_MQTT_IsConnected(client)) return NUBRA_ERR_MQTT_NO_CONN;
    // With sync the tries are shorter and the first yield error ends them.
    int rc = ensure_result_subscribed(client, dev, sync ? 100 : 300, sync);
    if (rc != NUBRA_RET_SUCCESS) return rc;

    Timer stopwatch;
    countdown_ms(&stopwatch, kStopwatchSpan);
    // Cleared before the publish: afterwards, a quick answer could be wiped out, and without it
    // the previous answer's flag would end the wait at once.
    s_state.result_recv_ok = false;
    rc = publish_request(client, dev, kTimeRequest);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    const bool answered = wait_result(client, sync);
    const uint32_t round_trip = elapsed_ms(&stopwatch);
    // A sync without an answer leaves both the clock and *ntptime alone.
    if (sync && !answered) return NUBRA_ERR_FAILURE;
    uint64_t t;
    {
        std::lock_guard<std::mutex> lock(s_state.lock);
        // Equals ntptime2 + (round_trip - (ntptime2 - ntptime1)) / 2: the span between the two
        // stamps is taken out of the round trip and half of the rest is added. With 1000000,
        // 1000010 and a round trip of 50 this gives 1000010 + 20 = 1000030.
        t = (s_state.ntptime1 + s_state.ntptime2 + round_trip) / 2;
    }
    if (sync) {
        // A clock that cannot be set, for want of permission for instance, is logged but does not
        // fail the call: *ntptime still gets the computed time.
        long set_rc = HAL_Timer_set_systime_ms(t);
        if (set_rc != 0)
            Log_e("set systime ms failed, timestamp %lld, please check permission or other ret :%lld",
                  static_cast<long long>(t), static_cast<long long>(set_rc));
        else
            Log_i("set systime ms success, timestamp %lld ms", static_cast<long long>(t));
    }
    *ntptime = t;
    // Without sync *ntptime is written even when no answer came, from the values stored earlier;
    // callers must check the result before using it.
    return answered ? NUBRA_RET_SUCCESS : NUBRA_ERR_FAILURE;
}

}  // namespace

extern "C" {

int IOT_Get_Sys_Resource(void *pClient, eSysResourcType eType, DeviceInfo *pDevInfo, void *usrArg) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pDevInfo, NUBRA_ERR_INVAL);
    const char *payload;
    switch (eType) {
        case eRESOURCE_TIME:
            // Needed for the time alone: usrArg must point to a long, which receives seconds.
            POINTER_SANITY_CHECK(usrArg, NUBRA_ERR_INVAL);
            payload = kTimeRequest;
            break;
        case eRESOURCE_IP:
            payload = "";
            break;
        default:
            Log_e("not supported resource type, %d", static_cast<int>(eType));
            return NUBRA_ERR_INVAL;
    }
    int rc = ensure_result_subscribed(pClient, pDevInfo, 300, false);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    // Same order as in ntp_time: clear, then publish, then wait.
    s_state.result_recv_ok = false;
    rc = publish_request(pClient, pDevInfo, payload);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    const bool answered = wait_result(pClient, false);
    // Written whether or not an answer came; unanswered, it is the last time stored, or 0 if there
    // was none.
    if (eType == eRESOURCE_TIME) {
        std::lock_guard<std::mutex> lock(s_state.lock);
        // The caller's long: clamped where it is 32 bits rather than wrapped to a time before 1970.
        *static_cast<long *>(usrArg) =
            static_cast<long>(std::min<int64_t>(std::max<int64_t>(s_state.time, LONG_MIN), LONG_MAX));
    }
    return answered ? NUBRA_RET_SUCCESS : NUBRA_ERR_FAILURE;
}

// Reads the time without touching the system clock, and keeps waiting through yield errors.
int IOT_Get_Ntp_Time(void *pClient, DeviceInfo *pDevInfo, uint64_t *ntptime) {
    return ntp_time(pClient, pDevInfo, ntptime, false);
}

// Also sets the system clock, and gives up at the first yield error.
int IOT_Sync_NtpTime(void *pClient, DeviceInfo *pDevInfo, uint64_t *ntptime) {
    return ntp_time(pClient, pDevInfo, ntptime, true);
}

const char *IOT_Get_MQTTAddr(void *pClient) {
    POINTER_SANITY_CHECK(pClient, nullptr);
    // No copy is made: the text is the client's own, so it must not be freed by the caller.
    return static_cast<Nubra_IoT_Client *>(pClient)->host_addr;
}

}  // extern "C"
