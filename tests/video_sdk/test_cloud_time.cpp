// Cloud time against a wall clock that jumps: the wall time is injected into this process
// (the machine's clock is never touched) by wrapping the C library's clock readers.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>

#include "ekora/video_sdk/ek_time_manage.h"

namespace {
std::atomic<int64_t> g_wall_jump_sec{0};
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
    using Fn = int (*)(clockid_t, struct timespec *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    int rc = real(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += g_wall_jump_sec.load();
    return rc;
}

extern "C" time_t time(time_t *out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

namespace {

TEST(CloudTime, IgnoresWallClockJumps) {
    ASSERT_EQ(nubra_ek_tm_init(3600), 0);
    const uint64_t base = 1800000000000ull;
    nubra_ek_tm_set_current_time_ms(base);
    const uint64_t before = nubra_ek_tm_get_current_time_ms();
    for (int64_t jump : {int64_t{-86400} * 365, int64_t{3600}, int64_t{0}}) {
        g_wall_jump_sec = jump;
        struct timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);  // the injection is in force
        const uint64_t now = nubra_ek_tm_get_current_time_ms();
        EXPECT_GE(now, before) << jump;
        EXPECT_LT(now - base, 60000u) << jump;  // advanced by elapsed time only
    }
    g_wall_jump_sec = 0;
    nubra_ek_tm_deinit();
}

TEST(CloudTime, UpdateNeedsAHandleAndSendsOnlyWhenDue) {
    EXPECT_EQ(nubra_ek_tm_update_ntp_time_sync(nullptr, 1, 1000), -205);
    EXPECT_EQ(nubra_ek_tm_update_ntp_time(nullptr), -205);
    ASSERT_EQ(nubra_ek_tm_init(3600), 0);
    int not_a_handle = 0;
    // Not forced and the period has not run out: nothing is sent, so the handle is not used.
    EXPECT_EQ(nubra_ek_tm_update_ntp_time_sync(&not_a_handle, 0, 1000), 0);
    EXPECT_EQ(nubra_ek_tm_update_ntp_time(&not_a_handle), 0);
    nubra_ek_tm_deinit();
}

}  // namespace
