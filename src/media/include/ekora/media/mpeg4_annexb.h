#ifndef MPEG4_ANNEXB_H_
#define MPEG4_ANNEXB_H_

/* Annex-B byte streams (ITU-T H.264 / H.265 Annex B): NAL units behind 00 00 01 or
 * 00 00 00 01 start codes. The splitter hands out pointers into the caller's data. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A NAL unit of a frame; a list ends with an entry of 0 bytes and no data. */
typedef struct nalu_info_t {
    int bytes;
    const uint8_t *data;
} nalu_info_t;

/* 31 NAL units and the end entry. */
#define NALU_LIST_SIZE 32

typedef void (*mpeg4_annexb_handler)(void *param, const uint8_t *nalu, size_t bytes, int index);

/* Calls handler for each NAL unit in order. A NAL ends before the next start code or at
 * the end of data, trailing zero bytes trimmed; an empty NAL ends the walk. */
void mpeg4_h264_annexb_nalu(const void *data, size_t bytes, mpeg4_annexb_handler handler, void *param);

#ifdef __cplusplus
}
#endif

#endif /* MPEG4_ANNEXB_H_ */
