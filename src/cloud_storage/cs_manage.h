// State of cloud recording shared by the recording controller, the communication thread,
// the event slots and the gateway messages: one controller record with four channels.
#ifndef CLOUD_STORAGE_CS_MANAGE_H_
#define CLOUD_STORAGE_CS_MANAGE_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "ekora/cloud_storage/cs_muxer.h"
#include "ekora/cloud_storage/cs_ring_buffer.h"
#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "ekora/video_sdk/sta_list.h"
#include "cs_wake.h"
#include "duro_types.h"
#include "utils_httpc.h"

#define CS_CHANNEL_MAX 4
#define CS_TOKEN_LEN 44 /* client tokens and request ids are compared over this many bytes */
#define CS_MSG_LIST_NUM 10
#define CS_EVENT_SLOT_NUM 10

typedef enum {
    EK_CS_IDLE_STATUS = 0,
    EK_CS_INIT_FAILED = 1,
    EK_CS_WORKING_STATUS = 2,
    EK_CS_PRE_EXIT_STATUS = 3,
    EK_CS_PRE_EXIT_DONE_STATUS = 4,
    EK_CS_EXITING_STATUS = 5,
    EK_CS_FINISH_EXIT_STATUS = 6
} cs_work_status_e;

typedef enum {
    EK_CS_BALANCE_STOP_NONE = 0,
    EK_CS_BALANCE_RUN_FULLTIME = 1,
    EK_CS_BALANCE_RUN_EVENT = 2
} cs_balance_status_e;

// Credentials are cloud seconds; `url` is the host format filled with bucket and region.
typedef struct {
    int32_t useable;
    char storage_bucket[128];
    char storage_region[32];
    char storage_path[128];
    char secret_id[128];
    char secret_key[128];
    char token[1536];
    char session_key[768];
    char stream_name[128];
    char url[256];
    uint64_t expires_utc;
} duro_upload_video_info_s;

typedef struct {
    int32_t useable;
    char storage_bucket[128];
    char storage_region[32];
    char storage_path[128];
    char secret_id[128];
    char secret_key[128];
    char token[768];
    char url[256];
    uint64_t expires_utc;
} duro_upload_init_mp4_info_s;

typedef struct {
    pthread_mutex_t lock;
    int32_t useable;
    char storage_bucket[128];
    char storage_region[32];
    char storage_path[128];
    char secret_id[128];
    char secret_key[128];
    char token[1536];
    char url[256];
    uint64_t expires_utc;
} duro_upload_image_info_s;

typedef enum {
    CS_HTTP_NONE = 0,
    CS_HTTP_INVAILD = 1,
    CS_HTTP_IDLE = 2,
    CS_HTTP_WORK = 3,
    CS_HTTP_NEED_UPDATE = 4,
    CS_HTTP_UPDATE_DONE = 5
} cs_http_status_e;

typedef struct {
    pthread_mutex_t lock;
    cs_http_status_e en_status;
    HTTPClient httpc;
} cs_http_manage;

typedef enum {
    CS_MSG_STATE_IDLE = 0,
    CS_MSG_STATE_WAIT_RESP = 1,
    CS_MSG_STATE_RESP_OK = 2,
    CS_MSG_STATE_RESP_TIMEOUT = 3,
    CS_MSG_STATE_FAIL = 4
} cs_msg_state_e;

typedef struct {
    int64_t start; /* s */
    int64_t stop;
    int8_t chl_index;
    int8_t retrycount;
    int8_t is_report_end; /* the segment was closed because the stream stopped */
    char token[CS_TOKEN_LEN];
    cs_msg_state_e state;
    /* A stored segment is reported until the gateway takes it or the credentials it was stored
     * with expire (cloud s); sends are spaced by a jittered back-off (cloud ms). */
    uint64_t expires_utc;
    uint64_t retry_at_ms;
} cs_report_msg;

typedef struct {
    int64_t start; /* s */
    int64_t stop;
    int8_t chl_index;
    int8_t retrycount;
    char token[CS_TOKEN_LEN];
    cs_msg_state_e state;
} cs_ternimate_msg;

typedef enum {
    IMG_NONE = 0,
    IMG_NEED_UPLOAD = 1,
    IMG_UPLOAD = 2,
    IMG_FINISH = 3,
    IMG_ABNORMAL = 4,
    IMA_PRO_DONE = 5
} event_pic_state_e;

typedef struct {
    int32_t id;
    int8_t is_use;
    int8_t event_flag;
    int8_t msg_report_flag;
    int64_t start_time; /* cloud s */
    int64_t stop_time;
    char pic_name[128];
    uint8_t *pic;
    int32_t pic_size;
    int32_t pic_up_size;
    event_pic_state_e pic_state;
    HTTPClient httpc;
    int64_t stream_start_time;
    int64_t stream_end_time;
    Timer end_timer;
    /* Object name of the picture below the storage path: unique per event, so that two
     * events of the same second keep their own pictures. */
    char pic_obj[64];
    /* Stream seconds of the event's span held by reported segments, and the hull of the spans
     * of its frames refused (flag 0x40): an event is reported with the part it holds. */
    int64_t held_a, held_b;
    int64_t lost_a, lost_b;
} cs_event_info_s;

typedef struct {
    pthread_mutex_t lock;
    uint8_t channel_id;
    uint32_t report_timeout_ms;
    uint64_t first_stream_steart_sec;
    duro_upload_image_info_s duro_image_info;
    duro_upload_image_info_s duro_simple_image_info;
    cs_event_info_s *upload_pic_event;
    cs_event_info_s event_info_list[CS_EVENT_SLOT_NUM];
} cs_event_manage_s;

typedef enum {
    SUSPEND_INVALID = 0,
    SUSPEND_TEMPORARY = 1, /* no frame for 30 s */
    SUSPEND_PERPETUAL = 2  /* the stream was stopped */
} stream_suspend_type_e;

typedef enum {
    HTTP_NONE = 0,
    HTTP_GET_STATUS = 1,
    HTTP_SET_STATUS = 2,
    HTTP_CHECK_DISCONNECT = 3
} cs_http_opt_e;

/* Segment clock: recording time runs `shift_ms` from the wall clock until PTS and wall time
 * agree, then it follows the wall clock. */
typedef struct {
    int32_t is_real_time;
    int32_t shift_sec;
    int32_t shift_ms;
    int32_t frame_count;
    int32_t duration_ms; /* sum of video PTS steps */
    int32_t delta_pts;
    uint64_t last_pts_ms;
    struct {
        uint64_t start_sec;
        uint64_t stop_sec;
        uint64_t start_ms;
        uint64_t stop_ms;
        int32_t duration_ms;
    } rt_clock;
} pts_clock;

typedef enum {
    UPLOAD_IDLE = 0,
    UPLOAD_NEW = 1,
    UPLOAD_DOING_NEW = 2,
    UPLOAD_RUN = 3,
    UPLOAD_DOING_RUN = 4,
    UPLOAD_FINISH = 5,
    UPLOAD_DOING_FINISH = 6,
    UPLOAD_WAIT_RESP = 7,
    UPLOAD_DOING_WAIT_RESP = 8,
    UPLOAD_RENAME = 9,
    UPLOAD_DOING_RENAME = 10,
    UPLOAD_CLEANUP = 11,
    UPLOAD_DOING_CLEANUP = 12,
    UPLOAD_STATE_ERROR = 13
} upload_state_e;

/* A segment boundary from the push path to the upload threads. */
typedef struct {
    upload_state_e state; /* UPLOAD_NEW or UPLOAD_FINISH */
    stream_suspend_type_e suspend_type;
    int32_t enable_discard; /* 1: the closing data is freed from the ring even when its upload fails */
    cs_mux_file_info mux_file_info; /* with FINISH */
} msg_push_to_upload_s;

#define CS_PUSH_QUEUE_NUM 16
#define CS_RENAME_QUEUE_NUM 16
#define CS_UPLOAD_SLICE_NUM 10
#define CS_GATED_AUDIO_NUM 128 /* over the 1 s of audio the gate holds at most */
#define CS_UPLOAD_SLOT_NUM 2
#define CS_CACHE_NAME_NUM 8

/* One upload slot: the chunked PUT of one segment into a temporary object. */
typedef struct {
    pthread_mutex_t lock; /* guards up_state */
    upload_state_e up_state;
    stream_suspend_type_e suspend_type; /* from the FINISH message */
    int32_t enable_discard;             /* from the FINISH message */
    int32_t uploaded_size;              /* bytes of this segment sent so far */
    cs_http_manage upload_httpc_m;
    cs_mux_file_info mux_file_info; /* from the FINISH message */
    char cache_name[16];            /* "cache_%d.tmp" */
    nubra_duro_params duro_params;  /* the credentials the upload was opened with */
    /* Set when the upload started over from a later key frame: the object holds the segment
     * from that frame on, and what came before it was lost. */
    int32_t restarted;         /* 1: from the key frame below; 2: from no key frame (nothing playable) */
    uint64_t restart_pts;      /* the key frame's PTS */
    uint32_t restart_seq;      /* its sequence */
    int32_t restart_dropped;   /* the segment's bytes not in the object */
    uint64_t seg_start_ms;     /* from the segment's NEW: when it began */
    uint64_t cred_expires_utc; /* expiry of the credentials the upload was opened with */
    char etag[64];             /* the storage's answer to the upload: its object's ETag */
    /* An upload the storage did not let open is tried again after a jittered back-off. */
    int32_t open_failures;  /* in a row */
    Timer open_retry_timer; /* the next try not before it expires */
} uploading_info;

/* A finished upload handed to the communication thread for its copy and report. */
typedef struct {
    int32_t upload_size;
    cs_mux_file_info mux_file_info;
    char cache_name[32];
    duro_meta_info meta_info;
    stream_suspend_type_e suspend_type;
    nubra_duro_params duro_params;
    /* The stored temporary object stays after a failed copy: the copy is tried again before
     * the segment is given up. */
    int32_t copy_tries;        /* failed copies so far */
    Timer copy_retry_timer;    /* the next try not before it expires */
    uint64_t cred_expires_utc; /* of duro_params */
    char etag[64];             /* of the uploaded object: the copy must be of that one */
} msg_upload_to_rename_s;

typedef enum {
    CS_UPLOAD_OK = 0,
    CS_UPLOAD_HTTP_ERR = 1,
    CS_UPLOAD_RESP_ERR = 2,
    CS_UPLOAD_RENAME_ERR = 3,
    CS_UPLOAD_OTHER_ERR = 4,
    CS_UPLOAD_WAIT_REPORT = 5
} cs_upload_state_internal;

/* One slice result for the application. */
typedef struct {
    uint64_t msg_time; /* cloud s when it was added */
    cs_upload_state_internal state;
    ek_cs_upload_slice_info_s state_info;
} cs_upload_info_internal;

#define CS_I_FRAME_MAX 10

/* Ring positions where recent key frames begin, oldest first. */
typedef struct {
    int32_t head;
    int32_t tail;
    int32_t used;
    pthread_mutex_t lock;
    int32_t i_frame_pos[CS_I_FRAME_MAX];
    /* The key frame's own PTS and sequence: an upload started over from it reports its span
     * from there. */
    uint64_t i_frame_pts[CS_I_FRAME_MAX];
    uint32_t i_frame_seq[CS_I_FRAME_MAX];
} frame_info;

typedef struct {
    uint64_t terminal_start; /* s: reported video not yet closed by a terminate message */
    uint64_t terminal_end;
    Timer terminal_upload_timer;
    cs_http_manage copy_httpc_m;
    pthread_mutex_t duro_video_lock;
    duro_upload_video_info_s duro_video_info;
    pthread_mutex_t duro_init_mp4_lock;
    duro_upload_init_mp4_info_s duro_init_mp4_info;
    char init_mp4_file_name[32];
    char init_mp4_full_url[192];
    uint32_t is_init_mp4_upload;
    int32_t meta_seq_count;
    char meta_shiftduration_buf[16];
    pts_clock cut_timer;
    Timer video_push_timer;
    frame_info i_frame_list;
    sta_list mq_push_to_upload; /* CS_PUSH_QUEUE_NUM msg_push_to_upload_s */
    /* The channel's frames on their way to the packer: AAC converter, the channel's timeline
     * (restarts re-based, decode times) and the two tracks in time order (ek_av_order.h). */
    void *av_order;
    cs_rb_handle *mux_rb_handle;
    void *mux_pack_handle;
    /* Held by the push path and by suspend and packer re-creation, which run on other threads
     * and must not meet a frame halfway through the packer. */
    pthread_mutex_t push_lock;
    /* Set at start and by suspend: the next segment opens only at a video key frame, so that
     * every segment begins with a picture a player can decode. */
    uint8_t wait_key_frame;
    uint32_t ring_refused; /* frames refused for a full ring since the gap began */
    /* The first of them: a pusher that waits for room hands the same frame again, and then
     * nothing is missing. */
    int32_t ring_refused_type;
    uint64_t ring_refused_pts;
    /* Frames refused since the ring was told full, and the kind of the first: the ring is told
     * free again once a frame of that kind fits, not when a smaller one of the other kind does
     * (a full ring takes audio between the video frames it refuses). */
    uint32_t ring_full_refused;
    int32_t ring_full_type;
    uint32_t cut_postponed; /* key frames past the cut time while the boundary queue had no room */
    /* Frames refused since the last one taken (a full ring, the wait for a key frame after
     * it, a frame the packer could not take): told to the application as a failed slice of
     * their span once frames are taken again, or at the suspend. */
    struct {
        uint32_t frames;
        uint8_t others;      /* a refused frame other than the first one (not only a retry) */
        uint8_t any_video;   /* the pts and seq fields are of video frames */
        uint8_t first_video; /* the first one refused */
        uint64_t first_pts;
        uint64_t from_ms, to_ms; /* the segment clock's ms of the first and the last */
        uint64_t pts_a, pts_b;
        uint32_t seq_a, seq_b;
    } refused;
    /* Audio pushed while the order's gate is shut (until a key frame goes into a segment):
     * the segment clock of each push, so that audio the gate drops is told failed at the
     * time it came. */
    uint8_t audio_gated;
    uint32_t gated_next;
    struct {
        uint64_t pts, at_ms;
    } gated[CS_GATED_AUDIO_NUM];
    uint32_t low_mark, warn_mark, high_mark;
    uint8_t upload_connect_normal;
    uint8_t warn_mark_flag, high_mark_flag;
    sta_list mq_upload_to_rename; /* CS_RENAME_QUEUE_NUM msg_upload_to_rename_s */
    sta_list upload_slice_info;   /* CS_UPLOAD_SLICE_NUM cs_upload_info_internal */
    /* Guards the tokens of the report and terminate messages and their reuse: the gateway's
     * answers look messages up by token on the event loop's thread while this side renews them. */
    pthread_mutex_t msg_lock;
    /* Under msg_lock: the hull of the failed spans the slice queue had no room for, told to
     * the application with the next slice results rather than not at all. */
    uint8_t overflow_failed;
    uint64_t overflow_a_ms, overflow_b_ms;
    sta_list cs_report_msg_list;    /* CS_MSG_LIST_NUM cs_report_msg */
    sta_list cs_terminate_msg_list; /* CS_MSG_LIST_NUM cs_ternimate_msg */
    uploading_info upload_info[CS_UPLOAD_SLOT_NUM];
    /* Shared by every upload thread and the communication thread: changed atomically. */
    int32_t next_up_info_index;
    int32_t skip_count;
    /* 1 + the slot that took the open segment's NEW, 0 while every NEW taken has its FINISH:
     * what the next boundary must be is checked, not assumed. Under both slot locks. */
    int32_t open_boundary_slot;
    uint8_t cache_name_index; /* bit n: "cache_<n>.tmp" in use */
} cs_video_manage_s;

typedef struct {
    uint8_t chl_id;
    uint8_t is_enabled;
    cs_balance_status_e balance_type;
    cs_mux_func_s mux_func;
    ek_cs_channel_params_s chl_params;
    cs_event_manage_s event_manage;
    cs_video_manage_s video_manage;
} cs_video_channel_s;

typedef struct {
    void *comm_handle; /* the gateway handle */
    ek_cs_init_func_cb_s func_cb;
    cs_work_status_e work_status;
    uint8_t run_cs_flag;
    uint8_t chl_num;
    uint8_t chl_init_mp4_vaild;
    uint8_t chl_video_upload_vaild;
    pthread_mutex_t vc_lock;
    cs_video_channel_s vc[CS_CHANNEL_MAX];
    /* Threads: one communication thread, chl_num x 2 upload threads; each counts itself out. */
    ThreadParams msg_common_thr;
    ThreadParams cs_upload_thr[CS_CHANNEL_MAX * 2];
    char thr_name[CS_CHANNEL_MAX * 2][32];
    uint8_t thr_upload_exit;
    uint8_t thr_msg_comm_exit;
    /* The upload threads and the communication thread wait on these for their work. */
    cs_wake_s upload_wake;
    cs_wake_s comm_wake;
} cs_global_manage_s;

#ifdef __cplusplus
extern "C" {
#endif

/* The controller record, or null before the first init. */
cs_global_manage_s *nubra_ek_cs_get_manage(void);
/* Makes `manage` the process's controller record (null: none). */
void nubra_ek_cs_set_manage(cs_global_manage_s *manage);
/* The gateway handle of the connection core, or null while it is not running. */
void *nubra_ek_cs_comm_handle(void);
/* Overrides the connection core's handle (where that core does not run, and in tests). */
void nubra_ek_cs_set_comm_handle(void *handle);

/* Gateway replies run on the event loop's thread and write into the channels' records; exit and a
 * failed init close this gate, waiting for a reply under way, before they destroy them.
 * cs_reply_enter: 1 when the reply may go on (then cs_reply_leave), 0 when it is dropped. */
int cs_reply_enter(void);
void cs_reply_leave(void);
void cs_replies_open(void);
void cs_replies_close(void);

/* The object-storage URL format, "https://" and a host template taking bucket and region. */
int _ek_cs_get_duro_host_fmt(char *buf, int len);
/* The bucket's URL from the host format; bucket and region must be host-name labels.
 * 0, or -1 with the reason logged. */
int cs_fill_duro_url(const char *bucket, const char *region, char *url, size_t cap);
/* Marks the channel's kept connections so that each is closed before its next request. */
void nubra_ek_cs_http_reset(cs_video_manage_s *video_manage);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_MANAGE_H_
