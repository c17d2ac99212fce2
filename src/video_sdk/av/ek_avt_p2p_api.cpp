#include "av/ek_avt_p2p_api.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "av/ek_avt.h"
#include "av/ek_avt_zelp.h"
#include "av/ek_p2p_monitor.h"
#include "ek_dm_core.h"
#include "ek_err.h"
#include "ekora/device_cloud/nubra_iot_export.h"

// Declared in core/ek_avt_message.h, whose P2P seam header cannot sit beside the camera API
// header in one unit yet.
int nubra_avt_save_p2p_peername(char *text);

namespace {

ek_p2p_parm_s sg_parm;
ipc_p2p_cb_t sg_table;
ipc_p2p_init_params_t sg_params;
DeviceInfo sg_dev;  // the library keeps pointers to its texts
std::atomic<bool> sg_init{false};
// Set from the moment this API starts the monitor: an exit stops only what this API started,
// never the AV transport's monitor and library.
std::atomic<bool> sg_owns{false};
// Starts, restarts (on the monitor thread) and stops of the library one at a time: the monitor
// runs before the library is up and may already restart it. Never held while waiting for the
// monitor thread, which may be waiting for it.
std::mutex sg_life;
bool sg_running = false;  // this API's library runs (under sg_life)

// The library releases a buffer through a function of (uint8_t*, size_t), the application's
// release functions take (void*, size_t): each lent buffer remembers its own.
using AppFree = void (*)(void *, size_t);
std::mutex sg_lent_lock;
std::unordered_multimap<uint8_t *, AppFree> sg_lent;

void release_lent(uint8_t *buf, size_t size) {
    AppFree fn = nullptr;
    {
        std::lock_guard<std::mutex> hold(sg_lent_lock);
        auto it = sg_lent.find(buf);
        if (it == sg_lent.end()) return;
        fn = it->second;
        sg_lent.erase(it);
    }
    fn(buf, size);
}

data_frame_t lend(const ek_cm_memory_s &m) {
    data_frame_t f{m.buf, m.size, nullptr};
    if (m.buf && m.buf_free_fn) {
        std::lock_guard<std::mutex> hold(sg_lent_lock);
        sg_lent.emplace(m.buf, m.buf_free_fn);
        f.buf_free_fn = release_lent;
    }
    return f;
}

void fill_params() {
    const p2p_init_params_s &p = sg_parm.p2p_init_params;
    std::memset(&sg_params, 0, sizeof sg_params);
    sg_params.log_level = static_cast<ZELP_LOG_LEVEL>(p.log_level);
    sg_params.log_file_path = p.log_file_path;
    sg_params.log_file_size = p.log_file_size;
    sg_params.mtu_size = p.mtu_size;
    sg_params.nic_type = static_cast<ZELP_NIC_TYPE>(p.nic_type);
    sg_params.sender_interval_ms = p.sender_interval_ms;
    sg_params.keepalive_interval_s = p.keepalive_interval_s;
    sg_params.access_retry_times = p.access_retry_times;
    sg_params.protocol = p.protocol;
    sg_params.proxy_ip = p.proxy_ip;
    sg_params.proxy_port = p.proxy_port;
    nubra_ek_dm_get_DeviceInfo(&sg_dev);
    sg_params.product_id = sg_dev.product_id;
    sg_params.device_name = sg_dev.device_name;
    sg_params.device_secret = sg_dev.device_secret;
    sg_params.thread_policy = 0;
    sg_params.thread_priority = 0;
}

struct EventRule {
    bool restart;
    int app_event;  // -1: the application is not told
};

// By the library's event number.
constexpr EventRule kEvents[] = {
    {false, EK_AVT_EVENT_P2P_PEER_READY},
    {false, EK_AVT_EVENT_P2P_PEER_CONNECT_FAIL},
    {false, EK_AVT_EVENT_P2P_PEER_ERROR},
    {true, EK_AVT_EVENT_P2P_PEER_ADDR_CHANGED},
    {true, -1},  // protocol change
    {false, EK_AVT_EVENT_P2P_WATERMARK_WARN},
    {false, EK_AVT_EVENT_P2P_WATERMARK_HIGH},
    {false, EK_AVT_EVENT_P2P_WATERMARK_LOW},
    {false, EK_AVT_EVENT_P2P_LOCAL_NET_READY},
    {false, -1},  // information report failed
};

bool not_started() {
    if (sg_init) return false;
    Log_e("p2p is not initial!");
    return true;
}

}  // namespace

extern "C" {

data_frame_t ek_zelp_get_video(void *handle) {
    if (!sg_parm.p2p_handle_send_get_cb) return data_frame_t{nullptr, 0, nullptr};
    return lend(sg_parm.p2p_handle_send_get_cb(handle));
}

data_frame_t ek_zelp_handle_command(const char *command, size_t length, const char *peer) {
    if (!sg_parm.p2p_handle_command_cb) return data_frame_t{nullptr, 0, nullptr};
    return lend(sg_parm.p2p_handle_command_cb(command, length, peer));
}

void ek_zelp_p2p_notify(ipc_p2p_event_t event, void *handle) {
    Log_d("event id is %d", static_cast<int>(event));
    const int n = static_cast<int>(event);
    if (n < 0 || n >= static_cast<int>(sizeof kEvents / sizeof kEvents[0])) {
        Log_w("unknown event %d", n);
        return;
    }
    const EventRule &rule = kEvents[n];
    if (event == IPC_P2P_EVENT_PEER_READY) {
        const char *info = get_zelp_info();
        Log_i("p2p peer is ready: %s", info ? info : "");
        nubra_avt_save_p2p_peername(const_cast<char *>(info));
    }
    if (rule.restart) ek_avt_zelp_set_restart_flag(1);
    if (rule.app_event >= 0 && sg_parm.p2p_handle_event_notify_cb)
        sg_parm.p2p_handle_event_notify_cb(static_cast<ek_avt_event_e>(rule.app_event), handle);
}

const ipc_p2p_cb_t *ek_avt_p2p_get_cb_table(void) {
    return &sg_table;
}

int ek_avt_p2p_init(ek_p2p_parm_s *parm) {
    Log_i("%s begin", __func__);
    if (!parm) {
        Log_e("input parameter is NULL!");
        return EK_ERR_AVT_INIT_PRM_NULL;
    }
    // One P2P library and one restart monitor per process: not beside the AV transport.
    const avt_zelp_ops_s *avt = nubra_ek_avt_get_ops();
    if (sg_init || (avt && avt->int_cfg_success)) {
        Log_e("p2p has initialed!");
        return EK_ERR_AVT_FAILED;
    }
    sg_parm = *parm;
    sg_table.send_init = sg_parm.p2p_handle_send_init_cb;
    sg_table.send_data = ek_zelp_get_video;
    sg_table.send_stop = sg_parm.p2p_handle_send_stop_cb;
    sg_table.recv_init = sg_parm.p2p_handle_recv_init_cb;
    sg_table.recv_data = sg_parm.p2p_handle_recv_voice_cb;
    sg_table.notify_event = ek_zelp_p2p_notify;
    sg_table.handle_command = ek_zelp_handle_command;
    fill_params();
    sg_owns = true;
    if (ek_p2p_monitor_init(&sg_parm.p2p_keep_alive, &sg_parm.net_info, ek_avt_p2p_reinit) != 0) {
        Log_e("p2p monitor init failed!");
        ek_avt_p2p_exit();
        return EK_ERR_AVT_FAILED;
    }
    int rc;
    {
        std::lock_guard<std::mutex> hold(sg_life);
        // A restart that ran first has started it already.
        camera_p2p_set_host_hook(nubra_avt_zelp_learned_host);
        camera_p2p_set_send_queue(nullptr);  // the application's own send_data feeds it
        rc = sg_running ? 0 : camera_p2p_init(&sg_table, &sg_params);
        sg_running = rc == 0;
    }
    if (rc != 0) {
        Log_e("p2p initial failed!");
        ek_avt_p2p_exit();
        return EK_ERR_AVT_FAILED;
    }
    sg_init = true;
    Log_i("%s end", __func__);
    return 0;
}

int ek_avt_p2p_exit(void) {
    if (!sg_owns.exchange(false)) return 0;
    ek_p2p_monitor_deinit();
    std::lock_guard<std::mutex> hold(sg_life);
    camera_p2p_destroy();
    sg_running = false;
    sg_init = false;
    return 0;
}

int ek_avt_p2p_reinit(void) {
    Log_i("%s begin", __func__);
    std::lock_guard<std::mutex> hold(sg_life);
    // Only a library this API started is restarted: never one of the AV transport, nor one
    // with a table that was never filled.
    if (!sg_owns) {
        Log_e("p2p is not initial!");
        return EK_ERR_AVT_FAILED;
    }
    camera_p2p_destroy();
    sg_running = false;
    HAL_SleepMs(100);  // lets the old engine's sockets close before the new one binds
    fill_params();
    camera_p2p_set_host_hook(nubra_avt_zelp_learned_host);
    if (camera_p2p_init(&sg_table, &sg_params) != 0) {
        Log_e("p2p initial failed!");
        return EK_ERR_AVT_FAILED;
    }
    sg_running = true;
    Log_i("%s end", __func__);
    return 0;
}

int ek_avt_p2p_set_buf_watermark(size_t low, size_t warn, size_t high) {
    if (not_started()) return EK_ERR_AVT_FAILED;
    if (camera_p2p_set_buf_watermark(low, warn, high) != 0) {
        Log_e("p2p set buffer watermark failed!");
        return EK_ERR_AVT_FAILED;
    }
    return 0;
}

size_t ek_avt_p2p_get_send_buf(void *handle) {
    if (not_started()) return 0;
    return camera_p2p_get_send_buf(handle);
}

ek_p2p_send_stats_s ek_avt_p2p_get_send_status(void *handle) {
    ek_p2p_send_stats_s out;
    std::memset(&out, 0, sizeof out);
    if (not_started()) return out;
    const send_stats_t s = camera_p2p_get_send_stats(handle);
    out.inst_net_rate = s.inst_net_rate;
    out.ave_sent_rate = s.ave_sent_rate;
    out.sum_sent_acked = s.sum_sent_acked;
    out.link_mode = s.link_mode;
    return out;
}

int ek_avt_p2p_send_command(const char *peer, const char *msg, uint32_t msg_len, char *recv_buf,
                            uint32_t *recv_len, uint32_t timeout_ms) {
    if (!peer || !msg || !recv_buf || !recv_len) return EK_ERR_AVT_INPUT_PARAM_NULL;
    if (*recv_len == 0) return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    if (!sg_init) return EK_ERR_AVT_CHN_NOT_EXIT;
    size_t len = *recv_len;
    // The library enciphers the body into a buffer of its own; msg is only read.
    const int rc = camera_send_feedback_sync(peer, const_cast<char *>(msg), msg_len, recv_buf, &len,
                                             static_cast<unsigned long>(timeout_ms) * 1000ul);
    if (rc == 0) {
        *recv_len = static_cast<uint32_t>(len);
        return 0;
    }
    *recv_len = 0;
    return rc == 100 ? EK_ERR_AVT_SEND_DATA_TIMEOUT : EK_ERR_AVT_FAILED;
}

}  // extern "C"
