// The response: its head read up to the blank line, then the body (by length,
// by chunks or up to the close) into the caller's buffer, as many calls as it takes.
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "protocol/http/httpc_internal.h"
#include "protocol/http/http_response_head.h"

namespace nubra_http {

namespace {

// Copies body bytes into response_buf (always terminated) from where the body
// stands. 1 when the buffer filled before the end, or when the time ran out or the
// peer closed after this call took some bytes (is_more stays set: they count, and
// the next call goes on from them or tells why the body stopped); 0 at the end.
int retrieve_content(HTTPClient *c, HTTPClientData *d, Timer *timer) {
    char *out = d->response_buf;
    const size_t cap = static_cast<size_t>(d->response_buf_len) - 1;
    size_t filled = 0;
    out[0] = '\0';
    // A short read mid-body: what came is handed out. Cut inside a size line or a
    // chunk's CRLF, the stream cannot be resumed, so the connection goes first.
    auto short_read = [&](int rc, bool resumable) {
        if (filled == 0 || (rc != NUBRA_ERR_HTTP_TIMEOUT && rc != NUBRA_ERR_HTTP_CLOSED)) {
            if (rc == NUBRA_ERR_HTTP_TIMEOUT) Log_e("HTTP read timeout!");
            return rc;
        }
        if (!resumable) nubra_http_client_close(c);
        return 1;
    };

    for (;;) {
        if (d->is_chunked && d->retrieve_len == 0) {
            if (filled == cap) break;  // the next size line waits for the next call
            char line[kMaxLineLen];
            size_t len = 0;
            int rc = read_line(c, line, &len, timer);
            if (rc == kNoRoom) return NUBRA_ERR_HTTP;
            if (rc != 0) return short_read(rc, len == 0);
            int size = 0;
            if (!parse_chunk_size(line, len, &size)) {
                Log_e("Format error, invalid chunk size line");
                return NUBRA_ERR_HTTP;
            }
            if (size == 0) {
                rc = skip_trailer(c, timer);
                if (rc != 0) return short_read(rc, false);
                Log_d("no more (last chunk)");
                d->is_more = false;
                return 0;
            }
            if (d->response_content_len > INT_MAX - size) {
                Log_e("chunked body too long");
                return NUBRA_ERR_HTTP;
            }
            d->retrieve_len = size;
            d->response_content_len += size;
        }

        const bool until_close = !d->is_chunked && d->retrieve_len == 0;
        if (filled == cap) break;
        size_t want = std::min(cap - filled, kReadPiece);
        if (!until_close) want = std::min(want, static_cast<size_t>(d->retrieve_len));
        size_t got = 0;
        int rc = net_read(c, out + filled, want, timer, &got);
        filled += got;
        out[filled] = '\0';
        if (until_close) {
            if (d->response_content_len > INT_MAX - static_cast<int>(got)) {
                Log_e("body too long");
                return NUBRA_ERR_HTTP;
            }
            d->response_content_len += static_cast<int>(got);
            if (rc == NUBRA_ERR_HTTP_CLOSED || (rc == 0 && got < want && got == 0) || !is_connected(c)) {
                Log_d("no more data, len == 0");
                d->is_more = false;
                return 0;
            }
            if (rc != 0) return rc;
            continue;
        }
        d->retrieve_len -= static_cast<int>(got);
        if (rc != 0) return rc;
        if (d->retrieve_len == 0) {
            if (!d->is_chunked) {
                d->is_more = false;
                return 0;
            }
            char crlf[2];
            rc = read_exact(c, crlf, 2, timer);
            if (rc != 0) return short_read(rc, false);
            if (crlf[0] != '\r' || crlf[1] != '\n') {
                Log_e("Format error, %.2s", crlf);
                return NUBRA_ERR_HTTP_UNRESOLVED_DNS;
            }
            continue;
        }
        if (got < want) return short_read(short_read_result(c), true);
    }
    out[filled] = '\0';
    return 1;
}

// Reads and parses the response head. Codes: 0, or the client's errors.
int read_head(HTTPClient *c, char *head, size_t *len, HttpResponseHead *h, Timer *timer) {
    *len = 0;
    int rc = read_until(c, head, kMaxHeadLen, len, "\r\n\r\n", timer);
    if (rc == kNoRoom) {
        if (!memmem(head, *len, "\r\n", 2)) {
            Log_e("\\r\\n not found");
            return NUBRA_ERR_HTTP_UNRESOLVED_DNS;
        }
        Log_e("parse error: no end of the request body");
        return NUBRA_ERR_FAILURE;
    }
    if (rc == NUBRA_ERR_HTTP_TIMEOUT) Log_e("HTTP read timeout!");
    if (rc != 0) return rc;
    head[*len] = '\0';
    const char *reason = "";
    switch (parse_response_head(head, *len, h, &reason)) {
        case HeadResult::kOk:
            break;
        case HeadResult::kBadStatusLine:
            Log_e("invalid status line: %s", reason);
            return NUBRA_ERR_HTTP_UNRESOLVED_DNS;
        case HeadResult::kBadHeader:
            Log_e("Could not parse header: %s", reason);
            return NUBRA_ERR_HTTP;
    }
    c->response_code = h->status;
    return 0;
}

}  // namespace

int recv_response(HTTPClient *c, uint32_t timeout_ms, HTTPClientData *d) {
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    if (d->is_more) return retrieve_content(c, d, &timer);

    d->is_more = true;
    d->is_chunked = false;
    d->retrieve_len = 0;
    d->response_content_len = -1;
    d->response_buf[0] = '\0';

    char head[kMaxHeadLen + 1];
    size_t len = 0;
    HttpResponseHead h;
    int rc = read_head(c, head, &len, &h, &timer);
    if (rc != 0) return rc;

    if (h.status < 200 || h.status > 299) {
        Log_w("Response code %d", h.status);
        if (h.status == 403) return NUBRA_ERR_HTTP_AUTH;
        if (h.status == 404) return NUBRA_ERR_HTTP_NOT_FOUND;
        return NUBRA_ERR_HTTP;
    }
    if (h.no_body) {
        d->response_content_len = 0;
        d->is_more = false;
        return 0;
    }
    if (h.chunked) {
        d->is_chunked = true;
        d->response_content_len = 0;
    } else if (h.has_length) {
        if (h.length > static_cast<uint64_t>(INT_MAX)) {
            Log_e("Could not parse header");
            return NUBRA_ERR_HTTP;
        }
        d->response_content_len = d->retrieve_len = static_cast<int>(h.length);
    } else if (h.other_encoding) {
        d->response_content_len = 0;  // counts up until the peer closes
    } else {
        Log_e("Could not parse header");
        return NUBRA_ERR_HTTP;
    }
    return retrieve_content(c, d, &timer);
}

}  // namespace nubra_http
