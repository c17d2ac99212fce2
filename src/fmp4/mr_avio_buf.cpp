// Growable output buffer for codec records and the cloud-storage packer.
#include <stdlib.h>
#include <string.h>

#include "mr_av_log.h"
#include "mr_avio.h"

namespace {

constexpr int kGrowStep = 1024;

// Called whenever a write filled the buffer. A failed growth keeps the old
// buffer and size; the bytes that would follow are dropped and flagged.
void grow_if_full(iobuf_ctx *s) {
    if (s->buf_ptr != s->buf_end || s->error) return;
    // A full buffer is used up to its size; taking that rather than the pointer difference
    // keeps GCC 12 -O3 from moving the subtraction past realloc and flagging it.
    const int used = s->buffer_size;
    uint8_t *grown = nullptr;
    if (s->buffer_size <= 0x7FFFFFFF - kGrowStep)
        grown = static_cast<uint8_t *>(realloc(s->buffer, static_cast<size_t>(s->buffer_size) + kGrowStep));
    if (!grown) {
        mr_av_log(nullptr, MR_AV_LOG_ERROR, "bit buffer not enough\n");
        s->error = -12;
        return;
    }
    memset(grown + s->buffer_size, 0, kGrowStep);
    s->buffer = grown;
    s->buffer_size += kGrowStep;
    s->buf_ptr = grown + used;
    s->buf_end = grown + s->buffer_size;
}

}  // namespace

extern "C" {

int mr_avio_buf_init(iobuf_ctx *s, int size) {
    if (!s) return -1;
    memset(s, 0, sizeof(*s));
    if (size <= 0) return -1;
    s->buffer = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(size)));
    if (!s->buffer) return -1;
    s->buffer_size = size;
    s->buf_ptr = s->buffer;
    s->buf_end = s->buffer + size;
    return 0;
}

void mr_avio_buf_close(iobuf_ctx *s) {
    if (!s) return;
    free(s->buffer);
    memset(s, 0, sizeof(*s));
}

void mr_avio_buf_rst(iobuf_ctx *s) {
    if (!s || !s->buffer) return;
    memset(s->buffer, 0, static_cast<size_t>(s->buffer_size));
    s->buf_ptr = s->buffer;
    s->error = 0;
}

int mr_avio_get_buf(iobuf_ctx *s, uint8_t **buffer) {
    if (!s) return 0;
    if (buffer) *buffer = s->buffer;
    return static_cast<int>(s->buf_ptr - s->buffer);
}

void mr_avio_write(iobuf_ctx *s, const uint8_t *buf, int size) {
    if (!s || !buf) return;
    while (size > 0) {
        const int room = static_cast<int>(s->buf_end - s->buf_ptr);
        if (room <= 0) {
            s->error = -12;  // also covers a record that was never initialised
            return;
        }
        const int n = size < room ? size : room;
        memcpy(s->buf_ptr, buf, static_cast<size_t>(n));
        s->buf_ptr += n;
        buf += n;
        size -= n;
        grow_if_full(s);
    }
}

void mr_avio_w8(iobuf_ctx *s, int b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    mr_avio_write(s, &byte, 1);
}

void mr_avio_wb16(iobuf_ctx *s, unsigned int val) {
    const uint8_t b[2] = {static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
    mr_avio_write(s, b, 2);
}

void mr_avio_wb24(iobuf_ctx *s, unsigned int val) {
    mr_avio_wb16(s, val >> 8);
    mr_avio_w8(s, static_cast<int>(val & 0xFF));
}

void mr_avio_wb32(iobuf_ctx *s, unsigned int val) {
    const uint8_t b[4] = {static_cast<uint8_t>(val >> 24), static_cast<uint8_t>(val >> 16),
                          static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
    mr_avio_write(s, b, 4);
}

void mr_avio_wb64(iobuf_ctx *s, uint64_t val) {
    mr_avio_wb32(s, static_cast<unsigned int>(val >> 32));
    mr_avio_wb32(s, static_cast<unsigned int>(val));
}

void mr_avio_wl16(iobuf_ctx *s, unsigned int val) {
    const uint8_t b[2] = {static_cast<uint8_t>(val), static_cast<uint8_t>(val >> 8)};
    mr_avio_write(s, b, 2);
}

void mr_avio_wl24(iobuf_ctx *s, unsigned int val) {
    mr_avio_wl16(s, val & 0xFFFF);
    mr_avio_w8(s, static_cast<int>((val >> 16) & 0xFF));
}

void mr_avio_wl32(iobuf_ctx *s, unsigned int val) {
    const uint8_t b[4] = {static_cast<uint8_t>(val), static_cast<uint8_t>(val >> 8),
                          static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 24)};
    mr_avio_write(s, b, 4);
}

void mr_avio_wl64(iobuf_ctx *s, uint64_t val) {
    mr_avio_wl32(s, static_cast<unsigned int>(val));
    mr_avio_wl32(s, static_cast<unsigned int>(val >> 32));
}

void mr_avio_flush(iobuf_ctx * /*s*/) {}

}  // extern "C"
