#ifndef AV_TIMELINE_H_
#define AV_TIMELINE_H_

/* The clock of one camera stream (a video and an audio track) as the application pushes it,
 * made into times a container can carry:
 *
 * - A timeline that starts again or jumps is re-based, never refused: a video frame whose
 *   time falls behind the latest one by more than the reorder window (or a key frame that
 *   does not come after every frame before it), an audio frame that falls back by more than
 *   two frames, or (unless gaps are kept, av_timeline_keep_gaps) a frame of either track more
 *   than 5 s ahead of its track, continues the output one frame after what was given out; the
 *   other track, when it jumps in turn, takes the same offset if that keeps it near its own
 *   output, so the two stay in step. With gaps kept a clock that jumps ahead keeps its gap
 *   (a pause in the pictures stays a pause).
 * - Video frames arrive in decode order, each with its presentation time; B-frames make
 *   those times go back and forth. The decode time of the n-th frame is the (n - D)-th
 *   smallest presentation time seen, D being the reorder depth: the SPS's
 *   max_num_reorder_frames (H.264) or sps_max_num_reorder_pics (H.265), else learned from
 *   the frames (it grows by one whenever a frame would be shown before a time already
 *   given out as a decode time; such a frame is flagged AV_TIMELINE_EARLY and keeps its
 *   presentation time, behind its decode time). Decode times never fall and are not below
 *   0; without reordering they equal the presentation times.
 *
 * Times are milliseconds; the output starts on the input's own clock (offset 0). */

#include <stddef.h>
#include <stdint.h>

#include "mpeg4_annexb.h"

#ifdef __cplusplus
extern "C" {
#endif

enum av_timeline_codec { AV_TIMELINE_H264 = 0, AV_TIMELINE_H265 = 1 };

/* Flags of a frame's result. */
#define AV_TIMELINE_JUMP 0x1  /* the pushed clock started again or jumped here: re-based */
#define AV_TIMELINE_EARLY 0x2 /* shown before its decode time (the reorder depth was learned late) */
#define AV_TIMELINE_SAME 0x4  /* the same pushed time as the video frame before: a further pack of it */

typedef struct av_timeline_t av_timeline_t;

/* frame_rate (0 when unknown) and audio_frame_ms (0 without audio) give the step a re-based
 * track continues with. NULL when out of memory. */
av_timeline_t *av_timeline_create(int codec, uint32_t frame_rate, uint32_t audio_frame_ms);
void av_timeline_destroy(av_timeline_t *tl);
/* keep non-zero: a time far ahead of its track is no jump; the gap stays in the output. */
void av_timeline_keep_gaps(av_timeline_t *tl, int keep);

/* One video frame (its packs; a key frame is looked at for an SPS up to its first slice):
 * presentation and decode time out, AV_TIMELINE_* flags as the result. */
int av_timeline_video(av_timeline_t *tl, const av_part_t *parts, size_t count, int key, uint64_t pts,
                      int64_t *out_pts, int64_t *out_dts);
/* One audio frame: its time out (never below the track's last), flags as the result. */
int av_timeline_audio(av_timeline_t *tl, uint64_t pts, int64_t *out_pts);
/* What av_timeline_audio would give for pts now, changing nothing. */
int64_t av_timeline_audio_peek(const av_timeline_t *tl, uint64_t pts);

/* The reorder depth in frames (0: pictures come in presentation order). */
int av_timeline_reorder(const av_timeline_t *tl);
/* The video step in ms: from the frame rate, else the last step seen, else 40. */
int64_t av_timeline_frame_ms(const av_timeline_t *tl);

#ifdef __cplusplus
}
#endif

#endif /* AV_TIMELINE_H_ */
