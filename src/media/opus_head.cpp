/*
 * Decodes the OpusHead identification header into an opus_head_t and returns the number of bytes
 * it took up, or -1. Fields are gathered in a local struct first, so a rejected header leaves the
 * caller's struct untouched.
 */
#include "opus_head.h"

#include <cstring>

extern "C" {

int opus_head_load(const uint8_t *data, size_t bytes, opus_head_t *opus) {
    if (!data || !opus || bytes < 19 || std::memcmp(data, "OpusHead", 8) != 0) return -1;
    opus_head_t head{};
    head.version = data[8];
    head.channels = data[9];
    head.pre_skip = static_cast<uint16_t>(data[10] | (data[11] << 8));
    head.input_sample_rate = static_cast<uint32_t>(data[12]) | (static_cast<uint32_t>(data[13]) << 8) |
                             (static_cast<uint32_t>(data[14]) << 16) |
                             (static_cast<uint32_t>(data[15]) << 24);
    head.output_gain = static_cast<int16_t>(data[16] | (data[17] << 8));
    head.channel_mapping_family = data[18];
    if ((head.version >> 4) != 0 || head.channels == 0) return -1;  // only major version 0 is defined
    size_t used = 19;
    if (head.channel_mapping_family != 0) {
        // The mapping table adds two counts and one byte per channel: six channels need 19 + 2 + 6
        // = 27 bytes, which is then the value returned.
        if (bytes < used + 2 + head.channels) return -1;
        head.stream_count = data[19];
        head.coupled_count = data[20];
        std::memcpy(head.channel_mapping, data + 21, head.channels);
        used += 2 + head.channels;
    } else if (head.channels > 2) {
        return -1;
    }
    *opus = head;
    return static_cast<int>(used);
}

}  // extern "C"
