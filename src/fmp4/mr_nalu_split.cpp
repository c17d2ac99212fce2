// Annex-B splitting: the NAL units of one frame, located by their start codes.
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mr_av_log.h"
#include "mr_isom.h"

namespace {

// Start code at p (00 00 01 or 00 00 00 01): its length, else 0.
int start_code_at(const uint8_t *p, int left) {
    if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    return 0;
}

// Offset of the next 00 00 01 at or after `from`, or `bytes` when there is none.
//
// Inside a NAL unit two zero bytes in a row are rare (emulation prevention puts 03 behind
// them), so the search looks for zero pairs 64 bytes at a time and checks the few it finds;
// one byte at a time it would cost the frame's length in compares.
int find_start_code(const uint8_t *data, int from, int bytes) {
    int i = from;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    auto load = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    auto zeros16 = [&](__m128i v) { return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))); };
    for (; i + 66 <= bytes; i += 64) {
        const uint8_t *p = data + i;
        const __m128i a = load(p), b = load(p + 16), c = load(p + 32), d = load(p + 48);
        // Most blocks hold no zero byte at all: one compare of their bytewise minimum says so.
        const __m128i least = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) == 0) continue;
        const uint64_t z = zeros16(a) | zeros16(b) << 16 | zeros16(c) << 32 | zeros16(d) << 48;
        // bit k: p[k] and p[k + 1] are both zero (p[64] is read for k = 63)
        uint64_t pairs = z & (z >> 1 | uint64_t(p[64] == 0) << 63);
        while (pairs) {
            const int k = __builtin_ctzll(pairs);
            if (p[k + 2] == 1) return i + k;  // p[65] at most: inside the frame
            pairs &= pairs - 1;
        }
    }
#endif
    for (; i + 2 < bytes; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return bytes;
}

int no_nalu() {
    mr_av_log(nullptr, MR_AV_LOG_ERROR, "not found any nal units in this frame\n");
    return -2;
}

}  // namespace

extern "C" int mr_fmp4_split_nalus(mr_nalu_t table[MR_MAX_NALUS], const uint8_t *data, int bytes) {
    if (!table) return -2;
    memset(table, 0, sizeof(mr_nalu_t) * MR_MAX_NALUS);
    if (!data || bytes <= 0) return no_nalu();
    int sc = start_code_at(data, bytes);
    if (!sc) return no_nalu();  // the frame must begin with a start code

    int pos = 0;  // start of the current start code
    int count = 0;
    int payload = 0;
    while (pos < bytes) {
        if (count == MR_MAX_NALUS) {
            mr_av_log(nullptr, MR_AV_LOG_ERROR, "too many nal units in this frame\n");
            memset(table, 0, sizeof(mr_nalu_t) * MR_MAX_NALUS);
            return -1;
        }
        const int nal = pos + sc;
        int next = find_start_code(data, nal, bytes);
        int next_sc = 3;
        if (next < bytes && next > nal && data[next - 1] == 0) {
            --next;  // the zero in front makes a four-byte start code
            next_sc = 4;
        }
        table[count].nalu_size = next - nal;
        payload += next - nal;
        table[count].start_code_size = sc;
        ++count;
        pos = next;
        sc = next_sc;
    }
    if (payload == 0) {  // start codes only
        memset(table, 0, sizeof(mr_nalu_t) * MR_MAX_NALUS);
        return no_nalu();
    }
    return pos;
}
