#ifndef EK_AVT_FLV_MUXER_H_
#define EK_AVT_FLV_MUXER_H_

// The viewer stream packer: every frame of a live or playback stream becomes the FLV
// bytes of one ring entry; the first entry also carries the file header, the onMetaData
// tag and, for AAC streams, the AAC sequence header.

#include <stdint.h>

#include "ek_avt_stream_head.h"
#include "ek_cm.h"
#include "ekora/media/mpeg4_annexb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* max_size: the packing limit in bytes (max_frame_size × 1024). NULL when out of memory. */
void *ek_avt_flv_muxer_init(int max_size);
void ek_avt_flv_muxer_uninit(void *handle);

/* Packs one frame (head: stream type, code type, size, PTS) into dst. *dst_size gives the
 * room at dst on entry (0: the packing limit; never more than it is used) and receives the
 * bytes written; 0 bytes with result 0 means the frame produced nothing (a picture before
 * any parameter sets). With `first` the stream header comes first.
 * 0, EK_ERR_AVT_INIT_PRM_NULL, EK_ERR_AVT_INIT_PRM_RANGE (stream type) or EK_ERR_AVT_FAILED
 * (nothing usable was written: a failed first entry leaves the packer as before it).
 * av_info describes the stream as packed: onMetaData names its audio type (PCM 3, G.711
 * A-law 7, mu-law 8, AAC 10), so a caller that converts PCM or G.711 to AAC passes the
 * format with eAudioType AAC (and AAC LC as codec option).
 * The tag's timestamp is the PTS, cut to 32 bits (decode = presentation time). */
int ek_avt_flv_muxer_raw_data(void *handle, const uint8_t *src, const avt_stream_head_s *head, uint8_t *dst,
                              int *dst_size, int first, const ek_cm_av_data_info_s *av_info);

/* The same for a frame handed over in parts, with its decode time: the packs of one video
 * access unit make one tag whose timestamp is dts_ms and composition time pts - dts
 * (negative for a picture shown before its decode time); audio and user data come as one
 * part, timestamped dts_ms. head->size is the parts' total. */
int ek_avt_flv_muxer_raw_parts(void *handle, const av_part_t *parts, uint32_t count,
                               const avt_stream_head_s *head, uint64_t dts_ms, uint8_t *dst, int *dst_size,
                               int first, const ek_cm_av_data_info_s *av_info);

/* The ring's estimate of the FLV bytes of a frame. */
int ek_avt_cal_flv_tag_size(int size, int stream_type, const ek_cm_av_data_info_s *av_info, int first,
                            int key);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EK_AVT_FLV_MUXER_H_
