#ifndef NUBRA_UTILS_RINGBUFF_H_
#define NUBRA_UTILS_RINGBUFF_H_

/* Byte ring over the caller's storage; holds at most size - 1 bytes. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RINGBUFF_OK 0
#define RINGBUFF_ERR -1
#define RINGBUFF_FULL -4
#define RINGBUFF_TOO_SHORT -5

typedef struct {
    uint32_t size;       /* bytes of storage */
    uint32_t readpoint;  /* index of the last byte read */
    uint32_t writepoint; /* index of the last byte written */
    char *buffer;        /* the caller's storage, not owned */
    bool full;           /* a push met a full ring; cleared by init and flush */
} sRingbuff;

int ring_buff_init(sRingbuff *ring_buff, char *buff, uint32_t size);
int ring_buff_flush(sRingbuff *ring_buff);
/* 0 when every byte was stored; RINGBUFF_FULL keeps the bytes stored before it. */
int ring_buff_push_data(sRingbuff *ring_buff, const uint8_t *data, uint32_t len);
/* Returns the number of bytes copied, or RINGBUFF_TOO_SHORT when len > size. */
int ring_buff_pop_data(sRingbuff *ring_buff, uint8_t *data, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_RINGBUFF_H_ */
