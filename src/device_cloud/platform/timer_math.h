#ifndef NUBRA_TIMER_MATH_H_
#define NUBRA_TIMER_MATH_H_

#include <stdint.h>
#include <sys/time.h>

// Pure deadline arithmetic behind the HAL timer, apart so it can be checked
// at chosen clock values.
namespace nubra_timer {

struct timeval monotonic_now();
struct timeval add_ms(struct timeval now, unsigned int ms);
struct timeval add_sec(struct timeval now, unsigned int sec);
// deadline - now, field by field with a borrow (microseconds in 0..999999).
struct timeval diff(struct timeval deadline, struct timeval now);
bool is_expired(struct timeval deadline, struct timeval now);
uint32_t left_ms(struct timeval deadline, struct timeval now);

}  // namespace nubra_timer

#endif  // NUBRA_TIMER_MATH_H_
