// The raw P2P API over a stand-in for the P2P library's camera API (tests/video_sdk/avt): a
// start with the device identity, restarts asked for by the library's events and carried out
// by the real restart monitor, and the send-buffer and command calls with the library's answers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "av/ek_avt_p2p_api.h"
#include "ek_err.h"
#include "ek_sys.h"
#include "fake_camera_p2p.h"
#include "test_support.h"

namespace {

// Counts the notifications that reach the application callback. It is a plain global because the
// callback gets no fixture pointer, so SetUp has to zero it for each test.
int g_events = 0;
void on_event(ek_avt_event_e, void *) {
    ++g_events;
}

// Brings up the system layer with a device identity in a temporary store and fills parm, but
// leaves ek_avt_p2p_init to the tests, since some of them check what happens before a start.
// TearDown stops P2P first and the system layer after it.
struct RawP2p : ::testing::Test {
    ek_test::TempDir dir;
    ek_sys_device_info info{};
    ek_sys_init_parm_s sys{};
    ek_p2p_parm_s parm{};

    void SetUp() override {
        fake_p2p::reset();
        g_events = 0;
        info.product_id = "PRODUCT001";
        info.device_name = "cam1";
        info.device_key = "c2CohyJ1C2PSyEIIZLVuQ3IpSoU8TZY0MRve";
        snprintf(sys.sys_store_path, sizeof sys.sys_store_path, "%s", dir.path().c_str());
        sys.device_info = &info;
        sys.ek_sys_online_cb = [](uint64_t) {};
        sys.ek_sys_offline_cb = [](ek_sys_offline_status_type_e) {};
        ASSERT_EQ(ek_sys_init(&sys), 0);
        parm.p2p_handle_event_notify_cb = on_event;
        parm.p2p_init_params.log_level = EK_AVT_P2P_LOG_WARN;
        parm.p2p_init_params.mtu_size = 1100;
        parm.p2p_init_params.protocol = EK_AVT_P2P_TCP;
        parm.p2p_init_params.proxy_port = 8080;
        parm.p2p_init_params.thread_priority = 7;  // not handed on
    }
    void TearDown() override {
        ek_avt_p2p_exit();
        ek_sys_exit();
    }
    // Takes the fake's mutex itself. std::mutex is not recursive, so a caller must not already
    // hold that lock.
    int inits() {
        std::lock_guard<std::mutex> g(fake_p2p::lock());
        return fake_p2p::state().init_calls;
    }
};

TEST_F(RawP2p, StartsWithTheDeviceIdentity) {
    char stun[] = "stun.raw.test";
    ASSERT_EQ(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_ZELP, stun), 0);
    ASSERT_EQ(ek_avt_p2p_init(&parm), 0);
    // The refused second start must not reach the library, which is why init_calls is still 1
    // below.
    EXPECT_EQ(ek_avt_p2p_init(&parm), EK_ERR_AVT_FAILED);  // once
    std::lock_guard<std::mutex> g(fake_p2p::lock());
    const fake_p2p::State &s = fake_p2p::state();
    EXPECT_EQ(s.init_calls, 1);
    EXPECT_EQ(s.product_id, "PRODUCT001");
    EXPECT_EQ(s.device_name, "cam1");
    EXPECT_EQ(s.device_secret, "c2CohyJ1C2PSyEIIZLVuQ3IpSoU8TZY0MRve");
    EXPECT_EQ(s.params.log_level, ZELP_LOG_WARN);
    EXPECT_EQ(s.params.mtu_size, 1100u);
    EXPECT_EQ(s.params.protocol, 1u);
    EXPECT_EQ(s.params.proxy_port, 8080u);
    EXPECT_EQ(s.params.thread_priority, 0);
    EXPECT_EQ(s.cb.send_data, ek_zelp_get_video);
    EXPECT_EQ(s.cb.handle_command, ek_zelp_handle_command);
    EXPECT_EQ(s.learned_host, "stun.raw.test") << "the library may ask for the STUN host the cloud named";
}

// A restart works only between init and exit. Both refused calls, before the start and after the
// exit, leave the library's init count unchanged.
TEST_F(RawP2p, RestartNeedsAStart) {
    EXPECT_EQ(ek_avt_p2p_reinit(), EK_ERR_AVT_FAILED);
    EXPECT_EQ(inits(), 0);
    ASSERT_EQ(ek_avt_p2p_init(&parm), 0);
    EXPECT_EQ(ek_avt_p2p_reinit(), 0);
    // Two inits, the start and the restart, with one destroy between them: the old instance is
    // torn down before the new one comes up.
    EXPECT_EQ(inits(), 2);
    EXPECT_EQ(fake_p2p::state().destroy_calls, 1);
    ek_avt_p2p_exit();
    EXPECT_EQ(ek_avt_p2p_reinit(), EK_ERR_AVT_FAILED);
    EXPECT_EQ(inits(), 2);
}

TEST_F(RawP2p, RefusedStartStopsTheMonitor) {
    fake_p2p::state().init_result = -1;
    EXPECT_EQ(ek_avt_p2p_init(&parm), EK_ERR_AVT_FAILED);
    // After the refused start the send buffer reads 0, not the 4242 a running library reports in
    // SendBufferAndCommands.
    EXPECT_EQ(ek_avt_p2p_get_send_buf(&parm), 0u);
    fake_p2p::state().init_result = 0;
    EXPECT_EQ(ek_avt_p2p_init(&parm), 0);  // a new monitor starts
}

// An address change and a protocol change restart the library through the monitor thread,
// with the full identity again; other events only reach the application.
TEST_F(RawP2p, EventsRestartWithTheFullIdentity) {
    ASSERT_EQ(ek_avt_p2p_init(&parm), 0);
    for (ipc_p2p_event_t e : {IPC_P2P_EVENT_PEER_ADDR_CHANGED, IPC_P2P_EVENT_PROTOCOL_CHANGE}) {
        const int before = inits();
        ipc_p2p_cb_t cb;
        {
            // The callbacks are copied in a block of their own, so the lock is free again before
            // the wait below, whose inits() takes the same mutex.
            std::lock_guard<std::mutex> g(fake_p2p::lock());
            cb = fake_p2p::state().cb;
        }
        ASSERT_NE(cb.notify_event, nullptr);
        cb.notify_event(e, nullptr);
        // The restart runs on the monitor thread, so the test has to wait for it. A higher init
        // count is not enough by itself; running must be true as well before the identity is read.
        ASSERT_TRUE(ek_test::wait_for([&] { return inits() > before && fake_p2p::state().running; })) << e;
        std::lock_guard<std::mutex> g(fake_p2p::lock());
        EXPECT_EQ(fake_p2p::state().product_id, "PRODUCT001");
        EXPECT_EQ(fake_p2p::state().device_secret, "c2CohyJ1C2PSyEIIZLVuQ3IpSoU8TZY0MRve");
    }
    EXPECT_EQ(g_events, 1);  // the address change; the protocol change is the SDK's own
}

TEST_F(RawP2p, SendBufferAndCommands) {
    ASSERT_EQ(ek_avt_p2p_init(&parm), 0);
    EXPECT_EQ(ek_avt_p2p_get_send_buf(&parm), 4242u);
    const ek_p2p_send_stats_s st = ek_avt_p2p_get_send_status(&parm);
    EXPECT_EQ(st.inst_net_rate, 1u);
    EXPECT_EQ(st.ave_sent_rate, 2u);
    EXPECT_EQ(st.sum_sent_acked, 3u);
    EXPECT_EQ(st.link_mode, 1u);

    EXPECT_EQ(ek_avt_p2p_set_buf_watermark(1, 2, 3), 0);
    // The third mark, index 2, holds the third argument, so the order of the marks is kept.
    EXPECT_EQ(fake_p2p::state().marks[2], 3u);
    fake_p2p::state().watermark_result = -1;
    EXPECT_EQ(ek_avt_p2p_set_buf_watermark(3, 2, 1), EK_ERR_AVT_FAILED);

    // Library answer, expected return code, expected reply length. 100 is the one failure with its
    // own code, a timeout; -1 and 403 both become the general failure, and any failure reports
    // length 0.
    struct {
        int library;
        int rc;
        uint32_t len;
    } cases[] = {{0, 0, 5},
                 {100, EK_ERR_AVT_SEND_DATA_TIMEOUT, 0},
                 {-1, EK_ERR_AVT_FAILED, 0},
                 {403, EK_ERR_AVT_FAILED, 0}};
    for (const auto &c : cases) {
        fake_p2p::state().feedback_result = c.library;
        fake_p2p::state().feedback_reply = "{\"status\":\"0\"}";
        char buf[6];
        // Capacity on the way in, reply length on the way out. It is set again in each round
        // because a failed call leaves 0. The reply has 14 characters, so with room for 5 a
        // success reports 5.
        uint32_t len = 5;
        EXPECT_EQ(ek_avt_p2p_send_command("peer-1", "hello", 5, buf, &len, 1500), c.rc) << c.library;
        EXPECT_EQ(len, c.len) << c.library;
    }
    std::lock_guard<std::mutex> g(fake_p2p::lock());
    // The last recorded call is the 403 round, so its arguments went out although the answer was a
    // failure. The timeout of 1500 ms reaches the library as 1500000 microseconds.
    ASSERT_FALSE(fake_p2p::state().feedbacks.empty());
    const fake_p2p::Feedback &f = fake_p2p::state().feedbacks.back();
    EXPECT_EQ(f.peer, "peer-1");
    EXPECT_EQ(f.body, "hello");
    EXPECT_EQ(f.timeout_us, 1500000ul);
    EXPECT_EQ(f.reply_capacity, 5u);
}

}  // namespace
