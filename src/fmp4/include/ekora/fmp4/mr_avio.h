#ifndef MR_AVIO_H_
#define MR_AVIO_H_

/* Growable output buffer with big- and little-endian writers; it grows by
 * 1024 bytes whenever a write fills it. After a failed growth it keeps its
 * size, drops later bytes and keeps `error` at -12. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iobuf_ctx {
    uint8_t *buffer;
    int buffer_size;
    uint8_t *buf_ptr; /* write position */
    uint8_t *buf_end; /* buffer + buffer_size */
    int error;        /* 0, or -12 once a growth failed and bytes were dropped */
} iobuf_ctx;

/* 0, or -1 when out of memory. */
int mr_avio_buf_init(iobuf_ctx *s, int size);
void mr_avio_buf_close(iobuf_ctx *s);
void mr_avio_buf_rst(iobuf_ctx *s);
/* Hands out the bytes and returns how many were written. */
int mr_avio_get_buf(iobuf_ctx *s, uint8_t **buffer);

void mr_avio_w8(iobuf_ctx *s, int b);
void mr_avio_write(iobuf_ctx *s, const uint8_t *buf, int size);
void mr_avio_wb16(iobuf_ctx *s, unsigned int val);
void mr_avio_wb24(iobuf_ctx *s, unsigned int val);
void mr_avio_wb32(iobuf_ctx *s, unsigned int val);
void mr_avio_wb64(iobuf_ctx *s, uint64_t val);
void mr_avio_wl16(iobuf_ctx *s, unsigned int val);
void mr_avio_wl24(iobuf_ctx *s, unsigned int val);
void mr_avio_wl32(iobuf_ctx *s, unsigned int val);
void mr_avio_wl64(iobuf_ctx *s, uint64_t val);
void mr_avio_flush(iobuf_ctx *s);

#ifdef __cplusplus
}
#endif

#endif /* MR_AVIO_H_ */
