// Built with _TIME_BITS=64 on 32-bit CPUs (src/device_cloud/CMakeLists.txt): a 32-bit time_t
// ends in January 2038, and gettimeofday then fails with EOVERFLOW.
#include "platform/wall_clock.h"

#include <errno.h>
#include <time.h>

#include <atomic>

namespace nubra_wall_clock {
namespace {
std::atomic<Source> g_source{nullptr};
}  // namespace

int64_t now_ms() {
    if (Source s = g_source.load(std::memory_order_acquire)) return s();
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    static_assert(sizeof(ts.tv_sec) == 8, "the wall clock needs a 64-bit time_t");
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int set_system_ms(int64_t ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
}

void set_source(Source source) {
    g_source.store(source, std::memory_order_release);
}

}  // namespace nubra_wall_clock
