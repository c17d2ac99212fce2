// Deadline timer on the monotonic clock: immune to the SDK stepping the wall clock.
#include <errno.h>
#include <time.h>

#include "nubra_iot_import.h"
#include "platform/timer_math.h"
#include "platform/wall_clock.h"

namespace nubra_timer {

struct timeval monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000;
    return tv;
}

struct timeval add_ms(struct timeval now, unsigned int ms) {
    struct timeval tv;
    tv.tv_sec = now.tv_sec + ms / 1000;
    tv.tv_usec = now.tv_usec + static_cast<suseconds_t>(ms % 1000) * 1000;
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    return tv;
}

struct timeval add_sec(struct timeval now, unsigned int sec) {
    now.tv_sec += sec;
    return now;
}

struct timeval diff(struct timeval deadline, struct timeval now) {
    struct timeval d;
    d.tv_sec = deadline.tv_sec - now.tv_sec;
    d.tv_usec = deadline.tv_usec - now.tv_usec;
    if (d.tv_usec < 0) {
        d.tv_sec -= 1;
        d.tv_usec += 1000000;
    }
    return d;
}

bool is_expired(struct timeval deadline, struct timeval now) {
    struct timeval d = diff(deadline, now);
    return d.tv_sec < 0 || (d.tv_sec == 0 && d.tv_usec == 0);
}

uint32_t left_ms(struct timeval deadline, struct timeval now) {
    if (is_expired(deadline, now)) return 0;
    struct timeval d = diff(deadline, now);
    // Rounded up: a timer that has not expired never reads 0, so a wait of
    // left_ms never ends before the deadline and a loop on both never spins.
    return static_cast<uint32_t>(d.tv_sec * 1000 + (d.tv_usec + 999) / 1000);
}

}  // namespace nubra_timer

extern "C" {

void HAL_Timer_init(Timer *timer) {
    timer->end_time.tv_sec = 0;
    timer->end_time.tv_usec = 0;
}

void HAL_Timer_countdown_ms(Timer *timer, unsigned int timeout_ms) {
    timer->end_time = nubra_timer::add_ms(nubra_timer::monotonic_now(), timeout_ms);
}

void HAL_Timer_countdown(Timer *timer, unsigned int timeout) {
    timer->end_time = nubra_timer::add_sec(nubra_timer::monotonic_now(), timeout);
}

bool HAL_Timer_expired(Timer *timer) {
    return nubra_timer::is_expired(timer->end_time, nubra_timer::monotonic_now());
}

uint32_t HAL_Timer_left_ms(Timer *timer) {
    return nubra_timer::left_ms(timer->end_time, nubra_timer::monotonic_now());
}

long HAL_Timer_set_systime_ms(uint64_t timestamp_ms) {
    // Deadlines run on the monotonic clock and are not moved by this.
    if (timestamp_ms > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
    return nubra_wall_clock::set_system_ms(static_cast<int64_t>(timestamp_ms));
}

}  // extern "C"
