// HTTP over UDP datagrams (client side): a request goes out as one datagram and
// each datagram that comes back carries one whole response; toward a multicast
// group every answer within the response window becomes a response of its own.
#ifndef P2P_HTTP_UDP_H_
#define P2P_HTTP_UDP_H_

#include <sys/time.h>

#include <cstdint>

#include "http/stream.h"
#include "net/address.h"
#include "net/bus.h"

struct event;
struct evbuffer;

namespace p2p {
namespace net {
class UdpSocket;
}
namespace http {
namespace udp {

// Routes the datagrams that look like HTTP (a request method's or "HTTP/"'s first
// letter) from the aim, and for a multicast aim from anyone, to its receiver.
class Bus : public net::Bus {
  public:
    static constexpr const char *kLeads = "GPDOHCTMN";

    Bus(net::Socket *socket, const net::Address &aim);
    ~Bus() override;
    int receive(const uint8_t *data, size_t length) override;

  private:
    bool anySender_ = false;
};

class Stream : public IStream {
  public:
    static Stream *create();
    ~Stream() override;
    int init() override;
    int destroy() override;

    int connect(Request *request) override;
    int setWaterMark(size_t, size_t) override { return 0; }
    int feed(evbuffer *in) override;

    // The local endpoint the socket binds (all zero: any address, a free port).
    net::Address local;
    net::UdpSocket *socket = nullptr;
    Bus *bus = nullptr;
    net::Address target;
    evbuffer *input = nullptr;
    event *timer = nullptr;
    timeval interval{2, 0};

  protected:
    int doWrite(evbuffer *buffer) override;
    void doClose() override;
    void release() override;

  private:
    Stream() { initialised(Stream::init(), "Stream"); }
    static void onTimer(int fd, short what, void *arg);
    void dropBus();
};

}  // namespace udp
}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_UDP_H_
