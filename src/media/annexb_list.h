#ifndef MEDIA_ANNEXB_LIST_H_
#define MEDIA_ANNEXB_LIST_H_

// What the H.264 and H.265 Annex-B converters share: the NAL units of a frame listed in
// the caller's array, each one handed to the codec's record on the way.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "mpeg4_annexb.h"
#include "mpeg4_avc.h"
#include "mpeg4_hevc.h"

namespace media {

// Lists the NAL units of data in out (size > 0 entries, one kept for the end entry), walked
// as mpeg4_h264_annexb_nalu walks them. feed(nal, bytes) hands each unit to the codec and
// returns > 0 when its record changed, which sets *update to 1. Units beyond the list's room
// are still fed but not listed: -E2BIG; else 0. With *copy set, each listed unit is also
// written there as a 4-byte length and its bytes, and *copy moves behind it; what is written
// ends at most bytes + (units listed) past *copy.
template <class Feed>
int annexb_nalu_list(const void *data, size_t bytes, nalu_info_t *out, size_t size, int *update, Feed feed,
                     uint8_t **copy = nullptr) {
    const size_t capacity = size - 1;
    size_t count = 0;
    bool dropped = false;
    const auto *d = static_cast<const uint8_t *>(data);
    size_t sc = d ? mpeg4_annexb_find_start_code(d, 0, bytes) : bytes;
    while (sc < bytes) {
        const size_t nal = sc + 3;
        const bool listed = count < capacity;
        uint8_t *to = listed && copy ? *copy : nullptr;
        const size_t next = to ? mpeg4_annexb_copy_to_start_code(d, nal, bytes, to + 4)
                               : mpeg4_annexb_find_start_code(d, nal, bytes);
        size_t nal_end = next;
        while (nal_end > nal && d[nal_end - 1] == 0) --nal_end;
        if (nal_end == nal) break;
        const size_t n = nal_end - nal;
        if (feed(d + nal, n) > 0) *update = 1;
        if (!listed) {
            dropped = true;
        } else {
            out[count].bytes = static_cast<int>(n);
            out[count].data = d + nal;
            ++count;
            if (to) {
                to[0] = static_cast<uint8_t>(n >> 24);
                to[1] = static_cast<uint8_t>(n >> 16);
                to[2] = static_cast<uint8_t>(n >> 8);
                to[3] = static_cast<uint8_t>(n);
                *copy = to + 4 + n;
            }
        }
        sc = next;
    }
    out[count].bytes = 0;
    out[count].data = nullptr;
    return dropped ? -E2BIG : 0;
}

// h264_annexbtomp4 and h265_annexbtomp4, with annexb_nalu_list's copy.
int h264_annexb_list(mpeg4_avc_t *avc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                     int *vcl, int *update, uint8_t **copy);
int h265_annexb_list(mpeg4_hevc_t *hevc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                     int *vcl, int *update, uint8_t **copy);

}  // namespace media

#endif  // MEDIA_ANNEXB_LIST_H_
