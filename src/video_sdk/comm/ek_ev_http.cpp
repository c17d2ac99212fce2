// Event-loop HTTP client: connect on the caller's thread, parse the one response on the loop.
// Status line, headers and body framing go through llhttp; a chunked body is decoded.
#include "ekora/video_sdk/ek_ev_http.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <llhttp.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "ekora/evtls/tls_bufferevent.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "comm/ek_ev_http_reader.h"

// Runs one HTTP or HTTPS exchange over a libevent bufferevent. ek_ev_http_connect resolves and
// connects, blocking, then prepares the parser and enables reading; the owner queues the
// ready-made request with ek_ev_http_send. Response bytes pass from read_cb through read_response
// into llhttp, whose callbacks fill a RespParser and move ctx->state. Success, failure and timeout
// meet in finish, which calls resp_cb and then release; ek_ev_http_close ends the same way without
// the report. The caller's thread and the loop share the context under its optional lock, and
// is_finish marks that the connection's resources are gone.
struct tls_ctx_params {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca_cert;

    // Initialising each member up front lets the destructor free them all, even when tls_setup
    // stops half-way through.
    tls_ctx_params() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctr_drbg);
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&ca_cert);
    }
    ~tls_ctx_params() {
        mbedtls_x509_crt_free(&ca_cert);
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&ctr_drbg);
        mbedtls_entropy_free(&entropy);
    }
};

namespace {

constexpr uint32_t kRespMaxLen = 4096;
// Counts the reason phrase, header names and header values, not separators or line ends:
// "Connection: close" adds 10 + 5 = 15.
constexpr size_t kMaxHeadBytes = 8192;
constexpr int kPlainConnectMs = 8000;
constexpr int kTlsConnectMs = 5000;
constexpr size_t kHighWatermark = 8192;
constexpr size_t kErrorDumpBytes = 1023;

// The response being read; lives in ctx->evreq.
struct RespParser {
    llhttp_t parser;
    ek_ev_http_ctx *ctx = nullptr;
    std::string reason;
    // Both grow by appending, since llhttp may deliver one name or value in several pieces when it
    // spans two reads.
    std::string field, value;
    bool in_value = false;
    std::string headers_dump;  // "name: value " pairs for the error log
    size_t head_bytes = 0;
    bool has_length = false, has_connection = false, connection_close = false, has_encoding = false;
    bool status_ok = false, complete = false, failed = false;
    std::string body;
};

// Holds the context lock for a scope. A context without a lock gets no mutual exclusion, so its
// owner must then keep calls and loop callbacks from overlapping.
class CtxLock {
  public:
    explicit CtxLock(ek_ev_http_ctx *ctx) : m_(ctx->lock) {
        if (m_) pthread_mutex_lock(m_);
    }
    ~CtxLock() {
        if (m_) pthread_mutex_unlock(m_);
    }
    CtxLock(const CtxLock &) = delete;
    CtxLock &operator=(const CtxLock &) = delete;

  private:
    // A copy of the pointer, so that unlocking does not read the context: once is_finish is set,
    // its owner may free it. The mutex itself must outlive this guard.
    pthread_mutex_t *m_;
};

// The acquire load pairs with the release store in release(): a thread that sees 1 also sees the
// cleanup that came before it.
bool finished(const ek_ev_http_ctx *ctx) {
    return __atomic_load_n(&ctx->is_finish, __ATOMIC_ACQUIRE) != 0;
}

RespParser *parser_of(llhttp_t *p) {
    return static_cast<RespParser *>(p->data);
}

// Logs the first failure and marks the state, but frees nothing: it runs inside llhttp_execute,
// which is still using the parser. read_response sees HTTP_CON_ERROR afterwards and tears down. A
// format may use an int, then a string, in that order.
void fail(RespParser *r, const char *fmt, int a = 0, const char *b = "") {
    if (r->failed) return;
    r->failed = true;
    Log_e_limited(fmt, a, b);  // the answer is the cloud's: one line a second, however many come
    r->ctx->state = HTTP_CON_ERROR;
}

// Adds n to the head total and returns -1, which stops llhttp, once it passes the limit: 8192 is
// accepted, 8193 is not. Trailer fields after a chunked body arrive through the same callbacks and
// count too.
int count_head(RespParser *r, size_t n) {
    r->head_bytes += n;
    if (r->head_bytes <= kMaxHeadBytes) return 0;
    if (r->ctx->state == HTTP_CON_READING_FIRSTLINE)
        fail(r, "bad header lines");
    else
        fail(r, "parse response headers error, code %d", HPE_USER);
    return -1;
}

// Closes the header being collected. llhttp's pieces carry no end mark here, so a header counts as
// ended when the next name starts or the head is complete. Without a value yet it returns at once,
// which keeps a name split into "Conte" and "nt-Length" whole.
void end_header(RespParser *r) {
    if (!r->in_value) return;
    r->headers_dump += r->field + ": " + r->value + " ";
    if (strcasecmp(r->field.c_str(), "Content-Length") == 0) r->has_length = true;
    if (strcasecmp(r->field.c_str(), "Transfer-Encoding") == 0) r->has_encoding = true;
    if (strcasecmp(r->field.c_str(), "Connection") == 0) {
        r->has_connection = true;
        // The whole value must equal "close", in any case; a list such as "keep-alive, close" does
        // not match. If the header is repeated, the last one decides.
        r->connection_close = strcasecmp(r->value.c_str(), "close") == 0;
    }
    r->field.clear();
    r->value.clear();
    r->in_value = false;
}

int on_status(llhttp_t *p, const char *at, size_t n) {
    RespParser *r = parser_of(p);
    r->reason.append(at, n);
    return count_head(r, n);
}

// Accepts 200 and nothing else, so redirects, 204 and interim 1xx answers end the exchange as
// errors.
int on_status_complete(llhttp_t *p) {
    RespParser *r = parser_of(p);
    if (p->status_code != 200) {
        fail(r, "chunked response code: %d, reason: %s", p->status_code, r->reason.c_str());
        return -1;
    }
    r->status_ok = true;
    r->ctx->state = HTTP_CON_READING_HEADERS;
    return 0;
}

int on_header_field(llhttp_t *p, const char *at, size_t n) {
    RespParser *r = parser_of(p);
    end_header(r);
    r->field.append(at, n);
    return count_head(r, n);
}

int on_header_value(llhttp_t *p, const char *at, size_t n) {
    RespParser *r = parser_of(p);
    r->in_value = true;
    r->value.append(at, n);
    return count_head(r, n);
}

// Decides how the body is framed. With Transfer-Encoding it must be chunked, and the length is
// unknown (-1). Otherwise a Connection header is required, and the body size comes from
// Content-Length or is taken as zero.
int on_headers_complete(llhttp_t *p) {
    RespParser *r = parser_of(p);
    ek_ev_http_ctx *ctx = r->ctx;
    end_header(r);
    if (!r->status_ok) {
        fail(r, "bad header lines");
        return -1;
    }
    if (r->has_encoding) {
        // llhttp has already refused a coding stack that does not end in chunked.
        if (!(p->flags & F_CHUNKED)) {
            fail(r, "body length(%d) error", -1);
            return -1;
        }
        ctx->is_chunked = 1;
        ctx->is_close = 1;
        ctx->bytes_to_read = -1;
        ctx->state = HTTP_CON_READING_BODY;
        return 0;
    }
    if (!r->has_connection) {
        fail(r, "connection state not found");
        return -1;
    }
    if (r->has_length) {
        // Refuses an oversized body before any of it is stored: 4096 passes, 4097 fails. The
        // length is 64 bits wide, so the log shows -1 where it would not fit an int.
        if (p->content_length > ctx->resp_max_len) {
            fail(r, "body length(%d) error",
                 p->content_length > INT32_MAX ? -1 : static_cast<int>(p->content_length));
            return -1;
        }
        ctx->bytes_to_read = static_cast<int32_t>(p->content_length);
    } else if (r->connection_close) {
        fail(r, "body length(%d) error", -1);
        return -1;
    } else {
        ctx->bytes_to_read = 0;
    }
    ctx->is_close = 1;
    ctx->state = HTTP_CON_READING_BODY;
    // Returning 1 tells llhttp that no body follows. Without it, a response with neither length
    // nor chunking would be read until the connection closes and would not complete here.
    return ctx->bytes_to_read == 0 ? 1 : 0;
}

int on_body(llhttp_t *p, const char *at, size_t n) {
    RespParser *r = parser_of(p);
    // Chunked bodies announce no total, so the limit is checked again as data arrives: 4000 bytes
    // held plus a piece of 97 makes 4097 and fails.
    if (r->body.size() + n > r->ctx->resp_max_len) {
        fail(r, "body length(%d) error", static_cast<int>(r->body.size() + n));
        return -1;
    }
    r->body.append(at, n);
    r->ctx->read_len = static_cast<uint32_t>(r->body.size());
    return 0;
}

int on_message_complete(llhttp_t *p) {
    RespParser *r = parser_of(p);
    r->complete = true;
    r->ctx->state = HTTP_CON_FINISH;
    // Pausing stops llhttp right at the end of the message, so read_response can tell whether
    // bytes follow it instead of having them parsed as another response.
    return HPE_PAUSED;
}

const llhttp_settings_t &parser_settings() {
    // Static because llhttp keeps a pointer to the settings for as long as a parser is in use.
    static const llhttp_settings_t s = [] {
        llhttp_settings_t v;
        llhttp_settings_init(&v);
        v.on_status = on_status;
        v.on_status_complete = on_status_complete;
        v.on_header_field = on_header_field;
        v.on_header_value = on_header_value;
        v.on_headers_complete = on_headers_complete;
        v.on_body = on_body;
        v.on_message_complete = on_message_complete;
        return v;
    }();
    return s;
}

// Everything the connection holds goes; the caller holds the context lock.
void release(ek_ev_http_ctx *ctx) {
    delete static_cast<RespParser *>(ctx->evreq);
    ctx->evreq = nullptr;
    free(ctx->resp_buffer);
    ctx->resp_buffer = nullptr;
    if (ctx->bev) {
        evutil_socket_t fd = bufferevent_getfd(ctx->bev);
        if (!ctx->is_https && fd >= 0) shutdown(fd, SHUT_WR);
        bufferevent_free(ctx->bev);  // closes the socket
        ctx->bev = nullptr;
    }
    // The TLS bufferevent does not touch the SSL context once freed.
    delete ctx->tls_params;
    ctx->tls_params = nullptr;
    // Last, with release order: an owner that polls the flag without a lock may free the context.
    __atomic_store_n(&ctx->is_finish, uint8_t{1}, __ATOMIC_RELEASE);
}

// Reports once (unless the owner detached) and ends the connection.
void finish(ek_ev_http_ctx *ctx, char *body, int32_t len, int32_t result, bool report) {
    // The callback comes before release because body points into ctx->resp_buffer, which release
    // frees; a receiver that needs the data longer must copy it. It runs with the context lock
    // held, so calling back into functions that take that lock would deadlock on a non-recursive
    // mutex.
    if (report && ctx->resp_cb) ctx->resp_cb(ctx->cb_args, body, len, result);
    release(ctx);
}

// in: what is left unread of the response, or null.
void log_error_state(ek_ev_http_ctx *ctx, struct evbuffer *in) {
    Log_e_limited("http response receive error");
    auto *r = static_cast<RespParser *>(ctx->evreq);
    if (r && !r->headers_dump.empty()) Log_d("%s", r->headers_dump.c_str());
    if (in) {
        size_t n = evbuffer_get_length(in);
        if (n > kErrorDumpBytes) n = kErrorDumpBytes;
        std::string rest(n, '\0');
        // Copies without draining. Bytes that read_response already moved to its own buffer are no
        // longer here, so the dump shows just the unread rest, up to 1023 bytes.
        evbuffer_copyout(in, rest.data(), n);
        Log_d("\n%s", rest.c_str());
    }
}

void fail_connection(ek_ev_http_ctx *ctx, struct evbuffer *in) {
    ctx->state = HTTP_CON_ERROR;
    // Logging has to precede finish, which deletes the parser holding the headers and frees the
    // bufferevent that owns this input buffer.
    log_error_state(ctx, in);
    finish(ctx, nullptr, 0, EK_EV_RESP_CB_OTHER_ERR, true);
}

void read_cb(struct bufferevent *bev, void *arg) {
    auto *ctx = static_cast<ek_ev_http_ctx *>(arg);
    CtxLock guard(ctx);
    // Checked under the lock: while this callback waited for it, another thread may have closed
    // the connection, or a new connect may have put a different bufferevent in the context.
    if (finished(ctx) || ctx->bev != bev) return;
    ek_ev_http::read_response(ctx, bufferevent_get_input(bev));
}

void write_cb(struct bufferevent *, void *) {}

void event_cb(struct bufferevent *bev, short what, void *arg) {
    auto *ctx = static_cast<ek_ev_http_ctx *>(arg);
    CtxLock guard(ctx);
    if (finished(ctx) || ctx->bev != bev) return;
    if (what & BEV_EVENT_CONNECTED) return;
    // A read timeout gets its own result code, so the owner can tell a silent server from a broken
    // connection; the other failures below report EK_EV_RESP_CB_OTHER_ERR.
    if ((what & BEV_EVENT_TIMEOUT) && (what & BEV_EVENT_READING)) {
        Log_e("http response timeout");
        finish(ctx, nullptr, 0, EK_EV_RESP_CB_TIMEOUT, true);
        return;
    }
    struct evbuffer *in = bufferevent_get_input(bev);
    if (what & BEV_EVENT_EOF) {
        // A response cut short is a failure the owner must hear of, not silence until its timeout.
        Log_e("connection closed before the response was complete");
        fail_connection(ctx, in);
        return;
    }
    Log_e("unhandled ev_err_cb exception code: %x", what);
    if (ctx->is_https && ctx->bev) Log_e("tls error -0x%04x", -ek_tls_bufferevent_get_error(ctx->bev));
    fail_connection(ctx, in);
}

}  // namespace

namespace ek_ev_http {

bool start_response(ek_ev_http_ctx *ctx) {
    ctx->resp_max_len = kRespMaxLen;
    auto *r = new (std::nothrow) RespParser;
    if (r == nullptr) return false;
    r->ctx = ctx;
    llhttp_init(&r->parser, HTTP_RESPONSE, &parser_settings());
    // Set after llhttp_init, which clears the parser structure; the callbacks find their
    // RespParser through this pointer.
    r->parser.data = r;
    ctx->evreq = r;
    ctx->state = HTTP_CON_READING_FIRSTLINE;
    return true;
}

// Feeds whatever has arrived to the parser in pieces of up to 2048 bytes. Parser state lives in
// the RespParser, so an incomplete response simply returns and the next read continues from there.
// The caller holds the context lock. After an outcome is reported, the parser and buffers are
// gone.
void read_response(ek_ev_http_ctx *ctx, struct evbuffer *in) {
    if (finished(ctx)) return;
    auto *r = static_cast<RespParser *>(ctx->evreq);
    char buf[2048];
    while (evbuffer_get_length(in) > 0 && !r->complete) {
        int n = evbuffer_remove(in, buf, sizeof(buf));
        if (n <= 0) break;
        llhttp_errno_t err = llhttp_execute(&r->parser, buf, static_cast<size_t>(n));
        if (err == HPE_PAUSED) {
            size_t used = static_cast<size_t>(llhttp_get_error_pos(&r->parser) - buf);
            // Bytes beyond the message, both in buf and still queued. If 2048 were taken and the
            // message ended after 2000, 48 are extra, plus what the evbuffer holds; any extra
            // turns the response into an error.
            size_t extra = static_cast<size_t>(n) - used + evbuffer_get_length(in);
            if (extra > 0) {
                Log_e("receive length error, need %d, now %d", ctx->bytes_to_read,
                      static_cast<int>(r->body.size() + extra));
                ctx->state = HTTP_CON_ERROR;
            }
            break;
        }
        if (err != HPE_OK) {
            if (!r->failed) {
                if (ctx->state == HTTP_CON_READING_FIRSTLINE)
                    Log_e("bad header lines");
                else
                    Log_e("parse response headers error, code %d", static_cast<int>(err));
            }
            ctx->state = HTTP_CON_ERROR;
            break;
        }
    }
    // Callback failures, parser errors and surplus bytes all arrive here as one state, so teardown
    // happens once and outside llhttp_execute.
    if (ctx->state == HTTP_CON_ERROR) {
        fail_connection(ctx, in);
        return;
    }
    if (!r->complete) return;
    // The extra byte holds a terminator for text use. An empty body therefore still gives the
    // callback a non-null pointer with length 0, and malloc matches the free in release.
    ctx->resp_buffer = static_cast<char *>(malloc(r->body.size() + 1));
    if (ctx->resp_buffer == nullptr) {
        Log_e("malloc size %d for response error", static_cast<int>(r->body.size() + 1));
        fail_connection(ctx, in);
        return;
    }
    memcpy(ctx->resp_buffer, r->body.data(), r->body.size());
    ctx->resp_buffer[r->body.size()] = '\0';
    if (!ctx->is_close) Log_w("only support Connection: close");
    finish(ctx, ctx->resp_buffer, static_cast<int32_t>(r->body.size()), EK_EV_RESP_CB_OK, true);
}

}  // namespace ek_ev_http

namespace {

bool wait_connected(int fd, int limit_ms, const char *host, int port) {
    struct pollfd p {
        fd, POLLOUT, 0
    };
    int rc;
    do {
        // A signal restarts the wait with the full limit, not with the remainder.
        rc = poll(&p, 1, limit_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        Log_e("connect timeout fd %d %s", fd, host);
        return false;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // poll also reports a socket writable or in error when the connect has failed, so SO_ERROR
    // gives the real outcome. If poll itself failed, err is still 0 and errno is logged instead.
    if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        Log_e("connect error invalid fd %d %s", fd, strerror(err ? err : errno));
        return false;
    }
    Log_d("connect success to %s:%d fd %d", host, port, fd);
    return true;
}

// Non-blocking TCP connect to the first address that answers within the limit; -1 on failure.
int tcp_connect(const char *host, int port, int limit_ms) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &res) != 0 || res == nullptr) {
        Log_e("getaddrinfo failed(%s:%d)", host, port);
        return -1;
    }
    int fd = -1;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            Log_e("make socket error(%s:%d)", host, port);
            continue;
        }
        if (evutil_make_socket_nonblocking(fd) != 0) {
            Log_e("set socket non block faliled %d", fd);
            close(fd);
            fd = -1;
            continue;
        }
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc == 0) break;
        // After EINTR the connect carries on in the background just as with EINPROGRESS, so both
        // wait for the socket to become writable.
        if (errno == EINPROGRESS || errno == EINTR) {
            Log_w("connect warn: retriable");
            if (wait_connected(fd, limit_ms, host, port)) break;
        } else if (errno == ECONNREFUSED) {
            Log_w("connect warn: refused");
        }
        close(fd);
        // Resetting fd after each failed attempt makes the function return -1 when the list runs
        // out, not a closed descriptor.
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Builds a client context that requires a server certificate verified against ca_crt. The steps
// form a chain in which the first non-zero rc skips the rest and frees everything. The parts point
// at one another, so they stay together in one heap object until release deletes it.
tls_ctx_params *tls_setup(const char *host, const char *ca_crt) {
    auto *t = new (std::nothrow) tls_ctx_params;
    if (t == nullptr) return nullptr;
    int rc = mbedtls_ctr_drbg_seed(&t->ctr_drbg, mbedtls_entropy_func, &t->entropy, nullptr, 0);
    if (rc != 0) {
        Log_e("mbedtls_ctr_drbg_seed failed returned 0x%04x", -rc);
    } else if (ca_crt == nullptr ||
               (rc = mbedtls_x509_crt_parse(&t->ca_cert, reinterpret_cast<const unsigned char *>(ca_crt),
                                            strlen(ca_crt) + 1)) != 0) {
        Log_e("parse ca crt failed returned 0x%04x", -rc);
        // With a null ca_crt, rc is still 0 from the seeding step and would pass for success
        // below.
        rc = rc ? rc : -1;
    } else if ((rc = mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT,
                                                 MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT)) !=
               0) {
        Log_e("mbedtls_ssl_config_defaults failed returned 0x%04x", -rc);
    } else {
        mbedtls_ssl_conf_authmode(&t->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&t->conf, &t->ca_cert, nullptr);
        mbedtls_ssl_conf_rng(&t->conf, mbedtls_ctr_drbg_random, &t->ctr_drbg);
        mbedtls_ssl_conf_read_timeout(&t->conf, 5000);
        if ((rc = mbedtls_ssl_setup(&t->ssl, &t->conf)) != 0) {
            Log_e("mbedtls_ssl_setup failed, return 0x%04x", -rc);
        } else if ((rc = mbedtls_ssl_set_hostname(&t->ssl, host)) != 0) {
            // The host name set here goes into SNI and is also what the server certificate is
            // matched against.
            Log_e("mbedtls_ssl_set_hostname failed, return 0x%04x", -rc);
        }
    }
    if (rc != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

}  // namespace

extern "C" {

// Stores the two pointers, not copies, so the strings must outlive the list's use. A full list is
// left unchanged and 1 is returned: with max 2, the third append fails.
int32_t ek_kvp_append(kvp_root *root, char *key, char *val) {
    if (root == nullptr || root->cnt >= root->max) return 1;
    root->list[root->cnt].key = key;
    root->list[root->cnt].val = val;
    root->cnt++;
    return 0;
}

void ek_kvp_rst(kvp_root *root) {
    if (root) root->cnt = 0;
}

// Uses the URL for scheme, host and port; the path is not sent, as the owner writes the whole
// request itself. A port above zero overrides the URL's. Failure is told by the return value 1,
// without resp_cb, and the context then counts as finished.
int32_t ek_ev_http_connect(struct event_base *base, ek_ev_http_ctx *ctx, int32_t timeout_ms, const char *url,
                           int port, const char *ca_crt, http_resp_cb cb, void *cb_args) {
    if (ctx == nullptr) return 1;
    pthread_mutex_t *lock = ctx->lock;
    // Wipes the context except its lock, so the lock must be null or initialised beforehand, and
    // the context must not hold a live connection, whose pointers would be lost.
    memset(ctx, 0, sizeof(*ctx));
    ctx->lock = lock;
    CtxLock guard(ctx);
    ctx->resp_cb = cb;
    ctx->cb_args = cb_args;
    ctx->state = HTTP_CON_CONNECTING;

    struct evhttp_uri *uri = url ? evhttp_uri_parse(url) : nullptr;
    const char *scheme = uri ? evhttp_uri_get_scheme(uri) : nullptr;
    const char *host = uri ? evhttp_uri_get_host(uri) : nullptr;
    int fd = -1;
    bool ok = false;
    do {
        if (base == nullptr || uri == nullptr) {
            Log_e("malformed url");
            break;
        }
        if (scheme == nullptr || (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "https") != 0)) {
            Log_e("url must be http or https");
            break;
        }
        if (host == nullptr || host[0] == '\0') {
            Log_e("url must have a host");
            break;
        }
        bool https = strcmp(scheme, "https") == 0;
        if (port <= 0) port = evhttp_uri_get_port(uri);
        if (port <= 0) port = strcasecmp(scheme, "https") == 0 ? 443 : 80;
        if (https) {
            ctx->is_https = 1;
            ctx->tls_params = tls_setup(host, ca_crt);
            if (ctx->tls_params == nullptr) break;
        }
        // libevent writes sockets with write(2), plain or TLS: a peer gone must not end the process.
        signal(SIGPIPE, SIG_IGN);
        fd = tcp_connect(host, port, https ? kTlsConnectMs : kPlainConnectMs);
        if (fd < 0) {
            if (https) Log_e("tcp connect failed returned 0x%04x errno: %d", 0x52, errno);
            break;
        }
        const int options =
            BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS;
        ctx->bev = https ? ek_tls_bufferevent_new(base, fd, &ctx->tls_params->ssl, options)
                         : bufferevent_socket_new(base, fd, options);
        if (ctx->bev == nullptr) {
            Log_e("create bufferevent socket error");
            break;
        }
        fd = -1;  // the bufferevent owns it now
        if (timeout_ms != -1) ek_ev_http_set_read_timeout(ctx, static_cast<uint32_t>(timeout_ms));
        // The parser must exist before reading is enabled, because read_cb uses ctx->evreq as soon
        // as data arrives.
        if (!ek_ev_http::start_response(ctx)) break;
        bufferevent_setcb(ctx->bev, read_cb, write_cb, event_cb, ctx);
        bufferevent_enable(ctx->bev, EV_READ);
        ok = true;
    } while (false);
    // scheme and host point into uri, so it is freed after their last use.
    if (uri) evhttp_uri_free(uri);
    if (ok) return 0;
    // Still set only if no bufferevent took the socket over; otherwise release closes it through
    // the bufferevent.
    if (fd >= 0) close(fd);
    release(ctx);
    ctx->state = HTTP_CON_ERROR;
    return 1;
}

// Queues the bytes and returns; libevent copies them, so buf can be reused at once. The loop does
// the writing, and 0 does not mean that the peer has received anything. len must not be negative.
int32_t ek_ev_http_send(ek_ev_http_ctx *ctx, const uint8_t *buf, int32_t len) {
    if (ctx == nullptr) return 1;
    CtxLock guard(ctx);
    if (ctx->bev == nullptr || finished(ctx)) {
        Log_e("http bev:%p is invaild", static_cast<void *>(ctx->bev));
        return 1;
    }
    return bufferevent_write(ctx->bev, buf, static_cast<size_t>(len));
}

int32_t ek_ev_is_finish(ek_ev_http_ctx *ctx) {
    if (ctx == nullptr) return 1;
    // The lock, where there is one, waits out a callback under way: its owner may free it next.
    CtxLock guard(ctx);
    return finished(ctx);
}

// Ends the connection from the owner's side, dropping unsent output and any partial response, and
// resp_cb is not called. Returns 1 if the exchange had already finished.
int32_t ek_ev_http_close(ek_ev_http_ctx *ctx) {
    if (ctx == nullptr) return 1;
    CtxLock guard(ctx);
    if (finished(ctx)) return 1;
    ctx->state = HTTP_CON_FINISH;
    finish(ctx, nullptr, 0, EK_EV_RESP_CB_OK, false);
    return 0;
}

// Takes no lock, since ek_ev_http_connect calls it with the lock held. 2500 ms becomes 2 s and
// 500000 us. A value set before connecting is wiped by connect; writes get no timeout.
void ek_ev_http_set_read_timeout(ek_ev_http_ctx *ctx, uint32_t timeout_ms) {
    if (ctx == nullptr) return;
    ctx->timeout.tv_sec = timeout_ms / 1000;
    ctx->timeout.tv_usec = (timeout_ms % 1000) * 1000;
    if (ctx->bev) bufferevent_set_timeouts(ctx->bev, &ctx->timeout, nullptr);
}

// Returns 1 when more than 8192 bytes wait to be sent: 8192 still gives 0. This is advice to the
// sender, as ek_ev_http_send does not check it. A null or finished context also gives 0, so that
// does not prove that sending will work.
int32_t ek_ev_http_buf_check(ek_ev_http_ctx *ctx) {
    if (ctx == nullptr) return 0;
    CtxLock guard(ctx);
    if (finished(ctx) || ctx->bev == nullptr) return 0;
    if (evbuffer_get_length(bufferevent_get_output(ctx->bev)) > kHighWatermark) {
        Log_w("evbuffer is high watermark, stop send");
        return 1;
    }
    return 0;
}

}  // extern "C"
