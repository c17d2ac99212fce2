// mbedtls as a bufferevent filter over a socket bufferevent. The record layer reads
// ciphertext from the socket's input evbuffer and appends ciphertext to its output evbuffer;
// the filter callbacks run under the filter's lock, so reads and writes of one SSL context
// never run at once even when the caller writes from another thread.
#include "ekora/evtls/tls_bufferevent.h"

#include <string.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/bufferevent.h>

namespace {

// Ciphertext queued on the socket beyond which encryption waits for the socket to drain.
constexpr size_t kMaxPendingCipher = 64 * 1024;
// Plaintext taken from the output buffer per record.
constexpr size_t kWriteChunk = 16 * 1024;

struct TlsFilter {
    mbedtls_ssl_context *ssl = nullptr;
    struct bufferevent *underlying = nullptr;
    struct bufferevent *bev = nullptr;
    bool handshake_done = false;
    bool failed = false;
    int last_error = 0;
};

std::mutex sg_registry_lock;
std::unordered_map<const struct bufferevent *, TlsFilter *> sg_registry;

TlsFilter *lookup(const struct bufferevent *bev) {
    std::lock_guard<std::mutex> guard(sg_registry_lock);
    auto it = sg_registry.find(bev);
    return it == sg_registry.end() ? nullptr : it->second;
}

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
    auto *f = static_cast<TlsFilter *>(ctx);
    if (evbuffer_add(bufferevent_get_output(f->underlying), buf, len) != 0)
        return MBEDTLS_ERR_SSL_ALLOC_FAILED;
    return static_cast<int>(len);
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
    auto *f = static_cast<TlsFilter *>(ctx);
    struct evbuffer *in = bufferevent_get_input(f->underlying);
    if (evbuffer_get_length(in) == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    int n = evbuffer_remove(in, buf, len);
    return n > 0 ? n : MBEDTLS_ERR_SSL_WANT_READ;
}

// Reported later from the loop, never from inside a filter callback, so a callback that frees
// the bufferevent does not pull it away under the filter.
void report(TlsFilter *f, short what) {
    bufferevent_trigger_event(f->bev, what, BEV_TRIG_DEFER_CALLBACKS);
}

void fail(TlsFilter *f, int err, short direction) {
    if (f->failed) return;
    f->failed = true;
    f->last_error = err;
    report(f, static_cast<short>(BEV_EVENT_ERROR | direction));
}

// One handshake step; true once finished.
bool step_handshake(TlsFilter *f) {
    if (f->handshake_done) return true;
    int rc = mbedtls_ssl_handshake(f->ssl);
    if (rc == 0) {
        f->handshake_done = true;
        report(f, BEV_EVENT_CONNECTED);
        return true;
    }
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) fail(f, rc, BEV_EVENT_READING);
    return false;
}

enum bufferevent_filter_result filter_in(struct evbuffer *, struct evbuffer *dst, ev_ssize_t,
                                         enum bufferevent_flush_mode, void *ctx) {
    auto *f = static_cast<TlsFilter *>(ctx);
    if (f->failed) return BEV_ERROR;
    if (!f->handshake_done) {
        if (!step_handshake(f)) return f->failed ? BEV_ERROR : BEV_NEED_MORE;
        // Data the caller wrote during the handshake goes out now.
        bufferevent_flush(f->bev, EV_WRITE, BEV_NORMAL);
    }
    bool produced = false;
    for (;;) {
        struct evbuffer_iovec vec;
        if (evbuffer_reserve_space(dst, kWriteChunk, &vec, 1) < 1) {
            fail(f, MBEDTLS_ERR_SSL_ALLOC_FAILED, BEV_EVENT_READING);
            return BEV_ERROR;
        }
        int rc = mbedtls_ssl_read(f->ssl, static_cast<unsigned char *>(vec.iov_base), vec.iov_len);
        if (rc > 0) {
            vec.iov_len = static_cast<size_t>(rc);
            evbuffer_commit_space(dst, &vec, 1);
            produced = true;
            continue;
        }
        evbuffer_commit_space(dst, &vec, 0);
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) break;
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            if (!f->failed) {
                f->failed = true;  // nothing more is read or written on this session
                report(f, BEV_EVENT_EOF | BEV_EVENT_READING);
            }
            break;
        }
        fail(f, rc, BEV_EVENT_READING);
        return BEV_ERROR;
    }
    return produced ? BEV_OK : BEV_NEED_MORE;
}

enum bufferevent_filter_result filter_out(struct evbuffer *src, struct evbuffer *dst, ev_ssize_t,
                                          enum bufferevent_flush_mode, void *ctx) {
    auto *f = static_cast<TlsFilter *>(ctx);
    if (f->failed) return BEV_ERROR;
    if (!f->handshake_done) return BEV_NEED_MORE;
    bool produced = false;
    while (evbuffer_get_length(src) > 0 && evbuffer_get_length(dst) < kMaxPendingCipher) {
        size_t n = evbuffer_get_length(src);
        if (n > kWriteChunk) n = kWriteChunk;
        unsigned char *data = evbuffer_pullup(src, static_cast<ev_ssize_t>(n));
        if (data == nullptr) {
            fail(f, MBEDTLS_ERR_SSL_ALLOC_FAILED, BEV_EVENT_WRITING);
            return BEV_ERROR;
        }
        int rc = mbedtls_ssl_write(f->ssl, data, n);
        if (rc > 0) {
            evbuffer_drain(src, static_cast<size_t>(rc));
            produced = true;
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) break;
        fail(f, rc, BEV_EVENT_WRITING);
        return BEV_ERROR;
    }
    // More waits: the filter asks again when the socket has drained.
    if (evbuffer_get_length(src) > 0) return BEV_NEED_MORE;
    return produced ? BEV_OK : BEV_NEED_MORE;
}

void free_filter(void *ctx) {
    auto *f = static_cast<TlsFilter *>(ctx);
    {
        std::lock_guard<std::mutex> guard(sg_registry_lock);
        auto it = sg_registry.find(f->bev);
        if (it != sg_registry.end() && it->second == f) sg_registry.erase(it);
    }
    delete f;
}

}  // namespace

extern "C" {

struct bufferevent *ek_tls_bufferevent_new(struct event_base *base, evutil_socket_t fd,
                                           mbedtls_ssl_context *ssl, int options) {
    if (base == nullptr || ssl == nullptr || fd < 0) return nullptr;
    auto *f = new (std::nothrow) TlsFilter;
    if (f == nullptr) return nullptr;
    f->ssl = ssl;
    // The filter and the socket have a lock each. The filter takes its own and then the
    // socket's (writing ciphertext); the socket's callbacks into the filter therefore run
    // deferred and unlocked, so the loop never holds the socket's lock while it waits for the
    // filter's. The filter's options decide how the caller is called back.
    int socket_options = options & (BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
    if (options & BEV_OPT_THREADSAFE) socket_options |= BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS;
    f->underlying = bufferevent_socket_new(base, fd, socket_options);
    if (f->underlying == nullptr) {
        delete f;
        return nullptr;
    }
    mbedtls_ssl_set_bio(ssl, f, bio_send, bio_recv, nullptr);
    f->bev = bufferevent_filter_new(f->underlying, filter_in, filter_out, options | BEV_OPT_CLOSE_ON_FREE,
                                    free_filter, f);
    if (f->bev == nullptr) {
        // Keep the socket open as promised: drop CLOSE_ON_FREE's effect by detaching the fd.
        bufferevent_setfd(f->underlying, -1);
        bufferevent_free(f->underlying);
        delete f;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(sg_registry_lock);
        sg_registry[f->bev] = f;
    }
    bufferevent_lock(f->bev);
    // The first flight (ClientHello) goes onto the socket's output now.
    step_handshake(f);
    bufferevent_unlock(f->bev);
    bufferevent_enable(f->bev, EV_READ | EV_WRITE);
    return f->bev;
}

mbedtls_ssl_context *ek_tls_bufferevent_get_ssl(struct bufferevent *bev) {
    TlsFilter *f = lookup(bev);
    return f ? f->ssl : nullptr;
}

int ek_tls_bufferevent_get_error(struct bufferevent *bev) {
    TlsFilter *f = lookup(bev);
    if (f == nullptr) return 0;
    bufferevent_lock(bev);
    int err = f->last_error;
    bufferevent_unlock(bev);
    return err;
}

int ek_tls_bufferevent_is_connected(struct bufferevent *bev) {
    TlsFilter *f = lookup(bev);
    if (f == nullptr) return 0;
    bufferevent_lock(bev);
    int done = f->handshake_done ? 1 : 0;
    bufferevent_unlock(bev);
    return done;
}

}  // extern "C"
