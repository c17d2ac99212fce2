// The byte stream under one HTTP exchange. It carries one request and its
// response over a transport and, from the two half-close flags, decides when
// the exchange is over; then it takes itself (and an unkept request) away.
#ifndef P2P_HTTP_STREAM_H_
#define P2P_HTTP_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/object.h"

struct evbuffer;
struct event_base;

namespace p2p {
namespace http {

class Request;
class Response;
class IEntity;

class IStream : public Observable {
  public:
    using Reader = function<int(evbuffer *)>;

    enum Flag : uint8_t {
        kReading = 0x01,
        kOpenSent = 0x02,
        kWriteClosed = 0x04,
        kReadComplete = 0x08,
        kFinishRequested = 0x10,
        kError = 0x20,
        // The incoming message could not be read: nothing after it on the transport can be.
        kReadFailed = 0x40,
    };

    // "tcp", "udp" or "trel"; null for any other name.
    static IStream *create(const char *kind);
    ~IStream() override;
    int init() override;
    int destroy() override;

    IStream *on(const char *name, function<void(IStream *)> handler) {
        return subscribe(name, std::move(handler));
    }
    Observable *offAll() override;

    virtual int start();
    virtual int feed(evbuffer *in);
    virtual const std::string &remoteAddress() { return remote; }
    // Opens the transport toward the request's target (client side); 0 on success.
    virtual int connect(Request *request) = 0;
    virtual int setWaterMark(size_t low, size_t high) = 0;
    void error(int code, const std::string &message) override;
    // Cancel: 1 while the reader runs (the feed completes it), else 0.
    virtual int finish();

    int write(evbuffer *buffer);
    int closeWrite();
    void finishRead();
    bool isFinished() const {
        return (flags & (kWriteClosed | kReadComplete)) == (kWriteClosed | kReadComplete);
    }
    bool dead() const { return dead_; }
    // Unbinds the entities, deletes an unkept request, and goes on a later pass.
    void selfDelete();

    void bind(Request *r);
    void bind(Response *r);
    // Forgets an entity that goes away on its own.
    void unbind(IEntity *e);
    IEntity *outgoing() const;
    IEntity *incoming() const;

    event_base *base = nullptr;
    const char *transport = nullptr;
    uint8_t absoluteForm = 0;
    uint8_t severalResponses = 0;
    int side = 0;  // 1 server, 0 client
    std::string remote = "unknown";
    std::string localHost = "localhost";
    Request *request = nullptr;
    Response *response = nullptr;
    uint8_t flags = 0;
    Reader reader;

  protected:
    IStream() { initialised(IStream::init(), "IStream"); }
    virtual int doWrite(evbuffer *buffer) = 0;
    virtual void doCloseWrite() {}
    virtual void doClose() {}
    // Lets go of the transport; runs once, before the stream goes.
    virtual void release() {}
    // The server side's reader failed: the transport reads no more.
    virtual void stopReading() {}
    // Answers a request that could not be read (400, 413 for a body past the limit), or ends
    // an answer already under way; the transport then closes.
    void refuseUnread();
    void detachEntities();
    void raiseOnEntities(int code, const std::string &message);

  private:
    bool dead_ = false;
};

}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_STREAM_H_
