#ifndef EK_AV_H_
#define EK_AV_H_

/* The audio/video transport toward viewer apps: the application serves its camera
 * streams (live, playback, download), receives talk-back and answers viewer commands
 * through the callbacks of ek_avt_init_parm_s, and hands its encoded frames to
 * ek_avt_send_stream. Every callback runs on the P2P engine thread and must not block
 * for long: the other viewers wait meanwhile. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ek_cm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EK_AVT_MAX_CONNECT_NUM 32

typedef enum {
    EK_AVT_STREAM_TYPE_AUDIO = 0,
    EK_AVT_STREAM_TYPE_VIDEO = 1,
    EK_AVT_STREAM_TYPE_AV = 2,
    EK_AVT_STREAM_TYPE_BUTT = 3,
} ek_avt_stream_type_e;

typedef enum {
    EK_AVT_VIDEO_RES_FL = 0,
    EK_AVT_VIDEO_RES_SD = 1,
    EK_AVT_VIDEO_RES_HD = 2,
    EK_AVT_VIDEO_RES_PB = 3, /* playback */
    EK_AVT_VIDEO_RES_BUTT = 4,
} ek_avt_video_res_type_e;

typedef enum {
    EK_AVT_EVENT_P2P_PEER_READY = 0,
    EK_AVT_EVENT_P2P_PEER_CONNECT_FAIL = 1,
    EK_AVT_EVENT_P2P_PEER_ERROR = 2,
    EK_AVT_EVENT_P2P_PEER_ADDR_CHANGED = 3,
    EK_AVT_EVENT_P2P_WATERMARK_LOW = 4,
    EK_AVT_EVENT_P2P_WATERMARK_WARN = 5,
    EK_AVT_EVENT_P2P_WATERMARK_HIGH = 6,
    EK_AVT_EVENT_P2P_LOCAL_NET_READY = 7,
    EK_AVT_EVENT_P2P_BUTT = 8,
} ek_avt_event_e;

typedef enum {
    EK_AVT_COMMAND_USR_DATA = 0,
    EK_AVT_COMMAND_REQ_STREAM = 1,
    EK_AVT_COMMAND_CHN_NAME = 2,
    EK_AVT_COMMAND_REQ_IFRAME = 3,
    EK_AVT_COMMAND_PLAYBACK_PAUSE = 4,
    EK_AVT_COMMAND_PLAYBACK_RESUME = 5,
    EK_AVT_COMMAND_PLAYBACK_QUERY_MONTH = 6,
    EK_AVT_COMMAND_PLAYBACK_QUERY_DAY = 7,
    EK_AVT_COMMAND_PLAYBACK_SEEK = 8,
    EK_AVT_COMMAND_PLAYBACK_FF = 9,
    EK_AVT_COMMAND_PLAYBACK_SPEED = 10,
    EK_AVT_COMMAND_PLAYBACK_REWIND = 11,
    EK_AVT_COMMAND_PLAYBACK_PROGRESS = 12,
    EK_AVT_COMMAND_QUERY_FILE_LIST = 13,
    EK_AVT_COMMAND_CALL_ANSWER = 14,
    EK_AVT_COMMAND_CALL_HANG_UP = 15,
    EK_AVT_COMMAND_CALL_REJECT = 16,
    EK_AVT_COMMAND_CALL_CANCEL = 17,
    EK_AVT_COMMAND_CALL_BUSY = 18,
    EK_AVT_COMMAND_CALL_TIMEOUT = 19,
    EK_AVT_COMMAND_TYPE_BUTT = 20,
} ek_avt_command_type_e;

typedef enum {
    EK_AVT_DOWNLOAD_STATUS_START = 0,
    EK_AVT_DOWNLOAD_STATUS_RUNNING = 1,
    EK_AVT_DOWNLOAD_STATUS_STOP = 2,
    EK_AVT_DOWNLOAD_STATUS_BUTT = 3,
} ek_avt_download_status_e;

typedef enum {
    EK_AVT_REQUEST_SEND_STREAM = 0,
    EK_AVT_REQUEST_RECV_STREAM = 1,
    EK_AVT_REQUEST_BUTT = 2,
} ek_avt_request_type_e;

typedef enum {
    EK_AVT_DEV_ACCEPT = 0,
    EK_AVT_DEV_REFUSE = 1,
    EK_AVT_DEV_STATUS_BUTT = 10,
} ek_avt_device_status_e;

typedef enum {
    EK_AVT_P2P_LOG_DISABLE = 0,
    EK_AVT_P2P_LOG_ERROR = 1,
    EK_AVT_P2P_LOG_WARN = 2,
    EK_AVT_P2P_LOG_INFO = 3,
    EK_AVT_P2P_LOG_DEBUG = 4,
    EK_AVT_P2P_LOG_VERBOSE = 5,
} ek_avt_p2p_log_level_e;

typedef enum {
    EK_AVT_P2P_NIC_NORMAL = 0,
    EK_AVT_P2P_NIC_NAT_EX = 1,
} ek_avt_p2p_nic_type_e;

typedef enum {
    EK_AVT_P2P_UDP = 0,
    EK_AVT_P2P_TCP = 1,
    EK_AVT_P2P_AUTO = 2,
} ek_avt_p2p_tp_type_e;

/* Arguments of the command callback. */
typedef struct {
    const char *user_args;          /* points into the request text, runs to its end */
    const char *requester;          /* likewise */
    ek_cm_time_fragment_s *pb_time; /* playback only, else NULL */
} ek_avt_req_stream_info_s;

typedef struct {
    const char *src;
    uint32_t src_len;
    ek_cm_memory_s dst; /* the reply, filled by the application */
} ek_avt_usr_data_parm_s;

typedef struct {
    ek_avt_request_type_e request_type;
    ek_avt_device_status_e request_result;
} ek_avt_req_stream_param_s;

typedef struct {
    ek_cm_memory_s name;
    uint8_t is_online;
} ek_avt_chn_name_param_s;

typedef struct {
    uint32_t inst_net_rate;
    uint32_t ave_sent_rate;
    uint64_t sum_sent_acked;
    uint32_t link_mode;
} ek_p2p_send_stats_s;

/* The application's callbacks. visitor is the viewer slot, channel the channel the viewer
 * asked for, res the stream's resolution (EK_AVT_VIDEO_RES_*).
 *
 * A live or playback stream starts with get_av_enc_info, then start_real_play, then the
 * command callback with EK_AVT_COMMAND_REQ_IFRAME (args NULL): the viewer decodes nothing
 * before a key frame, so the encoder is to give one now. */
/* Fill info with the stream's format. 0 or more: the stream exists; negative (no such
 * channel or resolution): the viewer is refused at once (HTTP status 500) and nothing more
 * is called for this stream. */
typedef int (*ek_avt_get_av_enc_info_fn)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                                         ek_cm_av_data_info_s *info);
/* From now on send the stream's frames. 0 or more: started; negative: the viewer is refused
 * at once (HTTP status 500), the stream was never started and gets no stop_real_play. */
typedef int (*ek_avt_start_real_play_fn)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                                         ek_avt_req_stream_info_s *req);
/* The stream ended: stop sending to it. Its result is not used. */
typedef int (*ek_avt_stop_real_play_fn)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res);
/* stream_type: EK_AVT_STREAM_TYPE_AUDIO or _VIDEO; info: the format of the received stream.
 * Its result is not used (the talk-back goes on; drop what recv_stream gets to ignore it). */
typedef int (*ek_avt_start_recv_stream_fn)(uint32_t visitor, uint32_t channel,
                                           ek_avt_stream_type_e stream_type, ek_cm_av_data_info_s *info);
/* stream_type EK_AVT_STREAM_TYPE_AV: the talk-back ended. Its result is not used. */
typedef int (*ek_avt_stop_recv_stream_fn)(uint32_t visitor, uint32_t channel,
                                          ek_avt_stream_type_e stream_type);
/* stream: ek_cm_aenc_stream_s* (audio) or ek_cm_venc_stream_s* (video) with one pack, lent
 * for the call. Its result is not used. */
typedef int (*ek_avt_recv_stream_fn)(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e stream_type,
                                     void *stream);
/* Kept in the record but not called: user commands reach the command callback. */
typedef int (*ek_avt_recv_user_data_fn)(uint32_t visitor, uint32_t channel, const char *data, uint32_t len,
                                        ek_cm_memory_s *reply);
typedef void (*ek_avt_notify_fn)(ek_avt_event_e event, uint32_t visitor, uint32_t channel,
                                 ek_avt_video_res_type_e res);
/* A viewer command; args as the command type says. Negative: the viewer is answered status 407
 * (the camera failed); otherwise the result is the command's status (see the command's
 * record). EK_AVT_COMMAND_REQ_IFRAME: make the encoder give a key frame; the result is not
 * used. */
typedef int (*ek_avt_recv_command_fn)(ek_avt_command_type_e command, uint32_t visitor, uint32_t channel,
                                      ek_avt_video_res_type_e res, void *args);
/* START (args ek_cm_download_param_s*): negative refuses the download. RUNNING (args
 * ek_cm_memory_s* to fill): an empty buffer ends it. STOP (args NULL): it ended. The result
 * of RUNNING and STOP is not used. */
typedef int (*ek_avt_download_file_fn)(ek_avt_download_status_e status, uint32_t visitor, uint32_t channel,
                                       void *args);
typedef void (*ek_avt_get_peer_outer_net_fn)(uint32_t visitor, uint32_t channel, const char *outer_net);

/* The watermarks of a viewer's backlog in bytes (low < warn < high): what its frame ring holds,
 * the P2P library's buffers and the socket's together. Past warn and high the WATERMARK_WARN and
 * WATERMARK_HIGH events come (WATERMARK_LOW once it is back under low), and past high a live
 * viewer's ring drops its oldest frames up to the next key frame, so a viewer on a thin link stays
 * live. enable false: no events; the P2P library's default marks still apply to the drops. */
typedef struct {
    size_t low_mark;
    size_t warn_mark;
    size_t high_mark;
    bool enable;
} congestion_ctrl_s;

typedef struct {
    uint8_t time_inter_s;
    uint8_t max_attempt_num;
} p2p_keep_alive_s;

typedef struct {
    ek_avt_p2p_log_level_e log_level;
    const char *log_file_path; /* a directory; NULL: no log file */
    uint32_t log_file_size;    /* bytes */
    uint32_t mtu_size;
    ek_avt_p2p_nic_type_e nic_type;
    uint32_t sender_interval_ms;
    uint32_t keepalive_interval_s;
    uint32_t access_retry_times;
    ek_avt_p2p_tp_type_e protocol;
    const char *proxy_ip;
    uint32_t proxy_port;
    int thread_policy;
    int thread_priority;
} p2p_init_params_s;

/* The camera on the local network: local_addr (when not empty) is the LAN information text
 * the P2P library keys LAN viewers' streams with, and trans_port (when above 0) its local TCP
 * port; both are handed to the library at every start, restarts included. */
typedef struct {
    int probe_port;
    int trans_port;
    char local_addr[64];
    const char *vendor_id;
    const char *device_id;
} local_net_info_s;

/* Copied by ek_avt_init: the application may discard its own copy afterwards. */
typedef struct {
    uint32_t max_frame_size;  /* the largest frame in KiB; each stream's ring holds twice that */
    uint32_t max_connect_num; /* viewer slots, 1 to 32 */
    ek_avt_get_av_enc_info_fn ek_avt_get_av_enc_info_cb;     /* a stream starts: fill its format */
    ek_avt_start_real_play_fn ek_avt_start_real_play_cb;     /* from now on send frames */
    ek_avt_stop_real_play_fn ek_avt_stop_real_play_cb;       /* the stream ended */
    ek_avt_start_recv_stream_fn ek_avt_start_recv_stream_cb; /* talk-back: first frame of a type */
    ek_avt_stop_recv_stream_fn ek_avt_stop_recv_stream_cb;   /* talk-back ended */
    ek_avt_recv_stream_fn ek_avt_recv_stream_cb;             /* one talk-back frame */
    ek_avt_recv_user_data_fn ek_avt_recv_user_data_cb; /* kept; user commands reach ek_avt_recv_command_cb */
    ek_avt_notify_fn ek_avt_notify_cb;                 /* P2P events */
    ek_avt_recv_command_fn ek_avt_recv_command_cb;     /* viewer commands */
    ek_avt_download_file_fn ek_avt_download_file_cb;   /* file downloads */
    ek_avt_get_peer_outer_net_fn ek_avt_get_peer_outer_net_cb; /* a send session starts */
    congestion_ctrl_s congestion;
    p2p_keep_alive_s p2p_keep_alive;
    p2p_init_params_s p2p_init_params;
    local_net_info_s net_info;
} ek_avt_init_parm_s;

/* 0, EK_ERR_AVT_INIT_PRM_NULL, EK_ERR_AVT_INIT_PRM_RANGE, EK_ERR_AVT_FAILED (already
 * initialised, or the P2P library did not start), EK_ERR_AVT_MALLOC_BUFFER_FAILED. A failed
 * init leaves nothing running. */
int ek_avt_init(ek_avt_init_parm_s *parm);
int ek_avt_exit(void);

/* Hands one record of encoded frames to the stream (visitor, channel, res): an
 * ek_cm_aenc_stream_s* (audio), ek_cm_venc_stream_s* (video) or ek_cm_avenc_stream_s* (AV:
 * audio, then video; the result is the video's).
 *
 * What the viewer gets (one FLV stream, live view and playback alike):
 * - The packs of a video record are one frame (all with the frame's PTS): parameter sets,
 *   SEI and slices handed over apart make one access unit, one tag; it is a key frame when
 *   one of its packs is EK_CM_FRAME_TYPE_I. Packs of one frame sent in separate calls make a
 *   tag each (parameter sets alone make none once the viewer has them).
 * - Tag timestamps are the PTS in ms, cut to 32 bits. Times may start again (an encoder
 *   restart, a playback seek backwards): never refused, the tags' timestamps carry on one
 *   frame after the last (the audio keeping its offset to the video), so they never fall. A
 *   jump ahead (a pause, a gap between recordings) is kept: the tags jump with it.
 * - B-frames (pictures sent in decode order, their PTS going back and forth): the tag's
 *   timestamp is a decode time derived from the arrival order, delayed by the reorder depth
 *   the SPS declares (H.264 max_num_reorder_frames, H.265 sps_max_num_reorder_pics) or, when
 *   it declares none, by the depth learned from the frames; the composition time is PTS minus
 *   it, negative for the few pictures of the first GOP while an undeclared depth is learned.
 * - Tags go out in time order: audio pushed ahead of the pictures of its time waits for them
 *   (with B-frames, for their decode times, about the reorder depth). PCM and G.711 audio is converted to
 * AAC, which the encoder gives out three frames late; each AAC frame keeps the time of its samples, and the
 * video waits for it: the stream is delayed by about four audio frames (8 kHz: 0.5 s, 16 kHz: 0.26 s), and
 * those frames are copied while they wait. onMetaData names AAC. ek_avt_send_finish_stream hands on what
 * still waits (the converter drained).
 *
 * 0 (also when the stream has no ring yet, the audio encoder only took the frame in, or the
 * frame waits for the other track; a frame that waited and then finds the ring full is
 * lost), EK_ERR_AVT_INPUT_PARAM_NULL, EK_ERR_AVT_INPUT_PARAM_INVAILD (also: conversion
 * failed), EK_ERR_AVT_CHN_NOT_EXIT (no such stream), EK_ERR_AVT_INIT_PRM_RANGE (more than 8
 * packs, bad audio type, an empty pack), EK_ERR_AVT_NEED_IDR_FRAME (a P-frame before the
 * stream's first key frame), EK_ERR_AVT_REQ_CHN_BUSY (the viewer's ring is full), or the
 * first of these over the packs. */
int ek_avt_send_stream(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                       ek_avt_stream_type_e stream_type, void *stream);
/* Ends the stream at the viewer's next fetch. */
int ek_avt_send_finish_stream(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res);
/* Tell the viewer that the call was hung up / the talk-back is to stop; block up to 2 s.
 * The viewer's "status" value, EK_ERR_AVT_SEND_DATA_TIMEOUT, EK_ERR_AVT_FAILED,
 * EK_ERR_AVT_CHN_NOT_EXIT, or -1 for a reply without status. */
int ek_avt_send_finish_stream_msg(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res);
int ek_avt_recv_finish_stream_msg(uint32_t visitor);
/* Ends the viewer's talk-back on the channel. */
int ek_avt_recv_finish_stream(uint32_t visitor, uint32_t channel);
int ek_avt_get_send_stream_status(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                                  ek_p2p_send_stats_s *stats);
/* Bytes waiting in the P2P send buffer of the stream; 0 when there is no such stream. */
size_t ek_avt_get_send_stream_buf(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res);
/* Sends msg to the viewer and waits up to timeout_ms for its reply: *recv_len is the
 * capacity of recv_buf in, the reply length out (0 on failure). 0,
 * EK_ERR_AVT_INPUT_PARAM_NULL, EK_ERR_AVT_INPUT_PARAM_INVAILD, EK_ERR_AVT_CHN_NOT_EXIT,
 * EK_ERR_AVT_SEND_DATA_TIMEOUT, EK_ERR_AVT_FAILED. */
int ek_avt_send_command(uint32_t visitor, const char *msg, uint32_t msg_len, char *recv_buf,
                        uint32_t *recv_len, uint32_t timeout_ms);
/* The P2P payload size for the MTU (clamped to 500..1200). */
int ek_avt_set_mtu(uint32_t mtu);
int ek_avt_get_mtu(void);
/* This device's P2P information text, NULL before init or before it is known. */
const char *ek_avt_get_peerinfo(void);

#ifdef __cplusplus
}
#endif

#endif /* EK_AV_H_ */
