// Building one signed gateway request, apart from sending it (also measured by bench/).
#ifndef VIDEO_SDK_COMM_EK_COMM_HTTP_REQUEST_H_
#define VIDEO_SDK_COMM_EK_COMM_HTTP_REQUEST_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace ek_gateway {

struct RequestParts {
    std::string request_line;
    std::string header_block;
    std::string body;  // as sent: JSON over HTTPS, Base64 ciphertext over HTTP
};

struct RequestInput {
    const char *host;
    const char *path;
    const char *body;
    size_t body_len;
    bool use_https;
    const char *product_id;
    const char *device_name;
    const char *device_secret;
    const char *request_id;
    uint64_t timestamp_sec;
    uint32_t nonce;
    const char *iv;  // 16 characters
};

// A comm_http_err_code.
int32_t build_request(const RequestInput &in, RequestParts *out);

// Plain body -> Base64 of the zero-padded AES-128-CBC ciphertext; false when it does not fit.
bool encipher_body(const char *secret, const char *iv, const char *body, size_t len, std::string *out);
// Base64 ciphertext -> deciphered bytes, zero padding included; false on a malformed text.
bool decipher_payload(const char *secret, const char *iv, const char *b64, size_t len, std::string *out);

}  // namespace ek_gateway

#endif  // VIDEO_SDK_COMM_EK_COMM_HTTP_REQUEST_H_
