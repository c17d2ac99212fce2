#include <cerrno>

#include "mpeg4_avc.h"

namespace {

struct Context {
    mpeg4_avc_t *avc;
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
    const int type = nal[0] & 0x1F;
    const int r = mpeg4_avc_update(c->avc, nal, bytes);
    if (r > 0) *c->update = 1;
    if (r < 0) c->errcode = -1;
    if (type >= 1 && type <= 5) *c->vcl = type == 5 ? 1 : 2;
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

extern "C" int h264_annexbtomp4(mpeg4_avc_t *avc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                                int *vcl, int *update) {
    if (!avc || !out || size == 0 || !vcl || !update) return -EINVAL;
    *vcl = 0;
    *update = 0;
    Context c{avc, out, size - 1, 0, 0, false, vcl, update};
    mpeg4_h264_annexb_nalu(data, bytes, on_nalu, &c);
    out[c.count].bytes = 0;
    out[c.count].data = nullptr;
    avc->nalu = 4;
    return c.dropped ? -E2BIG : 0;
}
