// Receiving half of a reliable-UDP stream: arrival records per sequence
// number, loss events and the weighted loss-interval rate, receive rate per
// sender tick, feedback on gaps, busy ticks and a timer, in-order delivery.
#ifndef P2P_TREL_RECVER_H_
#define P2P_TREL_RECVER_H_

#include <cstdint>
#include <map>
#include <vector>

#include "core/object.h"
#include "trel/cycle_queue.h"
#include "trel/datagram.h"

struct event;
struct event_base;
struct evbuffer;

namespace p2p {
namespace net {
namespace trel {

class Transmission;

class Recver : public Observable {
  public:
    struct Arrive_ {
        double time = 0;  // arrival; for a missing entry, when its gap was seen
        uint8_t received = 0;
    };
    static constexpr double Weights[8] = {1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2};
    static constexpr size_t MaxAckSize = 512;
    static constexpr uint32_t RingLimit = 81920;
    // Out-of-order datagrams kept at most this far ahead of the next expected
    // index; later ones are left unacknowledged so the sender sends them again.
    static constexpr uint32_t PendingLimit = 1024;
    // A path that once delivered a datagram after a later one holds each new
    // gap this long before naming it; it forgets the reordering after this
    // long without any.
    static constexpr double ReorderMemory = 10.0;
    // Feedback goes out at once on a new gap, at the end of the stream, when a
    // tick in which the sender sent more than BusyTick datagrams closes, or
    // after AckEvery new arrivals; a feedback that names a new gap goes once
    // more RepeatRtts of a round trip later unless another went out meanwhile
    // (a lost report cost the stream a round trip). Between those, once per
    // round trip while a gap it named is outstanding (until the sender's
    // header passes it: the sender heard), and once per QuietRtts round trips
    // otherwise; to a sender that has had nothing acknowledged (it may hold
    // its initial flight for it) again once the arrivals pause, backing off.
    // A feedback is larger than a datagram of sparse traffic and no data
    // datagram can carry one: answering each of them doubled the bytes.
    static constexpr uint32_t BusyTick = 4;
    static constexpr uint32_t AckEvery = 32;
    static constexpr double QuietRtts = 2.0;
    static constexpr double RepeatRtts = 0.25;

    static Recver *create() { return named(new Recver, "Recver"); }
    ~Recver() override { Recver::destroy(); }

    int init() override;
    int destroy() override;

    Recver *on(const char *name, function<void(Recver *)> handler) {
        return subscribe(name, std::move(handler));
    }

    void setBase(event_base *base) { base_ = base; }
    void setTransmission(Transmission *t) { transmission_ = t; }

    int prepare() { return 0; }
    void start();
    void replyAfter(double seconds);
    void finish();
    void clear();
    size_t receive(const uint8_t *data, size_t length);
    // A complete feedback message; the caller owns the buffer.
    evbuffer *feedback();
    void reset();

    // When the feedback timer is due (0: not armed) and what it runs: without an
    // event base (tests in virtual time) the caller runs it.
    double timerDue() const { return timerDue_; }
    void onTimerDue();

    evbuffer *buffer() const { return buffer_; }
    // Last stored datagram, for "recvable" subscribers.
    const uint8_t *lastPayload() const { return lastPayload_; }
    uint32_t lastIndex() const { return lastIndex_; }
    size_t lastLength() const { return lastLength_; }

    uint32_t nextIndex() const { return next_; }
    size_t pendingCount() const { return pending_.size(); }
    size_t pendingBytes() const { return pendingBytes_; }
    double lossRate() const { return p_; }
    double recvRate() const { return recvRate_; }
    bool isFinished() const { return finished_; }
    uint32_t ringBase() const { return base_seq_; }
    size_t ringSize() const { return ring_.size(); }
    // How long a new gap is held before it is named missing (0: at once).
    double reorderWindow() const { return reorderWindow_; }

  private:
    Recver() { initialised(Recver::init(), "Recver"); }

    bool deliver(uint32_t x, const uint8_t *payload, size_t length);
    bool didLost(uint32_t sequence);
    bool hasLostBefore(size_t end, size_t *found);
    double weightedPmiss() const;
    void reply();
    size_t coveredEntries(double t) const;
    // Time between feedbacks: a round trip while a named gap is outstanding,
    // QuietRtts round trips otherwise; checked again when the timer runs out.
    double interval() const;
    double holdPause() const;
    bool outstandingGap() const;
    // True when a missing entry in ring positions [from, to) is one the sender has not acted on.
    bool outstandingIn(size_t from, size_t to) const;
    // When the timer, armed at the last feedback, is due as things stand now.
    double nextDue(double t) const;
    // When the oldest gap still held for reordering may be named (0: none held).
    double youngGap(double t, size_t *position) const;
    // True when the sequence number is news to the ring.
    bool updateRing(uint32_t sequence, double t);
    void noteReorder(double extent, double t);
    static void onTimer(int, short, void *self);

    event_base *base_ = nullptr;
    Transmission *transmission_ = nullptr;
    uint32_t history_[8] = {};
    uint32_t intervals_ = 0;
    std::map<uint32_t, DataCache *> pending_;
    uint32_t next_ = 0;
    size_t pendingBytes_ = 0;
    evbuffer *buffer_ = nullptr;
    const uint8_t *lastPayload_ = nullptr;
    uint32_t lastIndex_ = 0;
    size_t lastLength_ = 0;
    CycleQueue<Arrive_, 1024, RingLimit> ring_;
    uint32_t firstSeq_ = 0;
    uint32_t base_seq_ = 0;
    uint32_t senderAckBase_ = 0;
    uint32_t lastLossSeq_ = 0;
    double lossEventTime_ = 0;
    double p_ = 0;
    bool feedbackSent_ = false;
    bool feedbackSinceCheck_ = false;
    bool gapReported_ = false;
    bool gapUnnamed_ = false;  // a later gap of the tick waits for its close
    bool gapRepeat_ = false;   // the last feedback named a new gap: it goes once more
    double lastFeedback_ = 0;
    size_t scanMark_ = 1;
    double tickFirst_ = 0;
    double tickLast_ = 0;
    double tickBytes_ = 0;
    double tickFirstBytes_ = 0;
    uint32_t lastTick_ = 0;
    bool tickSeen_ = false;
    uint32_t lastTickCount_ = 0;
    uint32_t senderPrevCount_ = 0;
    uint32_t tickCount_ = 0;
    uint32_t lastAckEnd_ = 0;
    bool ackEndValid_ = false;
    bool arrivedSince_ = false;
    uint32_t arrivals_ = 0;  // new sequence numbers since the last feedback
    double recvRate_ = 0;
    double rtt_ = 0.1;
    double reorderWindow_ = 0;
    double lastReorder_ = 0;
    double timerDue_ = 0;
    Moment newestSent_{0, 0};
    double newestArrival_ = 0;
    double firstArrival_ = 0;
    bool repeatArmed_ = false;  // the timer is a holding sender's repeat, due before laterDue_
    double laterDue_ = 0;
    int reason_ = 0;
    event *timer_ = nullptr;
    uint32_t endIndex_ = 0;
    bool endSeen_ = false;
    bool finished_ = false;
    bool started_ = false;
};

}  // namespace trel
}  // namespace net
}  // namespace p2p

#endif  // P2P_TREL_RECVER_H_
