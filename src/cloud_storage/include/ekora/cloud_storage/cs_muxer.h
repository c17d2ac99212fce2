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

/* Handles are the packer's own record; `pack` is an ek_cm_aenc_pack_s* for audio and an
 * ek_cm_venc_pack_s* for video. Every operation returns a cs_mux_err_code, except
 * cs_muxer_is_file_open (non-zero while a segment is open). */
typedef struct {
    int32_t (*cs_muxer_init)(void **handle, cs_rb_handle *rb_handle, ek_cm_av_data_info_s av_info);
    int32_t (*cs_muxer_exit)(void **handle);
    int32_t (*cs_muxer_open_file)(void *handle, int32_t shift_sec);
    int32_t (*cs_muxer_close_file)(void *handle, cs_mux_file_info *info, int32_t shift_sec);
    int32_t (*cs_muxer_write_file)(void *handle, void *pack, ek_cm_stream_type_e stream_type, int key_frame);
    int32_t (*cs_muxer_is_file_open)(void *handle);
    int32_t (*cs_muxer_get_init_mp4)(void *handle, uint8_t **buf, uint32_t *size);
} cs_mux_func_s;

/* Segment bookkeeping shared by the packers. */

/* Clears the record and stamps the start: cloud time now plus the shift. */
void cs_mux_segment_open(cs_mux_file_info *info, int32_t shift_sec);
/* Stamps the stop time (at least a second after the start), the duration, the ring's
 * write position and the name "<start s>_<stop s><ext>". */
void cs_mux_segment_close(cs_mux_file_info *info, cs_rb_handle *rb, int32_t shift_sec, const char *ext);
/* Records a written video frame: the first of the segment in pts_a/seq_a, each in pts_b/seq_b.
 * `first_seen` belongs to the segment and is cleared when it opens. */
void cs_mux_segment_note_video(cs_mux_file_info *info, int32_t *first_seen, const ek_cm_venc_pack_s *pack);

/* Video packs carry one time each, taken as both presentation and decode time, so the
 * packers take frames in presentation order only: a video pack whose PTS is not after the
 * previous one (B-frames sent in decode order) is refused with CS_MUX_PARAM_INVALID and
 * logged. `last_pts` and `seen` belong to the packer and persist across segments. */
int cs_mux_video_in_order(uint64_t *last_pts, int32_t *seen, const ek_cm_venc_pack_s *pack);
#ifdef __cplusplus
}
#endif

#endif /* CS_MUXER_H_ */
