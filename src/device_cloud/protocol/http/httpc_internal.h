#ifndef NUBRA_HTTPC_INTERNAL_H_
#define NUBRA_HTTPC_INTERNAL_H_

// The HTTP client's units and what they share: request writing (http_request.cpp),
// socket reads (http_socket_read.cpp), chunk decoding (http_chunked.cpp), the
// response and its body (http_response.cpp), the object-storage reads
// (http_duro.cpp); the public calls live in utils_httpc.cpp. Private to the library.

#include <stddef.h>
#include <stdint.h>

#include "nubra_iot_import.h"
#include "utils_httpc.h"

namespace nubra_http {

constexpr size_t kMaxHeadLen = 1024;  // response head
constexpr size_t kMaxLineLen = 1024;  // chunk-size line
constexpr size_t kReadPiece = 1024;   // body read in pieces of at most this
constexpr uint32_t kSendTimeoutMs = 5000;

inline bool is_connected(const HTTPClient *c) {
    return c->network_stack.handle != 0;
}

// ---- request writing ----

// The request line and head of method on url, with the client data's headers. 0 or an error.
int send_header(HTTPClient *c, const char *url, HttpMethod method, const HTTPClientData *d);
// The request body (post_buf) within timeout_ms. 0 or an error.
int send_userdata(HTTPClient *c, uint32_t timeout_ms, const HTTPClientData *d);

// ---- socket reads ----

// One network read of at most `want` bytes within the time left. A time-out
// is not an error here: the caller sees fewer bytes than asked and decides.
// A peer that closed ends the connection; its last bytes still count.
int net_read(HTTPClient *c, char *buf, size_t want, Timer *timer, size_t *got);
// Why a read brought fewer bytes than asked: the peer closed or the time ran out.
int short_read_result(HTTPClient *c);
// Reads exactly len bytes: 0, NUBRA_ERR_HTTP_TIMEOUT, NUBRA_ERR_HTTP_CLOSED or a network error.
int read_exact(HTTPClient *c, char *buf, size_t len, Timer *timer);

constexpr int kNoRoom = 1;

// Reads into buf until it ends with `term`, never past it. 0 when found
// (*len counts the terminator), kNoRoom when `cap` bytes came without it.
int read_until(HTTPClient *c, char *buf, size_t cap, size_t *len, const char *term, Timer *timer);
// Reads a CRLF-ended line of at most kMaxLineLen bytes into line; *len counts the CRLF.
int read_line(HTTPClient *c, char *line, size_t *len, Timer *timer);

// ---- chunk decoding ----

// Hexadecimal chunk size, with optional extensions after ';'. False on anything else or above INT_MAX.
bool parse_chunk_size(const char *line, size_t len, int *size);
// Skips the trailer after the last chunk, up to its empty line.
int skip_trailer(HTTPClient *c, Timer *timer);

// ---- responses ----

// The response head, then as much of the body as the buffer takes (or, with
// is_more set, the next part of the body).
int recv_response(HTTPClient *c, uint32_t timeout_ms, HTTPClientData *d);
// The object-storage response: head and body copied as they came.
int duro_response(HTTPClient *c, uint32_t timeout_ms, HTTPClientData *d);

}  // namespace nubra_http

#endif  // NUBRA_HTTPC_INTERNAL_H_
