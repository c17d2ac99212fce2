// Signed gateway requests over the event-loop HTTP client.
#include <cinttypes>
#include "ekora/video_sdk/ek_comm_http.h"

#include <cJSON.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include "comm/ek_comm_http_request.h"
#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_sys.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "video_sdk_settings.h"

namespace ek_gateway {

namespace {

// Mbed TLS's encoder counts the terminator against the room it is given. 1520 bytes of cipher text
// make 2028 characters plus one and fit, while 1536 make 2048 plus one and are refused, so this
// size as well as the plain-body limit bounds an enciphered body.
constexpr size_t kB64BodyMax = 2048;   // including the terminator
constexpr size_t kSignTextMax = 4095;  // characters
constexpr size_t kHeaderBlockMax = 1023;
constexpr size_t kMaxHeaders = 16;
// Base64 text of this length decodes to at most 3070 bytes, so the decode buffer below has room to
// spare.
constexpr size_t kReplyPayloadB64Max = 4094;
constexpr size_t kReplyCipherMax = 4096;

// Two lower-case digits per byte, high half first: 0x0a becomes "0a". The body digest goes into
// the signed text in this form, so a change of case would change the signature.
std::string hex(const unsigned char *p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    return out;
}

// AES-128-CBC over whole blocks; the IV is the configured text, fresh for every call.
bool aes128_cbc(int mode, const uint8_t key[16], const char *iv_text, const unsigned char *in, size_t len,
                unsigned char *out) {
    // Callers must pass a length that is a multiple of 16, which mbedtls_aes_crypt_cbc demands,
    // and an IV text of at least 16 characters, since 16 bytes are copied from it unchecked. Both
    // callers test these first.
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // mbedtls_aes_crypt_cbc writes the chaining value back into the IV it is given, so it works on
    // a copy; handing it the configured text would alter that text for the next call.
    unsigned char iv[16];
    memcpy(iv, iv_text, 16);
    int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, key, 128)
                                         : mbedtls_aes_setkey_dec(&aes, key, 128);
    if (rc == 0) rc = mbedtls_aes_crypt_cbc(&aes, mode, len, iv, in, out);
    mbedtls_aes_free(&aes);
    return rc == 0;
}

// The key is the first 16 characters of the secret taken as raw bytes, not decoded. A shorter
// secret is refused because the copy would read beyond its end.
bool key_of(const char *secret, uint8_t key[16]) {
    if (secret == nullptr || strlen(secret) < 16) return false;
    memcpy(key, secret, 16);
    return true;
}

}  // namespace

bool encipher_body(const char *secret, const char *iv, const char *body, size_t len, std::string *out) {
    uint8_t key[16];
    // The length is tested before the fixed arrays below are filled: with len at most the limit,
    // padded is at most the limit plus 16, which is exactly their size.
    if (len > EK_COMM_HTTP_MAX_PLAIN_BODY || !key_of(secret, key) || iv == nullptr || strlen(iv) < 16)
        return false;
    // Zero padding always adds at least one byte: a full block when the length is a multiple of 16.
    const size_t padded = (len / 16 + 1) * 16;
    // Zeroed in full, so the bytes after the copied body are already the padding. A body of 20
    // bytes is enciphered as 32, one of 32 as 48.
    uint8_t plain[EK_COMM_HTTP_MAX_PLAIN_BODY + 16] = {};
    uint8_t cipher[EK_COMM_HTTP_MAX_PLAIN_BODY + 16];
    memcpy(plain, body, len);
    if (!aes128_cbc(MBEDTLS_AES_ENCRYPT, key, iv, plain, padded, cipher)) return false;
    unsigned char b64[kB64BodyMax];
    size_t olen = 0;
    if (mbedtls_base64_encode(b64, sizeof(b64), &olen, cipher, padded) != 0) return false;
    out->assign(reinterpret_cast<char *>(b64), olen);
    return true;
}

// The reverse of encipher_body, except that padding is not stripped: out receives the whole of the
// deciphered blocks, so its size is a multiple of 16 and may include the filler of the last block.
// Empty input is refused, as are decoded lengths that are not whole blocks.
bool decipher_payload(const char *secret, const char *iv, const char *b64, size_t len, std::string *out) {
    uint8_t key[16];
    if (len > kReplyPayloadB64Max || !key_of(secret, key) || iv == nullptr || strlen(iv) < 16) return false;
    unsigned char cipher[kReplyCipherMax];
    size_t clen = 0;
    if (mbedtls_base64_decode(cipher, sizeof(cipher), &clen, reinterpret_cast<const unsigned char *>(b64),
                              len) != 0 ||
        clen == 0 || clen % 16 != 0)
        return false;
    unsigned char plain[kReplyCipherMax];
    if (!aes128_cbc(MBEDTLS_AES_DECRYPT, key, iv, cipher, clen, plain)) return false;
    out->assign(reinterpret_cast<char *>(plain), clen);
    return true;
}

// The order of the steps matters: the body takes its final form first, because the digest and
// Content-Length are computed from the bytes that go out, then the signature is made, and then the
// header that carries it. On an error out may be partly filled and must not be sent.
int32_t build_request(const RequestInput &in, RequestParts *out) {
    if (in.host == nullptr || in.path == nullptr || in.body == nullptr || in.device_secret == nullptr ||
        in.request_id == nullptr)
        return EK_COMM_HTTP_PARAM_NULL_PTR;
    if (in.use_https) {
        // TLS protects the body here, so it goes out as it is and the plain-body limit of the
        // other branch does not apply.
        out->body.assign(in.body, in.body_len);
    } else {
        if (in.body_len > EK_COMM_HTTP_MAX_PLAIN_BODY) {
            Log_e("http msg too long %d", static_cast<int>(in.body_len));
            return EK_COMM_HTTP_MSG_TOO_LONG;
        }
        if (!encipher_body(in.device_secret, in.iv, in.body, in.body_len, &out->body)) {
            Log_e("http msg encrypto err");
            return EK_COMM_HTTP_PARAM_INVALID;
        }
    }
    // The same buffer feeds the signed text and the X-MR-Client-ID header, so even an identity cut
    // at 127 characters stays identical in both. The same holds for the timestamp and nonce
    // strings below.
    char client_id[128];
    snprintf(client_id, sizeof(client_id), "%s/%s", in.product_id ? in.product_id : "",
             in.device_name ? in.device_name : "");
    const std::string timestamp = std::to_string(in.timestamp_sec);
    const std::string nonce = std::to_string(in.nonce);

    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(out->body.data()), out->body.size(), digest,
                       0);
    // The receiver has to rebuild this text byte for byte, so the order of the fields, the single
    // line feeds and the empty line after the path are part of the protocol. There is no line feed
    // after the final digest.
    std::string sign_text = std::string("POST\n") + in.host + "\n" + in.path + "\n\nHmacSha256\n" +
                            timestamp + "\n" + nonce + "\n" + client_id + "\n" + in.request_id + "\n" +
                            hex(digest, 32);
    if (sign_text.size() > kSignTextMax) return EK_COMM_HTTP_PARAM_OVERFLOW;
    unsigned char mac[32];
    // The whole device secret is the HMAC key, unlike the body cipher, which uses its first 16
    // characters.
    if (mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                        reinterpret_cast<const unsigned char *>(in.device_secret), strlen(in.device_secret),
                        reinterpret_cast<const unsigned char *>(sign_text.data()), sign_text.size(),
                        mac) != 0)
        return EK_COMM_HTTP_OTHER_ERR;
    // A 32-byte MAC gives 44 characters and a terminator, so 64 bytes suffice and the encoder
    // cannot run out of room.
    unsigned char signature[64];
    size_t sig_len = 0;
    mbedtls_base64_encode(signature, sizeof(signature), &sig_len, mac, sizeof(mac));

    // Counts the body as sent, not the caller's text: 20 plain bytes over http become 32
    // enciphered bytes and then 44 characters, so the header says 44.
    const std::string length = std::to_string(out->body.size());
    const std::pair<const char *, std::string> headers[] = {
        {"Host", in.host},
        {"Content-Length", length},
        {"Content-Type", "application/json"},
        {"Connection", "close"},
        {"X-MR-Algorithm", "HmacSha256"},
        {"X-MR-Timestamp", timestamp},
        {"X-MR-Nonce", nonce},
        {"X-MR-Client-ID", client_id},
        {"X-MR-Request-ID", in.request_id},
        {"X-MR-Signature", std::string(reinterpret_cast<char *>(signature), sig_len)},
    };
    static_assert(sizeof(headers) / sizeof(headers[0]) <= kMaxHeaders, "header table");
    // Cleared first because the loop appends; a RequestParts used twice would otherwise carry both
    // header sets.
    out->header_block.clear();
    for (const auto &h : headers) {
        out->header_block += h.first;
        out->header_block += ": ";
        out->header_block += h.second;
        out->header_block += "\r\n";
    }
    // The empty line that ends an HTTP header; the body follows directly after it.
    out->header_block += "\r\n";
    if (out->header_block.size() > kHeaderBlockMax) return EK_COMM_HTTP_PARAM_OVERFLOW;
    out->request_line = std::string("POST ") + in.path + " HTTP/1.1\r\n";
    return EK_COMM_HTTP_OK;
}

}  // namespace ek_gateway

namespace {

using ek_gateway::RequestInput;
using ek_gateway::RequestParts;

// A code of its own so that nubra_ek_comm_http_send_async can tell a failed write from a failed
// connect, for which it calls the callback itself.
constexpr int32_t kSendFailed = -4;
// Counted without the terminator; buffers for a RequestId therefore need 44 bytes. The tokens made
// by nubar_ek_create_client_token have 40 characters and fit.
constexpr size_t kRequestIdMax = 43;

// One request slot: the connection and who is waiting for its reply.
struct HttpSlot {
    ek_ev_http_ctx ctx;
    // Guarded, like user_args, by the slot's mutex. Null means that the owner has detached and a
    // reply is dropped.
    http_resp_cb user_cb;
    void *user_args;
    // A copy of the request's token, so the comparison with the reply does not depend on how long
    // the caller keeps its string.
    char token[kRequestIdMax + 1];
};

// Lives on the stack of send_and_wait while two others point to it: sg_waiters, for the close, and
// the slot's user_args, for the reply. Both links must be cut before that function returns. Where
// both locks are needed, sg_waiters_lock is taken before m.
struct SyncWaiter {
    common_client_data data{};
    std::mutex m;
    std::condition_variable cv;
    const char *token = nullptr;
    const void *handle = nullptr;
    bool closed = false;  // its handle was closed: no reply will come
};

// Synchronous sends waiting, of every handle, and the handles closed (no request goes out on
// them any more): nubra_ek_comm_http_close ends the waits of its handle at once.
std::mutex sg_waiters_lock;
std::vector<SyncWaiter *> sg_waiters;
// Handles are known here by address alone, so an entry has to go when its handle is freed or the
// address is given to a new one; otherwise the new handle would count as closed from the start.
std::vector<const void *> sg_closed;

// The caller must hold sg_waiters_lock. The mutex is not recursive, so code that already holds it
// has to use this and not handle_closed.
bool closed_locked(const void *h) {
    return std::find(sg_closed.begin(), sg_closed.end(), h) != sg_closed.end();
}

bool handle_closed(const void *h) {
    std::lock_guard<std::mutex> g(sg_waiters_lock);
    return closed_locked(h);
}

std::atomic<uint32_t> sg_token_counter{0};
std::atomic<uint32_t> sg_salt_counter{0};
std::atomic<uint32_t> sg_cfg_host_toggle{0};

const char *region_of(const DeviceInfo *dev) {
    if (dev == nullptr || dev->region[0] == '\0') {
        Log_e("device region is null!");
        return "china";
    }
    return dev->region;
}

bool is_china(const char *region) {
    return iot_region_is_china(region) != 0;
}

// The configured gateway host counts only when it is one of the built-in China hosts, whole.
const char *gateway_host(const char *region) {
    if (is_china(region)) {
        // A copy: the DNS detection rewrites the configured host on another thread. The
        // built-in text it matched is returned, which lives as long as the program.
        char configured[128];
        nubra_ek_sys_cfg_copy_domain_host(EK_COMM_MODULE_GATEWAY, configured, sizeof(configured));
        if (strcmp(configured, VS_SET_GATEWAY_HOST_CHINA_2) == 0) return VS_SET_GATEWAY_HOST_CHINA_2;
        return VS_SET_GATEWAY_HOST_CHINA_1;
    }
    if (strcmp(region, "ap-singapore") == 0) return VS_SET_GATEWAY_HOST_AP_SINGAPORE;
    if (strcmp(region, "us-east") == 0) return VS_SET_GATEWAY_HOST_US_EAST;
    Log_w("region is invaild, default china host");
    return VS_SET_GATEWAY_HOST_CHINA_1;
}

const char *ca_of(const char *region) {
    return is_china(region) ? VS_SET_GATEWAY_CA_CHINA : VS_SET_GATEWAY_CA_OTHER;
}

// RequestId of a reply, or empty when the reply has none; false for one that is not an object.
bool reply_request_id(const char *body, std::string *id) {
    cJSON *root = cJSON_Parse(body);
    if (root == nullptr) return false;
    // The string belongs to the parsed tree, so it is copied out before the tree is deleted.
    cJSON *rid = cJSON_GetObjectItemCaseSensitive(root, "RequestId");
    if (cJSON_IsString(rid)) *id = rid->valuestring;
    cJSON_Delete(root);
    return true;
}

// Runs on the loop under the slot's lock: a reply to another request is not handed on.
void slot_trampoline(void *args, char *body, int32_t length, int32_t result) {
    auto *slot = static_cast<HttpSlot *>(args);
    // A waiter that gave up has detached, and its record may be gone, so user_args must not be
    // touched here.
    if (slot->user_cb == nullptr) return;
    if (result == EK_EV_RESP_CB_OK && body != nullptr && length > 0) {
        std::string id;
        // Replies that do not parse or have no RequestId pass through to the callback, which
        // judges the body itself. A mismatch is delivered as an error without a body, so the owner
        // learns that its request has ended.
        if (reply_request_id(body, &id) && !id.empty() && id != slot->token) {
            Log_e("reply RequestId does not match the request %s", slot->token);
            slot->user_cb(slot->user_args, nullptr, 0, EK_EV_RESP_CB_OTHER_ERR);
            return;
        }
    }
    slot->user_cb(slot->user_args, body, length, result);
}

struct Target {
    const char *host;
    const char *ca;
    bool ok;
};

// Steps shared by every send: build, take a slot, connect, write. `out_slot` gets the slot.
int32_t send_request(ek_comm_http_handle *h, const Target &target, http_msg_info *info, http_resp_cb cb,
                     void *args, bool report_no_slot, HttpSlot **out_slot) {
    // A handle made before the device record was available falls back to the current global
    // record.
    DeviceInfo *dev = h->device_info ? h->device_info : nubra_ek_dm_get_DeviceInfo2();
    RequestInput in{};
    in.host = target.host;
    in.path = info->method;
    in.body = info->msg;
    in.body_len = info->msg_len;
    in.use_https = h->use_https != 0;
    in.product_id = dev->product_id;
    in.device_name = dev->device_name;
    in.device_secret = dev->device_secret;
    // build_request refuses a null id, so a request without a token is signed with an empty one.
    in.request_id = info->token ? info->token : "";
    in.timestamp_sec = nubra_ek_tm_get_current_time_sec();
    in.nonce = nubar_ek_create_salt(nullptr);
    in.iv = VS_SET_GATEWAY_AES_IV;
    RequestParts parts;
    // Built and checked before a slot is taken, so a refused request occupies none and out_slot
    // stays as the caller set it.
    int32_t rc = ek_gateway::build_request(in, &parts);
    if (rc != EK_COMM_HTTP_OK) return rc;
    // A longer id would be cut when copied into the slot, and the comparison with its own reply
    // would then fail.
    if (strlen(in.request_id) > kRequestIdMax) return EK_COMM_HTTP_PARAM_OVERFLOW;

    void *data = nullptr;
    sta_node_index index = sta_list_node_new(&h->httpc_list, &data);
    // Negative when no slot is free. With report_no_slot the failure travels through the callback
    // and the return value is OK, so an asynchronous caller handles it in one place; a synchronous
    // caller gets the error code instead.
    if (index < 0) {
        Log_e("too many socket in use");
        if (report_no_slot && cb) cb(args, nullptr, 0, EK_EV_RESP_CB_OTHER_ERR);
        return report_no_slot ? EK_COMM_HTTP_OK : EK_COMM_HTTP_OTHER_ERR;
    }
    auto *slot = static_cast<HttpSlot *>(data);
    // The mutex lies in the handle, at the slot's index, and not in the slot: the memset below
    // would wipe it while it is held, and a late detach from the slot's previous use may be
    // waiting on it.
    pthread_mutex_t *lock = &h->slot_lock[index];
    pthread_mutex_lock(lock);
    memset(slot, 0, sizeof(*slot));
    // Also serves as a mark: nubra_ek_comm_http_exit recognises a slot that has been used by this
    // pointer.
    slot->ctx.lock = lock;
    slot->user_cb = cb;
    slot->user_args = args;
    snprintf(slot->token, sizeof(slot->token), "%s", in.request_id);
    pthread_mutex_unlock(lock);
    *out_slot = slot;

    char url[256];
    snprintf(url, sizeof(url), "%s://%s%s", h->use_https ? "https" : "http", target.host, info->method);
    const int port = h->use_https ? VS_SET_GATEWAY_PORT_HTTPS : VS_SET_GATEWAY_PORT_HTTP;
    const int32_t timeout = static_cast<int32_t>(info->timeout_ms ? info->timeout_ms : h->timeout_ms);
    rc = ek_ev_http_connect(h->ev_base, &slot->ctx, timeout, url, port, h->use_https ? target.ca : nullptr,
                            slot_trampoline, slot);
    // In use whatever happened: the housekeeping frees it once finished.
    sta_list_tail_push(&h->httpc_list, index);
    // Called for a failed connect too, because the slot is on the used list in both cases and the
    // housekeeping has to run to free it.
    if (h->on_queued) h->on_queued(h->on_queued_arg);
    if (rc != 0) {
        Log_e("http connect failed");
        return rc;
    }
    // The three writes must keep this order, as they form one HTTP message. Their results are
    // judged together afterwards.
    int32_t s1 = ek_ev_http_send(&slot->ctx, reinterpret_cast<const uint8_t *>(parts.request_line.data()),
                                 static_cast<int32_t>(parts.request_line.size()));
    int32_t s2 = ek_ev_http_send(&slot->ctx, reinterpret_cast<const uint8_t *>(parts.header_block.data()),
                                 static_cast<int32_t>(parts.header_block.size()));
    int32_t s3 = ek_ev_http_send(&slot->ctx, reinterpret_cast<const uint8_t *>(parts.body.data()),
                                 static_cast<int32_t>(parts.body.size()));
    if (s1 || s2 || s3) {
        Log_e("http send failed");
        return kSendFailed;
    }
    return EK_COMM_HTTP_OK;
}

// Reached through slot_trampoline and so run under the slot's lock. The detach in send_and_wait
// takes that same lock and therefore waits for a call in progress, which keeps the waiter and the
// caller's reply buffer valid for as long as this uses them.
void sync_callback(void *args, char *body, int32_t length, int32_t result) {
    auto *w = static_cast<SyncWaiter *>(args);
    (void)length;
    if (result != EK_EV_RESP_CB_OK) {
        Log_e("msg recv resp err, err_code %d", result);
        std::lock_guard<std::mutex> g(w->m);
        // Nothing more will come for this request: the waiter need not sit out its timeout.
        w->data.err_code = EK_COMM_HTTP_RECEIVE_ERR;
        // Set together with err_code under the mutex, since is_recv is what the waiting thread
        // tests before it reads the result.
        w->data.is_recv = 1;
        w->cv.notify_all();
        return;
    }
    // The parser copies ids of up to kRequestIdMax characters, so this size is the least it may be
    // given.
    char token[kRequestIdMax + 1] = {};
    int32_t len = w->data.response_buf_len;
    int32_t rc =
        nubra_ek_http_response_process(w->data.usr_params, body, token, 0, w->data.response_buf, &len);
    if (rc != EK_COMM_HTTP_OK) Log_e("parse response failed, err_code %d", rc);
    std::lock_guard<std::mutex> g(w->m);
    w->data.err_code = rc;
    w->data.is_recv = 1;
    w->cv.notify_all();
}

int32_t send_and_wait(ek_comm_http_handle *h, const Target &target, char *msg, char *method, char *token,
                      uint32_t timeout_ms, char *reply_buffer, int32_t *reply_buffer_len) {
    if (h == nullptr || msg == nullptr || method == nullptr || token == nullptr || reply_buffer == nullptr ||
        reply_buffer_len == nullptr)
        return EK_COMM_HTTP_PARAM_NULL_PTR;
    // Registered, used and detached within this function. The call blocks until a reply, a close
    // or the timeout, and the reply arrives on the loop, so a call from the loop's own thread
    // would hold up the very reply it waits for.
    SyncWaiter w;
    w.data.response_buf_len = *reply_buffer_len;
    w.data.usr_params = h;
    w.data.response_buf = reply_buffer;
    w.token = token;
    w.handle = h;
    {
        std::lock_guard<std::mutex> g(sg_waiters_lock);
        // Testing and registering under one lock leaves no gap: a close either comes first and is
        // seen here, or comes later and finds the waiter in the list.
        if (closed_locked(h)) {
            Log_d("send http method(%s), token(%s) fail", method, token);
            return EK_COMM_HTTP_DISCONNECT;
        }
        sg_waiters.push_back(&w);
    }
    http_msg_info info{msg, token, method, static_cast<uint32_t>(strlen(msg)), timeout_ms, 0};
    HttpSlot *slot = nullptr;
    int32_t rc = send_request(h, target, &info, sync_callback, &w, false, &slot);
    if (rc == EK_COMM_HTTP_OK) {
        // Zero means the handle's own timeout: with 0 here and 5000 in the handle the wait is 5
        // seconds. send_request makes the same choice for the connection.
        const uint32_t wait_ms = timeout_ms ? timeout_ms : h->timeout_ms;
        std::unique_lock<std::mutex> g(w.m);
        // The condition is tested before sleeping, so a reply that came between the send and this
        // line is not missed.
        w.cv.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return w.data.is_recv != 0 || w.closed; });
    }
    {
        std::lock_guard<std::mutex> g(sg_waiters_lock);
        // The search succeeds because the entry was added above and no other function removes
        // entries. It happens under the lock that the close holds while walking the list, so a
        // close cannot reach a waiter that has gone.
        sg_waiters.erase(std::find(sg_waiters.begin(), sg_waiters.end(), &w));
    }
    // Detach before the waiting record goes: a late reply then reaches no one.
    if (slot != nullptr) {
        pthread_mutex_lock(slot->ctx.lock);
        // The housekeeping may have freed the slot by now and another request may have taken it;
        // only a slot that still points to this waiter may be cleared, or the other request would
        // lose its callback.
        if (slot->user_args == &w) {
            slot->user_cb = nullptr;
            slot->user_args = nullptr;
        }
        pthread_mutex_unlock(slot->ctx.lock);
    }
    if (rc != EK_COMM_HTTP_OK) {
        Log_d("send http method(%s), token(%s) fail", method, token);
        return rc;
    }
    std::lock_guard<std::mutex> g(w.m);
    // Covers both the timeout and a close without a reply. A reply that arrived before the close
    // is still returned with its own result.
    if (!w.data.is_recv) {
        Log_d("send http method(%s), token(%s) fail", method, token);
        return EK_COMM_HTTP_RECEIVE_ERR;
    }
    if (w.data.err_code == EK_COMM_HTTP_OK)
        Log_d("send http method(%s), token(%s) success", method, token);
    else
        Log_d("send http method(%s), token(%s) fail", method, token);
    return w.data.err_code;
}

}  // namespace

extern "C" {

int32_t nubra_ek_comm_http_init(void **handle, uint32_t timeout_ms, int32_t use_https,
                                struct event_base *base) {
    if (handle == nullptr) {
        Log_e("param error, handle %p", static_cast<void *>(handle));
        return EK_COMM_HTTP_PARAM_NULL_PTR;
    }
    *handle = nullptr;
    // The braces set the members to zero, so on_queued is null until a callback is registered.
    auto *h = new (std::nothrow) ek_comm_http_handle{};
    if (h == nullptr) {
        Log_e("malloc ek_comm_http_handle error");
        Log_d("ekora http communication module initialize failed!");
        return EK_COMM_HTTP_MALLOC_FAILED;
    }
    Log_d(use_https ? "communication with https" : "communication with http");
    h->use_https = use_https ? 1 : 0;
    h->timeout_ms = timeout_ms;
    h->ev_base = base;
    h->device_info = nubra_ek_dm_get_DeviceInfo2();
    int32_t rc = sta_list_init(&h->httpc_list, EK_COMM_HTTP_SLOTS, sizeof(HttpSlot), nullptr);
    if (rc != LIST_OK) {
        Log_e("init msg_tokne_list error, return %d", rc);
        delete h;
        Log_d("ekora http communication module initialize failed!");
        return rc;
    }
    // Done after the list is set up, so the failure path above can delete the handle without
    // mutexes to destroy.
    for (auto &m : h->slot_lock) pthread_mutex_init(&m, nullptr);
    {
        // A closed handle that was never exited may have had this address.
        std::lock_guard<std::mutex> g(sg_waiters_lock);
        sg_closed.erase(std::remove(sg_closed.begin(), sg_closed.end(), h), sg_closed.end());
    }
    *handle = h;
    return EK_COMM_HTTP_OK;
}

// Ends synchronous waits and refuses later sends, but frees nothing: the handle stays valid until
// nubra_ek_comm_http_exit, and asynchronous requests already under way go on. A second call for
// the same handle adds no second entry.
int32_t nubra_ek_comm_http_close(void *handle) {
    if (handle == nullptr) return EK_COMM_HTTP_PARAM_NULL_PTR;
    std::lock_guard<std::mutex> g(sg_waiters_lock);
    if (!closed_locked(handle)) sg_closed.push_back(handle);
    for (SyncWaiter *w : sg_waiters) {
        if (w->handle != handle) continue;
        // Setting closed under the waiter's own mutex keeps the wake-up from falling between its
        // test of the condition and its sleep.
        std::lock_guard<std::mutex> wg(w->m);
        w->closed = true;
        w->cv.notify_all();
    }
    return EK_COMM_HTTP_OK;
}

// Call it after the loop has stopped and the synchronous senders have returned: it deletes the
// mutexes and slots they use. The caller's pointer is set to null, so a repeated call ends with a
// parameter error.
int32_t nubra_ek_comm_http_exit(void **handle) {
    if (handle == nullptr || *handle == nullptr) {
        Log_e("param error, *handle %p", handle ? *handle : nullptr);
        return EK_COMM_HTTP_PARAM_NULL_PTR;
    }
    auto *h = static_cast<ek_comm_http_handle *>(*handle);
    // Requests still under way end here, their connections closed (socket, buffers, parser,
    // TLS state) without a word to their owners, which have stopped (the loop no longer runs).
    for (int32_t i = 0; i < EK_COMM_HTTP_SLOTS; ++i) {
        // Walks the list's storage directly, by index, so that slot i is paired with slot_lock[i]
        // whatever its place in the list.
        auto *slot =
            reinterpret_cast<HttpSlot *>(h->httpc_list.data + static_cast<size_t>(i) * sizeof(HttpSlot));
        bool open;
        {
            pthread_mutex_lock(&h->slot_lock[i]);
            // The pointer shows that send_request has set up this slot, and is_finish that its
            // connection has already ended; only a slot that was started and has not finished is
            // closed.
            open = slot->ctx.lock == &h->slot_lock[i] && !slot->ctx.is_finish;
            if (open) {
                slot->user_cb = nullptr;
                slot->user_args = nullptr;
            }
            pthread_mutex_unlock(&h->slot_lock[i]);
        }
        // Called with the lock released and the callback already cleared, so whatever the close
        // triggers finds no owner to call.
        if (open && ek_ev_http_close(&slot->ctx) == 0) Log_w("gateway request %s ended by exit", slot->token);
    }
    {
        std::lock_guard<std::mutex> g(sg_waiters_lock);
        sg_closed.erase(std::remove(sg_closed.begin(), sg_closed.end(), *handle), sg_closed.end());
    }
    int32_t rc = sta_list_destroy(&h->httpc_list);
    if (rc != LIST_OK) Log_e("destroy httpc_list error, return %d", rc);
    // Comes after the closes above, because each connection's context still points to its slot's
    // mutex.
    for (auto &m : h->slot_lock) pthread_mutex_destroy(&m);
    delete h;
    *handle = nullptr;
    Log_i("ekora communication module exit success");
    return EK_COMM_HTTP_OK;
}

// One step of housekeeping: it looks at the head of the used list and frees that slot if its
// request has finished. Three finished requests need three calls, and an unfinished head keeps
// those behind it waiting. OK means that the list was not empty, not that a slot was freed.
int32_t nubra_ek_comm_http_loop(void *handle) {
    if (handle == nullptr) {
        Log_e("param error, handle %p", handle);
        return EK_COMM_HTTP_PARAM_NULL_PTR;
    }
    auto *h = static_cast<ek_comm_http_handle *>(handle);
    void *data = nullptr;
    if (sta_list_head_read(&h->httpc_list, &data) < 0) return EK_COMM_HTTP_MSG_BUF_IS_EMPTY;
    if (ek_ev_is_finish(&static_cast<HttpSlot *>(data)->ctx)) sta_list_head_pop(&h->httpc_list);
    return EK_COMM_HTTP_OK;
}

// Counts slots on the used list, including finished ones that the housekeeping has yet to free.
int32_t nubra_ek_comm_http_pending(void *handle) {
    if (handle == nullptr) return 0;
    return sta_list_used_num(&static_cast<ek_comm_http_handle *>(handle)->httpc_list);
}

// Function and argument are stored without a lock and read by the sending threads, so register
// them before requests are sent.
void nubra_ek_comm_http_set_queued_cb(void *handle, void (*fn)(void *), void *arg) {
    if (handle == nullptr) return;
    auto *h = static_cast<ek_comm_http_handle *>(handle);
    h->on_queued = fn;
    h->on_queued_arg = arg;
}

int32_t nubra_ek_comm_http_send_async(ek_comm_http_handle *handle, http_msg_info *info, http_resp_cb cb,
                                      void *usr_args) {
    if (handle == nullptr || info == nullptr || info->msg == nullptr || info->method == nullptr)
        return EK_COMM_HTTP_PARAM_NULL_PTR;
    // The refusal is told twice, by callback and by return code, so a caller that cleans up in its
    // callback must not do so again on the return value.
    if (handle_closed(handle)) {
        if (cb) cb(usr_args, nullptr, 0, EK_EV_RESP_CB_OTHER_ERR);
        return EK_COMM_HTTP_DISCONNECT;
    }
    const char *region = region_of(handle->device_info);
    Target target{gateway_host(region), ca_of(region), true};
    HttpSlot *slot = nullptr;
    int32_t rc = send_request(handle, target, info, cb, usr_args, true, &slot);
    // The callback can therefore run on the caller's thread before this function returns. When
    // slot is null and the result is an error, the request was refused before a slot was taken and
    // the return code is the only notice.
    if (rc != EK_COMM_HTTP_OK && rc != kSendFailed && slot != nullptr && cb) {
        // Connect failed: the context finished without a callback.
        cb(usr_args, nullptr, 0, EK_EV_RESP_CB_OTHER_ERR);
    }
    return rc;
}

int32_t nubra_ek_comm_http_send_sync(void *handle, char *msg, char *method, char *token, uint32_t timeout_ms,
                                     uint32_t use_https, char *reply_buffer, int32_t *reply_buffer_len) {
    (void)use_https;  // the handle decides
    auto *h = static_cast<ek_comm_http_handle *>(handle);
    if (h == nullptr) return EK_COMM_HTTP_PARAM_NULL_PTR;
    const char *region = region_of(h->device_info);
    return send_and_wait(h, Target{gateway_host(region), ca_of(region), true}, msg, method, token, timeout_ms,
                         reply_buffer, reply_buffer_len);
}

int32_t nubra_ek_get_cfg_sync(void *handle, char *msg, char *method, char *token, uint32_t timeout_ms,
                              uint32_t use_https, char *reply_buffer, int32_t *reply_buffer_len) {
    (void)use_https;
    auto *h = static_cast<ek_comm_http_handle *>(handle);
    if (h == nullptr) return EK_COMM_HTTP_PARAM_NULL_PTR;
    const char *region = region_of(h->device_info);
    // Returns OK with nothing sent and the reply buffer untouched, so outside the China regions OK
    // does not mean that a reply has come.
    if (!is_china(region)) {
        Log_w("region:%s is not support", region);
        Log_w("domain cfg host is invaild");
        return EK_COMM_HTTP_OK;
    }
    // Successive calls alternate between the two hosts: counter values 0, 1 and 2 give host 1,
    // host 2 and host 1. The counter moves whether or not the request succeeds, so with a single
    // caller a retry goes to the other host.
    const char *host =
        (sg_cfg_host_toggle.fetch_add(1) % 2) == 0 ? VS_SET_GATEWAY_CFG_HOST_1 : VS_SET_GATEWAY_CFG_HOST_2;
    const char *ca = ca_of(region);
    if (h->use_https && (ca == nullptr || ca[0] == '\0')) {
        Log_w("domain host ca is invaild");
        return EK_COMM_HTTP_PARAM_INVALID;
    }
    Log_d("full_url:%s://%s%s", h->use_https ? "https" : "http", host, method ? method : "");
    return send_and_wait(h, Target{host, ca, true}, msg, method, token, timeout_ms, reply_buffer,
                         reply_buffer_len);
}

// On entry *payload_buffer_len is the buffer's capacity, on success the payload's length without
// the terminator. A non-null response_token must have room for 44 bytes.
int32_t nubra_ek_http_response_process(void *handle, char *response, char *response_token, uint32_t use_https,
                                       char *payload_buffer, int32_t *payload_buffer_len) {
    auto *h = static_cast<ek_comm_http_handle *>(handle);
    if (payload_buffer == nullptr || payload_buffer_len == nullptr || *payload_buffer_len <= 0)
        return EK_COMM_HTTP_PARAM_NULL_PTR;
    // The handle knows the transport; the argument is for callers without one.
    const bool https = h ? h->use_https != 0 : use_https != 0;
    const int32_t capacity = *payload_buffer_len;
    cJSON *root = response ? cJSON_Parse(response) : nullptr;
    cJSON *rid = root ? cJSON_GetObjectItemCaseSensitive(root, "RequestId") : nullptr;
    cJSON *payload = root ? cJSON_GetObjectItemCaseSensitive(root, "Payload") : nullptr;
    int32_t rc = EK_COMM_HTTP_OK;
    do {
        // A reply without a Payload counts as a success with an empty result, and so does text
        // that does not parse, because root and payload are then null as well. The id is handed
        // out if it is there and fits.
        if (payload == nullptr) {
            if (cJSON_IsString(rid) && response_token && strlen(rid->valuestring) <= kRequestIdMax)
                strcpy(response_token, rid->valuestring);
            memset(payload_buffer, 0, static_cast<size_t>(capacity));
            *payload_buffer_len = 0;
            break;
        }
        if (!cJSON_IsString(rid)) {
            Log_e("Fail to parse ReportReply RequestId");
            rc = EK_COMM_HTTP_MSG_REPLY_ERR;
            break;
        }
        if (strlen(rid->valuestring) > kRequestIdMax) {
            Log_e("RequestId too long");
            rc = EK_COMM_HTTP_MSG_REPLY_ERR;
            break;
        }
        if (response_token) strcpy(response_token, rid->valuestring);
        // The payload text as the reply carries it: a string's content, anything else as JSON.
        std::string text;
        // A string payload {"a":1} and an object payload with the same content give the same text,
        // since the object is printed without spaces.
        if (cJSON_IsString(payload)) {
            text = payload->valuestring;
        } else {
            char *raw = cJSON_PrintUnformatted(payload);
            text = raw ? raw : "";
            cJSON_free(raw);
        }
        if (https) {
            // A capacity of 100 takes at most 98 characters. The test after deciphering below sets
            // the same limit: 98 passes, 99 is refused.
            if (static_cast<int64_t>(text.size()) + 2 > capacity) {
                Log_e("payload(%d) larger than reply_buffer_len(%d)", static_cast<int>(text.size()),
                      capacity);
                rc = EK_COMM_HTTP_MSG_TOO_LONG;
                break;
            }
            memcpy(payload_buffer, text.c_str(), text.size() + 1);
            *payload_buffer_len = static_cast<int32_t>(text.size());
            break;
        }
        DeviceInfo *dev = h && h->device_info ? h->device_info : nubra_ek_dm_get_DeviceInfo2();
        std::string plain;
        if (text.size() > 4094 || !ek_gateway::decipher_payload(dev->device_secret, VS_SET_GATEWAY_AES_IV,
                                                                text.data(), text.size(), &plain)) {
            Log_e("http msg decrypto err");
            plain.clear();
        }
        // The size includes the padding that decipher_payload leaves in place, so it grows in
        // steps of 16: a capacity of 100 takes at most 96 bytes.
        if (static_cast<int64_t>(plain.size()) + 1 >= capacity) {
            Log_e("payload(%d) larger than reply_buffer_len(%d)", static_cast<int>(plain.size()), capacity);
            rc = EK_COMM_HTTP_MSG_TOO_LONG;
            break;
        }
        memcpy(payload_buffer, plain.data(), plain.size());
        payload_buffer[plain.size()] = '\0';
        *payload_buffer_len = static_cast<int32_t>(plain.size());
    } while (false);
    // The breaks above lead here, so the tree is released once on each path. rid and payload point
    // into it and are not freed separately; cJSON_Delete accepts null.
    cJSON_Delete(root);
    return rc;
}

// The buffer must hold 41 bytes: 40 hex digits of a SHA-1 digest and the terminator.
void nubar_ek_create_client_token(char *client_token) {
    if (client_token == nullptr) return;
    DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
    char text[128];
    // The counter comes first, so it survives if long names make snprintf cut the text at 127
    // characters, and two tokens made in the same millisecond still differ.
    snprintf(text, sizeof(text), "%d,%s,%s,%" PRIu64 ".%lu", static_cast<int>(sg_token_counter.fetch_add(1)),
             dev->product_id, dev->device_name, nubra_ek_tm_get_current_time_sec(),
             static_cast<unsigned long>(HAL_GetTimeMs()));
    unsigned char digest[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(text), strlen(text), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        client_token[2 * i] = kDigits[digest[i] >> 4];
        client_token[2 * i + 1] = kDigits[digest[i] & 15];
    }
    client_token[40] = '\0';
}

// The sum of clock and counter changes from one call to the next even within a millisecond. The
// shifts and masks are the output step of the MT19937 generator, which maps different inputs to
// different outputs: a sum of 1 becomes 0x81, then 0x400081, and finally 0x400091.
uint32_t nubar_ek_create_salt(char *salt) {
    uint32_t counter = sg_salt_counter.fetch_add(1) + 1;
    uint32_t y = HAL_GetTimeMs() + counter;
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    // A non-null buffer must have 12 bytes, the size passed here; the text takes at most 8 digits
    // and the terminator, without leading zeros.
    if (salt) snprintf(salt, 12, "%x", y);
    return y;
}

}  // extern "C"
