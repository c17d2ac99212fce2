// The buses of hole punching. Each puts its header in front of what it sends
// and hands on what follows its feature in what it receives:
//   DirectBus  straight to the peer's address; listens to any sender
//   ForwardBus through the relay (agent) to the peer; listens to the agent
//   TURNBus    the relayed data path; listens to the agent
// Header layouts: net/punch_message.h.
#ifndef P2P_NET_PUNCH_BUS_H_
#define P2P_NET_PUNCH_BUS_H_

#include <string>

#include "net/bus.h"
#include "net/peer.h"

namespace p2p {
namespace net {

class PunchBus : public Bus {
  public:
    ~PunchBus() override;
    // The buffer is left as it was: states send their cached message again.
    ssize_t send(evbuffer *buffer) override;
    ssize_t send(evbuffer *buffer, unsigned ttl) override;
    int receive(const uint8_t *data, size_t length) override;

    const std::string &header() const { return header_; }
    const std::string &feature() const { return feature_; }

  protected:
    PunchBus(Socket *socket, const Address &listen, std::string header, std::string feature,
             const char *invalid, int slot);

    std::string header_;
    std::string feature_;
    const char *invalid_;
    int slot_;
    // The next hop follows where the datagrams come from.
    bool followSource_ = false;
};

class DirectBus : public PunchBus {
  public:
    DirectBus(Socket *socket, const Character &local, const Character &remote);
    Bus *aimAt(const Address &address) override {
        aim_ = address;
        return this;
    }
};

class ForwardBus : public PunchBus {
  public:
    ForwardBus(Socket *socket, const Character &local, const Character &remote);
};

class TURNBus : public PunchBus {
  public:
    TURNBus(Socket *socket, const Character &local, const Character &remote);
    ~TURNBus() override;
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_PUNCH_BUS_H_
