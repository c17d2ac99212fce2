#include <cerrno>

#include "mpeg4_hevc.h"

namespace {

struct Context {
    mpeg4_hevc_t *hevc;
    nalu_info_t *list;
    size_t capacity;  // NAL units the list can record
    int count = 0;
    int errcode = 0;  // last failure: an invalid parameter set or a dropped NAL unit
    bool dropped = false;
    int *vcl;
    int *update;
};

void on_nalu(void *param, const uint8_t *nal, size_t bytes, int /*index*/) {
    Context *c = static_cast<Context *>(param);
    const int type = (nal[0] >> 1) & 0x3F;
    const int r = bytes >= 2 ? mpeg4_hevc_update(c->hevc, nal, bytes) : -1;
    if (r > 0) *c->update = 1;
    if (r < 0) c->errcode = -1;
    if ((nal[0] & 0x40) == 0) *c->vcl = type >= 16 && type <= 23 ? 1 : 2;  // types below 32: slices
    if (static_cast<size_t>(c->count) >= c->capacity) {
        c->errcode = -E2BIG;
        c->dropped = true;
        return;
    }
    c->list[c->count].bytes = static_cast<int>(bytes);
    c->list[c->count].data = nal;
    ++c->count;
}

}  // namespace

extern "C" int h265_annexbtomp4(mpeg4_hevc_t *hevc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                                int *vcl, int *update) {
    if (!hevc || !out || size == 0 || !vcl || !update) return -EINVAL;
    *vcl = 0;
    *update = 0;
    Context c{hevc, out, size - 1, 0, 0, false, vcl, update};
    mpeg4_h264_annexb_nalu(data, bytes, on_nalu, &c);
    out[c.count].bytes = 0;
    out[c.count].data = nullptr;
    hevc->configurationVersion = 1;
    hevc->lengthSizeMinusOne = 3;
    return c.dropped ? -E2BIG : 0;
}
