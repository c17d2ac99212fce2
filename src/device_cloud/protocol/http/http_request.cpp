// Request writing: the request line and head staged in pieces, then the body.
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "protocol/http/httpc_internal.h"
#include "protocol/http/http_url.h"
#include "utils_base64.h"

namespace nubra_http {

namespace {

constexpr size_t kSendChunk = 512;  // request head staged in pieces of this size

// *written is zeroed before the connection check, so a caller that tests the count first sees 0
// when there was no connection to write to.
int net_write(HTTPClient *c, const char *data, size_t len, uint32_t timeout_ms, size_t *written) {
    *written = 0;
    if (!is_connected(c)) return NUBRA_ERR_HTTP_CONN;
    return c->network_stack.write(&c->network_stack,
                                  reinterpret_cast<unsigned char *>(const_cast<char *>(data)), len,
                                  timeout_ms, written);
}

// Request head staged in 512-byte pieces, each full piece written as it fills.
class HeadWriter {
  public:
    explicit HeadWriter(HTTPClient *c) : c_(c) {}
    // Copies what fits, sends the buffer when it is full and goes on with the rest: 700 bytes into
    // an empty buffer go out as one piece of 512 and leave 188 staged. Each piece gets its own
    // kSendTimeoutMs, so the time allowed for a head grows with its length.
    int append(const char *s, size_t len) {
        while (len > 0 && rc_ == 0) {
            size_t n = std::min(len, kSendChunk - used_);
            memcpy(buf_ + used_, s, n);
            used_ += n;
            s += n;
            len -= n;
            if (used_ == kSendChunk) {
                size_t w = 0;
                int rc = net_write(c_, buf_, used_, kSendTimeoutMs, &w);
                if (rc != 0 || w != used_) {
                    Log_e("http send error, return(%d)", rc);
                    Log_e("Could not write request");
                    // The error sticks: later appends copy nothing and finish returns it, which is
                    // why send_header can ignore the result of each append.
                    rc_ = NUBRA_ERR_HTTP_CONN;
                }
                used_ = 0;
            }
        }
        return rc_;
    }
    int append(const char *s) { return append(s, strlen(s)); }
    // Has to be the last call, as the bytes staged since the last full piece are still unsent. A
    // head that ended exactly on a piece boundary has none left.
    int finish() {
        if (rc_ != 0) return rc_;
        if (used_ == 0) return 0;
        size_t w = 0;
        int rc = net_write(c_, buf_, used_, kSendTimeoutMs, &w);
        // The count is tested before rc, so a write that moved nothing is reported as a closed
        // connection whatever rc says.
        if (w == 0) {
            Log_e("written_len == 0,Connection was closed by server");
            return NUBRA_ERR_HTTP_CLOSED;
        }
        if (rc != 0 || w != used_) {
            Log_e("http send error, return(%d)", rc);
            return NUBRA_ERR_HTTP_CONN;
        }
        return 0;
    }

  private:
    HTTPClient *c_;
    char buf_[kSendChunk];
    size_t used_ = 0;
    int rc_ = 0;
};

const char *method_name(HttpMethod m) {
    switch (m) {
        case HTTP_GET:
            return "GET";
        case HTTP_POST:
            return "POST";
        case HTTP_PUT:
            return "PUT";
        case HTTP_DELETE:
            return "DELETE";
        case HTTP_HEAD:
            return "HEAD";
    }
    return "";
}

}  // namespace

int send_header(HTTPClient *c, const char *url, HttpMethod method, const HTTPClientData *d) {
    UrlParts u;
    int rc = parse_url(url, &u);
    if (rc != 0) {
        Log_e("httpclient_parse_url returned %d", rc);
        return NUBRA_ERR_HTTP_PARSE;
    }
    HeadWriter w(c);
    // Holds the longest request line and Host header: path 1023, host 127 and at most 26 bytes
    // around them (with DELETE) make 1176, below the 1216 here.
    char line[kMaxPathLen + kMaxHostLen + 64];
    HAL_Snprintf(line, sizeof(line), "%s %s HTTP/1.1\r\nHost: %s\r\n", method_name(method), u.path, u.host);
    w.append(line);
    if (c->auth_user) {
        char plain[256];
        int plen = HAL_Snprintf(plain, sizeof(plain), "%s:%s", c->auth_user,
                                c->auth_password ? c->auth_password : "null");
        if (plen < 0 || static_cast<size_t>(plen) >= sizeof(plain)) {
            Log_e("basic auth credentials too long");
            return NUBRA_ERR_INVAL;
        }
        // At most 255 bytes of credentials get here, and base64 makes 255 / 3 * 4 = 340 characters
        // of them, so 352 has room for a terminator too.
        unsigned char b64[352];
        size_t blen = 0;
        nubra_iot_utils_base64encode(b64, sizeof(b64), &blen, reinterpret_cast<unsigned char *>(plain),
                                     static_cast<size_t>(plen));
        w.append("Authorization: Basic ");
        w.append(reinterpret_cast<char *>(b64), blen);
        w.append("\r\n");
        memset(plain, 0, sizeof(plain));
    }
    // Goes out as it stands, so the caller's text has to end each of its lines with CRLF, or the
    // next header would run into it.
    if (c->header) w.append(c->header);
    if (d && d->post_buf) {
        HAL_Snprintf(line, sizeof(line), "Content-Length: %d\r\n", d->post_buf_len);
        w.append(line);
        if (d->post_content_type) {
            HAL_Snprintf(line, sizeof(line), "Content-Type: %s\r\n", d->post_content_type);
            w.append(line);
        }
    }
    w.append("\r\n");
    return w.finish();
}

int send_userdata(HTTPClient *c, uint32_t timeout_ms, const HTTPClientData *d) {
    // An absent or empty body counts as sent, so a POST without data succeeds with its head alone.
    if (!d->post_buf || d->post_buf_len <= 0) return 0;
    size_t w = 0;
    int rc = net_write(c, d->post_buf, static_cast<size_t>(d->post_buf_len), timeout_ms, &w);
    if (w == 0) {
        Log_e("written_len == 0,Connection was closed by server");
        return NUBRA_ERR_HTTP_CLOSED;
    }
    // One write has to take the whole body; a partial count is a failure and the rest is not tried
    // again.
    if (rc != 0 || w != static_cast<size_t>(d->post_buf_len)) {
        Log_e("Connection error (send returned %d)", rc);
        return NUBRA_ERR_HTTP_CONN;
    }
    return 0;
}

}  // namespace nubra_http
