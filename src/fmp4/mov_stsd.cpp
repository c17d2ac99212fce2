// Sample description box (ISO/IEC 14496-12 8.5.2): one entry per track, its
// codec configuration box chosen by the object type.
//
//   stsd: full box, entry_count = 1, then the visual, audio or text sample entry
#include "mov_internal.h"

namespace {

size_t write_visual_entry(mov_t *mov) {
    const mov_sample_entry_t *e = &mov->track->stsd.entry;
    mov_ioutil_t *io = &mov->io;
    const uint64_t start = mr_mov_box_begin(mov, mov->track->tag);
    mov_buffer_zeros(io, 6);  // reserved
    mov_buffer_w16(io, e->data_reference_index);
    mov_buffer_zeros(io, 16);  // pre_defined, reserved
    mov_buffer_w16(io, e->u.visual.width);
    mov_buffer_w16(io, e->u.visual.height);
    mov_buffer_w32(io, e->u.visual.horizresolution);
    mov_buffer_w32(io, e->u.visual.vertresolution);
    mov_buffer_w32(io, 0);  // reserved
    mov_buffer_w16(io, e->u.visual.frame_count);
    mov_buffer_zeros(io, 32);  // compressorname
    mov_buffer_w16(io, e->u.visual.depth);
    mov_buffer_w16(io, 0xFFFF);  // pre_defined -1
    switch (e->object_type_indication) {
        case MOV_OBJECT_H264:
            mr_mov_write_avcc(mov);
            break;
        case MOV_OBJECT_HEVC:
            mr_mov_write_hvcc(mov);
            break;
        case 0xB1:
        case 0xC2:
            mr_mov_write_vpcc(mov);
            break;
        case 0xFC:
            mr_mov_write_vvcc(mov);
            break;
        case 0xFF:
            mr_mov_write_av1c(mov);
            break;
        case 0x20:
        case 0x6C:
        case 0x6D:
        case 0x6E:
            mr_mov_write_esds(mov);
            break;
        default:
            break;
    }
    return mr_mov_box_end(mov, start);
}

size_t write_audio_entry(mov_t *mov) {
    const mov_sample_entry_t *e = &mov->track->stsd.entry;
    mov_ioutil_t *io = &mov->io;
    const uint64_t start = mr_mov_box_begin(mov, mov->track->tag);
    mov_buffer_zeros(io, 6);  // reserved
    mov_buffer_w16(io, e->data_reference_index);
    mov_buffer_zeros(io, 8);  // reserved
    mov_buffer_w16(io, e->u.audio.channelcount);
    mov_buffer_w16(io, e->u.audio.samplesize);
    mov_buffer_w16(io, 0);  // pre_defined
    mov_buffer_w16(io, 0);  // reserved
    mov_buffer_w32(io, e->u.audio.samplerate);
    switch (e->object_type_indication) {
        case MOV_OBJECT_AAC:
        case 0x69:
        case 0x6B:
            mr_mov_write_esds(mov);
            break;
        case 0xAD:
            mr_mov_write_dops(mov);
            break;
        default:
            break;
    }
    return mr_mov_box_end(mov, start);
}

// Text sample entry: the stored description, or for tx3g (3GPP TS 26.245 5.16) a plain one:
// no display flags, centred, bottom, transparent background, default text box, 18-point
// opaque white in font 1, and a font table naming font 1 "Serif".
size_t write_text_entry(mov_t *mov) {
    // clang-format off
    static constexpr uint8_t kTx3g[48] = {
        0, 0, 0, 0,                                       // displayFlags
        1, 0xFF,                                          // justification: horizontal 1, vertical -1
        0, 0, 0, 0,                                       // background-color-rgba
        0, 0, 0, 0, 0, 0, 0, 0,                           // BoxRecord: top, left, bottom, right
        0, 0, 0, 0, 0, 1, 0, 18, 0xFF, 0xFF, 0xFF, 0xFF,  // StyleRecord: chars 0-0, font 1, plain, 18, white
        0, 0, 0, 18, 'f', 't', 'a', 'b', 0, 1,            // ftab, one font:
        0, 1, 5, 'S', 'e', 'r', 'i', 'f',                 // id 1, "Serif"
    };
    // clang-format on
    const mov_sample_entry_t *e = &mov->track->stsd.entry;
    mov_ioutil_t *io = &mov->io;
    const uint64_t start = mr_mov_box_begin(mov, mov->track->tag);
    mov_buffer_zeros(io, 6);  // reserved
    mov_buffer_w16(io, e->data_reference_index);
    if (e->extra_data_size)
        mov_buffer_write(io, e->extra_data, e->extra_data_size);
    else if (mov->track->tag == MOV_TAG('t', 'x', '3', 'g'))
        mov_buffer_write(io, kTx3g, sizeof(kTx3g));
    return mr_mov_box_end(mov, start);
}

}  // namespace

size_t mr_mov_write_stsd(mov_t *mov) {
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('s', 't', 's', 'd'));
    mr_mov_full_box(mov, 0, 0);
    mov_buffer_w32(&mov->io, 1);  // entry count
    if (mov->track->handler_type == MOV_VIDEO)
        write_visual_entry(mov);
    else if (mov->track->handler_type == MOV_AUDIO)
        write_audio_entry(mov);
    else if (mov_is_text_handler(mov->track->handler_type))
        write_text_entry(mov);
    else
        mov_fail(mov, MOV_ERR_INVALID);
    return mr_mov_box_end(mov, start);
}
