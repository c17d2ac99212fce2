// dOps: Opus specific box, converted from the stored OpusHead (little-endian) to big-endian.
//
//   OpusHead: "OpusHead" version(1) channels(1) pre_skip(le16) rate(le32) gain(le16) family(1) [table]
//   dOps:     size "dOps"    version 0  channels pre_skip(be16) rate(be32) gain(be16) family [table]
#include <string.h>

#include "mov_internal.h"

namespace {
constexpr size_t kOpusHeadMin = 19;  // through the channel-mapping family byte
}

size_t mr_mov_write_dops(mov_t *mov) {
    const mov_sample_entry_t *entry = &mov->track->stsd.entry;
    const uint8_t *p = entry->extra_data;
    const size_t n = entry->extra_data_size;
    if (n < kOpusHeadMin || memcmp(p, "OpusHead", 8) != 0) return 0;  // no box without a valid head
    if (n > UINT32_MAX) {
        mov_fail(mov, MOV_ERR_INVALID);
        return 0;
    }
    mov_buffer_w32(&mov->io, uint32_t(n));
    mov_buffer_w32(&mov->io, MOV_TAG('d', 'O', 'p', 's'));
    mov_buffer_w8(&mov->io, 0);                              // version
    mov_buffer_w8(&mov->io, p[9]);                           // channels
    mov_buffer_w16(&mov->io, uint16_t(p[10] | p[11] << 8));  // pre-skip
    mov_buffer_w32(&mov->io, uint32_t(p[12] | p[13] << 8 | p[14] << 16) | uint32_t(p[15]) << 24);
    mov_buffer_w16(&mov->io, uint16_t(p[16] | p[17] << 8));  // output gain
    mov_buffer_write(&mov->io, p + 18, n - 18);              // mapping family and table
    return n;
}
