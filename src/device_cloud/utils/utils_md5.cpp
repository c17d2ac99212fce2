// MD5 as lower-case hexadecimal text.
#include "utils_md5.h"

#include <new>

#include "mbedtls_hash.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"

namespace {

// Writes 2 * n characters and a terminator, high nibble first: the byte 0xA7 becomes "a7". The
// unshifted second call relies on utils_hb2hex masking off the upper bits.
void digest_to_hex(const unsigned char *digest, size_t n, char *out) {
    for (size_t i = 0; i < n; ++i) {
        *out++ = utils_hb2hex(digest[i] >> 4);
        *out++ = utils_hb2hex(digest[i]);
    }
    *out = '\0';
}

}  // namespace

extern "C" {

char utils_hb2hex(unsigned char nibble) {
    nibble &= 0x0F;
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
}

// A null input is accepted only with length 0, which gives the digest of the empty message. On bad
// arguments output is left unwritten.
void utils_md5_str(const unsigned char *input, unsigned int ilen, unsigned char *output) {
    if (!output || (!input && ilen)) return;
    unsigned char digest[dc_hash::Md5::kSize];
    dc_hash::Md5 md5;
    md5.update(input, ilen);
    md5.finish(digest);
    digest_to_hex(digest, sizeof(digest), reinterpret_cast<char *>(output));
}

void *utils_md5_create(void) {
    void *mem = HAL_Malloc(sizeof(dc_hash::Md5));
    // The object is built in HAL memory with placement new, so it must be ended by
    // utils_md5_delete, which pairs the destructor with HAL_Free; a plain delete would not match.
    return mem ? new (mem) dc_hash::Md5() : nullptr;
}

void utils_md5_update(void *md5, const unsigned char *input, unsigned int ilen) {
    if (!md5 || (!input && ilen)) return;
    static_cast<dc_hash::Md5 *>(md5)->update(input, ilen);
}

// Does not release the context; utils_md5_delete is still needed afterwards.
void utils_md5_finish_str(void *md5, char *output_str) {
    if (!md5 || !output_str) return;
    unsigned char digest[dc_hash::Md5::kSize];
    static_cast<dc_hash::Md5 *>(md5)->finish(digest);
    digest_to_hex(digest, sizeof(digest), output_str);
}

void utils_md5_reset(void *md5) {
    if (!md5) {
        Log_e("invalid md5 pointer");
        return;
    }
    auto *ctx = static_cast<dc_hash::Md5 *>(md5);
    // Destroying and rebuilding in the same memory starts a new digest while the caller's pointer
    // stays valid.
    ctx->~Md5();
    new (ctx) dc_hash::Md5();
}

void utils_md5_delete(void *md5) {
    if (!md5) return;
    static_cast<dc_hash::Md5 *>(md5)->~Md5();
    HAL_Free(md5);
}

}  // extern "C"
