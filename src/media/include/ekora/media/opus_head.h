#ifndef OPUS_HEAD_H_
#define OPUS_HEAD_H_

/* OpusHead identification header (RFC 7845, little-endian):
 *   "OpusHead" | u8 version | u8 channels | u16 pre-skip | u32 input rate | s16 gain |
 *   u8 mapping family [| u8 streams | u8 coupled | channels × u8 mapping] */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct opus_head_t {
    uint8_t version;
    uint8_t channels;
    uint16_t pre_skip;
    uint32_t input_sample_rate;
    int16_t output_gain;
    uint8_t channel_mapping_family;
    uint8_t stream_count;
    uint8_t coupled_count;
    uint8_t channel_mapping[255];
} opus_head_t;

/* Bytes read, or -1. */
int opus_head_load(const uint8_t *data, size_t bytes, opus_head_t *opus);

#ifdef __cplusplus
}
#endif

#endif /* OPUS_HEAD_H_ */
