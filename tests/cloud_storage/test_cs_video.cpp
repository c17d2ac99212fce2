// Segment clock, stream start shift and key-frame positions of the recording controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../device_cloud/log_capture.h"
#include "cs_manage.h"
#include "cs_video.h"
#include "ekora/video_sdk/ek_sys.h"

namespace {

// Pins down how a recording finds its place in time and where it is stored. A requested start
// becomes a signed shift, and a pts_clock seeded with that shift works it off segment by segment:
// each stop folds the gap between frame time and wall time into the state the next segment starts
// from, so the order of the calls matters. The key-frame tests follow ring-buffer positions as a
// queue whose oldest entry is read first. The last test switches the learned storage host in the
// shared system configuration and checks the URL built from it.
TEST(StreamStartShift, SecondsAgoBelow300AbsoluteFrom300) {
    struct Case {
        uint64_t start, now;
        int32_t shift;
    } cases[] = {
        {0, 1700000000, 0},
        {1, 1700000000, -1},
        {10, 1700000000, -10},
        {299, 1700000000, -299},
        {1699999990, 1700000000, -10},
        {1700000000, 1700000000, 0},
        {1700000005, 1700000000, 5},
        {300, 1700000000, 300 - 1700000000},
    };
    // Below 300 the start is negated, so 10 gives -10; from 300 on the result is start minus now,
    // so 1699999990 against 1700000000 also gives -10, and a start five seconds ahead gives +5.
    for (const Case &c : cases) EXPECT_EQ(cs_stream_start_shift(c.start, c.now), c.shift) << c.start;
}

// One segment of pts_ms of frames, pushed within wall_ms.
void run_segment(pts_clock *c, uint64_t start_ms, int32_t pts_ms, int32_t wall_ms) {
    // Writes the clock's fields directly instead of pushing frames, so a test chooses frame time
    // and wall time independently; start_sec must agree with start_ms.
    c->rt_clock.start_ms = start_ms;
    c->rt_clock.start_sec = start_ms / 1000;
    c->duration_ms = pts_ms;
    cs_pts_clock_stop(c, start_ms + static_cast<uint64_t>(wall_ms));
}

TEST(PtsClock, ShiftWithinOneSecondIsRealTime) {
    pts_clock c;
    // One second either way counts as live: the shift is dropped, and so is the 5000 passed in,
    // which leaves last_pts_ms at 0.
    for (int32_t s : {-1, 0, 1}) {
        cs_pts_clock_reset(&c, s, 5000);
        EXPECT_EQ(c.is_real_time, 1);
        EXPECT_EQ(c.shift_ms, 0);
        EXPECT_EQ(c.last_pts_ms, 0u);
    }
    // Outside that second the shift is kept in both units, and the given last PTS is carried on.
    cs_pts_clock_reset(&c, -10, 5000);
    EXPECT_EQ((std::vector<int32_t>{c.is_real_time, c.shift_sec, c.shift_ms}),
              (std::vector<int32_t>{0, -10, -10000}));
    EXPECT_EQ(c.last_pts_ms, 5000u);
}

TEST(PtsClock, FastFlushMovesTowardWallClockThenTurnsRealTime) {
    pts_clock c;
    cs_pts_clock_reset(&c, -10, 0);
    // Ten seconds of pre-recorded frames sent in two: the shift shrinks by eight seconds.
    run_segment(&c, 1000000, 10000, 2000);
    EXPECT_EQ((std::vector<int32_t>{c.is_real_time, c.shift_ms, c.shift_sec}),
              (std::vector<int32_t>{0, -2000, -2}));
    // The stop clears the duration, so the next segment does not count these ten seconds again.
    EXPECT_EQ(c.duration_ms, 0);
    EXPECT_EQ(c.frame_count, 0);
    // The shift becomes -2000 + (10000 - 8000) = 0, yet the clock is not real time: this segment's
    // own frame and wall times still lie two seconds apart.
    run_segment(&c, 1002000, 10000, 8000);
    EXPECT_EQ((std::vector<int32_t>{c.is_real_time, c.shift_ms}), (std::vector<int32_t>{0, 0}));
    // Caught up: PTS and wall time agree and the shift is gone.
    run_segment(&c, 1010000, 10000, 10300);
    EXPECT_EQ(c.is_real_time, 1);
    // Real time stays real time until the next reset.
    run_segment(&c, 1020300, 10000, 14000);
    EXPECT_EQ((std::vector<int32_t>{c.is_real_time, c.shift_ms}), (std::vector<int32_t>{1, 0}));
}

TEST(PtsClock, ShiftTruncatesTowardZero) {
    pts_clock c;
    cs_pts_clock_reset(&c, -5, 0);
    // The shift becomes -5000 + (10000 - 5500) = -500 ms. Dividing by 1000 truncates it to 0
    // seconds, where rounding down would give -1.
    run_segment(&c, 0, 10000, 5500);
    EXPECT_EQ(c.shift_ms, -500);
    EXPECT_EQ(c.shift_sec, 0);
    EXPECT_EQ(c.is_real_time, 0);
}

class KeyFrames : public ::testing::Test {
  protected:
    // A failed ASSERT here skips the test body, so no test works on a frame_info that was not set
    // up.
    void SetUp() override { ASSERT_EQ(cs_frame_info_init(&info), 0); }
    void TearDown() override { cs_frame_info_destroy(&info); }
    frame_info info;
};

TEST_F(KeyFrames, TenKeptEleventhRefused) {
    // An empty buffer reads as -1, which stays distinct from position 0, a valid entry further
    // down.
    EXPECT_EQ(cs_frame_info_read(&info), -1);
    for (int i = 0; i < CS_I_FRAME_MAX; ++i) EXPECT_EQ(cs_frame_info_push(&info, i * 100), 0);
    // A full buffer refuses the new position rather than overwriting the oldest, so the read after
    // it still gives 0.
    EXPECT_EQ(cs_frame_info_push(&info, 5000), -1);
    EXPECT_EQ(cs_frame_info_read(&info), 0);
    cs_frame_info_clear(&info);
    EXPECT_EQ(cs_frame_info_read(&info), -1);
}

TEST_F(KeyFrames, DropTakesTheOldestAndSaysWhenNoneIsLeft) {
    cs_frame_info_push(&info, 100);
    cs_frame_info_push(&info, 200);
    LogCapture log(eLOG_WARN);
    EXPECT_EQ(cs_frame_info_drop(&info), 0);
    EXPECT_EQ(cs_frame_info_read(&info), 200);
    // Taking the last entry still succeeds without a warning; only a drop that finds nothing
    // returns -1 and logs.
    EXPECT_EQ(cs_frame_info_drop(&info), 0);
    EXPECT_FALSE(log.contains("I frame info buffer is empty"));
    EXPECT_EQ(cs_frame_info_drop(&info), -1);
    EXPECT_TRUE(log.contains("I frame info buffer is empty"));
    EXPECT_EQ(cs_frame_info_read(&info), -1);
}

// With head at or below tail, positions from head to tail survive, both ends included. With head
// above tail the region wraps, and what lies strictly between tail and head is gone: for head 800
// and tail 100, 500 is dropped and 50 stays.
TEST_F(KeyFrames, RefreshDropsWhatTheRingFreed) {
    struct Case {
        const char *name;
        std::vector<int32_t> stored;
        uint32_t head, tail;
        int32_t oldest_left;
    } cases[] = {
        {"plain region keeps inside", {100, 200, 300}, 100, 400, 100},
        {"plain region drops below head", {100, 200, 300}, 250, 400, 300},
        {"tail itself is inside", {100, 400}, 150, 400, 400},
        {"all freed", {100, 200}, 300, 400, -1},
        {"wrapped keeps above head", {900, 50}, 800, 100, 900},
        {"wrapped keeps below tail", {50, 90}, 800, 100, 50},
        {"wrapped drops the gap", {500, 50}, 800, 100, 50},
    };
    for (const Case &c : cases) {
        // The fixture's buffer is shared by the cases, so entries left by one must go before the
        // next is filled.
        cs_frame_info_clear(&info);
        for (int32_t p : c.stored) cs_frame_info_push(&info, p);
        cs_frame_info_refresh(&info, c.head, c.tail);
        EXPECT_EQ(cs_frame_info_read(&info), c.oldest_left) << c.name;
    }
}

}  // namespace

namespace {

TEST(LearnedStorageHost, UnusableOneIsToldOnceAndTheBuiltInKept) {
    const std::string built_in = std::string("https://records-1.duro.local.localhost");
    struct Case {
        const char *learned;
        std::string url;  // of bucket "records-1" in region "local"
    } cases[] = {
        {"%s.store.%s.example:8443", "https://records-1.store.local.example:8443"},
        {"duro.local.test", built_in},          // a plain host name takes neither
        {"%s.duro.example", built_in},          // the region has nowhere to go
        {"%s.%s.%s.example", built_in},         // a third would be read from nowhere
        {"%s.duro.%d.example", built_in},       // never a format
        {"%s.du ro.%s.example", built_in},      // not a host name once filled
        {"%s.duro.%s.example/path", built_in},  // nor a host with a path
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.learned);
        ASSERT_EQ(0, ek_sys_cfg_set_domain_host(EK_COMM_MODULE_DURO, const_cast<char *>(c.learned)));
        // Created anew for each learned host, so the count below covers that host alone.
        LogCapture log(eLOG_WARN);
        // Repeated calls show that the fallback succeeds each time while its warning is not
        // repeated.
        for (int round = 0; round < 3; ++round) {
            char url[256] = "";
            ASSERT_EQ(0, cs_fill_duro_url("records-1", "local", url, sizeof(url)));
            EXPECT_EQ(c.url, url);
        }
        const std::string all = log.all();
        size_t warnings = 0;
        for (size_t at = all.find("learned object-storage host"); at != std::string::npos;
             at = all.find("learned object-storage host", at + 1))
            ++warnings;
        // A learned host that was used gives no warning, and one that was passed over gives
        // exactly one across the three rounds.
        EXPECT_EQ(c.url == built_in ? 1u : 0u, warnings) << all;
    }
    // A learned host no longer set: the built-in one, without a word.
    ASSERT_EQ(0, ek_sys_cfg_set_domain_host(EK_COMM_MODULE_DURO, const_cast<char *>("%s.x.%s.example")));
    char url[256] = "";
    ASSERT_EQ(0, cs_fill_duro_url("b", "r", url, sizeof(url)));
    // The template is filled with bucket "b" first and region "r" second, and the scheme is put in
    // front.
    EXPECT_STREQ("https://b.x.r.example", url);
}

}  // namespace
