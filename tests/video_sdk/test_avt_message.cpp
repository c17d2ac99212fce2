// The P2P configuration object as the cloud sends it, already lower-cased, and the report's
// retry timetable.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "core/ek_avt_message.h"

namespace {

// Runs JSON texts through the P2P config parser and checks the report's table of retry delays.
// Each row pairs a text with the return code and the three fields it must yield. Key order is
// free, all three keys are required, and an MTU too large for an int comes out as INT_MAX.
struct ConfigCase {
    const char *text;
    int rc, mtu, protocol, check;
};

// A number or a decimal text for the MTU; only the three protocols and on/off are known.
constexpr ConfigCase kConfigs[] = {
    {R"({"mtu":1200,"protocol":"udp","mtucheckbyresend":"off"})", 0, 1200, 0, 0},
    {R"({"mtu":"1300","protocol":"tcp","mtucheckbyresend":"on"})", 0, 1300, 1, 1},
    {R"({"protocol":"auto","mtucheckbyresend":"on","mtu":900})", 0, 900, 2, 1},
    {R"({"mtu":99999999999999,"protocol":"auto","mtucheckbyresend":"on"})", 0, INT_MAX, 2, 1},
    {R"({"mtu":1200,"protocol":"quic","mtucheckbyresend":"off"})", -1, 0, 0, 0},
    {R"({"mtu":1200,"protocol":"udp","mtucheckbyresend":"yes"})", -1, 0, 0, 0},
    {R"({"mtu":1200,"protocol":"udp"})", -1, 0, 0, 0},
    {R"({"protocol":"udp","mtucheckbyresend":"off"})", -1, 0, 0, 0},
    {R"({"mtu":1200,"protocol":7,"mtucheckbyresend":"off"})", -1, 0, 0, 0},
    {"[1,2]", -1, 0, 0, 0},
    {"not json", -1, 0, 0, 0},
};

TEST(AvtP2pConfig, ReadsKnownValuesAndRefusesTheRest) {
    for (const ConfigCase &c : kConfigs) {
        // Zeroed for each row, so no value carries over from the one before.
        p2p_auto_info_t info{};
        ASSERT_EQ(nubra_avt_parse_p2p_config(c.text, &info), c.rc) << c.text;
        // On refusal only the return code is checked; the zeros in those rows are filler.
        if (c.rc != 0) continue;
        EXPECT_EQ(info.mtu, c.mtu) << c.text;
        EXPECT_EQ(info.protocol, c.protocol) << c.text;
        EXPECT_EQ(info.check_mtu_block, c.check) << c.text;
    }
}

TEST(AvtP2pReport, RetryTimetableIsTenShortTriesThenGrowsByAQuarterAndMore) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(kAvtReportTimerTableMs[i], 200u) << i;
    // Each entry is floored from the exact power, not from its floored neighbour: k = 3 gives
    // 2097, while 1638 * 1.28 would give 2096.
    for (int k = 0; k < 20; ++k)
        EXPECT_EQ(kAvtReportTimerTableMs[10 + k], static_cast<uint32_t>(std::floor(1000 * std::pow(1.28, k))))
            << k;
}

}  // namespace
