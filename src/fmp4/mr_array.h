#ifndef MR_ARRAY_H_
#define MR_ARRAY_H_

// Bounded byte array with a cursor over the caller's bytes: the box writer's memory sink.

#include <stdint.h>

typedef enum array_err_code_e {
    ARRAY_OK = 0,
    ARRAY_PARAM_NULL_PTR = 1,
    ARRAY_PARAM_OVERFLOW = 2,
    ARRAY_PARAM_INVALID = 3,
    ARRAY_IS_FULL = 4,
    ARRAY_IS_EMPTY = 5,
    ARRAY_OTHER_ERR = 6,
} array_err_code_e;

typedef struct array_s {
    uint8_t *buf;
    int32_t size;
    int32_t tail; /* the cursor */
} array_s;

int mr_array_init(array_s *a, uint8_t *buf, int32_t size);
int mr_array_write(array_s *a, const void *bytes, int32_t size);
int32_t mr_array_tell(const array_s *a);
int mr_array_seek(array_s *a, int32_t pos);
void mr_array_reset(array_s *a);
int mr_array_read(array_s *a, void *bytes, int32_t size);

#endif  // MR_ARRAY_H_
