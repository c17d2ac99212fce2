#ifndef EK_AVT_FLV_DEMUXER_H_
#define EK_AVT_FLV_DEMUXER_H_

// Talk-back unpacking: a viewer's FLV stream arrives in chunks of any size; each complete
// tag becomes one raw frame (AAC with ADTS, PCM or G.711 bytes, H.264/H.265 in Annex-B)
// described by a frame header and by the stream format the tags and metadata reveal.

#include <stdint.h>

#include "ek_avt_stream_head.h"
#include "ek_cm.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of nubra_ek_avt_demux_to_raw (bits), besides -1 for an error.
#define EK_AVT_DEMUX_FRAME 1      // a frame is ready in *dst, described by info
#define EK_AVT_DEMUX_NEED_MORE 2  // more bytes are needed; nothing was unpacked
#define EK_AVT_DEMUX_MORE_TAGS 4  // another complete tag is buffered: call again with is_write 0
#define EK_AVT_DEMUX_NO_FRAME 8   // the tag held no frame (metadata, configuration)

typedef struct {
    void *handle;      // the unpacker
    uint8_t *buf;      // one raw frame
    uint8_t *src_buf;  // received bytes not yet unpacked: src_buf[offset .. offset + w_size)
    int w_size;
    uint32_t size;  // capacity of each buffer
    uint32_t offset;
    int resync;  // the stream lost tag alignment; the next tag must prove itself
} avt_demux_handle_s;

/* max_size 0 becomes 2048. NULL on failure. */
void *nubra_ek_avt_demux_buf_init(uint32_t max_size);
void nubra_ek_avt_demux_buf_deinit(void *handle);
/* Appends src (with is_write) and unpacks at most one tag. */
int nubra_ek_avt_demux_to_raw(void *handle, const uint8_t *src, int src_len, uint8_t **dst,
                              avt_stream_head_s *info, ek_cm_av_data_info_s *av_info, int is_write);

void *ek_avt_flv_demuxer_init(int size);
void ek_avt_flv_demuxer_uninit(void *handle);
/* Bytes of the first tag (with a leading file header and the previous-tag size), 0 when
 * more bytes are needed to tell, -1 when no tag starts there. */
int ek_avt_flv_demuxer_tag_check(const uint8_t *src, int len);
/* Unpacks the first tag of src into dst: 0, -1, or the count of bytes still missing. */
int ek_avt_flv_demuxer_raw_data(void *handle, const uint8_t *src, int src_len, uint8_t *dst,
                                avt_stream_head_s *info, ek_cm_av_data_info_s *av_info);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EK_AVT_FLV_DEMUXER_H_
