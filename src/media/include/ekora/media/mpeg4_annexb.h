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

/* One piece of an access unit: encoders hand a frame over in up to 8 packs (parameter sets,
 * SEI and slices apart), each an Annex-B byte string of its own. */
typedef struct av_part_t {
    const uint8_t *data;
    size_t bytes;
} av_part_t;

/* Offset of the first 00 00 01 at or after `from`, or `bytes` when there is none. */
size_t mpeg4_annexb_find_start_code(const uint8_t *data, size_t from, size_t bytes);
/* The same search copying data[from] up to what it returns to out, in the same pass. Writes
 * at most bytes - from bytes, some of them behind the start code it found. */
size_t mpeg4_annexb_copy_to_start_code(const uint8_t *data, size_t from, size_t bytes, uint8_t *out);

typedef void (*mpeg4_annexb_handler)(void *param, const uint8_t *nalu, size_t bytes, int index);

/* Calls handler for each NAL unit in order. A NAL ends before the next start code or at
 * the end of data, trailing zero bytes trimmed; an empty NAL ends the walk. */
void mpeg4_h264_annexb_nalu(const void *data, size_t bytes, mpeg4_annexb_handler handler, void *param);
/* The same walk, ended as soon as handler returns non-zero (that value is returned; 0 when
 * every NAL unit was seen). */
/* 1 when the Annex-B data holds a slice (H.264 types 1-5; H.265, with hevc set, types
 * below 32), 0 when it is only parameter sets, SEI or delimiters. */
int mpeg4_annexb_has_picture(const void *data, size_t bytes, int hevc);
int mpeg4_annexb_nalu_until(const void *data, size_t bytes,
                            int (*handler)(void *param, const uint8_t *nalu, size_t bytes), void *param);

#ifdef __cplusplus
}
#endif

#endif /* MPEG4_ANNEXB_H_ */
