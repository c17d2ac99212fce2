#ifndef MR_ISOM_H_
#define MR_ISOM_H_

/* Annex-B splitting and the AVC / HEVC decoder configuration records
 * (ISO/IEC 14496-15) built from the parameter sets of an Annex-B frame. */

#include <stdint.h>

#include "mr_avio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MR_MAX_NALUS 8

/* Invalid data: the negated four-character tag INDA. */
#define MR_AVERROR_INVALIDDATA (-1094995529)
#define MR_AVERROR_NOMEM (-12)
#define MR_AVERROR_OVERFLOW (-22)

/* One NAL unit of a frame; a start_code_size of 0 ends the table. */
typedef struct mr_nalu_t {
    int32_t nalu_size;       /* bytes behind the start code */
    int32_t start_code_size; /* 4 for 00 00 00 01, else 3 */
} mr_nalu_t;

/* Fills `table` with the NAL units of an Annex-B frame that begins with a start
 * code. Returns the bytes covered, -1 for more than MR_MAX_NALUS units (nothing
 * beyond the table is stored), -2 when no NAL unit is found. */
int mr_fmp4_split_nalus(mr_nalu_t table[MR_MAX_NALUS], const uint8_t *data, int bytes);
/* The same, each NAL unit that is not empty also written to out as it is found: a 4-byte
 * big-endian length and its bytes. out has room for bytes + MR_MAX_NALUS bytes; what lies
 * there behind the units written is undefined, and so is all of it when the split fails. */
int mr_fmp4_split_nalus_copy(mr_nalu_t table[MR_MAX_NALUS], const uint8_t *data, int bytes, uint8_t *out);

/* Append an avcC / hvcC record built from the SPS/PPS (and VPS) of `data`; data
 * that already is a record is appended as it is. 0 or a negative code; on error
 * the bytes already appended stay in `pb` and the caller discards it. */
int mr_ff_isom_write_avcc(iobuf_ctx *pb, const uint8_t *data, int len);
int mr_ff_isom_write_hvcc(iobuf_ctx *pb, const uint8_t *data, int len, int ps_array_completeness);

#ifdef __cplusplus
}
#endif

#endif /* MR_ISOM_H_ */
