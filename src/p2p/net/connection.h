// One reliable byte stream between the device and one remote peer. The paths
// to the peer (buses on which a handshake completed) are handed in by the
// punching; the connection sends on the best of them, keeps its NAT mapping
// open, and turns the transmission's events into its own. When the stream is
// over, its paths are parked as wait buses that reset the peer's late datagrams.
//
// Events: "contacted" (a first path, possibly relayed), "connected" (a direct
// path), "readable", "writeable", "complete", "disconnect", "terminate", and
// the base "error" and "warn".
#ifndef P2P_NET_CONNECTION_H_
#define P2P_NET_CONNECTION_H_

#include <cstdint>
#include <set>
#include <string>

#include "core/object.h"

struct event_base;

namespace p2p {
namespace net {

class Bus;
class Peer;
class Puncher;
class Socket;

namespace trel {
class Transmission;
}

class Connection : public MultiObservable<Connection> {
  public:
    enum Status { kNew = 0, kContacted = 1, kConnected = 2, kDirectFailed = 3, kUnusable = 4 };

    static Connection *create();
    ~Connection() override { Connection::destroy(); }
    int init() override;
    int destroy() override;
    void error(int code, const std::string &message) override;

    // A fresh token for the peer's name and the transmission wired up; the
    // peer's name is set before.
    void start();
    // A path was found (or another was lost): the best level is kept, a tie takes the new bus.
    void compare(Bus *bus, uint8_t level);
    // The peer's handshake arrived on the bus first.
    void synRecv(Bus *bus, uint8_t level);
    // The handshake on the bus is complete.
    void synAck(Bus *bus, uint8_t level);
    void reset();

    Peer *peer() const { return peer_; }
    Puncher *puncher() const { return puncher_; }
    trel::Transmission *transmission() const { return transmission_; }
    Bus *currentBus() const { return current_; }
    // The bus is gone: nothing is sent on it any more.
    void dropCurrentBus();
    int8_t currentLevel() const { return level_; }
    int state() const { return state_; }
    const std::set<Bus *> &buses() const { return buses_; }

  private:
    Connection() { initialised(Connection::init(), "Connection"); }
    void deliverTo(Bus *bus);
    void park();

    event_base *engine_ = nullptr;
    Peer *peer_ = nullptr;
    Puncher *puncher_ = nullptr;
    std::set<Bus *> buses_;
    Bus *current_ = nullptr;
    trel::Transmission *transmission_ = nullptr;
    Socket *socket_ = nullptr;
    int8_t level_ = 64;
    int state_ = kNew;
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_CONNECTION_H_
