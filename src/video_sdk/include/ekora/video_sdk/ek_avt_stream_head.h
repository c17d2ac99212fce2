#ifndef EK_AVT_STREAM_HEAD_H_
#define EK_AVT_STREAM_HEAD_H_

/* The 24-byte frame header in front of every frame ring-buffer entry and of every
 * unpacked talk-back frame:
 *
 *   u8 stream_type | u8 code_type | u8 key | u8 end | u32 seq | u32 size | 4 alignment |
 *   u64 pts_ms */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t stream_type; /* 0 audio, 1 video, 2 user data */
    uint8_t code_type;   /* audio: ek_cm_aenc_type_e; video: ek_cm_venc_type_e */
    uint8_t key;         /* 1 for a video key frame */
    uint8_t end;         /* 1: wrap marker, no data */
    uint32_t seq;
    uint32_t size; /* bytes that follow the header */
    uint64_t pts_ms;
} avt_stream_head_s;

#ifdef __cplusplus
static_assert(sizeof(avt_stream_head_s) == 24, "the frame header is 24 bytes");
#else
_Static_assert(sizeof(avt_stream_head_s) == 24, "the frame header is 24 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif /* EK_AVT_STREAM_HEAD_H_ */
