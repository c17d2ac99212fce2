/*
 * Lists the NAL units of an H.265 buffer, passing VPS, SPS and PPS to the hevc state and reporting
 * the kind of slice seen. The C entry point is the list function without a copy pointer; a
 * separate test tells whether a NAL unit can open a new access unit.
 */
#include <cerrno>

#include "annexb_list.h"
#include "mpeg4_hevc.h"

extern "C" int h265_annexbtomp4(mpeg4_hevc_t *hevc, const void *data, size_t bytes, nalu_info_t *out,
                                size_t size, int *vcl, int *update) {
    return media::h265_annexb_list(hevc, data, bytes, out, size, vcl, update, nullptr);
}

int media::h265_annexb_list(mpeg4_hevc_t *hevc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                            int *vcl, int *update, uint8_t **copy) {
    if (!hevc || !out || size == 0 || !vcl || !update) return -EINVAL;
    *vcl = 0;
    *update = 0;
    const int r = media::annexb_nalu_list(
        data, bytes, out, size, update,
        [&](const uint8_t *nal, size_t n) {
            const int type = (nal[0] >> 1) & 0x3F;
            // Bit 0x40 is the top bit of the type. 0x26 is type 19 and gives 1, 0x02 is type 1 and
            // gives 2; the last slice decides.
            if ((nal[0] & 0x40) == 0) *vcl = type >= 16 && type <= 23 ? 1 : 2;      // types below 32: slices
            return type >= 32 && type <= 34 ? mpeg4_hevc_update(hevc, nal, n) : 0;  // VPS, SPS, PPS
        },
        copy);
    hevc->configurationVersion = 1;
    hevc->lengthSizeMinusOne = 3;
    return r;
}

extern "C" int h265_is_new_access_unit(const uint8_t *nalu, size_t bytes) {
    if (!nalu || bytes < 2) return 0;
    const int type = (nalu[0] >> 1) & 0x3F;
    if (type < 32) return bytes >= 3 && (nalu[2] & 0x80) ? 1 : 0;  // first_slice_segment_in_pic_flag
    return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                   (type >= 48 && type <= 55)
               ? 1
               : 0;
}
