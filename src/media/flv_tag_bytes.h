#ifndef MEDIA_FLV_TAG_BYTES_H_
#define MEDIA_FLV_TAG_BYTES_H_

// The bytes of an FLV tag header and of a video tag header, inline: every packed frame writes
// both, and a call per field costs more than the fields.

#include <cstdint>

#include "byte_order.h"

namespace media {

inline void put_flv_tag_header(uint8_t *p, uint8_t filter, uint8_t type, uint32_t size, uint32_t timestamp,
                               uint32_t stream_id) {
    p[0] = static_cast<uint8_t>(((filter & 0x07) << 5) | (type & 0x1F));
    put_be24(p + 1, size);
    put_be24(p + 4, timestamp & 0xFFFFFF);
    p[7] = static_cast<uint8_t>(timestamp >> 24);
    put_be24(p + 8, stream_id);
}

// A video tag header's first byte, the whole header of the codecs without a packet type.
inline uint8_t flv_video_first_byte(uint8_t codecid, uint8_t keyframe) {
    return static_cast<uint8_t>(((keyframe & 0x0F) << 4) | (codecid & 0x0F));
}

// The 5-byte form, of the codecs whose tags carry a packet type and a composition time.
inline void put_flv_video_header(uint8_t *p, uint8_t codecid, uint8_t keyframe, uint8_t avpacket,
                                 int32_t cts) {
    p[0] = flv_video_first_byte(codecid, keyframe);
    p[1] = avpacket;
    put_be24(p + 2, static_cast<uint32_t>(cts) & 0xFFFFFF);
}

}  // namespace media

#endif  // MEDIA_FLV_TAG_BYTES_H_
