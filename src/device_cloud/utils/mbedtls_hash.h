// Uniform one-shot views of the mbedtls hashes, across the 2.x (_ret) and 3.x names.
#ifndef DEVICE_CLOUD_UTILS_MBEDTLS_HASH_H_
#define DEVICE_CLOUD_UTILS_MBEDTLS_HASH_H_

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include <stddef.h>

namespace dc_hash {

#if MBEDTLS_VERSION_MAJOR >= 3
// Gives three mbedtls hashes the same shape, so code can take the hash as a template parameter and
// size its output with kSize. The constructor starts the hash, update may be called repeatedly as
// data arrives, and finish writes the digest; the destructor frees the context. DC_MBED picks the
// function name for the library's major version.
#define DC_MBED(fn) fn
#else
#define DC_MBED(fn) fn##_ret
#endif

// One object serves one digest, as nothing here restarts the context after finish.
struct Md5 {
    static constexpr size_t kSize = 16;
    mbedtls_md5_context ctx;
    Md5() {
        mbedtls_md5_init(&ctx);
        DC_MBED(mbedtls_md5_starts)(&ctx);
    }
    ~Md5() { mbedtls_md5_free(&ctx); }
    void update(const void *p, size_t n) {
        DC_MBED(mbedtls_md5_update)(&ctx, static_cast<const unsigned char *>(p), n);
    }
    // out must have room for kSize bytes.
    void finish(unsigned char *out) { DC_MBED(mbedtls_md5_finish)(&ctx, out); }
};

struct Sha1 {
    static constexpr size_t kSize = 20;
    mbedtls_sha1_context ctx;
    Sha1() {
        mbedtls_sha1_init(&ctx);
        DC_MBED(mbedtls_sha1_starts)(&ctx);
    }
    ~Sha1() { mbedtls_sha1_free(&ctx); }
    void update(const void *p, size_t n) {
        DC_MBED(mbedtls_sha1_update)(&ctx, static_cast<const unsigned char *>(p), n);
    }
    void finish(unsigned char *out) { DC_MBED(mbedtls_sha1_finish)(&ctx, out); }
};

struct Sha256 {
    static constexpr size_t kSize = 32;
    mbedtls_sha256_context ctx;
    Sha256() {
        mbedtls_sha256_init(&ctx);
        // The 0 selects SHA-256; 1 would select SHA-224.
        DC_MBED(mbedtls_sha256_starts)(&ctx, 0);
    }
    ~Sha256() { mbedtls_sha256_free(&ctx); }
    void update(const void *p, size_t n) {
        DC_MBED(mbedtls_sha256_update)(&ctx, static_cast<const unsigned char *>(p), n);
    }
    void finish(unsigned char *out) { DC_MBED(mbedtls_sha256_finish)(&ctx, out); }
};

}  // namespace dc_hash

#endif  // DEVICE_CLOUD_UTILS_MBEDTLS_HASH_H_
