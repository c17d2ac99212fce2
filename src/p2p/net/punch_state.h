// The states of one hole-punch attempt. A worker holds one state at a time;
// the state sends its message (through the relay or straight to the peer),
// retransmits it until the expected answer arrives, and picks the next state
// from the answer and the two sides' NAT types (net/punch_table.h).
#ifndef P2P_NET_PUNCH_STATE_H_
#define P2P_NET_PUNCH_STATE_H_

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/object.h"
#include "net/punch_table.h"

struct event;
struct event_base;
struct evbuffer;

namespace p2p {
namespace net {

class Detector;

namespace punch {

class Worker;

class IState : public Object {
  public:
    // Null for an unknown state.
    static IState *create(State state);
    ~IState() override { IState::destroy(); }
    int init() override;
    int destroy() override;

    virtual int doAction() { return 0; }
    // True when the message moved the attempt on (the retransmission stops).
    virtual bool onResult(uint16_t type) = 0;
    // Negative: the state could not start.
    virtual int prepare();
    // The first send and the retransmission timer.
    virtual int handle();
    virtual void stop();

    // One message for this attempt: attributes applied, then the state's reaction.
    size_t receive(const uint8_t *data, size_t length);
    uint16_t parsePacket(const uint8_t *data, size_t length);

    void setWorker(Worker *worker) { worker_ = worker; }
    State state() const { return state_; }
    int retries() const { return retries_; }
    const timeval &interval() const { return interval_; }

    void send(uint16_t type);
    void knock();
    void forward(uint16_t type);

  protected:
    IState() { initialised(IState::init(), "IState"); }
    void listen();
    void timeout();
    // The peer started again (or first): the worker answers as the passive side.
    size_t restartPassive(Worker *w, const std::string &name, const uint8_t *data, size_t length);
    // The hit datagram on trial buses, with the knock's small TTL.
    unsigned knockTtl() const;

    State state_ = InitState;
    uint16_t type_ = 0;
    event_base *base_ = nullptr;
    Worker *worker_ = nullptr;
    event *timer_ = nullptr;
    evbuffer *message_ = nullptr;
    timeval interval_{0, 500000};
    double start_ = 0;
    uint8_t flag_ = 1;
    int retries_ = 3;
};

// The own port prediction of a worker from a detector's finding.
void predict(Worker *worker, Detector *detector);

}  // namespace punch
}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_PUNCH_STATE_H_
