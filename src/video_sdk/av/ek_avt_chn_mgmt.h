#ifndef EK_AVT_CHN_MGMT_H_
#define EK_AVT_CHN_MGMT_H_

// Viewer, channel and stream-slot tables: every P2P session of a viewer (live view,
// playback, download, talk-back, a command) occupies a stream slot, grouped per viewer
// (app slot) and per channel.
//
//   avt_p2p_peer_mgmt_s { app_info[max_connect_num] }
//     avt_app_info_s    { chn_info[max_chn_num], app_peer_name }
//       avt_chn_info_s  { res_info[7] }
//         avt_stream_info_s (the session handle the P2P library holds)
//
// Every operation takes the table lock, so lookups from sender threads and session start
// and stop on the P2P engine thread see a consistent table. A slot's address is reused by
// later sessions: its `generation` changes with every claim, and
// nubra_ek_avt_stream_is_current tells a stale handle from the session now in the slot.

#include <cstdint>

#include "ek_avt_stream_head.h"
#include "ek_cm.h"

#define EK_AVT_PEER_NAME_LEN 128
#define EK_AVT_REQ_ID_LEN 128
#define EK_AVT_STREAM_SLOTS 7

typedef enum {
    eAVT_VIDEO_RES_FL = 0,
    eAVT_VIDEO_RES_SD = 1,
    eAVT_VIDEO_RES_HD = 2,
    eAVT_PLAYBACK_STREAM = 3,
    eAVT_RECV_STREAM = 4,
    eAVT_RECV_COMMAND = 5,
    eAVT_DOWNLOAD_FILE = 6,
    eAVT_RES_TOP_NUM = 7,
} p2p_stream_type_e;

typedef enum {
    eP2P_DEVICE_NORMAL_STATUS = 0,
    eP2P_DEVICE_HANGUP_STATUS = 1, /* the application ended the stream; the next fetch ends the session */
    eP2P_DEVICE_CLOSE_STATUS = 2,  /* replaced by a repeat request; its next fetch ends it */
    eP2P_DEVICE_TOP_NUM = 3,
} p2p_device_status_e;

struct avt_chn_info_s;
struct avt_app_info_s;

typedef struct avt_stream_info_s {
    uint8_t running;
    uint8_t first_video; /* talk-back: the first frame of that type is still to come */
    uint8_t first_audio;
    char req_id[EK_AVT_REQ_ID_LEN];
    p2p_device_status_e status;
    p2p_stream_type_e res_type;
    avt_stream_head_s head_info; /* header of the last talk-back frame */
    ek_cm_av_data_info_s av_data_info;
    struct avt_chn_info_s *pre_handle;
    void *buf_handle; /* frame ring (types 0-3) or talk-back unpacking buffer (4) */
    void *aac_convert_handle;
    uint32_t generation; /* changes with every claim of the slot, never 0 */
} avt_stream_info_s;

typedef struct avt_chn_info_s {
    uint32_t channel;
    uint8_t running;
    uint8_t cnt;
    avt_stream_info_s res_info[EK_AVT_STREAM_SLOTS];
    struct avt_app_info_s *pre_handle;
} avt_chn_info_s;

typedef struct avt_app_info_s {
    uint32_t visitor;
    uint8_t running;
    uint8_t cnt;
    uint8_t recving;
    avt_chn_info_s *chn_info;
    char app_peer_name[EK_AVT_PEER_NAME_LEN];
} avt_app_info_s;

typedef struct {
    void *lock;
    avt_app_info_s *app_info;
    int cnt;
    int max_connect_num;
    int max_chn_num;
} avt_p2p_peer_mgmt_s;

extern "C" {

/* 0 or EK_ERR_AVT_MALLOC_BUFFER_FAILED (nothing is left behind). */
int nubra_ek_avt_chn_mgmt_init(int max_connect_num, int max_chn_num);
/* Frees the buffers of running slots and the table. */
void nubra_ek_avt_chn_mgmt_deinit(void);

/* Claims a slot for (peer, channel, res_type); NULL when the table is full or the viewer
 * already runs a stream of that type on the channel. */
avt_stream_info_s *nubra_ek_avt_get_idle_stream(const char *peer, uint32_t channel, int res_type);
/* The app slot claimed for a new peer; NULL when the peer already holds one or none is free. */
avt_app_info_s *nubra_ek_avt_get_idle_app(const char *peer);
/* 0 or EK_ERR_AVT_INPUT_PARAM_NULL (NULL or not a slot of the table). */
int nubra_ek_avt_release_stream_handle(avt_stream_info_s *slot);
int nubra_ek_avt_release_chn_handle(avt_chn_info_s *chn);

/* Lookups match the peer name exactly (as stored: at most 127 characters). */
avt_app_info_s *nubra_ek_avt_get_used_app_by_peer(const char *peer);
avt_app_info_s *nubra_ek_avt_get_used_app_by_id(uint32_t visitor);
avt_chn_info_s *nubra_ek_avt_get_used_chn(avt_app_info_s *app, uint32_t channel);
avt_stream_info_s *nubra_ek_avt_get_used_stream_by_peer(const char *peer, uint32_t channel, int res_type);
avt_stream_info_s *nubra_ek_avt_get_used_stream_by_id(uint32_t visitor, uint32_t channel, int res_type);

/* 0 or EK_ERR_AVT_INPUT_PARAM_NULL; either output may be NULL. */
int nubra_ek_avt_get_channel_by_stream(avt_stream_info_s *slot, uint32_t *channel, uint32_t *visitor);
int nubra_ek_avt_set_recv_status_by_stream(avt_stream_info_s *slot, uint8_t status);
int nubra_ek_avt_get_recv_status_by_stream(avt_stream_info_s *slot, uint8_t *status);

/* The running slots of (channel, res_type) over all viewers, at most max_num. 0, or -1
 * for a NULL array or num. */
int nubra_ek_avt_get_all_used_stream(uint32_t channel, int res_type, avt_stream_info_s **slots, int max_num,
                                     int *num);
/* As above, but hands out a reference to each slot's frame ring (ek_avt_buffer_hold), taken
 * under the table lock: a sender writes into them and drops each, while a stop on another
 * thread may free the slot at any time. */
int nubra_ek_avt_hold_all_stream_buffers(uint32_t channel, int res_type, void **buffers, int max_num,
                                         int *num);

/* Publishes the frame ring of a live or playback slot to senders (NULL unpublishes); 0 or
 * EK_ERR_AVT_INPUT_PARAM_NULL. */
int nubra_ek_avt_set_stream_buffer(avt_stream_info_s *slot, void *ring);
/* Unpublishes the slot's frame ring and hands it (the owner's reference) to the caller. */
void *nubra_ek_avt_take_stream_buffer(avt_stream_info_s *slot);
/* A reference to the frame ring of the running stream (visitor, channel, res_type), taken
 * under the table lock: 0 with *ring held (NULL while the stream has no ring yet), or
 * EK_ERR_AVT_CHN_NOT_EXIT when there is no such stream. */
int nubra_ek_avt_hold_stream_buffer(uint32_t visitor, uint32_t channel, int res_type, void **ring);

/* The slot's status (p2p_device_status_e) under the table lock: the application hangs a
 * stream up from its own threads, the engine thread reads it at every fetch. The _by_id
 * form finds the running slot and sets it in one step (EK_ERR_AVT_CHN_NOT_EXIT when there
 * is none), so a slot reused meanwhile by another session is never marked. */
int nubra_ek_avt_set_stream_status_by_id(uint32_t visitor, uint32_t channel, int res_type, int status);
int nubra_ek_avt_set_stream_status(avt_stream_info_s *slot, int status);
int nubra_ek_avt_get_stream_status(const avt_stream_info_s *slot);

/* 1 while `slot` is a slot of the table, running, and still claimed by the session that
 * got `generation`; else 0. */
int nubra_ek_avt_stream_is_current(const avt_stream_info_s *slot, uint32_t generation);

int nubra_ek_avt_get_app_connect_num(void);
int nubra_ek_avt_get_max_connect_num(void);
avt_p2p_peer_mgmt_s *nubra_ek_avt_get_p2p_mgn(void);

}  // extern "C"

#endif  // EK_AVT_CHN_MGMT_H_
