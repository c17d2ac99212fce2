// Bounded byte array: refuses what does not fit instead of growing.
#include "mr_array.h"

#include <string.h>

// Wraps a caller-owned buffer with a cursor that stays between 0 and size, so writes append at the
// cursor and seeking back overwrites earlier bytes.
int mr_array_init(array_s *a, uint8_t *buf, int32_t size) {
    if (!a || !buf) return ARRAY_PARAM_NULL_PTR;
    if (size <= 0) return ARRAY_PARAM_INVALID;
    a->buf = buf;
    a->size = size;
    a->tail = 0;
    return ARRAY_OK;
}

int mr_array_write(array_s *a, const void *bytes, int32_t size) {
    if (!a || !a->buf || (!bytes && size)) return ARRAY_PARAM_NULL_PTR;
    if (size < 0) return ARRAY_PARAM_INVALID;
    // Written as a subtraction because tail + size could overflow int32_t. A write that does not
    // fit copies nothing.
    if (size > a->size - a->tail) return ARRAY_IS_FULL;
    if (size) memcpy(a->buf + a->tail, bytes, static_cast<size_t>(size));
    a->tail += size;
    return ARRAY_OK;
}

int32_t mr_array_tell(const array_s *a) {
    return a ? a->tail : 0;
}

int mr_array_seek(array_s *a, int32_t pos) {
    if (!a) return ARRAY_PARAM_NULL_PTR;
    if (pos < 0) return ARRAY_PARAM_INVALID;
    // A position equal to size is valid: the array is then full.
    if (pos > a->size) return ARRAY_PARAM_OVERFLOW;
    a->tail = pos;
    return ARRAY_OK;
}

void mr_array_reset(array_s *a) {
    if (a) a->tail = 0;
}

int mr_array_read(array_s *, void *, int32_t) {
    return ARRAY_OTHER_ERR;
}
