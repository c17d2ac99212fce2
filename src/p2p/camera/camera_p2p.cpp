#include "ekora/p2p/camera_p2p.h"

int camera_p2p_init(ipc_p2p_cb_t *, ipc_p2p_init_params_t *) {
    return -1;
}
int camera_p2p_destroy(void) {
    return 0;
}
int camera_p2p_set_mtu(unsigned) {
    return -1;
}
int camera_p2p_get_mtu(void) {
    return -1;
}
int camera_p2p_set_auto_info(p2p_auto_info_t, bool) {
    return -1;
}
int camera_p2p_auto_info_is_valid(void) {
    return 0;
}
int camera_p2p_set_buf_watermark(size_t, size_t, size_t) {
    return -1;
}
size_t camera_p2p_get_send_buf(void *) {
    return 0;
}
send_stats_t camera_p2p_get_send_stats(void *) {
    return send_stats_t{};
}
bool is_zelp_info_ready(void) {
    return false;
}
const char *get_zelp_info(void) {
    return nullptr;
}
void set_zelp_local_info(const char *, int) {}
const p2p_stun_info_t *get_p2p_stun_info(void) {
    return nullptr;
}
const char *p2p_get_peer_outer_netinfo(void) {
    return "";
}
int camera_send_feedback_sync(const char *, void *, size_t, void *, size_t *reply_len, unsigned long) {
    if (reply_len) *reply_len = 0;
    return -1;
}
