#ifndef EKORA_CLOUD_STORAGE_EK_CS_H_
#define EKORA_CLOUD_STORAGE_EK_CS_H_

/* Public records and callbacks of cloud recording. */

#include <stddef.h>
#include <stdint.h>

#include "ekora/video_sdk/ek_cm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CS_SINGLE_CH = 0,
    CS_MULTI_CH1 = 1,
    CS_MULTI_CH2 = 2,
    CS_MULTI_CH3 = 3,
    CS_CH_NUM = 4
} ek_cs_chn_e;

typedef enum { EK_CS_FORMAT_TS = 0, EK_CS_FORMAT_FMP4 = 1 } ek_cs_format_e;

typedef enum {
    CS_TYPE_NONE = 0,
    CS_TYPE_FULL_TIME = 1, /* continuous recording */
    CS_TYPE_EVENT = 2      /* recording only around events */
} ek_cs_type_e;

typedef enum {
    CS_EVENT_VIDEO_REQ = 0,       /* reported once its video and picture are done */
    CS_EVENT_PIC_REQ = 1,         /* once its picture is done */
    CS_EVENT_VIDEO_OR_PIC_REQ = 2 /* once either is usable */
} ek_cs_event_report_opt_e;

typedef enum { EK_CS_UPLOAD_OK = 0, EK_CS_UPLOAD_ERR = 1 } ek_cs_upload_state_e;

typedef enum { CS_AI_TYPE_CLOSE = 0, CS_AI_TYPE_FALL_DETECT = 1 } ek_cs_ai_type_e;

typedef enum {
    EK_CS_AV_UPLOAD_CONNECT_FAIL = 0,
    EK_CS_AV_UPLOAD_CONNECT_RECOVER = 1,
    EK_CS_AV_UPLOAD_STATE_MSG = 2, /* payload: ek_cs_upload_info_s */
    EK_CS_AV_UPLOAD_WATERMARK_LOW = 3,
    EK_CS_AV_UPLOAD_WATERMARK_WARN = 4,
    EK_CS_AV_UPLOAD_WATERMARK_HIGH = 5,
    EK_CS_DURO_SERVICE_WRONG = 6,
    EK_CS_MSG_BUTT = 7
} ek_cs_notify_msg_type_e;

typedef struct {
    size_t low_mark; /* bytes */
    size_t warn_mark;
    size_t high_mark;
    int8_t enable; /* watermark notices only when non-zero */
} ek_cs_congestion_ctrl_s;

typedef struct {
    ek_cs_chn_e channel_id;
    uint32_t u32MaxGopSize; /* bytes of the ring holding packed recording until upload; no frames from before
                               an event */
    ek_cs_congestion_ctrl_s congestion_cfg;
    ek_cm_av_data_info_s av_fmt;
    ek_cs_format_e cs_fmt;
    ek_cs_event_report_opt_e event_report_opt;
} ek_cs_channel_params_s;

typedef struct {
    int cs_switch; /* non-zero when the plan is switched on */
    int cs_days;   /* days of storage */
    ek_cs_type_e cs_type;
} ek_cs_balance_info_s;

typedef struct {
    int32_t result_code; /* 0 the event's final report was sent, 1 it was not */
    int32_t event_id;
    uint32_t start_time_s;
    uint32_t end_time_s;
} ek_cs_event_result_info;

typedef struct {
    uint64_t utc_sec_a;
    uint64_t utc_sec_b;
    uint64_t pts_ms_a;
    uint64_t pts_ms_b;
    uint32_t frame_seq_a;
    uint32_t frame_seq_b;
    uint32_t upload_size;
    uint32_t total_size;
    ek_cs_upload_state_e state;
} ek_cs_upload_slice_info_s;

typedef struct {
    ek_cs_upload_slice_info_s slice_info[10];
    int32_t num;
} ek_cs_upload_info_s;

typedef union {
    ek_cs_upload_info_s *av_result_info; /* for EK_CS_AV_UPLOAD_STATE_MSG only */
} ek_cs_notify_msg_data;

typedef struct {
    int (*ek_cs_push_stream_start_cb)(int channel);
    int (*ek_cs_push_stream_stop_cb)(int channel);
    void (*ek_cs_ai_service_notify_cb)(int channel, uint32_t type, uint64_t value);
    int (*ek_cs_event_capture_picture_cb)(int channel, int32_t event_id, uint8_t **picture, int32_t *length);
    int (*ek_cs_event_picture_result_cb)(int channel, uint8_t **picture, int32_t result);
    int (*ek_cs_event_report_result_cb)(int channel, ek_cs_event_result_info *info);
    int (*ek_cs_notify_cb)(int channel, ek_cs_notify_msg_type_e type, ek_cs_notify_msg_data *data);
    void (*ek_cs_get_balance_cb)(int channel, int8_t *valid, ek_cs_balance_info_s *info, int32_t reserved);
} ek_cs_init_func_cb_s;

typedef struct {
    int channel_num;
    ek_cs_init_func_cb_s func_cb;      /* copied at init */
    ek_cs_channel_params_s *ch_params; /* channel_num sets, copied at init */
} ek_cs_init_parm_s;

/* Every function that takes a channel refuses one above 3 with -605 (EK_ERR_CS_PRM_NOT_AVAILABLE).
 * Results are 0 or a negative EK_ERR_CS_* code of ekora/video_sdk/ek_err.h. */

/* Starts cloud recording: checks the record, queries each channel's plan, builds the channels
 * and starts the threads. -610 while already working; -605 for a parameter set or callback
 * table that does not pass; -608 when the plan or the upload credentials cannot be had. */
int ek_cs_init(ek_cs_init_parm_s *param);
/* Closes the open segments and waits for their upload and report (EK_SET_CS_EXIT_UPLOAD_WAIT_MS
 * at most; a gateway request made near or after that gets 3 s more at most), terminates every
 * channel's span at once, stops the threads and frees everything init built; 0. */
int ek_cs_exit(void);

/* Event times: 0 is now, 1 to 299 that many seconds ago, larger values absolute seconds.
 * Stream times (the span of the event's video) take the same reading. */
int ek_cs_event_start(ek_cs_chn_e channel, int32_t event_id);
int ek_cs_event_stop(ek_cs_chn_e channel, int32_t event_id);
int ek_cs_event_start_ext(ek_cs_chn_e channel, int32_t event_id, uint32_t event_start_s,
                          uint32_t stream_start_s);
int ek_cs_event_stop_ext(ek_cs_chn_e channel, int32_t event_id, uint32_t event_stop_s,
                         uint32_t stream_stop_s);
/* Uploads one picture and reports the event at once, without recording; event time 0 is now.
 * The picture stays the caller's. */
int ek_cs_event_directly_report(ek_cs_chn_e channel, int32_t event_id, uint32_t event_time_s,
                                uint8_t *picture, int32_t length);
/* The channel's plan: from the cached answer (timeout 0) or after a fresh query. */
int ek_cs_get_balance_info(ek_cs_chn_e channel, ek_cs_balance_info_s *info, uint32_t timeout_s);
/* Asks the cloud to release this device's cloud-storage resources. */
int ek_cs_resource_destroy(uint32_t timeout_ms);
/* Object-storage send and answer time-outs; either 0 gives -602. */
int ek_cs_set_trans_time(uint32_t upload_timeout_ms, uint32_t reply_timeout_ms);
/* How long a stopped event waits for its video and picture; 0 gives -602. */
int ek_cs_set_event_report_timeout(uint32_t timeout_ms);
/* Kept for the interface; they do nothing and return 0. */
int ek_cs_set_ai_process(ek_cs_chn_e channel, int32_t event_id, ek_cs_ai_type_e type, void *arg);
int ek_cs_get_ai_process(ek_cs_chn_e channel, int32_t event_id, ek_cs_ai_type_e *type, void *arg);

/* Copies one frame into the channel's recording; `pack` is an ek_cm_aenc_pack_s* for audio and
 * an ek_cm_venc_pack_s* for video. 0 or a negative EK_ERR_CS_* code.
 *
 * - A segment starts at a video key frame: pictures before it are refused with
 *   EK_ERR_CS_NEED_IDR_FRAME, audio waits for it (copied; at most 1 s) and what ends before
 *   the key frame is shown is not recorded.
 * - A frame handed over in packs (parameter sets, SEI, slices) is pushed pack by pack, one
 *   call each, with the frame's PTS, in a row, every pack of a key frame marked
 *   EK_CM_FRAME_TYPE_I: they make one PES (TS) or one sample (fMP4).
 * - Times that start again (an encoder restart, the media of a new event) or jump more than
 *   5 s ahead are re-based to carry on the channel's timeline, and the segment is cut at
 *   that key frame. A segment's reported start is the cloud time of its first frame, its
 *   span the media it holds (earliest to latest picture, and one frame).
 * - B-frames carry decode times derived from the arrival order (see ek_avt_send_stream):
 *   PTS and DTS in TS, composition offsets in fMP4. A picture shown before a decode time
 *   already given out (only while an undeclared reorder depth is learned) cannot be carried
 *   in TS: refused with EK_ERR_CS_INIT_PRM_RANGE; fMP4 carries it.
 * - PCM and G.711 audio is converted to AAC; the video waits for the converted audio of its
 *   time (copied while it waits, about four audio frames), so that a cut leaves every audio
 *   frame in its segment; the end of an event drains the converter into the last segment.
 *   A frame that waited reports its failure in the log only. */
int ek_cs_push_stream(ek_cs_chn_e channel, ek_cm_stream_type_e type, void *pack);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_CLOUD_STORAGE_EK_CS_H_ */
