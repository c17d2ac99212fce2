/*
 * Runs the platform layer's threads, mutexes, formatting, clocks and files on the real operating
 * system and checks what a caller can see from outside. Thread bodies report through a struct
 * passed as user_arg, and the tests poll its atomics with eventually() instead of joining, so that
 * struct must outlive the thread's last write to it. The clock tests compare with time(), then
 * install a source of their own, which stays in force until it is taken out again. File tests work
 * in a fresh directory that is removed afterwards.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "nubra_iot_export.h"
#include "platform/wall_clock.h"

namespace {

// Waits up to ~5 s for a condition set by another thread.
template <typename F>
bool eventually(F cond) {
    // 500 rounds of 10 ms make the 5 s. The extra check after the loop catches a condition that
    // came true during the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        HAL_SleepMs(10);
    }
    return cond();
}

// The body fills name first and sets done last. As done is atomic, a test that has seen it true
// can read the plain array without a race.
struct NameProbe {
    std::atomic<bool> done{false};
    char name[32] = {0};
};

void read_own_name(void *arg) {
    auto *probe = static_cast<NameProbe *>(arg);
    pthread_getname_np(pthread_self(), probe->name, sizeof(probe->name));
    probe->done = true;
}

TEST(HalThread, NameIsAppliedUpToFifteenCharacters) {
    struct Case {
        const char *given;
        const char *applied;
    };
    // Linux keeps 16 bytes for a thread name, terminator included, and pthread_setname_np rejects
    // a longer one outright. The 20-character name must therefore be cut to its first 15 before it
    // is applied.
    const Case cases[] = {
        {"short", "short"},
        {"exactly_15_char", "exactly_15_char"},
        {"a_name_of_20_chars__", "a_name_of_20_ch"},
    };
    for (const Case &c : cases) {
        NameProbe probe;
        ThreadParams params{};
        params.thread_name = c.given;
        params.thread_func = read_own_name;
        params.user_arg = &probe;
        ASSERT_EQ(HAL_ThreadCreate(&params), 0);
        EXPECT_NE(params.thread_id, 0u);
        ASSERT_TRUE(eventually([&] { return probe.done.load(); }));
        EXPECT_STREQ(probe.name, c.applied);
    }
}

TEST(HalThread, ThreadWithoutNameStillRunsItsBody) {
    NameProbe probe;
    ThreadParams params{};
    params.thread_func = read_own_name;
    params.user_arg = &probe;
    // Asking for one byte of stack must not make the creation fail.
    params.stack_size = 1;  // below the system minimum: ignored
    testing::internal::CaptureStdout();
    ASSERT_EQ(HAL_ThreadCreate(&params), 0);
    ASSERT_TRUE(eventually([&] { return probe.done.load(); }));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("this thread not have name!"), std::string::npos);
}

TEST(HalThread, NullArguments) {
    EXPECT_EQ(HAL_ThreadCreate(nullptr), NUBRA_ERR_INVAL);
    EXPECT_EQ(HAL_ThreadDestroy(nullptr), NUBRA_ERR_FAILURE);
    HAL_Free(nullptr);
}

// The flags mark how far the thread got: lock taken, lock given back, and still running after the
// point where the cancel should have ended it.
struct Holder {
    void *mutex = nullptr;
    std::atomic<bool> locked{false};
    std::atomic<bool> past_unlock{false};
    std::atomic<bool> after_release{false};
};

void hold_lock_then_sleep(void *arg) {
    auto *h = static_cast<Holder *>(arg);
    HAL_MutexLock(h->mutex);
    h->locked = true;
    HAL_SleepMs(300);  // a cancellation point while the lock is held
    HAL_MutexUnlock(h->mutex);
    h->past_unlock = true;
    for (;;) {
        HAL_SleepMs(20);  // cancellation takes effect here
        h->after_release = true;
    }
}

TEST(HalThread, DestroyNeverLeavesAMutexLocked) {
    // A static object keeps its address valid even if the thread runs on after the test returns.
    static Holder h;  // outlives the detached thread
    h.mutex = HAL_MutexCreate();
    ASSERT_NE(h.mutex, nullptr);
    ThreadParams params{};
    params.thread_name = "holder";
    params.thread_func = hold_lock_then_sleep;
    params.user_arg = &h;
    ASSERT_EQ(HAL_ThreadCreate(&params), 0);
    ASSERT_TRUE(eventually([] { return h.locked.load(); }));
    // Sent while the thread sleeps with the lock held. The cancel has to stay pending until the
    // unlock, or the mutex would remain locked with no owner to release it.
    ASSERT_EQ(HAL_ThreadDestroy(&params.thread_id), 0);
    ASSERT_TRUE(eventually([] { return HAL_MutexTryLock(h.mutex) == 0; }))
        << "lock left held by a cancelled thread";
    EXPECT_TRUE(h.past_unlock.load());
    HAL_MutexUnlock(h.mutex);
    // Long enough for several of the thread's 20 ms rounds, so one that had survived would have
    // set after_release by now.
    HAL_SleepMs(100);
    EXPECT_FALSE(h.after_release.load()) << "thread kept running after the pending cancel";
}

TEST(HalMutex, TryLockReportsBusyAndLockUnlockPair) {
    void *m = HAL_MutexCreate();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(HAL_MutexTryLock(m), 0);
    // The value -1 means that no result has come in yet; the wait below ends when the thread
    // stores something else.
    std::atomic<int> other{-1};
    ThreadParams params{};
    params.thread_name = "trylock";
    // The second attempt comes from another thread, so the result does not hang on how the mutex
    // treats its own holder.
    params.thread_func = [](void *arg) {
        auto *pair = static_cast<std::pair<void *, std::atomic<int> *> *>(arg);
        pair->second->store(HAL_MutexTryLock(pair->first));
    };
    std::pair<void *, std::atomic<int> *> arg{m, &other};
    params.user_arg = &arg;
    ASSERT_EQ(HAL_ThreadCreate(&params), 0);
    ASSERT_TRUE(eventually([&] { return other.load() != -1; }));
    EXPECT_NE(other.load(), 0);
    HAL_MutexUnlock(m);
    HAL_MutexLock(m);
    HAL_MutexUnlock(m);
    HAL_MutexDestroy(m);
}

TEST(HalFormat, SnprintfCutsAndReportsTheFullLength) {
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // The return value is the full length, as with snprintf: 10 for a text of which 7 characters
    // and the terminator fit. A caller detects the cut by comparing it with the buffer size.
    EXPECT_EQ(HAL_Snprintf(buf, sizeof(buf), "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(HAL_Snprintf(buf, sizeof(buf), "%d", 42), 2);
    EXPECT_STREQ(buf, "42");
    EXPECT_EQ(HAL_Snprintf(buf, 0, "%s", "abc"), 3);
}

TEST(HalTime, SleepAndClocks) {
    const int64_t sec = HAL_Timer_current_sec();
    // One second of tolerance, because the second may change between the two readings.
    EXPECT_LE(std::llabs(sec - static_cast<int64_t>(time(nullptr))), 1);
    uint32_t t0 = HAL_GetTimeMs();
    HAL_SleepMs(50);
    uint32_t elapsed = HAL_GetTimeMs() - t0;  // difference survives the 32-bit wrap
    EXPECT_GE(elapsed, 49u);
}

// The wall clock from a source of the test's own: times a 32-bit time_t, long or seconds
// counter cannot hold read the same on every CPU.
std::atomic<int64_t> g_test_wall_ms{0};
int64_t test_wall_clock() {
    return g_test_wall_ms.load();
}

TEST(HalTime, WallClockPastTheEndOf32BitTime) {
    struct Case {
        const char *when;
        int64_t ms;
        int64_t sec;
        // The milliseconds modulo 2^32. For the second row, 2147483648999 is 500 times 2^32 plus
        // 999, which leaves 999.
        uint32_t ms32;
    } cases[] = {
        {"the last second of a 32-bit time_t", 2147483647000LL, 2147483647LL, 4294966296u},
        {"the first second past it (2038-01-19 03:14:08)", 2147483648999LL, 2147483648LL, 999u},
        {"2040-02-29 12:00:00.250", 2214129600250LL, 2214129600LL, 2221442810u},
        {"past an unsigned 32-bit count of seconds (2106)", 4294967296500LL, 4294967296LL, 500u},
    };
    nubra_wall_clock::set_source(test_wall_clock);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        g_test_wall_ms = c.ms;
        EXPECT_EQ(HAL_Timer_current_sec(), c.sec);
        EXPECT_EQ(HAL_GetTimeMs(), c.ms32);  // the low 32 bits of the milliseconds
    }
    // Gives the real clock back; the check below proves it, and later tests depend on it.
    nubra_wall_clock::set_source(nullptr);
    EXPECT_LE(std::llabs(HAL_Timer_current_sec() - static_cast<int64_t>(time(nullptr))), 1);
}

class HalFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ek_hal_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(HalFile, WriteReadSizeAndRewind) {
    std::string path = dir_ + "/data.bin";
    void *fp = HAL_FileOpen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    const char data[] = "0123456789abcdef";
    EXPECT_EQ(HAL_FileWrite(data, 1, 16, fp), 16u);
    EXPECT_EQ(HAL_FileFlush(fp), 0);
    EXPECT_EQ(HAL_FileClose(fp), 0);

    fp = HAL_FileOpen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char head[4];
    EXPECT_EQ(HAL_FileRead(head, 1, 4, fp), 4u);
    EXPECT_EQ(HAL_FileSize(fp), 16);
    // One byte more than the 16 read, so the text stays terminated for the comparison. The read
    // asks for 4 items of 4 bytes, and the result counts items, not bytes.
    char again[17] = {0};
    EXPECT_EQ(HAL_FileRead(again, 4, 4, fp), 4u) << "size must leave the stream at offset 0";
    EXPECT_STREQ(again, data);
    EXPECT_EQ(HAL_FileRead(again, 1, 1, fp), 0u);
    EXPECT_EQ(HAL_FileClose(fp), 0);

    EXPECT_EQ(HAL_FileOpen((dir_ + "/missing").c_str(), "rb"), nullptr);
}

}  // namespace
