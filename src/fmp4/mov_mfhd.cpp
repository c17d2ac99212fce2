// mfhd: movie fragment header, the fragment's sequence number.
#include "mov_internal.h"

size_t mr_mov_write_mfhd(mov_t *mov, uint32_t fragment) {
    mov_buffer_w32(&mov->io, 16);
    mov_buffer_w32(&mov->io, MOV_TAG('m', 'f', 'h', 'd'));
    mov_buffer_w32(&mov->io, 0);  // version, flags
    mov_buffer_w32(&mov->io, fragment);
    return 16;
}
