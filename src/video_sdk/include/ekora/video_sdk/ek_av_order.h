#ifndef EK_AV_ORDER_H_
#define EK_AV_ORDER_H_

/* The frames of one stream (a viewer's live or playback stream, a recording channel) on
 * their way from the application to a container: audio converted to AAC when the stream's
 * audio is PCM or G.711, times made carriable (restarts and jumps re-based, decode times for
 * B-frames: ekora/media/av_timeline.h), and the two tracks handed on in time order.
 *
 * Frames go out at once, from the caller's own buffers, unless one track must wait for the
 * other; only then is a frame copied and held:
 * - With converted audio, video waits for the audio of its time: the encoder gives each AAC
 *   frame out three packs late (at 8 kHz about 0.5 s), stamped with its own time. A video
 *   frame goes out once the next AAC frame to come is later than it (or after five audio
 *   frames and two pictures at most, or at once when audio stops coming).
 * - With EK_AV_ORDER_LIVE, audio more than one picture ahead of the last picture handed on
 *   waits for the pictures of its time: none for a stream pushed in time order, the reorder
 *   depth with B-frames (1 s at most; never before any video came).
 * - With EK_AV_ORDER_GATE, audio waits for the first video key frame and goes out behind it
 *   (what ends before the key frame is shown is dropped, at most 1 s is held meanwhile).
 * With EK_AV_ORDER_LIVE no frame goes out with a time below one already given out (a late
 * one is moved up), as FLV tags must be, and a clock that jumps ahead keeps its gap (only a
 * clock that goes back is re-based). */

#include <stdint.h>

#include "ek_cm.h"
#include "ekora/media/mpeg4_annexb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EK_AV_FRAME_KEY 0x1   /* a video key frame (an I pack among its packs) */
#define EK_AV_FRAME_MORE 0x2  /* a further pack of the video frame handed on just before */
#define EK_AV_FRAME_JUMP 0x4  /* the pushed clock started again or jumped here: times re-based */
#define EK_AV_FRAME_EARLY 0x8 /* shown before its decode time (pts < dts) */

typedef struct ek_av_frame_s {
    ek_cm_stream_type_e type;
    const av_part_t *parts; /* video: the frame's packs (Annex-B); audio: one ADTS frame */
    uint32_t count;
    int64_t pts; /* ms, output timeline */
    int64_t dts; /* ms, never falling within a track; audio: = pts */
    uint32_t flags;
    uint64_t src_pts; /* as pushed (converted audio: the time its converter gave it) */
    uint32_t seq;
} ek_av_frame_s;

/* Hands one frame on; its result is what ek_av_order_video/audio return for a frame that
 * went out within the call. */
typedef int (*ek_av_emit_fn)(void *user, const ek_av_frame_s *frame);

#define EK_AV_ORDER_LIVE 0x1
#define EK_AV_ORDER_GATE 0x2

/* 0, or the converter's init result (ek_aac_convert_init) or EK_AAC_CONVERT_MALLOC_FAILED;
 * *handle NULL on failure. */
int ek_av_order_create(void **handle, const ek_cm_av_data_info_s *format, unsigned options,
                       ek_av_emit_fn emit, void *user);
void ek_av_order_destroy(void **handle);

/* One video frame of 1 to 8 packs (the first pack's time is the frame's). 0 (also when the
 * frame is held), or the emit result of the frame. */
int ek_av_order_video(void *handle, ek_cm_venc_pack_s *const *packs, uint32_t count);
/* One audio pack. 0, the emit result of the frame it became, or a positive
 * aac_convert_err_code when conversion failed (the pack is dropped). */
int ek_av_order_audio(void *handle, ek_cm_aenc_pack_s *pack);
/* The end of a run (a recording's suspend): the converter drained, everything held handed
 * on. Audio held by the gate is dropped. Returns the first emit failure, or 0. */
int ek_av_order_flush(void *handle);
/* The steady clock the frames are queued by, in ms. */
int64_t ek_av_order_now_ms(void);
/* Frames queued more than 1 s before now_ms (ek_av_order_now_ms) wait for the other track
 * no more and are handed on (times kept in order; not while a gate is shut). Returns the
 * first emit failure, or 0. */
int ek_av_order_poll(void *handle, int64_t now_ms);
/* EK_AV_ORDER_GATE: each audio frame the gate drops (before the key frame, held too long,
 * at a flush) is handed to `dropped` (its result ignored) before it goes. NULL: none. */
void ek_av_order_on_drop(void *handle, ek_av_emit_fn dropped, void *user);
/* EK_AV_ORDER_GATE: audio waits for a video key frame again. */
void ek_av_order_wait_key(void *handle);
/* Bytes of frames held. */
uint32_t ek_av_order_held_bytes(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* EK_AV_ORDER_H_ */
