#ifndef CS_FMP4_PACKER_H_
#define CS_FMP4_PACKER_H_

/* Fragmented-MP4 packer of a recording channel (all of cs_mux_func_s): one fragment per
 * sample into the channel's ring, and the initialisation segment kept in memory for its
 * one upload. Segments carry no ftyp/moov of their own: they play behind the init segment.
 * Both tracks count from time 0 of the channel's clock (tfdt = decode time), so the offset
 * between audio and video is kept; sample durations are described in fmp4_writer.h. One
 * sample per video frame: a frame's further packs (CS_MUX_FRAME_MORE) join the sample of its
 * first, which stays unpublished in the ring until the next write; B-frames carry their
 * composition offsets (pts - dts, negative for a picture shown before its decode time). */

#include "cs_muxer.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t nubra_fmp4_init(void **handle, cs_rb_handle *rb_handle, ek_cm_av_data_info_s av_info);
int32_t nubra_fmp4_exit(void **handle);
int32_t nubra_fmp4_open_file(void *handle, int32_t shift_sec);
int32_t nubra_fmp4_close_file(void *handle, cs_mux_file_info *info, int32_t shift_sec);
int32_t nubra_fmp4_write_file(void *handle, void *pack, ek_cm_stream_type_e stream_type, int key_frame);
int32_t nubra_fmp4_write_frame(void *handle, cs_mux_frame_s *frame);
int32_t nubra_fmp4_is_file_open(void *handle);
int32_t nubra_fmp4_get_init_mp4(void *handle, uint8_t **buf, uint32_t *size);

#ifdef __cplusplus
}
#endif

#endif /* CS_FMP4_PACKER_H_ */
