// Annex-B splitting into the 8-entry NAL table.
#include <gtest/gtest.h>

#include <random>

#include "fmp4_test_util.h"
#include "mr_isom.h"

using namespace fmp4test;

namespace {

// One row of the table test. A positive result counts the bytes covered, start codes included.
// With a positive result, an empty entries list means that only the result and the log are
// checked.
struct SplitCase {
    const char *name;
    Bytes frame;
    int result;                                // bytes covered or error
    std::vector<std::pair<int, int>> entries;  // (NAL size, start-code size)
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the struct's bytes.
void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
// None of these payloads contains 00 00 01 or ends in a zero. A trailing zero would count towards
// the next start code and make the NAL size smaller than the array.
const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC}, pps = {0x68, 0xEE, 0x3C, 0x80},
            sei = {0x06, 0x05, 0x01, 0x80}, idr = {0x65, 0x88, 0x84, 0x00, 0x21};

Bytes nine_nalus() {
    Bytes out;
    // Each NAL takes six bytes, 54 in all. The 0x41 before the counter keeps the value 1 from
    // completing a start code.
    for (int i = 0; i < 9; ++i) out = cat({out, sc4, {0x41, uint8_t(i + 1)}});
    return out;
}

std::vector<SplitCase> cases() {
    const Bytes nine = nine_nalus();
    // In the zero_before_start_code case the zero after 0x65 joins the next start code, so the
    // sizes are 1 + 3 and 1 + 4, together 9. Dropping the last six of 54 bytes leaves eight NALs
    // in 48.
    return {
        {"sps_pps_sei_idr_4byte",
         cat({sc4, sps, sc4, pps, sc4, sei, sc4, idr}),
         34,
         {{5, 4}, {4, 4}, {4, 4}, {5, 4}}},
        {"three_byte_slice_header_01",
         cat({sc3, {0x01, 0x9A, 0x02}, sc3, {0x01, 0x9B}}),
         11,
         {{3, 3}, {2, 3}}},
        {"mixed_start_codes", cat({sc4, sps, sc3, pps, sc4, idr}), 25, {{5, 4}, {4, 3}, {5, 4}}},
        {"zero_before_start_code_belongs_to_it", cat({sc3, {0x65, 0x00}, sc3, {0x41}}), 9, {{1, 3}, {1, 4}}},
        {"eight_nalus_fit", Bytes(nine.begin(), nine.end() - 6), 48, {}},
        {"nine_nalus_refused", nine, -1, {}},
        {"no_start_code", {0x65, 0x88, 0x84, 0x00}, -2, {}},
        {"garbage_before_start_code", cat({{0x12}, sc4, idr}), -2, {}},
        {"start_codes_only", cat({sc4, sc3}), -2, {}},
        {"empty", {}, -2, {}},
        {"short", {0, 0}, -2, {}},
    };
}

class NaluSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(NaluSplit, Table) {
    const SplitCase &c = GetParam();
    mr_nalu_t table[MR_MAX_NALUS];
    // The non-zero fill proves that a start_code_size of 0, expected after the last NAL and
    // throughout a refused table, was written by the call.
    memset(table, 0x55, sizeof(table));
    testing::internal::CaptureStdout();
    const int r = mr_fmp4_split_nalus(table, c.frame.data(), int(c.frame.size()));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result);
    if (r == -1) {
        EXPECT_EQ(log, "too many nal units in this frame\n");
    } else if (r == -2) {
        EXPECT_EQ(log, "not found any nal units in this frame\n");
    }
    if (r < 0) {
        for (const mr_nalu_t &e : table) EXPECT_EQ(e.start_code_size, 0) << "a refused frame leaves no entry";
        return;
    }
    EXPECT_EQ(log, "");
    if (c.entries.empty()) return;
    for (size_t i = 0; i < MR_MAX_NALUS; ++i) {
        if (i < c.entries.size()) {
            EXPECT_EQ(table[i].nalu_size, c.entries[i].first) << i;
            EXPECT_EQ(table[i].start_code_size, c.entries[i].second) << i;
        } else {
            EXPECT_EQ(table[i].start_code_size, 0) << i;
        }
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which binds every SplitCase name.
INSTANTIATE_TEST_SUITE_P(Frames, NaluSplit, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Frames long enough for the block-wise search, with start codes and zero runs at every
// offset from a block's edge: the table matches a byte-by-byte reading of the frame.
TEST(NaluSplitLong, MatchesAByteByByteReading) {
    // The fixed seed gives the same frames on each run, so the round number in a failure is enough
    // to find its frame again.
    std::mt19937 rng(6103);
    for (int round = 0; round < 3000; ++round) {
        Bytes frame = sc4;
        const size_t len = 4 + rng() % 400;
        while (frame.size() < len) {
            const uint32_t r = rng() % 100;
            // Start codes also arise by chance when a 1 follows two or more zeros. The three-byte
            // insert can take the frame up to two bytes past len.
            if (r < 3) {
                frame.insert(frame.end(), {0, 0, 1});
            } else if (r < 30) {
                frame.push_back(0);
            } else if (r < 35) {
                frame.push_back(1);
            } else {
                frame.push_back(uint8_t(2 + rng() % 254));
            }
        }
        // byte by byte: start codes 00 00 01, a zero in front making them four bytes long
        std::vector<std::pair<int, int>> want;  // (NAL size, start-code size)
        size_t nal = 4;
        int sc = 4;
        // An entry is stored when the next start code turns up, with sc still describing the code
        // in front of it. For 00 00 00 01 65 00 00 00 01 41 the match is at i = 6 with a zero at
        // 5, so the first size is 6 - 1 - 4 = 1 and nal becomes 9.
        for (size_t i = 4; i + 2 < frame.size(); ++i) {
            if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
                const bool four = i > nal && frame[i - 1] == 0;
                want.emplace_back(int(i - (four ? 1 : 0) - nal), sc);
                sc = four ? 4 : 3;
                nal = i + 3;
                i += 2;
            }
        }
        want.emplace_back(int(frame.size() - nal), sc);
        mr_nalu_t table[MR_MAX_NALUS];
        testing::internal::CaptureStdout();
        const int r = mr_fmp4_split_nalus(table, frame.data(), int(frame.size()));
        testing::internal::GetCapturedStdout();
        int payload = 0;
        for (const auto &w : want) payload += w.first;
        // The count is tested before the payload, so a frame with too many NALs expects -1 even if
        // all of them are empty.
        if (want.size() > MR_MAX_NALUS) {
            ASSERT_EQ(-1, r) << round;
        } else if (payload == 0) {
            ASSERT_EQ(-2, r) << round;
        } else {
            ASSERT_EQ(int(frame.size()), r) << round;
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(want[i].first, table[i].nalu_size) << round << " entry " << i;
                ASSERT_EQ(want[i].second, table[i].start_code_size) << round << " entry " << i;
            }
        }
    }
}

}  // namespace
