// HMAC (RFC 2104) over the mbedtls hashes, 64-byte block, key used as given.
#include "utils_hmac.h"

#include <string.h>

#include "lite_utils.h"
#include "mbedtls_hash.h"
#include "nubra_iot_export_log.h"

namespace {

constexpr int kBlock = 64;
static_assert(UTILS_HMAC_KEY_MAX_LEN == kBlock, "keys longer than a block would need hashing");

// Checks shared by the signed-length entry points. An empty message passes as long as its pointer
// is not null, and the key limit protects the fixed pads in hmac.
bool args_ok(const void *msg, long msg_len, const void *digest, const void *key, long key_len) {
    if (!msg || !digest || !key || msg_len < 0 || key_len < 0) {
        Log_e("parameter is Null,failed!");
        return false;
    }
    if (key_len > kBlock) {
        Log_e("key_len > size(%d) of array", kBlock);
        return false;
    }
    return true;
}

// Computes Hash((key ^ opad) + Hash((key ^ ipad) + msg)), where + joins bytes. It checks nothing
// itself: callers must have made sure that key_len is at most kBlock and that out has room for
// Hash::kSize bytes.
template <typename Hash>
void hmac(const void *msg, size_t msg_len, const void *key, size_t key_len, unsigned char *out) {
    // Zero filling extends a short key to the block size: with a 20-byte key the last 44 bytes
    // become plain 0x36 here and 0x5c in opad.
    unsigned char ipad[kBlock] = {0};
    unsigned char opad[kBlock] = {0};
    memcpy(ipad, key, key_len);
    memcpy(opad, key, key_len);
    for (int i = 0; i < kBlock; ++i) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    unsigned char inner[Hash::kSize];
    {
        // The braces end this hash object's life before the outer one is built.
        Hash h;
        h.update(ipad, kBlock);
        h.update(msg, msg_len);
        h.finish(inner);
    }
    Hash h;
    h.update(opad, kBlock);
    h.update(inner, sizeof(inner));
    h.finish(out);
}

// Hashes into a local buffer first, then writes two characters per byte to digest, which must have
// room for twice Hash::kSize. Rejected arguments leave digest untouched, and the caller gets no
// other sign than the log.
template <typename Hash>
void hmac_hex(const char *msg, int msg_len, char *digest, const char *key, int key_len) {
    if (!args_ok(msg, msg_len, digest, key, key_len)) return;
    unsigned char raw[Hash::kSize];
    hmac<Hash>(msg, static_cast<size_t>(msg_len), key, static_cast<size_t>(key_len), raw);
    LITE_hexbuf_convert(raw, digest, static_cast<int>(sizeof(raw)), 0);
}

}  // namespace

extern "C" {

void utils_hmac_md5(const char *msg, int msg_len, char *digest, const char *key, int key_len) {
    hmac_hex<dc_hash::Md5>(msg, msg_len, digest, key, key_len);
}

void utils_hmac_sha1(const char *msg, int msg_len, char *digest, const char *key, int key_len) {
    hmac_hex<dc_hash::Sha1>(msg, msg_len, digest, key, key_len);
}

// Despite its name this skips the hexadecimal step, and hmac writes straight into digest.
int utils_hmac_sha1_hex(const char *msg, int msg_len, char *digest, const char *key, int key_len) {
    if (!args_ok(msg, msg_len, digest, key, key_len)) return 0;
    hmac<dc_hash::Sha1>(msg, static_cast<size_t>(msg_len), key, static_cast<size_t>(key_len),
                        reinterpret_cast<unsigned char *>(digest));
    return static_cast<int>(dc_hash::Sha1::kSize);
}

void utils_hmac_sha256(const uint8_t *msg, uint32_t msg_len, uint8_t *digest, const uint8_t *key,
                       uint32_t key_len) {
    // Checked here rather than through args_ok, whose signed long could turn a large uint32_t
    // length negative where long has 32 bits. A refusal is not logged.
    if (!msg || !digest || !key || key_len > static_cast<uint32_t>(kBlock)) return;
    hmac<dc_hash::Sha256>(msg, msg_len, key, key_len, digest);
}

}  // extern "C"
