#ifndef HX_HTTP_H_
#define HX_HTTP_H_

// A small HTTP/1.1 client over a caller's transport and buffer: the request header is
// written into the buffer, sent with the body, and the response is read back into the same
// buffer. One request per connection ("Connection: close"); the response must fit the buffer.

#include <stddef.h>
#include <stdint.h>

struct hx_http_transport {
    void *context;
    // Bytes moved, 0 when nothing could be moved yet, negative when the connection failed or ended.
    int32_t (*send)(void *context, const uint8_t *data, size_t len);
    int32_t (*recv)(void *context, uint8_t *data, size_t len);
    uint32_t (*now_ms)(void);       // monotonic, may wrap
    void (*sleep_ms)(uint32_t ms);  // between attempts that moved nothing; may be null
};

enum hx_http_result {
    HX_HTTP_OK = 0,
    HX_HTTP_INVALID_PARAMETER = -1,
    HX_HTTP_INSUFFICIENT_MEMORY = -2,  // the request header does not fit the buffer
    HX_HTTP_NETWORK_ERROR = -3,
    HX_HTTP_TIMEOUT = -4,
    HX_HTTP_RESPONSE_TOO_LARGE = -5,  // the response does not fit the buffer
    HX_HTTP_PARSE_ERROR = -6,
    HX_HTTP_PARTIAL_RESPONSE = -7,  // the connection ended inside the response
};

struct hx_http_request {
    const char *method;
    const char *host;
    int port;  // named in the Host header unless it is 443
    const char *path;
    const char *content_type;  // may be null
    size_t body_len;
};

struct hx_http_response {
    int status_code;
    const uint8_t *body;  // inside the buffer, chunks joined
    size_t body_len;
};

// Writes the request header at the start of buf; *header_len its length.
int hx_http_write_header(uint8_t *buf, size_t size, const hx_http_request *req, size_t *header_len);

// Sends buf[0, header_len) and the body, then reads the whole response into buf within timeout_ms.
int hx_http_exchange(const hx_http_transport *t, uint8_t *buf, size_t size, size_t header_len,
                     const uint8_t *body, size_t body_len, uint32_t timeout_ms, hx_http_response *resp);

#endif  // HX_HTTP_H_
