/*
 * Reads bits, fixed-width numbers and Exp-Golomb codes, most significant bit first, from a buffer
 * the caller keeps alive. Every read goes through read1, which sets error at the end of the data
 * and returns 0; the flag lasts until the next init, so it can be checked after several reads.
 */
#include "mpeg4_bits.h"

extern "C" {

void mpeg4_bits_init(mpeg4_bits_t *bits, const void *data, size_t bytes, int ep) {
    bits->data = static_cast<const uint8_t *>(data);
    bits->bytes = data ? bytes : 0;
    bits->pos = 0;
    bits->bit = 0;
    bits->zeros = 0;
    bits->ep = ep;
    bits->error = 0;
}

static inline int read1(mpeg4_bits_t *b) {
    if (b->bit == 0) {
        // At a byte boundary in 00 00 03 01, the 03 is dropped and the next bit comes from 01.
        if (b->ep && b->zeros >= 2 && b->pos < b->bytes && b->data[b->pos] == 0x03) {
            ++b->pos;
            b->zeros = 0;
        }
        if (b->pos >= b->bytes) {
            b->error = 1;
            return 0;
        }
    }
    const uint8_t byte = b->data[b->pos];
    const int v = (byte >> (7 - b->bit)) & 1;
    if (++b->bit == 8) {
        b->zeros = byte == 0 ? b->zeros + 1 : 0;
        b->bit = 0;
        ++b->pos;
    }
    return v;
}

uint32_t mpeg4_bits_read(mpeg4_bits_t *bits, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n && i < 32; ++i) v = (v << 1) | static_cast<uint32_t>(read1(bits));
    return v;
}

void mpeg4_bits_skip(mpeg4_bits_t *bits, size_t n) {
    for (size_t i = 0; i < n && !bits->error; ++i) read1(bits);
}

// Bits 00101 have two leading zeros, giving 3 + 1 = 4.
uint32_t mpeg4_bits_read_ue(mpeg4_bits_t *bits) {
    int zeros = 0;
    while (read1(bits) == 0) {
        if (bits->error || ++zeros > 31) {
            bits->error = 1;
            return 0;
        }
    }
    if (zeros == 0) return 0;
    return ((1u << zeros) - 1u) + mpeg4_bits_read(bits, zeros);
}

int32_t mpeg4_bits_read_se(mpeg4_bits_t *bits) {
    const uint32_t k = mpeg4_bits_read_ue(bits);
    // Codes 1, 2, 3, 4 become 1, -1, 2, -2.
    const int64_t mag = (static_cast<int64_t>(k) + 1) / 2;
    return static_cast<int32_t>((k & 1) ? mag : -mag);
}

}  // extern "C"
