// iods: initial object descriptor with every profile level "no capability required".
#include "mov_internal.h"

size_t mr_mov_write_iods(mov_t *mov) {
    static constexpr uint8_t kIods[] = {
        0x00, 0x00, 0x00, 0x18, 'i',  'o', 'd', 's',  // size 24
        0x00, 0x00, 0x00, 0x00,                       // version, flags
        0x10, 0x80, 0x80, 0x80, 0x07,                 // MP4_IOD_Tag, length 7
        0x00, 0x4F,                                   // OD id 1, no URL, no inline profiles
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                 // OD, scene, audio, visual, graphics
    };
    mov_buffer_write(&mov->io, kIods, sizeof(kIods));
    return sizeof(kIods);
}
