/*
 * Answers the P2P library's C calls from one process-wide record that tests preset and read back.
 * camera_p2p_init copies the callback table into that record, the test calls those callbacks
 * itself, and calls arriving from the transport are counted or queued there. The mutex is not
 * recursive, so a thread that holds lock() must let it go before it calls anything that ends in
 * one of the locking functions here.
 */
#include "fake_camera_p2p.h"

#include <cstring>

namespace fake_p2p {

State &state() {
    static State s;
    return s;
}

std::mutex &lock() {
    static std::mutex m;
    return m;
}

void reset() {
    std::lock_guard<std::mutex> g(lock());
    state() = State{};
}

}  // namespace fake_p2p

using fake_p2p::lock;
using fake_p2p::state;

extern "C" {

int camera_p2p_init(ipc_p2p_cb_t *cb, ipc_p2p_init_params_t *params) {
    std::lock_guard<std::mutex> g(lock());
    auto &s = state();
    s.init_calls++;
    // The call is counted before it can be refused, so failed starts show in init_calls too. A
    // start while running gets -1, so a restart has to destroy first.
    if (s.running || s.init_result != 0) return -1;
    s.cb = *cb;
    s.params = *params;
    s.product_id = params->product_id ? params->product_id : "";
    s.device_name = params->device_name ? params->device_name : "";
    s.device_secret = params->device_secret ? params->device_secret : "";
    // As the library does at each start.
    char host[128] = {0};
    // The hook runs under the lock. Only a positive return makes host count; otherwise the name
    // learned at an earlier start is cleared.
    s.learned_host = s.host_hook && s.host_hook(1, host, sizeof host) > 0 ? host : "";
    s.running = true;
    return 0;
}

int camera_p2p_destroy(void) {
    std::lock_guard<std::mutex> g(lock());
    state().destroy_calls++;
    state().running = false;
    state().cb = ipc_p2p_cb_t{};
    return 0;
}

int camera_p2p_set_mtu(unsigned mtu) {
    if (mtu < 500) mtu = 500;
    if (mtu > 1200) mtu = 1200;
    // The value is clamped before the subtraction: 1100 gives 1035, 100 is raised to 500 and gives
    // 435.
    return int(mtu) - 65;
}

int camera_p2p_get_mtu(void) {
    return 1200;
}

int camera_p2p_set_auto_info(p2p_auto_info_t, bool) {
    return 0;
}

int camera_p2p_auto_info_is_valid(void) {
    return 0;
}

int camera_p2p_set_buf_watermark(size_t low, size_t warn, size_t high) {
    std::lock_guard<std::mutex> g(lock());
    auto &s = state();
    s.watermark_calls++;
    s.marks[0] = low;
    s.marks[1] = warn;
    s.marks[2] = high;
    return s.watermark_result;
}

size_t camera_p2p_get_send_buf(void *handle) {
    std::lock_guard<std::mutex> g(lock());
    state().send_buf_queries.push_back(handle);
    return handle ? 4242 : 0;
}

send_stats_t camera_p2p_get_send_stats(void *handle) {
    send_stats_t s{};
    if (handle) s = send_stats_t{1, 2, 3, 1};
    return s;
}

bool is_zelp_info_ready(void) {
    return state().zelp_info != nullptr;
}

const char *get_zelp_info(void) {
    return state().zelp_info;
}

void set_zelp_local_info(const char *info, int port) {
    std::lock_guard<std::mutex> g(lock());
    state().lan_infos.emplace_back(info ? info : "", port);
}

void camera_p2p_set_send_queue(const ipc_p2p_send_queue_t *queue) {
    std::lock_guard<std::mutex> g(lock());
    state().send_queue = queue ? *queue : ipc_p2p_send_queue_t{};
}

void camera_p2p_set_host_hook(camera_p2p_host_fn fn) {
    std::lock_guard<std::mutex> g(lock());
    state().host_hook = fn;
}

p2p_stun_info_t *get_p2p_stun_info(void) {
    return nullptr;
}

const char *p2p_get_peer_outer_netinfo(void) {
    return "198.51.100.7";
}

int camera_send_feedback_sync(const char *peername, void *data, size_t len, void *reply, size_t *reply_len,
                              unsigned long timeout_us) {
    std::lock_guard<std::mutex> g(lock());
    auto &s = state();
    // *reply_len is still the caller's capacity here; further down it becomes the reply's length.
    s.feedbacks.push_back({peername, std::string(static_cast<char *>(data), len), timeout_us, *reply_len});
    if (s.feedback_result != 0) {
        *reply_len = 0;
        return s.feedback_result;
    }
    // A longer reply is cut to the capacity and gets no terminator, so *reply_len is the only end
    // mark.
    const size_t n = std::min(*reply_len, s.feedback_reply.size());
    std::memcpy(reply, s.feedback_reply.data(), n);
    *reply_len = n;
    return 0;
}

}  // extern "C"
