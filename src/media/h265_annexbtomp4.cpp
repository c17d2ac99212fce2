#include <cerrno>

#include "annexb_list.h"
#include "mpeg4_hevc.h"

extern "C" int h265_annexbtomp4(mpeg4_hevc_t *hevc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                                int *vcl, int *update) {
    if (!hevc || !out || size == 0 || !vcl || !update) return -EINVAL;
    *vcl = 0;
    *update = 0;
    const int r = media::annexb_nalu_list(data, bytes, out, size, update, [&](const uint8_t *nal, size_t n) {
        const int type = (nal[0] >> 1) & 0x3F;
        if ((nal[0] & 0x40) == 0) *vcl = type >= 16 && type <= 23 ? 1 : 2;  // types below 32: slices
        return n >= 2 ? mpeg4_hevc_update(hevc, nal, n) : -1;
    });
    hevc->configurationVersion = 1;
    hevc->lengthSizeMinusOne = 3;
    return r;
}
