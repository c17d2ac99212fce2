// Finds the device's outer address and NAT behaviour by running the STUN
// sensors one after another on one socket. Raises "mapped" (first outer
// address), "success" (at most once per start), "changed" (the keep-alive saw
// a new mapping) and "error" (a sensor gave up).
#ifndef P2P_NET_DETECTOR_H_
#define P2P_NET_DETECTOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/object.h"
#include "net/address.h"

struct event_base;

namespace p2p {
namespace net {

class Peer;
class Socket;

namespace stun {
class ISensor;
}

class Detector : public Observable {
  public:
    static Detector *create();
    ~Detector() override { Detector::destroy(); }
    int init() override;
    // Back to a fresh detector: results cleared, sensor deleted, socket released.
    int destroy() override;

    Detector *on(const char *name, function<void(Detector *)> handler) {
        return subscribe<Detector>(name, std::move(handler));
    }

    Detector *setSocket(Socket *socket);
    Detector *setServers(const std::vector<Address> &servers);
    // Refused (warning, "error" event) without a socket.
    Detector *start();
    void enter(int kind);

    // Copies the findings into the peer's records of this detector's level and family.
    void fillPeer(Peer *peer);
    void fillFeature(Peer *peer);

    // Thread's current STUN servers.
    static Address &kServer();
    static Address &kServer6();

    // Where the master socket of a level-1 detector moves when the server
    // changes; the net module sets it. Gives the socket to continue on.
    function<Socket *(const Address &)> moveMaster;

    // The sensors' context.
    event_base *engine = nullptr;
    int mode = 0;
    uint8_t level = 0;
    Socket *socket = nullptr;
    int kind = 1;
    stun::ISensor *sensor = nullptr;
    std::vector<Address> servers;
    int retryOverride = 0;
    double rtt = 0;
    bool mappedSeen = false;
    bool successReported = false;
    Address outer, changed, inner, server;
    uint8_t features = 0;
    int step = 0;

  private:
    Detector() { initialised(Detector::init(), "Detector"); }
    void dropSensor();
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_DETECTOR_H_
