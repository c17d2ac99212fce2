// Sending half of a reliable-UDP stream: sequencing, the window of
// unacknowledged datagrams, feedback-driven pacing, RTT/RTO estimation,
// retransmission and the detection of a silent peer.
#ifndef P2P_TREL_SENDER_H_
#define P2P_TREL_SENDER_H_

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "core/object.h"
#include "trel/cycle_queue.h"
#include "trel/datagram.h"

struct event;
struct event_base;

namespace p2p {
namespace net {
namespace trel {

class Transmission;

class Sender : public Observable {
  public:
    static constexpr int Scale[8] = {1, -1, 0, 0, 0, 0, 0, 0};
    static constexpr uint32_t InitialWindow = 4380;
    static constexpr uint32_t MaxDatagramSize = 256;
    static constexpr uint32_t WindowCapacity = 256;
    static constexpr uint32_t PerDatagramOverhead = 65;
    static constexpr uint32_t InitialFlight = 10;  // datagrams sent before the first feedback
    static constexpr double kInitialRto = 2.0;
    static constexpr double MinRttLife = 10.0;  // seconds a minimum round trip stands
    // What a peer's feedback may claim. No path of this system carries more than 1 GB/s, no live
    // round trip takes a minute, and a tick never sends more than a window.
    static constexpr double MaxRate = 1e9;
    static constexpr double MaxRtt = 60.0;
    static constexpr uint32_t MaxTickCount = WindowCapacity;
    static constexpr size_t MaxVector = 512;  // the receiver's cap on a feedback's vector

    static Sender *create() { return named(new Sender, "Sender"); }
    ~Sender() override { Sender::destroy(); }

    int init() override;
    int destroy() override;

    Sender *on(const char *name, function<void(Sender *)> handler) {
        return subscribe(name, std::move(handler));
    }

    void setBase(event_base *base) { base_ = base; }
    void setTransmission(Transmission *t) { transmission_ = t; }
    // Pacing period in milliseconds; read when the sender starts.
    static void setPacingInterval(int ms);
    static int pacingInterval();

    int prepare() { return 0; }
    // Once; also done by the first write.
    void start();
    int write(Datagram *datagram);
    int close();
    void probe();
    // True when the current tick has room left and nothing waits: bytes
    // written now can leave at once instead of at the next tick. False while
    // the sender is sending: what is written then goes out with the rest.
    bool idle() const;
    // Sends what waits, within what the current tick has left (not while sending).
    void flush();
    size_t onFBK(const uint8_t *data, size_t length);
    void reset();

    // Send statistics.
    uint32_t sendRate() const { return static_cast<uint32_t>(X_); }
    uint32_t ackedRate() const { return ackedRate_; }
    uint64_t ackedTotal() const { return ackedTotal_; }
    // The receiver has measured the path's rate: before that sendRate() is a guess.
    bool rateMeasured() const { return rttSampled_ && Xrecv_ > 0; }

    // Read by tests and the camera API.
    double srtt() const { return srtt_; }
    double rto() const { return rto_; }
    double minRtt() const { return minRtt_; }
    uint32_t ackBase() const { return ackBase_; }
    uint32_t nextSequence() const { return sequence_; }
    size_t queued() const { return queue_.size(); }
    size_t inWindow() const { return window_.size(); }
    uint32_t budget() const { return budget_; }
    bool isClosed() const { return closed_; }
    bool isStarted() const { return started_; }

    // What the two timers run, and when the feedback timer is due: without an
    // event base (tests in virtual time) the caller runs them.
    void pacing();
    void onFBKTimeout();
    double timeoutDue() const { return fbkDue_; }

    // The estimators, exposed for the transport's own unit tests.
    double acceptRate(double reported) const;
    void noteDelivered(double t);
    void updateRTT(double sample);
    void updateRate(uint32_t sent, uint32_t received);
    void updateRTO();
    void setReceiverRate(double rate) { Xrecv_ = reportedRate_ = rate; }

  private:
    Sender() : window_() { initialised(Sender::init(), "Sender"); }

    void send(Datagram *d);
    void updateACK(const uint8_t *vector, uint32_t length, uint32_t start, uint32_t end);
    bool plausibleEcho(const TrelFeedback &fb, double t, double *sample) const;
    void resend(Datagram *d);
    void sendRetransmissions();
    void copyTail();
    bool lossyPath() const;
    void settleCopies(const std::vector<bool> &received, std::vector<std::pair<uint32_t, Datagram *>> &lost);
    uint32_t transmit(uint32_t count, bool refill);
    // How many of the queue's datagrams (then full ones) a budget of that many full datagrams' bytes covers.
    uint32_t fitting(double full) const;
    // No room for one more datagram in the window.
    bool windowFull();
    double excess(double t) const { return excess(t, Xrecv_); }
    double excess(double t, double rate) const;
    bool paced() const { return full_ && deliveredBest_ > 0; }
    double pacedRate(double t) const;
    double burstFloor() const;
    double leastRtt() const;
    bool queueing() const;
    bool queueSeen() const;
    bool slowPath() const;
    void noteTrain(double rate, uint32_t count);
    double trainRate() const;
    double jitter() const;
    void resetFBKTimeout();
    void takeOut(uint32_t position, std::vector<std::pair<uint32_t, Datagram *>> &lost);
    int nextScale();
    void stopTimers();
    void clearQueues();

    static void onPacing(int, short, void *self);
    static void onTimeout(int, short, void *self);

    event_base *base_ = nullptr;
    Transmission *transmission_ = nullptr;
    uint32_t sequence_ = 0;
    uint32_t index_ = 0;
    std::deque<Datagram *> queue_;
    CycleQueue<Datagram *, 256, 256> window_;
    std::deque<std::pair<uint32_t, uint32_t>> copies_;  // second copies of repairs: {sequence, first copy's}
    uint32_t ackBase_ = 0;
    double inflight_ = 0;
    double lastFeedback_ = 0;
    double lastPacing_ = 0;
    double X_ = 0;
    double Xrecv_ = 0;         // the receiver's rate as taken (see acceptRate)
    double reportedRate_ = 0;  // as the last feedback carried it
    struct Mark {
        double t;
        uint64_t delivered, sent;
    };
    std::deque<Mark> ackMarks_;   // at each feedback: bytes delivered and sent by then
    uint64_t deliveredWire_ = 0;  // acknowledged bytes with their headers, as the wire carried them
    uint64_t sentWire_ = 0;       // bytes sent with their headers, repairs and copies included
    bool full_ = false;           // the path showed a bottleneck below the minimum burst's rate
    bool burstSent_ = false;      // a tick sent the minimum burst
    uint32_t heldBack_ = 0;       // datagrams the start's hold kept back, not yet sent beside the bursts
    double fullSince_ = 0;
    std::deque<std::pair<double, double>> samples_;  // recent round-trip samples: (time, seconds)
    static constexpr size_t TrainSamples = 5;
    std::deque<double> trains_;  // the receiver's last distinct train rates
    double deliveredBest_ = 0, deliveredTime_ = 0;
    uint32_t train_ = 0;     // datagrams of the tick the receiver's rate was measured on
    double lossRate_ = 0;    // the receiver's loss-event rate
    bool repaired_ = false;  // a datagram was sent again
    double srtt_ = 0.3;
    bool rttSampled_ = false;
    double minRtt_ = 10.0;
    double minRttTime_ = 0;
    double rto_ = kInitialRto;
    uint32_t budget_ = 0;
    int scaleIndex_ = 0;
    double carry_ = 0;
    uint32_t tick_ = 0;
    uint32_t prevCount_ = 0;
    uint32_t tickSent_ = 0;   // datagrams sent in the current tick
    uint32_t allowance_ = 0;  // what the current tick may still send
    double lastTransmit_ = 0;
    bool tailCopied_ = false;  // since the last transmission
    double probeInterval_ = 2.0;
    uint32_t minBurst_ = 5;
    double lastBurst_ = 0;
    double burstInterval_ = 10.0;
    double silenceLimit_ = 5.0;
    double missingSince_ = 0;
    uint64_t ackedTotal_ = 0;
    uint64_t ackedInWindow_ = 0;
    double ackedWindowStart_ = 0;
    uint32_t ackedRate_ = 0;
    uint32_t fullCount_ = 0;
    bool closed_ = false;
    bool started_ = false;
    bool lost_ = false;
    bool closedRaised_ = false;
    bool transmitting_ = false;  // inside transmit(); kept across reset(), which may run there
    event *pacingTimer_ = nullptr;
    event *fbkTimer_ = nullptr;
    double fbkDue_ = 0;
};

}  // namespace trel
}  // namespace net
}  // namespace p2p

#endif  // P2P_TREL_SENDER_H_
