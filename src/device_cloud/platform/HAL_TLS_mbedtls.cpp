// TLS adapter: one mbedtls client session per connection over our own
// non-blocking socket layer; peer verified against a CA or authenticated by a PSK.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_internal.h>
#include <mbedtls/x509_crt.h>

#include "hal_mutex_guard.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "platform/tcp_socket.h"

namespace {

constexpr uint32_t kHandshakeWindowMs = 5000;
constexpr uint32_t kSessionReadTimeoutMs = 100;
constexpr uint32_t kSocketIoTimeoutMs = 5000;
constexpr uint32_t kCloseNotifyMs = 500;

constexpr int kPskCiphersuites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA,
                                    MBEDTLS_TLS_PSK_WITH_AES_256_CBC_SHA, 0};

// The session record; its address is the handle.
struct TLSDataParams {
    int fd = -1;
    // mbedtls does not take two calls on one context at once, and the MQTT
    // client reads on one thread while others write: every mbedtls call on
    // the open session holds this lock, and none waits on the socket under it.
    void *lock = nullptr;
    // Set once the handshake is done: from then on the socket layer never
    // waits (want-read/want-write instead), the read and write loops wait
    // for the socket outside the lock.
    bool session_open = false;
    // During the handshake the socket layer waits itself, within these:
    Timer io_deadline{};    // bounds its send waits
    Timer read_deadline{};  // bounds its receive waits: mbedtls asks again while a record is incomplete,
                            // so a peer trickling bytes would otherwise hold a read for ever
    // The open session's reads ahead: mbedtls asks for a record header, then its
    // body, one receive each; small records (acknowledgements) come in runs, so
    // one receive takes in as many as are there. The reader receives into it
    // outside `lock` (writers would wait behind the receive), only while it is
    // empty; its counts are guarded by `lock`.
    unsigned char ahead[2048];
    size_t ahead_pos = 0;
    size_t ahead_len = 0;
    int ahead_end = 1;  // 1 while open; else what mbedtls gets once ahead is empty (0: peer closed)
    // Deciphered bytes not yet handed out: an MQTT reader asks for one byte,
    // then one, then the rest, and each mbedtls call takes `lock`, which the
    // writers want too. One call under the lock takes in the run of records
    // already here; the reader's next asks come from here. Guarded by
    // `read_lock`, which only readers take; a read error met after some
    // bytes waits here until those are handed out.
    void *read_lock = nullptr;
    unsigned char plain[1024];
    size_t plain_pos = 0;
    size_t plain_len = 0;
    int plain_error = 0;
    // The open session's records on their way out: mbedtls hands them over
    // under `lock` and they are sent after it is released, so a thread that
    // reads the session never waits behind a send (on loopback a send carries
    // the peer's whole receive, its wake-up included). `out_len` is guarded by
    // `lock`; the staged bytes leave only under `send_lock`, in order.
    unsigned char out[4096];
    size_t out_len = 0;
    void *send_lock = nullptr;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca_cert;

    TLSDataParams() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctr_drbg);
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&ca_cert);
        lock = HAL_MutexCreate();
        send_lock = HAL_MutexCreate();
        read_lock = HAL_MutexCreate();
    }
    ~TLSDataParams() {
        if (fd >= 0) close(fd);
        if (lock) HAL_MutexDestroy(lock);
        if (send_lock) HAL_MutexDestroy(send_lock);
        if (read_lock) HAL_MutexDestroy(read_lock);
        mbedtls_x509_crt_free(&ca_cert);
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&ctr_drbg);
        mbedtls_entropy_free(&entropy);
    }
    TLSDataParams(const TLSDataParams &) = delete;
    TLSDataParams &operator=(const TLSDataParams &) = delete;
};

void free_record(TLSDataParams *p);

TLSDataParams *new_record() {
    void *mem = HAL_Malloc(sizeof(TLSDataParams));
    TLSDataParams *p = mem ? new (mem) TLSDataParams() : nullptr;
    if (p && (!p->lock || !p->send_lock || !p->read_lock)) {
        free_record(p);
        return nullptr;
    }
    return p;
}

void free_record(TLSDataParams *p) {
    if (!p) return;
    p->~TLSDataParams();
    HAL_Free(p);
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_write_range(void *addr, unsigned long size);
#endif

// One call of mbedtls on the open session, under its lock. mbedtls is built
// without ThreadSanitizer, which therefore cannot see what a call does to the
// context: in such a build each call is declared a write of all of it.
template <typename Call>
int on_session(TLSDataParams *p, Call call) {
    HalMutexGuard lock(p->lock);
#if defined(__SANITIZE_THREAD__)
    __tsan_write_range(&p->ssl, sizeof(p->ssl));
#endif
    return call(&p->ssl);
}

// ---- socket layer below mbedtls (results are mbedtls codes) ----

int send_error_code(int err) {
    return (err == EPIPE || err == ECONNRESET) ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int recv_error_code(int err) {
    return (err == EPIPE || err == ECONNRESET) ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

// One non-blocking send: the count sent, want-write, or a send error.
int send_once(int fd, const unsigned char *buf, size_t len) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return n > 0 ? static_cast<int>(n) : MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    Log_e("send fail: %s", strerror(errno));
    return send_error_code(errno);
}

// One non-blocking receive: the count received, 0 when the peer closed,
// want-read, or a receive error.
int recv_once(int fd, unsigned char *buf, size_t len) {
    const ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    Log_e("recv error: %s", strerror(errno));
    return recv_error_code(errno);
}

// The open session's socket layer, under `lock`: records are staged for
// send_staged. A record larger than the stage, with nothing staged before
// it, goes straight out (one try, no wait: the caller waits outside the lock).
int session_send(TLSDataParams *p, const unsigned char *buf, size_t len) {
    if (p->out_len == 0 && len > sizeof(p->out)) return send_once(p->fd, buf, len);
    const size_t n = std::min(len, sizeof(p->out) - p->out_len);
    if (n == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    memcpy(p->out + p->out_len, buf, n);
    p->out_len += n;
    return static_cast<int>(n);
}

int session_recv(TLSDataParams *p, unsigned char *buf, size_t len) {
    if (p->ahead_pos == p->ahead_len) {
        if (p->ahead_end != 1) {
            // The end the last receive met, in its turn after the bytes before it.
            if (p->ahead_end == 0) Log_e("connection is closed by server");
            return p->ahead_end;
        }
        // A request as large as the buffer (a large record) goes straight in;
        // small ones wait for the reader to take in what is there outside the lock.
        if (len < sizeof(p->ahead)) return MBEDTLS_ERR_SSL_WANT_READ;
        const int n = recv_once(p->fd, buf, len);
        if (n == 0) Log_e("connection is closed by server");
        return n;
    }
    const size_t n = std::min(len, p->ahead_len - p->ahead_pos);
    memcpy(buf, p->ahead + p->ahead_pos, n);
    p->ahead_pos += n;
    return static_cast<int>(n);
}

// Takes in what the socket holds, outside `lock`, so that writers never wait
// behind a receive: true when there is something new for mbedtls (bytes or the
// end of the stream), false when the socket had nothing. Readers only, under
// `read_lock`; the read-ahead is empty (mbedtls asked for more), and only
// readers fill it.
bool take_in(TLSDataParams *p) {
    {
        HalMutexGuard lock(p->lock);
        if (p->ahead_pos < p->ahead_len || p->ahead_end != 1) return true;
    }
    const int n = recv_once(p->fd, p->ahead, sizeof(p->ahead));
    if (n == MBEDTLS_ERR_SSL_WANT_READ) return false;
    HalMutexGuard lock(p->lock);
    if (n > 0) {
        p->ahead_pos = 0;
        p->ahead_len = static_cast<size_t>(n);
    } else {
        p->ahead_end = n;
    }
    return true;
}

int net_send(void *ctx, const unsigned char *buf, size_t len) {
    auto *p = static_cast<TLSDataParams *>(ctx);
    if (p->fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    if (p->session_open) return session_send(p, buf, len);
    Timer timer;
    HAL_Timer_countdown_ms(&timer, std::min(kSocketIoTimeoutMs, HAL_Timer_left_ms(&p->io_deadline)));
    size_t sent = 0;
    int sys_err = 0;
    switch (nubra_net::send_until(p->fd, buf, len, &timer, &sent, &sys_err)) {
        case nubra_net::IoEnd::kWaitFailed:
            return MBEDTLS_ERR_NET_SEND_FAILED;
        case nubra_net::IoEnd::kFailed:
            return send_error_code(sys_err);
        default:
            // Nothing moved in time: let the caller's own deadline decide.
            return sent > 0 ? static_cast<int>(sent) : MBEDTLS_ERR_SSL_WANT_WRITE;
    }
}

int net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout) {
    auto *p = static_cast<TLSDataParams *>(ctx);
    if (p->fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    if (p->session_open) return session_recv(p, buf, len);
    Timer timer;
    HAL_Timer_countdown_ms(
        &timer, std::min(timeout ? timeout : kSocketIoTimeoutMs, HAL_Timer_left_ms(&p->read_deadline)));
    size_t got = 0;
    int sys_err = 0;
    int code = MBEDTLS_ERR_SSL_TIMEOUT;
    switch (nubra_net::recv_until(p->fd, buf, len, &timer, &got, &sys_err)) {
        case nubra_net::IoEnd::kClosed:
            Log_e("connection is closed by server");
            code = 0;
            break;
        case nubra_net::IoEnd::kWaitFailed:
            code = MBEDTLS_ERR_NET_RECV_FAILED;
            break;
        case nubra_net::IoEnd::kFailed:
            code = recv_error_code(sys_err);
            break;
        default:
            break;
    }
    if (got > 0) {
        if (got < len)
            Log_w("receive len %x expect len %d time %d %ld", static_cast<unsigned>(got),
                  static_cast<int>(len), static_cast<int>(timeout),
                  static_cast<long>(HAL_Timer_left_ms(&timer)));
        return static_cast<int>(got);
    }
    return code;
}

int net_recv(void *ctx, unsigned char *buf, size_t len) {
    return net_recv_timeout(ctx, buf, len, kSocketIoTimeoutMs);
}

// Any flag left here fails the handshake (verification is required), so the
// handshake reports the verification error rather than a fatal one.
int verify_cb(void *, mbedtls_x509_crt *, int depth, uint32_t *flags) {
    if (*flags != 0)
        Log_e("certificate verification failed at depth %d, flags 0x%x", depth,
              static_cast<unsigned>(*flags));
    return 0;
}

void set_read_timeout(TLSDataParams *p, uint32_t ms) {
    // 0 means "wait for ever" to mbedtls.
    mbedtls_ssl_conf_read_timeout(&p->conf, ms == 0 ? 1 : ms);
}

int setup_session(TLSDataParams *p, const TLSConnectParams *params, const char *host, bool verbose) {
    int ret = mbedtls_ctr_drbg_seed(&p->ctr_drbg, mbedtls_entropy_func, &p->entropy, nullptr, 0);
    if (ret != 0) {
        Log_e("mbedtls_ctr_drbg_seed failed returned 0x%04x", -ret);
        return NUBRA_ERR_SSL_INIT;
    }
    if (params->ca_crt != nullptr) {
        ret = mbedtls_x509_crt_parse(&p->ca_cert, reinterpret_cast<const unsigned char *>(params->ca_crt),
                                     static_cast<size_t>(params->ca_crt_len) + 1);
        if (ret != 0) {
            Log_e("parse ca crt failed returned 0x%04x", -ret);
            return NUBRA_ERR_SSL_CERT;
        }
    }
    if (params->psk != nullptr) {
        ret = mbedtls_ssl_conf_psk(&p->conf, params->psk, params->psk_length,
                                   reinterpret_cast<const unsigned char *>(params->psk_id),
                                   strnlen(params->psk_id, sizeof(params->psk_id)));
        if (ret != 0) {
            Log_e("mbedtls_ssl_conf_psk fail: 0x%x", -ret);
            return NUBRA_ERR_SSL_INIT;
        }
    }
    if (verbose) Log_d("Setting up the SSL/TLS structure...");
    ret = mbedtls_ssl_config_defaults(&p->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        Log_e("mbedtls_ssl_config_defaults failed returned 0x%04x", -ret);
        return NUBRA_ERR_SSL_INIT;
    }
    mbedtls_ssl_conf_authmode(&p->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_verify(&p->conf, verify_cb, nullptr);
    mbedtls_ssl_conf_rng(&p->conf, mbedtls_ctr_drbg_random, &p->ctr_drbg);
    mbedtls_ssl_conf_ca_chain(&p->conf, &p->ca_cert, nullptr);
    set_read_timeout(p, params->timeout_ms);
    if (params->psk != nullptr) mbedtls_ssl_conf_ciphersuites(&p->conf, kPskCiphersuites);
    ret = mbedtls_ssl_setup(&p->ssl, &p->conf);
    if (ret != 0) {
        Log_e("mbedtls_ssl_setup failed returned 0x%04x", -ret);
        return NUBRA_ERR_SSL_INIT;
    }
    ret = mbedtls_ssl_set_hostname(&p->ssl, host);
    if (ret != 0) {
        Log_e("mbedtls_ssl_set_hostname failed returned 0x%04x", -ret);
        return NUBRA_ERR_SSL_INIT;
    }
    mbedtls_ssl_set_bio(&p->ssl, p, net_send, net_recv, net_recv_timeout);
    return 0;
}

// Runs the handshake to its end within the window; an unfinished handshake fails.
int handshake(TLSDataParams *p, uint32_t read_timeout_ms) {
    Timer window;
    HAL_Timer_countdown_ms(&window, kHandshakeWindowMs);
    p->io_deadline = window;
    for (;;) {
        uint32_t left = HAL_Timer_left_ms(&window);
        const uint32_t step_ms = read_timeout_ms ? std::min(read_timeout_ms, left) : left;
        set_read_timeout(p, step_ms);
        HAL_Timer_countdown_ms(&p->read_deadline, step_ms);
        int ret = mbedtls_ssl_handshake(&p->ssl);
        if (ret == 0) return 0;
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            Log_e("mbedtls_ssl_handshake failed returned 0x%04x", -ret);
            if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
                Log_e("Unable to verify the server's certificate");
            return NUBRA_ERR_SSL_CONNECT;
        }
        if (HAL_Timer_expired(&window) || nubra_net::thread_cancelled()) {
            Log_e("mbedtls_ssl_handshake not finished within %u ms",
                  static_cast<unsigned>(kHandshakeWindowMs));
            return NUBRA_ERR_SSL_CONNECT_TIMEOUT;
        }
        HAL_SleepMs(2);
    }
}

// Waits for the session's socket outside the lock until the timer runs out:
// 1 ready, 0 timed out, <0 a wait error (errno set).
int wait_socket(TLSDataParams *p, short events, Timer *timer) {
    return nubra_net::wait_until(p->fd, events, timer);
}

// Sends the staged records, outside `lock`, before the timer runs out: 0 when
// none is left, want-write when the time ran out first, or a send error.
// Whoever holds `send_lock` is the only one to take bytes off the stage, so
// they leave in the order mbedtls made them.
int send_staged(TLSDataParams *p, Timer *timer) {
    HalMutexGuard sending(p->send_lock);
    size_t staged;
    {
        HalMutexGuard lock(p->lock);
        staged = p->out_len;
    }
    while (staged > 0) {
        // Bytes before out_len stay put while we hold send_lock: only appends happen meanwhile.
        const int n = send_once(p->fd, p->out, staged);
        if (n > 0) {
            HalMutexGuard lock(p->lock);
            memmove(p->out, p->out + n, p->out_len - static_cast<size_t>(n));
            p->out_len -= static_cast<size_t>(n);
            staged = p->out_len;
            continue;
        }
        if (n != MBEDTLS_ERR_SSL_WANT_WRITE) return n;
        const int rc = HAL_Timer_expired(timer) ? 0 : wait_socket(p, POLLOUT, timer);
        if (rc == 0) {
            Log_e("select-write timeout %d", p->fd);
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        }
        if (rc < 0) {
            Log_e("select-write fail: %s", strerror(errno));
            return MBEDTLS_ERR_NET_SEND_FAILED;
        }
        HalMutexGuard lock(p->lock);
        staged = p->out_len;
    }
    return 0;
}

// Whether mbedtls can hand out more without a receive: the rest of a record,
// or records (whole or begun) already taken off the socket. Under `lock`.
bool session_has_more(TLSDataParams *p, mbedtls_ssl_context *ssl) {
    return mbedtls_ssl_get_bytes_avail(ssl) > 0 || mbedtls_ssl_check_pending(ssl) ||
           p->ahead_pos < p->ahead_len || p->ahead_end != 1;
}

// One turn of mbedtls for a reader that wants `want` bytes: into `data` when
// that is at least as large as the deciphered store, else into the empty
// store, taking in all that is there without another receive. The count, or
// an mbedtls code. Under `read_lock`.
int read_session(TLSDataParams *p, unsigned char *data, size_t want, bool *made_record) {
    if (p->plain_error != 0) {
        const int e = p->plain_error;
        p->plain_error = 0;
        return e;
    }
    return on_session(p, [&](mbedtls_ssl_context *ssl) {
        const size_t before = p->out_len;
        int r;
        if (want >= sizeof(p->plain)) {
            r = mbedtls_ssl_read(ssl, data, want);
        } else {
            size_t filled = 0;
            do {
                r = mbedtls_ssl_read(ssl, p->plain + filled, sizeof(p->plain) - filled);
                if (r > 0) filled += static_cast<size_t>(r);
            } while (r > 0 && filled < sizeof(p->plain) && session_has_more(p, ssl));
            if (filled > 0) {
                if (r <= 0 && r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE &&
                    r != MBEDTLS_ERR_SSL_TIMEOUT)
                    p->plain_error = r;  // after the bytes before it
                p->plain_pos = 0;
                p->plain_len = filled;
                r = 0;
            }
        }
        *made_record = p->out_len > before;
        return r;
    });
}

// An orderly end after the close notification: half-close, so what was sent
// goes out ahead of our FIN, then take in (and drop) what the peer still
// sends until it closes too or the timer runs out. Closing with unread bytes
// would reset the connection and can throw away what was sent last.
void drain_until_peer_closes(TLSDataParams *p, Timer *timer) {
    if (p->fd < 0 || shutdown(p->fd, SHUT_WR) != 0) return;
    unsigned char sink[512];
    while (wait_socket(p, POLLIN, timer) > 0) {
        ssize_t n = recv(p->fd, sink, sizeof(sink), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

}  // namespace

extern "C" {

uintptr_t HAL_TLS_Connect(TLSConnectParams *params, const char *host, int port) {
    if (params == nullptr || host == nullptr || port <= 0 || port > 65535) {
        Log_e("Invalid argument, %s = %p", "pConnectParams", static_cast<void *>(params));
        return 0;
    }
    TLSDataParams *p = new_record();
    if (p == nullptr) {
        Log_e("malloc TLS session record failed");
        return 0;
    }
    const bool verbose = port != 80 && port != 443;
    if (setup_session(p, params, host, verbose) != 0) {
        free_record(p);
        return 0;
    }
    if (verbose) {
        Log_d("Performing the SSL/TLS handshake...");
        Log_d("Connecting to /%s/%d...", host, port);
    }
    const uint32_t connect_s = std::max<uint32_t>(3 * (params->timeout_ms / 1000), 10);
    int err = 0;
    p->fd = nubra_net::open_connection(host, static_cast<uint16_t>(port), AF_INET, connect_s * 1000, &err);
    if (p->fd < 0) {
        Log_e("tcp connect failed returned 0x%04x errno: %d", -err, errno);
        free_record(p);
        return 0;
    }
    if (handshake(p, params->timeout_ms) != 0) {
        free_record(p);
        return 0;
    }
    uint32_t flags = mbedtls_ssl_get_verify_result(&p->ssl);
    if (flags != 0) {
        Log_e("mbedtls_ssl_get_verify_result failed returned 0x%04x", static_cast<unsigned>(flags));
        free_record(p);
        return 0;
    }
    set_read_timeout(p, kSessionReadTimeoutMs);
    p->session_open = true;
    if (verbose) Log_d("connected with /%s/%d...", host, port);
    return reinterpret_cast<uintptr_t>(p);
}

void HAL_TLS_Disconnect(uintptr_t handle) {
    if (handle == 0) {
        Log_d("handle is NULL");
        return;
    }
    auto *p = reinterpret_cast<TLSDataParams *>(handle);
    Timer timer;
    HAL_Timer_countdown_ms(&timer, kCloseNotifyMs);
    int ret;
    for (;;) {
        ret = on_session(p, mbedtls_ssl_close_notify);
        // What is staged (the notification among it) goes out before the half-close.
        const int sent = send_staged(p, &timer);
        if ((ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) || sent != 0 ||
            HAL_Timer_expired(&timer))
            break;
        HAL_SleepMs(2);
    }
    drain_until_peer_closes(p, &timer);
    free_record(p);
}

int HAL_TLS_Write(uintptr_t handle, unsigned char *data, size_t totalLen, uint32_t timeout_ms,
                  size_t *written_len) {
    size_t written = 0;
    if (handle == 0) {
        if (written_len) *written_len = 0;
        return NUBRA_ERR_SSL_WRITE;
    }
    auto *p = reinterpret_cast<TLSDataParams *>(handle);
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    // A record that an earlier write left half sent (it timed out) goes out
    // first: mbedtls expects the same call again and would take this write's
    // bytes for that record's, reporting them written though never sent.
    bool earlier_record = true;
    while (written < totalLen) {
        size_t staged = 0;
        bool finishing = false;
        int ret = on_session(p, [&](mbedtls_ssl_context *ssl) {
            int r;
            if (earlier_record && ssl->out_left > 0) {
                finishing = true;
                r = mbedtls_ssl_flush_output(ssl);
            } else {
                earlier_record = false;
                r = mbedtls_ssl_write(ssl, data + written, totalLen - written);
            }
            staged = p->out_len;
            return r;
        });
        if (staged > 0) {
            // Bytes count as written once their records are on the socket.
            const int sent = send_staged(p, &timer);
            if (sent == MBEDTLS_ERR_SSL_WANT_WRITE) break;
            if (sent != 0) ret = sent;
        }
        if (finishing && ret == 0) continue;
        if (ret > 0) {
            written += static_cast<size_t>(ret);
            continue;
        }
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            Log_e("HAL_TLS_write failed 0x%04x", static_cast<unsigned>(-ret));
            if (written_len) *written_len = written;
            return NUBRA_ERR_SSL_WRITE;
        }
        if (staged > 0) continue;  // the stage was full: it has room again
        if (HAL_Timer_expired(&timer)) break;
        const int rc = wait_socket(p, ret == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, &timer);
        if (rc == 0) Log_e("select-write timeout %d", p->fd);
        if (rc < 0) Log_e("select-write fail: %s", strerror(errno));
    }
    if (written_len) *written_len = written;
    return written < totalLen ? NUBRA_ERR_SSL_WRITE_TIMEOUT : 0;
}

int HAL_TLS_Read(uintptr_t handle, unsigned char *data, size_t totalLen, uint32_t timeout_ms,
                 size_t *read_len) {
    size_t got = 0;
    if (handle == 0) {
        if (read_len) *read_len = 0;
        return NUBRA_ERR_SSL_READ;
    }
    auto *p = reinterpret_cast<TLSDataParams *>(handle);
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    HalMutexGuard reading(p->read_lock);
    while (got < totalLen) {
        if (p->plain_pos < p->plain_len) {
            const size_t n = std::min(totalLen - got, p->plain_len - p->plain_pos);
            memcpy(data + got, p->plain + p->plain_pos, n);
            p->plain_pos += n;
            got += n;
            continue;
        }
        bool made_record = false;
        int ret = read_session(p, data + got, totalLen - got, &made_record);
        // A read can make a record to send (an alert): it leaves now, in its
        // turn. Records a writer staged are that writer's to send.
        if (made_record) send_staged(p, &timer);
        if (ret > 0) {
            got += static_cast<size_t>(ret);
            continue;
        }
        if (ret == 0 && p->plain_pos < p->plain_len) continue;
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE &&
            ret != MBEDTLS_ERR_SSL_TIMEOUT) {
            Log_e("cloud_iot_network_tls_read failed: 0x%04x", static_cast<unsigned>(-ret));
            if (read_len) *read_len = got;
            return NUBRA_ERR_SSL_READ;
        }
        if (ret == MBEDTLS_ERR_SSL_WANT_READ && take_in(p)) continue;
        if (HAL_Timer_expired(&timer)) break;
        // mbedtls holds nothing more to hand out, nor does the socket: wait for it.
        if (wait_socket(p, ret == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN, &timer) < 0) {
            Log_e("select-recv error: %s", strerror(errno));
            if (read_len) *read_len = got;
            return NUBRA_ERR_SSL_READ;
        }
    }
    if (read_len) *read_len = got;
    if (got == totalLen) return 0;
    return got > 0 ? NUBRA_ERR_SSL_READ_TIMEOUT : NUBRA_ERR_SSL_NOTHING_TO_READ;
}

int HAL_TLS_WaitReadableOrWake(uintptr_t handle, uintptr_t wake, uint32_t timeout_ms) {
    if (handle == 0) return NUBRA_ERR_INVAL;
    auto *p = reinterpret_cast<TLSDataParams *>(handle);
    // Records already taken off the socket are invisible to poll.
    {
        HalMutexGuard reading(p->read_lock);
        if (p->plain_pos < p->plain_len || p->plain_error != 0) return 1;
    }
    if (on_session(p, [p](mbedtls_ssl_context *ssl) { return session_has_more(p, ssl); })) return 1;
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    const int rc = nubra_net::wait_until_or_woken(p->fd, POLLIN, nubra_net::wake_fd_of(wake), &timer);
    return rc < 0 ? NUBRA_ERR_FAILURE : rc;
}

int HAL_TLS_WaitReadable(uintptr_t handle, uint32_t timeout_ms) {
    return HAL_TLS_WaitReadableOrWake(handle, 0, timeout_ms);
}

}  // extern "C"
