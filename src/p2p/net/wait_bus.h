// The stand-in of a closed connection's path: for a few seconds it answers
// every late datagram of the peer on that route with a reliable-UDP reset, then
// deletes itself. A new bus registered on the same route deletes it at once.
#ifndef P2P_NET_WAIT_BUS_H_
#define P2P_NET_WAIT_BUS_H_

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "net/bus.h"

struct event;

namespace p2p {
namespace net {

class WaitBus : public Bus {
  public:
    // Takes the old bus's route on `socket`; joins kWaitBuses.
    WaitBus(Socket *socket, Bus *old, const std::string &name, timeval timeout = {5, 0});
    ~WaitBus() override;

    ssize_t send(evbuffer *buffer) override;
    int receive(const uint8_t *data, size_t length) override;

    uint32_t token() const { return token_; }
    const std::string &name() const { return name_; }
    bool valid() const { return !feature_.empty(); }

  private:
    std::string feature_;
    std::string header_;
    evbuffer *reset_ = nullptr;
    event *timer_ = nullptr;
    uint32_t token_ = 0;
    timeval timeout_;
    std::string name_;
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_WAIT_BUS_H_
