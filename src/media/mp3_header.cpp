/*
 * Unpacks the four-byte MPEG audio frame header into mp3_header_t and derives sampling rate,
 * bitrate and channel count from it. The struct keeps the raw codes, and the getters turn them
 * into table indices when asked. The same range check guards loading and the two table lookups, so
 * a struct the caller filled in by hand is checked as well.
 */
#include "mp3_header.h"

namespace {

// kbit/s by [version is MPEG-1][layer - 1][bitrate_index]; index 0 is free format.
constexpr int kBitrates[2][3][15] = {
    // MPEG-2 and 2.5: layer III, II, I
    {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}},
    // MPEG-1: layer III, II, I
    {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}},
};

// Hz by [version][sampling_frequency]; version 1 is reserved.
constexpr int kFrequencies[4][3] = {
    {11025, 12000, 8000},   // MPEG-2.5
    {0, 0, 0},              // reserved
    {22050, 24000, 16000},  // MPEG-2
    {44100, 48000, 32000},  // MPEG-1
};

// Keeps the indices inside both tables: layer 0, bitrate_index 15 and sampling_frequency 3 have no
// entry. Free format (bitrate_index 0) passes.
bool valid(const mp3_header_t *mp3) {
    return mp3 && mp3->version <= 3 && mp3->version != 1 && mp3->layer >= 1 && mp3->layer <= 3 &&
           mp3->bitrate_index < 15 && mp3->sampling_frequency < 3;
}

}  // namespace

extern "C" {

int mp3_header_load(mp3_header_t *mp3, const void *data, size_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!mp3 || !p || bytes < 4) return -1;
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return -1;
    mp3_header_t h;
    h.version = (p[1] >> 3) & 0x03;
    h.layer = (p[1] >> 1) & 0x03;
    h.protection = p[1] & 0x01;
    h.bitrate_index = (p[2] >> 4) & 0x0F;
    h.sampling_frequency = (p[2] >> 2) & 0x03;
    h.padding = (p[2] >> 1) & 0x01;
    h.priv = p[2] & 0x01;
    h.mode = (p[3] >> 6) & 0x03;
    h.mode_extension = (p[3] >> 4) & 0x03;
    h.copyright = (p[3] >> 3) & 0x01;
    h.original = (p[3] >> 2) & 0x01;
    h.emphasis = p[3] & 0x03;
    // The fields were unpacked into a local, so a rejected header leaves *mp3 untouched.
    if (!valid(&h)) return -1;
    *mp3 = h;
    return 4;
}

int mp3_get_frequency(const mp3_header_t *mp3) {
    return valid(mp3) ? kFrequencies[mp3->version][mp3->sampling_frequency] : -1;
}

// In bit/s, 0 for free format. Bytes FF FB 90 hold layer code 1 (layer III) and bitrate_index 9 of
// MPEG-1: 128 * 1000 = 128000.
int mp3_get_bitrate(const mp3_header_t *mp3) {
    if (!valid(mp3)) return -1;
    return kBitrates[mp3->version == MP3_VERSION_1 ? 1 : 0][mp3->layer - 1][mp3->bitrate_index] * 1000;
}

int mp3_get_channels(const mp3_header_t *mp3) {
    return mp3 && mp3->mode == MP3_MODE_MONO ? 1 : 2;
}

}  // extern "C"
