// Where a peer's first punch message arrives: datagrams headed 6|7, 0xFC and
// one of the device's own character addresses, from the relay or straight from
// the peer. The sender's name bytes follow the header; an initial request
// (0x04FF or 0x0431) is handed on with the name it carries.
#ifndef P2P_NET_LISTEN_BUS_H_
#define P2P_NET_LISTEN_BUS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/function.h"
#include "net/bus.h"

namespace p2p {
namespace net {

class ListenBus : public Bus {
  public:
    // The net module's accept: name, listening address, the punch message.
    using Acceptor = function<int(const std::string &, const Address &, const uint8_t *, size_t)>;

    // `namesV6`: the device's outer address is IPv6, so peer names are 38 bytes.
    ListenBus(Socket *socket, const Address &listen, const Address &agent, uint8_t kind, bool namesV6);
    ~ListenBus() override;

    int receive(const uint8_t *data, size_t length) override;
    void onAccept(const Acceptor &fn) { accept_ = fn; }

    const std::string &header() const { return header_; }
    const Address &listening() const { return listen_; }
    const Address &agent() const { return agent_; }

  private:
    int extract(const uint8_t *data, size_t length);

    std::string header_;
    Address listen_;
    Address agent_;
    bool namesV6_;
    Acceptor accept_;
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_LISTEN_BUS_H_
