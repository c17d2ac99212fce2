// Object-storage response: head and body kept as they came.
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

class RawBuffer {
  public:
    explicit RawBuffer(HTTPClientData *d)
        : buf_(d->response_buf), cap_(static_cast<size_t>(d->response_buf_len)) {}
    // Room for len more bytes and the terminator.
    bool room(size_t len) const { return len < cap_ - used_; }
    size_t left() const { return cap_ - used_ - 1; }
    char *tail() { return buf_ + used_; }
    void grow(size_t len) {
        used_ += len;
        buf_[used_] = '\0';
    }
    size_t used() const { return used_; }
    const char *data() const { return buf_; }

  private:
    char *buf_;
    size_t cap_;
    size_t used_ = 0;
};

int duro_body(HTTPClient *c, const HttpResponseHead &h, RawBuffer *out, Timer *timer) {
    if (h.chunked) {
        for (;;) {
            char line[kMaxLineLen + 1];
            size_t len = 0;
            int rc = read_until(c, line, kMaxLineLen, &len, "\r\n", timer);
            if (rc == kNoRoom) {
                Log_e("recv chunked buf not enough, now buf len:%d", static_cast<int>(len));
                return NUBRA_ERR_HTTP;
            }
            if (rc != 0) {
                if (rc == NUBRA_ERR_HTTP_TIMEOUT) Log_e("recv chunked timeout");
                return NUBRA_ERR_HTTP;
            }
            int size = 0;
            if (!parse_chunk_size(line, len, &size) || !out->room(len)) return NUBRA_ERR_HTTP;
            memcpy(out->tail(), line, len);
            out->grow(len);
            // The chunk's data and its CRLF, only when they fit behind what is there.
            const size_t need = static_cast<size_t>(size) + 2;
            if (size == 0) {
                len = 0;
                rc = read_until(c, line, kMaxLineLen, &len, "\r\n", timer);
                if (rc != 0 || len != 2 || !out->room(2))
                    return NUBRA_ERR_HTTP;  // no trailer fields accepted
                memcpy(out->tail(), line, 2);
                out->grow(2);
                return 0;
            }
            if (!out->room(need)) {
                Log_e("http recv duro buf len not enough, release len:%d, need len:%d",
                      static_cast<int>(out->left()), static_cast<int>(need));
                return NUBRA_ERR_HTTP;
            }
            if (read_exact(c, out->tail(), need, timer) != 0) return NUBRA_ERR_HTTP;
            if (out->tail()[need - 2] != '\r' || out->tail()[need - 1] != '\n') return NUBRA_ERR_HTTP;
            out->grow(need);
        }
    }
    if (!h.has_length || h.no_body) return 0;
    if (h.length > static_cast<uint64_t>(INT_MAX) || !out->room(static_cast<size_t>(h.length))) {
        Log_e("http recv duro buf len not enough, release len:%d, need len:%d", static_cast<int>(out->left()),
              static_cast<int>(std::min<uint64_t>(h.length, INT_MAX)));
        return NUBRA_ERR_HTTP;
    }
    const size_t need = static_cast<size_t>(h.length);
    if (read_exact(c, out->tail(), need, timer) != 0) return NUBRA_ERR_HTTP;
    out->grow(need);
    return 0;
}

}  // namespace

int duro_response(HTTPClient *c, uint32_t timeout_ms, HTTPClientData *d) {
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    d->response_buf[0] = '\0';

    char head[kMaxHeadLen + 1];
    size_t len = 0;
    HttpResponseHead h;
    const char *reason = "";
    HeadResult hr = HeadResult::kOk;
    int rc;
    // An interim answer (100 Continue from a proxy, 102, 103) is followed by the final one on
    // the same connection: it is read past, never taken for the answer. 101 ends HTTP here.
    for (;;) {
        len = 0;
        rc = read_until(c, head, kMaxHeadLen, &len, "\r\n\r\n", &timer);
        head[len] = '\0';
        if (rc != 0) break;
        hr = parse_response_head(head, len, &h, &reason);
        if (hr != HeadResult::kOk || h.status < 100 || h.status > 199 || h.status == 101) break;
        Log_d("interim answer %d skipped", h.status);
    }
    if (rc == kNoRoom) {
        Log_e("recv head buf not enough, now buf len:%d", static_cast<int>(len));
        return NUBRA_ERR_HTTP;
    }
    if (rc == NUBRA_ERR_HTTP_TIMEOUT) {
        Log_d("recv head buf:%s[%d]", head, static_cast<int>(len));
        Log_e("recv respone head timeout");
        return NUBRA_ERR_HTTP_TIMEOUT;
    }
    if (rc != 0) return rc;
    if (hr == HeadResult::kBadStatusLine) {
        Log_e("\\r\\n not found");
        return NUBRA_ERR_HTTP_UNRESOLVED_DNS;
    }
    if (hr == HeadResult::kBadHeader) {
        Log_e("Could not parse header: %s", reason);
        return NUBRA_ERR_HTTP;
    }
    c->response_code = h.status;
    d->is_chunked = h.chunked;
    d->response_content_len = d->retrieve_len =
        h.has_length ? static_cast<int>(std::min<uint64_t>(h.length, INT_MAX)) : 0;

    // Only 2xx stores anything: a redirected request did not reach the object.
    const bool stored = h.status >= 200 && h.status <= 299;
    const int refused = h.status == 403 ? NUBRA_ERR_HTTP_AUTH : NUBRA_ERR_HTTP_NOT_FOUND;
    // A body that only the peer's close would end (no length, not chunked) never shows that
    // it arrived whole: an answer that keeps streaming would be taken for a stored object.
    // The caller closes the connection, body unread.
    if (!h.chunked && !h.has_length && !h.no_body) {
        Log_e("response of status %d without a framed body", h.status);
        return stored ? NUBRA_ERR_HTTP : refused;
    }
    RawBuffer out(d);
    if (!out.room(len)) {
        Log_e("http recv duro buf len not enough, release len:%d, need len:%d", static_cast<int>(out.left()),
              static_cast<int>(len));
        return NUBRA_ERR_HTTP;
    }
    memcpy(out.tail(), head, len);
    out.grow(len);

    rc = duro_body(c, h, &out, &timer);
    if (rc != 0) {
        Log_e(h.chunked ? "recv chunked_content fail" : "recv content fail");
        return NUBRA_ERR_HTTP;
    }
    d->retrieve_len = 0;
    d->is_more = false;
    if (h.connection_close) nubra_http_client_close(c);

    if (stored) return 0;
    Log_w("Response code %d", h.status);
    Log_d("Respone msg:\n%s", out.data());
    return refused;
}

}  // namespace nubra_http
