/*
 * AES-128 in counter mode, keyed from an HMAC of info and token, in three forms: a one-shot call
 * over a buffer, a stream context that carries its position from call to call, and a short text
 * form wrapped in base64. Counter mode XORs data with a keystream, so the same call encrypts and
 * decrypts. A stream runs init, then update for each piece in order, then stop, which also frees
 * the context.
 */
#include "core/cipher.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/utils.h"

#define CIPHER_ERR(fmt, ...) std::printf("[ERR]%s(%d): " fmt "\n", __func__, __LINE__, ##__VA_ARGS__)

// offset counts the bytes already used of the keystream block held in block, and counter is the
// next block's input. The three change together, so they must be reset together.
struct utils_stream_cipher_t {
    mbedtls_aes_context aes;
    size_t offset = 0;
    unsigned char counter[16] = {};
    unsigned char block[16] = {};
};

namespace {

// Characters 1..16 of the hex digest are the key, 17..32 the first counter block.
void derive(const char *info, const char *token, unsigned char key[16], unsigned char counter[16]) {
    // The digest's characters are used as they are, not decoded from hex. A shorter digest leaves
    // zeros behind: 20 characters would fill the key and the first 4 counter bytes.
    const std::string digest = p2p::crypt::hmac(info, token);
    std::memset(key, 0, 16);
    std::memset(counter, 0, 16);
    std::memcpy(key, digest.data(), digest.size() < 16 ? digest.size() : 16);
    if (digest.size() > 16)
        std::memcpy(counter, digest.data() + 16, digest.size() < 32 ? digest.size() - 16 : 16);
}

// Swaps neighbouring bytes, "abcde" becoming "badce" with an odd last byte left in place. Doing it
// twice restores the input, so both text modes use it.
void byteShift(unsigned char *p, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2) {
        const unsigned char t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

// 40 plain bytes become 56 base64 characters, which with the closing NUL fit the 61-byte work
// buffer.
constexpr size_t kTextPlainMax = 40;
constexpr size_t kTextCodedMax = 60;

}  // namespace

// in and out may be the same buffer, as the text form relies on. Each call starts the keystream at
// its first byte, the same point as a new stream context for that info and token.
int utils_data_cipher_ot(const char *in, size_t len, char *out, const char *info, const char *token) {
    if (!in || !out || !info || !token) {
        CIPHER_ERR("invalid params!");
        return -1;
    }
    unsigned char key[16], counter[16], block[16] = {};
    derive(info, token, key, counter);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mbedtls_aes_setkey_enc(&aes, key, 128);
    if (rc != 0) {
        CIPHER_ERR("set cipher key error: %d", rc);
        mbedtls_aes_free(&aes);
        return -1;
    }
    size_t offset = 0;
    rc =
        mbedtls_aes_crypt_ctr(&aes, len, &offset, counter, block, reinterpret_cast<const unsigned char *>(in),
                              reinterpret_cast<unsigned char *>(out));
    mbedtls_aes_free(&aes);
    if (rc != 0) {
        CIPHER_ERR("cipher (len %zu) error: %d", len, rc);
        return -2;
    }
    return 0;
}

// The AES member is not set up yet, so utils_stream_cipher_start has to run before update or stop.
utils_stream_cipher_t *utils_stream_cipher_context() {
    return new (std::nothrow) utils_stream_cipher_t;
}

int utils_stream_cipher_start(utils_stream_cipher_t *ctx, const uint8_t key[16], const uint8_t counter[16]) {
    if (!ctx || !key || !counter) {
        CIPHER_ERR("invalid params!");
        return -1;
    }
    mbedtls_aes_init(&ctx->aes);
    ctx->offset = 0;
    std::memcpy(ctx->counter, counter, 16);
    std::memset(ctx->block, 0, 16);
    const int rc = mbedtls_aes_setkey_enc(&ctx->aes, key, 128);
    if (rc != 0) {
        CIPHER_ERR("set key error: %d", rc);
        // Releases just the AES state; the context itself still belongs to the caller, and
        // utils_stream_cipher_init deletes it.
        mbedtls_aes_free(&ctx->aes);
        return -2;
    }
    return 0;
}

utils_stream_cipher_t *utils_stream_cipher_init(const char *info, const char *token) {
    if (!info || !token) {
        CIPHER_ERR("invalid params!");
        return nullptr;
    }
    utils_stream_cipher_t *ctx = utils_stream_cipher_context();
    if (!ctx) return nullptr;
    unsigned char key[16], counter[16];
    derive(info, token, key, counter);
    const int rc = utils_stream_cipher_start(ctx, key, counter);
    if (rc != 0) {
        CIPHER_ERR("stream cipher init error: %d", rc);
        delete ctx;
        return nullptr;
    }
    return ctx;
}

// Pieces may be cut anywhere: after 10 bytes offset is 10, and the next 10 take the 6 bytes left
// in the block and 4 of a new one, just as a single call of 20 would.
int utils_stream_cipher_update(utils_stream_cipher_t *ctx, size_t len, const uint8_t *in, uint8_t *out) {
    if (!ctx || !in || !out || len == 0) {
        CIPHER_ERR("invalid params!");
        return -1;
    }
    return mbedtls_aes_crypt_ctr(&ctx->aes, len, &ctx->offset, ctx->counter, ctx->block, in, out);
}

void utils_stream_cipher_stop(utils_stream_cipher_t *ctx) {
    if (!ctx) {
        CIPHER_ERR("invalid params!");
        return;
    }
    mbedtls_aes_free(&ctx->aes);
    delete ctx;
}

// Works in place. Mode 1 encrypts, swaps bytes and encodes; mode 0 undoes these steps in reverse
// order. For mode 1 the caller's buffer must have room for the longer result, up to 57 bytes with
// the NUL.
int utils_text_cipher_conv(char *text, const char *info, const char *token, int mode) {
    if (!text || !info || !token) {
        CIPHER_ERR("invalid params!");
        return -1;
    }
    if (mode != 0 && mode != 1) {
        CIPHER_ERR("invalid mode: %d", mode);
        return -1;
    }
    unsigned char buf[kTextCodedMax + 1] = {};
    if (mode == 1) {
        // Looking one character past the limit makes an over-long text count as 41 and be refused,
        // without scanning further.
        const size_t len = strnlen(text, kTextPlainMax + 1);
        if (len < 1 || len > kTextPlainMax) {
            CIPHER_ERR("invalid src len: %zu for encrypt mode", len);
            return -1;
        }
        int rc = utils_data_cipher_ot(text, len, text, info, token);
        if (rc != 0) {
            CIPHER_ERR("encrypt failed: %d", rc);
            return -1;
        }
        byteShift(reinterpret_cast<unsigned char *>(text), len);
        size_t olen = 0;
        rc = mbedtls_base64_encode(buf, sizeof buf, &olen, reinterpret_cast<unsigned char *>(text), len);
        if (rc != 0) {
            CIPHER_ERR("encode failed: %d", rc);
            return -1;
        }
        // The extra byte is the NUL that the encoder writes but leaves out of olen.
        std::memcpy(text, buf, olen + 1);
        return 0;
    }
    const size_t len = strnlen(text, kTextCodedMax + 1);
    if (len < 1 || len > kTextCodedMax) {
        CIPHER_ERR("invalid src len: %zu for decrypt mode", len);
        return -1;
    }
    size_t olen = 0;
    int rc = mbedtls_base64_decode(buf, kTextCodedMax, &olen, reinterpret_cast<unsigned char *>(text), len);
    if (rc != 0 || olen == 0) {
        CIPHER_ERR("decode failed: %d", rc);
        return -1;
    }
    byteShift(buf, olen);
    rc =
        utils_data_cipher_ot(reinterpret_cast<char *>(buf), olen, reinterpret_cast<char *>(buf), info, token);
    if (rc != 0) {
        CIPHER_ERR("decrypt failed: %d", rc);
        return -1;
    }
    // Decoding shrinks the text, 56 characters giving at most 40 bytes, so the result and its NUL
    // fit where the coded text stood.
    std::memcpy(text, buf, olen);
    text[olen] = '\0';
    return 0;
}
