// Non-blocking sockets of the net layer. One socket carries many logical
// channels (buses): each received datagram goes to the bus registered for its
// sender and the longest matching prefix of its first bytes, or to the routes
// registered for any sender (kEmptyAddr) when the sender has none.
//
// Ownership: a socket is reference counted; every holder (bus, worker,
// connection, the net module) takes a reference, and the last decref deletes
// it. Buses are never owned by the socket: they register themselves while they
// live. Everything runs on the engine thread (kEngine); nothing is locked.
#ifndef P2P_NET_SOCKET_H_
#define P2P_NET_SOCKET_H_

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/object.h"
#include "net/address.h"

struct event;
struct evbuffer;

namespace p2p {
namespace net {

class Bus;
class Trie;

// Opens a non-blocking UDP socket bound to `local` and returns its descriptor,
// -1 when binding failed (or the failed socket() result). Family 0 or IPv6
// tries a dual-stack IPv6 socket first; IPv4, or an all-zero address whose
// IPv6 socket failed, gets an IPv4 one. `local` takes the family used.
int createUdpSocket(Address &local);
// An all-zero address with only the port (host order): prefers dual stack.
int createUdpSocket(uint16_t port);
// IPv4 stream socket, non-blocking, SO_REUSEADDR, SO_LINGER 0 s, bound to 0.0.0.0:port.
int createTcpSocket(uint16_t port);
void closeUdpSocket(int &fd);
// Both return true when setting failed.
bool setTtl(int fd, int ttl);
bool setHopLimit(int fd, int hops);
// The bound port in network order, 0 on failure.
uint16_t localPortOf(int fd);
// One recvmsg. `from` gets the sender (IPv4-mapped senders as IPv4); `to` the
// datagram's destination address with the socket's port, from IP_PKTINFO or
// IPV6_PKTINFO; `ttl` the received TTL or hop limit. Returns the byte count,
// or recvmsg's result when 0 or negative (errno set).
ssize_t recvfromex(int fd, void *buffer, size_t size, int flags, Address *from, Address *to, int *ttl);

class Socket : public Object {
  public:
    struct Watcher {
        event *timer = nullptr;
        timeval interval{};
        function<void()> fn;
    };

    ~Socket() override;
    int init() override;
    // Closes the descriptor, frees keep-alives and route trees. Buses stay theirs.
    int destroy() override;

    // 0, or 1 when no descriptor could be made.
    virtual int prepare() = 0;
    // A null or empty buffer is refused (0); the buffer is left as it was.
    virtual ssize_t sendto(evbuffer *buffer, const Address &to, unsigned ttl);
    // Bytes sent, 0 when refused, or the negative system result.
    virtual ssize_t sendto(const uint8_t *data, size_t length, const Address &to, unsigned ttl) = 0;
    // A failed send: error number, text and the destination's family.
    virtual void onSendError(int code, const std::string &message, int family);

    // The local endpoint prepare() binds; all zero is any address, any port.
    Socket *bind(const Address &local);
    const Address &address() const { return bound_; }
    int fd() const { return fd_; }
    // Network order; asked from the system on first use.
    uint16_t localPort();

    void incref() { ++refs_; }
    // Deletes the socket when the count goes from 1 to 0.
    void decref();
    int refs() const { return refs_; }

    void regist(Bus *bus);
    void unregist(Bus *bus);
    const std::set<Bus *> &buses() const { return buses_; }
    // 0.
    int regist(const Address &from, const uint8_t *feature, size_t length, Bus *bus);
    // 0 when removed; 1 when `from` has no routes or the feature does not lead to `bus`.
    int unregist(const Address &from, const uint8_t *feature, size_t length, Bus *bus);
    const Trie *routes(const Address &from) const;

    // Calls fn every interval while nothing else is sent to `to`; 1 when `to` has one already.
    int keepalive(const Address &to, timeval interval, const function<void()> &fn);
    // 0, or 1 when `to` has no keep-alive.
    int disinterest(const Address &to);
    bool hasKeepalive(const Address &to) const { return keepalives_.count(to) != 0; }

    // Hands one datagram to the best matching bus: its receive() result, 0 when no bus took it.
    int dispatch(const uint8_t *data, size_t length, const Address &source, const Address &destination,
                 int ttl);

  protected:
    Socket() { initialised(Socket::init(), "Socket"); }
    // After a successful send: a keep-alive toward `to` waits a full interval again.
    void touch(const Address &to);
    // The descriptor is gone for good: every registered bus hears it on its error callback.
    void failBuses(int code, const std::string &message);

    int fd_ = -1;
    uint16_t localPort_ = 0;
    Address bound_;
    std::map<Address, Trie *> routes_;
    std::set<Bus *> buses_;
    std::map<Address, Watcher *> keepalives_;
    int ttl_ = kDefaultTTL;
    int hops_ = kDefaultTTL;
    int refs_ = 0;
};

class UdpSocket : public Socket {
  public:
    static UdpSocket *create();
    ~UdpSocket() override { UdpSocket::destroy(); }
    int init() override { return 0; }
    int destroy() override;

    int prepare() override;
    using Socket::sendto;
    ssize_t sendto(const uint8_t *data, size_t length, const Address &to, unsigned ttl) override;
    void onSendError(int, const std::string &, int) override {}

    // One pass of reading: what the persistent read event runs.
    void onRead();

  private:
    UdpSocket() { initialised(UdpSocket::init(), "UdpSocket"); }

    event *read_ = nullptr;
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_SOCKET_H_
