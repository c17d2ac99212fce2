// Cloud time: invalid until set, then advanced by the monotonic clock; invalid after deinit.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "ek_time_manage.h"
#include "log_capture.h"

namespace {

uint64_t monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

TEST(CloudTime, FollowsTheMonotonicClockFromTheReceivedValue) {
    EXPECT_EQ(-205, nubra_ek_tm_init(0));
    ASSERT_EQ(0, nubra_ek_tm_init(3600));
    EXPECT_FALSE(nubra_ek_tm_ntp_is_valid());
    const uint64_t mono = monotonic_ms();
    const uint64_t fallback = nubra_ek_tm_get_current_time_ms();
    EXPECT_GE(fallback, mono);
    EXPECT_LT(fallback, mono + 1000);

    const uint64_t cloud = 1700000000123ull;
    const uint64_t set_at = monotonic_ms();
    ASSERT_EQ(0, nubra_ek_tm_set_current_time_ms(cloud));
    EXPECT_TRUE(nubra_ek_tm_ntp_is_valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const uint64_t later = nubra_ek_tm_get_current_time_ms();
    // The cloud time runs on with the monotonic clock: no less than the sleep, no more than it ran.
    EXPECT_GE(later, cloud + 60);
    EXPECT_LE(later, cloud + (monotonic_ms() - set_at) + 1);
    EXPECT_EQ(later / 1000, nubra_ek_tm_get_current_time_sec());

    nubra_ek_tm_deinit();
    EXPECT_FALSE(nubra_ek_tm_ntp_is_valid());
    EXPECT_LT(nubra_ek_tm_get_current_time_ms(), cloud);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CloudTime, TheWarningWithoutCloudTimeIsRateLimited) {
    LogCapture log;
    ASSERT_EQ(0, nubra_ek_tm_init(3600));
    // Every gateway request and recording step reads the time: one warning, not one per read.
    for (int i = 0; i < 1000; ++i) nubra_ek_tm_get_current_time_ms();
    EXPECT_EQ(count_of(log.all(), "ntp time is invaild"), 1u);
    // Valid, then invalid again (a new start): warned again at the first read.
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    for (int i = 0; i < 10; ++i) nubra_ek_tm_get_current_time_ms();
    EXPECT_EQ(count_of(log.all(), "ntp time is invaild"), 1u);
    ASSERT_EQ(0, nubra_ek_tm_init(3600));
    for (int i = 0; i < 1000; ++i) nubra_ek_tm_get_current_time_sec();
    EXPECT_EQ(count_of(log.all(), "ntp time is invaild"), 2u);
    nubra_ek_tm_deinit();
}

}  // namespace
