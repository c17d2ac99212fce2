#include "mpeg4_annexb.h"

#include <cstring>

namespace {

// First byte of the next 00 00 01 at or after p, or end.
const uint8_t *find_start_code(const uint8_t *p, const uint8_t *end) {
    if (end - p < 3) return end;
    const uint8_t *q = p + 2;
    while (q < end) {
        q = static_cast<const uint8_t *>(std::memchr(q, 0x01, static_cast<size_t>(end - q)));
        if (!q) return end;
        if (q[-1] == 0 && q[-2] == 0) return q - 2;
        q += 2;  // q holds 01, so no start code can end at q + 1
    }
    return end;
}

}  // namespace

extern "C" {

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
