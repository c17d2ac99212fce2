// The P2P information reported to the gateway over plain HTTP, signed and enciphered with the
// device key in the gateway's request scheme.
#include "ekora/p2p/p2p_info_report.h"

#include <cJSON.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <string.h>
#include <sys/random.h>
#include <sys/time.h>

#include <mutex>
#include <string>

#include "core/utils.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "p2p_settings.h"

namespace {

// Longer information is cut to this many bytes, whereas a client id over its own limit makes the
// report fail.
constexpr size_t kInfoMax = 63;
constexpr size_t kClientIdMax = 127;
constexpr int kRetryDelayMs = 50;

// The strings are copies, so the caller may release its own after prepare_http_connection(). The
// event base is borrowed and has to outlive the connection built on it.
struct Params {
    std::string first, second, key, host, path;
    uint16_t port = 0;
    event_base *base = nullptr;
    int timeout_ms = 0;
    int retry = 0;
    p2p_info_report_result_cb on_result = nullptr;
};

// The mutex guards all other members. request_id and info describe the report sent last;
// on_reply() looks for that id in the reply.
struct State {
    std::mutex m;
    Params params;
    evhttp_connection *con = nullptr;
    std::string info;
    std::string request_id;
};

State &state() {
    static State s;
    return s;
}

// clear() alone would leave the bytes in the string's memory, so they are zeroed first, by a call
// the compiler may not optimise away.
void wipe(std::string *s) {
    if (!s->empty()) mbedtls_platform_zeroize(&(*s)[0], s->size());
    s->clear();
}

std::string hex_of(const unsigned char *p, size_t n) {
    return p2p::conv::toHex(p, n, false);
}

// The body cipher: AES-128-CBC under the first 16 bytes of the key, zeros padding to whole
// blocks with the pad count (1 to 16) in the last byte, then Base64.
bool encipher(const std::string &key, const std::string &plain, std::string *out) {
    // Both the key setup and the copy of the IV below read 16 bytes, so shorter strings are
    // refused rather than read past their end.
    if (key.size() < 16 || strlen(P2P_SET_GATEWAY_AES_IV) < 16) return false;
    // 20 bytes of text give a pad of 12: eleven zeros and a byte of 12 make 32. Text of exactly 32
    // bytes gets a whole block more, so the last byte is a pad count in every case.
    const size_t pad = 16 - plain.size() % 16;
    std::string block = plain;
    block.append(pad - 1, '\0');
    block.push_back(static_cast<char>(pad));
    std::string cipher(block.size(), '\0');
    // CBC encryption updates the IV in place, hence the working copy.
    unsigned char iv[16];
    memcpy(iv, P2P_SET_GATEWAY_AES_IV, 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mbedtls_aes_setkey_enc(&aes, reinterpret_cast<const unsigned char *>(key.data()), 128);
    if (rc != 0) {
        Log_e("set encrypt key err %d", rc);
    } else {
        rc = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, block.size(), iv,
                                   reinterpret_cast<const unsigned char *>(block.data()),
                                   reinterpret_cast<unsigned char *>(&cipher[0]));
        if (rc != 0) Log_e("aes encryt err %d", rc);
    }
    mbedtls_aes_free(&aes);
    // The padded copy of the plain text is wiped on success and on failure alike, before the
    // result is looked at.
    mbedtls_platform_zeroize(&block[0], block.size());
    if (rc != 0) return false;
    *out = p2p::base64::encode(cipher);
    if (out->empty()) {
        Log_e("encode payload failed");
        return false;
    }
    return true;
}

// The callback is copied under the lock and called without it: the mutex is not recursive, and a
// callback that frees the connection or sends another report takes it again.
void finish(int result) {
    p2p_info_report_result_cb cb;
    {
        std::lock_guard<std::mutex> g(state().m);
        cb = state().params.on_result;
    }
    if (cb) cb(result);
}

// Logs and nothing more. The outcome is passed on by on_reply(), so calling finish() here as well
// could report one failure twice.
void on_error(evhttp_request_error error, void *) {
    Log_e("request error code %d. p2p_info report failed!", static_cast<int>(error));
}

// Turns the reply into a result for the callback: 0 for an accepted report, 1 for anything else.
void on_reply(evhttp_request *req, void *) {
    if (req == nullptr) {
        Log_e("invalid http response. p2p_info report failed!");
        finish(1);
        return;
    }
    const int code = evhttp_request_get_response_code(req);
    // libevent can hand over a request that never got a reply, for instance after a failed
    // connection; its response code is then 0.
    if (code == 0) {
        Log_e("invalid response code %d. p2p_info report failed!", code);
        finish(1);
        return;
    }
    std::string request_id, info;
    {
        std::lock_guard<std::mutex> g(state().m);
        request_id = state().request_id;
        info = state().info;
    }
    evbuffer *in = evhttp_request_get_input_buffer(req);
    const size_t len = in ? evbuffer_get_length(in) : 0;
    // The buffer may be held in several pieces; pullup joins them so that the text can be searched
    // as one run of bytes.
    const unsigned char *body = in && len ? evbuffer_pullup(in, static_cast<ev_ssize_t>(len)) : nullptr;
    bool ok;
    if (len > 0 && body == nullptr) {
        Log_e("http response code %d but buf malloc failed %d", code, static_cast<int>(len));
        // The body exists but cannot be read, so the id cannot be looked for and the status alone
        // decides.
        ok = code == 200;
    } else {
        const std::string text(
            reinterpret_cast<const char *>(body ? body : reinterpret_cast<const unsigned char *>("")), len);
        // Status 200 is not enough: the reply has to contain the id of the request. The test for
        // an empty id matters because find() of an empty string succeeds in any text.
        ok = code == 200 && !request_id.empty() && text.find(request_id) != std::string::npos;
    }
    if (ok) {
        Log_i("p2p_info report successfully. req_id %s", request_id.c_str());
    } else {
        Log_e("p2p_info report failed! req_id %s response code %d", request_id.c_str(), code);
    }
    finish(ok ? 0 : 1);
}

}  // namespace

extern "C" {

// Replaces the stored settings and any connection left from before, and has to succeed before
// http_report_p2p_info() can send. A null on_result is allowed; results are then dropped by
// finish().
int prepare_http_connection(const p2p_info_report_params_t *params) {
    if (params == nullptr || params->client_id_first == nullptr || params->client_id_second == nullptr ||
        params->key == nullptr || params->host == nullptr || params->path == nullptr ||
        params->base == nullptr) {
        Log_e("invalid init params");
        return -1;
    }
    State &s = state();
    std::lock_guard<std::mutex> g(s.m);
    // Wiped before the assignment, which might move to new memory and leave the old key behind in
    // the freed block.
    wipe(&s.params.key);
    s.params.first = params->client_id_first;
    s.params.second = params->client_id_second;
    s.params.key = params->key;
    s.params.host = params->host;
    s.params.path = params->path;
    s.params.port = params->port;
    s.params.base = params->base;
    s.params.timeout_ms = params->timeout_ms;
    s.params.retry = params->retry;
    s.params.on_result = params->on_result;
    if (s.con != nullptr) {
        Log_w("evhttp con %p not free!", static_cast<void *>(s.con));
        evhttp_connection_free(s.con);
        s.con = nullptr;
    }
    s.con = evhttp_connection_base_new(s.params.base, nullptr, s.params.host.c_str(), s.params.port);
    if (s.con == nullptr) {
        Log_e("create http connection failed");
        return -1;
    }
    if (s.params.timeout_ms > 0) {
        // Widened before the multiplication: 3000000 ms times 1000 is 3000000000, more than a
        // 32-bit int holds.
        timeval tv = p2p::time::microsToTimeval(static_cast<uint64_t>(s.params.timeout_ms) * 1000);
        evhttp_connection_set_timeout_tv(s.con, &tv);
    }
    // Acts as a switch: any value but 0 gives one retry, after 50 ms.
    if (s.params.retry) {
        evhttp_connection_set_retries(s.con, 1);
        timeval tv = p2p::time::microsToTimeval(kRetryDelayMs * 1000);
        evhttp_connection_set_initial_retry_tv(s.con, &tv);
    }
    Log_i("prepare http conn %p for http://%s:%d", static_cast<void *>(s.con), s.params.host.c_str(),
          static_cast<int>(s.params.port));
    return 0;
}

// May be called without a connection. As the key is wiped too, the next report needs a new
// prepare_http_connection().
void free_http_connection(void) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.m);
    Log_i("free http conn %p", static_cast<void *>(s.con));
    if (s.con) evhttp_connection_free(s.con);
    s.con = nullptr;
    wipe(&s.params.key);
}

// The pointer returned leads into the shared state, not to a copy: it holds until the next store
// or report changes the information.
const char *store_p2p_info(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        Log_e("invalid p2p_info");
        return nullptr;
    }
    State &s = state();
    std::lock_guard<std::mutex> g(s.m);
    s.info.assign(text, strnlen(text, kInfoMax));
    return s.info.c_str();
}

// Returning 0 means that the request was handed to libevent; whether the gateway took the report
// is told later through on_result. -1 means that it was not sent.
int http_report_p2p_info(const char *text) {
    State &s = state();
    std::unique_lock<std::mutex> g(s.m);
    if (s.con == nullptr) {
        Log_e("http connection not ready");
        return -1;
    }
    // A text given here wins over the stored one, and a null one falls back to it. An empty text
    // does not fall back and is refused below.
    const std::string info = text ? std::string(text, strnlen(text, kInfoMax)) : s.info;
    if (info.empty()) {
        Log_e("p2p_info not ready for report");
        return -1;
    }
    const std::string client_id = s.params.first + "/" + s.params.second;
    if (client_id.size() > kClientIdMax) {
        Log_e("client id too long %u", static_cast<unsigned>(client_id.size()));
        return -1;
    }
    // Until evhttp_make_request() takes the request over, each early return below has to free it.
    evhttp_request *req = evhttp_request_new(on_reply, nullptr);
    if (req == nullptr) {
        Log_e("create request failed");
        return -1;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
    const std::string timestamp = std::to_string(ms);
    unsigned char r[8];
    if (getrandom(r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
        Log_e("create request failed");
        evhttp_request_free(req);
        return -1;
    }
    const std::string request_id = "KTRW-" + p2p::conv::toHex(r, sizeof(r), true);
    // A number from 0 to 99999. With r[0] = 3, r[1] = 2, r[2] = 47 and ms ending in 9900, the sum
    // 200 + 30 + 9900 = 10130 leaves 130, and 47 % 10 adds 70000: 70130. It is not padded with
    // zeros.
    const unsigned nonce_value = (static_cast<unsigned>(r[1]) * 100 + static_cast<unsigned>(r[0]) * 10 +
                                  static_cast<unsigned>(ms % 10000)) %
                                     10000 +
                                 (r[2] % 10) * 10000;
    const std::string nonce = std::to_string(nonce_value);
    Log_i("req %p %s %s p2p_info %s", static_cast<void *>(req), request_id.c_str(), client_id.c_str(),
          info.c_str());

    // Built by the JSON writer: the information is escaped, and the buffers follow its size.
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "s", nonce.c_str());
    cJSON_AddStringToObject(root, "P2PInfo", info.c_str());
    char *printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    std::string body;
    // The JSON text carries the same nonce as the signature and the header below. A failed print
    // and a failed encipherment both end in an empty body, the one sign tested after the clean-up.
    if (printed == nullptr || !encipher(s.params.key, printed, &body)) {
        Log_e("encrypt payload failed");
        body.clear();
    }
    cJSON_free(printed);
    if (body.empty()) {
        // An empty body would only be refused by the gateway: nothing goes out.
        evhttp_request_free(req);
        return -1;
    }

    unsigned char digest[32];
    // The digest covers the Base64 text exactly as it is sent, so the body must not change after
    // this.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(body.data()), body.size(), digest, 0);
    // The order and the line breaks are part of what is signed, including the empty line after the
    // path. Each value has to equal the one sent in the headers below.
    const std::string sign_text = "POST\n" + s.params.host + "\n" + s.params.path + "\n\nHmacSha256\n" +
                                  timestamp + "\n" + nonce + "\n" + client_id + "\n" + request_id + "\n" +
                                  hex_of(digest, 32);
    // The HMAC takes the whole key, while the cipher uses its first 16 bytes.
    const std::string signature =
        p2p::base64::encode(p2p::hmac::SHA256Raw(s.params.key, sign_text.data(), sign_text.size()));

    evkeyvalq *headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Connection", "close");
    evhttp_add_header(headers, "Host", s.params.host.c_str());
    evhttp_add_header(headers, "Content-type", "application/json");
    evhttp_add_header(headers, "X-MR-Algorithm", "HmacSha256");
    evhttp_add_header(headers, "X-MR-Timestamp", timestamp.c_str());
    evhttp_add_header(headers, "X-MR-Nonce", nonce.c_str());
    evhttp_add_header(headers, "X-MR-Client-ID", client_id.c_str());
    evhttp_add_header(headers, "X-MR-Request-ID", request_id.c_str());
    evhttp_add_header(headers, "X-MR-Signature", signature.c_str());
    evbuffer_add(evhttp_request_get_output_buffer(req), body.data(), body.size());
    evhttp_request_set_error_cb(req, on_error);
    // Stored before sending, because on_reply() compares the reply with this id and may run before
    // this function returns.
    s.request_id = request_id;
    s.info = info;
    // Copied while the lock is held, for use after it is released.
    evhttp_connection *con = s.con;
    const std::string path = s.params.path;
    // The reply may come on this thread before make_request returns: no lock held across it.
    g.unlock();
    // The request belongs to libevent from this call on, even when it fails, so the error path
    // must not free it.
    const int rc = evhttp_make_request(con, req, EVHTTP_REQ_POST, path.c_str());
    if (rc != 0) {
        Log_e("http request failed %d", rc);
        return -1;
    }
    return 0;
}

}  // extern "C"
