#ifndef EKORA_MEDIA_MP3_HEADER_H_
#define EKORA_MEDIA_MP3_HEADER_H_

/* MPEG audio frame header (ISO/IEC 11172-3 2.4.1.3, 13818-3 and the 2.5 extension), 32 bits:
 *
 *   11 sync (all 1) | 2 version (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1) | 2 layer (1 III, 2 II, 3 I) |
 *   1 protection_bit | 4 bitrate_index | 2 sampling_frequency | 1 padding | 1 private |
 *   2 mode (3 mono) | 2 mode_extension | 1 copyright | 1 original | 2 emphasis */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MP3_VERSION_2_5 0
#define MP3_VERSION_2 2
#define MP3_VERSION_1 3

#define MP3_LAYER_3 1
#define MP3_LAYER_2 2
#define MP3_LAYER_1 3

#define MP3_MODE_MONO 3

typedef struct mp3_header_t {
    uint8_t version;
    uint8_t layer;
    uint8_t protection;
    uint8_t bitrate_index;
    uint8_t sampling_frequency;
    uint8_t padding;
    uint8_t priv;
    uint8_t mode;
    uint8_t mode_extension;
    uint8_t copyright;
    uint8_t original;
    uint8_t emphasis;
} mp3_header_t;

/* 4 (the header's bytes), or -1: too short, no sync word, or a reserved version, layer,
 * bitrate index (15) or sampling frequency (3). */
int mp3_header_load(mp3_header_t *mp3, const void *data, size_t bytes);
/* The sampling rate in Hz, or -1. */
int mp3_get_frequency(const mp3_header_t *mp3);
/* The bit rate in bits per second; 0 for a free-format frame; -1 when invalid. */
int mp3_get_bitrate(const mp3_header_t *mp3);
/* 1 for mono, 2 otherwise. */
int mp3_get_channels(const mp3_header_t *mp3);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_MEDIA_MP3_HEADER_H_ */
