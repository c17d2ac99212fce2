#ifndef EK_AV_P2P_H_
#define EK_AV_P2P_H_

/* The raw P2P API: for applications that manage their viewer sessions themselves. Their
 * session callbacks go almost directly to the P2P library, with no stream slots, frame rings,
 * FLV packing or command protocol in between. Use it instead of ek_avt_init, never together
 * with it. Every callback runs on the P2P engine thread and must not block for long. */

#include <stddef.h>
#include <stdint.h>

#include "ek_av.h"
#include "ek_cm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copied by ek_avt_p2p_init. A handle is whatever the application's init callbacks return;
 * for a receive handle the P2P library reads its first byte before each delivery (0: the
 * receiving side has stopped). */
typedef struct {
    /* A viewer opens a stream: params is the request's query, peer the viewer's peer name.
     * NULL refuses it. */
    void *(*p2p_handle_send_init_cb)(const char *params, const char *peer);
    /* The next piece of the stream: a buffer the library enciphers in place (writable) and
     * hands back to buf_free_fn once written; {NULL, 0} sends nothing this time, {NULL,
     * (size_t)-1} ends the stream. */
    ek_cm_memory_s (*p2p_handle_send_get_cb)(void *handle);
    int (*p2p_handle_send_stop_cb)(void *handle);
    void (*p2p_handle_event_notify_cb)(ek_avt_event_e event, void *handle);
    void *(*p2p_handle_recv_init_cb)(const char *params, const char *peer);
    /* data NULL and len 0 mark the end; set *stop non-zero to end the upload. */
    void (*p2p_handle_recv_voice_cb)(void *handle, uint8_t *data, size_t len, uint8_t *stop);
    /* A viewer's command text (NUL-terminated); the reply is sent and then released. */
    ek_cm_memory_s (*p2p_handle_command_cb)(const char *command, size_t len, const char *peer);
    p2p_keep_alive_s p2p_keep_alive;
    p2p_init_params_s p2p_init_params;
    local_net_info_s net_info;
} ek_p2p_parm_s;

/* 0; EK_ERR_AVT_INIT_PRM_NULL; EK_ERR_AVT_FAILED when already started (or the AV transport
 * runs), or when the restart monitor or the P2P library did not start (nothing is left
 * running then). */
int ek_avt_p2p_init(ek_p2p_parm_s *parm);
/* Stops the restart monitor and the P2P library; 0. */
int ek_avt_p2p_exit(void);
/* Restarts the P2P library with the same callbacks and settings: 0 or EK_ERR_AVT_FAILED. */
int ek_avt_p2p_reinit(void);

/* The send-buffer watermarks in bytes (low < warn < high; all 0: the library's control
 * off): 0 or EK_ERR_AVT_FAILED (not started, or marks refused). */
int ek_avt_p2p_set_buf_watermark(size_t low, size_t warn, size_t high);
/* Bytes waiting in the send buffer of the stream with that handle; 0 when not started. */
size_t ek_avt_p2p_get_send_buf(void *handle);
/* The stream's sender figures; all 0 when not started or unknown. */
ek_p2p_send_stats_s ek_avt_p2p_get_send_status(void *handle);
/* Sends msg to the viewer peer and waits up to timeout_ms for its reply: *recv_len is the
 * capacity of recv_buf in, the reply length out (0 on failure). 0,
 * EK_ERR_AVT_INPUT_PARAM_NULL, EK_ERR_AVT_INPUT_PARAM_INVAILD (*recv_len 0),
 * EK_ERR_AVT_CHN_NOT_EXIT (not started), EK_ERR_AVT_SEND_DATA_TIMEOUT, EK_ERR_AVT_FAILED. */
int ek_avt_p2p_send_command(const char *peer, const char *msg, uint32_t msg_len, char *recv_buf,
                            uint32_t *recv_len, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* EK_AV_P2P_H_ */
