// One reliable, ordered byte stream between two peers over datagrams: cuts the
// owner's bytes into datagrams, dispatches incoming messages to the sender or
// the receiver, and turns their events into stream events.
#ifndef P2P_TREL_TRANSMISSION_H_
#define P2P_TREL_TRANSMISSION_H_

#include <cstdint>
#include <string>

#include "core/object.h"
#include "trel/recver.h"
#include "trel/sender.h"

struct event_base;
struct evbuffer;

namespace p2p {

// Who decided a reset: 0 locally, anything else the peer.
using State = int;

namespace net {
namespace trel {

class Transmission : public Observable {
  public:
    using Mode = int;
    using Output = function<int(evbuffer *)>;

    static Transmission *create() { return named(new Transmission, "Transmission"); }
    ~Transmission() override { Transmission::destroy(); }

    int init() override;
    int destroy() override;

    Transmission *on(const char *name, function<void(Transmission *)> handler) {
        return subscribe(name, std::move(handler));
    }

    void setBase(event_base *base) { base_ = base; }
    void setOutput(Output output) { output_ = std::move(output); }

    virtual int prepare();
    virtual int write(evbuffer *data);
    virtual int recv(const uint8_t *data, size_t length);
    virtual int close();
    virtual void reset(State state);

    int absorb();
    int submit(Mode mode);
    void complete();
    int send(evbuffer *data);

    evbuffer *readBuffer() const { return read_; }
    evbuffer *writeBuffer() const { return write_; }
    Sender *sender() const { return sender_; }
    Recver *recver() const { return recver_; }

    // Values the halves publish for the send statistics.
    void setRtt(double rtt) { rtt_ = rtt; }
    void setSendRate(double rate) { sendRate_ = rate; }
    void setRecvRate(double rate) { recvRate_ = rate; }
    double rtt() const { return rtt_; }
    double sendRate() const { return sendRate_; }
    double recvRate() const { return recvRate_; }
    double lastReceived() const { return lastRecv_; }

    bool isWriteClosed() const { return writeClosed_; }
    bool isClosed() const { return closed_; }
    bool isStarted() const { return started_; }
    bool isReadComplete() const { return readComplete_; }
    bool isCompleted() const { return completed_; }

  private:
    Transmission() { initialised(Transmission::init(), "Transmission"); }

    void answerLate(const uint8_t *data, size_t length);

    event_base *base_ = nullptr;
    evbuffer *final_ = nullptr;
    Sender *sender_ = nullptr;
    Recver *recver_ = nullptr;
    evbuffer *read_ = nullptr;
    evbuffer *write_ = nullptr;
    double lastRecv_ = 0;
    double rtt_ = 0;
    double sendRate_ = 0;
    double recvRate_ = 0;
    bool writeClosed_ = false;
    bool closed_ = false;
    bool started_ = false;
    bool readComplete_ = false;
    bool completed_ = false;
    bool flushing_ = false;
    Output output_;
};

}  // namespace trel
}  // namespace net
}  // namespace p2p

#endif  // P2P_TREL_TRANSMISSION_H_
