// Box sizes known only at the end are patched by seeking back into the sink.
#include "mov_internal.h"

size_t mr_mov_write_size(mov_t *mov, uint64_t offset, uint64_t size) {
    if (size > UINT32_MAX) {
        mov_fail(mov, MOV_ERR_INVALID);  // a 32-bit box size cannot carry it
        return 0;
    }
    const uint64_t pos = mov_buffer_tell(&mov->io);
    mov_buffer_seek(&mov->io, int64_t(offset));
    mov_buffer_w32(&mov->io, uint32_t(size));
    mov_buffer_seek(&mov->io, int64_t(pos));
    return size_t(size);
}

size_t mr_mov_box_end(mov_t *mov, uint64_t start) {
    const uint64_t end = mov_buffer_tell(&mov->io);
    return mr_mov_write_size(mov, start, end >= start ? end - start : 0);
}
