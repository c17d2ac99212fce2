/*
 * Lists the NAL units of an H.264 buffer, passing parameter sets to the avc state and reporting
 * the kind of slice seen. The C entry point is the list function without a copy pointer; a
 * separate test tells whether a NAL unit can open a new access unit.
 */
#include <cerrno>

#include "annexb_list.h"
#include "mpeg4_avc.h"

extern "C" int h264_annexbtomp4(mpeg4_avc_t *avc, const void *data, size_t bytes, nalu_info_t *out,
                                size_t size, int *vcl, int *update) {
    return media::h264_annexb_list(avc, data, bytes, out, size, vcl, update, nullptr);
}

int media::h264_annexb_list(mpeg4_avc_t *avc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                            int *vcl, int *update, uint8_t **copy) {
    if (!avc || !out || size == 0 || !vcl || !update) return -EINVAL;
    *vcl = 0;
    *update = 0;
    const int r = media::annexb_nalu_list(
        data, bytes, out, size, update,
        [&](const uint8_t *nal, size_t n) {
            const int type = nal[0] & 0x1F;
            // The last slice decides: 0x65 is type 5 and gives 1, 0x41 is type 1 and gives 2.
            if (type >= 1 && type <= 5) *vcl = type == 5 ? 1 : 2;
            return type == 7 || type == 8 ? mpeg4_avc_update(avc, nal, n) : 0;  // only sets are stored
        },
        copy);
    avc->nalu = 4;
    return r;
}

extern "C" int h264_is_new_access_unit(const uint8_t *nalu, size_t bytes) {
    if (!nalu || bytes < 2) return 0;
    const int type = nalu[0] & 0x1F;
    if (type == 1 || type == 2 || type == 5) return (nalu[1] & 0x80) ? 1 : 0;  // first_mb_in_slice ue(v) is 0
    return (type >= 6 && type <= 9) || (type >= 14 && type <= 18) ? 1 : 0;
}
