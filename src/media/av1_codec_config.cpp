/*
 * Unpacks an AV1 codec configuration record: a 4-byte head split into bit fields, then the OBUs
 * behind it, copied into the caller's struct.
 */
#include "av1_codec_config.h"

#include <cstring>

extern "C" {

int av1_codec_configuration_record_load(const uint8_t *data, size_t bytes, av1_codec_config_t *av1) {
    if (!data || !av1 || bytes < 4 || data[0] != 0x81) return -1;  // marker 1, version 1
    const size_t obus = bytes - 4;
    // Checked before any field is set, so a refused record leaves *av1 unchanged.
    if (obus > sizeof av1->data) return -1;
    av1->seq_profile = data[1] >> 5;
    av1->seq_level_idx_0 = data[1] & 0x1F;
    // For example, 0x0C sets both chroma subsampling flags and leaves the rest 0.
    av1->seq_tier_0 = data[2] >> 7;
    av1->high_bitdepth = (data[2] >> 6) & 1;
    av1->twelve_bit = (data[2] >> 5) & 1;
    av1->monochrome = (data[2] >> 4) & 1;
    av1->chroma_subsampling_x = (data[2] >> 3) & 1;
    av1->chroma_subsampling_y = (data[2] >> 2) & 1;
    av1->chroma_sample_position = data[2] & 0x03;
    av1->initial_presentation_delay_present = (data[3] >> 4) & 1;
    av1->initial_presentation_delay_minus_one = data[3] & 0x0F;
    av1->bytes = static_cast<uint16_t>(obus);
    if (obus) std::memcpy(av1->data, data + 4, obus);
    return static_cast<int>(bytes);
}

}  // extern "C"
