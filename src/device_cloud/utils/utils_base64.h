#ifndef NUBRA_UTILS_BASE64_H_
#define NUBRA_UTILS_BASE64_H_

/* Base64 with the standard alphabet ('+', '/') and '=' padding. Both return 0,
 * or NUBRA_ERR_FAILURE for a bad text or a short buffer; only a short buffer
 * sets *olen (to the room needed). */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the encoding and a terminator; *olen excludes the terminator. */
int nubra_iot_utils_base64encode(unsigned char *dst, size_t dlen, size_t *olen, const unsigned char *src,
                                 size_t slen);

/* Accepts line breaks ("\n", "\r\n") and spaces before them; writes no terminator. */
int nubra_iot_utils_base64decode(unsigned char *dst, size_t dlen, size_t *olen, const unsigned char *src,
                                 size_t slen);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_BASE64_H_ */
