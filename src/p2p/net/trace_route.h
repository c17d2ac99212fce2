// Counts the router hops between the device and the first public router by
// sending UDP datagrams with rising TTL toward a fixed target and reading the
// ICMP errors from the socket's error queue. Raises "gateway" once per hop
// (router() empty for a silent hop), "complete" once at the end, and the base
// "error" (2 create fd failure, 3 send message failure, 4 set ttl failure).
#ifndef P2P_NET_TRACE_ROUTE_H_
#define P2P_NET_TRACE_ROUTE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/object.h"
#include "net/address.h"

struct event;
struct event_base;

namespace p2p {
namespace net {

class TraceRoute : public Observable {
  public:
    static TraceRoute *create();
    ~TraceRoute() override { TraceRoute::destroy(); }
    // Takes the thread's event base and the target of the settings.
    int init() override;
    // Closes the socket and frees both events.
    int destroy() override;

    TraceRoute *on(const char *name, function<void(TraceRoute *)> handler) {
        return subscribe<TraceRoute>(name, std::move(handler));
    }

    void error(int code, const std::string &message) override;
    virtual void recvmsg();
    virtual int createSocket() = 0;
    virtual void onRecv(const Address &from, uint8_t *data, size_t length) = 0;
    virtual void packData(uint8_t *buffer, int length) = 0;

    // 0 when the run is under way; 1 when it ended at once (error raised).
    int start();
    // True on failure.
    bool setTTL(int fd, int ttl);
    int probe(int ttl, int attempt);
    void onNewRouter(const Address &router);
    void complete();

    // Where the probes go; the settings' target unless changed before start().
    TraceRoute *setTarget(const Address &target) {
        target_ = target;
        return this;
    }
    const Address &target() const { return target_; }
    // The router that answered the current TTL; empty for a silent hop.
    const Address &router() const { return router_; }
    int ttl() const { return ttl_; }
    int attempt() const { return attempt_; }
    bool completed() const { return completed_; }

  protected:
    TraceRoute() { initialised(TraceRoute::init(), "TraceRoute"); }
    void freeEvents();

    event_base *base_ = nullptr;
    Address target_;
    Address router_;
    // The last hop's router: its late answers are dropped.
    Address previous_;
    event *read_ = nullptr;
    event *timer_ = nullptr;
    int fd_ = -1;
    int ttl_ = 0;
    int attempt_ = 0;
    bool completed_ = false;
};

class LinuxTraceRoute : public TraceRoute {
  public:
    ~LinuxTraceRoute() override = default;
    int createSocket() override;
    void recvmsg() override;
    void onRecv(const Address &from, uint8_t *data, size_t length) override;
    void packData(uint8_t *buffer, int length) override;

  protected:
    friend class TraceRoute;
    LinuxTraceRoute() = default;
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_TRACE_ROUTE_H_
