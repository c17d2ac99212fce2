// Annex-B splitting: the NAL units of one frame, located by their start codes.
#include <string.h>

#include "ekora/media/mpeg4_annexb.h"
#include "mr_av_log.h"
#include "mr_isom.h"

namespace {

// Start code at p (00 00 01 or 00 00 00 01): its length, else 0.
int start_code_at(const uint8_t *p, int left) {
    if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    return 0;
}

int no_nalu() {
    mr_av_log(nullptr, MR_AV_LOG_ERROR, "not found any nal units in this frame\n");
    return -2;
}

int split(mr_nalu_t table[MR_MAX_NALUS], const uint8_t *data, int bytes, uint8_t *out) {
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
        int next = out ? int(mpeg4_annexb_copy_to_start_code(data, size_t(nal), size_t(bytes), out + 4))
                       : int(mpeg4_annexb_find_start_code(data, size_t(nal), size_t(bytes)));
        int next_sc = 3;
        if (next < bytes && next > nal && data[next - 1] == 0) {
            --next;  // the zero in front makes a four-byte start code
            next_sc = 4;
        }
        table[count].nalu_size = next - nal;
        if (out && next > nal) {
            const uint32_t n = uint32_t(next - nal);
            out[0] = uint8_t(n >> 24);
            out[1] = uint8_t(n >> 16);
            out[2] = uint8_t(n >> 8);
            out[3] = uint8_t(n);
            out += 4 + n;
        }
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

}  // namespace

extern "C" int mr_fmp4_split_nalus(mr_nalu_t table[MR_MAX_NALUS], const uint8_t *data, int bytes) {
    return split(table, data, bytes, nullptr);
}

extern "C" int mr_fmp4_split_nalus_copy(mr_nalu_t table[MR_MAX_NALUS], const uint8_t *data, int bytes,
                                        uint8_t *out) {
    return split(table, data, bytes, out);
}
