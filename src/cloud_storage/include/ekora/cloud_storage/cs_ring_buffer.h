#ifndef CS_RING_BUFFER_H_
#define CS_RING_BUFFER_H_

/*
 * Byte ring of one recording channel, between the packer (writes packed segment bytes) and
 * the upload threads (send them in place, then free them). Head and tail double as the
 * coordinates of key frames and segment ends.
 *
 * One allocation:  [ cs_rb_handle | buf: total_size bytes ]
 *
 *   used region:  buf[head] ... buf[tail - 1], wrapping at total_size;
 *                 tail == (head + used_size) % total_size
 *
 * One thread writes (the packer); upload threads read and free. Head, tail and used_size are
 * read and stored atomically, so the getters and the writer's free space need no lock.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cs_rb_handle {
    uint32_t head;       /* read position */
    uint32_t tail;       /* write position */
    uint32_t total_size; /* storage bytes */
    uint32_t used_size;  /* bytes between head and tail */
    void *lock;
    uint8_t *buf; /* storage, right behind this header in the same block */
} cs_rb_handle;

typedef enum {
    RB_OK = 0,
    RB_PARAM_NULL_PTR = 1,
    RB_PARAM_OVERFLOW = 2,
    RB_PARAM_INVALID = 3,
    RB_IS_FULL = 4,
    RB_IS_EMPTY = 5,
    RB_OTHER_ERR = 6
} rb_err_code;

int32_t nubra_cs_rb_init(cs_rb_handle **handle, uint32_t size);
int32_t nubra_cs_rb_exit(cs_rb_handle **handle);
int32_t nubra_cs_rb_reset(cs_rb_handle *handle);
/* All or nothing: RB_PARAM_OVERFLOW when fewer than length bytes are free. */
int32_t nubra_cs_rb_write(cs_rb_handle *handle, const void *data, uint32_t length);
/* Copies length bytes out and frees them; RB_PARAM_OVERFLOW when fewer are stored. */
int32_t nubra_cs_rb_read(cs_rb_handle *handle, void *dst, uint32_t length);
/* Address of the head byte without freeing anything; *length is cut to the bytes before
 * the end of the storage. Null (and *length 0) when fewer than *length bytes are stored. */
uint8_t *nubra_cs_rb_read_no_cp(cs_rb_handle *handle, uint32_t *length);
/* Frees length bytes from the head when that many are stored; otherwise changes nothing. */
int32_t nubra_cs_rb_read_free(cs_rb_handle *handle, uint32_t length);

/* The writer's side without a staging copy: the free storage from the tail, in at most two
 * pieces (the second from the start of the storage when the free space wraps). Takes no lock.
 * Only the writer fills the space and moves the tail, so it stays free until committed;
 * readers freeing meanwhile only add room behind it. */
typedef struct cs_rb_space {
    uint8_t *first;
    uint32_t first_len;
    uint8_t *second;
    uint32_t second_len;
} cs_rb_space;
int32_t nubra_cs_rb_write_space(cs_rb_handle *handle, cs_rb_space *space);
/* Makes the first length bytes of the space readable: one lock. RB_PARAM_OVERFLOW (nothing
 * committed) when fewer than length bytes are free. */
int32_t nubra_cs_rb_write_commit(cs_rb_handle *handle, uint32_t length);

uint32_t nubra_cs_rb_get_free_size(cs_rb_handle *handle);
uint32_t nubra_cs_rb_get_used_size(cs_rb_handle *handle);
uint32_t nubra_cs_rb_tell_size(cs_rb_handle *handle);
uint32_t nubra_cs_rb_tell_head(cs_rb_handle *handle);
uint32_t nubra_cs_rb_tell_tail(cs_rb_handle *handle);
int32_t nubra_cs_rb_is_empty(cs_rb_handle *handle);
int32_t nubra_cs_rb_is_full(cs_rb_handle *handle);

#ifdef __cplusplus
}
#endif

#endif /* CS_RING_BUFFER_H_ */
