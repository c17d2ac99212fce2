#ifndef NUBRA_UTILS_MD5_H_
#define NUBRA_UTILS_MD5_H_

/* MD5 as lower-case hexadecimal text, one-shot or through a heap context. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lower-case digit of the low four bits of nibble. */
char utils_hb2hex(unsigned char nibble);

/* Writes 32 hexadecimal characters and a terminator (33 bytes). */
void utils_md5_str(const unsigned char *input, unsigned int ilen, unsigned char *output);

/* A started context, or NULL when out of memory; free with utils_md5_delete. */
void *utils_md5_create(void);
void utils_md5_update(void *md5, const unsigned char *input, unsigned int ilen);
/* Writes 32 hexadecimal characters and a terminator (33 bytes). */
void utils_md5_finish_str(void *md5, char *output_str);
void utils_md5_reset(void *md5);
void utils_md5_delete(void *md5);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_MD5_H_ */
