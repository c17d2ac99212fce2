#ifndef NUBRA_PLATFORM_WALL_CLOCK_H_
#define NUBRA_PLATFORM_WALL_CLOCK_H_

// The wall clock in 64-bit milliseconds since the epoch on every CPU. Its translation unit is
// built with a 64-bit time_t on 32-bit CPUs, so nothing here passes a time_t or a struct
// timeval: those keep the C library's default width in every other unit (Timer, libevent).

#include <stdint.h>

namespace nubra_wall_clock {

// Reads the clock source: the system's real-time clock unless a source was set.
int64_t now_ms();
// Sets the system's real-time clock; 0 or the errno of the refusal.
int set_system_ms(int64_t ms);

// A clock of the caller's own in place of the system's (nullptr gives the system's back):
// the tests' seam for times the host's clock does not have, such as past 2038.
using Source = int64_t (*)();
void set_source(Source source);

}  // namespace nubra_wall_clock

#endif  // NUBRA_PLATFORM_WALL_CLOCK_H_
