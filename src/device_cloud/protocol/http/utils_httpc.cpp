// Blocking HTTP/1.1 client. Reads never go past what the response still
// needs (the head is read up to its blank line, a body up to its end or the
// room left in the caller's buffer), so nothing read ahead has to be kept
// between calls and a response can be taken in as many calls as the caller likes.
#include "utils_httpc.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "protocol/http/http_response_head.h"
#include "protocol/http/http_url.h"
#include "utils_base64.h"

using nubra_http::kMaxHostLen;
using nubra_http::kMaxPathLen;
using nubra_http::kMaxSchemeLen;
using nubra_http::parse_url;
using nubra_http::split_host;
using nubra_http::UrlParts;

namespace {

constexpr size_t kSendChunk = 512;    // request head staged in pieces of this size
constexpr size_t kMaxHeadLen = 1024;  // response head
constexpr size_t kMaxLineLen = 1024;  // chunk-size line
constexpr size_t kReadPiece = 1024;   // body read in pieces of at most this
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kTlsTimeoutMs = 10000;
constexpr size_t kDuroFirstRead = 127;

bool is_connected(const HTTPClient *c) {
    return c->network_stack.handle != 0;
}

}  // namespace

// ---- URL pieces ----

namespace nubra_http {

// Host (and optional port) between "://" and the next '/'.
int split_host(const char *url, UrlParts *u, bool log_as_connect) {
    const char *start = strstr(url, "://");
    if (!start) {
        Log_e("Could not find host");
        return NUBRA_ERR_HTTP_PARSE;
    }
    start += 3;
    const char *end = strchr(start, '/');
    size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
    if (len >= kMaxHostLen) {
        if (log_as_connect)
            Log_e("Host str is too small (%d >= %d)", static_cast<int>(len), static_cast<int>(kMaxHostLen));
        else
            Log_e("Host str is too long (host_len(%d) >= max_len(%d))", static_cast<int>(len),
                  static_cast<int>(kMaxHostLen));
        return NUBRA_ERR_HTTP_PARSE;
    }
    memcpy(u->host, start, len);
    u->host[len] = '\0';

    // Optional ":port"; an IPv6 literal is written in brackets.
    const char *h = u->host;
    const char *colon = nullptr;
    if (h[0] == '[') {
        const char *close = strchr(h, ']');
        if (!close) return NUBRA_ERR_HTTP_PARSE;
        memcpy(u->name, h + 1, static_cast<size_t>(close - h - 1));
        u->name[close - h - 1] = '\0';
        if (close[1] == ':')
            colon = close + 1;
        else if (close[1] != '\0')
            return NUBRA_ERR_HTTP_PARSE;
    } else {
        colon = strchr(h, ':');
        size_t nlen = colon ? static_cast<size_t>(colon - h) : strlen(h);
        memcpy(u->name, h, nlen);
        u->name[nlen] = '\0';
    }
    u->port = 0;
    if (colon) {
        long port = 0;
        const char *p = colon + 1;
        if (*p == '\0') return NUBRA_ERR_HTTP_PARSE;
        for (; *p; ++p) {
            if (*p < '0' || *p > '9') return NUBRA_ERR_HTTP_PARSE;
            port = port * 10 + (*p - '0');
            if (port > 65535) return NUBRA_ERR_HTTP_PARSE;
        }
        if (port == 0) return NUBRA_ERR_HTTP_PARSE;
        u->port = static_cast<int>(port);
    }
    if (u->name[0] == '\0') return NUBRA_ERR_HTTP_PARSE;
    return 0;
}

int parse_url(const char *url, UrlParts *u) {
    const char *sep = strstr(url, "://");
    if (!sep) {
        Log_e("Could not find host");
        return NUBRA_ERR_HTTP_PARSE;
    }
    size_t slen = static_cast<size_t>(sep - url);
    if (slen >= kMaxSchemeLen) {
        Log_e("Scheme str is too small (%u >= %u)", static_cast<unsigned>(slen),
              static_cast<unsigned>(kMaxSchemeLen));
        return NUBRA_ERR_HTTP_PARSE;
    }
    memcpy(u->scheme, url, slen);
    u->scheme[slen] = '\0';
    int rc = split_host(url, u, false);
    if (rc != 0) return rc;

    const char *path = strchr(sep + 3, '/');
    if (!path) {
        strcpy(u->path, "/");
        return 0;
    }
    const char *frag = strchr(path, '#');
    size_t plen = frag ? static_cast<size_t>(frag - path) : strlen(path);
    if (plen >= kMaxPathLen) {
        Log_e("Path str is too small (%d >= %d)", static_cast<int>(plen), static_cast<int>(kMaxPathLen));
        return NUBRA_ERR_HTTP_PARSE;
    }
    memcpy(u->path, path, plen);
    u->path[plen] = '\0';
    return 0;
}

}  // namespace nubra_http

namespace {

// ---- sending ----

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
                    rc_ = NUBRA_ERR_HTTP_CONN;
                }
                used_ = 0;
            }
        }
        return rc_;
    }
    int append(const char *s) { return append(s, strlen(s)); }
    int finish() {
        if (rc_ != 0) return rc_;
        if (used_ == 0) return 0;
        size_t w = 0;
        int rc = net_write(c_, buf_, used_, kSendTimeoutMs, &w);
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

int send_header(HTTPClient *c, const char *url, HttpMethod method, const HTTPClientData *d) {
    UrlParts u;
    int rc = parse_url(url, &u);
    if (rc != 0) {
        Log_e("httpclient_parse_url returned %d", rc);
        return NUBRA_ERR_HTTP_PARSE;
    }
    HeadWriter w(c);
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
        unsigned char b64[352];
        size_t blen = 0;
        nubra_iot_utils_base64encode(b64, sizeof(b64), &blen, reinterpret_cast<unsigned char *>(plain),
                                     static_cast<size_t>(plen));
        w.append("Authorization: Basic ");
        w.append(reinterpret_cast<char *>(b64), blen);
        w.append("\r\n");
        memset(plain, 0, sizeof(plain));
    }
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
    if (!d->post_buf || d->post_buf_len <= 0) return 0;
    size_t w = 0;
    int rc = net_write(c, d->post_buf, static_cast<size_t>(d->post_buf_len), timeout_ms, &w);
    if (w == 0) {
        Log_e("written_len == 0,Connection was closed by server");
        return NUBRA_ERR_HTTP_CLOSED;
    }
    if (rc != 0 || w != static_cast<size_t>(d->post_buf_len)) {
        Log_e("Connection error (send returned %d)", rc);
        return NUBRA_ERR_HTTP_CONN;
    }
    return 0;
}

// ---- receiving ----

// One network read of at most `want` bytes within the time left. A time-out
// is not an error here: the caller sees fewer bytes than asked and decides.
// A peer that closed ends the connection; its last bytes still count.
int net_read(HTTPClient *c, char *buf, size_t want, Timer *timer, size_t *got) {
    *got = 0;
    if (!is_connected(c)) return NUBRA_ERR_HTTP_CLOSED;
    Network *ns = &c->network_stack;
    int rc = ns->read(ns, reinterpret_cast<unsigned char *>(buf), want, HAL_Timer_left_ms(timer), got);
    switch (rc) {
        case 0:
        case NUBRA_ERR_TCP_READ_TIMEOUT:
        case NUBRA_ERR_SSL_READ_TIMEOUT:
            return 0;
        case NUBRA_ERR_TCP_NOTHING_TO_READ:
        case NUBRA_ERR_SSL_NOTHING_TO_READ:
            Log_d("HTTP read nothing and timeout");
            return 0;
        case NUBRA_ERR_TCP_PEER_SHUTDOWN:
        case NUBRA_ERR_SSL_READ:
            nubra_http_client_close(c);
            return *got > 0 ? 0 : NUBRA_ERR_HTTP_CLOSED;
        default:
            Log_e("Connection error rc = %d (recv returned %d)", rc, static_cast<int>(*got));
            return rc;
    }
}

// Why a read brought fewer bytes than asked: the peer closed or the time ran out.
int short_read_result(HTTPClient *c) {
    return is_connected(c) ? NUBRA_ERR_HTTP_TIMEOUT : NUBRA_ERR_HTTP_CLOSED;
}

// Length of the longest end of buf[0..len) that begins `term`.
size_t partial_match(const char *buf, size_t len, const char *term, size_t tlen) {
    for (size_t k = std::min(len, tlen - 1); k > 0; --k)
        if (memcmp(buf + len - k, term, k) == 0) return k;
    return 0;
}

// Reads exactly len bytes: 0, NUBRA_ERR_HTTP_TIMEOUT, NUBRA_ERR_HTTP_CLOSED or a network error.
int read_exact(HTTPClient *c, char *buf, size_t len, Timer *timer) {
    size_t done = 0;
    while (done < len) {
        size_t got = 0;
        int rc = net_read(c, buf + done, len - done, timer, &got);
        done += got;
        if (rc != 0) return rc;
        if (done < len && (got == 0 || HAL_Timer_expired(timer))) return short_read_result(c);
    }
    return 0;
}

constexpr int kNoRoom = 1;

// Reads into buf until it ends with `term`, never past it. 0 when found
// (*len counts the terminator), kNoRoom when `cap` bytes came without it.
int read_until(HTTPClient *c, char *buf, size_t cap, size_t *len, const char *term, Timer *timer) {
    const size_t tlen = strlen(term);
    size_t used = *len;
    for (;;) {
        if (used >= tlen && memcmp(buf + used - tlen, term, tlen) == 0) {
            *len = used;
            return 0;
        }
        if (used == cap) {
            *len = used;
            return kNoRoom;
        }
        size_t want = std::min(tlen - partial_match(buf, used, term, tlen), cap - used);
        size_t got = 0;
        int rc = net_read(c, buf + used, want, timer, &got);
        used += got;
        *len = used;
        if (rc != 0) return rc;
        if (got < want) return short_read_result(c);
    }
}

// Hexadecimal chunk size, with optional extensions after ';'. False on anything else or above INT_MAX.
bool parse_chunk_size(const char *line, size_t len, int *size) {
    long long v = 0;
    size_t i = 0, digits = 0;
    for (; i < len; ++i) {
        char ch = line[i];
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            break;
        v = v * 16 + d;
        if (v > INT_MAX) return false;
        ++digits;
    }
    if (digits == 0) return false;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < len && line[i] != ';' && line[i] != '\r') return false;
    *size = static_cast<int>(v);
    return true;
}

// Reads a CRLF-ended line of at most kMaxLineLen bytes into line; *len counts the CRLF.
int read_line(HTTPClient *c, char *line, size_t *len, Timer *timer) {
    *len = 0;
    return read_until(c, line, kMaxLineLen, len, "\r\n", timer);
}

// Skips the trailer after the last chunk, up to its empty line.
int skip_trailer(HTTPClient *c, Timer *timer) {
    char line[kMaxLineLen];
    for (size_t total = 0; total < 8 * kMaxLineLen;) {
        size_t len = 0;
        int rc = read_line(c, line, &len, timer);
        if (rc != 0) return rc == kNoRoom ? NUBRA_ERR_HTTP : rc;
        if (len == 2) return 0;
        total += len;
    }
    return NUBRA_ERR_HTTP;
}

// Copies body bytes into response_buf (always terminated) from where the body
// stands. 1 when the buffer filled before the end (is_more stays set), 0 at the end.
int retrieve_content(HTTPClient *c, HTTPClientData *d, Timer *timer) {
    char *out = d->response_buf;
    const size_t cap = static_cast<size_t>(d->response_buf_len) - 1;
    size_t filled = 0;
    out[0] = '\0';

    for (;;) {
        if (d->is_chunked && d->retrieve_len == 0) {
            if (filled == cap) break;  // the next size line waits for the next call
            char line[kMaxLineLen];
            size_t len = 0;
            int rc = read_line(c, line, &len, timer);
            if (rc == kNoRoom) return NUBRA_ERR_HTTP;
            if (rc != 0) {
                if (rc == NUBRA_ERR_HTTP_TIMEOUT) Log_e("HTTP read timeout!");
                return rc;
            }
            int size = 0;
            if (!parse_chunk_size(line, len, &size)) {
                Log_e("Format error, invalid chunk size line");
                return NUBRA_ERR_HTTP;
            }
            if (size == 0) {
                rc = skip_trailer(c, timer);
                if (rc != 0) return rc;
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
            if (rc != 0) return rc;
            if (crlf[0] != '\r' || crlf[1] != '\n') {
                Log_e("Format error, %.2s", crlf);
                return NUBRA_ERR_HTTP_UNRESOLVED_DNS;
            }
            continue;
        }
        if (got < want) {
            rc = short_read_result(c);
            if (rc == NUBRA_ERR_HTTP_TIMEOUT) Log_e("HTTP read timeout!");
            return rc;
        }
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

int check_recv_args(HTTPClient *c, HTTPClientData *d) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(d, NUBRA_ERR_INVAL);
    if (!is_connected(c)) {
        Log_e("Connection has not been established");
        return NUBRA_ERR_INVAL;
    }
    return 0;
}

// ---- object-storage response: head and body kept as they came ----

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

int duro_response(HTTPClient *c, uint32_t timeout_ms, HTTPClientData *d) {
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    d->response_buf[0] = '\0';

    char head[kMaxHeadLen + 1];
    size_t len = 0;
    int rc = read_until(c, head, kMaxHeadLen, &len, "\r\n\r\n", &timer);
    head[len] = '\0';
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

    HttpResponseHead h;
    const char *reason = "";
    HeadResult hr = parse_response_head(head, len, &h, &reason);
    if (hr == HeadResult::kBadStatusLine) {
        Log_e("\\r\\n not found");
        return NUBRA_ERR_HTTP_UNRESOLVED_DNS;
    }
    if (hr == HeadResult::kBadHeader) {
        Log_e("Could not parse header: %s", reason);
        return NUBRA_ERR_HTTP;
    }
    if (!h.chunked && !h.has_length && !h.no_body) Log_w("Could not parse header");
    c->response_code = h.status;
    d->is_chunked = h.chunked;
    d->response_content_len = d->retrieve_len =
        h.has_length ? static_cast<int>(std::min<uint64_t>(h.length, INT_MAX)) : 0;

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

    if (h.status >= 200 && h.status <= 399) return 0;
    Log_w("Response code %d", h.status);
    Log_d("Respone msg:\n%s", out.data());
    return h.status == 403 ? NUBRA_ERR_HTTP_AUTH : NUBRA_ERR_HTTP_NOT_FOUND;
}

}  // namespace

extern "C" {

int nubra_http_client_connect(HTTPClient *client, const char *url, int port, const char *ca_crt) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(url, NUBRA_ERR_INVAL);
    if (is_connected(client)) {
        Log_e("http client has connected to host!");
        return NUBRA_ERR_HTTP_CONN;
    }
    UrlParts u;
    int rc = split_host(url, &u, true);
    if (rc != 0) return rc;
    if (u.port != 0) port = u.port;

    Network *ns = &client->network_stack;
    memset(ns, 0, sizeof(*ns));
    if (ca_crt) {
        size_t ca_len = strlen(ca_crt);
        if (ca_len > UINT16_MAX) {
            Log_e("CA certificate too long: %u", static_cast<unsigned>(ca_len));
            return NUBRA_ERR_INVAL;
        }
        ns->type = NETWORK_TLS;
        ns->ssl_connect_params.ca_crt = ca_crt;
        ns->ssl_connect_params.ca_crt_len = static_cast<uint16_t>(ca_len);
        ns->ssl_connect_params.timeout_ms = kTlsTimeoutMs;
    } else {
        ns->type = NETWORK_TCP;
    }
    rc = nubra_network_init(ns);
    if (rc != 0) return rc;
    client->remote_port = port;
    ns->host = u.name;
    ns->port = port;
    rc = ns->connect(ns);
    ns->host = nullptr;  // u.name lives only for this call
    if (rc != 0) {
        Log_e("http client connect to %s:%d failed: %d", u.name, port, rc);
        nubra_http_client_close(client);
        return NUBRA_ERR_HTTP_CONN;
    }
    return 0;
}

int nubra_http_client_common(HTTPClient *client, const char *url, int port, const char *ca_crt,
                             HttpMethod method, HTTPClientData *client_data) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(url, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(client_data, NUBRA_ERR_INVAL);
    int rc;
    if (!is_connected(client)) {
        rc = nubra_http_client_connect(client, url, port, ca_crt);
        if (rc != 0) return rc;
    }
    rc = send_header(client, url, method, client_data);
    if (rc != 0) {
        Log_e("httpclient_send_header is error, rc = %d", rc);
        nubra_http_client_close(client);
        return rc;
    }
    if (method == HTTP_POST || method == HTTP_PUT) {
        rc = send_userdata(client, kSendTimeoutMs, client_data);
        if (rc != 0) {
            Log_e("http_client_send_request is error,rc = %d", rc);
            nubra_http_client_close(client);
            return rc;
        }
    }
    return 0;
}

int nubra_http_send_data(HTTPClient *client, HttpMethod method, uint32_t timeout_ms,
                         HTTPClientData *client_data) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(client_data, NUBRA_ERR_INVAL);
    if (!is_connected(client) || (method != HTTP_POST && method != HTTP_PUT)) return NUBRA_ERR_INVAL;
    int rc = send_userdata(client, timeout_ms, client_data);
    if (rc != 0) {
        Log_e("http_client_send_request is error,rc = %d", rc);
        nubra_http_client_close(client);
    }
    return rc;
}

int nubra_http_recv_data(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data) {
    int rc = check_recv_args(client, client_data);
    if (rc != 0) return rc;
    if (!client_data->response_buf || client_data->response_buf_len <= 0) return 0;
    if (client_data->response_buf_len < 2) {
        Log_e("response buffer of %d bytes holds no body", client_data->response_buf_len);
        return NUBRA_ERR_INVAL;
    }
    rc = recv_response(client, timeout_ms, client_data);
    if (rc < 0) {
        Log_e("http_client_recv_response is error,rc = %d", rc);
        client_data->is_more = false;
        nubra_http_client_close(client);
        return rc;
    }
    return 0;
}

int nubra_http_recv_data_duro(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data) {
    int rc = check_recv_args(client, client_data);
    if (rc != 0) return rc;
    if (!client_data->response_buf || client_data->response_buf_len <= 0) return 0;
    if (client_data->is_more) return nubra_http_recv_data(client, timeout_ms, client_data);

    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    size_t want = std::min(kDuroFirstRead, static_cast<size_t>(client_data->response_buf_len) - 1);
    size_t got = 0;
    rc = want ? net_read(client, client_data->response_buf, want, &timer, &got) : 0;
    client_data->response_buf[got] = '\0';
    if (rc == 0 && got == 0 && want > 0) rc = short_read_result(client);
    if (rc != 0) {
        Log_e("http_client_recv_response is error,rc = %d", rc);
        nubra_http_client_close(client);
        return rc;
    }
    client_data->response_buf_len = static_cast<int>(got);
    return 0;
}

int nubra_http_recv_duro_response(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data) {
    int rc = check_recv_args(client, client_data);
    if (rc != 0) return rc;
    if (!client_data->response_buf || client_data->response_buf_len <= 0) return 0;
    rc = duro_response(client, timeout_ms, client_data);
    if (rc != 0) {
        if (rc == NUBRA_ERR_HTTP_AUTH || rc == NUBRA_ERR_HTTP_NOT_FOUND ||
            rc == NUBRA_ERR_HTTP_UNRESOLVED_DNS)
            Log_e("_http_client_duro_header_parse is error,rc = %d", rc);
        else
            Log_e("http_client_recv_response is error,rc = %d", rc);
        client_data->is_more = false;
        nubra_http_client_close(client);
    }
    return rc;
}

void nubra_http_client_close(HTTPClient *client) {
    POINTER_SANITY_CHECK_RTN(client);
    Network *ns = &client->network_stack;
    if (ns->handle != 0 && ns->disconnect) ns->disconnect(ns);
    ns->handle = 0;
}

}  // extern "C"
