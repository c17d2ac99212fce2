// A bus is one logical channel over a shared socket: it sends toward its aim
// and receives the datagrams that the socket's routes hand it.
#ifndef P2P_NET_BUS_H_
#define P2P_NET_BUS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/function.h"
#include "net/address.h"

struct evbuffer;

namespace p2p {
namespace net {

class Socket;

class Bus {
  public:
    using Receiver = function<int(Bus *, const unsigned char *, unsigned long)>;
    using ErrorHandler = function<void(Bus *, int, const std::string &)>;

    // Takes a reference on the socket and registers with it.
    explicit Bus(Socket *socket);
    // Unregisters and drops the socket reference (which may delete the socket).
    virtual ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    virtual Bus *aimAt(const Address &) { return this; }
    virtual ssize_t send(evbuffer *buffer);
    virtual ssize_t send(evbuffer *buffer, unsigned ttl);
    virtual ssize_t send(const uint8_t *data, size_t length);
    virtual ssize_t send(const uint8_t *data, size_t length, unsigned ttl);
    // The receive callback's result; 0 without data or callback.
    virtual int receive(const uint8_t *data, size_t length);

    Socket *socket() const { return socket_; }
    const Address &aim() const { return aim_; }
    const Address &rest() const { return rest_; }
    const Address &from() const { return from_; }
    const Address &local() const { return local_; }
    int hops() const { return hops_; }

    void onReceive(const Receiver &fn) { recv_ = fn; }
    void onError(const ErrorHandler &fn) { error_ = fn; }
    // Tells the owner the bus cannot carry traffic any more; nothing without a handler.
    void fail(int code, const std::string &message);

  protected:
    friend class Socket;

    Socket *socket_;
    Address aim_;
    Address rest_;
    Address from_;
    Address local_;
    int hops_ = -1;
    Receiver recv_;
    ErrorHandler error_;
};

// The bus of one reliable-UDP peer: datagrams from `remote` starting 0x05.
class TRELBus : public Bus {
  public:
    static constexpr uint8_t kFeature = 0x05;

    TRELBus(Socket *socket, const Address &remote);
    ~TRELBus() override;

    int receive(const uint8_t *data, size_t length) override;
    // Every 30 s without other traffic to the aim: a knock (04 05 00 00) whose
    // small TTL refreshes the device's own NAT mapping without reaching the peer.
    void keepAlive();
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_BUS_H_
