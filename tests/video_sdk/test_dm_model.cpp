// The user model's report states and sync, and the MQTT host format of the DNS configuration.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/ek_dm_model.h"
#include "core/ek_dm_sync_limit.h"
#include "core/ek_dns.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_sys.h"

namespace {

struct HostCase {
    const char *fmt, *pid, *want;
};

TEST(DnsHostFormat, ReplacesTheOnePlaceholderLiterally) {
    const HostCase cases[] = {
        {"%s.mqtt.test", "P1", "P1.mqtt.test"},
        {"mqtt.test", "P1", "mqtt.test"},
        // Pushed text is never a printf format: other conversions stay as they are.
        {"%n%x.%s.%s%d", "P", "%n%x.P.%s%d"},
        {"%", "P", "%"},
    };
    for (const HostCase &c : cases) {
        char out[64];
        ASSERT_TRUE(nubra_ek_dns_format_host(c.fmt, c.pid, out, sizeof(out))) << c.fmt;
        EXPECT_STREQ(out, c.want) << c.fmt;
    }
    char small[8];
    EXPECT_FALSE(nubra_ek_dns_format_host("%s.mqtt.test", "P1", small, sizeof(small)));
}

TEST(SyncLimit, TenSyncsInAnyHundredSeconds) {
    // The connection core counts on the monotonic clock, which starts near 0 at boot: places
    // never used wait for nothing, whatever the clock reads.
    EkSyncLimit limit;
    int wait = -1;
    for (int i = 0; i < EkSyncLimit::kSyncs; ++i) EXPECT_TRUE(limit.admit(5 + i, &wait)) << i;
    EXPECT_FALSE(limit.admit(20, &wait));
    EXPECT_EQ(wait, 85);  // the oldest (5) is 100 s old at 105
    EXPECT_TRUE(limit.admit(105, &wait));
    EXPECT_FALSE(limit.admit(105, &wait));
    EXPECT_EQ(wait, 1);  // now the oldest is the one of 6
    limit.reset();
    EXPECT_TRUE(limit.admit(0, &wait));
}

// Leaves a valid DNS configuration all over the stack below the caller, where the next call's
// locals will lie: a reply buffer read before anything wrote it would hold one.
__attribute__((noinline)) void leave_a_configuration_on_the_stack() {
    static const char kConfig[] =
        "{\"DomainList\":[{\"Name\":\"gateway\",\"Domain\":\"stack.example\",\"Backup\":\"b.example\","
        "\"IPList\":[{\"IP\":\"10.9.9.9\",\"ISP\":\"x\"}]}]}";
    volatile char area[32768];
    // Blocks of blanks ending in the text and its terminator: read from (almost) anywhere, it parses.
    const size_t block = 1024, text = sizeof(kConfig);
    for (size_t at = 0; at + block <= sizeof(area); at += block) {
        for (size_t i = 0; i < block - text; ++i) area[at + i] = ' ';
        for (size_t i = 0; i < text; ++i) area[at + block - text + i] = kConfig[i];
    }
}

TEST(DnsConfiguration, ARegionWithoutConfigurationHostsLoadsNothing) {
    // Regions beginning with "china" ask for the configuration, but only "china" has hosts
    // for it: the request is not sent, and its reply buffer must not be read as a reply.
    DeviceInfo dev{};
    snprintf(dev.product_id, sizeof(dev.product_id), "P1");
    snprintf(dev.region, sizeof(dev.region), "china-east");
    void *handle = nullptr;
    ASSERT_EQ(nubra_ek_comm_http_init(&handle, 1000, 1, nullptr), 0);
    static_cast<ek_comm_http_handle *>(handle)->device_info = &dev;
    ASSERT_EQ(nubra_ek_dns_domain_init(&dev), EK_COMM_DNS_OK);
    for (int i = 0; i < 3; ++i) {
        leave_a_configuration_on_the_stack();
        EXPECT_EQ(nubra_ek_dns_cfg_update(handle), EK_COMM_DNS_OTHER_ERR);
    }
    EXPECT_EQ(ek_sys_cfg_get_domain_host(EK_COMM_MODULE_GATEWAY), nullptr);
    nubra_ek_dns_domain_deinit();
    nubra_ek_comm_http_exit(&handle);
}

int32_t g_a = 1, g_b = 2, g_ro = 3;
sDataPoint g_wr[] = {{{"a", &g_a, {sizeof(g_a)}, JINT32}, eNOCHANGE},
                     {{"b", &g_b, {sizeof(g_b)}, JINT32}, eNOCHANGE}};
sDataPoint g_rd[] = {{{"ro", &g_ro, {sizeof(g_ro)}, JINT32}, eNOCHANGE}};

std::vector<std::pair<std::string, int>> g_results;
int on_result(void *param, ek_dm_report_result_e r) {
    g_results.emplace_back(static_cast<const char *>(param), static_cast<int>(r));
    return 0;
}
void on_write(const void *) {}

class UserModel : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto *t : {&g_wr[0], &g_wr[1], &g_rd[0]}) t->state = eNOCHANGE;
        g_results.clear();
        ASSERT_EQ(nubra_ek_dm_usr_function_init(), 0);
        ASSERT_EQ(ekm_init_ProWritable(g_wr, 2, const_cast<char *>("a"), on_write, 0), 0);
        ASSERT_EQ(ekm_init_ProWritable(g_wr, 2, const_cast<char *>("b"), on_write, 1), 0);
        ASSERT_EQ(ekm_init_ProReadonly(g_rd, 1, const_cast<char *>("ro")), 0);
    }
    void TearDown() override { nubra_ek_dm_usr_function_deinit(); }

    std::vector<std::string> pass(void *flag) {
        DeviceProperty *list[8] = {};
        int count = -1;
        EXPECT_EQ(nubra_ek_dm_report_usr_property(list, &count, flag), 0);
        std::vector<std::string> keys;
        for (int i = 0; i < count; ++i) keys.emplace_back(list[i]->key);
        return keys;
    }
};

TEST_F(UserModel, AReportWaitsForItsReplyAndSettlesOnce) {
    EXPECT_EQ(nubra_ek_dm_set_usr_property(const_cast<char *>("ro"), on_result, const_cast<char *>("ro")), 0);
    EXPECT_EQ(nubra_ek_dm_set_usr_property(const_cast<char *>("nosuch"), on_result, nullptr),
              EK_ERR_DM_TYPE_NOT_SUPPORT);
    EXPECT_EQ(nubra_ek_dm_set_usr_property(nullptr, on_result, nullptr), EK_ERR_SYS_INIT_PRM_NULL);
    void *flag = reinterpret_cast<void *>(7);
    EXPECT_EQ(pass(flag), std::vector<std::string>{"ro"});
    EXPECT_TRUE(pass(flag).empty());  // reported once
    EXPECT_EQ(nubra_ek_dm_set_usr_property(const_cast<char *>("ro"), on_result, nullptr),
              EK_ERR_DM_REPORT_BUSY);
    nubra_ek_dm_usr_property_result(0, reinterpret_cast<void *>(8));  // another report's reply
    EXPECT_TRUE(g_results.empty());
    nubra_ek_dm_usr_property_result(0, flag);
    nubra_ek_dm_usr_property_result(0, flag);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0], std::make_pair(std::string("ro"), 0));
}

TEST_F(UserModel, AcknowledgementsMapToResults) {
    const std::pair<int, int> cases[] = {{0, REPORT_ACCEPTED},
                                         {-1, REPORT_REJECTED},
                                         {-2, REPORT_TIMEOUT},
                                         {-3, REPORT_TIMEOUT},
                                         {5, REPORT_TIMEOUT}};
    for (auto [ack, want] : cases) {
        g_results.clear();
        ASSERT_EQ(nubra_ek_dm_set_usr_property(const_cast<char *>("a"), on_result, const_cast<char *>("a")),
                  0);
        void *flag = reinterpret_cast<void *>(static_cast<intptr_t>(100 + ack));
        ASSERT_EQ(pass(flag), std::vector<std::string>{"a"});
        nubra_ek_dm_usr_property_result(ack, flag);
        ASSERT_EQ(g_results.size(), 1u) << ack;
        EXPECT_EQ(g_results[0].second, want) << ack;
    }
}

TEST_F(UserModel, SyncLeavesMarkedPropertiesAlone) {
    g_a = 1;
    g_b = 2;
    g_ro = 3;
    g_wr[0].state = eCHANGED;  // written locally, not yet reported
    char doc[] = "{\"a\":10,\"b\":20,\"ro\":30}";
    nubra_ek_dm_usr_sync(doc);
    EXPECT_EQ(g_a, 1);
    EXPECT_EQ(g_b, 20);
    EXPECT_EQ(g_ro, 30);
}

// The application asks for reports while the main loop's pass and the reply handling run on
// another thread: each request ends in exactly one result (the thread checker watches the
// shared states).
TEST_F(UserModel, ReportRequestsFromAnotherThreadEachSettleOnce) {
    constexpr size_t kRounds = 200;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        uintptr_t counter = 1;
        while (!stop.load()) {
            void *flag = reinterpret_cast<void *>(counter++);
            pass(flag);
            nubra_ek_dm_usr_property_result(0, flag);
            std::this_thread::yield();
        }
    });
    auto results = [] {
        ekm_lock();
        size_t n = g_results.size();
        ekm_unlock();
        return n;
    };
    for (size_t i = 0; i < kRounds; ++i) {
        // Asked again only after the previous answer: a request still waiting is refused as busy.
        while (results() < i) std::this_thread::yield();
        int rc;
        while ((rc = nubra_ek_dm_set_usr_property(const_cast<char *>("a"), on_result,
                                                  const_cast<char *>("a"))) == EK_ERR_DM_REPORT_BUSY)
            std::this_thread::yield();
        ASSERT_EQ(rc, 0);
    }
    while (results() < kRounds) std::this_thread::yield();
    stop = true;
    loop.join();
    EXPECT_EQ(g_results.size(), kRounds);
}

}  // namespace
