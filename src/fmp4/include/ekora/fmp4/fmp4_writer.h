#ifndef FMP4_WRITER_H_
#define FMP4_WRITER_H_

/*
 * Fragmented-MP4 writer: one AAC audio track, one H.264/H.265 video track and, if
 * wanted, a timed-text track,
 * every sample emitted at once as its own movie fragment (moof + mdat).
 *
 *   init segment (mr_fmp4_generate_init_mp4):  ftyp moov
 *   fragment after init_segment_no_moov:        moof mdat
 *   first fragment of a new writer or after
 *   save_segment (header not yet written):      ftyp free moov moof mdat
 *
 * Errors: the first failing write of the caller's output (or an overflow of
 * the writer's 4096-byte header sink) latches inside the writer. From then on
 * the writer writes nothing and every entry point returns that value, which
 * mr_fmp4_writer_error() also shows. A caller that sees it must destroy the
 * writer and create a new one. Refused samples (bad track, bad frame) return
 * their own code and do not latch.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Object types (MP4 registration authority values) of the tracks. */
#define MOV_OBJECT_H264 0x21 /* extra data: avcC record */
#define MOV_OBJECT_HEVC 0x23 /* extra data: hvcC record */
#define MOV_OBJECT_AAC 0x40  /* extra data: AudioSpecificConfig */
#define MOV_OBJECT_TEXT 0x08 /* tx3g timed text; extra data: the sample description (optional) */

/* Sample flags of mr_fmp4_writer_write. */
#define MOV_AV_FLAG_KEYFRAME 0x0001

/* Create flags: segment mode writes styp + sidx in place of ftyp, free and moov. */
#define MOV_FLAG_SEGMENT 0x2

/* Result codes besides the caller's own write results. */
#define MOV_ERR_TOO_MANY_NALUS (-1) /* video frame with more than 8 NAL units */
#define MOV_ERR_NO_NALU (-2)        /* video frame without a start code */
#define MOV_ERR_BAD_TRACK (-3)      /* track index not added */
#define MOV_ERR_SINK_FULL (-4)      /* more than 4096 bytes of boxes in one flush */
#define MOV_ERR_NOMEM (-12)
#define MOV_ERR_INVALID (-22) /* bad argument, unknown object type, or a size the format cannot carry */

/* The caller's byte callbacks: `write` returns 0 on success; `tell` and `seek` (NULL, or -1
 * when unsupported) serve mr_fmp4_writer_append only. `span` (optional, NULL: not offered):
 * where the next bytes written would go, when the output has room for at least *bytes of them
 * there in one piece, else NULL; the writer may fill that room and then write it (data
 * pointing at it), which takes those bytes as they lie. */
typedef struct mov_buffer_t {
    int (*read)(void *param, void *data, uint64_t bytes);
    int (*write)(void *param, const void *data, uint64_t bytes);
    int (*seek)(void *param, int64_t offset);
    int64_t (*tell)(void *param);
    void *(*span)(void *param, uint64_t bytes);
} mov_buffer_t;

typedef struct fmp4_writer_t fmp4_writer_t;

/* NULL when out of memory. `buffer` is copied; `param` is passed to every callback. */
fmp4_writer_t *mr_fmp4_writer_create(const mov_buffer_t *buffer, void *param, int flags);

/* Flushes pending samples (save_segment) and frees the writer. NULL is accepted. */
void mr_fmp4_writer_destroy(fmp4_writer_t *w);

/* Track index (0, 1, ...) or a negative code. Tracks are added before the first sample. */
int mr_fmp4_writer_add_audio(fmp4_writer_t *w, uint8_t object, int channel_count, int bits_per_sample,
                             int sample_rate, const void *extra_data, size_t extra_data_size);
int mr_fmp4_writer_add_video(fmp4_writer_t *w, uint8_t object, int width, int height, const void *extra_data,
                             size_t extra_data_size);

/* A timed-text track (object MOV_OBJECT_TEXT): its sample entry carries extra_data as the
 * text sample description, or a plain default (one font, 18-point white) when there is
 * none. Samples are tx3g samples: a 16-bit text length, the UTF-8 text, optional boxes. */
int mr_fmp4_writer_add_subtitle(fmp4_writer_t *w, uint8_t object, const void *extra_data,
                                size_t extra_data_size);

/* One sample, times in milliseconds; video data is an Annex-B frame of at most 8 NAL units.
 * 0, the latched error, or a refusal code (MOV_ERR_*); a dts below the track's previous one,
 * or a negative time, is refused with MOV_ERR_INVALID.
 *
 * Timeline: every track counts from time 0 of the caller's clock (tfdt = decode time), so
 * the offset between tracks is kept across segments and writers. Audio tracks use their
 * sample rate as timescale, video 90 kHz. A sample is emitted before the next one is known,
 * so it lasts the stream's nominal duration (AAC: 1024 samples; video: the rate given by
 * mr_fmp4_writer_set_frame_rate, else the last gap), corrected by the pushed times where
 * they differ by more than a millisecond; each fragment starts where the previous one of
 * its track ended, unless the pushed time jumps ahead by more than one nominal duration. */
int mr_fmp4_writer_write(fmp4_writer_t *w, int track, const void *data, size_t bytes, int64_t pts,
                         int64_t dts, int flags);

/* More packs of the video frame written last (its frame handed over in several packs): their
 * NAL units join that sample, whose sizes are rewritten in place. Only right after the
 * sample's own mr_fmp4_writer_write, and only over an output whose tell and seek work
 * (seek within what was written since); else MOV_ERR_INVALID and nothing is written. */
int mr_fmp4_writer_append(fmp4_writer_t *w, int track, const void *data, size_t bytes);

/* The video track's nominal frame rate (0: unknown, the last gap is used). */
int mr_fmp4_writer_set_frame_rate(fmp4_writer_t *w, int track, uint32_t frames_per_second);

/* Flushes pending samples and re-arms the header (the next fragment carries ftyp, free, moov). */
int mr_fmp4_writer_save_segment(fmp4_writer_t *w);

/* The next fragments carry no ftyp, free or moov. */
int mr_fmp4_writer_init_segment_no_moov(fmp4_writer_t *w);

/* Copies ftyp + moov into dst (at most *size bytes) the first time after creation or
 * save_segment; *size gets the length. A too small buffer: *size = length needed and a
 * negative result (-1, or the latched error), nothing is lost and the call can be repeated. */
int mr_fmp4_generate_init_mp4(fmp4_writer_t *w, uint8_t *dst, int *size);

/* The latched error: 0 while the writer is healthy. */
int mr_fmp4_writer_error(const fmp4_writer_t *w);

#ifdef __cplusplus
}
#endif

#endif /* FMP4_WRITER_H_ */
