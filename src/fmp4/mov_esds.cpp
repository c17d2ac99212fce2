// esds: ES descriptor of MPEG-4 audio and visual sample entries (ISO/IEC 14496-1).
//
//   ES_Descriptor (3)            ES_ID = track_ID, flags 0
//     DecoderConfigDescriptor (4) object type, stream type, buffer size, bitrates
//       DecoderSpecificInfo (5)   the stored configuration, when there is one
//     SLConfigDescriptor (6)      predefined 2
//
// Every descriptor length is written in the four-byte form.
#include "mov_internal.h"

namespace {

constexpr uint32_t kBitrate = 88360;
constexpr uint32_t kMaxDescriptorLength = 0x0FFFFFFF;  // 28 bits in four 7-bit groups

void write_descriptor_header(mov_ioutil_t *io, uint8_t tag, uint32_t len) {
    const uint8_t b[5] = {tag, uint8_t(0x80 | ((len >> 21) & 0x7F)), uint8_t(0x80 | ((len >> 14) & 0x7F)),
                          uint8_t(0x80 | ((len >> 7) & 0x7F)), uint8_t(len & 0x7F)};
    mov_buffer_write(io, b, sizeof(b));
}

}  // namespace

size_t mr_mov_write_esds(mov_t *mov) {
    const mov_sample_entry_t *entry = &mov->track->stsd.entry;
    const size_t extra = entry->extra_data_size;
    if (extra > kMaxDescriptorLength - 64) {
        mov_fail(mov, MOV_ERR_INVALID);
        return 0;
    }
    const uint32_t dcd_len = 13 + (extra ? 5 + uint32_t(extra) : 0);
    const uint32_t es_len = 5 + dcd_len + 9;  // ES_ID + flags, DecoderConfig, SLConfig

    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('e', 's', 'd', 's'));
    mr_mov_full_box(mov, 0, 0);
    write_descriptor_header(&mov->io, 0x03, es_len);
    mov_buffer_w16(&mov->io, uint16_t(mov->track->tkhd.track_ID));
    mov_buffer_w8(&mov->io, 0);  // no dependency, URL or OCR stream

    write_descriptor_header(&mov->io, 0x04, dcd_len);
    mov_buffer_w8(&mov->io, entry->object_type_indication);
    mov_buffer_w8(&mov->io, uint8_t(entry->stream_type << 2 | 1));  // upstream 0, reserved 1
    mov_buffer_w24(&mov->io, 0);                                    // buffer size
    mov_buffer_w32(&mov->io, kBitrate);                             // max bitrate
    mov_buffer_w32(&mov->io, kBitrate);                             // average bitrate
    if (extra) {
        write_descriptor_header(&mov->io, 0x05, uint32_t(extra));
        mov_buffer_write(&mov->io, entry->extra_data, extra);
    }

    write_descriptor_header(&mov->io, 0x06, 1);
    mov_buffer_w8(&mov->io, 0x02);  // predefined: reserved for MP4 files
    return mr_mov_box_end(mov, start);
}
