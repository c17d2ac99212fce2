// One hole-punch attempt over one pair of characters: a local character of
// kMyself (inner, outer or agent address) and the matching one of the remote
// peer. The worker owns its current state, the buses the states send on and
// copies of both characters; it reports success and failure to its puncher.
#ifndef P2P_NET_PUNCH_WORKER_H_
#define P2P_NET_PUNCH_WORKER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/object.h"
#include "net/peer.h"
#include "net/punch_message.h"
#include "net/punch_table.h"

struct event_base;
struct evbuffer;

namespace p2p {
namespace net {

class Bus;
class Puncher;
class Socket;

namespace punch {

class IState;

class Worker : public Object {
  public:
    enum Side { kActive = 0, kPassive = 1 };
    enum Status { kNew = 0, kRunning = 1, kSucceeded = 2, kStopped = 3 };

    static Worker *create();
    ~Worker() override { Worker::destroy(); }
    int init() override;
    int destroy() override;

    void stop();
    Worker *tunnelTo(const Character *remote);
    Worker *as(const Character *local);
    Worker *setSocket(Socket *socket);
    Worker *setPuncher(Puncher *puncher) {
        puncher_ = puncher;
        return this;
    }
    Worker *setBase(event_base *base) {
        base_ = base;
        return this;
    }

    int dig();
    int reply();
    int enter(State state);
    int recvfrom(const uint8_t *data, size_t length);
    int send(evbuffer *buffer, unsigned ttl);
    int forward(evbuffer *buffer);
    void setDirectBus(Bus *bus);
    void setForwardBus(Bus *bus);
    void setDataBus(Bus *bus);
    void clearBus();
    void error(int code, const std::string &message);
    void attack();
    void bet();
    // A crossing attempt gave way: the worker goes on as the answering side.
    void turnPassive();

    Puncher *puncher() const { return puncher_; }
    event_base *base() const { return base_; }
    Socket *socket() const { return socket_; }
    int side() const { return side_; }
    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }
    State stateNumber() const { return stateNo_; }
    IState *state() const { return state_; }
    Character *local() const { return local_; }
    Character *remote() const { return remote_; }
    Bus *directBus() const { return direct_; }
    Bus *forwardBus() const { return forwardBus_; }
    Bus *dataBus() const { return data_; }

    uint32_t token = 0;
    Prediction own, peer;
    // States entered since the worker was last marked fresh; messages carry
    // attributes only while it is 1.
    int fresh = 0;

  private:
    Worker() { initialised(Worker::init(), "Worker"); }
    void ensureBuses();
    void wire(Bus *bus, bool always);

    event_base *base_ = nullptr;
    Puncher *puncher_ = nullptr;
    int side_ = kActive;
    Socket *socket_ = nullptr;
    int status_ = kNew;
    State stateNo_ = InitState;
    IState *state_ = nullptr;
    Character *local_ = nullptr;
    Character *remote_ = nullptr;
    Bus *direct_ = nullptr;
    Bus *forwardBus_ = nullptr;
    Bus *data_ = nullptr;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_PUNCH_WORKER_H_
