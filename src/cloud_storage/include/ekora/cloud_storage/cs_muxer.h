#ifndef CS_MUXER_H_
#define CS_MUXER_H_

/* The packer interface of a recording channel: a packer turns pushed frames into the bytes
 * of one segment at a time, appended to the channel's ring buffer. TS and fMP4 implement it. */

#include <stdint.h>

#include "cs_ring_buffer.h"
#include "ekora/video_sdk/ek_cm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CS_MUX_OK = 0,
    CS_MUX_PARAM_NULL_PTR = 1,
    CS_MUX_PARAM_OVERFLOW = 2,
    CS_MUX_PARAM_INVALID = 3,
    CS_MUX_FILE_NOT_OPEN = 4,
    CS_MUX_OUT_OF_MEM = 5,
    CS_MUX_NEED_KEY_FRAME = 6,
    CS_MUX_INIT_MP4_NOT_CREATE = 7,
    CS_MUX_OTHER_ERR = 8
} cs_mux_err_code;

/* One closed segment. */
typedef struct {
    char filename[32]; /* "<start s>_<stop s>.ts" or ".m4s" */
    uint64_t start_ms;
    uint64_t stop_ms;
    int32_t duration;   /* ms */
    int32_t total_size; /* bytes the packer put into the ring for this segment */
    int32_t tail_pos;   /* ring write position at close: the segment's bytes end there */
    uint32_t seq_a;     /* first and last video frame sequence */
    uint32_t seq_b;
    uint64_t pts_a; /* first and last video PTS */
    uint64_t pts_b;
} cs_mux_file_info;

/* One frame as the recording controller hands it to a packer: its bytes (video: one pack of
 * Annex-B, audio: one ADTS frame), its presentation and decode time in ms on the channel's
 * timeline (equal for audio and for pictures in presentation order), the pushed time and
 * sequence number it is reported with. */
#define CS_MUX_FRAME_KEY 0x1  /* a video key frame */
#define CS_MUX_FRAME_MORE 0x2 /* a further pack of the video frame written just before: same access unit */
typedef struct {
    ek_cm_stream_type_e type;
    const uint8_t *data;
    uint32_t len;
    int64_t pts;
    int64_t dts;
    uint32_t flags;
    uint64_t src_pts;
    uint32_t seq;
    int32_t start_pos; /* out: the ring position where the frame's bytes begin */
} cs_mux_frame_s;

/* Handles are the packer's own record; `pack` is an ek_cm_aenc_pack_s* for audio and an
 * ek_cm_venc_pack_s* for video (written as a frame with pts = dts = its PTS). Every
 * operation returns a cs_mux_err_code, except cs_muxer_is_file_open (non-zero while a
 * segment is open). */
typedef struct {
    int32_t (*cs_muxer_init)(void **handle, cs_rb_handle *rb_handle, ek_cm_av_data_info_s av_info);
    int32_t (*cs_muxer_exit)(void **handle);
    int32_t (*cs_muxer_open_file)(void *handle, int32_t shift_sec);
    int32_t (*cs_muxer_close_file)(void *handle, cs_mux_file_info *info, int32_t shift_sec);
    int32_t (*cs_muxer_write_file)(void *handle, void *pack, ek_cm_stream_type_e stream_type, int key_frame);
    int32_t (*cs_muxer_is_file_open)(void *handle);
    int32_t (*cs_muxer_get_init_mp4)(void *handle, uint8_t **buf, uint32_t *size);
    int32_t (*cs_muxer_write_frame)(void *handle, cs_mux_frame_s *frame);
} cs_mux_func_s;

/* Segment bookkeeping shared by the packers. */

/* The media of the open segment: the earliest and latest presentation time of its video,
 * and a frame's length (from the frame rate, else the last step of the decode times). */
typedef struct {
    int32_t seen;
    int64_t first_pts;
    int64_t last_pts;
    int64_t last_dts;
    int64_t step_ms;
    int64_t nominal_ms; /* 1000 / frame rate, 0 when unknown */
} cs_mux_span_s;

/* Clears the record and the span and stamps the start: cloud time now plus the shift. */
void cs_mux_segment_open(cs_mux_file_info *info, cs_mux_span_s *span, int32_t shift_sec);
/* Stamps the stop time, the duration, the ring's write position and the name
 * "<start s>_<stop s><ext>". A segment that holds video lasts as long as its media (from its
 * earliest to its latest picture, and one frame more); one without lasts to now plus the
 * shift. The stop is at least a second after the start. */
void cs_mux_segment_close(cs_mux_file_info *info, const cs_mux_span_s *span, cs_rb_handle *rb,
                          int32_t shift_sec, const char *ext);
/* Records a written video frame: the first of the segment in pts_a/seq_a, each in pts_b/seq_b
 * (the pushed times), and its times in the span. */
void cs_mux_segment_note_video(cs_mux_file_info *info, cs_mux_span_s *span, const cs_mux_frame_s *frame);
/* A pack as a frame: pts = dts = its PTS. */
cs_mux_frame_s cs_mux_frame_of_pack(void *pack, ek_cm_stream_type_e stream_type, int key_frame);
#ifdef __cplusplus
}
#endif

#endif /* CS_MUXER_H_ */
