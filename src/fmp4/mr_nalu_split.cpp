// Annex-B splitting: the NAL units of one frame, located by their start codes.
#include <string.h>
#if defined(__x86_64__)
#include <immintrin.h>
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

#if defined(__x86_64__)
// 32 bits: a zero byte at p[k] with another at p[k + 1]
__attribute__((target("avx2"))) inline __m256i zero_pairs32(const uint8_t *p) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(here, zero), _mm256_cmpeq_epi8(next, zero));
}

// The block search with 32-byte vectors: sets *found to the first 00 00 01 and returns -1, or
// returns where the bytes left are too few for a block.
__attribute__((target("avx2"))) int scan_blocks_avx2(const uint8_t *data, int i, int bytes, int *found) {
    for (; i + 66 <= bytes; i += 64) {
        const uint8_t *p = data + i;  // reads p[0] to p[64]
        const __m256i a = zero_pairs32(p), b = zero_pairs32(p + 32);
        const __m256i any = _mm256_or_si256(a, b);
        if (_mm256_testz_si256(any, any)) continue;
        uint64_t pairs =
            uint64_t(uint32_t(_mm256_movemask_epi8(a))) | uint64_t(uint32_t(_mm256_movemask_epi8(b))) << 32;
        while (pairs) {
            const int k = __builtin_ctzll(pairs);
            if (p[k + 2] == 1) {  // p[65] at most: inside the frame
                *found = i + k;
                return -1;
            }
            pairs &= pairs - 1;
        }
    }
    return i;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// Offset of the next 00 00 01 at or after `from`, or `bytes` when there is none.
//
// Inside a NAL unit two zero bytes in a row are rare (emulation prevention puts 03 behind
// them), so where the processor has 32-byte vectors the search looks for zero pairs 64 bytes
// at a time and checks the few it finds; the frame's payload is most of what a camera pushes.
int find_start_code(const uint8_t *data, int from, int bytes) {
    int i = from;
#if defined(__x86_64__)
    if (have_avx2()) {
        int found = 0;
        i = scan_blocks_avx2(data, i, bytes, &found);
        if (i < 0) return found;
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
