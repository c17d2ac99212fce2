// Any response bytes, delivered in pieces whose sizes the input chooses, into a small buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hx_http.h"

namespace {

struct Feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    uint32_t clock;
};

int32_t accept_all(void *, const uint8_t *, size_t len) {
    return static_cast<int32_t>(len);
}

// The first byte of each piece is its length (0: nothing this time); the end of the input
// ends the connection.
int32_t feed(void *context, uint8_t *out, size_t len) {
    auto *f = static_cast<Feed *>(context);
    if (f->pos >= f->size) return -1;
    size_t piece = f->data[f->pos++];
    piece = piece < f->size - f->pos ? piece : f->size - f->pos;
    piece = piece < len ? piece : len;
    memcpy(out, f->data + f->pos, piece);
    f->pos += piece;
    return static_cast<int32_t>(piece);
}

Feed *current;
uint32_t now_ms() {
    return current->clock += 7;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Feed f{data, size, 0, 0};
    current = &f;
    constexpr size_t kSize = 512;
    auto *buf = static_cast<uint8_t *>(malloc(kSize));
    const hx_http_request req{"POST", "localhost", 443, "/device/login", "application/json", 2};
    size_t header_len = 0;
    if (hx_http_write_header(buf, kSize, &req, &header_len) == HX_HTTP_OK) {
        const hx_http_transport t{&f, accept_all, feed, now_ms, nullptr};
        hx_http_response resp;
        if (hx_http_exchange(&t, buf, kSize, header_len, reinterpret_cast<const uint8_t *>("{}"), 2, 15000,
                             &resp) == HX_HTTP_OK &&
            resp.body_len > 0 && (resp.body < buf || resp.body + resp.body_len > buf + kSize)) {
            abort();
        }
    }
    free(buf);
    return 0;
}
