#include "camera/monitor.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "camera/state.h"
#include "http/tcp_path.h"
#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "http/limits.h"
#include "http/message.h"
#include "http/stream.h"
#include "http/tcp.h"
#include "http/trel.h"
#include "net/connection.h"
#include "net/state.h"
#include "net/peer.h"
#include "trel/datagram.h"
#include "trel/sender.h"
#include "trel/transmission.h"

namespace p2p {
namespace camera {

namespace {

// What a live viewer may have waiting for it, in seconds of its measured rate.
constexpr double kLiveHorizon = 1.2;
// What may be on its way to a TCP viewer (the socket's queue and the viewer's unread buffer), in
// seconds of its path's rate.
constexpr double kInFlight = 0.5;
// The least a viewer is taken to read while it says nothing, and what it may have unread before
// its path's rate is known (bytes per second, bytes).
constexpr double kThinRate = 16384;
constexpr uint32_t kUnreadUnknownPath = 32768;

// The figures camera_p2p_get_send_buf / _get_send_stats read from SDK threads.
struct Snapshot {
    size_t pending = 0;
    bool trel = false;
    send_stats_t stats{};
};
std::mutex gSnapMutex;
std::map<void *, Snapshot> gSnapshots;

void putSnapshot(void *handle, const Snapshot &s) {
    if (!handle) return;
    std::lock_guard<std::mutex> lock(gSnapMutex);
    gSnapshots[handle] = s;
}

void dropSnapshot(void *handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> lock(gSnapMutex);
    gSnapshots.erase(handle);
}

timeval msToTimeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

std::string remoteOf(http::Request *req) {
    return req && req->stream ? req->stream->remoteAddress() : std::string();
}

std::string decodeComponent(const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() + 0 && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else if (in[i] == '+') {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return out;
}

// Takes everything received so far out of the entity's body.
std::vector<uint8_t> takeBody(http::IEntity *e) {
    std::vector<uint8_t> out(evbuffer_get_length(e->body));
    if (!out.empty()) evbuffer_remove(e->body, out.data(), out.size());
    return out;
}

void freeFrame(const data_frame_t &f) {
    if (f.frame_buf && f.buf_free_fn) f.buf_free_fn(f.frame_buf, f.frame_size);
}

void endCipher(utils_stream_cipher_t *&ctx) {
    if (ctx) utils_stream_cipher_stop(ctx);
    ctx = nullptr;
}

// No key source (no P2P information yet, no LAN text) would key the cipher by the token alone,
// which the viewer sends in the clear: that counts as a failed set-up.
utils_stream_cipher_t *startCipher(const std::string &key, const std::string &token) {
    if (key.empty()) return nullptr;
    return utils_stream_cipher_init(key.c_str(), token.c_str());
}

// A viewer's socket queues little of its stream: what the kernel would queue for a slow viewer
// (megabytes once its send buffer has grown) is video the viewer sees late and that no watermark
// could drop. With a low mark of bytes not yet sent, the socket takes more only once what it has
// not sent is below it; its window still grows, so a viewer far away gets the whole stream.
constexpr int kViewerNotSentMark = 16384;

void limitSendQueue(http::Response *resp) {
    auto *s = resp && resp->stream ? static_cast<http::tcp::Stream *>(resp->stream) : nullptr;
    if (!s || !s->connection || s->connection->fd < 0) return;
    if (setsockopt(s->connection->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kViewerNotSentMark,
                   sizeof kViewerNotSentMark) != 0)
        P2P_LOG_LIMITED(warn, "GET stream send queue not limited: %s", strerror(errno));
}

// A receive handle whose first byte is 0, or a null one, belongs to a stopped receiver.
bool stopped(void *handle) {
    return !handle || *static_cast<volatile uint8_t *>(handle) == 0;
}

}  // namespace

ViewerQuery parseViewerQuery(const std::string &query, bool trailing) {
    ViewerQuery q;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        const std::string key = decodeComponent(pair.substr(0, eq));
        const std::string value =
            eq == std::string::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
        if (key == "_token") {
            q.token = value;
        } else if (key == "_peername") {
            q.peername = value;
        } else if (key == "_crypto") {
            q.cryptoOff = value == "off";
        } else if (key == "_port") {
            q.port = value;
        } else {
            if (!trailing && !q.params.empty()) q.params += "&";
            q.params += pair;
            if (trailing) q.params += "&";
        }
    }
    return q;
}

bool forwardAllowed(const char *transport, const std::string &remote) {
    if (!transport || strcmp(transport, "tcp") != 0) return false;
    const std::string ip = remote.substr(0, remote.rfind(':'));
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

std::string forwardTarget(const std::string &url, const std::string &vhost) {
    const std::string mark = vhost + "/forward/";
    const size_t at = url.find(mark);
    if (vhost.empty() || at == std::string::npos) return std::string();
    std::string out = url;
    out.erase(at, mark.size());
    return out;
}

bool WatermarkCtrl::isWaterMarkHigh(size_t level, void *handle) {
    if (!observe(level, handle)) return false;
    // Every stream says it every 50 ticks: together they share one line a second.
    if (ticks == 0)
        P2P_LOG_LIMITED(warn, "send buffer current lvl: %zu watermark high: %zu, stop sending!", level,
                        kMarks.high.load());
    ticks = ticks >= 49 ? 0 : ticks + 1;
    return true;
}

bool WatermarkCtrl::observe(size_t level, void *handle) {
    const size_t low = kMarks.low, warn = kMarks.warn, high = kMarks.high;
    if (warnArmed && level > warn) {
        P2P_LOG_LIMITED(warn, "send buffer watermark warning: %zu > %zu", level, warn);
        raise(IPC_P2P_EVENT_BUF_WATERMARK_WARN, handle);
        warnArmed = 0;
    } else if (!warnArmed && level < low) {
        P2P_LOG_LIMITED(warn, "send buffer watermark low: %zu < %zu", level, low);
        warnArmed = 1;
        highArmed = 1;
        ticks = 0;
        raise(IPC_P2P_EVENT_BUF_WATERMARK_LOW, handle);
    }
    if (highArmed) {
        if (level <= high) return false;
        highArmed = 0;
        raise(IPC_P2P_EVENT_BUF_WATERMARK_HIGH, handle);
    }
    return true;
}

RespCtrl::~RespCtrl() {
    delete routine;
    delete watermark;
}

Monitor *Monitor::create() {
    Monitor *m = named(new Monitor, "Monitor");
    m->name = virtualHost();
    return m;
}

Monitor::Monitor() {
    name = virtualHost();
}

Monitor::~Monitor() {
    Monitor::destroy();
}

int Monitor::destroy() {
    if (!live_.empty()) stop();
    // Streams the teardown did not end: the SDK still gets its send_stop.
    auto left = std::move(streams_);
    streams_.clear();
    for (auto &kv : left) {
        // Neither the response nor the pacing may call back into a server that is gone.
        kv.first->off("error");
        void *handle = kv.second->handle;
        dropSnapshot(handle);
        endCipher(kv.second->cipher);
        delete kv.second;
        if (kCallbacks.send_stop) kCallbacks.send_stop(handle);
    }
    return 0;
}

int Monitor::prepare() {
    http::Server::prepare();
    logger::debug("p2p server prepare");
    post(http::PrefixMatch("/forward"), [this](http::Request *q, http::Response *s) { onForward(q, s); });
    post(http::EqualMatch("/command"), [this](http::Request *q, http::Response *s) { onCommand(q, s); });
    post(http::EqualMatch("/voice"), [this](http::Request *q, http::Response *s) { onVoice(q, s); });
    post(http::EqualMatch("/keepalive"), [this](http::Request *q, http::Response *s) { onKeepalive(q, s); });
    get(http::EqualMatch("/ipc.flv"), [this](http::Request *q, http::Response *s) { onStream(q, s); });
    return 0;
}

void Monitor::stop() {
    auto live = std::move(live_);
    live_.clear();
    for (auto &kv : live) {
        http::Request *req = kv.first;
        LiveCtrl *c = kv.second;
        req->offAll();
        if (req->response()) req->response()->end();
        if (c->kind == 0 && !c->over && !stopped(c->handle) && kCallbacks.recv_data) {
            uint8_t stop = 0;
            kCallbacks.recv_data(c->handle, nullptr, 0, &stop);
        }
        endCipher(c->cipher);
        delete c;
    }
    logger::info("p2p server stop");
}

std::string Monitor::get_crypt_key(const std::string &transport) {
    if (transport == "tcp") {
        const std::string lan = lanInfo();
        if (!lan.empty()) return lan;
    }
    return plainInfo();
}

std::string Monitor::get_local_visitor_peer_and_port(const std::string &ip, int port) {
    logger::debug("remote ip is %s", ip.c_str());
    return "local_" + ip.substr(0, ip.find(':')) + ":" + std::to_string(port);
}

size_t Monitor::pendingOf(http::Response *resp, const std::string &transport) {
    if (!resp || !resp->stream) return 0;
    size_t n = evbuffer_get_length(resp->body);
    if (transport == "tcp") {
        auto *s = static_cast<http::tcp::Stream *>(resp->stream);
        if (s->connection) {
            if (s->connection->output) n += evbuffer_get_length(s->connection->output);
            if (s->connection->bev) n += evbuffer_get_length(bufferevent_get_output(s->connection->bev));
        }
    } else if (transport == "trel") {
        auto *s = static_cast<http::trel::Stream *>(resp->stream);
        if (s->output()) n += evbuffer_get_length(s->output());
    }
    // "udp" hands every write to its socket at once: nothing waits.
    return n;
}

size_t Monitor::belowOf(http::Response *resp, const std::string &transport) {
    if (!resp || !resp->stream) return 0;
    size_t n = 0;
    if (transport == "tcp") {
        auto *s = static_cast<http::tcp::Stream *>(resp->stream);
        int queued = 0;
        if (s->connection && s->connection->fd >= 0 && ioctl(s->connection->fd, SIOCOUTQ, &queued) == 0 &&
            queued > 0)
            n = size_t(queued);
    } else if (transport == "trel") {
        auto *s = static_cast<http::trel::Stream *>(resp->stream);
        net::Connection *nc = s->connection() ? s->connection()->net() : nullptr;
        net::trel::Transmission *t = nc ? nc->transmission() : nullptr;
        if (t && t->writeBuffer()) n += evbuffer_get_length(t->writeBuffer());
        if (t && t->sender()) n += (t->sender()->queued() + t->sender()->inWindow()) * net::trel::kMDU;
    }
    return n;
}

double Monitor::tcpRateOf(RespCtrl *c, http::Response *resp) {
    auto *s = resp && resp->stream ? static_cast<http::tcp::Stream *>(resp->stream) : nullptr;
    http::TcpPath p;
    if (!s || !s->connection || !http::readTcpPath(s->connection->fd, &p)) return 0;
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Only what was acknowledged while bytes waited at both ends of a tick measures the path.
    if (c->tcpLast > 0 && p.acked >= c->tcpAcked && c->tcpNotSent > 0 && p.notSent > 0) {
        c->tcpBusyTime += t - c->tcpLast;
        c->tcpBusyAcked += p.acked - c->tcpAcked;
        if (c->tcpBusyTime >= 0.5) {
            c->tcpRate = double(c->tcpBusyAcked) / c->tcpBusyTime;
            c->tcpBusyTime = 0;
            c->tcpBusyAcked = 0;
        }
    }
    c->tcpLast = t;
    c->tcpAcked = p.acked;
    c->tcpNotSent = p.notSent;
    if (p.peerWindow > 0 || c->tcpWidestWindow > 0) {
        c->tcpWidestWindow = std::max(c->tcpWidestWindow, p.peerWindow);
        if (p.peerWindow != c->tcpWindow || p.acked != c->tcpWindowAcked) {
            c->tcpWindow = p.peerWindow;
            c->tcpWindowAcked = p.acked;
            c->tcpWindowAt = t;
            c->tcpUnread = c->tcpWidestWindow - p.peerWindow;
        } else {
            // A viewer announces its window again only once it has doubled: meanwhile it reads
            // at the rate its path was measured to carry, or at least a thin viewer's.
            const double rate = std::max(c->tcpPathRate, kThinRate);
            const double left = double(c->tcpWidestWindow - p.peerWindow) - rate * (t - c->tcpWindowAt);
            c->tcpUnread = left > 0 ? uint32_t(left) : 0;
        }
    }
    // The kernel's own measure stands in until the stream has been held back by the path.
    if (c->tcpRate > 0)
        c->tcpPathRate = c->tcpRate;
    else if (p.deliveryRate > 0 && !p.appLimited)
        c->tcpPathRate = double(p.deliveryRate);
    // Only while the socket holds bytes it could not send, or the viewer holds bytes it has not
    // read, is the stream waiting for the path.
    return p.notSent > 0 || c->tcpUnread > uint32_t(kViewerNotSentMark) ? c->tcpPathRate : 0;
}

bool Monitor::snapshot(void *handle, size_t *pending, send_stats_t *stats) {
    std::lock_guard<std::mutex> lock(gSnapMutex);
    const auto it = gSnapshots.find(handle);
    if (!handle || it == gSnapshots.end() || !it->second.trel) return false;
    if (pending) *pending = it->second.pending;
    if (stats) *stats = it->second.stats;
    return true;
}

// The URL as the log shows it: the viewer's token never, in whatever spelling it came.
std::string Monitor::loggedUrl(http::Request *req, const ViewerQuery &q) {
    std::string out = req->url.substr(0, req->url.find('?'));
    std::string params = q.params;
    if (!params.empty() && params.back() == '&') params.pop_back();
    if (!params.empty()) out += "?" + params;
    if (!q.token.empty()) out += std::string(params.empty() ? "?" : "&") + "_token=***";
    return out;
}

// A LAN viewer is named by its address and announced port, a P2P viewer by its peer name.
std::string Monitor::viewerName(http::Request *req, const ViewerQuery &q) {
    if (req->transport && strcmp(req->transport, "tcp") == 0)
        return get_local_visitor_peer_and_port(remoteOf(req), atoi(q.port.c_str()));
    return q.peername;
}

// On the local network the cipher is always on; a P2P viewer may switch it off.
bool Monitor::cipherWanted(const std::string &transport, const ViewerQuery &q) {
    return transport == "tcp" || !q.cryptoOff;
}

// A camera set to keep its streams enciphered refuses a P2P viewer that asks otherwise.
bool Monitor::refusedClear(const std::string &transport, const ViewerQuery &q, http::Response *resp) {
    if (!q.cryptoOff || transport == "tcp" || !http::limits().refuseCryptoOff) return false;
    P2P_LOG_LIMITED(warn, "stream in the clear refused (_crypto=off) over %s", transport.c_str());
    resp->status = 403;
    resp->end();
    return true;
}

// ------------------------------------------------------------------ live stream

void Monitor::onStream(http::Request *req, http::Response *resp) {
    const std::string transport = req->transport ? req->transport : "";
    const ViewerQuery q = parseViewerQuery(req->query, false);
    P2P_LOG_LIMITED(info, "GET stream: %s, resp: %p protocol %s", loggedUrl(req, q).c_str(),
                    static_cast<void *>(resp), transport.c_str());
    if (refusedClear(transport, q, resp)) return;
    if (q.cryptoOff) P2P_LOG_LIMITED(warn, "GET stream cipher is off!");
    if (!q.port.empty()) P2P_LOG_LIMITED(warn, "GET stream request port %s", q.port.c_str());
    if (!q.params.empty()) logger::debug("GET stream params: %s", q.params.c_str());

    resp->setTransferType(http::kChunked);
    resp->setHeader("Content-Type", "video/x-flv");
    resp->setHeader("Server", "IPC Server 1.0");
    resp->setHeader("Connection", "Keep-Alive");
    auto *c = new RespCtrl;
    c->resp = resp;
    c->id = nextId_++;
    c->transport = transport;
    if (transport == "tcp") limitSendQueue(resp);

    const std::string peer = viewerName(req, q);
    if (cipherWanted(transport, q)) {
        c->cipher = startCipher(get_crypt_key(transport), q.token);
        if (!c->cipher) {
            // Nothing goes out in the clear: the stream is refused.
            P2P_LOG_LIMITED(error, "GET stream cipher init error");
            resp->setTransferType(http::kByLength);
            resp->status = 500;
            resp->end();
            delete c;
            return;
        }
        logger::debug("GET stream cipher init done");
        c->cipherOn = 1;
    }
    resp->status = 200;
    if (kCallbacks.send_init) {
        c->handle = kCallbacks.send_init(q.params.c_str(), peer.c_str());
        if (!c->handle) {
            // Refused (no such channel or stream, no room, the camera said no): the viewer
            // hears it now rather than wait for bytes that never come.
            P2P_LOG_LIMITED(warn, "GET stream null channel for resp %p", static_cast<void *>(resp));
            resp->setTransferType(http::kByLength);
            resp->status = 500;
            resp->end();
            endCipher(c->cipher);
            delete c;
            return;
        }
    }
    if (kMarks.on) c->watermark = new WatermarkCtrl;
    const uint64_t id = c->id;
    c->routine = kApp->interval(
        msToTimeval(net::trel::Sender::pacingInterval()), [this, resp, id](Object *) { pump(resp, id); },
        kApp);
    streams_[resp] = c;
    req->on("complete", [](http::Request *r) {
        logger::debug("GET stream req %p complete event", static_cast<void *>(r));
    });
    resp->on("error", [this](http::Response *r) { onStreamError(r); });
}

void Monitor::dropStream(std::map<http::Response *, RespCtrl *>::iterator it) {
    RespCtrl *c = it->second;
    streams_.erase(it);
    // The pacing routine may be the one running now: it goes on a later pass, and finds
    // its stream gone if it fires before.
    if (c->routine) defer::del(c->routine);
    c->routine = nullptr;
    dropSnapshot(c->handle);
    endCipher(c->cipher);
    delete c;
}

void Monitor::pump(http::Response *resp, uint64_t id) {
    auto it = streams_.find(resp);
    if (it == streams_.end() || it->second->id != id || !kCallbacks.send_data) return;
    RespCtrl *c = it->second;
    const size_t level = pendingOf(resp, c->transport);

    Snapshot snap;
    snap.pending = level;
    double viewerRate = 0;  // bytes per second the viewer's path was measured to carry
    if (c->transport == "trel" && resp->stream) {
        snap.trel = true;
        auto *s = static_cast<http::trel::Stream *>(resp->stream);
        net::Connection *nc = s->connection() ? s->connection()->net() : nullptr;
        net::trel::Transmission *t = nc ? nc->transmission() : nullptr;
        if (t && t->sender() && resp->errorCode() == 0) {
            snap.stats.inst_net_rate = t->sender()->sendRate();
            snap.stats.ave_sent_rate = t->sender()->ackedRate();
            snap.stats.sum_sent_acked = t->sender()->ackedTotal();
            if (t->sender()->rateMeasured())
                viewerRate = std::max<double>(t->sender()->sendRate(), t->sender()->ackedRate());
        }
        if (nc && nc->currentBus()) snap.stats.link_mode = nc->currentLevel() == 63 ? 2 : 1;
    }
    putSnapshot(c->handle, snap);
    if (c->transport == "tcp") viewerRate = tcpRateOf(c, resp);

    if (kMarks.on && c->transport == "trel") {
        const p2p_auto_info_t a = autoInfo();
        if (net::trel::mtu_warn == 1 && a.check_mtu_block != 0 && kProtocolStatus != 2 && a.protocol == 2) {
            logger::warn("check p2p mtu block");
            net::trel::mtu_warn = 2;
            kProtocolStatus = 2;
            raise(IPC_P2P_EVENT_PROTOCOL_CHANGE, nullptr);
            it = streams_.find(resp);
            if (it == streams_.end() || it->second->id != id) return;
        }
    }
    size_t (*const queued)(void *) = kSendQueue.queued.load();
    if (queued) {
        // The backlog waits in the sender's queue, where frames can be dropped to a key frame:
        // the library takes the next frame only once it holds nothing of this stream, and the
        // socket below queues little (a viewer's has a low not-sent mark).
        // What the viewer has received and not read is as late as what waits here: its receive
        // buffer, which the camera cannot drop, is counted with the rest.
        const size_t unread = c->transport == "tcp" ? c->tcpUnread : 0;
        const size_t held = level + belowOf(resp, c->transport) + unread;
        const size_t backlog = queued(c->handle) + held;
        // The high mark is bytes; to a viewer far slower than the stream it may be many seconds
        // of its path. Past what the viewer's measured rate carries in kLiveHorizon, what waits
        // would reach it too old, and more so everything behind it.
        const double carried = viewerRate * kLiveHorizon;
        const bool late = viewerRate > 0 && double(backlog) > carried;
        const bool over = backlog > kMarks.high;
        if (c->watermark) {
            c->watermark->observe(backlog, c->handle);
            it = streams_.find(resp);
            if (it == streams_.end() || it->second->id != id) return;
        }
        void (*const shed)(void *) = kSendQueue.shed.load();
        void (*const trim)(void *, size_t) = kSendQueue.trim.load();
        if ((over || late) && (shed || trim)) {
            if (c->shedTicks == 0 && over)
                P2P_LOG_LIMITED(
                    warn, "send backlog %zu past the high mark %zu: frames dropped to the next key frame",
                    backlog, kMarks.high.load());
            else if (c->shedTicks == 0)
                P2P_LOG_LIMITED(
                    warn,
                    "send backlog %zu more than %.1f s of the viewer's %.0f bytes/s: frames dropped "
                    "to the next key frame",
                    backlog, kLiveHorizon, viewerRate);
            c->shedTicks = c->shedTicks >= 49 ? 0 : c->shedTicks + 1;
            // What the queue may keep: the part of the viewer's time left after what the
            // library and the transport hold.
            const size_t keep = !over && double(held) < carried ? size_t(carried) - held : 0;
            if (trim && (keep > 0 || !shed))
                trim(c->handle, keep);
            else if (shed)
                shed(c->handle);
            it = streams_.find(resp);
            if (it == streams_.end() || it->second->id != id) return;
        }
        if (level > 0) return;
        // In flight to a TCP viewer, its own buffer included, goes no further than its path
        // carries in kInFlight: the rest waits in the queue, where it can still be dropped.
        // Before its path is known, a viewer with a receive buffer's worth unread is no fast one.
        if (c->transport == "tcp" && (c->tcpPathRate > 0 ? double(held) > std::max(c->tcpPathRate * kInFlight,
                                                                                   double(kViewerNotSentMark))
                                                         : unread > kUnreadUnknownPath))
            return;
    } else if (c->watermark) {
        const bool skip = c->watermark->isWaterMarkHigh(level, c->handle);
        it = streams_.find(resp);
        if (it == streams_.end() || it->second->id != id) return;
        if (skip) return;
    } else if (level > kMarks.high) {
        // Without watermark control a slow viewer still must not grow memory without bound.
        return;
    }

    const data_frame_t f = kCallbacks.send_data(c->handle);
    it = streams_.find(resp);
    if (it == streams_.end() || it->second->id != id) {
        freeFrame(f);
        return;
    }
    if (f.frame_buf && f.frame_size == 0) {
        freeFrame(f);
        return;
    }
    if (f.frame_buf) {
        if (c->cipherOn && c->cipher) {
            const int rc = utils_stream_cipher_update(c->cipher, f.frame_size, f.frame_buf, f.frame_buf);
            if (rc != 0) {
                // Never written in the clear: the stream ends.
                logger::error("GET stream cipher update error: %d", rc);
                freeFrame(f);
                resp->end();
                dropStream(it);
                return;
            }
        }
        resp->write(f.frame_buf, f.frame_size);
        freeFrame(f);
        return;
    }
    if (f.frame_size == static_cast<size_t>(-1)) {
        P2P_LOG_LIMITED(info, "GET stream channel EOF or error, delete resp %p", static_cast<void *>(resp));
        resp->end();
        it = streams_.find(resp);
        if (it != streams_.end() && it->second->id == id) dropStream(it);
    }
}

void Monitor::onStreamError(http::Response *resp) {
    P2P_LOG_LIMITED(info, "GET stream resp (%p) err: %s", static_cast<void *>(resp),
                    resp->errorMessage().c_str());
    const auto it = streams_.find(resp);
    if (it == streams_.end()) return;
    void *handle = it->second->handle;
    dropStream(it);
    if (kCallbacks.send_stop) kCallbacks.send_stop(handle);
}

// ------------------------------------------------------------------ talk-back

void Monitor::onVoice(http::Request *req, http::Response *resp) {
    const std::string transport = req->transport ? req->transport : "";
    const ViewerQuery q = parseViewerQuery(req->query, true);
    P2P_LOG_LIMITED(info, "POST stream: %s, resp: %p protocol %s", loggedUrl(req, q).c_str(),
                    static_cast<void *>(resp), transport.c_str());
    if (refusedClear(transport, q, resp)) return;
    if (q.cryptoOff) P2P_LOG_LIMITED(warn, "POST stream cipher is off!");
    if (!q.port.empty()) P2P_LOG_LIMITED(warn, "GET stream request port %s", q.port.c_str());
    auto *c = new LiveCtrl;
    c->kind = 0;
    c->peer = viewerName(req, q);
    if (cipherWanted(transport, q)) {
        c->cipher = startCipher(get_crypt_key(transport), q.token);
        if (!c->cipher) {
            // Undeciphered bytes are not talk-back: the upload is refused.
            P2P_LOG_LIMITED(error, "POST stream cipher init error");
            resp->status = 500;
            resp->end();
            delete c;
            return;
        }
        P2P_LOG_LIMITED(info, "POST stream cipher init done");
    }
    resp->status = 200;
    live_[req] = c;
    if (kCallbacks.recv_init) c->handle = kCallbacks.recv_init(q.params.c_str(), c->peer.c_str());
    if (!c->handle) P2P_LOG_LIMITED(warn, "null handle for resp %p\n", static_cast<void *>(resp));
    logger::debug("POST stream recv init done");
    resp->setTransferType(http::kChunked);
    // Talk-back streams for as long as the viewer talks: each piece is handed on as it comes, so
    // only its size is bounded, not the upload's; an upload that stalls ends on the idle time-out.
    req->setBodyLimit(http::kOpenLength);
    req->on("chunk", [this](http::Request *r) { voiceChunk(r); });
    req->on("complete", [this](http::Request *r) { voiceEnd(r, true); });
    req->on("error", [this](http::Request *r) { voiceEnd(r, false); });
    // What arrived with the head.
    voiceChunk(req);
}

void Monitor::voiceChunk(http::Request *req) {
    const auto it = live_.find(req);
    if (it == live_.end()) {
        evbuffer_drain(req->body, evbuffer_get_length(req->body));
        return;
    }
    LiveCtrl *c = it->second;
    std::vector<uint8_t> data = takeBody(req);
    if (c->over || data.empty()) return;
    if (stopped(c->handle)) {
        // The receiver is gone: answer now; the rest of the upload is dropped.
        P2P_LOG_LIMITED(warn, "recv_handle stop!!!\n");
        c->over = true;
        if (req->response()) req->response()->end();
        return;
    }
    if (c->cipher) {
        const int rc = utils_stream_cipher_update(c->cipher, data.size(), data.data(), data.data());
        if (rc != 0) {
            P2P_LOG_LIMITED(error, "POST reply cipher update error: %d", rc);
            return;
        }
    }
    uint8_t stop = 0;
    if (kCallbacks.recv_data) kCallbacks.recv_data(c->handle, data.data(), data.size(), &stop);
    if (stop && live_.count(req)) {
        live_.erase(req);
        req->offAll();
        if (req->response()) req->response()->end();
        if (kCallbacks.recv_data) kCallbacks.recv_data(c->handle, nullptr, 0, &stop);
        endCipher(c->cipher);
        delete c;
    }
}

void Monitor::voiceEnd(http::Request *req, bool complete) {
    // Bytes that came with the end are talk-back too.
    if (complete && live_.count(req)) voiceChunk(req);
    const auto it = live_.find(req);
    if (it == live_.end()) return;
    LiveCtrl *c = it->second;
    if (complete) logger::debug("POST stream complete, resp: %p", static_cast<void *>(req->response()));
    live_.erase(it);
    req->offAll();
    if (req->response()) req->response()->end();
    if (c->over || stopped(c->handle)) {
        if (!c->over) P2P_LOG_LIMITED(warn, "recv_handle stop!!!\n");
    } else if (kCallbacks.recv_data) {
        uint8_t stop = 0;
        kCallbacks.recv_data(c->handle, nullptr, 0, &stop);
    }
    endCipher(c->cipher);
    delete c;
}

// ------------------------------------------------------------------ commands, keep-alive

void Monitor::leave(http::Request *req) {
    const auto it = live_.find(req);
    if (it == live_.end()) return;
    LiveCtrl *c = it->second;
    live_.erase(it);
    req->offAll();
    endCipher(c->cipher);
    delete c;
}

void Monitor::onCommand(http::Request *req, http::Response *resp) {
    const std::string transport = req->transport ? req->transport : "";
    const ViewerQuery q = parseViewerQuery(req->query, false);
    logger::debug("POST command: %s, resp: %p protocol %s", loggedUrl(req, q).c_str(),
                  static_cast<void *>(resp), transport.c_str());
    auto *c = new LiveCtrl;
    c->kind = 1;
    c->token = q.token;
    c->peer = viewerName(req, q);
    c->key = get_crypt_key(transport);
    live_[req] = c;
    resp->setHeader("Content-Type", "text/plain");
    resp->setHeader("Server", "IPC Server 1.0");
    resp->setTransferType(http::kChunked);
    req->on("complete", [this](http::Request *r) { commandComplete(r); });
    req->on("error", [this](http::Request *r) { leave(r); });
}

void Monitor::commandComplete(http::Request *req) {
    const auto it = live_.find(req);
    if (it == live_.end()) return;
    LiveCtrl *c = it->second;
    http::Response *resp = req->response();
    std::vector<uint8_t> body = takeBody(req);
    const size_t n = body.size();
    body.push_back(0);
    const std::string *cl = req->header("Content-Length");
    const size_t contentLen = cl ? strtoull(cl->c_str(), nullptr, 10) : 0;
    if (contentLen == n)
        P2P_LOG_LIMITED(info, "POST command total len: %zu, content len: %zu", n, contentLen);
    else
        P2P_LOG_LIMITED(error, "POST command total len: %zu not equal to content len: %zu!", n, contentLen);

    const std::string key = c->key, token = c->token, peer = c->peer;
    leave(req);
    if (n == 0) {
        // Nothing to decipher, nothing to hand on.
        resp->status = 400;
        resp->end();
        return;
    }
    char *text = reinterpret_cast<char *>(body.data());
    const int rc = key.empty() ? -1 : utils_data_cipher_ot(text, n, text, key.c_str(), token.c_str());
    if (rc != 0) {
        // Undeciphered bytes are not a command: refused without calling the SDK.
        P2P_LOG_LIMITED(error, "POST command data cipher error: %d", rc);
        resp->status = 500;
        resp->end();
        return;
    }
    data_frame_t reply{};
    if (kCallbacks.handle_command) reply = kCallbacks.handle_command(text, n, peer.c_str());
    if (reply.frame_buf && reply.frame_size) {
        logger::debug("POST command reply frame size %zu", reply.frame_size);
        char *out = reinterpret_cast<char *>(reply.frame_buf);
        const int erc = utils_data_cipher_ot(out, reply.frame_size, out, key.c_str(), token.c_str());
        if (erc != 0) {
            logger::error("data cipher error: %d", erc);
            resp->status = 500;
        } else {
            resp->status = 200;
            resp->write(reply.frame_buf, reply.frame_size);
        }
    } else {
        logger::debug("null reply for command");
        resp->status = 501;
    }
    freeFrame(reply);
    resp->end();
}

void Monitor::onKeepalive(http::Request *req, http::Response *resp) {
    auto *c = new LiveCtrl;
    c->kind = 2;
    live_[req] = c;
    logger::debug("POST request: %s, resp: %p", loggedUrl(req, parseViewerQuery(req->query, false)).c_str(),
                  static_cast<void *>(resp));
    resp->status = 200;
    resp->setTransferType(http::kChunked);
    req->on("chunk", [](http::Request *r) { evbuffer_drain(r->body, evbuffer_get_length(r->body)); });
    req->on("complete", [this](http::Request *r) {
        logger::debug("POST keepalive complete");
        http::Response *s = r->response();
        leave(r);
        if (s) s->end();
    });
    req->on("error", [this](http::Request *r) { leave(r); });
}

// ------------------------------------------------------------------ forward

void Monitor::onForward(http::Request *req, http::Response *resp) {
    const std::string remote = remoteOf(req);
    if (!forwardAllowed(req->transport, remote)) {
        // Only the camera's own feedback, over its loopback listener, is relayed to viewers.
        P2P_LOG_LIMITED(warn, "Forward refused from %s over %s", remote.c_str(),
                        req->transport ? req->transport : "");
        resp->status = 403;
        resp->end();
        return;
    }
    // The camera's own feedback, passed on as it comes: its size is what the camera sends, and
    // the limit on what peers send it does not apply.
    req->setBodyLimit(http::kOpenLength);
    const std::string target = forwardTarget(req->url, name);
    if (target.empty()) {
        resp->status = 404;
        resp->end();
        return;
    }
    http::Request *proxy = http::Request::with("trel");
    if (!proxy) {
        resp->status = 502;
        resp->end();
        return;
    }
    logger::info("Forward POST req %p resp %p proxyreq %p", static_cast<void *>(req),
                 static_cast<void *>(resp), static_cast<void *>(proxy));
    for (const auto &h : req->headers) {
        if (strcasecmp(h.first.c_str(), "Host") == 0 || strcasecmp(h.first.c_str(), "Range") == 0 ||
            strcasecmp(h.first.c_str(), "X-Forwarded-For") == 0)
            continue;
        proxy->setHeader(h.first, h.second);
    }
    const std::string self = net::kMyself ? net::kMyself->name() : std::string();
    const std::string *xff = req->header("X-Forwarded-For");
    proxy->setHeader("X-Forwarded-For", xff ? *xff + "," + self : self);
    proxy->url = target;
    proxy->method = req->method;
    if (!req->ranges.empty()) proxy->range(req->rng, false);
    proxy->setTransferType(req->transferType == http::kChunked ? http::kChunked : http::kByLength);

    http::Response *pr = proxy->response();
    auto relay = [resp](http::Response *p) {
        if (resp->status == 0) {
            resp->status = p->status;
            for (const auto &h : p->headers) {
                // The answer is passed on as it arrives, so always chunked.
                if (strcasecmp(h.first.c_str(), "Content-Length") == 0 ||
                    strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0)
                    continue;
                resp->setHeader(h.first, h.second);
            }
            resp->setTransferType(http::kChunked);
        }
        std::vector<uint8_t> bytes = takeBody(p);
        if (!bytes.empty()) resp->write(bytes.data(), bytes.size());
    };
    pr->on("chunk", relay);
    pr->on("success", [relay, resp](http::Response *p) {
        relay(p);
        resp->status = 200;
    });
    pr->on("failure", [relay, resp](http::Response *p) {
        logger::error("Forward proxy failure resp:%p msg:%s, status:%d", static_cast<void *>(resp),
                      p->errorMessage().c_str(), p->status);
        relay(p);
    });
    pr->on("error", [resp](http::Response *p) {
        logger::error("Forward proxy error resp:%p msg:%s, status:%d", static_cast<void *>(resp),
                      p->errorMessage().c_str(), p->status);
        if (resp->status == 0) resp->status = 502;
    });
    pr->on("complete", [req, resp, proxy](http::Response *) {
        // What the viewer did not wait for is nobody's: the rest of the body is held to the
        // limit of any request, and the connection ends at it.
        req->setBodyLimit(http::limits().maxBody);
        req->offAll();
        if (resp->status == 0) resp->status = 500;
        resp->end();
        proxy->offAll();
        proxy->response()->offAll();
    });
    req->on("chunk", [proxy](http::Request *r) {
        std::vector<uint8_t> bytes = takeBody(r);
        if (!bytes.empty()) proxy->write(bytes.data(), bytes.size());
    });
    req->on("complete", [proxy](http::Request *r) {
        std::vector<uint8_t> bytes = takeBody(r);
        if (!bytes.empty()) proxy->write(bytes.data(), bytes.size());
        proxy->end();
    });
    resp->on("error", [req, proxy](http::Response *s) {
        if (s->status)
            logger::error("Forward req %p resp:%p error msg:%s, status:%d", static_cast<void *>(req),
                          static_cast<void *>(s), s->errorMessage().c_str(), s->status);
        req->setBodyLimit(http::limits().maxBody);
        req->offAll();
        proxy->offAll();
        proxy->response()->offAll();
        proxy->cancel();
    });
    req->on("error", [proxy](http::Request *r) {
        r->offAll();
        proxy->offAll();
        proxy->response()->offAll();
        proxy->cancel();
    });
    // The head goes first, at execute; what arrived before is body after it.
    if (proxy->execute() != 0) {
        // A request that failed at once is nobody's: its stream let go of it.
        req->setBodyLimit(http::limits().maxBody);
        req->offAll();
        resp->offAll();
        proxy->offAll();
        proxy->response()->offAll();
        if (!proxy->deleting) {
            proxy->deleting = true;
            defer::del(proxy);
        }
        if (resp->status == 0) resp->status = 502;
        if (!resp->finished) resp->end();
        return;
    }
    const std::vector<uint8_t> early = takeBody(req);
    if (!early.empty()) proxy->write(early.data(), early.size());
    if (req->finished) proxy->end();
}

}  // namespace camera
}  // namespace p2p
