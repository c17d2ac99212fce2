/*
 * Checks the log line format, the length cut, the level thresholds, the choice between handler and
 * stdout, the argument macros and the rate limit. The fixture installs capture as the message
 * handler, so a line emitted by IOT_Log_Gen lands in g_lines, and g_consume decides what the
 * handler answers. Levels and handler outlast a test, so SetUp sets them and TearDown resets them.
 * The rate-limit test runs outside the fixture and reads its lines through LogCapture.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "nubra_iot_export.h"

namespace {

std::vector<std::string> g_lines;
// Answer given by capture: true keeps the line off stdout, false lets it be printed as well.
bool g_consume = true;

// The handler gets the line but no context pointer, so results go through globals.
bool capture(const char *line) {
    g_lines.emplace_back(line);
    return g_consume;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        g_consume = true;
        IOT_Log_Set_Level(eLOG_INFO);
        IOT_Log_Set_Upload_Level(eLOG_DISABLE);
        IOT_Log_Set_MessageHandler(capture);
    }
    void TearDown() override {
        IOT_Log_Set_MessageHandler(nullptr);
        IOT_Log_Set_Level(eLOG_INFO);
        IOT_Log_Set_Upload_Level(eLOG_DISABLE);
    }
};

// The pattern is anchored at both ends, so an extra or missing field fails. The path is reduced to
// what follows its last slash.
TEST_F(LogTest, LinePrefixHasLevelTimeFileFunctionAndLine) {
    IOT_Log_Gen("/a/b/c/mqtt_client.c", "do_work", 42, eLOG_WARN, "value=%d", 7);
    ASSERT_EQ(g_lines.size(), 1u);
    std::regex re(
        R"(^WRN\|NBEK\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|mqtt_client\.c\|do_work\(42\): value=7\r\n$)");
    EXPECT_TRUE(std::regex_match(g_lines[0], re)) << g_lines[0];
}

TEST_F(LogTest, NullNamesAndPathsWithoutSlash) {
    IOT_Log_Gen(nullptr, nullptr, 1, eLOG_ERROR, "x");
    IOT_Log_Gen("plain.c", "f", 2, eLOG_ERROR, "y");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find("|null|null(1): x\r\n"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[1].find("|plain.c|f(2): y\r\n"), std::string::npos) << g_lines[1];
    EXPECT_EQ(g_lines[0].rfind("ERR|NBEK|", 0), 0u);
}

TEST_F(LogTest, MessageIsCutSoTheLineNeverExceeds1022Characters) {
    // Prefix length for these arguments, measured from an empty message.
    IOT_Log_Gen("f.c", "fn", 1, eLOG_INFO, "%s", "");
    ASSERT_EQ(g_lines.size(), 1u);
    // Leaves out the closing \r\n. The time field has a fixed width and the other arguments
    // repeat, so this prefix length holds for the cases below.
    const size_t prefix = g_lines[0].size() - 2;
    // 1020 is 1022 less the two characters of \r\n. With a prefix of 60, room would be 960: 959
    // characters give a line of 1021, 960 give 1022, and 961 are cut to 1022.
    const size_t room = 1020 - prefix;  // message characters that fit

    struct Case {
        size_t msg_len;
        size_t line_len;
    };
    const Case cases[] = {
        {0, prefix + 2},  {1, prefix + 3}, {room - 1, 1021},        {room, 1022},
        {room + 1, 1022}, {2000, 1022},    {MAX_LOG_MSG_LEN, 1022},
    };
    for (const Case &c : cases) {
        g_lines.clear();
        std::string msg(c.msg_len, 'm');
        IOT_Log_Gen("f.c", "fn", 1, eLOG_INFO, "%s", msg.c_str());
        ASSERT_EQ(g_lines.size(), 1u);
        const std::string &line = g_lines[0];
        EXPECT_EQ(line.size(), c.line_len) << "message of " << c.msg_len;
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << "message of " << c.msg_len;
        EXPECT_EQ(line.find('\0'), std::string::npos);
    }
}

// Lower values are more severe: eLOG_ERROR passes a threshold of eLOG_INFO, eLOG_DEBUG does not.
// Taken as unsigned, -1 becomes the largest value and so exceeds even eLOG_DEBUG.
TEST_F(LogTest, LevelsPassAtOrBelowThePrintThreshold) {
    struct Case {
        LOG_LEVEL threshold;
        int level;
        bool emitted;
    };
    const Case cases[] = {
        {eLOG_INFO, eLOG_DEBUG, false},
        {eLOG_INFO, eLOG_INFO, true},
        {eLOG_INFO, eLOG_ERROR, true},
        {eLOG_DISABLE, eLOG_ERROR, false},
        {eLOG_DEBUG, eLOG_DEBUG, true},
        {eLOG_ERROR, eLOG_WARN, false},
        // levels compare unsigned: a negative level never passes
        {eLOG_DEBUG, -1, false},
    };
    for (const Case &c : cases) {
        g_lines.clear();
        IOT_Log_Set_Level(c.threshold);
        EXPECT_EQ(IOT_Log_Get_Level(), c.threshold);
        IOT_Log_Gen("f.c", "fn", 1, c.level, "msg");
        EXPECT_EQ(g_lines.size(), c.emitted ? 1u : 0u) << "threshold " << c.threshold << " level " << c.level;
    }
}

// The print threshold is still eLOG_INFO from SetUp, so a debug line meets only the upload
// threshold; neither the handler nor stdout may see it.
TEST_F(LogTest, UploadThresholdAloneBuildsTheLineButEmitsNothing) {
    IOT_Log_Set_Upload_Level(eLOG_DEBUG);
    EXPECT_EQ(IOT_Log_Get_Upload_Level(), eLOG_DEBUG);
    testing::internal::CaptureStdout();
    IOT_Log_Gen("f.c", "fn", 1, eLOG_DEBUG, "hidden");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(IOT_Log_Init_Uploader(nullptr), 0);
    EXPECT_EQ(IOT_Log_Upload(true), 0);
    IOT_Log_Fini_Uploader();
}

TEST_F(LogTest, HandlerDecidesWhetherTheLineIsPrinted) {
    struct Case {
        bool install;
        bool consume;
        bool printed;
    };
    // An installed handler sees the line in both cases; printing is skipped only when it returns
    // true.
    const Case cases[] = {{true, true, false}, {true, false, true}, {false, false, true}};
    for (const Case &c : cases) {
        g_lines.clear();
        g_consume = c.consume;
        IOT_Log_Set_MessageHandler(c.install ? capture : nullptr);
        testing::internal::CaptureStdout();
        Log_i("hello %s", "world");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_lines.size(), c.install ? 1u : 0u);
        EXPECT_EQ(out.find("hello world\r\n") != std::string::npos, c.printed) << out;
        if (c.printed) {
            EXPECT_EQ(out.rfind("INF|NBEK|", 0), 0u) << out;
        }
    }
}

// The check macros return from the function that contains them, so each gets a small function of
// its own. The parameter names arg and text appear in the logged messages, so renaming them breaks
// the texts expected below.
int check_pointer(const void *arg) {
    POINTER_SANITY_CHECK(arg, NUBRA_ERR_INVAL);
    return 0;
}
int check_string(const char *text) {
    STRING_PTR_SANITY_CHECK(text, NUBRA_ERR_INVAL);
    return 0;
}
int check_number(int n) {
    NUMERIC_SANITY_CHECK(n, NUBRA_ERR_INVAL);
    return 0;
}

TEST_F(LogTest, ArgumentChecksLogTheirMessagesAndReturnInval) {
    EXPECT_EQ(check_pointer(nullptr), NUBRA_ERR_INVAL);
    EXPECT_EQ(check_string(""), NUBRA_ERR_INVAL);
    EXPECT_EQ(check_number(0), NUBRA_ERR_INVAL);
    EXPECT_EQ(check_pointer(this), 0);
    EXPECT_EQ(check_string("x"), 0);
    EXPECT_EQ(check_number(3), 0);
    // Three lines from six calls: the accepted arguments log nothing.
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_NE(g_lines[0].find("Invalid argument, arg = (nil)"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[1].find("Invalid argument, text = ''"), std::string::npos) << g_lines[1];
    EXPECT_NE(g_lines[2].find("Invalid argument, numeric 0"), std::string::npos) << g_lines[2];
}

}  // namespace

// Lines the cloud can cause at will: one a period from a call site, the next one let through
// counts those held back; lines below the threshold are not counted.
TEST(LogLimit, OneLineAPeriodAndTheCountOfThoseHeldBack) {
    struct Case {
        uint64_t at_ms;
        long admitted;  // -1 held back, else the count carried
    };
    // One limit is carried through the cases, so their order matters. 1001, 1500 and 1999 are held
    // back, so 2000, exactly one period after 1000, carries 3. The second 2000 is held back and
    // counted, so 5000 carries 1; 5999 is only 999 ms later.
    const Case cases[] = {{1000, 0}, {1001, -1}, {1500, -1}, {1999, -1},
                          {2000, 3}, {2000, -1}, {5000, 1},  {5999, -1}};
    IOT_Log_Limit limit{};
    for (const Case &c : cases) EXPECT_EQ(IOT_Log_Limit_Admit(&limit, c.at_ms), c.admitted) << c.at_ms;

    // A flood through one call site: one line, whatever the level.
    for (LOG_LEVEL level : {eLOG_ERROR, eLOG_DEBUG}) {
        LogCapture log(eLOG_DEBUG);
        for (int i = 0; i < 1000; i++) {
            // Each level has its own call site, so the first pass does not hold back the second.
            // Exactly one line is expected as long as the 1000 calls stay within one period.
            if (level == eLOG_ERROR)
                Log_e_limited("flood %d", i);
            else
                Log_d_limited("flood %d", i);
        }
        EXPECT_EQ(log.count("flood"), 1u) << log.all();
    }
    // Below the threshold nothing is built nor counted: the next line carries no count.
    {
        LogCapture quiet(eLOG_WARN);
        for (int i = 0; i < 5; i++) Log_i_limited("quiet %d", i);
        EXPECT_EQ(quiet.count("quiet"), 0u);
    }
}
