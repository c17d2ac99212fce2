// OTA message helpers: report texts, the update command's fields, the progress percentage.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_import.h"
#include "services/ota/ota_internal.h"

namespace {

// The generator gets `size` as its limit, not the size of `buf`, so a test can pass a small limit
// to force the too-long error; it must stay at or below 512. The zeroed buffer keeps the returned
// string terminated even when a call writes nothing, and `rc` is filled only for callers that ask
// for it.
std::string report(IOT_OTAReportType type, int progress = 0, const char *version = "1.2.3", size_t size = 256,
                   int *rc = nullptr) {
    char buf[512] = {0};
    int r = nubra_otalib_gen_report_msg(buf, size, 0, version, progress, type);
    if (rc) *rc = r;
    return buf;
}

TEST(OtaLib, ReportTexts) {
    // Whole strings are compared, so spacing counts too: the download reports put a space after
    // some colons where the burning and done reports have none.
    EXPECT_EQ(report(IOT_OTAR_DOWNLOAD_BEGIN),
              "{\"type\": \"report_progress\", \"report\": {\"progress\": {\"state\":\"downloading\", "
              "\"percent\":\"0\", "
              "\"result_code\":\"0\", \"result_msg\":\"\"}, \"version\": \"1.2.3\"}}");
    EXPECT_EQ(report(IOT_OTAR_DOWNLOADING, 42),
              "{\"type\": \"report_progress\", \"report\": {\"progress\": {\"state\":\"downloading\", "
              "\"percent\":\"42\", "
              "\"result_code\":\"0\", \"result_msg\":\"\"}, \"version\": \"1.2.3\"}}");
    EXPECT_EQ(report(IOT_OTAR_UPGRADE_BEGIN),
              "{\"type\": \"report_progress\", \"report\":{\"progress\":{\"state\":\"burning\", "
              "\"result_code\":\"0\", "
              "\"result_msg\":\"\"}, \"version\":\"1.2.3\"}}");
    EXPECT_EQ(report(IOT_OTAR_UPGRADE_SUCCESS),
              "{\"type\": \"report_progress\", \"report\":{\"progress\":{\"state\":\"done\", "
              "\"result_code\":\"0\", "
              "\"result_msg\":\"\"}, \"version\":\"1.2.3\"}}");
    // The result code in a failure report is the enumerator's own number, so renumbering
    // IOT_OTAReportType changes what the cloud receives.
    for (IOT_OTAReportType t : {IOT_OTAR_DOWNLOAD_TIMEOUT, IOT_OTAR_FILE_NOT_EXIST, IOT_OTAR_AUTH_FAIL,
                                IOT_OTAR_MD5_NOT_MATCH, IOT_OTAR_UPGRADE_FAIL}) {
        EXPECT_EQ(report(t),
                  "{\"type\": \"report_progress\", \"report\": {\"progress\": {\"state\":\"fail\", "
                  "\"result_code\":\"" +
                      std::to_string(t) + "\", \"result_msg\":\"time_out\"}, \"version\": \"1.2.3\"}}");
    }
    // Versions come from the cloud: escaped, so the report stays one valid document.
    EXPECT_NE(
        report(IOT_OTAR_UPGRADE_SUCCESS, 0, "1\",\"x\":\"y").find("\"version\":\"1\\\",\\\"x\\\":\\\"y\"}}"),
        std::string::npos);
    // A null version does not fail the report; it goes out as the quoted text "null".
    EXPECT_NE(report(IOT_OTAR_UPGRADE_SUCCESS, 0, nullptr).find("\"version\":\"null\""), std::string::npos);

    int rc = 0;
    // NONE has no report text, so the generator has to return an error; the returned string is of
    // no interest here.
    report(IOT_OTAR_NONE, 0, "1", 256, &rc);
    EXPECT_EQ(rc, IOT_OTA_ERR_FAIL);
    LogCapture log;
    // The text up to the progress object already takes 38 characters, so a limit of 40 cannot hold
    // the report, although the real buffer has room for it.
    report(IOT_OTAR_UPGRADE_SUCCESS, 0, "1.2.3", 40, &rc);
    EXPECT_EQ(rc, IOT_OTA_ERR_STR_TOO_LONG);
    EXPECT_TRUE(log.contains("msg is too long"));

    char info[128];
    // Success is 0 here, not the length of the text written.
    ASSERT_EQ(nubra_otalib_gen_info_msg(info, sizeof(info), 0, "1.0.0"), 0);
    EXPECT_STREQ(info,
                 "{\"type\": \"report_version\", \"report\":{\"version\":\"1.0.0\",\"ability\":\"10\"}}");
}

// Runs the parser in the constructor and keeps its results for one command. The strings it hands
// out belong to the caller and go back through HAL_Free, so the destructor releases them even when
// a failed ASSERT leaves the test early. Do not copy a Params: both copies would free the same
// pointers.
struct Params {
    int rc;
    // The initialisers run before the constructor body, so the pointers are null when the parser
    // is called; a field it leaves alone reads as null and the destructor has no stray address to
    // free.
    char *type = nullptr, *url = nullptr, *url2 = nullptr, *version = nullptr;
    // Room for 32 hex digits and the terminator.
    char md5[33] = {0};
    uint32_t size = 0;
    explicit Params(const char *json) {
        rc = nubra_otalib_get_params(json, &type, &url, &url2, &version, md5, &size);
    }
    ~Params() {
        for (char *p : {type, url, url2, version}) HAL_Free(p);
    }
};

TEST(OtaLib, UpdateCommandFields) {
    const std::string md5(32, 'a');
    // The JSON text is a temporary that is gone after this statement, so the fields checked below
    // must be copies and not pointers into it. The size is given as a quoted number here and as a
    // bare one in the next command; both forms have to parse.
    Params full(("{\"type\":\"update_firmware\",\"version\":\"2.0\",\"url\":\"http:\\/\\/h\\/fw?a=1&b=2\","
                 "\"url2\":\"http://b/fw\",\"md5sum\":\"" +
                 md5 + "\",\"file_size\":\"4096\"}")
                    .c_str());
    ASSERT_EQ(full.rc, 0);
    EXPECT_STREQ(full.url, "http://h/fw?a=1&b=2");  // the escaped slashes read back
    EXPECT_STREQ(full.url2, "http://b/fw");
    EXPECT_STREQ(full.version, "2.0");
    EXPECT_EQ(full.md5, md5);
    EXPECT_EQ(full.size, 4096u);

    // url2 is optional: without it the command is still accepted and the pointer stays null. The
    // size is the largest a uint32_t can hold; one more, 4294967296, is among the refused commands
    // below.
    Params no_url2(("{\"type\":\"update_firmware\",\"version\":\"2.0\",\"url\":\"u\",\"md5sum\":\"" + md5 +
                    "\",\"file_size\":4294967295}")
                       .c_str());
    ASSERT_EQ(no_url2.rc, 0);
    EXPECT_EQ(no_url2.url2, nullptr);
    EXPECT_EQ(no_url2.size, 4294967295u);

    LogCapture log;
    // Besides missing fields, these cover sizes outside 1 to 4294967295 (zero, negative, one past
    // the top, 17 digits) and a 33-digit md5sum, which with its terminator would need 34 bytes in
    // a 33-byte array.
    const char *refused[] = {
        "{\"type\":\"update_firmware\",\"version\":\"2.0\",\"url\":\"u\",\"file_size\":10}",   // no md5
        "{\"type\":\"update_firmware\",\"url\":\"u\",\"md5sum\":\"x\",\"file_size\":10}",      // no version
        "{\"type\":\"update_firmware\",\"version\":\"2\",\"md5sum\":\"x\",\"file_size\":10}",  // no url
        "{\"type\":\"update_firmware\",\"version\":\"2\",\"url\":\"u\",\"md5sum\":\"x\"}",     // no size
        "{\"type\":\"update_firmware\",\"version\":\"2\",\"url\":\"u\",\"md5sum\":\"x\",\"file_size\":0}",
        "{\"type\":\"update_firmware\",\"version\":\"2\",\"url\":\"u\",\"md5sum\":\"x\",\"file_size\":-5}",
        "{\"type\":\"update_firmware\",\"version\":\"2\",\"url\":\"u\",\"md5sum\":\"x\",\"file_size\":"
        "4294967296}",
        "{\"type\":\"update_firmware\",\"version\":\"2\",\"url\":\"u\",\"md5sum\":\"x\",\"file_size\":"
        "\"12345678901234567\"}",
        "{\"type\":\"update_firmware\",\"version\":\"2\",\"url\":\"u\",\"md5sum\":"
        "\"0123456789abcdef0123456789abcdef0\","
        "\"file_size\":10}",
    };
    for (const char *json : refused) {
        Params p(json);
        EXPECT_EQ(p.rc, NUBRA_ERR_FAILURE) << json;
        // Some of these commands carry a good url and fail on another field. The url must still
        // come back null, so a caller never sees a half-filled result.
        EXPECT_EQ(p.url, nullptr) << json;
    }
    // One matching line from the whole loop is enough for this check; it does not tell which
    // command wrote it.
    EXPECT_TRUE(log.contains("value length of the key is too long"));
    EXPECT_FALSE(log.contains("http"));  // the command itself is never logged
}

TEST(OtaLib, VersionReplyAndType) {
    // Only the code "0" gives 0. Another code and a missing code both give nonzero, so an
    // incomplete answer cannot pass for an acceptance.
    EXPECT_EQ(
        nubra_otalib_get_report_version_result("{\"type\":\"report_version_rsp\",\"result_code\":\"0\"}"), 0);
    EXPECT_NE(
        nubra_otalib_get_report_version_result("{\"type\":\"report_version_rsp\",\"result_code\":\"3\"}"), 0);
    EXPECT_NE(nubra_otalib_get_report_version_result("{\"type\":\"report_version_rsp\"}"), 0);
    // The type is an allocated string that the caller has to release.
    char *type = nubra_otalib_get_firmware_type("{\"type\":\"update_firmware\"}");
    EXPECT_STREQ(type, "update_firmware");
    HAL_Free(type);
}

TEST(OtaLib, ProgressPercentage) {
    struct Case {
        uint32_t fetched, size;
        int want;
    };
    // The percentage rounds down, so 999 of 1000 is 99 and 100 appears only once the whole size is
    // there. More bytes than announced stay at 100, and a size of 0 gives 100 without dividing by
    // it. For the overflow case, 42,949,672 * 100 still fits in 32 bits, while one more byte gives
    // 4,294,967,300, past the maximum of 4,294,967,295.
    const Case cases[] = {
        {0, 1000, 0},
        {400, 1000, 40},
        {999, 1000, 99},
        {1000, 1000, 100},
        {1200, 1000, 100},
        {0, 0, 100},
        {50000000, 100000000, 50},  // past 42,949,672 bytes: no 32-bit overflow
        {4294967295u, 4294967295u, 100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ota_progress_percent(c.fetched, c.size), c.want) << c.fetched << "/" << c.size;
}

// A handle as IOT_OTA_Init leaves it, without a channel: the downstream handler alone.
struct BareHandle {
    // Value-initialised, so the owned strings start null and `err` starts at 0, which the accepted
    // case below relies on.
    OTA_Struct_t h{};
    BareHandle() {
        h.state = IOT_OTAS_INITED;
        h.lock = HAL_MutexCreate();
    }
    // The strings taken from an update command belong to the handle, so they are freed here along
    // with the lock.
    ~BareHandle() {
        HAL_Free(h.purl);
        HAL_Free(h.purl2);
        HAL_Free(h.version);
        HAL_MutexDestroy(h.lock);
    }
    // The length passed leaves out the terminator.
    void receive(const std::string &msg) {
        nubra_ota_on_downstream(&h, msg.c_str(), static_cast<uint32_t>(msg.size()));
    }
};

// A complete, valid command in which only the version varies. The version is inserted without
// escaping, so it must not contain quotes or backslashes.
std::string update_command(const char *version) {
    return std::string("{\"type\":\"update_firmware\",\"version\":\"") + version +
           "\",\"url\":\"http://h/fw\",\"md5sum\":\"" + std::string(32, 'a') + "\",\"file_size\":\"10\"}";
}

// What a version answer leaves behind: a refusal, or an answer without a code, is told through
// the last error and blocks nothing; the next update command is taken as after an acceptance.
// Before, either one left the handle "downloaded" and every announcement was dropped until a restart.
TEST(OtaClient, VersionAnswersNeverBlockTheNextAnnouncement) {
    // `err` is the last error after all answers have been received. In the last case it is still
    // the refusal's error: a later acceptance does not clear it.
    struct Case {
        const char *name;
        std::vector<std::string> answers;
        int err;
    } cases[] = {
        {"accepted", {"{\"type\":\"report_version_rsp\",\"result_code\":\"0\"}"}, 0},
        {"refused", {"{\"type\":\"report_version_rsp\",\"result_code\":\"1\"}"}, IOT_OTA_ERR_REPORT_VERSION},
        {"without a result code",
         {"{\"type\":\"report_version_rsp\",\"result_msg\":\"\"}"},
         IOT_OTA_ERR_REPORT_VERSION},
        {"numeric code", {"{\"type\":\"report_version_rsp\",\"result_code\":1}"}, IOT_OTA_ERR_REPORT_VERSION},
        {"refused twice then accepted",
         {"{\"type\":\"report_version_rsp\",\"result_code\":\"1\"}",
          "{\"type\":\"report_version_rsp\",\"result_code\":\"1\"}",
          "{\"type\":\"report_version_rsp\",\"result_code\":\"0\"}"},
         IOT_OTA_ERR_REPORT_VERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh handle for each case, since the update command below moves it to FETCHING and it
        // would not take another.
        BareHandle b;
        for (const std::string &a : c.answers) b.receive(a);
        EXPECT_EQ(b.h.err, c.err);
        // No answer may move the state, because INITED is the state from which the next command is
        // taken.
        EXPECT_EQ(b.h.state, IOT_OTAS_INITED);
        b.receive(update_command("2.0.0"));
        EXPECT_EQ(b.h.state, IOT_OTAS_FETCHING);
        ASSERT_NE(b.h.version, nullptr);
        EXPECT_STREQ(b.h.version, "2.0.0");
        // While it downloads, a second command changes nothing.
        b.receive(update_command("3.0.0"));
        EXPECT_STREQ(b.h.version, "2.0.0");
    }
}

// A cloud that repeats itself fast writes each kind of line once per burst, not once per message.
TEST(OtaClient, RepeatedCloudInputLogsOncePerBurst) {
    BareHandle b;
    // The gate takes no handle, so its state outlives the handles of earlier tests. Without the
    // reset, a line written by one of them could hold back the first line expected here.
    ota_log_gate_reset();
    LogCapture log;
    // The three kinds of message alternate, so one gate shared by all of them would let the first
    // line through and swallow the others. The third message lacks its url and accounts for two of
    // the lines counted below.
    for (int i = 0; i < 500; ++i) {
        b.receive("{\"kind\":\"no type\"}");
        b.receive("{\"type\":\"report_version_rsp\",\"result_code\":\"7\"}");
        b.receive("{\"type\":\"update_firmware\",\"version\":\"2\"}");
    }
    // One snapshot, so the four counts are taken from the same text.
    const std::string all = log.all();
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Get firmware type failed!"), 1u);
    EXPECT_EQ(count("Report version failed!"), 1u);
    EXPECT_EQ(count("Get firmware parameter failed"), 1u);
    EXPECT_EQ(count("get value of url key failed"), 1u);
    // Each round ends with the bad update command, yet the version error is still the last one: a
    // command that fails to parse does not replace it.
    EXPECT_EQ(b.h.err, IOT_OTA_ERR_REPORT_VERSION);
}

}  // namespace
