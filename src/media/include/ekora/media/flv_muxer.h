#ifndef FLV_MUXER_H_
#define FLV_MUXER_H_

/* Turns media frames into FLV tag data (the bytes between the 11-byte tag header and the
 * previous-tag size) and hands each tag to a handler. The output is either the muxer's
 * own buffer, grown as needed, or an external one (flv_muxer_config) that is never grown:
 * a tag that does not fit there fails with -ENOMEM and nothing is handed out.
 * Results, as everywhere in media: 0 (or a byte count where one is returned) on success,
 * negative on failure (-1, -EINVAL, -ENOMEM); a handler's non-zero result is passed on. */

#include <stddef.h>
#include <stdint.h>

#include "flv_header.h"
#include "mpeg4_annexb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flv_muxer_t flv_muxer_t;

/* type is FLV_TYPE_AUDIO, FLV_TYPE_VIDEO or FLV_TYPE_SCRIPT; non-zero stops the call. */
typedef int (*flv_muxer_handler)(void *param, int type, const void *data, size_t bytes, uint32_t timestamp);

flv_muxer_t *flv_muxer_create(flv_muxer_handler handler, void *param);
/* Frees the muxer and its own buffer; an external buffer is only forgotten. */
void flv_muxer_destroy(flv_muxer_t *flv);
/* Clears the codec state and both sequence-header flags. */
void flv_muxer_reset(flv_muxer_t *flv);
/* The tags handed out last never reached the stream: the next frames bring their sequence
 * headers again (from the parameter sets already known). */
void flv_muxer_repeat_headers(flv_muxer_t *flv);
/* Tags are composed at ptr + bytes with capacity - bytes bytes of room; NULL returns to
 * the muxer's own buffer. */
void flv_muxer_config(flv_muxer_t *flv, void *ptr, size_t bytes, size_t capacity);

/* One Annex-B access unit. A sequence-header tag (decoder configuration record) comes
 * first whenever the unit brings new or changed parameter sets and the store is complete;
 * the picture follows as length-prefixed NAL units once a sequence header went out.
 * 0 (also when nothing was produced), -1 (record, too many NAL units), -ENOMEM, or the
 * handler's result. */
int flv_muxer_avc(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t pts, uint32_t dts);
int flv_muxer_hevc(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t pts, uint32_t dts);
/* One access unit handed over in packs (each Annex-B): one tag, its NAL units in pack order
 * (31 in all); a key picture when any slice is an IDR (H.265: IRAP) slice. pts - dts is the
 * tag's composition time (negative for a picture shown before its decode time). */
int flv_muxer_avc_parts(flv_muxer_t *flv, const av_part_t *parts, size_t count, uint32_t pts, uint32_t dts);
int flv_muxer_hevc_parts(flv_muxer_t *flv, const av_part_t *parts, size_t count, uint32_t pts, uint32_t dts);
/* One ADTS frame (header included): the first call emits the AAC sequence header. */
int flv_muxer_aac(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t pts, uint32_t dts);
/* One audio tag: cfg's header byte (packet type ignored) and the bytes as they are. */
int flv_muxer_pcm_g711(flv_muxer_t *flv, const flv_audio_tag_header_t *cfg, const void *data, size_t bytes,
                       uint32_t pts, uint32_t dts);
/* One MPEG audio frame (or several of the same format): an audio tag of sound format 2
 * with rate and channels from the first frame header. 0, -1 (no valid header), -ENOMEM or
 * the handler's result. */
int flv_muxer_mp3(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t pts, uint32_t dts);
/* Opus (sound format 13, packet type byte as for AAC): data that starts with "OpusHead" is
 * the identification header (RFC 7845 5.1) and goes out as the sequence header; every
 * other call is one Opus packet, refused (-1) until a head is known. 0, -1, -ENOMEM or
 * the handler's result. */
int flv_muxer_opus(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t pts, uint32_t dts);
/* The onMetaData script tag. */
int flv_muxer_metadata(flv_muxer_t *flv, const flv_metadata_t *metadata);
/* A script tag holding the bytes as one AMF0 string and an object-end marker. */
int flv_muxer_usrdata(flv_muxer_t *flv, const void *data, uint16_t size);

/* Bytes the onMetaData tag of `metadata` takes. */
size_t flv_muxer_metadata_size(const flv_metadata_t *metadata);

#ifdef __cplusplus
}
#endif

#endif /* FLV_MUXER_H_ */
