// Cloud time kept as (received value, monotonic reading at receipt).
#include "ek_time_manage.h"

#include <time.h>

#include <mutex>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

constexpr int kTimeParamInvalid = -205;

struct NtpTimeInfo {
    uint64_t now_time_ms;
    uint32_t update_cycle_sec;
    struct timespec ntp_get_clock_ts;
    Timer update_timer;
    uint8_t time_valid;
};

// Written by the request threads and read by every recording and gateway thread: the
// value and its clock reading change together under this lock.
std::mutex sg_ntp_lock;
NtpTimeInfo sg_ntp_time_info{};

struct timespec monotonic_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

uint64_t elapsed_ms(const struct timespec &since, const struct timespec &now) {
    int64_t sec = now.tv_sec - since.tv_sec;
    int64_t nsec = now.tv_nsec - since.tv_nsec;
    if (nsec < 0) {
        sec--;
        nsec += 1000000000;
    }
    return static_cast<uint64_t>(sec) * 1000u + static_cast<uint64_t>(nsec / 1000000);
}

}  // namespace

extern "C" {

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
        HAL_Timer_countdown(&sg_ntp_time_info.update_timer, sg_ntp_time_info.update_cycle_sec);
    }
    Log_d("%s end", __FUNCTION__);
    return 0;
}

void nubra_ek_tm_deinit(void) {
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    sg_ntp_time_info = NtpTimeInfo{};
}

int nubra_ek_tm_ntp_is_valid(void) {
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    return sg_ntp_time_info.time_valid;
}

int nubra_ek_tm_set_current_time_ms(uint64_t time_ms) {
    const struct timespec now = monotonic_now();
    std::lock_guard<std::mutex> guard(sg_ntp_lock);
    sg_ntp_time_info.ntp_get_clock_ts = now;
    sg_ntp_time_info.now_time_ms = time_ms;
    sg_ntp_time_info.time_valid = 1;
    return 0;
}

uint64_t nubra_ek_tm_get_current_time_ms(void) {
    const struct timespec now = monotonic_now();
    {
        std::lock_guard<std::mutex> guard(sg_ntp_lock);
        if (sg_ntp_time_info.time_valid)
            return sg_ntp_time_info.now_time_ms + elapsed_ms(sg_ntp_time_info.ntp_get_clock_ts, now);
    }
    Log_w("ntp time is invaild");
    return elapsed_ms(timespec{}, now);
}

uint64_t nubra_ek_tm_get_current_time_sec(void) {
    return nubra_ek_tm_get_current_time_ms() / 1000;
}

}  // extern "C"
