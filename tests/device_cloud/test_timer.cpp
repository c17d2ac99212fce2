/*
 * Checks deadline arithmetic on two levels: the pure functions with fixed times, where carries and
 * rounding can be compared exactly, and the Timer calls, which read the real clock. A Timer keeps
 * one absolute end time; the countdown calls set it, and expired and left_ms compare it with the
 * current time.
 */
#include <gtest/gtest.h>

#include <time.h>

#include "platform/timer_math.h"
#include "utils_timer.h"

namespace {

timeval tv(long s, long us) {
    timeval t;
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

TEST(TimerMath, DeadlinesCarryAndNeverHoldAFullSecondOfMicros) {
    struct Case {
        timeval now;
        unsigned ms;
        timeval deadline;
    };
    // 100.6 s plus 1500 ms carries into 102.1 s, and 999999 us plus 1 ms leaves 999 us in the next
    // second. The largest wait, 4294967295 ms, is 4294967 s and 295 ms.
    const Case cases[] = {
        {tv(100, 600000), 1500, tv(102, 100000)},
        {tv(100, 0), 0, tv(100, 0)},
        {tv(100, 999999), 1, tv(101, 999)},
        {tv(100, 400000), 600, tv(101, 0)},
        {tv(7, 0), 4294967295u, tv(7 + 4294967, 295000)},
    };
    for (const Case &c : cases) {
        timeval d = nubra_timer::add_ms(c.now, c.ms);
        EXPECT_EQ(d.tv_sec, c.deadline.tv_sec) << c.ms;
        EXPECT_EQ(d.tv_usec, c.deadline.tv_usec) << c.ms;
        EXPECT_LT(d.tv_usec, 1000000);
    }
}

TEST(TimerMath, ExpiryAndLeftTime) {
    struct Case {
        timeval deadline;
        timeval now;
        bool expired;
        uint32_t left;
    };
    const Case cases[] = {
        {tv(0, 0), tv(5, 0), true, 0},    // cleared timer
        {tv(10, 0), tv(10, 0), true, 0},  // exactly now
        {tv(10, 0), tv(10, 1), true, 0},  // just past: no wrapped value
        {tv(10, 0), tv(20, 0), true, 0},  // long past
        // Part milliseconds count as one: a live timer never reads 0.
        {tv(10, 1), tv(10, 0), false, 1},  // a microsecond ahead
        {tv(12, 250000), tv(10, 500000), false, 1750},
        {tv(12, 250001), tv(10, 500000), false, 1751},
        {tv(11, 0), tv(10, 999999), false, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nubra_timer::is_expired(c.deadline, c.now), c.expired);
        EXPECT_EQ(nubra_timer::left_ms(c.deadline, c.now), c.left);
    }
}

TEST(Timer, ClearedTimerIsExpired) {
    Timer t;
    InitTimer(&t);
    EXPECT_TRUE(expired(&t));
    EXPECT_EQ(left_ms(&t), 0u);
}

TEST(Timer, CountdownFollowsTheMonotonicClock) {
    timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    Timer t;
    countdown_ms(&t, 200);
    timespec after;
    clock_gettime(CLOCK_MONOTONIC, &after);
    long long deadline_us = t.end_time.tv_sec * 1000000LL + t.end_time.tv_usec;
    // The deadline must lie 200 ms after some moment between the two clock readings, so the check
    // holds however long the call takes.
    EXPECT_GE(deadline_us, before.tv_sec * 1000000LL + before.tv_nsec / 1000 + 200000);
    EXPECT_LE(deadline_us, after.tv_sec * 1000000LL + after.tv_nsec / 1000 + 200000);
    EXPECT_FALSE(expired(&t));
    EXPECT_LE(left_ms(&t), 200u);
    HAL_SleepMs(250);
    EXPECT_TRUE(expired(&t));
    EXPECT_EQ(left_ms(&t), 0u);

    // Counts in seconds and reuses the expired timer, which has to become live again.
    countdown(&t, 3);
    EXPECT_FALSE(expired(&t));
    EXPECT_GT(left_ms(&t), 2000u);
    EXPECT_LE(left_ms(&t), 3000u);
}

}  // namespace
