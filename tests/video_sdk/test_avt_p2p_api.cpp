// The raw P2P API: the callback table it hands to the P2P library, the library's events as the
// application sees them (and the restarts they ask for, through the real restart monitor), the
// fetch and command paths with the application's buffers, and the refusals before a start.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "av/ek_avt_p2p_api.h"
#include "av/ek_p2p_monitor.h"
#include "ek_err.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

std::vector<std::pair<int, void *>> g_events;
std::vector<std::pair<void *, size_t>> g_freed;
uint8_t g_frame[16] = "frame-bytes";
uint8_t g_reply[16] = "{\"ok\":1}";
std::string g_command;

void app_free(void *buf, size_t size) {
    g_freed.emplace_back(buf, size);
}
void app_event(ek_avt_event_e event, void *handle) {
    g_events.emplace_back(event, handle);
}
ek_cm_memory_s app_get(void *) {
    return ek_cm_memory_s{g_frame, 11, app_free};
}
ek_cm_memory_s app_command(const char *command, size_t len, const char *) {
    g_command.assign(command, len);
    return ek_cm_memory_s{g_reply, 8, app_free};
}
void *app_send_init(const char *, const char *) {
    return g_frame;
}
int app_send_stop(void *) {
    return 0;
}
void *app_recv_init(const char *, const char *) {
    return g_frame;
}
void app_recv(void *, uint8_t *, size_t, uint8_t *) {}

struct RawApi : ::testing::Test {
    ek_p2p_parm_s parm{};
    void SetUp() override {
        g_events.clear();
        g_freed.clear();
        g_command.clear();
        parm.p2p_handle_send_init_cb = app_send_init;
        parm.p2p_handle_send_get_cb = app_get;
        parm.p2p_handle_send_stop_cb = app_send_stop;
        parm.p2p_handle_event_notify_cb = app_event;
        parm.p2p_handle_recv_init_cb = app_recv_init;
        parm.p2p_handle_recv_voice_cb = app_recv;
        parm.p2p_handle_command_cb = app_command;
    }
    void TearDown() override { ek_avt_p2p_exit(); }
};

// Without a device identity the P2P library refuses to start; the API then leaves nothing
// running and its calls refuse as before a start.
TEST_F(RawApi, FailedStartLeavesNothingRunning) {
    LogCapture log;
    EXPECT_EQ(ek_avt_p2p_init(nullptr), EK_ERR_AVT_INIT_PRM_NULL);
    EXPECT_EQ(ek_avt_p2p_init(&parm), EK_ERR_AVT_FAILED);
    EXPECT_TRUE(log.contains("p2p initial failed!")) << log.all();
    EXPECT_TRUE(log.contains("ek_avt_p2p_init begin")) << log.all();

    EXPECT_EQ(ek_avt_p2p_set_buf_watermark(1, 2, 3), EK_ERR_AVT_FAILED);
    EXPECT_EQ(ek_avt_p2p_get_send_buf(g_frame), 0u);
    const ek_p2p_send_stats_s s = ek_avt_p2p_get_send_status(g_frame);
    EXPECT_EQ(s.inst_net_rate | s.ave_sent_rate | s.link_mode, 0u);
    EXPECT_EQ(s.sum_sent_acked, 0u);
    EXPECT_TRUE(log.contains("p2p is not initial!"));

    char buf[8];
    uint32_t len = sizeof buf;
    EXPECT_EQ(ek_avt_p2p_send_command(nullptr, "m", 1, buf, &len, 10), EK_ERR_AVT_INPUT_PARAM_NULL);
    EXPECT_EQ(ek_avt_p2p_send_command("p", "m", 1, buf, nullptr, 10), EK_ERR_AVT_INPUT_PARAM_NULL);
    len = 0;
    EXPECT_EQ(ek_avt_p2p_send_command("p", "m", 1, buf, &len, 10), EK_ERR_AVT_INPUT_PARAM_INVAILD);
    len = sizeof buf;
    EXPECT_EQ(ek_avt_p2p_send_command("p", "m", 1, buf, &len, 10), EK_ERR_AVT_CHN_NOT_EXIT);

    // The monitor was stopped again: a new one starts.
    EXPECT_EQ(ek_p2p_monitor_init(&parm.p2p_keep_alive, &parm.net_info, [] { return 0; }), 0);
    EXPECT_EQ(ek_p2p_monitor_deinit(), 0);
}

TEST_F(RawApi, TableCarriesTheApplicationsCallbacks) {
    ek_avt_p2p_init(&parm);
    const ipc_p2p_cb_t *t = ek_avt_p2p_get_cb_table();
    EXPECT_EQ(t->send_init, app_send_init);
    EXPECT_EQ(t->send_data, ek_zelp_get_video);
    EXPECT_EQ(t->send_stop, app_send_stop);
    EXPECT_EQ(t->recv_init, app_recv_init);
    EXPECT_EQ(t->recv_data, app_recv);
    EXPECT_EQ(t->notify_event, ek_zelp_p2p_notify);
    EXPECT_EQ(t->handle_command, ek_zelp_handle_command);

    // The library releases what it was lent with the application's function, once each.
    data_frame_t f = t->send_data(g_frame);
    ASSERT_EQ(f.frame_buf, g_frame);
    EXPECT_EQ(f.frame_size, 11u);
    ASSERT_NE(f.buf_free_fn, nullptr);
    data_frame_t c = t->handle_command("cmd=x", 5, "peer");
    EXPECT_EQ(g_command, "cmd=x");
    ASSERT_EQ(c.frame_buf, g_reply);
    EXPECT_EQ(c.frame_size, 8u);
    f.buf_free_fn(f.frame_buf, f.frame_size);
    c.buf_free_fn(c.frame_buf, c.frame_size);
    ASSERT_EQ(g_freed.size(), 2u);
    EXPECT_EQ(g_freed[0], std::make_pair(static_cast<void *>(g_frame), size_t{11}));
    EXPECT_EQ(g_freed[1], std::make_pair(static_cast<void *>(g_reply), size_t{8}));
    f.buf_free_fn(f.frame_buf, f.frame_size);  // a second release of the same buffer is ignored
    EXPECT_EQ(g_freed.size(), 2u);

    // Without the callbacks: empty records.
    ek_avt_p2p_exit();
    parm.p2p_handle_send_get_cb = nullptr;
    parm.p2p_handle_command_cb = nullptr;
    ek_avt_p2p_init(&parm);
    f = t->send_data(g_frame);
    c = t->handle_command("cmd=x", 5, "peer");
    EXPECT_EQ(f.frame_buf, nullptr);
    EXPECT_EQ(f.frame_size, 0u);
    EXPECT_EQ(c.frame_buf, nullptr);
    EXPECT_EQ(c.frame_size, 0u);
}

struct EventCase {
    ipc_p2p_event_t event;
    int app_event;  // -1: not told
    bool restart;
};

const EventCase kEvents[] = {
    {IPC_P2P_EVENT_PEER_READY, EK_AVT_EVENT_P2P_PEER_READY, false},
    {IPC_P2P_EVENT_PEER_CONNECT_FAIL, EK_AVT_EVENT_P2P_PEER_CONNECT_FAIL, false},
    {IPC_P2P_EVENT_PEER_ERROR, EK_AVT_EVENT_P2P_PEER_ERROR, false},
    {IPC_P2P_EVENT_PEER_ADDR_CHANGED, EK_AVT_EVENT_P2P_PEER_ADDR_CHANGED, true},
    {IPC_P2P_EVENT_PROTOCOL_CHANGE, -1, true},
    {IPC_P2P_EVENT_BUF_WATERMARK_WARN, EK_AVT_EVENT_P2P_WATERMARK_WARN, false},
    {IPC_P2P_EVENT_BUF_WATERMARK_HIGH, EK_AVT_EVENT_P2P_WATERMARK_HIGH, false},
    {IPC_P2P_EVENT_BUF_WATERMARK_LOW, EK_AVT_EVENT_P2P_WATERMARK_LOW, false},
    {IPC_P2P_EVENT_LOCAL_NET_READY, EK_AVT_EVENT_P2P_LOCAL_NET_READY, false},
    {IPC_P2P_EVENT_P2PINFO_REPORT_FAIL, -1, false},
    {static_cast<ipc_p2p_event_t>(10), -1, false},
};

std::atomic<int> g_restarts{0};

TEST_F(RawApi, EventsAsTheApplicationSeesThem) {
    ek_avt_p2p_init(&parm);
    // The real restart monitor, restarting into a counter.
    ASSERT_EQ(ek_p2p_monitor_init(&parm.p2p_keep_alive, &parm.net_info, [] { return ++g_restarts, 0; }), 0);
    LogCapture log;
    for (const EventCase &c : kEvents) {
        g_events.clear();
        const int before = g_restarts;
        ek_zelp_p2p_notify(c.event, g_reply);
        if (c.app_event < 0) {
            EXPECT_TRUE(g_events.empty()) << c.event;
        } else {
            ASSERT_EQ(g_events.size(), 1u) << c.event;
            EXPECT_EQ(g_events[0].first, c.app_event);
            EXPECT_EQ(g_events[0].second, static_cast<void *>(g_reply));
        }
        if (c.restart) {
            EXPECT_TRUE(ek_test::wait_for([&] { return g_restarts > before; })) << c.event;
        }
    }
    EXPECT_TRUE(log.contains("unknown event 10")) << log.all();
    EXPECT_TRUE(log.contains("p2p peer is ready")) << log.all();
    ek_p2p_monitor_deinit();
}

// An exit without a start of this API leaves alone what another part of the SDK runs.
TEST_F(RawApi, ExitWithoutStartStopsNothing) {
    ASSERT_EQ(ek_p2p_monitor_init(&parm.p2p_keep_alive, &parm.net_info, [] { return ++g_restarts, 0; }), 0);
    EXPECT_EQ(ek_avt_p2p_exit(), 0);
    const int before = g_restarts;
    ek_avt_zelp_set_restart_flag(1);
    EXPECT_TRUE(ek_test::wait_for([&] { return g_restarts > before; }));  // the monitor still runs
    ek_p2p_monitor_deinit();
}

}  // namespace
