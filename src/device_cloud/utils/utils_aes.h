#ifndef NUBRA_UTILS_AES_H_
#define NUBRA_UTILS_AES_H_

/* One-shot AES-CBC. Encryption appends 16 - (len mod 16) zero bytes (a whole
 * block when len is a multiple of 16), so the output needs len + 16 bytes.
 * Decryption leaves the zero padding in the plaintext. The IV buffer is
 * updated by the chaining: pass a fresh copy each time. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UTILS_AES_BLOCK_LEN 16
#define UTILS_AES_ENCRYPT 1
#define UTILS_AES_DECRYPT 0

/* 0, or NUBRA_ERR_FAILURE. */
int utils_aes_cbc(const uint8_t *pInData, uint32_t datalen, uint8_t *pOutData, uint32_t outBuffLen,
                  uint8_t mode, const uint8_t *pKey, uint16_t keybits, uint8_t *iv);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_AES_H_ */
