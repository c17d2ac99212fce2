// The connection core runs the plan module of cloud recording, which sits in a library above
// it, through the hooks that library installs: init with the gateway side, the step on the
// loop timer (when due, or woken), deinit at the end.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>

#include "core/ek_dm_model.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_sys.h"
#include "test_support.h"

namespace {

std::atomic<int> g_init{0}, g_loop{0}, g_deinit{0};
std::atomic<int32_t> g_init_rc{0};

int32_t hook_init() {
    ++g_init;
    return g_init_rc;
}
int32_t hook_deinit() {
    ++g_deinit;
    return 0;
}
int32_t hook_loop() {
    ++g_loop;
    return 0;
}

// Without due_ms the step runs on the 40 ms tick.
const ek_dm_cs_balance_hooks_s kHooks = {hook_init, hook_deinit, hook_loop, nullptr};

// With it, the step runs when its timed work is due, or when woken.
std::atomic<uint32_t> g_due_ms{UINT32_MAX};
uint32_t hook_due_ms() {
    return g_due_ms;
}
const ek_dm_cs_balance_hooks_s kTimedHooks = {hook_init, hook_deinit, hook_loop, hook_due_ms};

void on_online(uint64_t) {}
void on_offline(ek_sys_offline_status_type_e) {}

struct CoreHooks : ::testing::Test {
    ek_test::TempDir dir;
    ek_sys_device_info info{};
    ek_sys_init_parm_s parm{};

    void SetUp() override {
        info.product_id = "PRODUCT001";
        info.device_name = "cam1";
        info.device_key = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw";
        info.region = "ap-test";
        snprintf(parm.sys_store_path, sizeof(parm.sys_store_path), "%s", dir.path().c_str());
        parm.device_info = &info;
        parm.ek_sys_online_cb = on_online;
        parm.ek_sys_offline_cb = on_offline;
        ASSERT_EQ(0, ek_sys_init(&parm));
        g_init = g_loop = g_deinit = 0;
        g_init_rc = 0;
    }
    void TearDown() override {
        nubra_ek_dm_set_cs_balance_hooks(nullptr);
        ek_sys_exit();
    }
};

TEST_F(CoreHooks, PlanModuleRunsWhileTheCoreRuns) {
    nubra_ek_dm_set_cs_balance_hooks(&kHooks);
    ASSERT_EQ(0, nubra_ek_dm_pandor_entry());
    EXPECT_EQ(1, g_init.load());
    EXPECT_TRUE(ek_test::wait_for([] { return g_loop.load() >= 3; }));
    nubra_ek_dm_pandor_exit();
    EXPECT_EQ(1, g_deinit.load());
    EXPECT_EQ(1, g_init.load());
}

TEST_F(CoreHooks, InstalledWhileRunningStartsAtOnce) {
    ASSERT_EQ(0, nubra_ek_dm_pandor_entry());
    nubra_ek_dm_set_cs_balance_hooks(&kHooks);
    EXPECT_EQ(1, g_init.load());
    EXPECT_TRUE(ek_test::wait_for([] { return g_loop.load() >= 1; }));
    // A second installation does not start it again.
    nubra_ek_dm_set_cs_balance_hooks(&kHooks);
    EXPECT_EQ(1, g_init.load());
    nubra_ek_dm_pandor_exit();
    EXPECT_EQ(1, g_deinit.load());
}

TEST_F(CoreHooks, TimedPlanModuleRunsWhenDueOrWoken) {
    g_due_ms = UINT32_MAX;
    nubra_ek_dm_set_cs_balance_hooks(&kTimedHooks);
    ASSERT_EQ(0, nubra_ek_dm_pandor_entry());
    EXPECT_TRUE(ek_test::wait_for([] { return g_loop.load() >= 1; }));
    // Nothing timed: a plan change pushed wakes the step.
    for (int i = 0; i < 3; ++i) {
        const int seen = g_loop.load();
        nubra_ek_dm_housekeeping_wake();
        EXPECT_TRUE(ek_test::wait_for([seen] { return g_loop.load() > seen; }));
    }
    // Timed work due soon runs without a wake.
    g_due_ms = 50;
    nubra_ek_dm_housekeeping_wake();
    const int seen = g_loop.load();
    EXPECT_TRUE(ek_test::wait_for([seen] { return g_loop.load() >= seen + 3; }));
    nubra_ek_dm_pandor_exit();
    EXPECT_EQ(1, g_deinit.load());
}

TEST_F(CoreHooks, FailedPlanInitFailsTheStart) {
    g_init_rc = -606;
    nubra_ek_dm_set_cs_balance_hooks(&kHooks);
    EXPECT_EQ(EK_ERR_DM_INIT_ENV, nubra_ek_dm_pandor_entry());
    nubra_ek_dm_pandor_exit();
    EXPECT_EQ(1, g_init.load());
    EXPECT_EQ(0, g_loop.load());
    EXPECT_EQ(0, g_deinit.load());
}

}  // namespace
