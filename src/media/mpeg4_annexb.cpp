#include "mpeg4_annexb.h"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu_features.h"

namespace {

#if defined(__x86_64__)
// 32 bytes: p[k] | p[k + 1], zero where both are
__attribute__((target("avx2"))) inline __m256i or_pairs32(const uint8_t *p) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
    return _mm256_or_si256(here, next);
}

// The block search with 32-byte vectors: sets *found to the first 00 00 01 and returns true,
// or sets *at to where the bytes left are too few for a block. 128 bytes are looked at per
// step (a zero byte in the least of their pairs' ORs), the few steps that find a pair again
// 32 at a time.
__attribute__((target("avx2"))) bool scan_blocks_avx2(const uint8_t *data, size_t *at, size_t bytes,
                                                      size_t *found) {
    size_t i = *at;
    const __m256i zero = _mm256_setzero_si256();
    for (; i + 130 <= bytes; i += 128) {
        const uint8_t *p = data + i;  // reads p[0] to p[128]
        const __m256i a = or_pairs32(p), b = or_pairs32(p + 32), c = or_pairs32(p + 64),
                      d = or_pairs32(p + 96);
        const __m256i least = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
        if (!_mm256_movemask_epi8(_mm256_cmpeq_epi8(least, zero))) continue;
        for (int q = 0; q < 4; ++q) {
            uint32_t pairs = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(or_pairs32(p + 32 * q), zero)));
            while (pairs) {
                const int k = 32 * q + __builtin_ctz(pairs);
                if (p[k + 2] == 1) {  // p[129] at most: inside the data
                    *found = i + size_t(k);
                    return true;
                }
                pairs &= pairs - 1;
            }
        }
    }
    for (; i + 34 <= bytes; i += 32) {  // what is left, 32 bytes at a time
        const uint8_t *p = data + i;    // reads p[0] to p[33]
        uint32_t pairs = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(or_pairs32(p), zero)));
        while (pairs) {
            const int k = __builtin_ctz(pairs);
            if (p[k + 2] == 1) {
                *found = i + size_t(k);
                return true;
            }
            pairs &= pairs - 1;
        }
    }
    *at = i;
    return false;
}

// Whether a start code begins at k (from <= k, its three bytes before `bytes`; k - 1 of k = 0
// is no place).
inline bool start_code_at(const uint8_t *data, size_t from, size_t k, size_t bytes) {
    return k >= from && k < bytes && bytes - k > 2 && data[k + 2] == 1 && data[k + 1] == 0 && data[k] == 0;
}

// The candidates of one vector of 16-bit lanes at data[i]: a lane 00 00 or 00 01 at i + j has
// a start code at i + j - 1 or i + j, or none.
__attribute__((target("avx2"))) inline bool check_lanes(const uint8_t *data, size_t from, size_t i,
                                                        size_t bytes, __m256i x, size_t *found) {
    const __m256i hit = _mm256_cmpeq_epi16(_mm256_and_si256(x, _mm256_set1_epi16(static_cast<short>(0xFEFF))),
                                           _mm256_setzero_si256());
    uint32_t lanes = uint32_t(_mm256_movemask_epi8(hit)) & 0x55555555u;
    while (lanes) {
        // data[k] is 0 and data[k + 1] 0 or 1: a start code can begin only at k - 1 (01 at
        // k + 1) or at k (00 at k + 1)
        const size_t k = i + size_t(__builtin_ctz(lanes));
        if (data[k + 1] == 1) {
            if (k > from && data[k - 1] == 0) {
                *found = k - 1;
                return true;
            }
        } else if (k + 2 < bytes && data[k + 2] == 1) {
            *found = k;
            return true;
        }
        lanes &= lanes - 1;
    }
    return false;
}

// The same search copying what it passes over to out (out[0] for data[from]): the copy and
// the search read the bytes once. Returns the first start code at or after from, or bytes;
// writes at most bytes - from bytes, some behind the start code found. Its test needs no
// second load of each byte: a 16-bit lane whose bytes are 00 00 or 00 01 (v & 0xFEFF is 0)
// is where a start code begins or one byte behind it.
__attribute__((target("avx2"))) size_t copy_blocks_avx2(const uint8_t *data, size_t from, size_t bytes,
                                                        uint8_t *out) {
    size_t i = from, found = bytes;
    out -= i;
    const __m256i mask = _mm256_set1_epi16(static_cast<short>(0xFEFF));
    const __m256i zero = _mm256_setzero_si256();
    for (; i + 128 <= bytes; i += 128) {
        const uint8_t *p = data + i;
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64));
        const __m256i x3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 96));
        __m256i *q = reinterpret_cast<__m256i *>(out + i);
        _mm256_storeu_si256(q, x0);
        _mm256_storeu_si256(q + 1, x1);
        _mm256_storeu_si256(q + 2, x2);
        _mm256_storeu_si256(q + 3, x3);
        // The four vectors' least bytes, tested as one: a lane of one vector that holds 00 00 or
        // 00 01 is one here too, and the few made of two vectors' bytes are sorted out below.
        const __m256i least =
            _mm256_and_si256(_mm256_min_epu8(_mm256_min_epu8(x0, x1), _mm256_min_epu8(x2, x3)), mask);
        const __m256i hit = _mm256_cmpeq_epi16(least, zero);
        if (_mm256_testz_si256(hit, hit)) continue;
        if (check_lanes(data, from, i, bytes, x0, &found) ||
            check_lanes(data, from, i + 32, bytes, x1, &found) ||
            check_lanes(data, from, i + 64, bytes, x2, &found) ||
            check_lanes(data, from, i + 96, bytes, x3, &found))
            return found;
    }
    for (; i + 32 <= bytes; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), x);
        if (check_lanes(data, from, i, bytes, x, &found)) return found;
    }
    // A start code one byte before i, its 01 at i + 1, has its lane in no block read.
    if (i > from && start_code_at(data, from, i - 1, bytes)) return i - 1;
    if (i == bytes) return bytes;
    if (bytes - from < 32) {  // too short for a vector
        const size_t end = mpeg4_annexb_find_start_code(data, i, bytes);
        std::memcpy(out + i, data + i, end - i);
        return end;
    }
    // The last 32 bytes, read again from where they begin: no start code lies before i - 1.
    const size_t last = bytes - 32;
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + last));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + last), x);
    return check_lanes(data, from, last, bytes, x, &found) ? found : bytes;
}
#endif

// First byte of the next 00 00 01 at or after p, or end.
const uint8_t *find_start_code(const uint8_t *p, const uint8_t *end) {
    return p + mpeg4_annexb_find_start_code(p, 0, static_cast<size_t>(end - p));
}

}  // namespace

extern "C" size_t mpeg4_annexb_copy_to_start_code(const uint8_t *data, size_t from, size_t bytes,
                                                  uint8_t *out) {
#if defined(__x86_64__)
    if (media_cpu::have_avx2()) return copy_blocks_avx2(data, from, bytes, out);
#endif
    const size_t end = mpeg4_annexb_find_start_code(data, from, bytes);
    std::memcpy(out, data + from, end - from);
    return end;
}

extern "C" {

// Inside a NAL unit two zero bytes in a row are rare (emulation prevention puts 03 behind
// them), so where the processor has 32-byte vectors the search looks for zero pairs 64 bytes
// at a time and checks the few it finds: the pictures' payload is most of what a camera pushes.
size_t mpeg4_annexb_find_start_code(const uint8_t *data, size_t from, size_t bytes) {
    size_t i = from;
    // A frame begins with its start code: found without setting up a block search.
    if (i + 3 < bytes && data[i] == 0 && data[i + 1] == 0) {
        if (data[i + 2] == 1) return i;
        if (data[i + 2] == 0 && data[i + 3] == 1) return i + 1;
    }
#if defined(__x86_64__)
    if (media_cpu::have_avx2()) {
        size_t found = 0;
        if (scan_blocks_avx2(data, &i, bytes, &found)) return found;
    }
#endif
    // one byte at a time, three at once where the third byte cannot end a start code
    while (i + 2 < bytes) {
        if (data[i + 2] > 1) {
            i += 3;
        } else if (data[i + 2] == 1 && data[i + 1] == 0 && data[i] == 0) {
            return i;
        } else {
            ++i;
        }
    }
    return bytes;
}

int mpeg4_annexb_nalu_until(const void *data, size_t bytes,
                            int (*handler)(void *param, const uint8_t *nalu, size_t bytes), void *param) {
    if (!data || !handler) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint8_t *end = p + bytes;
    const uint8_t *sc = find_start_code(p, end);
    while (sc < end) {
        const uint8_t *nal = sc + 3;
        const uint8_t *next = find_start_code(nal, end);
        const uint8_t *nal_end = next;
        while (nal_end > nal && nal_end[-1] == 0) --nal_end;
        if (nal_end == nal) break;
        const int r = handler(param, nal, static_cast<size_t>(nal_end - nal));
        if (r != 0) return r;
        sc = next;
    }
    return 0;
}

int mpeg4_annexb_has_picture(const void *data, size_t bytes, int hevc) {
    return mpeg4_annexb_nalu_until(data, bytes,
                                   hevc ? [](void *, const uint8_t *nal, size_t) -> int {
                                       return ((nal[0] >> 1) & 0x3F) < 32;
                                   }
                                        : [](void *, const uint8_t *nal, size_t) -> int {
                                              const int t = nal[0] & 0x1F;
                                              return t >= 1 && t <= 5;
                                          },
                                   nullptr) != 0;
}

void mpeg4_h264_annexb_nalu(const void *data, size_t bytes, mpeg4_annexb_handler handler, void *param) {
    if (!handler) return;
    struct Walk {
        mpeg4_annexb_handler handler;
        void *param;
        int index;
    } w{handler, param, 0};
    mpeg4_annexb_nalu_until(
        data, bytes,
        [](void *p, const uint8_t *nal, size_t n) {
            Walk *walk = static_cast<Walk *>(p);
            walk->handler(walk->param, nal, n, walk->index++);
            return 0;
        },
        &w);
}

}  // extern "C"
