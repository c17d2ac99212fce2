#ifndef FLV_DEMUXER_H_
#define FLV_DEMUXER_H_

/* Turns the data of one FLV tag into media frames for a handler:
 *   AVC/HEVC NAL units  -> Annex-B in the output buffer (codec 7 or 12; flags: key frame)
 *   AAC raw             -> a 7-byte ADTS header in the output buffer, the payload passed
 *                          as data (codec 0xA0; flags: the header length)
 *   other audio/video   -> the bytes behind the tag's media header, as they are
 *   sequence headers    -> FLV_AUDIO_ASC, FLV_AUDIO_OPUS_HEAD, FLV_VIDEO_AVCC,
 *                          FLV_VIDEO_HVCC or FLV_VIDEO_AV1C with the record's bytes
 *   onMetaData          -> FLV_SCRIPT_METADATA with a flv_metadata_t
 * Every length in the tag is checked against the tag before it is used. Results, as
 * everywhere in media: 0 on success, negative on failure (-1, -EINVAL, -ENOMEM). */

#include <stddef.h>
#include <stdint.h>

#include "flv_header.h"
#include "mpeg4_avc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flv_demuxer_t flv_demuxer_t;

typedef int (*flv_demuxer_handler)(void *param, int codec, const void *data, size_t bytes, uint32_t pts,
                                   uint32_t dts, int flags);

flv_demuxer_t *flv_demuxer_create(flv_demuxer_handler handler, void *param);
void flv_demuxer_destroy(flv_demuxer_t *flv);
/* Output goes to ptr (never grown); NULL returns to the demuxer's own buffer. */
void flv_demuxer_config(flv_demuxer_t *flv, void *ptr, size_t capacity);

/* 0 or the handler's result; -EINVAL (malformed or unexpected packet), -ENOMEM (the output
 * does not fit an external buffer), -1 (an AAC frame that cannot be framed as ADTS). */
int flv_demuxer_input(flv_demuxer_t *flv, int type, const void *data, size_t bytes, uint32_t timestamp);
/* A script tag's data; names other than onMetaData are ignored (0). */
int flv_demuxer_script(flv_demuxer_t *flv, const void *data, size_t bytes);

/* A script tag's data that holds an AMF0 string or long string (user data, as
 * flv_muxer_usrdata writes it; an object-end marker may follow): the handler gets codec
 * FLV_SCRIPT_METADATA with the string's bytes. The handler's result, or -EINVAL when the
 * data does not begin with a string. */
int flv_demuxer_usrdata(flv_demuxer_t *flv, const void *data, size_t bytes);

/* The last tag headers read, NULL before the first audio or video tag. */
const flv_audio_tag_header_t *flv_demuxer_get_audio_tag_header(const flv_demuxer_t *flv);
const flv_video_tag_header_t *flv_demuxer_get_video_tag_header(const flv_demuxer_t *flv);
/* The AVC configuration, NULL unless an AVC sequence header was loaded. */
const mpeg4_avc_t *flv_demuxer_get_mpeg4_avc(const flv_demuxer_t *flv);

#ifdef __cplusplus
}
#endif

#endif /* FLV_DEMUXER_H_ */
