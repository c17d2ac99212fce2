// vpcC: VP codec configuration of the current visual sample entry, bytes as stored.
#include "mov_internal.h"

size_t mr_mov_write_vpcc(mov_t *mov) {
    const mov_sample_entry_t *entry = &mov->track->stsd.entry;
    const uint64_t size = 12 + entry->extra_data_size;
    if (size > UINT32_MAX) {
        mov_fail(mov, MOV_ERR_INVALID);
        return 0;
    }
    mov_buffer_w32(&mov->io, uint32_t(size));
    mov_buffer_w32(&mov->io, MOV_TAG('v', 'p', 'c', 'C'));
    mr_mov_full_box(mov, 1, 0);
    if (entry->extra_data_size) mov_buffer_write(&mov->io, entry->extra_data, entry->extra_data_size);
    return size_t(size);
}
