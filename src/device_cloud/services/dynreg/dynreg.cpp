// Dynamic registration: the device signs a request with its product secret and
// gets its device secret back, AES-128-CBC enciphered with a key taken from
// the product secret. Nothing secret, nor the reply that carries one, is logged.
#include <cinttypes>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "device_cloud_settings.h"
#include "nubra_iot_export.h"
#include "services/dynreg/dynreg_reply.h"
#include "utils/device_text.h"
#include "utils_aes.h"
#include "utils_base64.h"
#include "utils_hmac.h"
#include "utils_httpc.h"
#include "utils_json.h"

namespace {

// Registers a device over HTTPS and fills in its device secret from the enciphered reply.
// IOT_DynReg_Device checks the record, draws a nonce and a timestamp, has them signed and posts
// them as JSON. The answer then goes through parse_reply, which decodes and deciphers it, and
// take_secret, which reads the secret out. Parsing works on a copy of the caller's record, so only
// a full success changes device_secret. The random generator's state is shared by the whole
// process; the rest works on the caller's data and on local buffers.
constexpr size_t kReplyLen = 256;
// Room for the Base64 of a 40-character hex digest: 40 bytes make 14 groups of up to 3, so 14 * 4
// = 56 characters plus a terminator.
constexpr size_t kSignLen = 64;
constexpr uint32_t kReplyTimeoutMs = 2000;
constexpr int kPskEncryptionType = 2;
// Stands for a reply without a readable code. It must not be 0, which parse_reply returns for
// success.
constexpr int kNoValidCode = -1;

// Minimal-standard generator (multiplier 48271, Schrage's method), process-wide.
std::atomic<int32_t> g_seed{1};

// The modulo gives 0 .. 2147483645 and the + 1 moves that into the allowed range, so a seed of 0
// becomes 1. A state of 0 would make rand_d return 0 for ever.
void srand_d(uint32_t seed) {
    // The generator's state lives in 1 .. 2^31 - 2.
    g_seed = static_cast<int32_t>(seed % 2147483646u) + 1;
}

// Computes 48271 * seed mod 2147483647 without leaving 32 bits, using 2147483647 = 48271 * 44488 +
// 3399. Seed 1 gives 48271; seed 44488 gives 48271 * 0 - 3399 * 1 = -3399, which the correction
// turns into 2147480248.
int32_t rand_d() {
    int32_t seed = g_seed;
    seed = 48271 * (seed % 44488) - 3399 * (seed / 44488);
    if (seed < 0) seed += 2147483647;
    g_seed = seed;
    return seed;
}

// The extra 1 is the literal's terminator. parse_reply copies a full block from this literal, so a
// shorter one could be read past its end.
static_assert(sizeof(DC_SET_DYN_REG_AES_IV) == 16 + 1, "the reply's IV is 16 characters");

// Zeroes memory that held a secret (volatile, so the stores stay).
void wipe(void *p, size_t n) {
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// Wipes a buffer when it goes out of scope.
struct Wipe {
    void *p;
    size_t n;
    ~Wipe() { wipe(p, n); }
};

// Heap copy from the light JSON helpers, freed (and wiped) on scope exit.
struct JsonValue {
    char *text;
    explicit JsonValue(char *t) : text(t) {}
    ~JsonValue() {
        if (!text) return;
        // The length has to be taken and the text overwritten before the free, while the memory
        // still belongs to this object.
        wipe(text, strlen(text));
        HAL_Free(text);
    }
    // A copy would hold the same pointer, and both destructors would free it.
    JsonValue(const JsonValue &) = delete;
    JsonValue &operator=(const JsonValue &) = delete;
};

// The HMAC-SHA1 is keyed with the product secret, and the Base64 is taken over its 40 hex
// characters, not over the 20 raw bytes. The nonce and timestamp must be the same values that go
// into the request body, or the signature would not belong to it.
int make_signature(const DeviceInfo *dev, int nonce, int64_t timestamp, char *sign, size_t sign_size) {
    char *source = LITE_format_string("deviceName=%s&nonce=%d&productId=%s&timestamp=%" PRId64,
                                      dev->device_name, nonce, dev->product_id, timestamp);
    if (!source) {
        Log_e("malloc sign source buff fail");
        return NUBRA_ERR_FAILURE;
    }
    char hex[41] = {0};
    utils_hmac_sha1(source, static_cast<int>(strlen(source)), hex, dev->product_secret,
                    static_cast<int>(strlen(dev->product_secret)));
    HAL_Free(source);
    size_t olen = 0;
    int rc = nubra_iot_utils_base64encode(reinterpret_cast<unsigned char *>(sign), sign_size, &olen,
                                          reinterpret_cast<unsigned char *>(hex), 40);
    wipe(hex, sizeof(hex));
    // Equality is refused too: a text that fills sign leaves no byte for the terminator, and the
    // caller prints sign with %s.
    if (rc != 0 || olen >= sign_size) {
        Log_e("cal sign fail");
        return NUBRA_ERR_FAILURE;
    }
    return 0;
}

// Reads the decrypted document into dev->device_secret.
int take_secret(const char *doc, DeviceInfo *dev) {
    // CBC has no integrity check, so a wrong key or IV is not noticed by the decryption itself. It
    // shows here, when the garbled text has no readable encryptionType.
    JsonValue type(LITE_json_value_of("encryptionType", doc));
    if (!type.text) {
        Log_e("Get encry type fail, %s", "encryptionType");
        Log_e("invlid encryt type, decrypt maybe faild");
        return NUBRA_ERR_FAILURE;
    }
    int32_t kind = 0;
    if (LITE_get_int32(&kind, type.text) != 0) {
        Log_e("Invalid json content: %s", "encryptionType");
        Log_e("invlid encryt type, decrypt maybe faild");
        return NUBRA_ERR_FAILURE;
    }
    if (kind < 0) {
        Log_e("invlid encryt type, decrypt maybe faild");
        return NUBRA_ERR_FAILURE;
    }
    if (kind != kPskEncryptionType) {
        Log_e("encryt type should be psk type");
        return NUBRA_ERR_FAILURE;
    }
    JsonValue psk(LITE_json_value_of("psk", doc));
    if (!psk.text) {
        Log_e("Get psk fail: %s", "psk");
        Log_e("Get psk data fail");
        return NUBRA_ERR_FAILURE;
    }
    const size_t len = strlen(psk.text);
    // The limit counts characters without the terminator, while the copy moves len + 1 bytes to
    // bring it along.
    if (len > MAX_SIZE_OF_DEVICE_SECRET) {
        Log_e("psk exceed max len,%s", "psk");
        return NUBRA_ERR_FAILURE;
    }
    memcpy(dev->device_secret, psk.text, len + 1);
    return 0;
}

// Returns 0, the service's own non-zero code, or a local error. The product secret must hold at
// least 16 bytes, which IOT_DynReg_Device checks before it sends anything.
int parse_reply(const char *reply, DeviceInfo *dev) {
    JsonValue code(LITE_json_value_of("code", reply));
    int32_t ret = 0;
    if (!code.text || LITE_get_int32(&ret, code.text) != 0) {
        Log_e("Invalid json content: %s", "code");
        return kNoValidCode;
    }
    if (ret != 0) {
        Log_e("response err, ret:%d", ret);
        return ret;
    }
    JsonValue payload(LITE_json_value_of("payload", reply));
    if (!payload.text) {
        Log_e("Invalid json content: %s", "payload");
        return NUBRA_ERR_FAILURE;
    }
    unsigned char plain[kReplyLen] = {0};
    Wipe wipe_plain{plain, sizeof(plain)};
    size_t len = 0;
    if (nubra_iot_utils_base64decode(plain, sizeof(plain), &len,
                                     reinterpret_cast<unsigned char *>(payload.text),
                                     strlen(payload.text)) != 0) {
        Log_e("Response decode err, response:%s", "payload");
        return NUBRA_ERR_FAILURE;
    }
    // Whole blocks; the buffer was zeroed, so a short last block decrypts its zeros.
    const size_t blocks = (len + UTILS_AES_BLOCK_LEN - 1) / UTILS_AES_BLOCK_LEN * UTILS_AES_BLOCK_LEN;
    unsigned char key[UTILS_AES_BLOCK_LEN];
    // Only the first 16 bytes of the product secret form the key; the signature uses the whole
    // secret.
    memcpy(key, dev->product_secret, sizeof(key));
    unsigned char iv[UTILS_AES_BLOCK_LEN];
    memcpy(iv, DC_SET_DYN_REG_AES_IV, sizeof(iv));
    int rc = utils_aes_cbc(plain, static_cast<uint32_t>(blocks), plain, sizeof(plain), UTILS_AES_DECRYPT, key,
                           128, iv);
    wipe(key, sizeof(key));
    if (rc != 0) {
        Log_e("data decry err,ret:%d", rc);
        return NUBRA_ERR_FAILURE;
    }
    // The zero padding terminates the document; one that fills the buffer has none.
    if (memchr(plain, '\0', sizeof(plain)) == nullptr) {
        Log_e("decrypted document fills the %u-byte buffer", static_cast<unsigned>(sizeof(plain)));
        return NUBRA_ERR_FAILURE;
    }
    return take_secret(reinterpret_cast<char *>(plain), dev);
}

// The reply filled its buffer; a chunked one learns that it ended only from the
// next size line. Read on with room for one more byte, which must not come.
int check_reply_ended(HTTPClient *client, HTTPClientData *data) {
    // Noted before the second read, so that a changed difference afterwards shows that another
    // body byte came in.
    const int received = data->response_content_len - data->retrieve_len;
    char *reply = data->response_buf;
    const int reply_len = data->response_buf_len;
    char rest[2];
    data->response_buf = rest;
    data->response_buf_len = sizeof(rest);
    int rc = nubra_http_recv_data(client, kReplyTimeoutMs, data);
    // rest is local to this function, so the caller's buffer has to be back in place before the
    // return, also when the read failed.
    data->response_buf = reply;
    data->response_buf_len = reply_len;
    if (rc == 0 && (data->is_more || data->response_content_len - data->retrieve_len != received)) {
        // Cutting the reply would feed a truncated payload to the decryption.
        Log_e("dynamic register response over %u bytes", static_cast<unsigned>(reply_len - 1));
        rc = NUBRA_ERR_FAILURE;
    }
    wipe(rest, sizeof(rest));
    return rc;
}

int post_reg_request_by_http(const char *body, DeviceInfo *dev) {
    const char *domain = iot_get_dyn_reg_domain(dev->region);
    char url[256];
    HAL_Snprintf(url, sizeof(url), "%s://%s/device/register", "https", domain ? domain : "null");

    HTTPClient client{};
    client.header = "Accept: text/xml,application/json;*/*\r\n";
    HTTPClientData data{};
    data.post_content_type = "application/x-www-form-urlencoded";
    data.post_buf = body;
    data.post_buf_len = static_cast<int>(strlen(body));

    int rc = nubra_http_client_common(&client, url, HTTPS_PORT, DC_SET_ROOT_CA_PEM, HTTP_POST, &data);
    if (rc != 0) {
        Log_e("nubra_http_client_common failed, Ret = %d", rc);
        return rc;
    }
    char reply[kReplyLen] = {0};
    Wipe wipe_reply{reply, sizeof(reply)};
    data.response_buf = reply;
    data.response_buf_len = sizeof(reply);
    rc = nubra_http_recv_data(&client, kReplyTimeoutMs, &data);
    if (rc == 0 && data.is_more) rc = check_reply_ended(&client, &data);
    // Closed before rc is looked at, so that a failed read releases the connection as well.
    nubra_http_client_close(&client);
    if (rc != 0) {
        Log_e("dynamic register response fail, Ret = %d", rc);
        return rc;
    }
    // Parse into a copy, so that a failure leaves the caller's record untouched.
    DeviceInfo result = *dev;
    rc = parse_reply(reply, &result);
    if (rc != 0) {
        Log_e("parse device info err");
    } else {
        memcpy(dev->device_secret, result.device_secret, sizeof(dev->device_secret));
    }
    wipe(&result, sizeof(result));
    return rc;
}

}  // namespace

int nubra_dynreg::parse_reply(const char *reply, DeviceInfo *dev) {
    return ::parse_reply(reply, dev);
}

extern "C" {

int IOT_DynReg_Device(DeviceInfo *pDevInfo) {
    POINTER_SANITY_CHECK(pDevInfo, NUBRA_ERR_INVAL);
    // The bounded count does not run past the field if it lacks a terminator. Fewer than 16
    // characters could not supply the AES key that parse_reply copies.
    if (strnlen(pDevInfo->product_secret, sizeof(pDevInfo->product_secret)) < UTILS_AES_BLOCK_LEN) {
        Log_e("product key inllegal");
        return NUBRA_ERR_FAILURE;
    }
    // Both go into the request's JSON text as they are.
    if (!device_text::json_string_body(pDevInfo->product_id) ||
        !device_text::json_string_body(pDevInfo->device_name)) {
        Log_e("product id or device name not fit for the request");
        return NUBRA_ERR_FAILURE;
    }
    // Reseeded on every call, so the nonce follows from the millisecond clock alone: a reading of
    // 0 sets the state to 1 and yields 48271.
    srand_d(HAL_GetTimeMs());
    const int nonce = rand_d();
    const int64_t timestamp = HAL_Timer_current_sec();

    char sign[kSignLen] = {0};
    Wipe wipe_sign{sign, sizeof(sign)};
    if (make_signature(pDevInfo, nonce, timestamp, sign, sizeof(sign)) != 0) return NUBRA_ERR_FAILURE;

    char *body =
        LITE_format_string("{\"deviceName\":\"%s\",\"nonce\":%d,\"productId\":\"%s\",\"timestamp\":%" PRId64
                           ",\"signature\":\"%s\"}",
                           pDevInfo->device_name, nonce, pDevInfo->product_id, timestamp, sign);
    if (!body) {
        Log_e("malloc request memory fail");
        return NUBRA_ERR_FAILURE;
    }
    int rc = post_reg_request_by_http(body, pDevInfo);
    // The body carries the signature, so it is wiped before the free, whether or not the request
    // succeeded.
    wipe(body, strlen(body));
    HAL_Free(body);
    if (rc == 0)
        Log_d("request dev info success");
    else
        Log_e("request dev info fail");
    return rc;
}

}  // extern "C"
