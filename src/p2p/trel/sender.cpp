#include "trel/sender.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>
#include <cmath>

#include "core/logger.h"
#include "trel/transmission.h"

namespace p2p {
namespace net {
namespace trel {

namespace {
std::atomic<int> gPacingMs{5};

timeval toTimeval(double seconds) {
    if (seconds < 0) seconds = 0;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    return tv;
}
}  // namespace

constexpr int Sender::Scale[8];
constexpr double Sender::MinRttLife;
constexpr double Sender::MaxRate;
constexpr double Sender::MaxRtt;

void Sender::setPacingInterval(int ms) {
    gPacingMs = ms > 0 ? ms : 5;
}
int Sender::pacingInterval() {
    return gPacingMs;
}

int Sender::init() {
    if (!kStat) logger::warn("kstat must inited");
    reset();
    return 0;
}

int Sender::destroy() {
    reset();
    base_ = nullptr;
    transmission_ = nullptr;
    return 0;
}

void Sender::stopTimers() {
    if (pacingTimer_) event_free(pacingTimer_);
    if (fbkTimer_) event_free(fbkTimer_);
    pacingTimer_ = fbkTimer_ = nullptr;
    fbkDue_ = 0;
}

void Sender::clearQueues() {
    for (auto *d : queue_) delete d;
    queue_.clear();
    for (size_t i = 0; i < window_.size(); ++i) delete window_[i];
    window_.reset();
    copies_.clear();
}

void Sender::reset() {
    stopTimers();
    clearQueues();
    sequence_ = index_ = ackBase_ = 0;
    inflight_ = 0;
    lastFeedback_ = lastPacing_ = 0;
    X_ = Xrecv_ = reportedRate_ = lossRate_ = 0;
    ackMarks_.clear();
    deliveredWire_ = sentWire_ = 0;
    full_ = burstSent_ = false;
    fullSince_ = 0;
    samples_.clear();
    trains_.clear();
    deliveredBest_ = deliveredTime_ = 0;
    train_ = 0;
    repaired_ = false;
    srtt_ = 0.3;
    rttSampled_ = false;
    minRtt_ = 10.0;
    minRttTime_ = 0;
    rto_ = kInitialRto;
    budget_ = 0;
    scaleIndex_ = 0;
    carry_ = 0;
    tick_ = prevCount_ = tickSent_ = allowance_ = 0;
    lastTransmit_ = 0;
    tailCopied_ = false;
    probeInterval_ = 2.0;
    minBurst_ = 5;
    lastBurst_ = 0;
    burstInterval_ = 10.0;
    silenceLimit_ = 5.0;
    missingSince_ = 0;
    ackedTotal_ = ackedInWindow_ = 0;
    ackedWindowStart_ = 0;
    ackedRate_ = 0;
    fullCount_ = 0;
    heldBack_ = 0;
    closed_ = started_ = lost_ = closedRaised_ = false;
    on("writeable", [](Sender *) {});
    on("lost", [](Sender *) {});
}

void Sender::start() {
    if (started_) return;
    started_ = true;
    X_ = InitialWindow / srtt_;
    // Without a round-trip sample the conservative initial time-out stands.
    if (rttSampled_) updateRTO();
    lastFeedback_ = lastTransmit_ = ackedWindowStart_ = now();
    resetFBKTimeout();
    if (!base_) return;
    pacingTimer_ = event_new(base_, -1, EV_PERSIST, &Sender::onPacing, this);
    const timeval tv = toTimeval(gPacingMs / 1000.0);
    event_add(pacingTimer_, &tv);
}

int Sender::write(Datagram *d) {
    if (queue_.size() > MaxDatagramSize) {
        logger::warn("[TREL]datagrams size :%zu bigger than max size:%u", queue_.size(), MaxDatagramSize);
        return -1;
    }
    if (closed_) {
        logger::warn("[TREL]sender closed");
        return -1;
    }
    if (!started_) start();
    d->index = index_++;
    queue_.push_back(d);
    return static_cast<int>(d->index);
}

int Sender::close() {
    if (closed_) return 1;
    DataCache *end = DataCache::create();
    end->flags = kFlagEnd;
    if (write(end) < 0) {
        delete end;
        return -1;
    }
    closed_ = true;
    return 0;
}

void Sender::probe() {
    DataCache *p = DataCache::create();
    p->flags = kFlagProbe;
    queue_.push_back(p);
}

void Sender::send(Datagram *d) {
    uint8_t header[kDataHeaderSize];
    TrelDataHeader h;
    h.length = static_cast<uint16_t>(d->length + kDataHeaderSize);
    h.sequence = sequence_++;
    h.index = d->index;
    h.ackBase = ackBase_;
    h.tick = tick_;
    h.prevCount = prevCount_;
    h.sent = nowMoment();
    h.srttMicros = static_cast<uint32_t>(srtt_ * 1e6);
    h.flags = d->flags;
    h.write(header);
    evbuffer *out = evbuffer_new();
    evbuffer_add(out, header, sizeof header);
    d->cloneTo(out);
    if (kStat) kStat->sent += h.length;
    sentWire_ += d->length + PerDatagramOverhead;
    if (transmission_) transmission_->send(out);
    evbuffer_free(out);
}

int Sender::nextScale() {
    const int v = Scale[scaleIndex_];
    scaleIndex_ = (scaleIndex_ + 1) % 8;
    return v;
}

void Sender::onPacing(int, short, void *self) {
    static_cast<Sender *>(self)->pacing();
}
void Sender::onTimeout(int, short, void *self) {
    static_cast<Sender *>(self)->onFBKTimeout();
}

// The rate model. Estimated, each from its own samples:
//  - the receiver's rate: the bytes of one sender tick over the time their arrivals spread
//    (a train); an upper estimate of a bottleneck, and hundreds of times one when a train
//    arrives together, so taken as at most twice the delivered rate once that is known;
//  - the trains' rate: the fastest of the last five distinct trains (pairs left out). A
//    bottleneck spaces every train alike; a path that scatters its delays spreads some trains
//    far below its rate and bunches others far above it, so one slow train proves nothing;
//  - the delivered rate: bytes acknowledged over at least two round trips, at each feedback;
//    its best stands ten seconds, and then until a sample taken while the sender was busy;
//  - the minimum round trip (renewed every ten seconds), the least of the last two round
//    trips' samples (only a standing queue raises it, not jitter or loss) and their spread
//    (the path's scatter: a train narrower than it times the scatter, not the path; and what
//    is in flight takes up to the minimum plus it).
// Two states. Open (no bottleneck seen): the minimum burst (five datagrams a tick) stands, the
// rate is the receiver's, every repair goes out at once; loss changes nothing, so a lossy path
// that carries all it is given is not slowed. Until the first span has been delivered, a
// sender that has sent bursts and measures a slow path (slow trains, a queued sample) is held
// to the measured rate beyond what the path holds, and before the first feedback a sender that
// has sent a burst waits after an initial flight: a thin link's queue would otherwise hold
// seconds of the start (the receiver repeats its feedback to it once the flight's arrivals
// pause, so a lost feedback costs the wait about a round trip, not the receiver's timer).
// What the wait kept back goes out beside the bursts, one more burst a tick, once a train has
// shown the path faster than the minimum burst and no sample a queue, until the first span has
// been delivered: a path without a bottleneck would otherwise end a round trip late.
// Sparse traffic (a datagram or two a tick) never waits: it cannot fill a queue faster than
// the application writes, and held back it would make the backlog that looks like a slow path.
// Nor is a backlog of small datagrams (messages sent as they were written, and their repairs
// after an outage) a burst: what waits counts in bytes, and where the rate decides, a datagram
// takes its share of a full one.
// Full (the sender busy, the path below the minimum burst's rate, and: a standing queue while
// more is sent than delivered; or half as much again sent as delivered with the least round
// trip (of two samples at least) a third above the minimum, the drop-tail queue the bursts
// overfill that a scattering path's delays hide from the first rule; or delivered and trains
// both far below the minimum burst's rate with the trains wider than the path's scatter): the
// rate is the delivered rate times a gain of 1.25 for one round trip in eight, 0.75 the next
// and 1 otherwise, so the wire sees at most a quarter above the bottleneck and the probe finds
// room that has opened; no minimum burst; repairs only as far as the room left; half the rate
// for the two round trips before the minimum is renewed, so a standing queue never passes into
// it. The state ends when the path has delivered the minimum burst's rate, where the burst can
// no longer overfill it.
// Bounds: in flight at most the rate's round trip (paced: the minimum plus the spread of the
// last two round trips' samples) plus three datagrams beyond what a feedback not yet back
// acknowledges (excess), a tick at most 200 datagrams, the window 256.
void Sender::pacing() {
    const double t = now();
    const double mtu = kMTU;
    if (t - ackedWindowStart_ > 0.999) {
        ackedRate_ = static_cast<uint32_t>(ackedInWindow_);
        if (ackedRate_ != 0) logger::debug("instRate_: %f \t sentAckedRate_: %u", X_, ackedRate_);
        ackedInWindow_ = 0;
        ackedWindowStart_ = t;
    }
    const double elapsed = lastPacing_ == 0 ? 0.01 : t - lastPacing_;
    lastPacing_ = t;
    const bool paced = this->paced();
    const double rate = paced ? pacedRate(t) : X_;
    // Unpaced, the room is counted at the rate the receiver measured: the delivered rate is what
    // the sender chose to send, and would hold the sender to itself on a lossy path.
    const double remain = std::max(0.0, paced ? excess(t, rate) : excess(t, reportedRate_));
    // The bytes the path may hold are counted from the minimum round trip; a
    // queue that never empties would pass into it when the minimum is renewed
    // and grow from there. So for the last two round trips before that the
    // sender paces at half the rate, and the queue it left empties.
    const bool draining = paced && rttSampled_ && t - minRttTime_ > MinRttLife - 2 * srtt_;
    double h = elapsed * (draining ? rate / 2 : rate) / mtu + carry_ - remain / mtu;
    if (h < 0) h = 0;
    if (h >= 10000000) {
        logger::warn(
            "unbelieable send rate:%f, instRate:%f, pass:%f, nremain:%f, diff:%f, sendData:%f, "
            "nnextrnd:%u, nextScale:%f",
            h, X_, elapsed, remain, carry_, inflight_, budget_, static_cast<double>(Scale[scaleIndex_]));
    }
    carry_ = h - std::floor(h);
    if (budget_ > 0) h = std::min(h, static_cast<double>(budget_) + nextScale());
    double r;
    bool holding = false, rated = false;
    uint32_t extra = 0;
    if (minBurst_ > 200) {
        if (t - lastBurst_ > burstInterval_) {
            r = minBurst_;
            lastBurst_ = t;
        } else {
            r = 200;
        }
    } else if (paced || (remain > 0 && reportedRate_ > 0 && (queueing() || slowPath())) ||
               (!rttSampled_ && burstSent_ && inflight_ >= InitialFlight * (kMTU + PerDatagramOverhead))) {
        // Beyond what the path holds, the minimum burst would only fill the
        // bottleneck's queue until it drops: the measured rate alone decides.
        // (Sparse traffic, one datagram a tick, has no rate measured and
        // keeps the burst.) Before the first feedback nothing is known of the
        // path: past an initial flight a sender that bursts waits for it, or a
        // thin link's queue holds seconds of the first bursts.
        r = std::min(h, 200.0);
        rated = true;
        holding = !paced && !rttSampled_;
    } else {
        // Trains faster than the minimum burst are no thin link's: what the start's wait kept
        // back goes out beside the bursts until the first span has been delivered (from then
        // on the delivered rate judges a bottleneck).
        if (heldBack_ > 0 && (deliveredBest_ > 0 || full_)) heldBack_ = 0;
        if (heldBack_ > 0 && trainRate() >= burstFloor() && !queueSeen())
            extra = std::min(heldBack_, minBurst_);
        r = std::max(static_cast<double>(minBurst_ + extra), std::min(h, 200.0));
    }
    ++tick_;
    prevCount_ = tickSent_;
    const uint32_t count = rated ? fitting(r) : static_cast<uint32_t>(std::floor(r));
    const uint32_t sent = transmit(count, true);
    tickSent_ = sent;
    if (holding && queue_.size() >= minBurst_) heldBack_ += minBurst_ - std::min(sent, minBurst_);
    heldBack_ -= std::min(heldBack_, extra);
    // Sparse traffic (a datagram or two at a time) is no sign of the path's rate.
    if (sent >= minBurst_) burstSent_ = true;
    allowance_ = count - sent;
    if (queue_.empty() && !tailCopied_ && rttSampled_ && lossyPath() &&
        t - lastTransmit_ >= std::max(srtt_ / 2, 2 * gPacingMs / 1000.0))
        copyTail();
    if (t - lastTransmit_ > probeInterval_) {
        probe();
        lastTransmit_ = t;
    }
}

uint32_t Sender::fitting(double full) const {
    // The rate is in bytes, and h counts full datagrams of it: a smaller one (a message sent as
    // it was written, or its repair) takes its share of the tick, not a whole one, or a backlog
    // of small messages would leave at a datagram per full one's time.
    const double mtu = kMTU;
    double bytes = std::floor(full) * mtu;
    uint32_t n = 0;
    for (const Datagram *d : queue_) {
        const double w = std::min(static_cast<double>(d->length + PerDatagramOverhead), mtu);
        if (w > bytes || n >= 200) break;
        bytes -= w;
        ++n;
    }
    // What is still to be written counts as full datagrams.
    return std::min<uint32_t>(200, n + static_cast<uint32_t>(bytes / mtu));
}

bool Sender::windowFull() {
    if (sequence_ - ackBase_ + 1 < WindowCapacity) return false;
    if (++fullCount_ % 20 == 0 && logger::canLog("trel")) logger::debug("[TREL]records is full");
    return true;
}

uint32_t Sender::transmit(uint32_t count, bool refill) {
    // What the application writes when asked for more is sent by this loop, within the window:
    // a write that sent on its own from inside it (idle(), flush()) would take the room this loop
    // has counted, and a datagram pushed past a full window is dropped from it unsent and unfreed.
    const bool outer = !transmitting_;
    transmitting_ = true;
    uint32_t sent = 0;
    while (sent < count && !windowFull()) {
        if (refill && queue_.empty() && !closed_) {
            trigger("writeable");
            // It may have closed or reset this sender as well: the window is counted again.
            if (windowFull()) break;
        }
        if (queue_.empty()) break;
        Datagram *d = queue_.front();
        queue_.pop_front();
        send(d);
        lastTransmit_ = now();
        tailCopied_ = false;
        window_.push_back(d);
        inflight_ += d->length + PerDatagramOverhead;
        ++sent;
    }
    if (outer) transmitting_ = false;
    return sent;
}

double Sender::excess(double t, double rate) const {
    // Bytes in flight beyond what the path holds at that rate: a round trip
    // of it plus what the feedback not yet back acknowledges.
    const double mtu = kMTU;
    // Paced, the scatter of the last round trips counts too: on a path whose delays spread, what
    // is in flight takes up to the minimum plus the spread, and the minimum alone would leave the
    // bottleneck idle for part of every round trip. A standing queue does not spread the samples.
    const double scatter = paced() ? jitter() * rate : 0;
    return inflight_ - rate * minRtt_ * 0.5 - 3 * mtu - (t - lastFeedback_ + minRtt_ * 0.5) * rate - scatter;
}

void Sender::noteTrain(double rate, uint32_t count) {
    // The receiver repeats a tick's rate until another tick measures again; a pair of datagrams
    // times the application's gap, not the path.
    if (!(rate > 0) || count == 1 || count == 2 || (!trains_.empty() && trains_.back() == rate)) return;
    trains_.push_back(rate);
    if (trains_.size() > TrainSamples) trains_.pop_front();
}

double Sender::trainRate() const {
    // A bottleneck spaces every train alike, at its rate. A path that scatters its delays spreads
    // one train over tens of milliseconds and bunches the next behind a late datagram: single
    // trains read far below the path and far above it. So the path counts as slow only while
    // the fastest of the last few trains is.
    double most = 0;
    for (double r : trains_) most = std::max(most, r);
    return most;
}

bool Sender::slowPath() const {
    // Until the path has delivered for a span: the trains the receiver timed are all far below
    // the minimum burst's rate, or a sample had a queue in it.
    return deliveredBest_ <= 0 && burstSent_ && (queueSeen() || trainRate() < burstFloor() / 4);
}

double Sender::jitter() const {
    // How far the round trips of the last two spread: the path's scatter, and any queue that
    // grew or drained meanwhile.
    if (samples_.size() < 2) return 0;
    double lo = samples_.front().second, hi = lo;
    for (const auto &s : samples_) {
        lo = std::min(lo, s.second);
        hi = std::max(hi, s.second);
    }
    return hi - lo;
}

bool Sender::queueSeen() const {
    return !samples_.empty() && samples_.back().second > 2 * minRtt_ + 0.01;
}

double Sender::leastRtt() const {
    if (samples_.empty()) return 0;
    double least = samples_.front().second;
    for (const auto &s : samples_) least = std::min(least, s.second);
    return least;
}

bool Sender::queueing() const {
    return !samples_.empty() && leastRtt() > 2 * minRtt_ + 0.01;
}

double Sender::burstFloor() const {
    return minBurst_ * (kMTU + PerDatagramOverhead) / (gPacingMs / 1000.0);
}

double Sender::pacedRate(double t) const {
    // A round trip of probing above the bottleneck's rate, one below it to
    // drain what the probe queued, six at it.
    static constexpr double gains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
    const double rtt = std::max(srtt_, 0.01);
    const auto phase = static_cast<size_t>(std::max(0.0, t - fullSince_) / rtt) % 8;
    return std::max(gains[phase] * deliveredBest_, static_cast<double>(kMTU.load()));
}

bool Sender::idle() const {
    return !transmitting_ && started_ && pacingTimer_ && queue_.empty() && allowance_ > 0;
}

void Sender::flush() {
    if (transmitting_ || !started_ || !pacingTimer_ || allowance_ == 0) return;
    const uint32_t sent = transmit(allowance_, false);
    allowance_ -= sent;
    tickSent_ += sent;
}

size_t Sender::onFBK(const uint8_t *data, size_t length) {
    if (!started_) {
        if (logger::canLog("trel")) logger::debug("[TREL]sender no actived");
        return 0;
    }
    if (length <= 3) return 0;
    if (kStat) kStat->feedback += length;
    const double t = now();
    TrelFeedback fb;
    if (!fb.decode(data, length)) return 0;
    lastFeedback_ = t;
    if (static_cast<int32_t>(fb.ackEnd - sequence_) > 0) {
        logger::warn("[TREL]onFeedback ackend:%d > packetindex:%d", static_cast<int>(fb.ackEnd),
                     static_cast<int>(sequence_));
        return 0;
    }
    if (static_cast<int32_t>(fb.ackEnd - fb.ackStart) < 0) return 0;
    // Our receiver never writes a longer vector; a longer one would only cost time to walk.
    if (fb.vector.size() > MaxVector) return 0;
    // A loss-event rate is a share; counts of one tick are at most a window.
    lossRate_ = std::min(fb.lossRate, 1.0);
    const uint32_t prevCount = std::min(fb.prevCount, MaxTickCount);
    const uint32_t tickCount = std::min(fb.tickCount, MaxTickCount);
    const size_t before = queue_.size();
    updateACK(fb.vector.data(), static_cast<uint32_t>(fb.vector.size()), fb.ackStart, fb.ackEnd);
    if (!started_) return length;  // "closed" handler reset us
    noteDelivered(t);
    // NaN and negative rates are no measure.
    reportedRate_ = fb.rate > 0 ? std::min(fb.rate, MaxRate) : 0;
    noteTrain(reportedRate_, tickCount);
    Xrecv_ = acceptRate(reportedRate_);
    double sample = 0;
    if (plausibleEcho(fb, t, &sample)) updateRTT(sample);
    updateRate(prevCount, tickCount);
    updateRTO();
    resetFBKTimeout();
    missingSince_ = 0;
    rttSampled_ = true;
    if (queue_.size() > before) sendRetransmissions();
    return length;
}

bool Sender::plausibleEcho(const TrelFeedback &fb, double t, double *sample) const {
    // The echo is one of our send times, so not in the future, and the time the receiver held
    // that datagram fits in the round trip; anything else is no sample. No live round trip
    // takes more than MaxRtt.
    const double sent = time::momentToSecond(fb.echo);
    if (sent > t + 1e-3 || fb.elapsed > t - sent) return false;
    *sample = std::min(t - sent - fb.elapsed, MaxRtt);
    return true;
}

double Sender::acceptRate(double reported) const {
    // A tick's rate can come from datagrams that reached the receiver together (a link that had
    // saved up a burst while idle, a reader woken late) and be hundreds of times the path's; the
    // receiver repeats it until another busy tick measures again. Once the path has delivered,
    // the rate is taken as at most twice the most it delivered lately.
    if (!(reported > 0)) return 0;
    reported = std::min(reported, MaxRate);
    if (deliveredBest_ <= 0) return reported;
    return std::min(reported, 2 * deliveredBest_);
}

void Sender::noteDelivered(double t) {
    // Bytes acknowledged over at least two round trips (a feedback can acknowledge a burst at
    // once), sampled at each feedback. The best stands for MinRttLife seconds, and after that
    // until a sample taken while the sender had more than the path holds: a quiet spell
    // measures the application, not the path, and must not slow the next burst.
    ackMarks_.push_back(Mark{t, deliveredWire_, sentWire_});
    const double span = std::max(2 * srtt_, 0.2);
    while (ackMarks_.size() > 1 && (t - ackMarks_[1].t >= span || ackMarks_.size() > 256))
        ackMarks_.pop_front();
    const double elapsed = t - ackMarks_.front().t;
    if (elapsed < span) return;
    const double rate = static_cast<double>(deliveredWire_ - ackMarks_.front().delivered) / elapsed;
    const bool busy = !queue_.empty() || excess(t) > 0;
    if (rate >= deliveredBest_ || (t - deliveredTime_ > MinRttLife && busy)) {
        deliveredBest_ = rate;
        deliveredTime_ = t;
    }
    // A bottleneck: more sent than twice what arrived, and a queue in the round trip. Loss alone
    // (a lossy path that carries all it is given) is neither.
    const double sent = static_cast<double>(sentWire_ - ackMarks_.front().sent) / elapsed;
    // A thin path: both what it delivered and the trains the receiver timed (of three datagrams
    // or more) are far below the minimum burst's rate, which would fill its queue within a
    // round trip. Either evidence only counts while a burst's worth waits to be sent: what an
    // application sends sparsely measures the application, not the path.
    const double quarter = burstFloor() / 4;
    // A burst's worth in bytes: a sparse application's messages, each sent as it was written, and
    // their repairs after an outage are many datagrams but no burst.
    size_t waiting = 0;
    for (const Datagram *d : queue_) waiting += d->length;
    const bool backlog = waiting >= static_cast<size_t>(minBurst_) * kMDU;
    // A train tells a rate only where the path's delay varies less than the train's own spread:
    // a path whose round trips scatter by more spreads a burst by its scatter, not its rate.
    const double trains = trainRate();
    const double spread = trains > 0 ? (minBurst_ - 1) * (kMTU + PerDatagramOverhead) / trains : 0;
    const bool thin = deliveredBest_ < quarter && trains > 0 && trains < quarter && jitter() < 2 * spread;
    // A drop-tail queue the bursts overfill: more sent than half as much again as was delivered
    // (a lossy path's repairs, up to a quarter lost, stay below that) while the least round trip
    // has risen by a third of the minimum (a lossy path's scatter keeps it within a fifth), and
    // by more than a short path's scheduling noise, as for a standing queue.
    const bool overfilled = sent > 1.5 * rate && samples_.size() >= 2 && leastRtt() > 1.3 * minRtt_ + 0.01;
    if (!full_ && backlog && ((sent > rate && queueing()) || thin || overfilled) &&
        deliveredBest_ < burstFloor()) {
        full_ = true;
        fullSince_ = t;
    }
    // Once the path has carried the minimum burst's rate, that burst no longer overfills it.
    if (full_ && deliveredBest_ >= burstFloor()) full_ = false;
}

void Sender::updateRTT(double sample) {
    sample = std::max(sample, 0.01);
    // The least sample of the last two round trips: jitter and a path that holds datagrams back
    // behind a late one raise single samples, only a standing queue raises the least of them.
    const double now_ = now();
    samples_.emplace_back(now_, sample);
    const double window = std::max(2 * srtt_, 0.2);
    while (samples_.size() > 1 && (now_ - samples_.front().first > window || samples_.size() > 64))
        samples_.pop_front();
    srtt_ = rttSampled_ ? 0.9 * srtt_ + 0.1 * sample : sample;
    const double t = now();
    if (sample < minRtt_ || t - minRttTime_ > MinRttLife) {
        minRtt_ = sample;
        minRttTime_ = t;
    }
    rttSampled_ = true;
    if (transmission_) transmission_->setRtt(srtt_);
}

void Sender::updateRate(uint32_t s, uint32_t c) {
    X_ = paced() ? pacedRate(now()) : std::max(Xrecv_, static_cast<double>(kMTU.load()));
    train_ = c;
    if (transmission_) transmission_->setSendRate(X_);
    if (s <= 4) return;
    if (c < s) {
        budget_ = budget_ == 0 ? c : (c + budget_) / 2;
        if (budget_ < 1) budget_ = 1;
    } else if (c == s && budget_ != 0) {
        budget_ = std::max(budget_, c);
    }
}

void Sender::updateRTO() {
    // Four round trips, or the time five full datagrams take at the rate the
    // receiver measured, whichever is longer. The receiver's quiet feedback
    // interval (two round trips) plus the feedback's own way back stays
    // within it, so the age rule takes out only what was lost. A receiver of
    // sparse traffic (one datagram per tick) measures no rate: the floor of
    // one MTU per second would then hold every lost tail for five seconds.
    // Nor does a pair of small datagrams in one tick, whose rate is the
    // second one's bytes over a gap that the application's timing sets; nor
    // a tick that the next did not follow at once (its count comes as 0):
    // sparse traffic too, or the count would be known.
    if (!rttSampled_) return;  // the initial time-out stands until a sample
    const double mtu = kMTU.load();
    const bool pair = train_ <= 2;
    // The rate as measured: one held to what the path delivered would be low for sparse traffic.
    const double sending = reportedRate_ > 0 && !pair ? 5 * mtu / std::max(reportedRate_, mtu) : 0;
    rto_ = std::max(sending, 4 * srtt_);
}

void Sender::resetFBKTimeout() {
    fbkDue_ = now() + rto_;
    if (!base_) return;
    if (fbkTimer_) event_free(fbkTimer_);
    fbkTimer_ = event_new(base_, -1, 0, &Sender::onTimeout, this);
    const timeval tv = toTimeval(rto_);
    event_add(fbkTimer_, &tv);
}

void Sender::takeOut(uint32_t position, std::vector<std::pair<uint32_t, Datagram *>> &lost) {
    Datagram *d = window_[position];
    if (!d) return;
    window_[position] = nullptr;
    inflight_ -= d->length + PerDatagramOverhead;
    lost.emplace_back(ackBase_ + position, d);
}

void Sender::updateACK(const uint8_t *vector, uint32_t length, uint32_t start, uint32_t end) {
    std::vector<std::pair<uint32_t, Datagram *>> lost;
    // What the vector reports received, by window position: the copies of repairs are settled by it.
    std::vector<bool> received(window_.size(), false);
    uint32_t seq = start;
    bool isReceived = true;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t run = vector[i];
        // Only the window matters: the rest of a run, and of the vector, names nothing of ours.
        for (uint32_t k = 0; k < run; ++k) {
            const int32_t pos = static_cast<int32_t>(seq + k - ackBase_);
            if (pos < 0) continue;
            if (static_cast<size_t>(pos) >= window_.size()) break;
            if (isReceived)
                received[static_cast<size_t>(pos)] = true;
            else
                takeOut(static_cast<uint32_t>(pos), lost);
        }
        seq += run;
        if (static_cast<int32_t>(seq - ackBase_) >= static_cast<int32_t>(window_.size())) break;
        isReceived = !isReceived;
    }
    settleCopies(received, lost);
    // Datagrams past what the receiver covered are presumed lost once an RTO old.
    const double t = now();
    int32_t pos = static_cast<int32_t>(end - ackBase_);
    if (pos < 0) pos = 0;
    while (static_cast<size_t>(pos) < window_.size()) {
        Datagram *d = window_[pos];
        if (d && t - d->lastSend < rto_) break;
        takeOut(static_cast<uint32_t>(pos), lost);
        ++pos;
        end = ackBase_ + pos;
    }
    std::sort(lost.begin(), lost.end(),
              [](const auto &a, const auto &b) { return static_cast<int32_t>(a.first - b.first) < 0; });
    for (auto it = lost.rbegin(); it != lost.rend(); ++it) resend(it->second);
    while (!window_.empty() && static_cast<int32_t>(end - ackBase_) > 0) {
        Datagram *d = window_.front();
        window_.pop_front();
        if (d) {
            ackedTotal_ += d->length;
            ackedInWindow_ += d->length;
            deliveredWire_ += d->length + PerDatagramOverhead;
            inflight_ -= d->length + PerDatagramOverhead;
            delete d;
        }
        ++ackBase_;
    }
    if (static_cast<int32_t>(end - ackBase_) > 0) ackBase_ = end;
    while (!copies_.empty() && static_cast<int32_t>(copies_.front().first - ackBase_) < 0)
        copies_.pop_front();
    if (inflight_ < 0) inflight_ = 0;
    if (closed_ && !closedRaised_ && ackBase_ == sequence_ && queue_.empty() && window_.empty()) {
        closedRaised_ = true;
        trigger("closed");
    }
}

void Sender::settleCopies(const std::vector<bool> &received,
                          std::vector<std::pair<uint32_t, Datagram *>> &lost) {
    if (copies_.empty()) return;
    for (auto it = lost.begin(); it != lost.end();) {
        const auto copy =
            std::find_if(copies_.begin(), copies_.end(),
                         [&](const std::pair<uint32_t, uint32_t> &c) { return c.second == it->first; });
        const int32_t pos = copy == copies_.end() ? -1 : static_cast<int32_t>(copy->first - ackBase_);
        if (pos < 0 || static_cast<size_t>(pos) >= received.size() || !received[static_cast<size_t>(pos)]) {
            ++it;
            continue;
        }
        Datagram *d = it->second;  // its slot is already empty and out of the in-flight count
        ackedTotal_ += d->length;
        ackedInWindow_ += d->length;
        deliveredWire_ += d->length + PerDatagramOverhead;
        delete d;
        it = lost.erase(it);
    }
}

void Sender::resend(Datagram *d) {
    repaired_ = true;
    queue_.push_front(d);
    ++d->retransmissions;
    if (kStat) kStat->resent += d->length + kDataHeaderSize;
    const uint32_t n = d->retransmissions;
    if (n == 10 || n == 50 || n >= 100) {
        // A peer that stops acknowledging makes these for every datagram in flight: one a second.
        if (n >= 100)
            P2P_LOG_LIMITED(error, "[%p] %d sender resend too many times %u data:%d, size:%zu to index:%d",
                            static_cast<void *>(this), static_cast<int>(id()), n, static_cast<int>(d->id()),
                            d->length, static_cast<int>(d->index));
        else
            P2P_LOG_LIMITED(warn, "[%p] %d sender resend too many times %u data:%d, size:%zu to index:%d",
                            static_cast<void *>(this), static_cast<int>(id()), n, static_cast<int>(d->id()),
                            d->length, static_cast<int>(d->index));
        int expected = 0;
        if (n == 10) mtu_warn.compare_exchange_strong(expected, 1);
    }
}

void Sender::sendRetransmissions() {
    // What a feedback names as missing goes out at once rather than at the
    // next tick; it counts in the current tick.
    uint32_t resends = 0;
    while (resends < queue_.size() && queue_[resends]->retransmissions > 0) ++resends;
    // As many as the path has room for, but always the oldest: the rest wait
    // in front of the queue for the pacing, or a burst of repairs would
    // overflow the queue that dropped them.
    const double room = paced() ? -excess(now(), pacedRate(now())) / kMTU : WindowCapacity;
    const uint32_t fit = Xrecv_ <= 0              ? WindowCapacity
                         : room >= WindowCapacity ? WindowCapacity
                         : room >= 1              ? static_cast<uint32_t>(room)
                                                  : 1;
    Datagram *repairs[WindowCapacity];
    const uint32_t n = std::min<uint32_t>(std::min(resends, fit), WindowCapacity);
    std::copy(queue_.begin(), queue_.begin() + n, repairs);
    const uint32_t first = sequence_;
    const uint32_t sent = transmit(n, false);
    tickSent_ += sent;
    // With nothing new behind them, no later datagram would soon reveal a lost
    // repair, and the stream would wait a round trip more for it: each repair
    // goes out a second time. The copy has a sequence number of its own and an
    // empty window slot; a feedback that has it received settles the datagram.
    if (!queue_.empty()) return;
    for (uint32_t i = 0; i < sent && sequence_ - ackBase_ + 1 < WindowCapacity; ++i) {
        copies_.emplace_back(sequence_, first + i);
        send(repairs[i]);
        window_.push_back(nullptr);
        ++tickSent_;
    }
}

bool Sender::lossyPath() const {
    // Loss seen by the peer on this direction, or by our own receiver on the
    // other, or a repair of our own: where every datagram is the last one in
    // flight (a request and its answer), the lost one is often repaired and
    // acknowledged before the receiver could count it as a loss event.
    if (lossRate_ > 0 || repaired_) return true;
    const Recver *r = transmission_ ? transmission_->recver() : nullptr;
    return r && r->lossRate() > 0;
}

void Sender::copyTail() {
    // The loss of the last datagram before a pause shows only when the
    // time-out runs out, as nothing behind it reveals the gap. Once the sender
    // has been quiet for half a round trip with datagrams unacknowledged, the
    // newest of them goes out once more, as a copy with a sequence number of
    // its own; a feedback that has the copy received settles the datagram.
    // Only on a path that loses datagrams (in either direction): elsewhere it
    // would cost a datagram per pause and buy nothing.
    tailCopied_ = true;
    if (sequence_ - ackBase_ + 1 >= WindowCapacity) return;
    for (size_t i = window_.size(); i-- > 0;) {
        Datagram *d = window_[i];
        if (!d) continue;
        copies_.emplace_back(sequence_, ackBase_ + static_cast<uint32_t>(i));
        send(d);
        if (kStat) kStat->resent += d->length + kDataHeaderSize;
        window_.push_back(nullptr);
        ++tickSent_;
        if (allowance_ > 0) --allowance_;
        return;
    }
}

void Sender::onFBKTimeout() {
    updateRTO();
    updateACK(nullptr, 0, ackBase_, ackBase_);
    if (!started_) return;
    resetFBKTimeout();
    const bool unacked = !window_.empty();
    if (queue_.empty() && unacked) probe();
    if (!unacked && queue_.empty()) return;
    const double t = now();
    if (missingSince_ == 0) missingSince_ = t;
    const double quiet = transmission_ ? t - transmission_->lastReceived() : t - lastFeedback_;
    if (!lost_ && t - missingSince_ > silenceLimit_ && quiet > silenceLimit_) {
        lost_ = true;
        logger::warn("[TREL]sender:%d last feed back too late , set to eof", static_cast<int>(id()));
        trigger("lost");
    }
}

}  // namespace trel
}  // namespace net
}  // namespace p2p
