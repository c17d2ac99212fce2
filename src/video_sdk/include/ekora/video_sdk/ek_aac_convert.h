#ifndef EK_AAC_CONVERT_H_
#define EK_AAC_CONVERT_H_

/* PCM (16-bit little-endian, interleaved), G.711 A-law and µ-law to AAC-LC in ADTS,
 * one converter per stream. Viewers and cloud recordings receive audio only as AAC. */

#include "ek_cm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    EK_AAC_CONVERT_OK = 0,
    EK_AAC_CONVERT_PARAM_NULL_PTR = 1,
    EK_AAC_CONVERT_PARAM_OVERFLOW = 2,
    EK_AAC_CONVERT_PARAM_INVALID = 3,
    EK_AAC_CONVERT_MALLOC_FAILED = 4,
    EK_AAC_CONVERT_ENCODER_ERR = 5,
    EK_AAC_CONVERT_INPUT_DATA_ERR = 6,
    EK_AAC_CONVERT_UNKNOWN_FORMAT = 7,
    EK_AAC_CONVERT_NONSUPPORT = 8,
    EK_AAC_CONVERT_CACHE_FIRST_FRAME = 9, /* the encoder kept the frame for its look-ahead */
    EK_AAC_CONVERT_OTHER_ERR = 100,
} aac_convert_err_code;

/* Opens a converter for the stream format; unless the format is AAC, u32SampleNumPerFrame
 * must be the encoder's frame (1024 samples per channel). */
int ek_aac_convert_init(void **handle, ek_cm_av_data_info_s *format);
/* On OK or CACHE_FIRST_FRAME *out is the converter's own pack (length 0 with the latter),
 * valid until the next call; AAC input is passed through (*out = in). Else *out is NULL.
 * The encoder gives out its frames a few packs late; each AAC frame carries the PTS and
 * sequence number of the pack it belongs to (the first frame out: the first pack taken),
 * less the encoder's delay of one frame (1024 samples), so that it plays when its samples
 * were captured. The first frame, which holds only the encoder's priming, is not given out
 * (CACHE_FIRST_FRAME) when the first pack's time is within one frame of 0: it has no time
 * before the frame after it. */
int ek_aac_convert(void *handle, ek_cm_aenc_pack_s *in, ek_cm_aenc_pack_s **out);
/* Packs the encoder holds whose frames have not come out yet (0 for AAC input), and in
 * *next_pts (when not NULL and some are held) the time the next frame out will carry. */
int ek_aac_convert_pending(void *handle, uint64_t *next_pts);
/* Drains the encoder at the end of a stream (a stop, a recording cut short): each call gives
 * out the next frame it still holds (OK, *out the converter's pack, stamped as
 * ek_aac_convert gives them; the last holds the last pack's samples), then
 * CACHE_FIRST_FRAME with *out NULL once none is left, the encoder made ready for a new
 * stream (which primes again). A pack converted before the drain ends starts the new
 * stream at once. */
int ek_aac_convert_flush(void *handle, ek_cm_aenc_pack_s **out);
int ek_aac_convert_exit(void **handle);

#ifdef __cplusplus
}
#endif

#endif /* EK_AAC_CONVERT_H_ */
