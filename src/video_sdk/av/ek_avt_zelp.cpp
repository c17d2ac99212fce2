#include "av/ek_avt_zelp.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "av/ek_avt_buffer.h"
#include "av/ek_avt_command.h"
#include "av/ek_p2p_monitor.h"
#include "core/ek_avt_message.h"
#include "ek_avt_flv_demuxer.h"
#include "ek_dm_core.h"
#include "ek_err.h"
#include "ek_sys.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "utils_list.h"

namespace {

constexpr uint32_t kDemuxBufferSize = 131072;
// Talk-back chunks go to the unpacker in slices: a chunk larger than its buffer would
// otherwise be thrown away whole.
constexpr size_t kRecvSlice = 16384;
constexpr int kNullLogEvery = 52;
constexpr uint32_t kRestartPauseMs = 100;

struct Session {
    uint8_t running;  // first byte: read by the library before each talk-back delivery
    avt_stream_info_s *slot;
    uint32_t generation;
};

struct Binding {
    void *queue;  // the frame-node queue; none is created (one entry is lent at a time)
    bool init;
    avt_zelp_ops_s *ops;
    avt_zelp_ops_s *restart_ops;
    ipc_p2p_cb_t cb;
    ipc_p2p_init_params_t params;
    DeviceInfo device;  // the library keeps pointers into it while it runs
    NodeVal lent;
    bool lent_busy;
};

Binding g_bind;
// Sessions the library holds. The engine thread adds and removes them; application threads
// look handles up for the send-buffer queries.
std::mutex g_sessions_lock;
std::vector<Session *> g_sessions;
int g_null_calls;

bool has_ops() {
    return g_bind.ops != nullptr;
}

const ek_avt_init_parm_s *app_cfg() {
    return g_bind.ops ? &g_bind.ops->avt_init_cfg : nullptr;
}

Session *new_session(avt_stream_info_s *slot) {
    Session *s = new (std::nothrow) Session{1, slot, slot->generation};
    if (!s) return nullptr;
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    g_sessions.push_back(s);
    return s;
}

bool is_session(void *handle) {
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    for (Session *s : g_sessions)
        if (s == handle) return true;
    return false;
}

// An ended session's record is kept for a while: the library may still read its first byte
// (talk-back) after its last call. Records are never touched again once retired.
constexpr size_t kRetiredKept = 64;
std::deque<Session *> g_retired;

void free_session(Session *s) {
    s->running = 0;
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it)
        if (*it == s) {
            g_sessions.erase(it);
            break;
        }
    g_retired.push_back(s);
    if (g_retired.size() > kRetiredKept) {
        delete g_retired.front();
        g_retired.pop_front();
    }
}

// The session's slot while the session still owns it, else NULL.
avt_stream_info_s *current_slot(Session *s) {
    if (!s || !s->running) return nullptr;
    if (!nubra_ek_avt_stream_is_current(s->slot, s->generation)) {
        s->running = 0;
        return nullptr;
    }
    return s->slot;
}

// A handle the library gave back: NULL unless it is one of ours.
Session *session_of(void *handle) {
    return handle && is_session(handle) ? static_cast<Session *>(handle) : nullptr;
}

// What a live or playback stream's ring holds for the library: its part of the backlog.
size_t send_queued(void *handle) {
    avt_stream_info_s *slot = current_slot(session_of(handle));
    if (!slot || slot->res_type > eAVT_PLAYBACK_STREAM) return 0;
    return ek_avt_buffer_queued(slot->buf_handle);
}

// A live viewer too slow for the backlog keeps the oldest frames it can still take in time and
// goes on at a key frame; a playback keeps every frame (its application waits for room instead).
void send_trim(void *handle, size_t keep) {
    avt_stream_info_s *slot = current_slot(session_of(handle));
    if (!slot || slot->res_type >= eAVT_PLAYBACK_STREAM || !slot->buf_handle) return;
    const int n = ek_avt_buffer_trim(slot->buf_handle, keep);
    if (n > 0) Log_d("%d frames dropped to reach a key frame", n);
}

// Past the high mark nothing is kept.
void send_shed(void *handle) {
    send_trim(handle, 0);
}

constexpr ipc_p2p_send_queue_t kSendQueue{send_queued, send_shed, send_trim};

constexpr data_frame_t kNothing{nullptr, 0, nullptr};
constexpr data_frame_t kEndOfSession{nullptr, size_t(-1), nullptr};

void av_buf_free_cb(uint8_t *buf, size_t size);

// The stop steps of a send session's slot: the application hears of the end, the slot is
// released. The session record stays for the library until it is done with the handle.
int stop_send_slot(avt_stream_info_s *slot) {
    uint32_t channel = 0, visitor = 0;
    if (nubra_ek_avt_get_channel_by_stream(slot, &channel, &visitor) != 0) {
        Log_e("get channel failed!");
        return -1;
    }
    if (slot->res_type <= eAVT_PLAYBACK_STREAM) {
        if (has_ops() && g_bind.ops->stop_stream_cb) g_bind.ops->stop_stream_cb(visitor, channel, slot);
    } else if (slot->res_type == eAVT_DOWNLOAD_FILE) {
        const ek_avt_init_parm_s *cfg = app_cfg();
        if (cfg && cfg->ek_avt_download_file_cb)
            cfg->ek_avt_download_file_cb(EK_AVT_DOWNLOAD_STATUS_STOP, visitor, channel, nullptr);
    }
    nubra_ek_avt_release_stream_handle(slot);
    return 0;
}

// Ends a talk-back session: the application hears of it when it received anything, the
// unpacking buffer goes and the slot is released.
void stop_recv_slot(avt_stream_info_s *slot) {
    uint32_t channel = 0, visitor = 0;
    if (nubra_ek_avt_get_channel_by_stream(slot, &channel, &visitor) != 0) return;
    uint8_t recving = 0;
    nubra_ek_avt_get_recv_status_by_stream(slot, &recving);
    const ek_avt_init_parm_s *cfg = app_cfg();
    if (recving && cfg && cfg->ek_avt_stop_recv_stream_cb)
        cfg->ek_avt_stop_recv_stream_cb(visitor, channel, EK_AVT_STREAM_TYPE_AV);
    nubra_ek_avt_set_recv_status_by_stream(slot, 0);
    if (slot->buf_handle) {
        nubra_ek_avt_demux_buf_deinit(slot->buf_handle);
        slot->buf_handle = nullptr;
    }
    nubra_ek_avt_release_stream_handle(slot);
}

// Sessions the library dropped without telling us (a stop tears its server down without
// ending talk-back uploads): their slots would stay claimed for good.
void end_orphaned_sessions() {
    std::vector<Session *> left;
    {
        std::lock_guard<std::mutex> guard(g_sessions_lock);
        left.swap(g_sessions);
    }
    for (Session *s : left) {
        if (avt_stream_info_s *slot = current_slot(s)) {
            if (slot->res_type == eAVT_RECV_STREAM)
                stop_recv_slot(slot);
            else
                stop_send_slot(slot);
        }
        delete s;
    }
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    for (Session *s : g_retired) delete s;
    g_retired.clear();
}

void release_lent() {
    if (!g_bind.lent_busy) return;
    if (has_ops() && g_bind.ops->release_stream_cb)
        g_bind.ops->release_stream_cb(g_bind.lent.handle, &g_bind.lent.header);
    ek_avt_buffer_drop(g_bind.lent.handle);
    std::memset(&g_bind.lent, 0, sizeof g_bind.lent);
    g_bind.lent_busy = false;
}

void av_buf_free_cb(uint8_t *buf, size_t size) {
    (void)size;
    if (g_bind.lent_busy && g_bind.lent.data == buf) release_lent();
}

// The value of an optional key. The parser warns with the whole text when a key is missing,
// and a viewer's text may carry what the log must not show: absent keys are not looked up.
const char *optional_value(const char *text, const char *key, int *len) {
    *len = 0;
    return std::strstr(text, key) ? nubra_avt_url_string_parse(text, key, len) : nullptr;
}

// A value of the parameter text as a terminated copy (cut to the buffer).
bool copy_value(const char *text, const char *key, char *out, size_t out_size) {
    int len = 0;
    const char *v = optional_value(text, key, &len);
    if (!v || out_size == 0) return false;
    const size_t n = size_t(len) < out_size - 1 ? size_t(len) : out_size - 1;
    std::memcpy(out, v, n);
    out[n] = '\0';
    return true;
}

uint32_t channel_of(const char *params) {
    int channel = 0;
    if (!std::strstr(params, "channel") || nubra_avt_url_int32_parse(params, "channel", &channel) != 0 ||
        channel < 0)
        channel = 0;
    return uint32_t(channel);
}

// Peer names and request texts come from the network: logged only as printable text.
void printable(const char *in, char *out, size_t out_size) {
    size_t n = 0;
    for (; in && *in && n + 1 < out_size; ++in)
        out[n++] = std::isprint(static_cast<unsigned char>(*in)) ? *in : '?';
    out[n] = '\0';
}

// Request texts are logged without the values of keys that may carry secrets.
void redacted(const char *in, char *out, size_t out_size) {
    printable(in, out, out_size);
    static const char *const kSecretKeys[] = {"user_args=", "token=", "sign=", "secret="};
    for (const char *key : kSecretKeys) {
        for (char *p = std::strstr(out, key); p; p = std::strstr(p, key)) {
            p += std::strlen(key);
            char *end = std::strchr(p, '&');
            const size_t rest = end ? std::strlen(end) : 0;
            const char *stars = "***";
            if (size_t(end ? end - p : std::strlen(p)) >= 3) {
                std::memcpy(p, stars, 3);
                std::memmove(p + 3, end ? end : p + std::strlen(p), rest + 1);
            }
        }
    }
}

int claim_and_start(const char *params, const char *peer, int res, uint32_t channel,
                    ek_cm_time_fragment_s *pb, ek_cm_download_param_s *dl, avt_stream_info_s **out) {
    avt_stream_info_s *slot = nubra_ek_avt_get_idle_stream(peer, channel, res);
    if (!slot) {
        Log_e("get channel %u information failed", unsigned(channel));
        return -1;
    }
    uint32_t visitor = 0, ch = 0;
    if (nubra_ek_avt_get_channel_by_stream(slot, &ch, &visitor) != 0) {
        Log_e("get channel and visitor failed!");
        nubra_ek_avt_release_stream_handle(slot);
        return -1;
    }
    copy_value(params, "req_id", slot->req_id, sizeof slot->req_id);
    const ek_avt_init_parm_s *cfg = app_cfg();
    if (res <= eAVT_PLAYBACK_STREAM) {
        ek_avt_req_stream_info_s req{};
        int len = 0;
        req.user_args = optional_value(params, "user_args", &len);
        req.requester = optional_value(params, "requester", &len);
        req.pb_time = pb;
        if (!has_ops() || !g_bind.ops->start_stream_cb ||
            g_bind.ops->start_stream_cb(visitor, channel, slot, &req) != 0) {
            nubra_ek_avt_release_stream_handle(slot);
            return -1;
        }
    } else {
        if (!cfg || !cfg->ek_avt_download_file_cb ||
            cfg->ek_avt_download_file_cb(EK_AVT_DOWNLOAD_STATUS_START, visitor, channel, dl) < 0) {
            nubra_ek_avt_release_stream_handle(slot);
            return -1;
        }
    }
    if (cfg && cfg->ek_avt_get_peer_outer_net_cb)
        cfg->ek_avt_get_peer_outer_net_cb(visitor, channel, p2p_get_peer_outer_netinfo());
    *out = slot;
    return 0;
}

struct NodeQueue {
    List *free_list;
    List *busy_list;
};

// The busy list's match hook: (searched data, node value).
int match_data(void *data, void *val) {
    return static_cast<NodeVal *>(val)->data == data ? 1 : 0;
}

// One download buffer is out at a time, like a lent ring entry: the library writes and
// releases it in the tick that fetched it.
ek_cm_memory_s g_dl_mem;

void dl_free_cb(uint8_t *buf, size_t size) {
    (void)size;
    if (g_dl_mem.buf == buf) {
        if (g_dl_mem.buf_free_fn) g_dl_mem.buf_free_fn(g_dl_mem.buf, g_dl_mem.size);
        std::memset(&g_dl_mem, 0, sizeof g_dl_mem);
    }
}

void fill_params(const ek_avt_init_parm_s &cfg) {
    const p2p_init_params_s &p = cfg.p2p_init_params;
    std::memset(&g_bind.params, 0, sizeof g_bind.params);
    g_bind.params.log_level = ZELP_LOG_LEVEL(p.log_level);
    g_bind.params.log_file_path = p.log_file_path;
    g_bind.params.log_file_size = p.log_file_size;
    g_bind.params.mtu_size = p.mtu_size;
    g_bind.params.nic_type = ZELP_NIC_TYPE(p.nic_type);
    g_bind.params.sender_interval_ms = p.sender_interval_ms;
    g_bind.params.keepalive_interval_s = p.keepalive_interval_s;
    g_bind.params.access_retry_times = p.access_retry_times;
    g_bind.params.protocol = uint32_t(p.protocol);
    nubra_ek_dm_get_DeviceInfo(&g_bind.device);
    g_bind.params.product_id = g_bind.device.product_id;
    g_bind.params.device_name = g_bind.device.device_name;
    g_bind.params.device_secret = g_bind.device.device_secret;
    g_bind.params.proxy_ip = p.proxy_ip;
    g_bind.params.proxy_port = p.proxy_port;
    g_bind.params.thread_policy = p.thread_policy;
    g_bind.params.thread_priority = p.thread_priority;
}

}  // namespace

extern "C" {

size_t nubra_avt_zelp_learned_host(int module, char *buf, size_t cap) {
    return nubra_ek_sys_cfg_copy_domain_host(static_cast<ek_comm_module_e>(module), buf, cap);
}

int ek_avt_zelp_init(avt_zelp_ops_s *ops) {
    if (!ops) {
        Log_e("input parameter is NULL!");
        return EK_ERR_AVT_INIT_PRM_NULL;
    }
    g_bind.cb.send_init = ek_zelp_send_init;
    g_bind.cb.send_data = ek_zelp_send_get_data;
    g_bind.cb.send_stop = ek_zelp_send_deinit;
    g_bind.cb.recv_init = ek_zelp_recv_init;
    g_bind.cb.recv_data = ek_zelp_recv_data;
    g_bind.cb.notify_event = ek_zelp_notify;
    g_bind.cb.handle_command = ek_zelp_command_process;
    g_bind.ops = ops;
    fill_params(ops->avt_init_cfg);
    // The library forgets its LAN information text when it stops, a restart included; the
    // application's local network record brings it back at every start, or LAN viewers,
    // who hold that text as their key, could no longer be served after a restart.
    const local_net_info_s &lan = ops->avt_init_cfg.net_info;
    if (lan.local_addr[0]) {
        char text[sizeof lan.local_addr];
        std::snprintf(text, sizeof text, "%s", lan.local_addr);
        set_zelp_local_info(text, lan.trans_port);
    }
    // The library sits below the SDK: it learns the STUN host the cloud named through this.
    camera_p2p_set_host_hook(nubra_avt_zelp_learned_host);
    camera_p2p_set_send_queue(&kSendQueue);
    const int r = camera_p2p_init(&g_bind.cb, &g_bind.params);
    if (r != 0) {
        Log_e("p2p initial failed!");
        ek_avt_zelp_deinit();
        return r;
    }
    g_bind.init = true;
    g_bind.restart_ops = ops;
    Log_i("p2p init success!");
    return 0;
}

int ek_avt_zelp_deinit(void) {
    const int r = camera_p2p_destroy();
    if (r != 0) {
        Log_e("camera_p2p_destroy failed!");
        return r;
    }
    // The engine has stopped: nothing calls back any more.
    camera_p2p_set_send_queue(nullptr);
    release_lent();
    end_orphaned_sessions();
    g_bind.init = false;
    g_bind.ops = nullptr;
    std::memset(&g_bind.device, 0, sizeof g_bind.device);
    std::memset(&g_bind.params, 0, sizeof g_bind.params);
    Log_i("p2p exit success!");
    return 0;
}

int ek_avt_zelp_reinit(void) {
    avt_zelp_ops_s *ops = g_bind.restart_ops;
    if (!ops) return -1;
    Log_i("p2p restart!");
    if (ek_avt_zelp_deinit() != 0) return -1;
    HAL_SleepMs(kRestartPauseMs);
    // A failed start is reported as such: the monitor and the application must not take a
    // library that is not running for a restarted one.
    return ek_avt_zelp_init(ops) == 0 ? 0 : -1;
}

void *ek_zelp_send_init(const char *params, const char *peer) {
    if (!params || !peer) return nullptr;
    char shown[256], who[EK_AVT_PEER_NAME_LEN];
    redacted(params, shown, sizeof shown);
    printable(peer, who, sizeof who);
    Log_i("p2p send init:%s, peer %s", shown, who);
    const uint32_t channel = channel_of(params);
    int len = 0;
    const char *action = optional_value(params, "action", &len);
    if (!action) {
        Log_e("invalid url request %s", shown);
        return nullptr;
    }
    int res;
    ek_cm_time_fragment_s pb{};
    ek_cm_download_param_s dl{};
    if (nubra_avt_url_name_match(action, len, "live")) {
        int qlen = 0;
        const char *q = optional_value(params, "quality", &qlen);
        uint32_t quality = 0;
        if (!q || nubra_avt_url_parse_quality(q, qlen, &quality) != 0) {
            Log_w("don't set quality, default choose standard display!");
            quality = eAVT_VIDEO_RES_SD;
        }
        res = int(quality);
    } else if (nubra_avt_url_name_match(action, len, "playback")) {
        res = eAVT_PLAYBACK_STREAM;
        if (nubra_avt_url_parse_time_frag(params, &pb) != 0) {
            Log_e("invalid url request %s", shown);
            return nullptr;
        }
    } else if (nubra_avt_url_name_match(action, len, "download")) {
        res = eAVT_DOWNLOAD_FILE;
        if (nubra_avt_url_parse_download_param(params, &dl) != 0) {
            Log_e("invalid url request %s", shown);
            return nullptr;
        }
    } else {
        Log_e("invalid url request %s", shown);
        return nullptr;
    }

    if (avt_stream_info_s *old = nubra_ek_avt_get_used_stream_by_peer(peer, channel, res)) {
        // The old session's handle goes stale with its slot: its next fetch ends it.
        Log_w("repeat live stream!");
        stop_send_slot(old);
    }
    avt_stream_info_s *slot = nullptr;
    if (claim_and_start(params, peer, res, channel, res == eAVT_PLAYBACK_STREAM ? &pb : nullptr, &dl,
                        &slot) != 0)
        return nullptr;
    Session *s = new_session(slot);
    if (!s) {
        stop_send_slot(slot);
        return nullptr;
    }
    Log_i("%s end", __func__);
    return s;
}

data_frame_t ek_zelp_send_get_data(void *handle) {
    Session *s = session_of(handle);
    if (!s) return kEndOfSession;
    avt_stream_info_s *slot = current_slot(s);
    if (!slot) {
        // Replaced by a repeat request, or ended meanwhile: the library is done with it now.
        Log_i("device close!");
        free_session(s);
        return kEndOfSession;
    }
    if (!has_ops() || !g_bind.ops->get_stream_cb || !g_bind.ops->release_stream_cb) {
        Log_e("zelp stream ops is not initial");
        return kEndOfSession;
    }
    const int status = nubra_ek_avt_get_stream_status(slot);
    if (status == eP2P_DEVICE_CLOSE_STATUS) {
        nubra_ek_avt_set_stream_status(slot, eP2P_DEVICE_NORMAL_STATUS);
        Log_i("device close!");
        stop_send_slot(slot);
        free_session(s);
        return kEndOfSession;
    }
    if (slot->res_type <= eAVT_PLAYBACK_STREAM) {
        if (g_bind.lent_busy) {
            Log_w("lent entry was not released before the next fetch");
            release_lent();
        }
        void *ring = slot->buf_handle;
        uint8_t *data = nullptr;
        avt_stream_head_s head{};
        const int n = ring ? g_bind.ops->get_stream_cb(ring, &data, &head) : 0;
        // A hung-up stream ends once the viewer has what was sent before the hang-up: a
        // playback that ends after its last frame must not lose its tail.
        if (n <= 0 && status == eP2P_DEVICE_HANGUP_STATUS) {
            stop_send_slot(slot);
            Log_i("device hang up!");
            free_session(s);
            return kEndOfSession;
        }
        if (n <= 0) return kNothing;
        g_bind.lent.header = head;
        g_bind.lent.handle = ek_avt_buffer_hold(ring);
        g_bind.lent.data = data;
        g_bind.lent_busy = true;
        return data_frame_t{data, size_t(n), av_buf_free_cb};
    }
    if (status == eP2P_DEVICE_HANGUP_STATUS) {
        stop_send_slot(slot);
        Log_i("device hang up!");
        free_session(s);
        return kEndOfSession;
    }
    if (slot->res_type == eAVT_DOWNLOAD_FILE) {
        const ek_avt_init_parm_s *cfg = app_cfg();
        uint32_t channel = 0, visitor = 0;
        nubra_ek_avt_get_channel_by_stream(slot, &channel, &visitor);
        ek_cm_memory_s mem{};
        if (cfg && cfg->ek_avt_download_file_cb)
            cfg->ek_avt_download_file_cb(EK_AVT_DOWNLOAD_STATUS_RUNNING, visitor, channel, &mem);
        if (mem.buf && mem.size > 0) {
            dl_free_cb(g_dl_mem.buf, g_dl_mem.size);  // the library released the last one already
            g_dl_mem = mem;
            return data_frame_t{mem.buf, mem.size, dl_free_cb};
        }
        if (mem.buf && mem.buf_free_fn) mem.buf_free_fn(mem.buf, mem.size);
        stop_send_slot(slot);
        free_session(s);
        return kEndOfSession;
    }
    Log_e("invalid stream type %d", int(slot->res_type));
    return kEndOfSession;
}

int ek_zelp_send_deinit(void *handle) {
    if (!handle) {
        if (g_null_calls++ % kNullLogEvery == 0) Log_e("input paramerter is NULL!");
        return -1;
    }
    Session *s = session_of(handle);
    if (!s) {
        Log_e("get channel failed!");
        return -1;
    }
    avt_stream_info_s *slot = current_slot(s);
    const int r = slot ? stop_send_slot(slot) : -1;
    if (!slot) Log_e("get channel failed!");
    free_session(s);
    return r;
}

void *ek_zelp_recv_init(const char *params, const char *peer) {
    if (!params || !peer) return nullptr;
    char shown[256], who[EK_AVT_PEER_NAME_LEN];
    redacted(params, shown, sizeof shown);
    printable(peer, who, sizeof who);
    Log_i("p2p recv init:%s, peer %s", shown, who);
    const uint32_t channel = channel_of(params);
    avt_stream_info_s *slot = nubra_ek_avt_get_idle_stream(peer, channel, eAVT_RECV_STREAM);
    if (!slot) {
        Log_e("get res handle failed!");
        return nullptr;
    }
    slot->buf_handle = nubra_ek_avt_demux_buf_init(kDemuxBufferSize);
    if (!slot->buf_handle) {
        Log_e("malloc demux buffer failed!");
        nubra_ek_avt_release_stream_handle(slot);
        return nullptr;
    }
    slot->first_video = 1;
    slot->first_audio = 1;
    Session *s = new_session(slot);
    if (!s) {
        stop_recv_slot(slot);
        return nullptr;
    }
    return s;
}

void ek_zelp_recv_data(void *handle, uint8_t *data, size_t len, uint8_t *stop) {
    Session *s = session_of(handle);
    if (!s) {
        Log_e("input paramerter is NULL!");
        return;
    }
    avt_stream_info_s *slot = current_slot(s);
    uint32_t channel = 0, visitor = 0;
    if (!slot || nubra_ek_avt_get_channel_by_stream(slot, &channel, &visitor) != 0) {
        Log_e("get channel failed!");
        if (!data || len == 0)
            free_session(s);  // the library's last call on this handle
        else if (stop)
            *stop = 1;
        return;
    }
    if (nubra_ek_avt_get_stream_status(slot) == eP2P_DEVICE_HANGUP_STATUS && stop) *stop = 1;
    if (!data || len == 0) {
        stop_recv_slot(slot);
        free_session(s);
        return;
    }
    avt_demux_handle_s *demux = static_cast<avt_demux_handle_s *>(slot->buf_handle);
    if (!demux) return;
    const ek_avt_init_parm_s *cfg = app_cfg();
    for (size_t at = 0; at < len; at += kRecvSlice) {
        const size_t piece = len - at < kRecvSlice ? len - at : kRecvSlice;
        int is_write = 1;
        for (;;) {
            uint8_t *frame = nullptr;
            avt_stream_head_s head{};
            const int before = demux->w_size;
            const int r = nubra_ek_avt_demux_to_raw(demux, data + at, int(piece), &frame, &head,
                                                    &slot->av_data_info, is_write);
            const bool wrote = is_write != 0;
            is_write = 0;
            if (r < 0) {
                Log_e("demux data failed %d", r);
                // A bad tag is skipped; complete tags behind it are still delivered.
                if (demux->w_size > 0 && (wrote || demux->w_size < before)) continue;
                break;
            }
            if ((r & EK_AVT_DEMUX_FRAME) && head.size > 0) {
                if (head.stream_type == EK_AVT_STREAM_TYPE_VIDEO && slot->first_video) {
                    if (cfg && cfg->ek_avt_start_recv_stream_cb)
                        cfg->ek_avt_start_recv_stream_cb(visitor, channel, EK_AVT_STREAM_TYPE_VIDEO,
                                                         &slot->av_data_info);
                    nubra_ek_avt_set_recv_status_by_stream(slot, 1);
                    slot->first_video = 0;
                } else if (head.stream_type == EK_AVT_STREAM_TYPE_AUDIO && slot->first_audio) {
                    if (cfg && cfg->ek_avt_start_recv_stream_cb)
                        cfg->ek_avt_start_recv_stream_cb(visitor, channel, EK_AVT_STREAM_TYPE_AUDIO,
                                                         &slot->av_data_info);
                    nubra_ek_avt_set_recv_status_by_stream(slot, 1);
                    slot->first_audio = 0;
                }
                slot->head_info = head;
                if (has_ops() && g_bind.ops->recv_stream_cb)
                    g_bind.ops->recv_stream_cb(visitor, channel, &head, frame);
                else
                    Log_e("no valid p2p ops info");
            }
            if (!(r & EK_AVT_DEMUX_MORE_TAGS)) break;
        }
    }
}

void ek_zelp_notify(ipc_p2p_event_t event, void *handle) {
    Log_i("event id is %d", int(event));
    uint32_t visitor = 0, channel = 0;
    ek_avt_video_res_type_e res = EK_AVT_VIDEO_RES_BUTT;
    if (Session *s = session_of(handle)) {
        if (avt_stream_info_s *slot = current_slot(s)) {
            nubra_ek_avt_get_channel_by_stream(slot, &channel, &visitor);
            res = ek_avt_video_res_type_e(slot->res_type);
        }
    }
    int app_event = -1;
    switch (event) {
        case IPC_P2P_EVENT_PEER_READY: {
            const char *info = get_zelp_info();
            Log_i("p2p peer is ready %s", info ? info : "");
            char text[EK_AVT_PEER_NAME_LEN];
            std::snprintf(text, sizeof text, "%s", info ? info : "");
            nubra_avt_save_p2p_peername(text);
            app_event = EK_AVT_EVENT_P2P_PEER_READY;
            break;
        }
        case IPC_P2P_EVENT_PEER_CONNECT_FAIL:
            ek_avt_zelp_set_restart_flag(1);
            app_event = EK_AVT_EVENT_P2P_PEER_CONNECT_FAIL;
            break;
        case IPC_P2P_EVENT_PEER_ERROR:
            ek_avt_zelp_set_restart_flag(1);
            app_event = EK_AVT_EVENT_P2P_PEER_ERROR;
            break;
        case IPC_P2P_EVENT_PEER_ADDR_CHANGED:
        case IPC_P2P_EVENT_PROTOCOL_CHANGE:
            ek_avt_zelp_set_restart_flag(1);
            break;
        case IPC_P2P_EVENT_BUF_WATERMARK_WARN:
            app_event = EK_AVT_EVENT_P2P_WATERMARK_WARN;
            break;
        case IPC_P2P_EVENT_BUF_WATERMARK_HIGH:
            app_event = EK_AVT_EVENT_P2P_WATERMARK_HIGH;
            break;
        case IPC_P2P_EVENT_BUF_WATERMARK_LOW:
            app_event = EK_AVT_EVENT_P2P_WATERMARK_LOW;
            break;
        case IPC_P2P_EVENT_LOCAL_NET_READY:
        case IPC_P2P_EVENT_P2PINFO_REPORT_FAIL:
            break;
        default:
            Log_w("unknown event %d", int(event));
            break;
    }
    const ek_avt_init_parm_s *cfg = app_cfg();
    if (app_event >= 0 && cfg && cfg->ek_avt_notify_cb)
        cfg->ek_avt_notify_cb(ek_avt_event_e(app_event), visitor, channel, res);
}

data_frame_t ek_zelp_command_process(const char *command, size_t length, const char *peer) {
    data_frame_t reply = kNothing;
    if (!command || !peer) return reply;
    char who[EK_AVT_PEER_NAME_LEN];
    printable(peer, who, sizeof who);
    // The command text is the viewer's (a user command may carry anything): only its size is
    // logged, and the action below.
    Log_i("length:%d, peer:%s", int(length), who);
    const uint32_t channel = channel_of(command);
    avt_stream_info_s *slot = nubra_ek_avt_get_idle_stream(peer, channel, eAVT_RECV_COMMAND);
    if (!slot) {
        Log_e("get res handle failed!");
        nubra_avt_abnormal_command_process(&reply, EXCEED_MAX_LINK_NUM);
        return reply;
    }
    uint32_t visitor = 0, ch = 0;
    if (nubra_ek_avt_get_channel_by_stream(slot, &ch, &visitor) != 0) {
        Log_e("get visitor handle failed!");
        nubra_ek_avt_release_stream_handle(slot);
        nubra_avt_abnormal_command_process(&reply, EXCEED_MAX_LINK_NUM);
        return reply;
    }
    int len = 0;
    const char *action = optional_value(command, "action", &len);
    if (action) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.*s", len < 24 ? len : 24, action);
        printable(shown, shown, sizeof shown);
        Log_d("command action:%s", shown);
        ek_avt_init_parm_s *cfg = has_ops() ? &g_bind.ops->avt_init_cfg : nullptr;
        if (nubra_avt_url_name_match(action, len, "inner_define"))
            nubra_avt_inner_command_process(visitor, channel, action, len, &reply, cfg);
        else if (nubra_avt_url_name_match(action, len, "user_define"))
            nubra_avt_outer_command_process(visitor, channel, action, len, &reply, cfg);
        else
            nubra_avt_abnormal_command_process(&reply, DONOT_SUPPORT_COMMAND);
    }
    nubra_ek_avt_release_stream_handle(slot);
    return reply;
}

void *ek_avt_zelp_handle_of(const avt_stream_info_s *slot) {
    if (!slot) return nullptr;
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    for (Session *s : g_sessions)
        if (s->slot == slot && s->running && nubra_ek_avt_stream_is_current(slot, s->generation)) return s;
    return nullptr;
}

void *ek_avt_list_init(int number) {
    if (number <= 0) {
        Log_e("number is valided!");
        return nullptr;
    }
    NodeQueue *q = static_cast<NodeQueue *>(HAL_Malloc(sizeof(NodeQueue)));
    if (!q) {
        Log_e("malloc memory failed!");
        return nullptr;
    }
    q->free_list = list_new();
    q->busy_list = list_new();
    if (!q->free_list || !q->busy_list) {
        Log_e(!q->free_list ? "creat free list failed!" : "creat busy list failed!");
        ek_avt_list_deinit(q);
        Log_e("creat list failed!");
        return nullptr;
    }
    q->free_list->free = HAL_Free;
    q->busy_list->free = HAL_Free;
    q->busy_list->match = match_data;
    for (int i = 0; i < number; ++i) {
        void *val = HAL_Malloc(sizeof(NodeVal));
        ListNode *node = val ? list_node_new(val) : nullptr;
        if (!node || !list_rpush(q->free_list, node)) {
            if (val && !node) HAL_Free(val);
            Log_e(val ? "free list initial failed!" : "malloc memory failed!");
            ek_avt_list_deinit(q);
            return nullptr;
        }
        std::memset(val, 0, sizeof(NodeVal));
    }
    return q;
}

void ek_avt_list_deinit(void *queue) {
    NodeQueue *q = static_cast<NodeQueue *>(queue);
    if (!q) return;
    if (q->free_list) list_destroy(q->free_list);
    if (q->busy_list) list_destroy(q->busy_list);
    HAL_Free(q);
}

int ek_avt_add_used_node(void *queue, NodeVal *node) {
    NodeQueue *q = static_cast<NodeQueue *>(queue);
    if (!q || !node) return EK_ERR_AVT_INIT_PRM_NULL;
    ListNode *n = list_lpop(q->free_list);
    if (!n) {
        void *val = HAL_Malloc(sizeof(NodeVal));
        if (!val) {
            Log_e("malloc memory failed!");
            return EK_ERR_AVT_MALLOC_BUFFER_FAILED;
        }
        n = list_node_new(val);
        if (!n) {
            HAL_Free(val);
            Log_e("malloc node failed!");
            return EK_ERR_AVT_FAILED;
        }
    }
    std::memcpy(n->val, node, sizeof(NodeVal));
    if (!list_rpush(q->busy_list, n)) {
        Log_e("node push failed!");
        return EK_ERR_AVT_FAILED;
    }
    return 0;
}

NodeVal *ek_avt_get_used_node(void *queue, void *data) {
    NodeQueue *q = static_cast<NodeQueue *>(queue);
    if (!q) return nullptr;
    ListNode *n = list_find(q->busy_list, data);
    if (!n) return nullptr;
    void *val = n->val;
    // Unlink without freeing the value, then put the value on the free list.
    const auto keep = q->busy_list->free;
    q->busy_list->free = nullptr;
    list_remove(q->busy_list, n);
    q->busy_list->free = keep;
    ListNode *back = list_node_new(val);
    if (!back || !list_rpush(q->free_list, back)) {
        Log_e("push node to free list failed!");
        if (!back) HAL_Free(val);
        return nullptr;
    }
    return static_cast<NodeVal *>(val);
}

}  // extern "C"
