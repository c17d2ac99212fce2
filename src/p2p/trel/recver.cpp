#include "trel/recver.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>
#include <cstring>

#include "core/logger.h"
#include "trel/sender.h"
#include "trel/transmission.h"

namespace p2p {
namespace net {
namespace trel {

constexpr double Recver::Weights[8];

int Recver::init() {
    if (!kStat) logger::warn("kstat must inited");
    buffer_ = evbuffer_new();
    if (!buffer_) return -1;
    reset();
    return 0;
}

int Recver::destroy() {
    reset();
    if (buffer_) evbuffer_free(buffer_);
    buffer_ = nullptr;
    base_ = nullptr;
    transmission_ = nullptr;
    return 0;
}

void Recver::clear() {
    for (auto &entry : pending_) delete entry.second;
    pending_.clear();
    pendingBytes_ = 0;
}

void Recver::reset() {
    logger::debug("[%p] recver reset", static_cast<void *>(this));
    if (buffer_) evbuffer_drain(buffer_, evbuffer_get_length(buffer_));
    if (timer_) event_free(timer_);
    timer_ = nullptr;
    ring_.reset();
    memset(history_, 0, sizeof history_);
    intervals_ = 0;
    clear();
    next_ = 0;
    lastPayload_ = nullptr;
    lastIndex_ = 0;
    lastLength_ = 0;
    firstSeq_ = base_seq_ = senderAckBase_ = 0;
    lastLossSeq_ = 0;
    lossEventTime_ = 0;
    p_ = 0;
    feedbackSent_ = feedbackSinceCheck_ = gapReported_ = gapUnnamed_ = gapRepeat_ = false;
    lastFeedback_ = 0;
    scanMark_ = 1;
    tickFirst_ = tickLast_ = tickBytes_ = tickFirstBytes_ = 0;
    lastTick_ = 0;
    tickSeen_ = false;
    lastTickCount_ = senderPrevCount_ = tickCount_ = 0;
    lastAckEnd_ = 0;
    ackEndValid_ = arrivedSince_ = false;
    arrivals_ = 0;
    recvRate_ = 0;
    rtt_ = 0.1;
    reorderWindow_ = lastReorder_ = timerDue_ = 0;
    newestSent_ = Moment{0, 0};
    newestArrival_ = firstArrival_ = laterDue_ = 0;
    repeatArmed_ = false;
    reason_ = 0;
    endIndex_ = 0;
    endSeen_ = finished_ = started_ = false;
    on("complete", [](Recver *) {});
    on("recvable", [](Recver *) {});
    on("error", [](Recver *r) {
        logger::warn("[TREL]recver onError:code:%d, msg:%s", r->errorCode(), r->errorMessage().c_str());
    });
}

void Recver::start() {
    if (started_) return;
    started_ = true;
    rtt_ = 0.1;
    replyAfter(0.1);
}

void Recver::onTimer(int, short, void *self) {
    static_cast<Recver *>(self)->onTimerDue();
}

void Recver::onTimerDue() {
    timerDue_ = 0;
    if (repeatArmed_) {
        // Arrivals have not paused yet: wait for them to, or for the timer's own time.
        const double t = now(), next = std::min(newestArrival_ + holdPause(), laterDue_);
        if (next > t + 1e-6) {
            replyAfter(next - t);
            return;
        }
    } else if (feedbackSent_ && !gapRepeat_) {
        // Armed for a named gap's repeat a round trip on, but the sender's header has since passed
        // the gap: it heard, and the quiet interval holds.
        const double t = now(), next = nextDue(t);
        if (next > t + 1e-6) {
            replyAfter(next - t);
            return;
        }
    }
    reason_ = 0;
    reply();
}

void Recver::replyAfter(double seconds) {
    if (timer_) event_free(timer_);
    timer_ = nullptr;
    timerDue_ = now() + seconds;
    if (!base_) return;
    timer_ = event_new(base_, -1, 0, &Recver::onTimer, this);
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    event_add(timer_, &tv);
}

void Recver::finish() {
    if (finished_) return;
    finished_ = true;
    trigger("complete");
}

size_t Recver::receive(const uint8_t *data, size_t length) {
    if (length <= 3 || get16(data + 2) != length || length < kDataHeaderSize) return 0;
    TrelDataHeader h;
    if (!h.read(data, length)) return 0;
    if (kStat) kStat->received += length;
    const double t = now();
    if (newestArrival_ == 0) newestArrival_ = firstArrival_ = t;
    if (!started_) start();

    senderAckBase_ = h.ackBase;
    senderPrevCount_ = h.prevCount;
    if (!ring_.empty() && static_cast<int32_t>(h.ackBase - 1 - base_seq_) > 0) {
        const size_t drop = std::min<size_t>(h.ackBase - 1 - base_seq_, ring_.size());
        ring_.remove(drop);
        base_seq_ += static_cast<uint32_t>(drop);
        scanMark_ = scanMark_ > drop ? scanMark_ - drop : 0;
    }
    if (h.flags & kFlagEnd) {
        endIndex_ = h.index;
        endSeen_ = true;
    }

    bool replyNow = false;
    if (!tickSeen_) {
        tickSeen_ = true;
        lastTick_ = h.tick;
    } else if (static_cast<int32_t>(h.tick - lastTick_) > 0) {
        if (tickLast_ > tickFirst_) {
            // The tick's first datagram only starts the clock: counting its
            // bytes too overstated the rate of a train of n by n / (n - 1),
            // a quarter for the usual five, and the sender filled the
            // bottleneck's queue by as much.
            recvRate_ = (tickBytes_ - tickFirstBytes_) / (tickLast_ - tickFirst_);
            if (transmission_) transmission_->setRecvRate(recvRate_);
        }
        lastTickCount_ = h.tick == lastTick_ + 1 ? tickCount_ : 0;
        // The sender sets its per-tick budget from the counts of busy ticks
        // only; answering every tick of sparse traffic would cost a feedback
        // per datagram.
        if (h.prevCount > BusyTick || gapUnnamed_) replyNow = true;
        gapReported_ = gapUnnamed_ = false;
        lastTick_ = h.tick;
        tickBytes_ = tickFirstBytes_ = 0;
        tickCount_ = 0;
        tickFirst_ = tickLast_ = 0;
    }
    ++tickCount_;
    tickBytes_ += static_cast<double>(length + kIpUdpOverhead);
    // The sender's round trip sets the feedback timer: a minute at most, or a hostile header
    // would silence the timer for an hour.
    rtt_ = std::min(std::max(h.srttMicros / 1e6, 0.01), 60.0);
    if (tickFirst_ == 0) {
        tickFirst_ = t;
        tickFirstBytes_ = static_cast<double>(length + kIpUdpOverhead);
    }
    tickLast_ = t;
    // The sender holds what passes its initial flight until the first feedback: the first busy
    // tick is answered without waiting for the tick to close.
    if (recvRate_ <= 0 && tickCount_ == BusyTick + 1) replyNow = true;

    if (ring_.empty() ||
        static_cast<int32_t>(h.sequence - (base_seq_ + static_cast<uint32_t>(ring_.size()))) >= 0) {
        newestSent_ = h.sent;
        newestArrival_ = t;
    }
    const size_t payloadLength = length - kDataHeaderSize;
    if (!(h.flags & (kFlagEnd | kFlagProbe))) {
        if (!deliver(h.index, data + kDataHeaderSize, payloadLength)) {
            if (replyNow) reply();
            return 0;
        }
    }
    const uint32_t end = base_seq_ + static_cast<uint32_t>(ring_.size());
    // Every stream starts at sequence 0: a later first arrival is a gap too.
    const bool gap = ring_.empty() ? h.sequence != 0 && firstSeq_ == 0 && base_seq_ == 0
                                   : static_cast<int32_t>(h.sequence - end) > 0;
    if (updateRing(h.sequence, t)) {
        arrivedSince_ = true;
        if (++arrivals_ >= AckEvery) replyNow = true;
    }
    // A new gap is reported at once, but once per tick: the feedback that
    // closes the tick names any later ones. On a path that reorders it is
    // reported once older than the reordering seen.
    if (reorderWindow_ > 0 && t - lastReorder_ > ReorderMemory) reorderWindow_ = 0;
    if (gap && gapReported_) gapUnnamed_ = true;
    if (gap && !gapReported_) {
        gapReported_ = true;
        if (reorderWindow_ == 0) {
            replyNow = true;
        } else if (timerDue_ > t + reorderWindow_) {
            replyAfter(reorderWindow_ + 0.001);
        }
    }

    if (didLost(h.sequence)) {
        // A loss that a feedback already named needs no feedback of its own:
        // the rate goes with the next one.
        const bool named = ackEndValid_ && static_cast<int32_t>(lastAckEnd_ - lastLossSeq_) > 0;
        const double p = weightedPmiss();
        if (p > p_) {
            p_ = p;
            reason_ = 1;
            if (!named) replyNow = true;
        } else if (!feedbackSinceCheck_ && !named) {
            reason_ = 2;
            replyNow = true;
        }
    }
    // The end of the stream, and the stream made whole behind it, are answered
    // at once: the sender finishes on that feedback.
    if ((h.flags & kFlagEnd) || (endSeen_ && static_cast<int32_t>(next_ - endIndex_) >= 0)) replyNow = true;
    feedbackSinceCheck_ = false;
    if (feedbackSent_ && t - lastFeedback_ > rtt_ && t - lastFeedback_ > interval()) replyNow = true;
    if (replyNow) reply();
    return length;
}

bool Recver::updateRing(uint32_t sequence, double t) {
    if (ring_.empty()) {
        firstSeq_ = base_seq_ = sequence;
        ring_.push_back(Arrive_{t, 1});
        return true;
    }
    const int32_t d = static_cast<int32_t>(sequence - base_seq_);
    if (d < 0) return false;
    const size_t size = ring_.size();
    if (static_cast<size_t>(d) < size) {
        if (ring_[d].received) return false;
        // Every transmission has a sequence number of its own, so a gap that
        // fills up was reordering, not loss.
        noteReorder(t - ring_[d].time, t);
        ring_[d].received = 1;
        ring_[d].time = t;
        return true;
    }
    if (static_cast<size_t>(d) >= size + RingLimit) {
        logger::warn("[TREL]invalid packet");
        error(2, "invalid recver packet");
        ring_.reset();
        scanMark_ = 1;
        firstSeq_ = base_seq_ = sequence;
        ring_.push_back(Arrive_{t, 1});
        return true;
    }
    // Keep the base in step with what the full ring has to drop.
    const size_t maxItems = RingLimit - 1;
    const size_t needed = static_cast<size_t>(d) + 1 - size;
    if (size + needed > maxItems) {
        const size_t drop = std::min(size, size + needed - maxItems);
        ring_.remove(drop);
        base_seq_ += static_cast<uint32_t>(drop);
        scanMark_ = scanMark_ > drop ? scanMark_ - drop : 0;
    }
    const size_t missing = static_cast<size_t>(static_cast<int32_t>(sequence - base_seq_)) - ring_.size();
    ring_.append(missing, Arrive_{t, 0});  // a missing entry holds the time its gap was seen
    ring_.push_back(Arrive_{t, 1});
    return true;
}

void Recver::noteReorder(double extent, double t) {
    // Never more than half a round trip: beyond that, holding a real loss
    // costs more than repairing a reordered datagram.
    reorderWindow_ = std::min(std::max(reorderWindow_, extent), rtt_ / 2);
    lastReorder_ = t;
}

bool Recver::hasLostBefore(size_t end, size_t *found) {
    // Positions [scanMark_, end) are judged: each has two later entries.
    bool any = false;
    if (end > ring_.size()) end = ring_.size();
    for (size_t i = end; i > scanMark_ && !any; --i) {
        if (!ring_[i - 1].received) {
            *found = i - 1;
            any = true;
        }
    }
    if (end > scanMark_) scanMark_ = end;
    return any;
}

bool Recver::didLost(uint32_t) {
    if (ring_.size() <= 2) return false;
    size_t a = 0;
    if (!hasLostBefore(ring_.size() - 2, &a)) return false;
    size_t i = a, j = a;
    while (i > 0 && !ring_[i].received) --i;
    while (j + 1 < ring_.size() && !ring_[j].received) ++j;
    if (!ring_[i].received || !ring_[j].received || j == i) return false;
    const double ti = ring_[i].time, tj = ring_[j].time;
    const double step = (tj - ti) / static_cast<double>(j - i);
    const double tLost = ti + step * static_cast<double>(a - i);
    ring_[a].time = tLost;
    if (tLost <= lossEventTime_ + rtt_) return false;
    for (int k = 7; k > 0; --k) history_[k] = history_[k - 1];
    history_[0] = base_seq_ + static_cast<uint32_t>(a) - lastLossSeq_;
    lastLossSeq_ = base_seq_ + static_cast<uint32_t>(a);
    lossEventTime_ = tLost;
    if (intervals_ < 8) ++intervals_;
    for (size_t k = i + 1; k <= a; ++k) ring_[k].time = ring_[k - 1].time + step;
    return true;
}

double Recver::weightedPmiss() const {
    if (intervals_ == 0) return 0;
    const double i0 = static_cast<double>(base_seq_ + static_cast<uint32_t>(ring_.size()) - lastLossSeq_);
    double itot0 = 0, itot1 = 0, wtot = 0;
    for (uint32_t k = 0; k < intervals_; ++k) {
        itot0 += (k == 0 ? i0 : history_[k - 1]) * Weights[k];
        itot1 += history_[k] * Weights[k];
        wtot += Weights[k];
    }
    const double itot = std::max(itot0, itot1);
    return itot > 0 ? wtot / itot : 0;
}

bool Recver::deliver(uint32_t x, const uint8_t *payload, size_t length) {
    if (static_cast<int32_t>(x - next_) < 0) {
        if (kStat) kStat->duplicate += length;
        return true;
    }
    if (x - next_ >= PendingLimit) return false;
    if (pending_.count(x) == 0) {
        DataCache *cache = DataCache::create();
        cache->index = x;
        cache->length = length;
        evbuffer_add(cache->data(), payload, length);
        lastPayload_ = payload;
        lastIndex_ = x;
        lastLength_ = length;
        trigger("recvable");
        pending_.emplace(x, cache);
        pendingBytes_ += length;
    } else if (kStat) {
        kStat->duplicate += length;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        DataCache *c = it->second;
        if (c->index == next_) {
            evbuffer_add_buffer(buffer_, c->data());
            ++next_;
        } else if (static_cast<int32_t>(c->index - next_) > 0) {
            break;
        }
        pendingBytes_ -= c->length;
        delete c;
        it = pending_.erase(it);
    }
    trigger("readable");
    return true;
}

evbuffer *Recver::feedback() {
    TrelFeedback fb;
    const double t = now();
    fb.echo = newestSent_;
    fb.elapsed = t - newestArrival_;
    // Until a tick has closed, the one under way tells the rate: a sender
    // holding back for the first feedback closes no tick before it.
    if (recvRate_ <= 0 && tickLast_ > tickFirst_)
        recvRate_ = (tickBytes_ - tickFirstBytes_) / (tickLast_ - tickFirst_);
    fb.rate = recvRate_;
    fb.lossRate = p_;
    fb.lastTick = lastTick_;
    fb.prevCount = senderPrevCount_;
    fb.tickCount = lastTickCount_;

    const size_t covered = coveredEntries(t);
    fb.ackStart = base_seq_;
    bool received = true;  // kind of the run being counted
    uint32_t run = 0;      // its length in sequence numbers
    uint32_t ringRun = 0;  // ring entries in it
    // Sequence numbers before the first one seen were lost; the run says so in full.
    if (base_seq_ == firstSeq_ && firstSeq_ != 0 && runSize(firstSeq_) + 1 <= MaxAckSize) {
        fb.ackStart = 0;
        fb.vector.push_back(0);
        received = false;
        run = firstSeq_;
    }
    uint32_t encoded = 0;
    bool full = false;
    for (size_t i = 0; i < covered; ++i) {
        const bool r = ring_[i].received != 0;
        if (r != received) {
            if (fb.vector.size() + runSize(run) > MaxAckSize) {
                full = true;
                break;
            }
            appendRun(fb.vector, run);
            encoded += ringRun;
            run = ringRun = 0;
            received = r;
        }
        ++run;
        ++ringRun;
    }
    if (!full && run > 0 && fb.vector.size() + runSize(run) <= MaxAckSize) {
        appendRun(fb.vector, run);
        encoded += ringRun;
    }
    // The end names only what the vector describes, so nothing unreported counts as received.
    fb.ackEnd = base_seq_ + encoded;
    lastAckEnd_ = fb.ackEnd;
    ackEndValid_ = true;

    const std::vector<uint8_t> bytes = fb.encode();
    evbuffer *out = evbuffer_new();
    evbuffer_add(out, bytes.data(), bytes.size());
    return out;
}

size_t Recver::coveredEntries(double t) const {
    // Every recorded entry is reported: the newest is always one that arrived,
    // so a missing one is named as soon as a later datagram shows the gap and
    // the sender can repair it a round trip earlier. (The loss-event rate
    // still waits for two later arrivals, which tolerates reordering.) On a
    // path that reorders, the report ends before the first gap younger than
    // the reordering seen, so a late datagram is not repaired as lost.
    size_t position = 0;
    return youngGap(t, &position) > 0 ? position : ring_.size();
}

double Recver::youngGap(double t, size_t *position) const {
    if (reorderWindow_ <= 0) return 0;
    for (size_t i = 0; i < ring_.size(); ++i) {
        const double due = ring_[i].time + reorderWindow_;
        if (!ring_[i].received && t + 0.001 < due) {
            *position = i;
            return due;
        }
    }
    return 0;
}

void Recver::reply() {
    p_ = weightedPmiss();
    const size_t size = ring_.size();
    const uint32_t reach = base_seq_ + static_cast<uint32_t>(coveredEntries(now()));
    // A sender whose header says nothing has been acknowledged may be holding its initial flight
    // for this feedback, which at 10-25% loss goes with the flight's few others: it is repeated
    // once the arrivals pause (see below). Only with a rate in it: one without would end the
    // sender's hold on a thin link.
    const bool holding = senderAckBase_ == 0 && (recvRate_ > 0 || tickLast_ > tickFirst_);
    const bool fresh = size > 0 && (gapRepeat_ || !ackEndValid_ || arrivedSince_ ||
                                    static_cast<int32_t>(reach - lastAckEnd_) > 0 || holding);
    if (fresh) {
        const uint32_t named = ackEndValid_ ? lastAckEnd_ : base_seq_;
        const bool startUnnamed = !ackEndValid_ && base_seq_ == firstSeq_ && firstSeq_ != 0;
        evbuffer *fb = feedback();
        if (kStat) kStat->feedback += evbuffer_get_length(fb);
        if (transmission_) transmission_->send(fb);
        evbuffer_free(fb);
        feedbackSent_ = true;
        feedbackSinceCheck_ = true;
        arrivedSince_ = gapUnnamed_ = false;
        arrivals_ = 0;
        lastFeedback_ = now();
        const int32_t from = static_cast<int32_t>(named - base_seq_);
        gapRepeat_ = startUnnamed || outstandingIn(from > 0 ? static_cast<size_t>(from) : 0,
                                                   static_cast<size_t>(lastAckEnd_ - base_seq_));
    } else {
        feedbackSent_ = false;
    }
    if (endSeen_ && static_cast<int32_t>(next_ - endIndex_) >= 0) {
        logger::debug("%p got fin", static_cast<void *>(this));
        finish();
        return;
    }
    // A held gap is named as soon as it is old enough.
    size_t position = 0;
    const double t = now(), held = youngGap(t, &position);
    const double every = interval();
    double due = held > 0 ? std::min(every, held - t + 0.001) : every;
    if (gapRepeat_) due = std::min(due, rtt_ * RepeatRtts);
    // The repeat for a holding sender comes once its arrivals have paused for as long as they
    // spread (a thin link's keep coming, and its feedback stays as it was), and backs off as the
    // stream ages.
    repeatArmed_ = false;
    if (holding) {
        const double repeat = std::max({newestArrival_ + holdPause() - t, t - firstArrival_, holdPause()});
        if (repeat < due) {
            laterDue_ = t + due;
            due = repeat;
            repeatArmed_ = true;
        }
    }
    replyAfter(due);
}

double Recver::holdPause() const {
    return std::max(newestArrival_ - firstArrival_, Sender::pacingInterval() / 1000.0);
}

double Recver::nextDue(double t) const {
    size_t position = 0;
    const double held = youngGap(t, &position);
    const double due = lastFeedback_ + interval();
    return held > 0 ? std::min(due, held + 0.001) : due;
}

double Recver::interval() const {
    return outstandingGap() ? rtt_ : rtt_ * QuietRtts;
}

bool Recver::outstandingGap() const {
    // Missing entries at or above the sender's acknowledgement base are ones
    // the sender has not acted on yet: the feedback that named them may have
    // been lost. Below it, they were repaired under sequence numbers of their own.
    if (base_seq_ == firstSeq_ && firstSeq_ != 0) return true;
    return outstandingIn(0, ring_.size());
}

bool Recver::outstandingIn(size_t from, size_t to) const {
    const int32_t acted = static_cast<int32_t>(senderAckBase_ - base_seq_);
    if (acted > 0 && static_cast<size_t>(acted) > from) from = static_cast<size_t>(acted);
    for (size_t i = from; i < std::min(to, ring_.size()); ++i)
        if (!ring_[i].received) return true;
    return false;
}

}  // namespace trel
}  // namespace net
}  // namespace p2p
