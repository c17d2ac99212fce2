// One-shot AES-CBC with zero padding, over the mbedtls block cipher.
#include "utils_aes.h"

#include <mbedtls/aes.h>
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"

namespace {

// Ties the mbedtls context to the scope, so each early return below also frees it and the key
// schedule it holds.
struct AesContext {
    mbedtls_aes_context ctx;
    AesContext() { mbedtls_aes_init(&ctx); }
    ~AesContext() { mbedtls_aes_free(&ctx); }
};

}  // namespace

extern "C" {

int utils_aes_cbc(const uint8_t *pInData, uint32_t datalen, uint8_t *pOutData, uint32_t outBuffLen,
                  uint8_t mode, const uint8_t *pKey, uint16_t keybits, uint8_t *iv) {
    if (!pInData || !pOutData || !pKey || !iv) {
        Log_e("parameter is Null,failed!");
        return NUBRA_ERR_FAILURE;
    }
    AesContext aes;
    int ret;
    if (mode == UTILS_AES_ENCRYPT) {
        ret = mbedtls_aes_setkey_enc(&aes.ctx, pKey, keybits);
        if (ret != 0) {
            Log_e("Set encry key err,ret:%d", ret);
            return NUBRA_ERR_FAILURE;
        }
        // The sum is taken in 64 bits so that a datalen near the 32-bit limit cannot wrap and
        // pass. It also keeps the padded length below within 32 bits.
        if (uint64_t{outBuffLen} < uint64_t{datalen} + UTILS_AES_BLOCK_LEN) {
            Log_e("Output buffer should not less than datalen+UTILS_AES_BLOCK_LEN for padding");
            return NUBRA_ERR_FAILURE;
        }
        // A datalen of 20 gives 32, and 16 also gives 32 because a full block is added.
        const uint32_t padded = datalen + (UTILS_AES_BLOCK_LEN - datalen % UTILS_AES_BLOCK_LEN);
        // Input and output may overlap, hence memmove; the cipher then runs in place on the
        // output.
        memmove(pOutData, pInData, datalen);
        memset(pOutData + datalen, 0, padded - datalen);
        ret = mbedtls_aes_crypt_cbc(&aes.ctx, MBEDTLS_AES_ENCRYPT, padded, iv, pOutData, pOutData);
    } else {
        // Every mode other than UTILS_AES_ENCRYPT decrypts.
        ret = mbedtls_aes_setkey_dec(&aes.ctx, pKey, keybits);
        if (ret != 0) {
            Log_e("Set dencry key err,ret:%d", ret);
            return NUBRA_ERR_FAILURE;
        }
        if (outBuffLen < datalen) {
            Log_e("Output buffer should not less than datalen");
            return NUBRA_ERR_FAILURE;
        }
        // mbedtls refuses a length that is not a multiple of 16, which ends in the failure return
        // below.
        ret = mbedtls_aes_crypt_cbc(&aes.ctx, MBEDTLS_AES_DECRYPT, datalen, iv, pInData, pOutData);
    }
    if (ret != 0) {
        Log_e("encryt err,ret:%d", ret);
        return NUBRA_ERR_FAILURE;
    }
    return 0;
}

}  // extern "C"
