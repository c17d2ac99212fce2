// Configuration boxes that carry the track's stored record unchanged: avcC, hvcC, vvcC, av1C.
#include "mov_internal.h"

namespace {

// The size is summed in 64 bits, so a record too long for the 32-bit size field fails the writer
// before a byte goes out. A 40-byte record gives a 48-byte box, the 8 extra bytes being size and
// type. A track without a record gets the bare 8-byte header.
size_t write_record_box(mov_t *mov, uint32_t type) {
    const mov_sample_entry_t *entry = &mov->track->stsd.entry;
    const uint64_t size = 8 + entry->extra_data_size;
    if (size > UINT32_MAX) {
        mov_fail(mov, MOV_ERR_INVALID);
        return 0;
    }
    mov_buffer_w32(&mov->io, uint32_t(size));
    mov_buffer_w32(&mov->io, type);
    if (entry->extra_data_size) mov_buffer_write(&mov->io, entry->extra_data, entry->extra_data_size);
    return size_t(size);
}

}  // namespace

size_t mr_mov_write_avcc(mov_t *mov) {
    return write_record_box(mov, MOV_TAG('a', 'v', 'c', 'C'));
}
size_t mr_mov_write_hvcc(mov_t *mov) {
    return write_record_box(mov, MOV_TAG('h', 'v', 'c', 'C'));
}
size_t mr_mov_write_vvcc(mov_t *mov) {
    return write_record_box(mov, MOV_TAG('v', 'v', 'c', 'C'));
}
size_t mr_mov_write_av1c(mov_t *mov) {
    return write_record_box(mov, MOV_TAG('a', 'v', '1', 'C'));
}
