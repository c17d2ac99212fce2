// System start-up checks and the configuration file on real files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_sys.h"
#include "test_support.h"

namespace {

// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not, which the checks for a leftover .tmp name need.
bool file_exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void on_online(uint64_t) {}
void on_offline(ek_sys_offline_status_type_e) {}

// Gives each test its own store directory and a parm that ek_sys_init accepts; a test then breaks
// the one field it is about. parm points into info, so both live in the fixture until TearDown has
// called ek_sys_exit.
struct SysFixture : ::testing::Test {
    ek_test::TempDir dir;
    ek_sys_device_info info{};
    ek_sys_init_parm_s parm{};

    void SetUp() override {
        info.product_id = "PRODUCT001";
        info.device_name = "cam1";
        info.device_key = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw";
        snprintf(parm.sys_store_path, sizeof(parm.sys_store_path), "%s", dir.path().c_str());
        parm.device_info = &info;
        parm.ek_sys_online_cb = on_online;
        parm.ek_sys_offline_cb = on_offline;
    }
    // Also runs after a refused init or an exit made by the test itself, so the next test starts
    // from a stopped system either way.
    void TearDown() override { ek_sys_exit(); }
    std::string cfg_path() const { return dir.path() + "/mr_ekora_cfg.conf"; }
    std::string cfg_text() const { return ek_test::read_text(cfg_path()); }
};

// One row of start-up parameters with the return code that ek_sys_init must give.
struct InitCase {
    const char *name;
    uint32_t keep_alive, ping, channels;
    bool empty_store, no_callback;
    int rc;
};

// The ping interval must be strictly below the keep-alive: 10000 under 20000 passes, 10000 against
// 10000 does not. With keep_alive 0 the default counts, so 5000 passes and 15000 is refused. 64
// channels are accepted, 65 are not.
const InitCase kInitCases[] = {
    {"defaults", 0, 0, 0, false, false, 0},
    {"keep_alive_zero_is_default", 0, 5000, 1, false, false, 0},
    {"ping_at_default_keep_alive", 0, 15000, 1, false, false, EK_ERR_SYS_INIT_PRM_RANGE},
    {"ping_below_keep_alive", 20000, 10000, 64, false, false, 0},
    {"ping_equal_keep_alive", 10000, 10000, 1, false, false, EK_ERR_SYS_INIT_PRM_RANGE},
    {"channels_over", 0, 0, 65, false, false, EK_ERR_SYS_INIT_PRM_RANGE},
    {"empty_store", 0, 0, 1, true, false, EK_ERR_SYS_INIT_PRM_RANGE},
    {"no_callback", 0, 0, 1, false, true, EK_ERR_SYS_INIT_CB_NULL},
};

struct SysInit : SysFixture, ::testing::WithParamInterface<InitCase> {};

TEST_P(SysInit, ChecksParameters) {
    const InitCase &c = GetParam();
    parm.keep_alive_ms = c.keep_alive;
    parm.mqtt_ping_interval_ms = c.ping;
    parm.max_channel_num = c.channels;
    if (c.empty_store) parm.sys_store_path[0] = '\0';
    if (c.no_callback) parm.ek_sys_offline_cb = nullptr;
    EXPECT_EQ(ek_sys_init(&parm), c.rc);
    // The callbacks are registered only when init succeeds, so a refused init must leave the
    // getter at null.
    EXPECT_EQ(nubra_ek_dm_get_sys_callback() != nullptr, c.rc == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SysInit, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase> &i) {
                             // The row name becomes part of the test name, so it must be unique
                             // and hold just letters, digits and underscores.
                             return std::string(i.param.name);
                         });

TEST_F(SysFixture, IdentityAndNullInput) {
    EXPECT_EQ(ek_sys_init(nullptr), EK_ERR_SYS_INIT_PRM_NULL);
    ASSERT_EQ(ek_sys_init(&parm), 0);
    // dev stays in use after ek_sys_exit, so the later check shows the secret cleared in the very
    // structure that init filled.
    DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
    EXPECT_STREQ(dev->region, "china");
    EXPECT_STREQ(dev->device_secret, info.device_key);
    EXPECT_STREQ(dev->product_secret, "");
    ek_sys_exit();
    EXPECT_STREQ(dev->device_secret, "");
    EXPECT_EQ(nubra_ek_dm_get_sys_callback(), nullptr);
    parm.device_info = nullptr;
    EXPECT_EQ(ek_sys_init(&parm), EK_ERR_SYS_DEVICE_INFORMATION);
}

TEST_F(SysFixture, HostsAndP2pConfigSurviveTheFile) {
    ASSERT_EQ(ek_sys_init(&parm), 0);
    EXPECT_EQ(ek_sys_cfg_file_update(), 0);
    EXPECT_FALSE(file_exists(cfg_path()));  // nothing changed, nothing written
    EXPECT_EQ(ek_sys_cfg_get_p2p_auto_config(), nullptr);
    // The quote and the backslash need escaping in JSON, so quoted must come back unchanged after
    // the file has been written and read.
    char mqtt[] = "mqtt.example", quoted[] = "we\"ird\\host", empty[] = "";
    EXPECT_EQ(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_MQTT, mqtt), 0);
    EXPECT_EQ(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_DURO, quoted), 0);
    EXPECT_EQ(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_ZELP, empty), -1);
    EXPECT_EQ(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_BUTT, mqtt), -1);
    EXPECT_EQ(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_ZELP, nullptr), -1);
    char p2p[] = "{\"mtu\":1400,\"protocol\":2,\"check_mtu_block\":0}";
    EXPECT_EQ(ek_sys_cfg_set_p2p_auto_config(p2p), 0);
    ASSERT_EQ(ek_sys_cfg_file_update(), 0);
    struct stat st {};
    ASSERT_EQ(lstat(cfg_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    cJSON *doc = cJSON_Parse(cfg_text().c_str());
    ASSERT_NE(doc, nullptr) << cfg_text();
    cJSON_Delete(doc);
    EXPECT_EQ(cfg_text().find(' '), std::string::npos);

    ek_sys_exit();
    ASSERT_EQ(ek_sys_init(&parm), 0);
    EXPECT_STREQ(ek_sys_cfg_get_domain_host(EK_COMM_MODULE_MQTT), "mqtt.example");
    EXPECT_STREQ(ek_sys_cfg_get_domain_host(EK_COMM_MODULE_DURO), quoted);
    EXPECT_EQ(ek_sys_cfg_get_domain_host(EK_COMM_MODULE_ZELP), nullptr);
    EXPECT_STREQ(ek_sys_cfg_get_p2p_auto_config(), p2p);
    EXPECT_STREQ(nubra_ek_dm_get_DeviceInfo2()->mqtt_host_fmt, "mqtt.example");
}

// A stored P2P configuration goes into the file as it is: only a whole JSON object fits.
TEST_F(SysFixture, P2pConfigThatWouldBreakTheFileIsRefused) {
    ASSERT_EQ(ek_sys_init(&parm), 0);
    // The frame around the v's takes 8 characters, so long_obj has 138 and exact has 119 + 8 =
    // 127, a length that must still be accepted.
    std::string long_obj = "{\"k\":\"" + std::string(130, 'v') + "\"}";
    std::string exact = "{\"k\":\"" + std::string(127 - 8, 'v') + "\"}";
    ASSERT_EQ(exact.size(), 127u);
    // Besides broken and overlong text the list holds a plain JSON string, which parses but is no
    // object.
    const std::string refused[] = {long_obj, "{\"mtu\":", "not json", "\"text\"", ""};
    for (std::string s : refused) EXPECT_EQ(ek_sys_cfg_set_p2p_auto_config(s.data()), -1) << s;
    EXPECT_EQ(ek_sys_cfg_set_p2p_auto_config(exact.data()), 0);
    ASSERT_EQ(ek_sys_cfg_file_update(), 0);
    cJSON *doc = cJSON_Parse(cfg_text().c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(doc, "p2p_auto_cfg")));
    cJSON_Delete(doc);
}

TEST_F(SysFixture, FileWithoutDomainCfgLoadsNothing) {
    // The p2p object is well formed, yet without the domain section it is ignored as well; init
    // itself still succeeds.
    ASSERT_TRUE(ek_test::write_file(cfg_path(), std::string("{\"p2p_auto_cfg\":{\"mtu\":1}}")));
    ASSERT_EQ(ek_sys_init(&parm), 0);
    EXPECT_EQ(ek_sys_cfg_get_p2p_auto_config(), nullptr);
}

// A link planted at the file name or at the temporary name is replaced, never written through.
TEST_F(SysFixture, LinksAreNotFollowed) {
    const std::string victim = dir.path() + "/victim";
    ASSERT_TRUE(ek_test::write_file(victim, std::string("precious")));
    ASSERT_EQ(symlink(victim.c_str(), cfg_path().c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (cfg_path() + ".tmp").c_str()), 0);
    ASSERT_EQ(ek_sys_init(&parm), 0);
    char host[] = "h";
    ek_sys_cfg_set_domain_host(EK_COMM_MODULE_MQTT, host);
    ASSERT_EQ(ek_sys_cfg_file_update(), 0);
    EXPECT_EQ(ek_test::read_text(victim), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(cfg_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(file_exists(cfg_path() + ".tmp"));
}

// A write that fails half-way (here: the file size limit) leaves the old file whole, and the
// change is kept for the next try.
TEST_F(SysFixture, FailedWriteKeepsTheOldFile) {
    ASSERT_EQ(ek_sys_init(&parm), 0);
    char first[] = "first.example";
    ek_sys_cfg_set_domain_host(EK_COMM_MODULE_MQTT, first);
    ASSERT_EQ(ek_sys_cfg_file_update(), 0);
    const std::string before = cfg_text();
    // The size limit belongs to the whole process and a lowered hard limit cannot normally be
    // raised again, so the failing write happens in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Writing past the limit raises SIGXFSZ, which by default kills the process; ignored, the
        // write fails with an error that the update can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            16, 16
        };
        setrlimit(RLIMIT_FSIZE, &lim);
        char second[] = "second.example";
        ek_sys_cfg_set_domain_host(EK_COMM_MODULE_MQTT, second);
        int rc = ek_sys_cfg_file_update();
        // The exit status carries the result to the parent, as a failed expectation in the child
        // would not be counted there. _exit skips the exit handlers and the buffered output copied
        // from the parent.
        _exit(rc == EK_ERR_SYS_FILE_OPT_FAIL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(cfg_text(), before);
    EXPECT_FALSE(file_exists(cfg_path() + ".tmp"));
}

TEST(SysServices, FixedAnswers) {
    EXPECT_EQ(ek_sys_set_upload_level(EK_eLOG_INFO), EK_ERR_SYS_NOT_SUPPORT);
    EXPECT_EQ(ek_sys_get_certificate_type(), EK_SYS_CERTIFICATE_TYPE_KEY);
    EXPECT_EQ(ek_sys_active_offline(), 0);
    // The cloud time is global to the process, so a deinit first makes it invalid whatever ran
    // before, and the last one keeps the set time from later tests.
    nubra_ek_tm_deinit();
    uint64_t t = 1;
    EXPECT_EQ(ek_sys_get_time(&t), EK_ERR_SYS_NTP_NOT_AVAILABLE);
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    EXPECT_EQ(ek_sys_get_time(&t), 0);
    EXPECT_GE(t, 1700000000000ull);
    nubra_ek_tm_deinit();
}

}  // namespace
