#ifndef MPEG4_AAC_H_
#define MPEG4_AAC_H_

/* AAC framing of ISO/IEC 14496-3.
 *
 * ADTS header (7 bytes, 9 with CRC):
 *   12 syncword 0xFFF | 1 ID | 2 layer | 1 protection_absent | 2 profile (object type - 1) |
 *   4 sampling_frequency_index | 1 private | 3 channel_configuration | 1 original | 1 home |
 *   1 copyright id bit | 1 copyright id start | 13 aac_frame_length (header included) |
 *   11 buffer fullness | 2 raw data blocks - 1 [| 16 CRC]
 *
 * AudioSpecificConfig: 5 audioObjectType (31: 6 more bits + 32) | 4 samplingFrequencyIndex
 *   (15: 24-bit frequency) | 4 channelConfiguration | GASpecificConfig ... ; SBR/PS
 *   signalled explicitly (object type 5 or 29) carry an extension frequency and the core type. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MPEG4_AAC_MAIN 1
#define MPEG4_AAC_LC 2
#define MPEG4_AAC_SSR 3
#define MPEG4_AAC_LTP 4
#define MPEG4_AAC_SBR 5
#define MPEG4_AAC_PS 29

#define MPEG4_AAC_ADTS_MAX_FRAME 0x1FFF

typedef struct mpeg4_aac_t {
    uint8_t profile;                  /* audio object type of the core coder */
    uint8_t sampling_frequency_index; /* 0..12; 15 with an explicit frequency */
    uint8_t channel_configuration;
    uint8_t channels;
    uint32_t sampling_frequency; /* Hz */
} mpeg4_aac_t;

/* The header length (7 or 9), or -1 when no valid header starts at data. */
int mpeg4_aac_adts_load(const uint8_t *data, size_t bytes, mpeg4_aac_t *aac);
/* aac_frame_length of the header at data, or -1. */
int mpeg4_aac_adts_frame_length(const uint8_t *data, size_t bytes);
/* A 7-byte header for a payload of `payload` bytes; 7, or -1 when the configuration
 * cannot be expressed in ADTS or the frame would pass 8191 bytes. */
int mpeg4_aac_adts_save(const mpeg4_aac_t *aac, size_t payload, uint8_t *data, size_t bytes);

/* Bytes read, or -1. */
int mpeg4_aac_audio_specific_config_load(const uint8_t *data, size_t bytes, mpeg4_aac_t *aac);
/* 2 bytes (core object type, frequency index, channels), or -1. */
int mpeg4_aac_audio_specific_config_save(const mpeg4_aac_t *aac, uint8_t *data, size_t bytes);

/* Index of a sampling frequency in the standard table, or -1. */
int mpeg4_aac_audio_frequency_to_index(uint32_t frequency);
/* Frequency of an index, 0 for reserved ones. */
uint32_t mpeg4_aac_audio_frequency_from_index(int index);

#ifdef __cplusplus
}
#endif

#endif /* MPEG4_AAC_H_ */
