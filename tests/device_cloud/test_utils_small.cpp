// Byte ring, option scanner and hex text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lite_utils.h"
#include "utils_backoff.h"
#include "utils_getopt.h"
#include "utils_ringbuff.h"

namespace {

TEST(RingBuff, HoldsSizeMinusOneAndKeepsBytesBeforeFull) {
    char storage[8];
    memset(storage, 0x7F, sizeof(storage));
    sRingbuff ring;
    ASSERT_EQ(ring_buff_init(&ring, storage, sizeof(storage)), 0);
    for (char c : storage) EXPECT_EQ(c, 0);

    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes of storage hold seven, so this push fills the ring without raising the flag; the
    // next one finds no room, returns RINGBUFF_FULL and sets it.
    EXPECT_EQ(ring_buff_push_data(&ring, data, 7), 0);
    EXPECT_FALSE(ring.full);
    EXPECT_EQ(ring_buff_push_data(&ring, data + 7, 1), RINGBUFF_FULL);
    EXPECT_TRUE(ring.full);

    uint8_t out[8] = {0};
    EXPECT_EQ(ring_buff_pop_data(&ring, out, 8), 7);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(data, data + 7));
    EXPECT_TRUE(ring.full) << "only init and flush clear the flag";
    EXPECT_EQ(ring_buff_pop_data(&ring, out, 1), 0);

    // A push that meets a full ring keeps what it stored before.
    EXPECT_EQ(ring_buff_push_data(&ring, data, 5), 0);
    // Five bytes are held and two places are left, so 1 and 2 go in before the call fails; the pop
    // below finds them after the first five.
    EXPECT_EQ(ring_buff_push_data(&ring, data, 5), RINGBUFF_FULL);
    EXPECT_EQ(ring_buff_pop_data(&ring, out, 8), 7);
    const uint8_t want[] = {1, 2, 3, 4, 5, 1, 2};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(want, want + 7));

    EXPECT_EQ(ring_buff_flush(&ring), 0);
    EXPECT_FALSE(ring.full);
}

TEST(RingBuff, WrapsAroundAndRefusesRequestsOverSize) {
    char storage[5];
    sRingbuff ring;
    ring_buff_init(&ring, storage, sizeof(storage));
    uint8_t big[6] = {0};
    // Six bytes exceed the storage of five and are refused as a whole. The rounds below would read
    // stray bytes if part of them had been stored.
    EXPECT_EQ(ring_buff_push_data(&ring, big, 6), RINGBUFF_TOO_SHORT);
    EXPECT_EQ(ring_buff_pop_data(&ring, big, 6), RINGBUFF_TOO_SHORT);
    std::vector<uint8_t> got;
    for (uint8_t round = 0; round < 10; ++round) {
        // Three bytes per round in a storage of five make later rounds cross its end. The largest
        // value, 9 + 200, still fits a byte.
        const uint8_t in[3] = {round, static_cast<uint8_t>(round + 100), static_cast<uint8_t>(round + 200)};
        ASSERT_EQ(ring_buff_push_data(&ring, in, 3), 0);
        uint8_t out[3];
        ASSERT_EQ(ring_buff_pop_data(&ring, out, 3), 3);
        EXPECT_EQ(memcmp(in, out, 3), 0) << int(round);
    }
}

class GetoptTest : public ::testing::Test {
  protected:
    // The scanner keeps its place in globals, so a scan left unfinished by one test would carry
    // over into the next without this reset.
    void SetUp() override {
        utils_optind = 1;
        utils_optreset = 1;
    }
};

TEST_F(GetoptTest, OptionsWithAndWithoutArgumentsThenPlainWord) {
    char a0[] = "prog", a1[] = "-v", a2[] = "-c", a3[] = "file.ini", a4[] = "word";
    char *argv[] = {a0, a1, a2, a3, a4, nullptr};
    EXPECT_EQ(utils_getopt(5, argv, "vc:"), 'v');
    EXPECT_EQ(utils_optarg, nullptr);
    EXPECT_EQ(utils_getopt(5, argv, "vc:"), 'c');
    EXPECT_STREQ(utils_optarg, "file.ini");
    // "word" is not an option, so the scan ends there and the index goes back to 1; the call after
    // that meets -v again.
    EXPECT_EQ(utils_getopt(5, argv, "vc:"), -1);
    EXPECT_EQ(utils_optind, 1) << "rewinds for the next scan";
    EXPECT_EQ(utils_getopt(5, argv, "vc:"), 'v');
}

TEST_F(GetoptTest, GroupedJoinedAndErrors) {
    char a0[] = "prog", a1[] = "-vx", a2[] = "-cvalue", a3[] = "-", a4[] = "-v";
    char *argv[] = {a0, a1, a2, a3, a4, nullptr};
    EXPECT_EQ(utils_getopt(5, argv, "vc:"), 'v');
    EXPECT_EQ(utils_getopt(5, argv, "vc:"), '?');
    EXPECT_EQ(utils_optopt, 'x');
    EXPECT_EQ(utils_getopt(5, argv, "vc:"), 'c');
    EXPECT_STREQ(utils_optarg, "value");
    EXPECT_EQ(utils_getopt(5, argv, "vc:"), -1) << "a lone dash ends the options";

    char b0[] = "prog", b1[] = "-c";
    char *argv2[] = {b0, b1, nullptr};
    EXPECT_EQ(utils_getopt(2, argv2, "vc:"), '?');
    EXPECT_EQ(utils_getopt(2, argv2, "vc:"), -1);
    // The -1 above rewound the scan, so -c is met a second time. The leading colon turns the
    // result for a missing argument from '?' into ':'.
    EXPECT_EQ(utils_getopt(2, argv2, ":vc:"), ':') << "silent mode";

    // The last scan stopped at an error, with no -1 to rewind it, so it is reset by hand.
    utils_optind = 1;
    utils_optreset = 1;
    char c0[] = "prog", c1[] = "--", c2[] = "-v";
    char *argv3[] = {c0, c1, c2, nullptr};
    EXPECT_EQ(utils_getopt(3, argv3, "vc:"), -1);
}

TEST_F(GetoptTest, MessagesUnlessSilent) {
    char a0[] = "prog", a1[] = "-x", a2[] = "-c";
    char *argv[] = {a0, a1, a2, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(utils_getopt(3, argv, "c:"), '?');
    EXPECT_EQ(utils_getopt(3, argv, "c:"), '?');
    EXPECT_EQ(utils_getopt(3, argv, "c:"), -1);
    EXPECT_EQ(utils_getopt(3, argv, ":c:"), '?');
    EXPECT_EQ(utils_getopt(3, argv, ":c:"), ':');
    // Just the first scan prints; with the leading colon the same two errors stay silent.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "illegal option - x\noption requires an argument - c\n");
}

TEST(HexText, TwoDigitsPerByteAndNoTerminator) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    char out[8];
    // The '#' fill shows that nothing is written after the last digit. The final argument picks
    // the letters' case: 0 gives ab, 1 gives AB.
    memset(out, '#', sizeof(out));
    LITE_hexbuf_convert(bytes, out, 2, 0);
    EXPECT_EQ(std::string(out, 5), "00ab#");
    LITE_hexbuf_convert(bytes, out, 3, 1);
    EXPECT_EQ(std::string(out, 7), "00AB7F#");
}

}  // namespace

// The nominal wait starts at first, doubles with each failure after the first one and stops at
// cap: 250 becomes 250 * 2^4 = 4000 after five failures and 8000 after six. Zero or negative
// failures count as one. The last row would reach 2^39, far past 32 bits, and must still end at
// its cap.
TEST(BackoffAfter, DoublesPerFailureToItsCapAndDrawsFromItsUpperHalf) {
    struct Case {
        uint32_t first, cap;
        int32_t failures;
        uint32_t nominal;
    } cases[] = {
        {1000, 60000, -3, 1000},  {1000, 60000, 0, 1000},
        {1000, 60000, 1, 1000},   {1000, 60000, 2, 2000},
        {1000, 60000, 7, 60000},  {1000, 60000, 1000000, 60000},
        {250, 8000, 6, 8000},     {250, 8000, 5, 4000},
        {40000, 60000, 2, 60000}, {1, 4000000000u, 40, 4000000000u},
    };
    for (const Case &c : cases) {
        for (int k = 0; k < 200; ++k) {
            const uint32_t w = nubra_backoff_after(c.first, c.cap, c.failures);
            ASSERT_GE(w, c.nominal / 2) << c.first << " " << c.failures;
            ASSERT_LE(w, c.nominal) << c.first << " " << c.failures;
        }
    }
}
