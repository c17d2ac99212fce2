/*
 * Reads and writes 16-, 24- and 32-bit big-endian integers byte by byte, so p needs no alignment
 * and the host's byte order does not matter. No function checks a length; the caller makes sure
 * the bytes are there.
 */
#ifndef MEDIA_BYTE_ORDER_H_
#define MEDIA_BYTE_ORDER_H_

// Big-endian field access shared by the format modules of this library.

#include <cstddef>
#include <cstdint>

namespace media {

inline uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t be24(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t be32(const uint8_t *p) {
    // The cast precedes the shift because p[0] promotes to int, which cannot hold a byte of 0x80
    // or more shifted by 24.
    return (static_cast<uint32_t>(p[0]) << 24) | be24(p + 1);
}

inline void put_be16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be24(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    put_be24(p + 1, v);
}

}  // namespace media

#endif  // MEDIA_BYTE_ORDER_H_
