#ifndef EK_AVT_ZELP_H_
#define EK_AVT_ZELP_H_

// The AV transport bound to the P2P library's camera API: the library serves viewers and
// calls back through ipc_p2p_cb_t; these callbacks run on the P2P engine thread, one at a
// time, on top of the stream slots, the frame rings, the talk-back unpacking and the viewer
// command protocol.
//
// Session handles: the library gets a session record per send or receive session, not the
// slot itself. A slot's address is reused by later sessions; the record carries the
// generation the slot had when the session claimed it, so a late call on an ended session
// is told from the session now in the slot and ends at once. A record's first byte is 1
// while its session runs (the library reads it before each talk-back delivery).

#include <cstddef>
#include <cstdint>

#include "av/ek_avt.h"
#include "ekora/p2p/camera_p2p.h"

typedef struct {
    avt_stream_head_s header;  // copy of the lent ring entry's header
    void *handle;              // the ring (one reference held while lent)
    uint8_t *data;
} NodeVal;

extern "C" {

// The library's look-up of a learned STUN host (camera_p2p_set_host_hook): the module's last
// host from the SDK's configuration record, which the DNS configuration fills.
size_t nubra_avt_zelp_learned_host(int module, char *buf, size_t cap);

int ek_avt_zelp_init(avt_zelp_ops_s *ops);
int ek_avt_zelp_deinit(void);
int ek_avt_zelp_reinit(void);

void *ek_zelp_send_init(const char *params, const char *peer);
data_frame_t ek_zelp_send_get_data(void *handle);
int ek_zelp_send_deinit(void *handle);
void *ek_zelp_recv_init(const char *params, const char *peer);
void ek_zelp_recv_data(void *handle, uint8_t *data, size_t len, uint8_t *stop);
void ek_zelp_notify(ipc_p2p_event_t event, void *handle);
data_frame_t ek_zelp_command_process(const char *command, size_t length, const char *peer);

// The library's handle of the session running in slot, or NULL (for the send-buffer
// queries, which the library answers by handle).
void *ek_avt_zelp_handle_of(const avt_stream_info_s *slot);

// The frame-node queue: a pool of NodeVal records on a free and a busy list.
void *ek_avt_list_init(int number);
void ek_avt_list_deinit(void *queue);
int ek_avt_add_used_node(void *queue, NodeVal *node);
NodeVal *ek_avt_get_used_node(void *queue, void *data);

}  // extern "C"

#endif  // EK_AVT_ZELP_H_
