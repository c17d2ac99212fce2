#include "http/tcp.h"

#include <arpa/inet.h>
#include <ekora/evtls/tls_bufferevent.h>
#include <event2/bufferevent.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/ca_store.h"
#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "http/limits.h"
#include "http/message.h"
#include "http/resolver.h"
#include "http/tcp_path.h"
#include "net/address.h"

namespace p2p {
namespace http {
namespace tcp {

struct Tls {
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_ssl_context ssl;
    Tls() {
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        mbedtls_ssl_init(&ssl);
    }
    ~Tls() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    int setup(const std::string &host) {
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                  reinterpret_cast<const unsigned char *>(host.data()), host.size()) != 0)
            return -1;
        if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return -1;
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf, CaCertsStore::instance().certs(), nullptr);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        if (mbedtls_ssl_setup(&ssl, &conf) != 0) return -1;
        return mbedtls_ssl_set_hostname(&ssl, host.c_str()) == 0 ? 0 : -1;
    }
};

thread_local ConnPools *kPools = nullptr;

namespace {

thread_local evdns_base *kDnsBase = nullptr;
thread_local Resolver *kResolverState = nullptr;
// Marks a lookup whose ticket is not known yet.
constexpr uint64_t kResolvingNow = ~uint64_t(0);
thread_local Listener *kListener = nullptr;
thread_local uint16_t kListenPort = 0;

constexpr int kReceiveBuffer = 1048576;
// What a refused request's connection still reads (and drops) before its close.
constexpr size_t kMaxDiscarded = 1 << 20;

void raiseReceiveBuffer(int fd) {
    if (fd < 0) return;
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size < kReceiveBuffer) {
        size = kReceiveBuffer;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

bool carriesClose(const IEntity *e) {
    const std::string *c = e ? e->header("Connection") : nullptr;
    return c && (*c == "close" || *c == "Close");
}

// The descriptor number from which an accepted connection would leave too few descriptors
// to the rest of the process (its cloud session, uploads, files): an eighth of the limit, 8
// to 64 of them, stays free. Descriptors are handed out lowest first, so the number of a new
// one tells how many are open.
int descriptorCeiling() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 30))
        return 1 << 30;
    const int soft = static_cast<int>(rl.rlim_cur);
    return soft - std::min(64, std::max(8, soft / 8));
}

// The address of a peer without its port: what its share of the listener is counted by.
std::string hostOf(const sockaddr *sa, int len) {
    char text[INET6_ADDRSTRLEN] = "";
    if (sa && sa->sa_family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in)))
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else if (sa && sa->sa_family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6)))
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

void init() {
    if (!kPools) kPools = ConnPools::create();
}

void destroy() {
    stopListening();
    delete kPools;
    kPools = nullptr;
    delete kResolverState;
    kResolverState = nullptr;
    if (kDnsBase) evdns_base_free(kDnsBase, 1);
    kDnsBase = nullptr;
}

Resolver *resolver() {
    if (!kResolverState && kEngine) {
        kResolverState = Resolver::create();
        kResolverState->prepare();
    }
    return kResolverState;
}

evdns_base *dnsBase() {
    if (!kDnsBase && kEngine)
        kDnsBase =
            evdns_base_new(kEngine, EVDNS_BASE_INITIALIZE_NAMESERVERS | EVDNS_BASE_DISABLE_WHEN_INACTIVE);
    return kDnsBase;
}

// ---------------------------------------------------------------- connection

Connection *Connection::create(const std::string &host) {
    auto *c = named(new Connection, "Connection");
    c->host = host;
    return c;
}

Connection::~Connection() {
    Connection::destroy();
}

int Connection::init() {
    base = kEngine;
    input = evbuffer_new();
    output = evbuffer_new();
    return input && output ? 0 : 1;
}

int Connection::destroy() {
    // Whoever hears of the close now must not queue this connection for deletion again.
    gone_ = true;
    close();
    if (input) evbuffer_free(input);
    if (output) evbuffer_free(output);
    input = output = nullptr;
    delete tls_;
    tls_ = nullptr;
    return MultiObservable<Connection>::destroy();
}

int Connection::makeBufferevent() {
    if (bev) return 0;
    if (tls) {
        if (fd < 0) return 0;  // made once the socket exists
        bev = ek_tls_bufferevent_new(base, fd, &tls_->ssl, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    } else {
        // An accepted socket is closed here the moment the connection ends: libevent would close
        // it only once its deferred callbacks have run, and a listener short of descriptors
        // counts on the one it just let go.
        ownFd_ = fd >= 0;
        bev =
            bufferevent_socket_new(base, fd, (ownFd_ ? 0 : BEV_OPT_CLOSE_ON_FREE) | BEV_OPT_DEFER_CALLBACKS);
    }
    if (!bev) return -1;
    bufferevent_setcb(bev, &Connection::onRead, nullptr, &Connection::onEvent, this);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    outputCb = evbuffer_add_cb(bufferevent_get_output(bev), &Connection::onOutput, this);
    return 0;
}

int Connection::start() {
    if (fd >= 0) return makeBufferevent();
    evhttp_uri *uri = evhttp_uri_parse(host.c_str());
    if (!uri || !evhttp_uri_get_host(uri)) {
        logger::warn("url parse to uri fail:%s", redact(host).c_str());
        if (uri) evhttp_uri_free(uri);
        return -1;
    }
    const char *scheme = evhttp_uri_get_scheme(uri);
    tls = scheme && strcasecmp(scheme, "https") == 0;
    std::string h = evhttp_uri_get_host(uri);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host = h;
    const int p = evhttp_uri_get_port(uri);
    port = p > 0 ? p : (tls ? 443 : 80);
    evhttp_uri_free(uri);
    if (tls) {
        tls_ = new Tls;
        if (tls_->setup(host) != 0) return -1;
    }
    if (makeBufferevent() != 0) return -1;
    if (resolving_) return 0;

    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        return connectTo(reinterpret_cast<sockaddr *>(v4), sizeof *v4);
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return connectTo(reinterpret_cast<sockaddr *>(v6), sizeof *v6);
    }
    // Names go through the thread's resolver; its answer is a list of literals.
    Resolver *dns = resolver();
    if (!dns) return -1;
    resolving_ = kResolvingNow;
    const uint64_t ticket = dns->query(host, [this](int status, const std::string &body) {
        resolving_ = 0;
        onResolved(status, body);
    });
    // A cached answer has already run the callback and cleared the marker.
    if (resolving_ == kResolvingNow) resolving_ = ticket;
    return 0;
}

void Connection::onResolved(int status, const std::string &body) {
    if (gone_) return;
    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    const std::string first = status == 200 ? body.substr(0, body.find(';')) : std::string();
    int len = 0;
    if (inet_pton(AF_INET, first.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, first.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    }
    if (len == 0) {
        trigger("disconnect");
        MultiObservable<Connection>::error(16, "Dns record not found!");
        // The close notice carries the cause to the stream, which would else see a bare end.
        noticeCode_ = 16;
        noticeText_ = "Dns record not found!";
        gone_ = true;
        close();
        trigger("complete");
        defer::del(this);
        return;
    }
    if (connectTo(reinterpret_cast<sockaddr *>(&ss), len) != 0) lost();
}

int Connection::connectTo(const sockaddr *sa, int len) {
    if (tls) {
        fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, sa, static_cast<socklen_t>(len)) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            fd = -1;
            return -1;
        }
        if (makeBufferevent() != 0) {
            ::close(fd);
            fd = -1;
            return -1;
        }
    } else {
        if (bufferevent_socket_connect(bev, sa, len) < 0) return -1;
        fd = bufferevent_getfd(bev);
    }
    flush();
    return 0;
}

void Connection::flush() {
    if (bev && fd >= 0 && evbuffer_get_length(output) > 0) bufferevent_write_buffer(bev, output);
}

void Connection::onRead(bufferevent *bev, void *arg) {
    auto *c = static_cast<Connection *>(arg);
    const size_t arrived = evbuffer_get_length(bufferevent_get_input(bev));
    evbuffer_add_buffer(c->input, bufferevent_get_input(bev));
    if (c->readStopped_) {
        // Read and dropped so that the answer's close is no reset, but only so much of it.
        c->discarded_ += evbuffer_get_length(c->input);
        evbuffer_drain(c->input, evbuffer_get_length(c->input));
        if (c->discarded_ > kMaxDiscarded) bufferevent_disable(bev, EV_READ);
        return;
    }
    if (evbuffer_get_length(c->input) == 0) return;
    c->lastRead = steadyMs();
    c->readRecently.add(c->lastRead, arrived);
    if (!c->fresh) {
        c->fresh = true;
        if (!c->current) c->trigger("fresh");
    }
    if (!c->gone_) c->trigger("readable");
    // What comes behind a request whose answer is still open waits in the socket, not here.
    if (!c->gone_ && c->boundReadAhead && c->current && (c->current->flags & IStream::kReadComplete) &&
        evbuffer_get_length(c->input) > limits().maxHeld)
        c->pauseReading(true);
}

void Connection::pauseReading(bool pause) {
    if (!bev || pause == readPaused_) return;
    readPaused_ = pause;
    applyReading();
}

void Connection::applyReading() {
    if (!bev) return;
    if (readPaused_ || outPaused_)
        bufferevent_disable(bev, EV_READ);
    else if (!readStopped_ && !closeAfterWrite_)
        bufferevent_enable(bev, EV_READ);
}

// Answers a peer does not read wait here no more than the read-ahead bound: past it the
// connection reads no further requests until they have drained to half of it.
void Connection::boundOutput(size_t waiting) {
    if (!boundReadAhead || gone_) return;
    const size_t bound = limits().maxHeld;
    if (!outPaused_ && waiting > bound) {
        outPaused_ = true;
        applyReading();
    } else if (outPaused_ && waiting <= bound / 2) {
        outPaused_ = false;
        applyReading();
        // Requests read before the pause are served now, from the loop rather than from inside
        // the buffer's callback.
        if (!current && evbuffer_get_length(input) > 0) {
            if (!resume_)
                resume_ = evtimer_new(
                    base, [](int, short, void *arg) { static_cast<Connection *>(arg)->resumeRequests(); },
                    this);
            const timeval now{0, 0};
            if (resume_) evtimer_add(resume_, &now);
        }
    }
}

void Connection::resumeRequests() {
    if (gone_ || current || outPaused_ || evbuffer_get_length(input) == 0) return;
    fresh = true;
    trigger("fresh");
    if (!gone_) trigger("readable");
}

size_t Connection::sample(uint64_t now) {
    size_t waiting = evbuffer_get_length(output);
    if (bev) waiting += evbuffer_get_length(bufferevent_get_output(bev));
    int queued = 0;
    if (fd >= 0 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) waiting += size_t(queued);
    TcpPath path;
    if (fd >= 0 && readTcpPath(fd, &path) && path.acked != ackedSeen_) {
        ackedRecently.add(now, path.acked > ackedSeen_ ? path.acked - ackedSeen_ : 0);
        ackedSeen_ = path.acked;
        drainedAt = now;
    }
    ackedRecently.mark(now);
    readRecently.mark(now);
    if (waiting == 0) drainedAt = now;
    return waiting;
}

void Connection::stopReading() {
    readStopped_ = true;
    if (input) evbuffer_drain(input, evbuffer_get_length(input));
}

void Connection::onEvent(bufferevent *bev, short what, void *arg) {
    auto *c = static_cast<Connection *>(arg);
    if (what & BEV_EVENT_CONNECTED) {
        raiseReceiveBuffer(bufferevent_getfd(bev));
        return;
    }
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        if (what & BEV_EVENT_ERROR) {
            const int tlsError = c->tls ? ek_tls_bufferevent_get_error(bev) : 0;
            char text[64];
            if (tlsError)
                snprintf(text, sizeof text, "tls error -0x%04x", static_cast<unsigned>(-tlsError));
            else
                snprintf(text, sizeof text, "connection error: %s", strerror(EVUTIL_SOCKET_ERROR()));
            c->noticeCode_ = 4;
            c->noticeText_ = text;
        }
        c->lost();
    }
}

void Connection::onOutput(evbuffer *buf, const evbuffer_cb_info *, void *arg) {
    auto *c = static_cast<Connection *>(arg);
    const size_t len = evbuffer_get_length(buf);
    c->boundOutput(len + evbuffer_get_length(c->output));
    if (len <= c->low) c->trigger("writable");
    if (len > c->high) c->trigger("unwritable");
}

void Connection::lost() {
    if (gone_) return;
    off("idle", nullptr);
    trigger("disconnect");
    gone_ = true;
    close();
    defer::del(this);
}

void Connection::disconnect() {
    if (gone_) return;
    trigger("disconnect");
    gone_ = true;
    close();
    defer::del(this);
}

void Connection::disconnectAfterWrite() {
    if (gone_) return;
    flush();
    if (!bev || evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
        finishClose();
        return;
    }
    closeAfterWrite_ = true;
    // Bytes a peer is still sending after a refused request are read and dropped until the close.
    if (!readStopped_) bufferevent_disable(bev, EV_READ);
    bufferevent_setcb(bev, &Connection::onRead, &Connection::onWritten, &Connection::onEvent, this);
}

void Connection::onWritten(bufferevent *bev, void *arg) {
    auto *c = static_cast<Connection *>(arg);
    if (c->closeAfterWrite_ && evbuffer_get_length(bufferevent_get_output(bev)) == 0) c->finishClose();
}

// A connection whose peer is still sending would answer its bytes with a reset once closed,
// and a reset can take the refusal with it before the peer reads it: the write side is shut
// first and the rest read and dropped for a moment.
void Connection::finishClose() {
    if (gone_) return;
    if (!readStopped_ || !bev || fd < 0 || linger_) {
        if (!linger_) disconnect();
        return;
    }
    ::shutdown(fd, SHUT_WR);
    linger_ = evtimer_new(
        base, [](int, short, void *arg) { static_cast<Connection *>(arg)->disconnect(); }, this);
    const timeval tv{2, 0};
    if (linger_) evtimer_add(linger_, &tv);
    if (!linger_) disconnect();
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    if (linger_) event_free(linger_);
    linger_ = nullptr;
    if (resume_) event_free(resume_);
    resume_ = nullptr;
    logger::debug("[HTTP]%p:%d close bufev:%p", static_cast<void *>(this), fd, static_cast<void *>(bev));
    if (Stream *s = closeNotice) {
        closeNotice = nullptr;
        s->error(noticeCode_, noticeText_);
    }
    if (bev) {
        if (outputCb) evbuffer_remove_cb_entry(bufferevent_get_output(bev), outputCb);
        outputCb = nullptr;
        bufferevent_disable(bev, EV_READ | EV_WRITE);
        bufferevent_free(bev);  // closes the socket, unless it is ours to close
        bev = nullptr;
        if (ownFd_ && fd >= 0) ::close(fd);
        fd = -1;
    } else if (fd > 0) {
        ::close(fd);
        fd = -1;
    }
    if (resolving_) {
        const uint64_t ticket = resolving_;
        resolving_ = 0;
        if (kResolverState && ticket != kResolvingNow) kResolverState->cancel(ticket);
    }
}

void Connection::setWaterMark(size_t l, size_t h) {
    low = l;
    high = h;
    if (!bev) {
        logger::warn("bufev must not be null!!");
        return;
    }
    if (outputCb) evbuffer_remove_cb_entry(bufferevent_get_output(bev), outputCb);
    outputCb = evbuffer_add_cb(bufferevent_get_output(bev), &Connection::onOutput, this);
}

void Connection::releaseStream(Stream *s) {
    if (current == s) current = nullptr;
    offAll(s);
    if (closeNotice == s) closeNotice = nullptr;
    if (gone_) return;
    pauseReading(false);
    if (evbuffer_get_length(input) > 0 && !outPaused_) {
        fresh = true;
        trigger("fresh");
        if (!gone_) trigger("readable");
    } else {
        fresh = false;
        idleSince = steadyMs();
        trigger("idle");
    }
}

// ---------------------------------------------------------------- pools

ConnPool *ConnPool::create(const std::string &key) {
    auto *p = named(new ConnPool, "ConnPool");
    p->key = key;
    return p;
}

int ConnPool::destroy() {
    timeout = timeval{0, 0};
    rwTimeout = timeval{0, 0};
    for (auto *set : {&busy_, &idle_}) {
        const std::set<Connection *> conns = *set;
        set->clear();
        for (Connection *c : conns) {
            c->offAll(this);
            delete c;
        }
    }
    return 0;
}

void ConnPool::forget(Connection *c) {
    c->off("idle", this);
    c->off("disconnect", this);
    idle_.erase(c);
    busy_.erase(c);
}

Connection *ConnPool::take() {
    if (!idle_.empty()) {
        Connection *c = *idle_.begin();
        idle_.erase(idle_.begin());
        busy_.insert(c);
        return c;
    }
    Connection *c = Connection::create(key);
    c->port = port;
    c->retry = retry;
    c->timeout = timeout;
    c->rwTimeout = rwTimeout;
    c->on(
        "idle",
        [this](Connection *conn) {
            busy_.erase(conn);
            idle_.insert(conn);
        },
        this);
    c->on(
        "disconnect", [this](Connection *conn) { forget(conn); }, this);
    if (c->start() != 0) {
        c->offAll(this);
        delete c;
        return nullptr;
    }
    busy_.insert(c);
    if (logger::canLog("http"))
        logger::debug("[HTTP]new conn: %p for %s", static_cast<void *>(c), key.c_str());
    return c;
}

ConnPools::~ConnPools() {
    for (auto &kv : pools_) delete kv.second;
    pools_.clear();
}

std::string ConnPools::keyOf(const std::string &url) {
    const size_t slash = url.size() > 8 ? url.find('/', 8) : std::string::npos;
    return url.substr(0, slash);
}

ConnPool *ConnPools::pool(const std::string &url) {
    const std::string key = keyOf(url);
    auto it = pools_.find(key);
    if (it != pools_.end()) return it->second;
    ConnPool *p = ConnPool::create(key);
    pools_[key] = p;
    return p;
}

Connection *ConnPools::take(const std::string &url) {
    return pool(url)->take();
}

// ---------------------------------------------------------------- stream

Stream *Stream::create() {
    auto *s = named(new Stream, "Stream");
    return s;
}

Stream::~Stream() {
    Stream::release();
}

int Stream::init() {
    transport = "tcp";
    return 0;
}

void Stream::attach(Connection *c) {
    connection = c;
    c->current = this;
    c->on(
        "readable", [this](Connection *conn) { feed(conn->input); }, this);
    c->on(
        "complete", [this](Connection *) { finishRead(); }, this);
    c->on(
        "writable", [this](Connection *) { trigger("writable"); }, this);
    c->on(
        "unwritable", [this](Connection *) { trigger("unwritable"); }, this);
    c->on(
        "disconnect",
        [this](Connection *conn) {
            // The end of an until-close body is the end of the connection.
            IEntity *in = incoming();
            if (conn->errorCode() == 0 && conn->noticeCode() == 2 && in && in->transferType == kUntilClose &&
                in->state == 4) {
                flags |= kReadComplete;
                in->onParsed();
                in->onComplete();
                if (isFinished()) selfDelete();
            }
        },
        this);
    c->closeNotice = this;
}

int Stream::connect(Request *req) {
    if (connection) return 0;
    Connection *c = nullptr;
    if (kPools) {
        c = kPools->take(req->url);
    } else {
        c = Connection::create(req->url);
        if (c->start() != 0) {
            delete c;
            c = nullptr;
        }
    }
    if (!c) return -1;
    attach(c);
    return 0;
}

int Stream::doWrite(evbuffer *buffer) {
    if (!connection) return -1;
    evbuffer_add_buffer(connection->output, buffer);
    connection->flush();
    return 0;
}

void Stream::doClose() {}

void Stream::stopReading() {
    if (connection && side == 1) connection->stopReading();
}

int Stream::setWaterMark(size_t low, size_t high) {
    if (!connection) return -1;
    connection->setWaterMark(low, high);
    return 0;
}

const std::string &Stream::remoteAddress() {
    if (remote == "unknown" && side == 1 && connection && connection->fd >= 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getpeername(connection->fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
            remote = net::Address(reinterpret_cast<sockaddr *>(&ss), len).toString();
    }
    return remote;
}

void Stream::release() {
    Connection *c = connection;
    if (!c) return;
    connection = nullptr;
    if (c->closeNotice == this) c->closeNotice = nullptr;
    const bool clean = isFinished() && !(flags & (kError | kFinishRequested | kReadFailed));
    // A connection left inside an unfinished exchange cannot carry the next one.
    // A server ends the connection after an answer that says "close".
    const bool closing = side == 0 ? carriesClose(request) || carriesClose(response) : carriesClose(response);
    if (!clean || closing) {
        c->offAll(this);
        if (c->current == this) c->current = nullptr;
        // A server's last answer must reach the client before the connection goes.
        if (side == 1)
            c->disconnectAfterWrite();
        else
            c->disconnect();
        return;
    }
    c->releaseStream(this);
}

// ---------------------------------------------------------------- listener

Listener *Listener::create() {
    return named(new Listener, "Listener");
}

Listener::~Listener() {
    Listener::destroy();
}

int Listener::destroy() {
    stop();
    return Observable::destroy();
}

Connection *Listener::oldestIdle() const {
    // Idle means nothing came from the peer: a request still unread in the socket, while the
    // engine is busy with a flood of connections, is a client that has spoken.
    Connection *best = nullptr;
    for (Connection *c : conns_) {
        if (c->gone() || c->closing() || c->current || evbuffer_get_length(c->input) > 0) continue;
        if (best && c->idleSince >= best->idleSince) continue;
        int unread = 0;
        if (c->fd >= 0 && ioctl(c->fd, FIONREAD, &unread) == 0 && unread > 0) continue;
        best = c;
    }
    return best;
}

size_t Listener::connectionsOf(const std::string &host) const {
    size_t n = 0;
    for (Connection *c : conns_)
        if (!c->gone() && c->peerHost == host) ++n;
    return n;
}

Connection *Listener::leastProgress(const std::string *host, uint64_t now) {
    // A viewer's head comes in one piece and its talk-back or its stream moves all the time:
    // a second without progress marks what a viewer who asks may take the place of.
    constexpr uint64_t kStalledMs = 1000;
    // Less than this over the last second is no talk-back and no viewer, only a trickle that
    // holds its place: audio of the leanest codec, a stream of the thinnest viewer, carry more.
    constexpr uint64_t kTrickle = 1024;
    // A stream or an upload that carried this much over the last three seconds only paused.
    constexpr uint64_t kFlowing = 65536;
    auto barely = [now](const Progress &p) {
        return p.recent(now) < kTrickle && p.recent(now, 3000) < kFlowing;
    };
    Connection *best = nullptr;
    int bestTier = 5;
    uint64_t bestSince = 0;
    for (Connection *c : conns_) {
        if (c->gone() || (host && c->peerHost != *host)) continue;
        // Already leaving: it makes room by itself.
        if (c->closing()) continue;
        int tier;
        uint64_t since;
        Stream *s = c->current;
        Request *r = s ? s->request : nullptr;
        const size_t waiting = c->sample(now);
        if (!s) {
            int unread = 0;
            if (evbuffer_get_length(c->input) > 0 ||
                (c->fd >= 0 && ioctl(c->fd, FIONREAD, &unread) == 0 && unread > 0))
                continue;  // a request waits to be read: a client that has spoken
            // One that has not had a second to speak goes last: it may be the viewer who asks.
            tier = now - c->idleSince >= kStalledMs ? 1 : 4;
            since = c->idleSince;
        } else if (r && !r->finished && r->state < 4) {
            tier = 2;
            since = c->requestSince;
        } else if (r && !r->finished && now - c->requestSince >= kStalledMs && barely(c->readRecently)) {
            tier = 3;
            since = c->lastRead;
        } else if (waiting > 0 && now - c->requestSince >= kStalledMs && barely(c->ackedRecently)) {
            tier = 3;
            since = c->drainedAt;
        } else {
            continue;
        }
        if (tier > bestTier || (tier == bestTier && since >= bestSince)) continue;
        best = c;
        bestTier = tier;
        bestSince = since;
    }
    return best;
}

void Listener::armSweep() {
    if (!sweep_ || evtimer_pending(sweep_, nullptr) || conns_.empty()) return;
    // Often enough that no time-out is overrun by more than a quarter of it, and that what each
    // connection moved over the last second is known.
    uint32_t shortest = 250;
    for (uint32_t t : {limits().headTimeoutMs.load(), limits().idleTimeoutMs.load()})
        if (t > 0) shortest = std::min(shortest, t / 4);
    const uint32_t ms = std::max<uint32_t>(shortest, 10);
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    evtimer_add(sweep_, &tv);
}

void Listener::sweep() {
    const uint64_t now = steadyMs();
    const uint64_t head = limits().headTimeoutMs, idle = limits().idleTimeoutMs;
    std::vector<std::pair<Connection *, const char *>> ended;
    for (Connection *c : conns_) {
        if (c->gone() || c->closing()) continue;
        Stream *s = c->current;
        if (!s) {
            c->sample(now);
            if (idle && evbuffer_get_length(c->input) == 0 && now - c->idleSince >= idle)
                ended.emplace_back(c, "no request");
            continue;
        }
        Request *r = s->request;
        // An answer its peer takes nothing of for the idle time-out ends the connection.
        if (idle && c->sample(now) > 0 && now - c->drainedAt >= idle) {
            ended.emplace_back(c, "answer not read");
            continue;
        }
        if (!r || r->finished) continue;
        if (r->state < 4) {
            if (head && now - c->requestSince >= head) ended.emplace_back(c, "request head too slow");
        } else if (idle && now - c->lastRead >= idle) {
            ended.emplace_back(c, "request body stalled");
        }
    }
    for (const auto &e : ended) {
        P2P_LOG_LIMITED(info, "[HTTP]connection %p closed: %s", static_cast<void *>(e.first), e.second);
        e.first->disconnect();
    }
    armSweep();
}

void Listener::pause(const char *why) {
    if (!listener_ || paused()) return;
    const uint32_t ms = std::max<uint32_t>(limits().acceptPauseMs, 10);
    evconnlistener_disable(listener_);
    pausedUntil_ = steadyMs() + ms;
    ++pauses_;
    logger::error("Got an error on the listener: %s; accepting paused for %u ms (%u pauses)", why, ms,
                  pauses_);
    // Room for the next viewer: the connection that has waited longest without a request goes.
    if (Connection *old = oldestIdle()) old->disconnect();
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (resume_) evtimer_add(resume_, &tv);
}

void Listener::resume() {
    pausedUntil_ = 0;
    if (listener_) evconnlistener_enable(listener_);
}

int Listener::listen(uint16_t port, const char *address) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    listener_ = evconnlistener_new_bind(kEngine, &Listener::onAccept, this,
                                        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE, -1,
                                        reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    if (!listener_) {
        const int err = errno;
        logger::error("Couldn't create tcp listener on port %d, errno:%d, errstr:%s", port, err,
                      strerror(err));
        return 0;
    }
    evconnlistener_set_error_cb(listener_, &Listener::onError);
    if (!sweep_)
        sweep_ = evtimer_new(
            kEngine, [](int, short, void *arg) { static_cast<Listener *>(arg)->sweep(); }, this);
    if (!resume_)
        resume_ = evtimer_new(
            kEngine, [](int, short, void *arg) { static_cast<Listener *>(arg)->resume(); }, this);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = evconnlistener_get_fd(listener_);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        logger::warn("[HTTP]getsockname failed");
    } else if (ss.ss_family != AF_INET) {
        logger::warn("[HTTP]Weird address family %d", ss.ss_family);
    } else {
        const auto *bound = reinterpret_cast<sockaddr_in *>(&ss);
        char text[INET_ADDRSTRLEN];
        if (!evutil_inet_ntop(AF_INET, &bound->sin_addr, text, sizeof text)) {
            logger::warn("[HTTP]evutil_inet_ntop failed");
        } else {
            port_ = ntohs(bound->sin_port);
            logger::debug("[HTTP]Listening on %s:%d", text, port_);
        }
    }
    logger::debug("[HTTP]start success");
    return port_;
}

void Listener::stop() {
    const std::set<Connection *> conns = conns_;
    conns_.clear();
    for (Connection *c : conns) {
        c->offAll(this);
        if (!c->gone()) delete c;
    }
    if (listener_) evconnlistener_free(listener_);
    listener_ = nullptr;
    for (event **e : {&sweep_, &resume_}) {
        if (*e) event_free(*e);
        *e = nullptr;
    }
    pausedUntil_ = 0;
}

void Listener::onError(evconnlistener *, void *arg) {
    auto *self = static_cast<Listener *>(arg);
    const int err = EVUTIL_SOCKET_ERROR();
    // Out of descriptors or memory the pending connection stays queued: accepting again at
    // once would only spin.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        self->pause(strerror(err));
    else
        P2P_LOG_LIMITED(error, "Got an error on the listener: %s", strerror(err));
}

void Listener::onAccept(evconnlistener *, int fd, sockaddr *sa, int len, void *arg) {
    auto *self = static_cast<Listener *>(arg);
    const std::string host = hostOf(sa, len);
    const uint64_t now = steadyMs();
    // Every host a share: at its own cap the host's connection that made the least progress
    // makes room. Past the listener's cap, or with too few descriptors left, the least
    // progressing of all does. When every one moves, the new one is refused.
    const bool scarce = fd >= descriptorCeiling();
    const uint32_t cap = limits().maxConnections;
    const uint32_t perHost = std::min(limits().maxPerHost.load(), cap > 0 ? cap : ~0u);
    const bool hostFull = perHost > 0 && self->connectionsOf(host) >= perHost;
    if (scarce || hostFull || (cap > 0 && self->conns_.size() >= cap)) {
        Connection *old = self->leastProgress(hostFull ? &host : nullptr, now);
        if (!old) {
            ::close(fd);
            if (scarce)
                self->pause("too few descriptors left to the process");
            else if (hostFull)
                P2P_LOG_LIMITED(warn, "[HTTP]connection from %s refused: its %u connections all move",
                                host.c_str(), perHost);
            else
                P2P_LOG_LIMITED(warn, "[HTTP]connection refused: %zu connections, all moving",
                                self->conns_.size());
            return;
        }
        P2P_LOG_LIMITED(info, "[HTTP]%zu connections (%s): the one that moved least, %p, makes room",
                        self->conns_.size(), hostFull ? "host at its share" : "listener full",
                        static_cast<void *>(old));
        old->disconnect();
        if (scarce) {
            // The new socket moves down to the number just freed, so the count stays below the ceiling.
            const int lower = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (lower >= 0 && lower < fd) {
                ::close(fd);
                fd = lower;
            } else if (lower >= 0) {
                ::close(lower);
            }
        }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection *c = Connection::create("");
    c->fd = fd;
    c->boundReadAhead = true;
    c->peerHost = host;
    c->idleSince = c->lastRead = c->drainedAt = now;
    if (c->start() != 0) {
        delete c;
        return;
    }
    c->on(
        "fresh", [self](Connection *conn) { self->onFresh(conn); }, self);
    c->on(
        "disconnect",
        [self](Connection *conn) {
            conn->offAll(self);
            self->conns_.erase(conn);
        },
        self);
    self->conns_.insert(c);
    self->armSweep();
}

void Listener::onFresh(Connection *c) {
    c->requestSince = c->lastRead = steadyMs();
    c->idleSince = 0;
    Stream *s = Stream::create();
    s->side = 1;
    s->attach(c);
    s->remoteAddress();
    Request *req = Request::create();
    s->bind(req);
    s->bind(req->response());
    s->start();
    logger::debug("create server response:%p request:%p stream:%p", static_cast<void *>(req->response()),
                  static_cast<void *>(req), static_cast<void *>(s));
    last_ = req;
    trigger("new_request");
}

thread_local bool kRetryAnyPort = false;

int listen(uint16_t port, const char *address) {
    if (kListener) {
        logger::warn("TCP is listening on %d", kListenPort);
        stopListening();
    }
    Listener *l = Listener::create();
    int bound = l->listen(port, address);
    if (bound <= 0 && port != 0 && kRetryAnyPort) bound = l->listen(0, address);
    if (bound <= 0) {
        delete l;
        return 1;
    }
    kListener = l;
    kListenPort = static_cast<uint16_t>(bound);
    if (kHub) kHub->add(l);
    return bound;
}

void stopListening() {
    if (!kListener) return;
    if (kHub) kHub->remove(kListener);
    delete kListener;
    kListener = nullptr;
    kListenPort = 0;
}

uint16_t listenPort() {
    return kListenPort;
}

void resolverGone(Resolver *r) {
    if (kResolverState == r) kResolverState = nullptr;
}

}  // namespace tcp
}  // namespace http
}  // namespace p2p
