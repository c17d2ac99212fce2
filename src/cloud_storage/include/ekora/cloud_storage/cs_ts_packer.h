#ifndef CS_TS_PACKER_H_
#define CS_TS_PACKER_H_

/* MPEG-TS packer of a recording channel (cs_mux_func_s without the init-segment operation):
 * each segment is a transport stream of its own, with fresh tables and counters, written
 * packet by packet into the channel's ring. PTS and DTS are the pack's time in 90 kHz ticks,
 * the PCR 0.7 s earlier (see mpeg_ts.h). Video packs must come in presentation order:
 * B-frame streams are refused (cs_mux_video_in_order). */

#include "cs_muxer.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t nubra_ts_init(void **handle, cs_rb_handle *rb_handle, ek_cm_av_data_info_s av_info);
int32_t nubra_ts_exit(void **handle);
int32_t nubra_ts_open_file(void *handle, int32_t shift_sec);
int32_t nubra_ts_close_file(void *handle, cs_mux_file_info *info, int32_t shift_sec);
int32_t nubra_ts_write_file(void *handle, void *pack, ek_cm_stream_type_e stream_type, int key_frame);
int32_t nubra_ts_is_file_open(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* CS_TS_PACKER_H_ */
