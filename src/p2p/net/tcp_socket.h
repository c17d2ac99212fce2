// The net layer's socket over one TCP connection: punch and STUN messages
// framed on a byte stream (a length inserted after the type of every
// non-STUN message), handed to the buses like datagrams.
#ifndef P2P_NET_TCP_SOCKET_H_
#define P2P_NET_TCP_SOCKET_H_

#include <cstdint>

#include "net/address.h"
#include "net/socket.h"

struct bufferevent;
struct evbuffer;

namespace p2p {
namespace net {

class TcpSocket : public Socket {
  public:
    static TcpSocket *create();
    ~TcpSocket() override { TcpSocket::destroy(); }
    int init() override;
    int destroy() override;

    // Makes the bufferevent (bound to the local port when one is set); 0, or 1 without a descriptor.
    int prepare() override;
    // 0 when the connect is under way; 1 on failure.
    int connect(const Address &to);
    using Socket::sendto;
    ssize_t sendto(const uint8_t *data, size_t length, const Address &to, unsigned ttl) override;
    void close();
    // Fans the error out to every bus.
    void error(int code, const std::string &message);

    const Address &remote() const { return remote_; }
    const Address &local() const { return local_; }

  private:
    TcpSocket() { initialised(TcpSocket::init(), "TcpSocket"); }
    static void onRead(bufferevent *bev, void *arg);
    static void onEvent(bufferevent *bev, short what, void *arg);
    void readMessages();

    bufferevent *bev_ = nullptr;
    evbuffer *input_ = nullptr;
    Address remote_;
    Address local_;
    uint16_t bodyLength_ = 0;
    uint16_t type_ = 0;
    int framing_ = 0;
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_TCP_SOCKET_H_
