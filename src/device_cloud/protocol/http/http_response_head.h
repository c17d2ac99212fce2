#ifndef NUBRA_HTTP_RESPONSE_HEAD_H_
#define NUBRA_HTTP_RESPONSE_HEAD_H_

#include <stddef.h>
#include <stdint.h>

// What the HTTP client needs from a response head (status line and header
// lines up to and including the blank line). Parsed with llhttp, so header
// names match case-insensitively and malformed framing (negative or
// overflowing Content-Length, Content-Length beside chunked) is refused.
struct HttpResponseHead {
    int status = 0;
    bool chunked = false;
    bool has_length = false;
    uint64_t length = 0;          // Content-Length when has_length
    bool other_encoding = false;  // Transfer-Encoding other than chunked: body ends when the peer closes
    bool no_body = false;         // the message ends with its head (204, 304, 1xx, Content-Length: 0)
    bool connection_close = false;
};

enum class HeadResult {
    kOk,
    kBadStatusLine,  // not an HTTP/1.x status line
    kBadHeader,      // malformed header lines or framing
};

// `head` holds exactly the head, ending in "\r\n\r\n". `reason` (optional) gets the parser's reason on
// failure.
HeadResult parse_response_head(const char *head, size_t len, HttpResponseHead *out, const char **reason);

#endif  // NUBRA_HTTP_RESPONSE_HEAD_H_
