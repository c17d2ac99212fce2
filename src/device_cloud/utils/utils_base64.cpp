// Base64 coder (RFC 4648 alphabet, '=' padding).
#include "utils_base64.h"

#include <stdint.h>

#include <array>

#include "nubra_iot_export_error.h"

namespace {

constexpr char kEncodeMap[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
// One past the largest 6-bit value, so it cannot be mistaken for data, and masking it with 0x3F
// gives zero bits.
constexpr uint8_t kPad = 64;

// Inverts kEncodeMap at compile time; each byte outside the alphabet and '=' stays kInvalid.
constexpr std::array<uint8_t, 256> make_decode_map() {
    std::array<uint8_t, 256> map{};
    for (auto &v : map) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kEncodeMap[i])] = i;
    map['='] = kPad;
    return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = make_decode_map();

}  // namespace

extern "C" {

int nubra_iot_utils_base64encode(unsigned char *dst, size_t dlen, size_t *olen, const unsigned char *src,
                                 size_t slen) {
    if (!olen) return NUBRA_ERR_FAILURE;
    if (slen == 0) {
        *olen = 0;
        return 0;
    }
    // The bound keeps the size computed below, terminator included, from wrapping around SIZE_MAX.
    if (!src || slen > (SIZE_MAX - 1) / 4 * 3 - 2) {
        *olen = SIZE_MAX;
        return NUBRA_ERR_FAILURE;
    }
    // Each started group of three bytes takes four characters, plus the terminator: 5 bytes need
    // 9.
    const size_t needed = (slen + 2) / 3 * 4 + 1;
    if (!dst || dlen < needed) {
        *olen = needed;
        return NUBRA_ERR_FAILURE;
    }
    unsigned char *p = dst;
    size_t i = 0;
    for (; i + 3 <= slen; i += 3) {
        const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        *p++ = kEncodeMap[(v >> 18) & 0x3F];
        *p++ = kEncodeMap[(v >> 12) & 0x3F];
        *p++ = kEncodeMap[(v >> 6) & 0x3F];
        *p++ = kEncodeMap[v & 0x3F];
    }
    // One or two bytes remain. The missing ones count as zero bits and '=' marks them, so the
    // single byte "M" becomes "TQ==".
    if (i < slen) {
        const bool two = i + 1 < slen;
        const uint32_t v = (uint32_t{src[i]} << 16) | (two ? uint32_t{src[i + 1]} << 8 : 0);
        *p++ = kEncodeMap[(v >> 18) & 0x3F];
        *p++ = kEncodeMap[(v >> 12) & 0x3F];
        *p++ = two ? kEncodeMap[(v >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
    *p = '\0';
    *olen = static_cast<size_t>(p - dst);
    return 0;
}

int nubra_iot_utils_base64decode(unsigned char *dst, size_t dlen, size_t *olen, const unsigned char *src,
                                 size_t slen) {
    // A null source is accepted only together with a zero length.
    if (!olen || (!src && slen)) return NUBRA_ERR_FAILURE;
    // Validating pass: count data and padding characters.
    size_t n = 0;
    size_t pads = 0;
    for (size_t i = 0; i < slen; ++i) {
        // Spaces are counted so that a run of them passes only before a line break or at the end
        // of the text.
        size_t spaces = 0;
        while (i < slen && src[i] == ' ') {
            ++i;
            ++spaces;
        }
        if (i == slen) break;
        if (src[i] == '\r' && i + 1 < slen && src[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (src[i] == '\n') continue;
        if (spaces) return NUBRA_ERR_FAILURE;  // a space inside a line
        const uint8_t d = kDecodeMap[src[i]];
        if (d == kInvalid) return NUBRA_ERR_FAILURE;
        // Padding also counts in n, because it fills places in a group of four; the size formula
        // takes it off again.
        if (d == kPad) {
            if (++pads > 2) return NUBRA_ERR_FAILURE;
        } else if (pads) {
            return NUBRA_ERR_FAILURE;  // data after padding
        }
        ++n;
    }
    if (n == 0) {
        *olen = 0;
        return 0;
    }
    // For "TQ==" n is 4 and pads is 2, so (24 + 7) / 8 - 2 leaves 1 byte. An incomplete last group
    // is counted here but writes nothing, so *olen can end up smaller.
    const size_t needed = (n * 6 + 7) / 8 - pads;
    if (!dst || dlen < needed) {
        *olen = needed;
        return NUBRA_ERR_FAILURE;
    }
    // Decoding pass: only whole groups of four produce bytes.
    unsigned char *p = dst;
    uint32_t acc = 0;
    int group = 0;
    // Bytes to write per group. Each '=' lowers it, and it never needs resetting because the first
    // pass allows no data after padding.
    int keep = 3;
    for (size_t i = 0; i < slen; ++i) {
        const unsigned char c = src[i];
        // No checks are needed here, since the first pass has already refused misplaced spaces and
        // a lone '\r'.
        if (c == '\r' || c == '\n' || c == ' ') continue;
        const uint8_t d = kDecodeMap[c];
        if (d == kPad) --keep;
        // The accumulator is not cleared between groups; older bits move above the low 24 and the
        // byte casts drop them.
        acc = (acc << 6) | (d & 0x3F);
        if (++group == 4) {
            group = 0;
            if (keep > 0) *p++ = static_cast<unsigned char>(acc >> 16);
            if (keep > 1) *p++ = static_cast<unsigned char>(acc >> 8);
            if (keep > 2) *p++ = static_cast<unsigned char>(acc);
        }
    }
    *olen = static_cast<size_t>(p - dst);
    return 0;
}

}  // extern "C"
