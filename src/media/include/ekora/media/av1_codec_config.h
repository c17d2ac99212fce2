#ifndef AV1_CODEC_CONFIG_H_
#define AV1_CODEC_CONFIG_H_

/* AV1CodecConfigurationRecord (av1C):
 *   1 marker (1) | 7 version (1) | 3 seq_profile | 5 seq_level_idx_0 | 1 seq_tier_0 |
 *   1 high_bitdepth | 1 twelve_bit | 1 monochrome | 1 chroma_subsampling_x |
 *   1 chroma_subsampling_y | 2 chroma_sample_position | 3 reserved |
 *   1 initial_presentation_delay_present | 4 initial_presentation_delay_minus_one |
 *   configOBUs (the rest) */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AV1_CODEC_CONFIG_MAX_OBUS 1024

typedef struct av1_codec_config_t {
    uint8_t seq_profile;
    uint8_t seq_level_idx_0;
    uint8_t seq_tier_0;
    uint8_t high_bitdepth;
    uint8_t twelve_bit;
    uint8_t monochrome;
    uint8_t chroma_subsampling_x;
    uint8_t chroma_subsampling_y;
    uint8_t chroma_sample_position;
    uint8_t initial_presentation_delay_present;
    uint8_t initial_presentation_delay_minus_one;
    uint16_t bytes; /* configOBUs kept */
    uint8_t data[AV1_CODEC_CONFIG_MAX_OBUS];
} av1_codec_config_t;

/* Bytes read, or -1 (bad marker or version, config OBUs larger than the store). */
int av1_codec_configuration_record_load(const uint8_t *data, size_t bytes, av1_codec_config_t *av1);

#ifdef __cplusplus
}
#endif

#endif /* AV1_CODEC_CONFIG_H_ */
