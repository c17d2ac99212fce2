#ifndef NUBRA_UTILS_HMAC_H_
#define NUBRA_UTILS_HMAC_H_

/* HMAC over MD5, SHA-1 and SHA-256 with keys of at most 64 bytes (used as
 * they are, never hashed first). The hexadecimal forms write lower-case digits
 * and no terminator: callers zero one byte more than the digits. On a null
 * argument or a longer key nothing is written. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UTILS_HMAC_KEY_MAX_LEN 64

/* 32 hexadecimal characters. */
void utils_hmac_md5(const char *msg, int msg_len, char *digest, const char *key, int key_len);
/* 40 hexadecimal characters. */
void utils_hmac_sha1(const char *msg, int msg_len, char *digest, const char *key, int key_len);
/* The raw 20 bytes (not hexadecimal); returns 20, or 0 on error. */
int utils_hmac_sha1_hex(const char *msg, int msg_len, char *digest, const char *key, int key_len);
/* The raw 32 bytes. */
void utils_hmac_sha256(const uint8_t *msg, uint32_t msg_len, uint8_t *digest, const uint8_t *key,
                       uint32_t key_len);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_HMAC_H_ */
