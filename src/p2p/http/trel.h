// HTTP over a peer connection's reliable byte stream: the stream is cut into
// numbered channels (blocks of a 9-byte header and a payload), one channel per
// exchange; a channel the peer opens becomes a server request. The engine
// thread keeps one such connection per remote peer in its pool.
#ifndef P2P_HTTP_TREL_H_
#define P2P_HTTP_TREL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/object.h"
#include "http/hub.h"
#include "http/stream.h"

struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;
struct event;
struct event_base;

namespace p2p {
namespace net {
class Connection;
}
namespace http {
namespace trel {

enum BlockType : uint8_t { kData = 1, kOpen = 2, kEnd = 3, kReset = 4 };
constexpr size_t kHeaderSize = 9;
constexpr size_t kMaxPayload = 0x4000;

class Listener;
class Stream;

class Connection : public MultiObservable<Connection> {
  public:
    static Connection *create();
    ~Connection() override;
    int init() override;
    int destroy() override;

    // Wires the net connection's events; the ids' parity comes from the names.
    void start();
    void attach(net::Connection *c) { net_ = c; }
    // Lets go of the net connection without touching it.
    void detach();

    // A new local channel: the next free id of the local parity.
    void addLocal(Stream *s);
    // A channel the peer opened (id of the peer's parity).
    void addRemote(Stream *s, uint32_t id);
    void removeStream(Stream *s);
    // One block of the stream's buffered output; the payload length, -1 when it may not write.
    int writeBlock(Stream *s, BlockType type, bool limited);
    int sendEmpty(Stream *s, BlockType type);

    net::Connection *net() const { return net_; }
    Listener *listener() const { return listener_; }
    uint32_t freshId() const { return fresh_; }
    uint32_t lastId() const { return parity_; }
    size_t streams() const { return list_.size(); }
    Stream *current() const { return current_; }
    void setCurrent(Stream *s) { current_ = s; }
    // Channels the peer opened that are still here.
    size_t remoteStreams() const;
    // Ends the peer's requests whose time is up: a head not in within the head time-out, a
    // body without a byte for the idle time-out.
    void sweep();

    std::string idText;
    // The device's own peer name (kMyself's when left empty).
    std::string localName;

  private:
    Connection() { initialised(Connection::init(), "Connection"); }
    void onReadable();
    void onWriteable();
    void fanOut(int code, const std::string &text);
    void dropNet();
    void takeIn(Stream *s, uint32_t id);
    // A reset block for a channel that has no stream here.
    void refuse(uint32_t id);
    void armSweep();

    uint32_t parity_ = 0;
    bool reading_ = false;
    uint8_t type_ = 0;
    size_t remain_ = 0;
    Stream *current_ = nullptr;
    std::map<uint32_t, Stream *> map_;
    uint32_t fresh_ = 0;
    size_t rr_ = 0;
    std::vector<Stream *> list_;
    net::Connection *net_ = nullptr;
    Listener *listener_ = nullptr;
    bool gone_ = false;  // "disconnect" raised
    event *sweep_ = nullptr;
};

class Stream : public IStream {
  public:
    static Stream *create();
    ~Stream() override;
    int init() override;

    int connect(Request *request) override;
    int setWaterMark(size_t low, size_t high) override;
    // What the net connection reports to every channel.
    void notice(int code, const std::string &text);
    // Joins / leaves a connection (the connection keeps the books).
    void join(Connection *c) { connection_ = c; }
    void leave();

    evbuffer *output() const { return out_; }
    evbuffer *input() const { return in_; }
    Connection *connection() const { return connection_; }

    int64_t channel = -1;
    bool directOnly = false;
    // The write side closed while the stream could not write: its end block is owed.
    bool endOwed = false;
    // When the peer opened it and when its last byte came (steady milliseconds).
    uint64_t openedAt = 0;
    uint64_t lastByte = 0;

  protected:
    int doWrite(evbuffer *buffer) override;
    void doCloseWrite() override;
    void doClose() override;
    void release() override;

  private:
    Stream() { initialised(Stream::init(), "Stream"); }
    static void onOutput(evbuffer *buf, const evbuffer_cb_info *info, void *arg);
    void checkWater();

    evbuffer *out_ = nullptr;
    evbuffer *in_ = nullptr;
    size_t low_ = 0;
    size_t high_ = 10485760;
    evbuffer_cb_entry *outputCb_ = nullptr;
    Connection *connection_ = nullptr;
    bool inWrite_ = false;
    bool deferredCheck_ = false;
};

class Listener : public IListener {
  public:
    static Listener *create(Connection *c);
    ~Listener() override;
    void listen();
    void stop() override;
    Request *lastRequest() const override { return last_; }

  private:
    Listener() = default;
    void onFresh(Connection *c);

    Connection *connection_ = nullptr;
    Request *last_ = nullptr;
};

class ConnPool : public Observable {
  public:
    using Connector = function<net::Connection *(const std::string &)>;

    static ConnPool *create(double idleTimeout);
    ~ConnPool() override { ConnPool::destroy(); }
    int init() override;
    int destroy() override;

    ConnPool *on(const char *name, function<void(ConnPool *)> handler) {
        return subscribe(name, std::move(handler));
    }

    void start();
    // The pooled connection to the named peer, made on demand; null when closed or unreachable.
    Connection *get(const std::string &name);
    void add(Connection *c);
    // Drops connections idle for the time-out.
    void update();
    // A new passive net connection (the net layer's accept).
    void onNetConnection(net::Connection *nc);

    Connection *announced() const { return announced_; }
    size_t size() const { return conns_.size(); }
    Connection *find(const std::string &name) const;
    // How a peer name becomes a net connection (the net layer's connect).
    void setConnector(Connector c) { connector_ = std::move(c); }

  private:
    ConnPool() { initialised(ConnPool::init(), "ConnPool"); }
    void forget(Connection *c);
    void publish();

    event_base *base_ = nullptr;
    std::map<std::string, std::pair<Connection *, double>> conns_;
    Connection *announced_ = nullptr;
    event *timer_ = nullptr;
    double idleTimeout_ = 15.0;
    bool closed_ = false;
    Connector connector_;
};

extern thread_local ConnPool *kConnPool;

// The peer a "trel" URL host names: its name and whether only direct paths count.
std::pair<std::string, bool> peerOfHost(const std::string &host);

}  // namespace trel
}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_TREL_H_
