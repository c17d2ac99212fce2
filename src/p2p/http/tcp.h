// HTTP over TCP, plain or TLS: client and server connections over a
// bufferevent, the engine thread's pools of reusable client connections, the
// accepting listener, and the "tcp" stream that binds an exchange to a connection.
#ifndef P2P_HTTP_TCP_H_
#define P2P_HTTP_TCP_H_

#include <sys/time.h>

#include <event2/buffer.h>
#include <event2/util.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/object.h"
#include "http/hub.h"
#include "http/stream.h"

struct bufferevent;
struct evbuffer;
struct evbuffer_cb_entry;
struct event_base;
struct evconnlistener;
struct evdns_base;
struct evdns_getaddrinfo_request;
struct event;

namespace p2p {
namespace http {

class Request;
class Resolver;

namespace tcp {

class Stream;
struct Tls;

// Bytes that moved over the last seconds: a running total sampled every eighth of a second or
// so, for four seconds.
class Progress {
  public:
    void add(uint64_t now, uint64_t n) {
        total_ += n;
        mark(now);
    }
    void mark(uint64_t now) {
        const Sample &last = ring_[(head_ + kSamples - 1) % kSamples];
        if (count_ > 0 && now - last.at < 125) return;
        ring_[head_] = Sample{now, total_};
        head_ = (head_ + 1) % kSamples;
        if (count_ < kSamples) ++count_;
    }
    uint64_t recent(uint64_t now, uint64_t windowMs = 1000) const {
        // From the newest sample windowMs old or older; without one, from the oldest kept.
        uint64_t from = count_ > 0 ? ring_[(head_ + kSamples - count_) % kSamples].value : 0;
        for (int k = 1; k <= count_; ++k) {
            const Sample &s = ring_[(head_ + kSamples - k) % kSamples];
            if (now - s.at >= windowMs) {
                from = s.value;
                break;
            }
        }
        return total_ - from;
    }

  private:
    struct Sample {
        uint64_t at = 0;
        uint64_t value = 0;
    };
    static constexpr int kSamples = 32;
    Sample ring_[kSamples];
    int head_ = 0;
    int count_ = 0;
    uint64_t total_ = 0;
};

class Connection : public MultiObservable<Connection> {
  public:
    static Connection *create(const std::string &host);
    ~Connection() override;
    int init() override;
    int destroy() override;

    // Client: parses host as a URL and connects; server: adopts the socket.
    int start();
    void close();
    // Raises "disconnect" and deletes itself.
    void disconnect();
    // Reads no more and disconnects once what is queued has been written.
    void disconnectAfterWrite();
    void setWaterMark(size_t low, size_t high);
    void flush();
    // Back from a stream: pipelined bytes make it "fresh" again, else it is "idle".
    void releaseStream(Stream *s);
    bool gone() const { return gone_; }
    // Reads no more from the socket (a server connection whose request could not be read).
    void stopReading();
    // Going: its last answer is on the way out.
    bool closing() const { return closeAfterWrite_ || linger_; }
    // Server side: when this connection last had no request (0 while one runs), when its
    // current request started and when its last byte arrived (steady milliseconds).
    uint64_t idleSince = 0;
    uint64_t requestSince = 0;
    uint64_t lastRead = 0;
    // Server side: bytes read ahead of an open answer, or answers waiting to be sent, beyond
    // the bound pause the reading.
    bool boundReadAhead = false;
    // Server side: the peer's address without the port, its share of the listener.
    std::string peerHost;
    // Server side: the last time the peer took bytes of what waits for it (acknowledged them),
    // or had nothing waiting. Sampled by sample().
    uint64_t drainedAt = 0;
    // Server side: bytes read, and bytes the peer acknowledged, over about the last second.
    Progress readRecently;
    Progress ackedRecently;
    // Bytes waiting for the peer (the library's and the socket's); updates drainedAt.
    size_t sample(uint64_t now);
    // Whether reading waits for the answers to drain.
    bool outputBound() const { return outPaused_; }
    // What the close notice tells the stream: 2 "close" for an orderly end.
    int noticeCode() const { return noticeCode_; }

    event_base *base = nullptr;
    std::string host;
    int fd = -1;
    int port = 80;
    int retry = 3;
    timeval timeout{0, 0};
    timeval rwTimeout{0, 0};
    bufferevent *bev = nullptr;
    evbuffer_cb_entry *outputCb = nullptr;
    size_t low = 0;
    size_t high = 10485760;
    bool tls = false;
    evbuffer *input = nullptr;
    evbuffer *output = nullptr;
    Stream *current = nullptr;
    Stream *closeNotice = nullptr;
    bool fresh = false;

  private:
    Connection() { initialised(Connection::init(), "Connection"); }
    static void onRead(bufferevent *bev, void *arg);
    static void onEvent(bufferevent *bev, short what, void *arg);
    static void onWritten(bufferevent *bev, void *arg);
    static void onOutput(evbuffer *buf, const evbuffer_cb_info *info, void *arg);
    void onResolved(int status, const std::string &body);
    int makeBufferevent();
    int connectTo(const sockaddr *sa, int len);
    void lost();
    void pauseReading(bool pause);
    void applyReading();
    void boundOutput(size_t waiting);
    void resumeRequests();
    void finishClose();

    Tls *tls_ = nullptr;
    bool readPaused_ = false;
    bool outPaused_ = false;
    uint64_t ackedSeen_ = 0;
    bool readStopped_ = false;
    event *linger_ = nullptr;
    event *resume_ = nullptr;
    bool ownFd_ = false;
    size_t discarded_ = 0;
    uint64_t resolving_ = 0;
    bool closed_ = false;
    bool gone_ = false;
    bool closeAfterWrite_ = false;
    int noticeCode_ = 2;
    std::string noticeText_ = "close";
};

class ConnPool : public Object {
  public:
    static ConnPool *create(const std::string &key);
    ~ConnPool() override { ConnPool::destroy(); }
    int destroy() override;

    Connection *take();
    size_t idleCount() const { return idle_.size(); }
    size_t busyCount() const { return busy_.size(); }

    std::string key;
    int port = 80;
    int retry = 3;
    timeval timeout{0, 0};
    timeval rwTimeout{0, 0};

  private:
    ConnPool() = default;
    void forget(Connection *c);

    std::set<Connection *> idle_;
    std::set<Connection *> busy_;
};

class ConnPools : public Object {
  public:
    static ConnPools *create() { return named(new ConnPools, "ConnPools"); }
    ~ConnPools() override;

    // Pool of the URL's scheme and authority, made on first use.
    ConnPool *pool(const std::string &url);
    Connection *take(const std::string &url);
    static std::string keyOf(const std::string &url);

  private:
    ConnPools() = default;
    std::map<std::string, ConnPool *> pools_;
};

// The engine thread's HTTP-over-TCP state: pools and the name resolver.
extern thread_local ConnPools *kPools;
void init();
void destroy();
// Turns host names into addresses for the connections (made on first use).
Resolver *resolver();
// The libevent DNS base the resolver's local lookups run on.
evdns_base *dnsBase();

class Listener : public IListener {
  public:
    static Listener *create();
    ~Listener() override;
    int destroy() override;

    Listener *on(const char *name, function<void(Listener *)> handler) {
        return subscribe(name, std::move(handler));
    }

    // Bound port, or 0 (after the log) when the port cannot be bound.
    int listen(uint16_t port, const char *address = "0.0.0.0");
    void stop() override;
    Request *lastRequest() const override { return last_; }
    uint16_t port() const { return port_; }
    size_t connections() const { return conns_.size(); }

    // Ends the connections whose time is up: no request for the idle time-out, a head not
    // read within the head time-out, a body without a byte for the idle time-out.
    void sweep();
    bool paused() const { return pausedUntil_ != 0; }

  private:
    Listener() = default;
    static void onAccept(evconnlistener *l, int fd, sockaddr *sa, int len, void *arg);
    static void onError(evconnlistener *l, void *arg);
    void onFresh(Connection *c);
    // Out of descriptors: stop accepting for a while (logged once per pause).
    void pause(const char *why);
    void resume();
    // The connection without a request that has waited longest, or null.
    Connection *oldestIdle() const;
    // The connection that made the least progress, of one host (or of all when host is null),
    // or null when every one moves: one without a request for a second first, then an
    // unfinished head, then an upload or an answer that barely moved over the last second (less
    // than a talk-back's or a thin viewer's trickle) and had not been flowing before, and last
    // one that has had less than a second to send its request.
    Connection *leastProgress(const std::string *host, uint64_t now);
    size_t connectionsOf(const std::string &host) const;
    void armSweep();

    evconnlistener *listener_ = nullptr;
    uint16_t port_ = 0;
    std::set<Connection *> conns_;
    Request *last_ = nullptr;
    event *sweep_ = nullptr;
    event *resume_ = nullptr;
    uint64_t pausedUntil_ = 0;
    unsigned pauses_ = 0;
};

// The thread's listener, on every interface unless an address is given, added
// to the Hub; the bound port, or 1 when the bind fails.
int listen(uint16_t port, const char *address = "0.0.0.0");
// Takes the thread's listener out of the Hub and deletes it.
void stopListening();
uint16_t listenPort();
// Whether a port that cannot be bound is replaced by any free one (off).
extern thread_local bool kRetryAnyPort;
// Called by a resolver that goes away.
void resolverGone(Resolver *r);

class Stream : public IStream {
  public:
    static Stream *create();
    ~Stream() override;
    int init() override;

    int connect(Request *request) override;
    int setWaterMark(size_t low, size_t high) override;
    const std::string &remoteAddress() override;
    void attach(Connection *c);

    Connection *connection = nullptr;

  protected:
    int doWrite(evbuffer *buffer) override;
    void doClose() override;
    void release() override;
    void stopReading() override;

  private:
    Stream() { initialised(Stream::init(), "Stream"); }
};

}  // namespace tcp
}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_TCP_H_
