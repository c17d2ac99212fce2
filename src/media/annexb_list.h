#ifndef MEDIA_ANNEXB_LIST_H_
#define MEDIA_ANNEXB_LIST_H_

// What the H.264 and H.265 Annex-B converters share: the NAL units of a frame listed in
// the caller's array, each one handed to the codec's record on the way.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "mpeg4_annexb.h"

namespace media {

// Lists the NAL units of data in out (size > 0 entries, one kept for the end entry).
// feed(nal, bytes) hands each unit to the codec and returns > 0 when its record changed,
// which sets *update to 1. Units beyond the list's room are still fed but not listed:
// -E2BIG; else 0.
template <class Feed>
int annexb_nalu_list(const void *data, size_t bytes, nalu_info_t *out, size_t size, int *update, Feed feed) {
    struct Context {
        Feed *feed;
        nalu_info_t *list;
        size_t capacity;
        size_t count;
        bool dropped;
        int *update;
    } c{&feed, out, size - 1, 0, false, update};
    mpeg4_h264_annexb_nalu(
        data, bytes,
        [](void *param, const uint8_t *nal, size_t n, int /*index*/) {
            Context *ctx = static_cast<Context *>(param);
            if ((*ctx->feed)(nal, n) > 0) *ctx->update = 1;
            if (ctx->count >= ctx->capacity) {
                ctx->dropped = true;
                return;
            }
            ctx->list[ctx->count].bytes = static_cast<int>(n);
            ctx->list[ctx->count].data = nal;
            ++ctx->count;
        },
        &c);
    out[c.count].bytes = 0;
    out[c.count].data = nullptr;
    return c.dropped ? -E2BIG : 0;
}

}  // namespace media

#endif  // MEDIA_ANNEXB_LIST_H_
