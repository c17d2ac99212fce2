// Device identity, the device-information file and the region table.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device_cloud_settings.h"
#include "log_capture.h"
#include "nubra_iot_export.h"
#include "tool_support.h"

namespace {

// An absolute path, so the interpreter that checks the file does not depend on the PATH of the
// test run.
const char kPython[] = "/usr/bin/python3";

// The identity goes in first because iot_device_info_set clears the record; a region or secret
// copied in before it would be lost. Two values sit at the limits the tests below rely on: the
// product id has 10 characters and the device secret 64, so an off-by-one cut in the writer or the
// reader shows up in a plain round trip.
DeviceInfo sample_record() {
    DeviceInfo info;
    EXPECT_EQ(iot_device_info_set(&info, "ABCDEFGHIJ", "camera_01"), 0);
    strcpy(info.region, "ap-singapore");
    strcpy(info.product_secret, "cHUjLSBapRZuC2DbzT==");
    strcpy(info.device_secret, "ZGV8zKXuFBTlH4AczZLnRuA6ULDekTJsMSS0KDKqRQB0QIP5xKmrpH1oRzQuPJQ3");
    return info;
}

// Builds the exact bytes HAL_SetDevInfo is expected to write, line breaks and key order included,
// since one test compares the file with it as a whole. Values are pasted in without escaping.
// Other tests use it as a valid input to pad, truncate or spoil; for sample_record() it is 242
// bytes long.
std::string document_of(const DeviceInfo &i) {
    return std::string("{\n\"auth_mode\":\"KEY\",\n\"productId\":\"") + i.product_id +
           "\",\n\"deviceName\":\"" + i.device_name + "\",\n\"region\":\"" + i.region +
           "\",\n\"productSecret\":\"" + i.product_secret + "\",\n\"key_deviceinfo\":{\n\"deviceSecret\":\"" +
           i.device_secret + "\"\n}\n}";
}

// Each test works in its own directory, which is also the working directory
// (sub-device files are written relative to it).
class DevInfoFile : public ::testing::Test {
  protected:
    // The order matters: the old directory is saved before the change, and the file is created
    // before HAL_SetDevInfoFile, which refuses a path that does not exist. The "{}" content is a
    // marker that lets later tests tell an untouched file from a written one.
    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        path_ = dir_.file("device_info.json");
        ASSERT_TRUE(tool::write_file(path_, "{}"));
        ASSERT_EQ(HAL_SetDevInfoFile(path_.c_str()), 0);
    }
    // gtest destroys the fixture, and dir_ with it, after this method returns, so the process
    // steps out of the directory while it is still there.
    void TearDown() override {
        EXPECT_EQ(chdir(old_cwd_), 0);
        HAL_SetDevInfoFile("/dev/null");  // leave no path into a removed directory
    }

    // Python's json module reads the file; returns
    // "productId|deviceName|region|productSecret|deviceSecret|auth".
    std::string python_fields(const std::string &file) {
        // Starts as a failure, so a run that sets no status cannot pass for success. A missing key
        // or a value that is not a string makes the script raise and exit non-zero; 2>&1 puts the
        // traceback into out, where the failed check prints it.
        int status = -1;
        std::string out =
            tool::run(std::string(kPython) +
                          " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                          "print(\"|\".join([d[\"productId\"], d[\"deviceName\"], d[\"region\"], "
                          "d[\"productSecret\"], d[\"key_deviceinfo\"][\"deviceSecret\"], "
                          "d[\"auth_mode\"]]))' " +
                          file + " 2>&1",
                      &status);
        EXPECT_EQ(status, 0) << out;
        return tool::trim(out);
    }

    // The -A option lists dot files as well, so a hidden temporary file left by the writer would
    // also be seen.
    std::vector<std::string> files() { return tool::run_lines("ls -A " + dir_.path()); }

    // gtest builds a new fixture object for each test, so each one starts with a directory of its
    // own.
    tool::TempDir dir_;
    std::string path_;
    char old_cwd_[4096];
};

TEST_F(DevInfoFile, WriteThenReadRoundTripsAndPythonParsesTheFile) {
    // One write is checked three ways: byte for byte, through a JSON parser independent of the
    // library, and through the library's own reader. A writer and a reader that share the same
    // mistake would still fail the first two.
    DeviceInfo info = sample_record();
    ASSERT_EQ(HAL_SetDevInfo(&info), 0);
    EXPECT_EQ(tool::read_text(path_), document_of(info));
    EXPECT_EQ(python_fields(path_), std::string("ABCDEFGHIJ|camera_01|ap-singapore|") + info.product_secret +
                                        "|" + info.device_secret + "|KEY");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask 0777 drops the file type bits that stat puts in the same field; 0600 leaves reading
    // and writing to the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the secrets";
    EXPECT_EQ(files(), std::vector<std::string>{"device_info.json"}) << "no temporary file is left";

    DeviceInfo back;
    // The filler makes fields the reader does not touch stand out. The client id and the device
    // type are not in the document, so their values after the read can come only from the reader's
    // own initialisation.
    memset(&back, 0x55, sizeof(back));
    ASSERT_EQ(HAL_GetDevInfo(&back), 0);
    EXPECT_STREQ(back.product_id, info.product_id);
    EXPECT_STREQ(back.device_name, info.device_name);
    EXPECT_STREQ(back.region, info.region);
    EXPECT_STREQ(back.product_secret, info.product_secret);
    EXPECT_STREQ(back.device_secret, info.device_secret);
    EXPECT_STREQ(back.client_id, "") << "the record is zeroed before it is filled";
    EXPECT_EQ(back.dev_type, eCOMMON_DEV);
}

TEST_F(DevInfoFile, RewriteReplacesAnExistingFileAndTightensItsMode) {
    // Starts from a mode that group and others can read, so the 0600 found at the end must come
    // from the write and not from how the file was first created.
    chmod(path_.c_str(), 0644);
    DeviceInfo info = sample_record();
    ASSERT_EQ(HAL_SetDevInfo(&info), 0);
    // The new secret has 16 characters against the 64 of the first, so the second document is 48
    // bytes shorter than the one it replaces.
    strcpy(info.device_secret, "bmN5DJNpO8EduR==");
    ASSERT_EQ(HAL_SetDevInfo(&info), 0);
    DeviceInfo back;
    ASSERT_EQ(HAL_GetDevInfoFromFile(path_.c_str(), &back), 0);
    EXPECT_STREQ(back.device_secret, "bmN5DJNpO8EduR==");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DevInfoFile, SecretsNeverReachTheLog) {
    // Captures down to the debug level, so that messages meant for developers are held to the same
    // rule as errors.
    LogCapture log(eLOG_DEBUG);
    DeviceInfo info = sample_record();
    ASSERT_EQ(HAL_SetDevInfo(&info), 0);
    DeviceInfo back;
    ASSERT_EQ(HAL_GetDevInfo(&back), 0);
    // 2000 blanks are over the reader's 1024-byte limit, which takes the read down an error path;
    // the messages of failures are searched for secrets too.
    tool::write_file(path_, std::string(2000, ' '));
    EXPECT_NE(HAL_GetDevInfo(&back), 0);
    EXPECT_FALSE(log.contains(info.device_secret)) << log.all();
    EXPECT_FALSE(log.contains(info.product_secret)) << log.all();
}

TEST_F(DevInfoFile, AFailedWriteKeepsTheOldIdentity) {
    DeviceInfo info = sample_record();
    ASSERT_EQ(HAL_SetDevInfo(&info), 0);
    const std::string before = tool::read_text(path_);

    // A child whose file-size limit cuts the write short.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process that writes past its size limit. Ignored, the write
        // fails with an error instead, and that error is what the library has to report.
        signal(SIGXFSZ, SIG_IGN);
        // The document the child tries to write is 194 bytes, so a limit of 100 lets a part of it
        // through before the failure. The limit is set in the child because it would otherwise
        // hold for the files of the later tests as well.
        struct rlimit lim = {100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        DeviceInfo other = sample_record();
        strcpy(other.device_secret, "c2chucAsi7IynGH=");
        // The child hands its verdict over as an exit status. _exit skips the exit handlers and
        // static destructors copied from the parent, which must not run twice.
        _exit(HAL_SetDevInfo(&other) == NUBRA_ERR_DEV_INFO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit status has a meaning only for a normal exit; a child
    // killed by a signal counts as a failure here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the short write is reported as a failure";
    // The old document must be there in full, and the directory listing below shows that the
    // half-written text was not left under another name.
    EXPECT_EQ(tool::read_text(path_), before);
    EXPECT_EQ(files(), std::vector<std::string>{"device_info.json"});

    // A directory that does not exist: the open fails, nothing changes.
    ASSERT_EQ(HAL_SetDevInfoFile(path_.c_str()), 0);
    LogCapture log;
    // The path has to exist at the moment HAL_SetDevInfoFile is called, so the directory is made,
    // registered and then removed. What stays behind is an accepted path that can no longer be
    // opened.
    tool::run("rm -rf " + dir_.file("gone") + " && mkdir " + dir_.file("gone") + " && touch " +
              dir_.file("gone/device_info.json"));
    ASSERT_EQ(HAL_SetDevInfoFile(dir_.file("gone/device_info.json").c_str()), 0);
    tool::run("rm -rf " + dir_.file("gone"));
    // Calls the inner save function directly, which gives NUBRA_ERR_FAILURE; HAL_SetDevInfo
    // reports its failures as NUBRA_ERR_DEV_INFO.
    EXPECT_EQ(iot_save_devinfo_to_json_file(&info), NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("open file")) << log.all();
}

TEST_F(DevInfoFile, TextsThatWouldBreakTheDocumentAreRefused) {
    // This is still the "{}" from SetUp, so a refused record must be refused before the file is
    // opened for writing or replaced.
    const std::string before = tool::read_text(path_);
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*mutate)(DeviceInfo *);
    };
    const Case cases[] = {
        {"raw quote", [](DeviceInfo *i) { strcpy(i->region, "a\"b"); }},
        {"control", [](DeviceInfo *i) { strcpy(i->product_secret, "a\tb"); }},
        {"lone backslash", [](DeviceInfo *i) { strcpy(i->device_secret, "abc\\"); }},
        {"bad escape", [](DeviceInfo *i) { strcpy(i->device_secret, "a\\xb"); }},
        {"short unicode", [](DeviceInfo *i) { strcpy(i->region, "\\u12"); }},
        {"unterminated", [](DeviceInfo *i) { memset(i->product_secret, 'x', sizeof(i->product_secret)); }},
        {"slash in name", [](DeviceInfo *i) { strcpy(i->device_name, "a/b"); }},
    };
    for (const Case &c : cases) {
        // A fresh record for each case keeps one mutation from hiding behind an earlier one.
        DeviceInfo info = sample_record();
        c.mutate(&info);
        EXPECT_EQ(HAL_SetDevInfo(&info), NUBRA_ERR_DEV_INFO) << c.what;
        EXPECT_EQ(tool::read_text(path_), before) << c.what;
    }
    // Escapes as the reader hands them back are stored as they are.
    DeviceInfo info = sample_record();
    // In memory the region holds the escapes themselves, a backslash followed by u00e9 and
    // backslashed quotes. Python decodes them to the two UTF-8 bytes c3 a9 and plain quotes, while
    // the library's reader must return the text undecoded, so that reading and writing again does
    // not change it.
    strcpy(info.region, "caf\\u00e9 \\\"x\\\"");
    ASSERT_EQ(HAL_SetDevInfo(&info), 0);
    EXPECT_NE(python_fields(path_).find("|caf\xc3\xa9 \"x\"|"), std::string::npos);
    DeviceInfo back;
    ASSERT_EQ(HAL_GetDevInfo(&back), 0);
    EXPECT_STREQ(back.region, info.region);
}

TEST_F(DevInfoFile, SubDeviceGoesToItsOwnFileWhichLaterReadsUse) {
    DeviceInfo info = sample_record();
    // The device type alone sends the write to another file, named from product id and device name
    // and placed in the working directory, which SetUp has made dir_.
    info.dev_type = eGW_SUB_DEV;
    ASSERT_EQ(HAL_SetDevInfo(&info), 0);
    const std::string own = dir_.file("ABCDEFGHIJ_camera_01_device_info.json");
    // The first 20 characters are the 10 of the product id, the separator and the 9 of the device
    // name.
    EXPECT_EQ(python_fields(own).substr(0, 20), "ABCDEFGHIJ|camera_01");
    EXPECT_EQ(tool::read_text(path_), "{}") << "the main file is untouched";
    tool::write_file(path_, document_of(sample_record()));  // a different main file
    DeviceInfo back;
    ASSERT_EQ(HAL_GetDevInfo(&back), 0);
    EXPECT_STREQ(back.device_name, "camera_01");
    EXPECT_STREQ(back.device_secret, info.device_secret);
    // The file of a sub-device holds secrets as well and gets the same owner-only mode.
    struct stat st;
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DevInfoFile, SizeLimitIs1024Bytes) {
    const std::string doc = document_of(sample_record());
    for (size_t size : {1024u, 1025u}) {
        std::string padded = doc;
        // The blanks go in right after the opening brace, where JSON allows white space, so the
        // document stays valid and only its size changes: 782 blanks bring 242 bytes to 1024, 783
        // to 1025.
        padded.insert(1, size - doc.size(), ' ');
        ASSERT_EQ(padded.size(), size);
        tool::write_file(path_, padded);
        // Created inside the loop, so the message about the size must come from this read.
        LogCapture log;
        DeviceInfo back;
        const int rc = HAL_GetDevInfoFromFile(path_.c_str(), &back);
        if (size == 1024) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(back.device_name, "camera_01");
        } else {
            EXPECT_EQ(rc, NUBRA_ERR_FAILURE);
            EXPECT_TRUE(log.contains("is too big!")) << log.all();
        }
    }
}

TEST_F(DevInfoFile, MissingKeysStopTheReadWithTheirMessage) {
    struct Case {
        const char *doc;
        const char *message;
    };
    // The reader asks for region, product id, device name, product secret and device secret in
    // that order and stops at the first it lacks. The second row shows this: both secrets are
    // missing too, yet the message names the product id. A key_deviceinfo object without
    // deviceSecret gives the same message as no such object.
    const Case cases[] = {
        {R"({"productId":"P","deviceName":"D","productSecret":"S","key_deviceinfo":{"deviceSecret":"X"}})",
         "read region from json file failed!"},
        {R"({"region":"china","deviceName":"D"})", "read product id from json file failed!"},
        {R"({"region":"china","productId":"P"})", "read device name from json file failed!"},
        {R"({"region":"china","productId":"P","deviceName":"D"})",
         "read product secret key from json file failed!"},
        {R"({"region":"china","productId":"P","deviceName":"D","productSecret":"S"})",
         "read device secret key from json file failed!"},
        {R"({"region":"china","productId":"P","deviceName":"D","productSecret":"S","key_deviceinfo":{"x":"1"}})",
         "read device secret key from json file failed!"},
        // Texts that are no JSON object say so, not that the region is missing.
        {"region=china\nproductId=P\n", "is not a JSON object"},
        {"", "is not a JSON object"},
        {"  \n", "is not a JSON object"},
        {"[\"region\", \"china\"]", "is not a JSON object"},
        {"{\"region\":", "is not a JSON object"},
    };
    for (const Case &c : cases) {
        tool::write_file(path_, c.doc);
        LogCapture log;
        DeviceInfo back;
        EXPECT_EQ(HAL_GetDevInfoFromFile(path_.c_str(), &back), NUBRA_ERR_FAILURE) << c.doc;
        EXPECT_TRUE(log.contains(c.message)) << c.doc << "\n" << log.all();
    }
    // The keys read before the missing one stay filled.
    tool::write_file(path_, cases[4].doc);
    DeviceInfo back;
    EXPECT_EQ(HAL_GetDevInfoFromFile(path_.c_str(), &back), NUBRA_ERR_FAILURE);
    // Row 4 has everything except key_deviceinfo, so four fields are filled before the read fails.
    // Callers must go by the return code, since a failed read can leave a record that looks partly
    // valid.
    EXPECT_STREQ(back.region, "china");
    EXPECT_STREQ(back.product_id, "P");
    EXPECT_STREQ(back.device_name, "D");
    EXPECT_STREQ(back.product_secret, "S");
    EXPECT_STREQ(back.device_secret, "");
}

TEST_F(DevInfoFile, TruncatedMalformedAndOversizedValues) {
    const std::string full = document_of(sample_record());
    // Every prefix of a valid file that cuts a value fails cleanly; the scanner
    // does not insist on the outer closing bracket (ASan watches the reads).
    const size_t last_value_end = full.find('}') + 1;
    // The first closing brace is that of key_deviceinfo, at index 239 of the 242 bytes, so
    // last_value_end is 240. Prefixes of 0 to 239 bytes must fail; those of 240 and 241 bytes lack
    // just the outer brace and are accepted with the secret complete.
    for (size_t n = 0; n < full.size(); ++n) {
        tool::write_file(path_, full.substr(0, n));
        DeviceInfo back;
        const int rc = HAL_GetDevInfoFromFile(path_.c_str(), &back);
        if (n < last_value_end) {
            EXPECT_EQ(rc, NUBRA_ERR_FAILURE) << n;
        } else {
            EXPECT_EQ(rc, 0) << n;
            EXPECT_STREQ(back.device_secret, sample_record().device_secret);
        }
    }
    // Values longer than their fields are cut to the field.
    const std::string long_doc = std::string("{\"region\":\"") + std::string(100, 'r') +
                                 "\",\"productId\":\"" + std::string(30, 'p') + "\",\"deviceName\":\"" +
                                 std::string(80, 'd') + "\",\"productSecret\":\"" + std::string(50, 's') +
                                 "\",\"key_deviceinfo\":{\"deviceSecret\":\"" + std::string(90, 'k') + "\"}}";
    // The reader shortens where iot_device_info_set refuses: 30 characters of product id become 10
    // here, while 11 handed to the setter are an error.
    tool::write_file(path_, long_doc);
    DeviceInfo back;
    ASSERT_EQ(HAL_GetDevInfoFromFile(path_.c_str(), &back), 0);
    EXPECT_EQ(std::string(back.region), std::string(63, 'r'));
    EXPECT_EQ(std::string(back.product_id), std::string(10, 'p'));
    EXPECT_EQ(std::string(back.device_name), std::string(48, 'd'));
    EXPECT_EQ(std::string(back.product_secret), std::string(32, 's'));
    EXPECT_EQ(std::string(back.device_secret), std::string(64, 'k'));

    // Not a regular file, not there, or NUL bytes inside.
    EXPECT_EQ(HAL_GetDevInfoFromFile(dir_.path().c_str(), &back), NUBRA_ERR_FAILURE);
    EXPECT_EQ(HAL_GetDevInfoFromFile(dir_.file("absent.json").c_str(), &back), NUBRA_ERR_FAILURE);
    EXPECT_EQ(HAL_GetDevInfoFromFile(nullptr, &back), NUBRA_ERR_FAILURE);
    // The length is given because the constructor would otherwise stop at the embedded NUL; 35
    // counts that byte.
    const std::string with_nul = std::string("{\"region\":\"china\"\0,\"productId\":\"P\"}", 35);
    tool::write_file(path_, with_nul);
    EXPECT_EQ(HAL_GetDevInfoFromFile(path_.c_str(), &back), NUBRA_ERR_FAILURE);
}

TEST_F(DevInfoFile, IdentityTextsThatWouldChangeAPathOrTopicAreRefused) {
    // A slash or ".." would change the path of the sub-device file, + and # are wildcards in MQTT
    // topic filters, and the rest hold control characters. Each text is short enough for both
    // fields, so its content and not its length causes the refusal.
    const char *bad[] = {"a/b", "..", "x..y", "a+b", "a#b", "a\nb", "a\x7f", "\x01"};
    for (const char *name : bad) {
        DeviceInfo info;
        EXPECT_EQ(iot_device_info_set(&info, "PRODUCT", name), NUBRA_ERR_FAILURE) << name;
        // The same text is tried as product id and as device name, because both go into the file
        // name.
        EXPECT_EQ(iot_device_info_set(&info, name, "camera"), NUBRA_ERR_FAILURE) << name;

        DeviceInfo rec = sample_record();
        const std::string doc = document_of(rec);
        std::string bad_doc = doc;
        // Replaces the 9 characters of the name inside a finished document, so the check is proved
        // on the reading side as well, where the text has not passed through the setter.
        bad_doc.replace(bad_doc.find("camera_01"), 9, name);  // raw, as a careless writer leaves it
        tool::write_file(path_, bad_doc);
        DeviceInfo back;
        LogCapture log;
        EXPECT_EQ(HAL_GetDevInfoFromFile(path_.c_str(), &back), NUBRA_ERR_FAILURE) << name;
    }
    // Dots and dashes that are not ".." are fine.
    DeviceInfo ok;
    EXPECT_EQ(iot_device_info_set(&ok, "P.1-a", "cam.v2_x-y"), 0);
}

TEST(DeviceInfoSet, LengthsAndClientId) {
    LogCapture log(eLOG_INFO);
    DeviceInfo info;
    // With this filler in place, an empty client id after the failed call below shows that the
    // clearing happens before the length checks.
    memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(iot_device_info_set(&info, "ABCDEFGHIJK", "cam"), NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("product name(ABCDEFGHIJK) length:(11) exceeding limitation"));
    EXPECT_EQ(info.client_id[0], '\0') << "the record is cleared first";
    // The two sides of the limit: 48 characters are accepted, 49 are refused.
    const std::string name48(48, 'n'), name49(49, 'n');
    EXPECT_EQ(iot_device_info_set(&info, "P", name49.c_str()), NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("length:(49) exceeding limitation"));

    // Empties the capture so that the version line checked below must come from the successful
    // call.
    log.clear();
    ASSERT_EQ(iot_device_info_set(&info, "ABCDEFGHIJ", name48.c_str()), 0);
    EXPECT_STREQ(info.product_id, "ABCDEFGHIJ");
    EXPECT_EQ(std::string(info.device_name), name48);
    // Product id and name are joined with no separator, here 10 + 48 = 58 characters.
    EXPECT_EQ(std::string(info.client_id), "ABCDEFGHIJ" + name48);
    EXPECT_TRUE(log.contains("SDK_Ver: 3.1.5, Product_ID: ABCDEFGHIJ, Device_Name: " + name48)) << log.all();
    // A null argument gives NUBRA_ERR_INVAL, which callers can tell from the NUBRA_ERR_FAILURE of
    // a text that is too long or not allowed.
    EXPECT_EQ(iot_device_info_set(nullptr, "P", "D"), NUBRA_ERR_INVAL);
    EXPECT_EQ(iot_device_info_set(&info, nullptr, "D"), NUBRA_ERR_INVAL);
}

TEST(DeviceInfoPath, SetFileChecksNameAndExistence) {
    LogCapture log;
    EXPECT_EQ(HAL_SetDevInfoFile(nullptr), NUBRA_ERR_INVAL);
    // No such file exists either, yet the code is NUBRA_ERR_INVAL and not NUBRA_ERR_FAILURE: the
    // length is checked before existence.
    EXPECT_EQ(HAL_SetDevInfoFile(std::string(129, 'a').c_str()), NUBRA_ERR_INVAL);
    EXPECT_TRUE(log.contains("illegal device info file name!"));
    EXPECT_EQ(HAL_SetDevInfoFile("/nonexistent/dir/device_info.json"), NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("device info file \"/nonexistent/dir/device_info.json\" not existed"));

    log.clear();
    // /dev/null passes the existence check but holds no document, so setting the path succeeds and
    // the read fails. It also leaves later tests without a path to a real file.
    ASSERT_EQ(HAL_SetDevInfoFile("/dev/null"), 0);
    DeviceInfo info;
    EXPECT_EQ(HAL_GetDevInfo(&info), NUBRA_ERR_DEV_INFO);
    EXPECT_TRUE(log.contains("Get device info err"));
    EXPECT_EQ(HAL_GetDevInfo(nullptr), NUBRA_ERR_DEV_INFO);
    EXPECT_EQ(HAL_SetDevInfo(nullptr), NUBRA_ERR_DEV_INFO);
}

TEST(RegionTable, DomainsCertificateAndDefaults) {
    struct Case {
        const char *region;
        const char *mqtt;
        const char *dyn_reg;
        const char *log;
        // Whether iot_ca_get has a certificate for the region. Unlike the domains it has no
        // fallback: unknown and null regions get the default hosts but no certificate.
        bool ca;
    };
    // A region need not have its own value in each column. The ap-singapore row has an MQTT domain
    // of its own and shares the registration and log hosts with the default.
    const Case cases[] = {
        {"china", DC_SET_MQTT_DOMAIN_DEFAULT, DC_SET_DYN_REG_DOMAIN_DEFAULT, DC_SET_LOG_URL_DEFAULT, true},
        {"us-east", DC_SET_MQTT_DOMAIN_US_EAST, DC_SET_DYN_REG_DOMAIN_US_EAST, DC_SET_LOG_URL_US_EAST, false},
        {"ap-singapore", DC_SET_MQTT_DOMAIN_AP_SINGAPORE, DC_SET_DYN_REG_DOMAIN_DEFAULT,
         DC_SET_LOG_URL_DEFAULT, true},
        {"mars", DC_SET_MQTT_DOMAIN_DEFAULT, DC_SET_DYN_REG_DOMAIN_DEFAULT, DC_SET_LOG_URL_DEFAULT, false},
        {nullptr, DC_SET_MQTT_DOMAIN_DEFAULT, DC_SET_DYN_REG_DOMAIN_DEFAULT, DC_SET_LOG_URL_DEFAULT, false},
    };
    for (const Case &c : cases) {
        const char *name = c.region ? c.region : "(null)";
        EXPECT_STREQ(iot_get_mqtt_domain(c.region), c.mqtt) << name;
        EXPECT_STREQ(iot_get_dyn_reg_domain(c.region), c.dyn_reg) << name;
        EXPECT_STREQ(iot_get_log_domain(c.region), c.log) << name;
        EXPECT_EQ(iot_ca_get(c.region) != nullptr, c.ca) << name;
        // Whichever host is chosen, the log address must include the path of the report call.
        EXPECT_NE(std::string(iot_get_log_domain(c.region)).find("/cgi-bin/report-log"), std::string::npos);
    }
    EXPECT_EQ(iot_https_ca_get(), nullptr);
    // One rule: a listed name is itself, anything else the default region, in every part.
    const std::pair<const char *, const char *> known[] = {
        {"china", "china"},   {"us-east", "us-east"}, {"ap-singapore", "ap-singapore"},
        {"china-2", "china"}, {"chinax", "china"},    {"us-east-2", "china"},
        {"US-EAST", "china"}, {"", "china"},          {nullptr, "china"},
        {"mars", "china"},
    };
    // A name has to match whole and in the same case: "chinax" and "china-2" begin with a listed
    // name and still count as unknown, as does "US-EAST".
    for (const auto &k : known) {
        const char *name = k.first ? k.first : "(null)";
        EXPECT_STREQ(iot_region_of(k.first), k.second) << name;
        // The answer follows the resolved region, so "mars" and null count as china too. The
        // certificate is left out of this loop because it does not follow the fallback.
        EXPECT_EQ(iot_region_is_china(k.first), strcmp(k.second, "china") == 0 ? 1 : 0) << name;
        EXPECT_STREQ(iot_get_mqtt_domain(k.first), iot_get_mqtt_domain(k.second)) << name;
        EXPECT_STREQ(iot_get_dyn_reg_domain(k.first), iot_get_dyn_reg_domain(k.second)) << name;
    }
    // The built-in certificate is the profile's CA file, byte for byte, and openssl reads it.
    EXPECT_EQ(std::string(iot_ca_get("china")), tool::read_text(std::string(EK_TEST_CA_DIR) + "/ca.pem"));
    tool::TempDir dir;
    // openssl reads from a file, so the built-in text is written out first. With -noout it prints
    // no certificate, and its exit status tells whether the text parsed.
    tool::write_file(dir.file("ca.pem"), iot_ca_get("china"));
    int status = -1;
    tool::run("openssl x509 -noout -in " + dir.file("ca.pem"), &status);
    EXPECT_EQ(status, 0);
}

}  // namespace
