/*
 * Performs one HTTP request and response over transport callbacks, using a single buffer for the
 * request header and then the response. hx_http_write_header fills the buffer first, and the
 * length it reports goes to hx_http_exchange. That function sends header and body, then feeds
 * received bytes to llhttp, whose callbacks gather the body and mark the end through
 * ResponseState. One Deadline spans sending and receiving.
 */
#include "hx_http.h"

#include <stdio.h>
#include <string.h>

#include <llhttp.h>

namespace {

struct Deadline {
    const hx_http_transport *t;
    uint32_t start;
    uint32_t timeout_ms;

    // Unsigned subtraction stays right when the clock wraps: start 0xFFFFFFF0 and now 0x10 give 32
    // ms elapsed.
    bool passed() const { return static_cast<uint32_t>(t->now_ms() - start) >= timeout_ms; }

    // After an attempt that moved nothing: false once the time is up.
    bool wait() const {
        if (passed()) return false;
        if (t->sleep_ms) t->sleep_ms(1);
        return true;
    }
};

int send_all(const hx_http_transport *t, const Deadline &deadline, const uint8_t *data, size_t len) {
    size_t done = 0;
    while (done < len) {
        if (deadline.passed()) return HX_HTTP_TIMEOUT;
        int32_t n = t->send(t->context, data + done, len - done);
        if (n < 0) return HX_HTTP_NETWORK_ERROR;
        if (n == 0) {
            if (!deadline.wait()) return HX_HTTP_TIMEOUT;
            continue;
        }
        // A count larger than what was asked for is capped, so done cannot pass len and len - done
        // cannot underflow.
        done += static_cast<size_t>(n) < len - done ? static_cast<size_t>(n) : len - done;
    }
    return HX_HTTP_OK;
}

// Parser state: the body is kept contiguous from its first byte on, so chunked bodies are
// joined in place (a chunk always lies after the bytes it is moved to).
struct ResponseState {
    uint8_t *body = nullptr;
    size_t body_len = 0;
    bool complete = false;
};

int on_body(llhttp_t *parser, const char *at, size_t len) {
    auto *st = static_cast<ResponseState *>(parser->data);
    auto *src = reinterpret_cast<uint8_t *>(const_cast<char *>(at));
    if (!st->body) st->body = src;
    // The ranges can overlap, hence memmove. With chunks "hello" and "abc", the second slides down
    // over the chunk framing between them to sit right after "hello". Only bytes already parsed
    // are overwritten.
    memmove(st->body + st->body_len, src, len);
    st->body_len += len;
    return 0;
}

int on_message_complete(llhttp_t *parser) {
    static_cast<ResponseState *>(parser->data)->complete = true;
    // The pause makes llhttp_execute stop with HPE_PAUSED, which the receive loop accepts once
    // complete is set.
    return HPE_PAUSED;  // whatever follows the response is not ours
}

}  // namespace

int hx_http_write_header(uint8_t *buf, size_t size, const hx_http_request *req, size_t *header_len) {
    if (!buf || !req || !req->method || !req->host || !req->path || !header_len)
        return HX_HTTP_INVALID_PARAMETER;
    char port[16] = "";
    if (req->port != 443) snprintf(port, sizeof(port), ":%d", req->port);
    char type[96] = "";
    if (req->content_type) {
        int n = snprintf(type, sizeof(type), "Content-Type: %s\r\n", req->content_type);
        // A cut-off line would lose its CRLF and corrupt the header, so a content type over 79
        // characters is refused.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(type)) return HX_HTTP_INVALID_PARAMETER;
    }
    int n = snprintf(reinterpret_cast<char *>(buf), size,
                     "%s %s HTTP/1.1\r\nHost: %s%s\r\n%sContent-Length: %zu\r\nConnection: close\r\n\r\n",
                     req->method, req->path, req->host, port, type, req->body_len);
    // snprintf returns the length it wanted, without the terminator. A header of exactly size
    // characters is therefore refused too.
    if (n < 0 || static_cast<size_t>(n) >= size) return HX_HTTP_INSUFFICIENT_MEMORY;
    *header_len = static_cast<size_t>(n);
    return HX_HTTP_OK;
}

int hx_http_exchange(const hx_http_transport *t, uint8_t *buf, size_t size, size_t header_len,
                     const uint8_t *body, size_t body_len, uint32_t timeout_ms, hx_http_response *resp) {
    if (!t || !t->send || !t->recv || !t->now_ms || !buf || !resp || header_len > size ||
        (body_len && !body)) {
        return HX_HTTP_INVALID_PARAMETER;
    }
    *resp = hx_http_response{};
    const Deadline deadline{t, t->now_ms(), timeout_ms};
    int rc = send_all(t, deadline, buf, header_len);
    if (rc == HX_HTTP_OK) rc = send_all(t, deadline, body, body_len);
    if (rc != HX_HTTP_OK) return rc;

    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_body = on_body;
    settings.on_message_complete = on_message_complete;
    llhttp_t parser;
    llhttp_init(&parser, HTTP_RESPONSE, &settings);
    ResponseState st;
    parser.data = &st;

    size_t received = 0;
    while (!st.complete) {
        // A response may fill the buffer exactly if the parser has already seen its end. One that
        // runs until the connection closes needs a spare byte, because the full buffer is reported
        // before the close is noticed.
        if (received == size) return HX_HTTP_RESPONSE_TOO_LARGE;
        if (deadline.passed()) return HX_HTTP_TIMEOUT;
        int32_t n = t->recv(t->context, buf + received, size - received);
        if (n < 0) {
            // The end of the connection ends a response that runs until then.
            if (received == 0) return HX_HTTP_NETWORK_ERROR;
            // Without a Content-Length or chunking, only the close marks the end, and
            // llhttp_finish then calls on_message_complete. Inside a counted body it does not, so
            // complete stays false.
            llhttp_finish(&parser);  // completes it, or it was cut short
            if (!st.complete) return HX_HTTP_PARTIAL_RESPONSE;
            break;
        }
        if (n == 0) {
            if (!deadline.wait()) return HX_HTTP_TIMEOUT;
            continue;
        }
        size_t got = static_cast<size_t>(n) < size - received ? static_cast<size_t>(n) : size - received;
        llhttp_errno_t err = llhttp_execute(&parser, reinterpret_cast<const char *>(buf + received), got);
        received += got;
        if (err != HPE_OK && !(err == HPE_PAUSED && st.complete)) return HX_HTTP_PARSE_ERROR;
    }
    resp->status_code = parser.status_code;
    // Points into buf, so it is good only until the buffer is reused; null when the response had
    // no body bytes.
    resp->body = st.body;
    resp->body_len = st.body_len;
    return HX_HTTP_OK;
}
