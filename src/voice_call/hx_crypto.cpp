// The client's own digests and codings, so that it needs nothing but its OS table.
#include "hx_crypto.h"

#include <array>
#include <limits.h>
#include <string.h>

#include "hxvoip_hal.h"

namespace {

// One constant per SHA-256 round. These and the initial state are fixed by the standard: one
// changed digit would alter the digests and, through the HMAC, the login signature.
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31, as a shift by 32 is undefined. The calls here pass constants from 2
// to 25.
constexpr uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

void sha256_transform(uint32_t state[8], const uint8_t block[HX_SHA256_BLOCK_LEN]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        // Words are assembled from bytes with the highest first, so the result doesn't depend on
        // the CPU's byte order. The bytes 61 62 63 80 give 0x61626380.
        w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
               (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
    }
    // Each word needs those 2, 7, 15 and 16 places before it, so the schedule must be filled
    // upwards. The sums are meant to wrap at 32 bits.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down one place, starting from h; the reverse order would overwrite
        // values before they were passed on.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, not replacing it, chains this block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: 'A' gives 0, '/' gives 63, and bytes outside it give -1.
// That includes '=', so the decoder must deal with padding before it looks here. Indexes are cast
// to uint8_t because a plain char may be negative.
constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> t{};
    for (auto &v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

// Zeroes a secret before it goes back to the OS table.
void free_secret(void *p, size_t len) {
    if (!p) return;
    // Volatile, so the stores aren't dropped as useless just before the free. len has to cover the
    // whole allocation.
    volatile auto *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < len; ++i) v[i] = 0;
    HXVOIP_HAL_Free(p);
}

}  // namespace

void hx_sha256_init(hx_sha256_ctx *ctx) {
    memcpy(ctx->state, kInitialState.data(), sizeof(ctx->state));
    ctx->total = 0;
}

// Accepts input in pieces of any size. The total modulo 64 tells how many bytes wait in the block,
// so no second counter is kept. With 60 waiting and 10 new bytes, 4 complete the block, it is
// transformed, and the other 6 start the next one.
void hx_sha256_update(hx_sha256_ctx *ctx, const uint8_t *data, size_t len) {
    size_t used = ctx->total % HX_SHA256_BLOCK_LEN;
    ctx->total += len;
    if (used > 0) {
        size_t take = HX_SHA256_BLOCK_LEN - used < len ? HX_SHA256_BLOCK_LEN - used : len;
        memcpy(ctx->block + used, data, take);
        data += take;
        len -= take;
        // The block is still not full, so the bytes wait for the next update or for the finish.
        if (used + take < HX_SHA256_BLOCK_LEN) return;
        sha256_transform(ctx->state, ctx->block);
    }
    for (; len >= HX_SHA256_BLOCK_LEN; data += HX_SHA256_BLOCK_LEN, len -= HX_SHA256_BLOCK_LEN) {
        sha256_transform(ctx->state, data);
    }
    if (len > 0) memcpy(ctx->block, data, len);
}

void hx_sha256_finish(hx_sha256_ctx *ctx, uint8_t out[HX_SHA256_DIGEST_LEN]) {
    // Taken from the message length alone, as the padding below doesn't go through update.
    // Afterwards the context needs hx_sha256_init before it is used again.
    uint64_t bits = ctx->total * 8;
    size_t used = ctx->total % HX_SHA256_BLOCK_LEN;
    ctx->block[used++] = 0x80;
    // The length needs the last 8 bytes of a block. After 55 message bytes the 0x80 mark brings
    // used to 56 and it still fits; after 56 it is 57, so this block is closed with zeros and the
    // length goes into another.
    if (used > HX_SHA256_BLOCK_LEN - 8) {
        memset(ctx->block + used, 0, HX_SHA256_BLOCK_LEN - used);
        sha256_transform(ctx->state, ctx->block);
        used = 0;
    }
    memset(ctx->block + used, 0, HX_SHA256_BLOCK_LEN - 8 - used);
    // Written with the highest byte first: for a 3-byte message the length is 24 bits and the last
    // byte is 0x18.
    for (int i = 0; i < 8; ++i)
        ctx->block[HX_SHA256_BLOCK_LEN - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    sha256_transform(ctx->state, ctx->block);
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
    }
}

void hx_sha256(const uint8_t *data, size_t len, uint8_t out[HX_SHA256_DIGEST_LEN]) {
    hx_sha256_ctx ctx;
    hx_sha256_init(&ctx);
    hx_sha256_update(&ctx, data, len);
    hx_sha256_finish(&ctx, out);
}

// Writes at most out_len bytes and returns how many it wrote, so a smaller buffer gets the start
// of the MAC. A null out gives 0.
size_t hx_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len, uint8_t *out,
                      size_t out_len) {
    if (!out) return 0;
    // The key is brought to 64 bytes: a shorter one keeps its zero fill, a longer one is replaced
    // by its 32-byte digest. The 32-character device key is followed by 32 zeros.
    std::array<uint8_t, HX_SHA256_BLOCK_LEN> k{};
    if (key_len > HX_SHA256_BLOCK_LEN) {
        hx_sha256(key, key_len, k.data());
    } else if (key_len > 0) {
        memcpy(k.data(), key, key_len);
    }
    std::array<uint8_t, HX_SHA256_BLOCK_LEN> pad;
    uint8_t inner[HX_SHA256_DIGEST_LEN];
    hx_sha256_ctx ctx;
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = k[i] ^ 0x36;
    hx_sha256_init(&ctx);
    hx_sha256_update(&ctx, pad.data(), pad.size());
    hx_sha256_update(&ctx, data, data_len);
    hx_sha256_finish(&ctx, inner);
    // The outer pad starts from k again, not from the inner pad, and the context is initialised
    // anew before it hashes the inner digest.
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = k[i] ^ 0x5c;
    uint8_t mac[HX_SHA256_DIGEST_LEN];
    hx_sha256_init(&ctx);
    hx_sha256_update(&ctx, pad.data(), pad.size());
    hx_sha256_update(&ctx, inner, sizeof(inner));
    hx_sha256_finish(&ctx, mac);
    size_t n = out_len < HX_SHA256_DIGEST_LEN ? out_len : HX_SHA256_DIGEST_LEN;
    memcpy(out, mac, n);
    return n;
}

// On success *out is a terminated text that the caller must free through the OS table. Both
// outputs are reset first, so they hold null and 0 after a later failure.
hx_error_t hx_base64_encode(const uint8_t *data, size_t len, char **out, size_t *out_len) {
    if (!out || !out_len) return HXERROR_INVALID_ARGUMENT;
    *out = nullptr;
    *out_len = 0;
    if (!data) return HXERROR_INVALID_ARGUMENT;
    // Zero means a terminated text whose length is measured here. Callers with binary data must
    // therefore pass its real length and handle the empty case themselves.
    if (len == 0) len = strlen(reinterpret_cast<const char *>(data));
    // Keeps len * 4 in the size computation below from wrapping.
    if (len > (SIZE_MAX - 4) / 4) return HXERROR_RESOURCE_EXHAUSTED;
    // Enough for whole groups and the terminator: 1 byte gets 5 places for 4 characters, 4 bytes
    // get 9 for 8.
    auto *text = static_cast<char *>(HXVOIP_HAL_Malloc(len * 4 / 3 + 4));
    if (!text) return HXERROR_RESOURCE_EXHAUSTED;
    size_t n = 0;
    for (size_t i = 0; i < len; i += 3) {
        size_t rest = len - i;
        // Missing bytes count as zero bits and their characters become '='. The single byte 0x4d
        // makes the group 0x4d0000, with indexes 19 and 16, so the text is "TQ==".
        uint32_t group = uint32_t{data[i]} << 16;
        if (rest > 1) group |= uint32_t{data[i + 1]} << 8;
        if (rest > 2) group |= data[i + 2];
        text[n++] = kAlphabet[(group >> 18) & 0x3f];
        text[n++] = kAlphabet[(group >> 12) & 0x3f];
        text[n++] = rest > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
        text[n++] = rest > 2 ? kAlphabet[group & 0x3f] : '=';
    }
    text[n] = '\0';
    *out = text;
    *out_len = n;
    return HXERROR_OK;
}

hx_error_t hx_base64_decode(const char *text, uint8_t **out, size_t *out_len) {
    if (!out || !out_len) return HXERROR_INVALID_ARGUMENT;
    *out = nullptr;
    *out_len = 0;
    size_t len = text ? strlen(text) : 0;
    // Only whole groups of four are accepted, so unpadded text is refused. This also guarantees
    // that the two characters read for pad exist.
    if (len == 0 || len % 4 != 0) return HXERROR_INVALID_ARGUMENT;
    size_t pad = text[len - 1] == '=' ? (text[len - 2] == '=' ? 2 : 1) : 0;
    // Room for every group at full size plus a terminator; padding leaves up to two bytes unused.
    auto *bytes = static_cast<uint8_t *>(HXVOIP_HAL_Malloc(len / 4 * 3 + 1));
    if (!bytes) return HXERROR_RESOURCE_EXHAUSTED;
    size_t n = 0;
    for (size_t i = 0; i < len; i += 4) {
        uint32_t group = 0;
        bool last = i + 4 == len;
        for (size_t j = 0; j < 4; ++j) {
            // '=' only as the last one or two characters of the last group.
            bool padding = last && j >= 4 - pad;
            // Padding adds six zero bits. A '=' anywhere else finds -1 in the table and ends the
            // decoding, and the bytes decoded so far are wiped.
            int8_t v = padding ? 0 : kDecode[static_cast<uint8_t>(text[i + j])];
            if (v < 0) {
                free_secret(bytes, len / 4 * 3 + 1);
                return HXERROR_INVALID_ARGUMENT;
            }
            group = (group << 6) | static_cast<uint32_t>(v);
        }
        bytes[n++] = static_cast<uint8_t>(group >> 16);
        // Padding shortens only the last group: "TQ==" has pad 2 and yields the single byte 0x4d.
        if (!last || pad < 2) bytes[n++] = static_cast<uint8_t>(group >> 8);
        if (!last || pad < 1) bytes[n++] = static_cast<uint8_t>(group);
    }
    // The extra zero lets the bytes be read as a text; it is not counted in *out_len.
    bytes[n] = 0;
    *out = bytes;
    *out_len = n;
    return HXERROR_OK;
}

// RC4 XORs the data with a keystream that depends only on the key, so the same call enciphers and
// deciphers.
void hx_rc4(const uint8_t *key, size_t key_len, const uint8_t *in, uint8_t *out, size_t len) {
    std::array<uint8_t, 256> s;
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    // Guards the modulo below against a zero length. A key shorter than 256 bytes is repeated:
    // with a 6-byte mac, step 6 uses byte 0 again.
    if (key_len > 0) {
        uint8_t j = 0;
        for (int i = 0; i < 256; ++i) {
            j = static_cast<uint8_t>(j + s[i] + key[i % key_len]);
            uint8_t t = s[i];
            s[i] = s[j];
            s[j] = t;
        }
    }
    uint8_t i = 0, j = 0;
    for (size_t n = 0; n < len; ++n) {
        // i and j are bytes and wrap at 256, which keeps each index inside the table.
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        out[n] = in[n] ^ s[static_cast<uint8_t>(s[i] + s[j])];
    }
    // The table is derived from the key, so it is wiped through a volatile pointer before it goes
    // out of scope.
    volatile uint8_t *wipe = s.data();
    for (size_t n = 0; n < s.size(); ++n) wipe[n] = 0;
}

// RC4 under the mac, then a complement of each byte, then base64; device_key_decrypt undoes these
// steps in reverse. A 32-character key becomes a text of 44. The caller owns the result, and null
// means failure.
char *device_key_encrypt(const uint8_t *mac, int mac_len, const char *key) {
    if (!key || !mac || mac_len <= 0) return nullptr;
    size_t len = strlen(key);
    auto *sealed = static_cast<uint8_t *>(HXVOIP_HAL_Malloc(len + 1));
    if (!sealed) return nullptr;
    hx_rc4(mac, static_cast<size_t>(mac_len), reinterpret_cast<const uint8_t *>(key), sealed, len);
    for (size_t i = 0; i < len; ++i) sealed[i] = static_cast<uint8_t>(~sealed[i]);
    char *text = nullptr;
    size_t text_len = 0;
    // A zero length would make the encoder measure the bytes as a text.
    hx_error_t rc = len > 0 ? hx_base64_encode(sealed, len, &text, &text_len) : HXERROR_INVALID_ARGUMENT;
    free_secret(sealed, len + 1);
    if (rc != HXERROR_OK) {
        HXVOIP_HAL_Printf("encode key fail\n");
        return nullptr;
    }
    return text;
}

// A null or empty text is refused by the base64 decoder. The result is terminated and belongs to
// the caller, who should wipe it before freeing it, as check_identity does.
char *device_key_decrypt(const uint8_t *mac, int mac_len, const char *text) {
    if (!mac || mac_len <= 0) return nullptr;
    uint8_t *sealed = nullptr;
    size_t len = 0;
    if (hx_base64_decode(text, &sealed, &len) != HXERROR_OK) {
        HXVOIP_HAL_Printf("base64 decode fail\n");
        return nullptr;
    }
    for (size_t i = 0; i < len; ++i) sealed[i] = static_cast<uint8_t>(~sealed[i]);
    // If this allocation fails, the sealed bytes are still wiped and freed below, and the caller
    // gets null.
    auto *key = static_cast<char *>(HXVOIP_HAL_Malloc(len + 1));
    if (key) {
        hx_rc4(mac, static_cast<size_t>(mac_len), sealed, reinterpret_cast<uint8_t *>(key), len);
        key[len] = '\0';
    }
    free_secret(sealed, len + 1);
    return key;
}
