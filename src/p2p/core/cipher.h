// AES-128 in counter mode over viewer traffic and the P2P information text.
// The key and the initial counter block come from the hex HMAC-MD5 of an info
// text keyed with a token; nothing of them is stored. Failures are printed as
// "[ERR]" lines and reported by the result.
#ifndef P2P_CORE_CIPHER_H_
#define P2P_CORE_CIPHER_H_

#include <cstddef>
#include <cstdint>

struct utils_stream_cipher_t;

// Enciphers (or deciphers: the same in counter mode) len bytes of in into out,
// which may be the same buffer. 0; -1 bad arguments or key; -2 cipher failure.
int utils_data_cipher_ot(const char *in, size_t len, char *out, const char *info, const char *token);

// A running stream cipher whose consecutive updates equal one call over the whole.
utils_stream_cipher_t *utils_stream_cipher_init(const char *info, const char *token);
utils_stream_cipher_t *utils_stream_cipher_context();
int utils_stream_cipher_start(utils_stream_cipher_t *ctx, const uint8_t key[16], const uint8_t counter[16]);
int utils_stream_cipher_update(utils_stream_cipher_t *ctx, size_t len, const uint8_t *in, uint8_t *out);
void utils_stream_cipher_stop(utils_stream_cipher_t *ctx);

// mode 1: enciphers a text of 1..40 characters in place into at most 60 Base64
// characters (the buffer holds at least 61 bytes); mode 0 reverses it. 0 or -1.
int utils_text_cipher_conv(char *text, const char *info, const char *token, int mode);

#endif  // P2P_CORE_CIPHER_H_
