#ifndef HX_CRYPTO_H_
#define HX_CRYPTO_H_

// SHA-256, HMAC-SHA256, Base64, RC4 and the stored form of the device key.

#include <stddef.h>
#include <stdint.h>

#include "hx_cloudvoip.h"

constexpr size_t HX_SHA256_DIGEST_LEN = 32;
constexpr size_t HX_SHA256_BLOCK_LEN = 64;

struct hx_sha256_ctx {
    uint32_t state[8];
    uint64_t total;  // bytes hashed so far
    uint8_t block[HX_SHA256_BLOCK_LEN];
};

void hx_sha256_init(hx_sha256_ctx *ctx);
void hx_sha256_update(hx_sha256_ctx *ctx, const uint8_t *data, size_t len);
void hx_sha256_finish(hx_sha256_ctx *ctx, uint8_t out[HX_SHA256_DIGEST_LEN]);
void hx_sha256(const uint8_t *data, size_t len, uint8_t out[HX_SHA256_DIGEST_LEN]);

// Writes the first min(out_len, 32) bytes of the MAC and returns that count.
size_t hx_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len, uint8_t *out,
                      size_t out_len);

// len 0: data is a zero-terminated text. *out is a terminated text from the OS table.
hx_error_t hx_base64_encode(const uint8_t *data, size_t len, char **out, size_t *out_len);
// *out holds the bytes and a terminating zero (from the OS table).
hx_error_t hx_base64_decode(const char *text, uint8_t **out, size_t *out_len);

// Enciphering and deciphering are the same operation; in and out may be the same buffer.
void hx_rc4(const uint8_t *key, size_t key_len, const uint8_t *in, uint8_t *out, size_t len);

// Stored form of the device key: Base64(NOT(RC4 keyed by the MAC(key))). Heap texts from the OS table.
char *device_key_encrypt(const uint8_t *mac, int mac_len, const char *key);
// The deciphered bytes, terminated after the decoded length.
char *device_key_decrypt(const uint8_t *mac, int mac_len, const char *text);

#endif  // HX_CRYPTO_H_
