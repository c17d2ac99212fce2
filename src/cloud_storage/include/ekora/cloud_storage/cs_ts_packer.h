#ifndef CS_TS_PACKER_H_
#define CS_TS_PACKER_H_

/* MPEG-TS packer of a recording channel (cs_mux_func_s without the init-segment operation):
 * each segment is a transport stream of its own, with fresh tables and counters, written
 * packet by packet into the channel's ring. PTS and DTS are the frame's times in 90 kHz
 * ticks, the PCR 0.7 s before the DTS (see mpeg_ts.h). One PES per video frame: a frame's
 * further packs (CS_MUX_FRAME_MORE) carry on the PES of its first. A picture whose
 * presentation time lies before its decode time cannot be carried in a PES: it is refused
 * with CS_MUX_PARAM_INVALID (only a B-frame stream whose SPS does not declare its reorder
 * depth gives one, while the depth is being learned). */

#include "cs_muxer.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t nubra_ts_init(void **handle, cs_rb_handle *rb_handle, ek_cm_av_data_info_s av_info);
int32_t nubra_ts_exit(void **handle);
int32_t nubra_ts_open_file(void *handle, int32_t shift_sec);
int32_t nubra_ts_close_file(void *handle, cs_mux_file_info *info, int32_t shift_sec);
int32_t nubra_ts_write_file(void *handle, void *pack, ek_cm_stream_type_e stream_type, int key_frame);
int32_t nubra_ts_write_frame(void *handle, cs_mux_frame_s *frame);
int32_t nubra_ts_is_file_open(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* CS_TS_PACKER_H_ */
