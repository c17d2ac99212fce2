#ifndef EK_SPS_PARSER_H_
#define EK_SPS_PARSER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Picture size of an H.264 SPS; `sps` starts at profile_idc (behind the NAL header byte).
 * 0, or -1 with both sizes 0 when the SPS ends early or holds values out of range. */
int ek_parse_avc_pic_size_from_sps(const uint8_t *sps, int length, int *width, int *height);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EK_SPS_PARSER_H_
