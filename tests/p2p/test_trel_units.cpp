// Reliable-UDP transport units: wire format, sender estimators and
// acknowledgements, receiver loss detection, feedback and delivery, and the
// transmission's cutting, dispatch and reset, and the rate through a bottleneck.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "p2p_test_support.h"
#include "trel/cycle_queue.h"
#include "trel_test_support.h"

using namespace trel_test;

namespace {

class TrelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        trel::kStat = &stat_;
        trel::setMTU(1200);
    }
    void TearDown() override {
        trel::kStat = nullptr;
        trel::setMTU(trel::kDefaultMTU);
        trel::setClock(nullptr);
    }
    trel::NetStat stat_;
};

// A transmission with no event loop: halves run only when messages arrive.
struct Bare {
    Capture out;
    trel::Transmission *t = trel::Transmission::create();
    Bare() {
        t->setOutput(out.output());
        t->prepare();
    }
    ~Bare() { delete t; }
    int feed(const std::vector<uint8_t> &m) { return t->recv(m.data(), m.size()); }
};

TEST_F(TrelTest, PayloadSizeFollowsTheMtu) {
    struct Case {
        uint32_t mtu, mdu;
    } cases[] = {{1200, 1135}, {1500, 1435}, {576, 511}};
    for (const auto &c : cases) {
        trel::setMTU(c.mtu);
        EXPECT_EQ(trel::kMDU.load(), c.mdu) << c.mtu;
    }
}

TEST_F(TrelTest, RunEncoding) {
    struct Case {
        uint32_t run;
        std::vector<uint8_t> bytes;
    } cases[] = {{0, {0}},
                 {1, {1}},
                 {254, {254}},
                 {255, {255, 0, 0}},
                 {300, {255, 0, 45}},
                 {510, {255, 0, 255, 0, 0}},
                 {600, {255, 0, 255, 0, 90}}};
    for (const auto &c : cases) {
        std::vector<uint8_t> v;
        trel::appendRun(v, c.run);
        EXPECT_EQ(v, c.bytes) << c.run;
        EXPECT_EQ(trel::runSize(c.run), c.bytes.size()) << c.run;
        // Decoded as alternating runs, the continuation adds back up.
        const auto flags = expand(v);
        EXPECT_EQ(std::count(flags.begin(), flags.end(), true), c.run) << c.run;
    }
}

TEST_F(TrelTest, FeedbackRoundTripAndLengthChecks) {
    trel::TrelFeedback fb;
    fb.echo = {7, 8};
    fb.elapsed = 0.25;
    fb.rate = 12345.5;
    fb.lossRate = 0.125;
    fb.lastTick = 9;
    fb.prevCount = 5;
    fb.tickCount = 4;
    fb.ackStart = 100;
    fb.ackEnd = 110;
    fb.vector = {4, 1, 5};
    auto bytes = fb.encode();
    ASSERT_EQ(bytes.size(), 61u);
    EXPECT_EQ(trel::get16(bytes.data() + 2), 61);
    trel::TrelFeedback back;
    ASSERT_TRUE(back.decode(bytes.data(), bytes.size()));
    EXPECT_EQ(back.vector, fb.vector);
    EXPECT_EQ(back.ackEnd, 110u);
    EXPECT_DOUBLE_EQ(back.rate, 12345.5);
    // The peer's doubles are only taken when they are sane numbers.
    for (double bad : {std::nan(""), -1.0, HUGE_VAL}) {
        trel::TrelFeedback odd = fb;
        odd.elapsed = odd.rate = odd.lossRate = bad;
        const auto raw = odd.encode();
        ASSERT_TRUE(back.decode(raw.data(), raw.size()));
        EXPECT_EQ(back.elapsed, 0.0);
        EXPECT_EQ(back.rate, 0.0);
        EXPECT_EQ(back.lossRate, 0.0);
    }
    trel::put16(bytes.data() + 2, 60);
    EXPECT_FALSE(back.decode(bytes.data(), bytes.size()));
    EXPECT_FALSE(back.decode(bytes.data(), 57));
}

TEST_F(TrelTest, CycleQueueGrowsThenOverwrites) {
    p2p::CycleQueue<int, 4, 8> q;
    for (int i = 0; i < 7; ++i) q.push_back(i);
    EXPECT_EQ(q.size(), 7u);  // grew 4 -> 8, holds 7
    EXPECT_TRUE(q.full());
    q.push_back(7);  // at the ceiling: the oldest goes
    EXPECT_EQ(q.size(), 7u);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[6], 7);
    q.push_front(100);  // the newest goes
    EXPECT_EQ(q[0], 100);
    EXPECT_EQ(q[6], 6);
    q.remove(3);
    EXPECT_EQ(q[0], 3);
    q.reset();
    EXPECT_TRUE(q.empty());
}

TEST_F(TrelTest, RetransmissionTimeout) {
    // Four smoothed RTTs, or five full datagrams at the rate the receiver
    // measured when that takes longer; a receiver that measured no rate
    // (sparse traffic) adds no such term, which would otherwise be five
    // seconds at the floor of one MTU per second.
    struct Case {
        const char *what;
        std::vector<double> samples;
        double rate;
        uint32_t train;  // datagrams of the tick the rate was measured on, 0: not known
        double rto;
    } cases[] = {
        {"no feedback", {}, 0, 5, 2.0},
        {"first sample: four times it", {0.1}, 100000, 5, 0.4},
        {"no rate measured", {0.1}, 0, 5, 0.4},
        {"slow rate: five datagrams take longer", {0.1}, 2000, 5, 3.0},
        {"slow rate of a pair", {0.1}, 2000, 2, 0.4},
        {"slow rate of a tick the next did not follow", {0.1}, 2000, 0, 0.4},
        {"smallest sample", {0.01}, 100000, 5, 0.06},
        {"steady RTT", std::vector<double>(20, 0.1), 100000, 5, 0.4},
    };
    for (const auto &c : cases) {
        trel::Sender *s = trel::Sender::create();
        for (double sample : c.samples) {
            s->updateRTT(sample);
            s->setReceiverRate(c.rate);
            s->updateRate(0, c.train);
            s->updateRTO();
        }
        EXPECT_NEAR(s->rto(), c.rto, 1e-3) << c.what;
        delete s;
    }
}

TEST_F(TrelTest, TimeoutWithoutFeedbackResendsAndKeepsItsLength) {
    Loop loop;
    Bare b;
    b.t->setBase(loop.base());
    b.t->prepare();
    evbuffer *in = evbuffer_new();
    evbuffer_add(in, "abc", 3);
    b.t->write(in);
    evbuffer_free(in);
    b.t->sender()->start();
    ASSERT_TRUE(loop.runUntil([&] { return b.out.data().size() >= 1; }, 30));
    trel::Sender *s = b.t->sender();
    EXPECT_EQ(s->rto(), trel::Sender::kInitialRto);
    // A feedback that covers nothing gives the first RTT sample, about 0.1 s
    // (the echoed stamp is 0.1 s before now, however late this thread runs),
    // so the time-out is about 0.4 s.
    trel::TrelFeedback fb;
    const p2p::Moment now = trel::nowMoment();
    const uint64_t us = uint64_t{now.seconds} * 1000000 + now.micros - 100000;
    fb.echo = p2p::Moment{static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000)};
    auto m = fb.encode();
    ASSERT_EQ(s->onFBK(m.data(), m.size()), m.size());
    const double rto = s->rto();
    ASSERT_GE(rto, 0.4);
    ASSERT_LT(rto, 0.45);
    // Silence: the unacknowledged datagram goes out again once the time-out
    // ran, and again after later ones (with a probe and copies in between, as
    // the path has now lost a datagram); each time-out recomputes the same
    // time-out instead of doubling it.
    ASSERT_TRUE(loop.runUntil([&] { return b.out.data().size() >= 6; }, 60));
    EXPECT_DOUBLE_EQ(s->rto(), rto);
    const auto sent = b.out.data();
    EXPECT_EQ(sent[1].index, 0u);
    EXPECT_EQ(sent[1].flags, 0u);
    EXPECT_GE(p2p::time::momentToSecond(sent[1].sent) - p2p::time::momentToSecond(sent[0].sent), rto - 0.002);
    EXPECT_EQ(
        std::count_if(sent.begin(), sent.end(), [](const trel::TrelDataHeader &h) { return h.flags == 0; }),
        static_cast<long>(sent.size()) - 2);
    EXPECT_EQ(sent.back().index, 0u);
}

TEST_F(TrelTest, RateBudgetFollowsTheReceiverTicks) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> ticks;  // (sent, received) per feedback
        uint32_t budget;
    } cases[] = {
        {{{4, 1}}, 0},            // too few sent to judge
        {{{10, 6}}, 6},           // first shortfall sets the budget
        {{{10, 6}, {10, 2}}, 4},  // then averages down
        {{{10, 6}, {10, 10}}, 10},
        {{{10, 0}}, 1},  // never below one
    };
    for (const auto &c : cases) {
        trel::Sender *s = trel::Sender::create();
        for (auto t : c.ticks) s->updateRate(t.first, t.second);
        EXPECT_EQ(s->budget(), c.budget);
        delete s;
    }
}

TEST_F(TrelTest, FullPayloadFillsTheMtuAndStampsTheMonotonicClock) {
    Loop loop;
    Bare b;
    b.t->setBase(loop.base());
    b.t->prepare();
    std::string payload(1135, 'x');
    evbuffer *in = evbuffer_new();
    evbuffer_add(in, payload.data(), payload.size());
    b.t->write(in);
    evbuffer_free(in);
    b.t->sender()->start();
    ASSERT_TRUE(loop.runUntil([&] { return !b.out.messages.empty(); }, 30));
    const auto &m = b.out.messages[0];
    EXPECT_EQ(m.size(), 1172u);
    EXPECT_EQ(m.size() + trel::kIpUdpOverhead, 1200u);
    trel::TrelDataHeader h;
    ASSERT_TRUE(h.read(m.data(), m.size()));
    EXPECT_EQ(h.length, 1172);
    EXPECT_EQ(h.sequence, 0u);
    EXPECT_EQ(h.index, 0u);
    // The stamp is the clock the round-trip arithmetic uses, not the wall clock.
    EXPECT_NEAR(p2p::time::momentToSecond(h.sent), trel::now(), 5.0);
    EXPECT_GT(std::abs(p2p::time::momentToSecond(h.sent) - p2p::time::currentSecond()), 1000.0);
}

TEST_F(TrelTest, CutsWritesIntoPayloadsThenEndOfStream) {
    Loop loop;
    Bare b;
    b.t->setBase(loop.base());
    b.t->prepare();
    std::string bytes(3000, 'a');
    evbuffer *in = evbuffer_new();
    evbuffer_add(in, bytes.data(), bytes.size());
    b.t->write(in);
    evbuffer_free(in);
    b.t->close();
    EXPECT_EQ(b.t->close(), 1);
    ASSERT_TRUE(loop.runUntil([&] { return b.out.data().size() >= 4; }, 30));
    const auto d = b.out.data();
    EXPECT_EQ(d[0].length - trel::kDataHeaderSize, 1135u);
    EXPECT_EQ(d[1].length - trel::kDataHeaderSize, 1135u);
    EXPECT_EQ(d[2].length - trel::kDataHeaderSize, 730u);
    EXPECT_EQ(d[3].length, trel::kDataHeaderSize);
    EXPECT_EQ(d[3].flags, trel::kFlagEnd);
    EXPECT_EQ(d[3].index, 3u);
    evbuffer *more = evbuffer_new();
    evbuffer_add(more, "x", 1);
    EXPECT_EQ(b.t->write(more), 1);
    evbuffer_free(more);
}

TEST_F(TrelTest, CloseWithAFullSendQueueKeepsTheRest) {
    Bare b;
    const size_t total = 400 * 1135 + 17;
    std::string bytes(total, 'q');
    evbuffer *in = evbuffer_new();
    evbuffer_add(in, bytes.data(), bytes.size());
    b.t->write(in);
    evbuffer_free(in);
    b.t->close();
    // The sender took what it can queue; the rest waits instead of being lost.
    EXPECT_EQ(b.t->sender()->queued(), 257u);
    EXPECT_FALSE(b.t->sender()->isClosed());
    EXPECT_EQ(evbuffer_get_length(b.t->writeBuffer()), total - 257 * 1135);
}

TEST_F(TrelTest, FeedbackAcknowledgesAndRetransmitsMissingInOrder) {
    Loop loop;
    Bare b;
    b.t->setBase(loop.base());
    b.t->prepare();
    std::string bytes(10 * 1135, 'z');
    evbuffer *in = evbuffer_new();
    evbuffer_add(in, bytes.data(), bytes.size());
    b.t->write(in);
    evbuffer_free(in);
    b.t->sender()->start();
    ASSERT_TRUE(loop.runUntil([&] { return b.out.data().size() >= 10; }, 30));
    trel::Sender *s = b.t->sender();
    ASSERT_EQ(s->inWindow(), 10u);
    const auto sent = b.out.data();

    trel::TrelFeedback fb;
    fb.echo = sent[9].sent;
    fb.rate = 100000;
    fb.ackStart = 0;
    fb.ackEnd = 10;
    fb.vector = {2, 2, 3, 1, 2};  // 2,3 and 7 missing
    auto m = fb.encode();
    // One byte short of its length field: ignored, nothing changes.
    EXPECT_EQ(s->onFBK(m.data(), m.size() - 1), 0u);
    EXPECT_EQ(s->ackBase(), 0u);
    EXPECT_EQ(s->inWindow(), 10u);
    // Beyond what was sent: ignored.
    trel::TrelFeedback ahead = fb;
    ahead.ackEnd = 11;
    auto a = ahead.encode();
    EXPECT_EQ(s->onFBK(a.data(), a.size()), 0u);
    EXPECT_EQ(s->ackBase(), 0u);

    const size_t before = b.out.messages.size();
    EXPECT_EQ(s->onFBK(m.data(), m.size()), m.size());
    EXPECT_EQ(s->ackBase(), 10u);
    EXPECT_EQ(s->ackedTotal(), 7u * 1135);
    // What the feedback names as missing leaves at once, not at the next tick;
    // with nothing new to send, each repair goes out twice.
    ASSERT_EQ(b.out.messages.size(), before + 6);
    EXPECT_EQ(s->inWindow(), 6u);
    std::vector<uint32_t> resent, sequences;
    for (size_t i = before; i < before + 6; ++i) {
        trel::TrelDataHeader h;
        ASSERT_TRUE(h.read(b.out.messages[i].data(), b.out.messages[i].size()));
        resent.push_back(h.index);
        sequences.push_back(h.sequence);
    }
    EXPECT_EQ(resent, (std::vector<uint32_t>{2, 3, 7, 2, 3, 7}));
    EXPECT_EQ(sequences, (std::vector<uint32_t>{10, 11, 12, 13, 14, 15}));
    EXPECT_GT(stat_.resent, 0u);

    // The first copies lost, the second ones received: the datagrams are
    // acknowledged, nothing is sent again.
    trel::TrelFeedback next;
    next.echo = sent[9].sent;
    next.rate = 100000;
    next.ackStart = 10;
    next.ackEnd = 16;
    next.vector = {0, 3, 3};
    auto n = next.encode();
    const size_t again = b.out.messages.size();
    EXPECT_EQ(s->onFBK(n.data(), n.size()), n.size());
    EXPECT_EQ(s->ackBase(), 16u);
    EXPECT_EQ(b.out.messages.size(), again);
    EXPECT_EQ(s->ackedTotal(), 10u * 1135);
    EXPECT_EQ(s->inWindow(), 0u);
}

// A repair with new data queued behind it goes out once: the data reveals its loss.
TEST_F(TrelTest, RepairBehindQueuedDataGoesOnce) {
    Loop loop;
    Bare b;
    b.t->setBase(loop.base());
    b.t->prepare();
    trel::Sender *s = b.t->sender();
    std::vector<trel::DataCache *> cells;
    for (int i = 0; i < 4; ++i) {
        trel::DataCache *d = trel::DataCache::create();
        evbuffer_add(d->data(), "abcd", 4);
        d->length = 4;
        ASSERT_EQ(s->write(d), i);
    }
    s->start();
    ASSERT_TRUE(loop.runUntil([&] { return b.out.data().size() >= 4; }, 30));
    trel::DataCache *late = trel::DataCache::create();
    evbuffer_add(late->data(), "efgh", 4);
    late->length = 4;
    // Queued but not sent: the next tick takes it.
    s->write(late);
    const auto sent = b.out.data();
    trel::TrelFeedback fb;
    fb.echo = sent[3].sent;
    fb.rate = 100000;
    fb.ackStart = 0;
    fb.ackEnd = 4;
    fb.vector = {1, 1, 2};
    auto m = fb.encode();
    const size_t before = b.out.messages.size();
    ASSERT_EQ(s->onFBK(m.data(), m.size()), m.size());
    ASSERT_EQ(b.out.messages.size(), before + 1);
    trel::TrelDataHeader h;
    ASSERT_TRUE(h.read(b.out.messages[before].data(), b.out.messages[before].size()));
    EXPECT_EQ(h.index, 1u);
}

// The last datagram before a pause: nothing behind it would reveal its loss,
// so on a path that loses datagrams, once the sender has been quiet for half a
// round trip, it goes out again as a copy; a feedback that has the copy
// received settles it. A path loses datagrams when the peer counts loss events
// or when the sender had to repair one (where each datagram is the last one in
// flight, the peer may never count one). On a clean path only the time-out
// sends it again.
TEST_F(TrelTest, QuietSenderOnALossyPathCopiesItsNewestDatagram) {
    const struct {
        const char *what;
        double lossRate;
        bool repairFirst;
        bool copies;
    } cases[] = {
        {"the peer counts losses", 0.1, false, true},
        {"a repair of its own", 0, true, true},
        {"clean path", 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop;
        Bare b;
        b.t->setBase(loop.base());
        b.t->prepare();
        trel::Sender *s = b.t->sender();
        auto write = [&](const char *bytes) {
            evbuffer *in = evbuffer_new();
            evbuffer_add(in, bytes, strlen(bytes));
            b.t->write(in);
            evbuffer_free(in);
        };
        write("first");
        s->start();
        ASSERT_TRUE(loop.runUntil([&] { return b.out.data().size() >= 1; }, 30));
        // The echoed stamp is 0.2 s old: the time-out (about 0.8 s) stays well
        // behind the copy (after 0.1 s).
        trel::TrelFeedback fb;
        const p2p::Moment stamp = trel::nowMoment();
        const uint64_t us = uint64_t{stamp.seconds} * 1000000 + stamp.micros - 200000;
        fb.echo = p2p::Moment{static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000)};
        fb.rate = 100000;
        fb.lossRate = c.lossRate;
        fb.ackStart = 0;
        fb.ackEnd = 1;
        fb.vector = {1};
        uint32_t base = 1;  // sequence number of "second"
        if (c.repairFirst) {
            // Named missing: repaired at once, twice as nothing follows.
            trel::TrelFeedback missing = fb;
            missing.vector = {0, 1};
            auto m = missing.encode();
            ASSERT_EQ(s->onFBK(m.data(), m.size()), m.size());
            ASSERT_EQ(b.out.data().size(), 3u);
            fb.ackStart = 1;
            fb.ackEnd = 3;
            fb.vector = {2};
            base = 3;
        }
        // Acknowledged, nothing is left to copy.
        auto m = fb.encode();
        ASSERT_EQ(s->onFBK(m.data(), m.size()), m.size());
        ASSERT_EQ(s->inWindow(), 0u);
        ASSERT_GT(s->rto(), 0.7);
        const double rto = s->rto();

        write("second");
        ASSERT_TRUE(loop.runUntil([&] { return b.out.data().size() >= base + 2; }, 30));
        const auto sent = b.out.data();
        EXPECT_EQ(sent[base].sequence, base);
        EXPECT_EQ(sent[base + 1].sequence, base + 1);
        const double quiet =
            p2p::time::momentToSecond(sent[base + 1].sent) - p2p::time::momentToSecond(sent[base].sent);
        if (!c.copies) {
            // Nothing before the time-out (which sends it again or a probe).
            EXPECT_GE(quiet, rto - 0.002);
            continue;
        }
        EXPECT_EQ(sent[base + 1].index, sent[base].index);
        EXPECT_EQ(s->rto(), rto);  // no time-out ran: the copy is not its resend
        EXPECT_GE(quiet, s->srtt() / 2 - 0.002);

        // The first transmission lost, the copy received: settled, not resent.
        trel::TrelFeedback next = fb;
        next.ackStart = base;
        next.ackEnd = base + 2;
        next.vector = {0, 1, 1};
        auto n = next.encode();
        const size_t before = b.out.messages.size();
        ASSERT_EQ(s->onFBK(n.data(), n.size()), n.size());
        EXPECT_EQ(b.out.messages.size(), before);
        EXPECT_EQ(s->ackBase(), base + 2);
        EXPECT_EQ(s->inWindow(), 0u);
        EXPECT_EQ(s->ackedTotal(), 5u + 6u);
    }
}

// --- receiver ------------------------------------------------------------------

TEST_F(TrelTest, DeliversInIndexOrderAndCountsDuplicates) {
    Bare b;
    std::string got;
    b.t->on("readable", [&](trel::Transmission *t) { got += drain(t->readBuffer()); });
    b.feed(dataDatagram(0, 0, 1, "A"));
    EXPECT_EQ(got, "A");
    b.feed(dataDatagram(1, 2, 1, "C"));
    EXPECT_EQ(got, "A");
    EXPECT_EQ(b.t->recver()->pendingCount(), 1u);
    b.feed(dataDatagram(2, 1, 1, "B"));
    EXPECT_EQ(got, "ABC");
    EXPECT_EQ(b.t->recver()->pendingCount(), 0u);
    b.feed(dataDatagram(3, 1, 1, "B"));
    EXPECT_EQ(got, "ABC");
    EXPECT_EQ(stat_.duplicate, 1u);
}

TEST_F(TrelTest, GapIsReportedAtOnceAndLossDeclaredAfterTwoLaterArrivals) {
    Bare b;
    for (uint32_t s = 0; s <= 3; ++s) b.feed(dataDatagram(s, s, 1, "x"));
    EXPECT_TRUE(b.out.feedbacks().empty());
    // 4 is missing: the first later arrival names it, so the sender can repair it.
    b.feed(dataDatagram(5, 5, 1, "x"));
    ASSERT_EQ(b.out.feedbacks().size(), 1u);
    EXPECT_EQ(b.out.feedbacks()[0].ackStart, 0u);
    EXPECT_EQ(b.out.feedbacks()[0].ackEnd, 6u);
    EXPECT_EQ(b.out.feedbacks()[0].vector, (std::vector<uint8_t>{4, 1, 1}));
    // The loss-event rate tolerates one reordering: it waits for a second later arrival.
    EXPECT_EQ(b.t->recver()->lossRate(), 0.0);
    b.feed(dataDatagram(6, 6, 1, "x"));
    EXPECT_GT(b.t->recver()->lossRate(), 0.0);
    // The loss event needs no feedback of its own: one named it already.
    EXPECT_EQ(b.out.feedbacks().size(), 1u);
    for (uint32_t s = 7; s <= 12; ++s) b.feed(dataDatagram(s, s, 1, "x"));
    EXPECT_EQ(b.out.feedbacks().size(), 1u);  // nothing new
    // The close of a busy tick makes the receiver answer, covering everything recorded.
    b.feed(dataDatagram(13, 13, 2, "x", 0, 0, 10000000, 13));
    const auto fbs = b.out.feedbacks();
    const auto &last = fbs.back();
    EXPECT_EQ(last.ackStart, 0u);
    EXPECT_EQ(last.ackEnd, 14u);
    EXPECT_EQ(last.vector, (std::vector<uint8_t>{4, 1, 9}));
    EXPECT_EQ(last.tickCount, 12u);  // tick 1 carried 0..12 without 4
}

// A path that delivered a datagram after a later one holds new gaps for the
// reordering it showed (at most half a round trip) before naming them, so a
// late datagram is not repaired as lost; a gap is still named once that old.
TEST_F(TrelTest, ReorderingPathHoldsNewGaps) {
    const struct {
        uint32_t srttMicros;
        double minWindow, maxWindow;  // beyond the time the late datagram took
    } cases[] = {
        {10000000, 0.3, 5.0},  // the reordering seen
        {200000, 0.1, 0.1},    // capped at half the sender's round trip
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.srttMicros);
        Loop loop;
        Bare b;
        b.t->setBase(loop.base());
        b.t->prepare();
        auto data = [&](uint32_t seq, uint32_t tick) {
            return dataDatagram(seq, seq, tick, "x", 0, 0, c.srttMicros);
        };
        b.feed(data(0, 1));
        b.feed(data(2, 1));
        // No reordering seen yet: the gap is named at once.
        ASSERT_FALSE(b.out.feedbacks().empty());
        EXPECT_EQ(b.out.feedbacks().back().vector, (std::vector<uint8_t>{1, 1, 1}));
        EXPECT_EQ(b.t->recver()->reorderWindow(), 0.0);
        const double gapSeen = trel::now();
        // The late datagram arrives once the gap is 0.3 s old.
        ASSERT_TRUE(loop.runUntil([&] { return trel::now() - gapSeen >= 0.3; }, 10));
        b.feed(data(1, 1));
        const double window = b.t->recver()->reorderWindow();
        EXPECT_GE(window, std::min(c.minWindow, 0.3));
        EXPECT_LE(window, std::min(c.maxWindow, trel::now() - gapSeen + 0.01));
        // 3 is missing: the feedback that closes the (busy) tick covers only 0..2.
        const size_t before = b.out.feedbacks().size();
        b.feed(dataDatagram(4, 4, 2, "x", 0, 0, c.srttMicros, 5));
        const double held = trel::now();
        ASSERT_GT(b.out.feedbacks().size(), before);
        EXPECT_EQ(b.out.feedbacks().back().ackEnd, 3u);
        EXPECT_EQ(b.out.feedbacks().back().vector, (std::vector<uint8_t>{3}));
        // Once older than the window it is named, without a datagram to prompt it.
        ASSERT_TRUE(loop.runUntil([&] { return b.out.feedbacks().back().ackEnd == 5u; }, 30));
        EXPECT_GE(trel::now() - held, window - 0.002);
        EXPECT_EQ(b.out.feedbacks().back().vector, (std::vector<uint8_t>{3, 1, 1}));
    }
}

// A feedback is as large as a datagram of sparse traffic and no data datagram
// can carry one, so the receiver does not answer every tick: only the close of
// a tick in which the sender sent more than a few datagrams (its per-tick
// budget is judged on those), every AckEvery arrivals, a gap, or the timer.
TEST_F(TrelTest, FeedbackFollowsBusyTicksNotEveryDatagram) {
    const struct {
        const char *what;
        uint32_t datagrams;
        bool tickEach;       // each datagram in a tick of its own
        uint32_t prevCount;  // what the sender says it sent in its previous tick
        size_t feedbacks;
    } cases[] = {
        {"sparse: one per tick", 20, true, 1, 0},
        {"a few per tick", 20, true, trel::Recver::BusyTick, 0},
        {"busy ticks: each close", 20, true, trel::Recver::BusyTick + 1, 19},
        {"one long tick: every AckEvery arrivals", 3 * trel::Recver::AckEvery + 1, false, 0, 3},
    };
    for (const auto &c : cases) {
        Bare b;
        for (uint32_t i = 0; i < c.datagrams; ++i)
            b.feed(dataDatagram(i, i, c.tickEach ? i + 1 : 1, "x", 0, 0, 10000000, c.prevCount));
        EXPECT_EQ(b.out.feedbacks().size(), c.feedbacks) << c.what;
        EXPECT_EQ(b.t->recver()->nextIndex(), c.datagrams) << c.what;
    }
}

// Between those, the timer answers once per round trip while a gap that a
// feedback named is outstanding (that feedback may have been lost), and once
// per QuietRtts round trips otherwise; a gap is outstanding until the sender's
// acknowledgement base, carried by its datagrams, passes it.
TEST_F(TrelTest, FeedbackTimerIsShortWhileANamedGapIsOutstanding) {
    constexpr uint32_t srtt = 400000;  // microseconds
    Loop loop;
    Bare quiet, gap;
    // When each feedback left.
    std::vector<double> quietAt, gapAt;
    for (auto x : {std::make_pair(&quiet, &quietAt), std::make_pair(&gap, &gapAt)}) {
        x.first->t->setBase(loop.base());
        x.first->t->prepare();
        auto capture = x.first->out.output();
        std::vector<double> *at = x.second;
        x.first->t->setOutput([capture, at](evbuffer *b) {
            if (evbuffer_get_length(b) > 1 && evbuffer_pullup(b, 2)[1] == trel::kTypeFeedback)
                at->push_back(trel::now());
            return capture(b);
        });
    }
    struct Feed {
        Bare *quiet, *gap;
        uint32_t next = 2;
        uint32_t gapAckBase = 1;
    } feed{&quiet, &gap};
    auto data = [](uint32_t seq, uint32_t ackBase) {
        return dataDatagram(seq, seq, 1, "x", 0, ackBase, srtt);
    };
    // Senders that have had a feedback (their base past 0): one that has had none may be holding
    // its flight for it, and is answered sooner (AHoldingSenderHearsAgainWhenItsFlightsFeedbackIsLost).
    quiet.feed(data(0, 1));
    quiet.feed(data(1, 1));
    gap.feed(data(0, 1));
    gap.feed(data(2, 1));  // 1 missing: named at once
    ASSERT_EQ(gap.out.feedbacks().size(), 1u);
    EXPECT_EQ(gap.out.feedbacks()[0].vector, (std::vector<uint8_t>{1, 1, 1}));
    // Both keep receiving, so every timer has news to answer.
    event *tick = event_new(
        loop.base(), -1, EV_PERSIST,
        [](int, short, void *arg) {
            auto *f = static_cast<Feed *>(arg);
            const uint32_t seq = f->next++;
            f->quiet->feed(dataDatagram(seq, seq, 1, "x", 0, 1, srtt));
            f->gap->feed(dataDatagram(seq + 1, seq + 1, 1, "x", 0, f->gapAckBase, srtt));
        },
        &feed);
    // Fewer than AckEvery arrivals per quiet interval.
    timeval every{0, 50000};
    event_add(tick, &every);
    // The quiet receiver's second feedback comes two round trips after its
    // first; by then the other has repeated its gap report a quarter round
    // trip after it (AGapReportIsRepeatedSoonAndItsRoundTripRepeatOnlyIfUnheard)
    // and sent one more a round trip after that.
    ASSERT_TRUE(loop.runUntil([&] { return quietAt.size() >= 2; }, 60));
    EXPECT_GE(quietAt[1] - quietAt[0], 2 * srtt / 1e6 - 0.01);
    ASSERT_GE(gapAt.size(), 3u);
    EXPECT_LT(gapAt[1] - gapAt[0], srtt / 1e6 / 2);
    EXPECT_GE(gapAt[2] - gapAt[1], srtt / 1e6 - 0.01);
    EXPECT_LT(gapAt[2], quietAt[1]);
    // The sender acted on the report: its base passed the gap, the timer slows down.
    feed.gapAckBase = 3;
    const uint32_t fed = feed.next;
    ASSERT_TRUE(loop.runUntil([&] { return feed.next > fed; }, 60));
    const size_t seen = gapAt.size();
    ASSERT_TRUE(loop.runUntil([&] { return gapAt.size() >= seen + 2; }, 60));
    EXPECT_GE(gapAt[seen + 1] - gapAt[seen], 2 * srtt / 1e6 - 0.01);
    event_free(tick);
}

TEST_F(TrelTest, VectorOfTenWithFourMissing) {
    Bare b;
    for (uint32_t s = 0; s <= 8; ++s)
        if (s != 4) b.feed(dataDatagram(s, s, 1, "x"));
    // The end of the stream makes the receiver cover the whole ring.
    b.feed(dataDatagram(9, 9, 2, "", trel::kFlagEnd));
    const auto fb = b.out.feedbacks().back();
    EXPECT_EQ(fb.ackStart, 0u);
    EXPECT_EQ(fb.ackEnd, 10u);
    EXPECT_EQ(fb.vector, (std::vector<uint8_t>{4, 1, 5}));
}

TEST_F(TrelTest, NoFeedbackWithoutNews) {
    Bare b;
    auto busy = [](uint32_t seq, uint32_t tick) {
        return dataDatagram(seq, seq, tick, "x", 0, 0, 10000000, 5);
    };
    b.feed(busy(0, 1));
    b.feed(busy(0, 2));  // closes tick 1: first feedback
    ASSERT_EQ(b.out.feedbacks().size(), 1u);
    b.feed(busy(0, 3));  // a duplicate is no news
    b.feed(busy(0, 4));
    EXPECT_EQ(b.out.feedbacks().size(), 1u);
    b.feed(busy(1, 5));
    EXPECT_EQ(b.out.feedbacks().size(), 2u);
}

TEST_F(TrelTest, CompleteAfterEverythingBeforeTheEndArrived) {
    Bare b;
    int complete = 0;
    std::string got;
    b.t->on("complete", [&](trel::Transmission *) { ++complete; });
    b.t->on("readable", [&](trel::Transmission *t) { got += drain(t->readBuffer()); });
    b.feed(dataDatagram(0, 7, 1, "", trel::kFlagEnd));
    for (uint32_t i = 0; i < 6; ++i) b.feed(dataDatagram(i + 1, i, 2 + i, std::string(1, char('a' + i))));
    EXPECT_EQ(complete, 0);
    // The last piece before the end: the reply goes at once, and with it "complete".
    b.feed(dataDatagram(7, 6, 7, "g"));
    EXPECT_EQ(got, "abcdefg");
    EXPECT_EQ(complete, 1);
    EXPECT_TRUE(b.t->isReadComplete());
    const auto fb = b.out.feedbacks().back();
    EXPECT_EQ(fb.ackStart, 0u);
    EXPECT_EQ(fb.ackEnd, 8u);
}

TEST_F(TrelTest, LateDataAfterCompletionIsAcknowledged) {
    Bare b;
    b.feed(dataDatagram(0, 0, 1, "", trel::kFlagEnd));
    b.feed(dataDatagram(1, 0, 2, "", trel::kFlagEnd));
    ASSERT_TRUE(b.t->isReadComplete());
    b.out.messages.clear();
    // The sender never heard of it and tries again under a new number.
    b.feed(dataDatagram(5, 0, 3, "", trel::kFlagEnd));
    const auto fbs = b.out.feedbacks();
    ASSERT_FALSE(fbs.empty());
    EXPECT_EQ(fbs.back().ackStart, 5u);
    EXPECT_EQ(fbs.back().ackEnd, 6u);
    EXPECT_EQ(fbs.back().vector, (std::vector<uint8_t>{1}));
}

TEST_F(TrelTest, TruncatedLateDataAfterCompletionIsIgnored) {
    Bare b;
    b.feed(dataDatagram(0, 0, 1, "", trel::kFlagEnd));
    b.feed(dataDatagram(1, 0, 2, "", trel::kFlagEnd));
    ASSERT_TRUE(b.t->isReadComplete());
    // Shorter than a data header: nothing may be read past its end.
    for (size_t len = 2; len < trel::kDataHeaderSize; ++len) {
        std::vector<uint8_t> cut = dataDatagram(5, 0, 3, "", trel::kFlagEnd);
        cut.resize(len);
        b.out.messages.clear();
        b.feed(cut);
        for (const auto &fb : b.out.feedbacks()) EXPECT_NE(fb.ackStart, 5u) << len;
    }
}

TEST_F(TrelTest, MissingStartIsReportedInFull) {
    struct Case {
        uint32_t first;
        std::vector<uint8_t> prefix;
    } cases[] = {{1, {0, 1}}, {254, {0, 254}}, {300, {0, 255, 0, 45}}, {600, {0, 255, 0, 255, 0, 90}}};
    for (const auto &c : cases) {
        Bare b;
        // Every stream starts at 0: the first arrival already shows the gap.
        b.feed(dataDatagram(c.first, 0, 1, "x"));
        ASSERT_EQ(b.out.feedbacks().size(), 1u) << c.first;
        b.feed(dataDatagram(c.first + 1, 1, 2, "x", trel::kFlagEnd));
        const auto fb = b.out.feedbacks().front();
        EXPECT_EQ(fb.ackStart, 0u) << c.first;
        ASSERT_GE(fb.vector.size(), c.prefix.size());
        EXPECT_EQ(std::vector<uint8_t>(fb.vector.begin(), fb.vector.begin() + c.prefix.size()), c.prefix)
            << c.first;
        const auto flags = expand(fb.vector);
        EXPECT_EQ(flags.size(), fb.ackEnd - fb.ackStart) << c.first;
        EXPECT_EQ(std::count(flags.begin(), flags.end(), false), c.first) << c.first;
    }
}

TEST_F(TrelTest, CappedVectorNeverClaimsWhatItDoesNotDescribe) {
    Bare b;
    // Every other sequence number lost: one byte per run, far beyond 512 bytes.
    for (uint32_t s = 0; s < 1400; s += 2) b.feed(dataDatagram(s, s / 2, 1, "x"));
    b.feed(dataDatagram(1400, 700, 2, "", trel::kFlagEnd));
    const auto fb = b.out.feedbacks().back();
    EXPECT_LE(fb.vector.size(), trel::Recver::MaxAckSize);
    const auto flags = expand(fb.vector);
    EXPECT_EQ(flags.size(), fb.ackEnd - fb.ackStart);
    for (size_t i = 0; i < flags.size(); ++i) ASSERT_EQ(flags[i], i % 2 == 0) << i;
}

TEST_F(TrelTest, PendingSetIsBoundedAndRefusalsStayUnacknowledged) {
    Bare b;
    const uint32_t limit = trel::Recver::PendingLimit;
    b.feed(dataDatagram(0, 1, 1, "x"));  // index 0 missing
    for (uint32_t i = 2; i < limit; ++i) b.feed(dataDatagram(i - 1, i, 1, "x"));
    EXPECT_EQ(b.t->recver()->pendingCount(), limit - 1);
    EXPECT_EQ(b.feed(dataDatagram(limit - 1, limit, 1, "x")), 0);  // one too far ahead
    EXPECT_EQ(b.t->recver()->pendingCount(), limit - 1);
    b.feed(dataDatagram(limit, 0, 2, "x", 0));
    b.feed(dataDatagram(limit + 1, limit + 5, 3, "", trel::kFlagEnd));
    const auto fb = b.out.feedbacks().back();
    const auto flags = expand(fb.vector);
    ASSERT_GT(flags.size(), limit - 1);
    EXPECT_FALSE(flags[limit - 1]);  // the refused one is asked for again
    EXPECT_TRUE(flags[limit - 2]);
    EXPECT_EQ(b.t->recver()->nextIndex(), limit);
    EXPECT_EQ(b.feed(dataDatagram(limit + 2, limit, 4, "x")), static_cast<int>(trel::kDataHeaderSize + 1));
}

TEST_F(TrelTest, MalformedDataIsIgnored) {
    Bare b;
    auto d = dataDatagram(0, 0, 1, "abc");
    EXPECT_EQ(b.t->recver()->receive(d.data(), d.size() - 1), 0u);
    EXPECT_EQ(b.t->recver()->receive(d.data(), 3), 0u);
    EXPECT_EQ(b.t->recver()->ringSize(), 0u);
    const uint8_t junk[] = {0x05, 0x09, 0x00, 0x04};
    EXPECT_EQ(b.t->recv(junk, sizeof junk), 0);
    EXPECT_EQ(b.t->errorCode(), 2);
}

TEST_F(TrelTest, GapBeyondTheRingRestartsIt) {
    Bare b;
    b.feed(dataDatagram(0, 0, 1, "x"));
    b.feed(dataDatagram(2000000, 1, 1, "x"));
    EXPECT_EQ(b.t->recver()->ringBase(), 2000000u);
    EXPECT_EQ(b.t->recver()->ringSize(), 1u);
}

// --- transmission ------------------------------------------------------------

TEST_F(TrelTest, PeerResetEndsWithoutAnsweringReset) {
    Loop loop;
    Bare b;
    b.t->setBase(loop.base());
    b.t->prepare();
    std::vector<std::string> events;
    for (const char *e : {"complete", "terminate", "waiting"})
        b.t->on(e, [&events, e](trel::Transmission *) { events.push_back(e); });
    b.feed(dataDatagram(0, 0, 1, "x"));
    EXPECT_EQ(b.t->recv(trel::kResetMessage, 4), -1);
    EXPECT_EQ(events, (std::vector<std::string>{"complete", "terminate"}));
    EXPECT_EQ(b.out.resets(), 0);
    EXPECT_EQ(b.t->errorCode(), 6);
}

TEST_F(TrelTest, LocalResetAfterLossIsSentOnceThenSilence) {
    Loop loop;
    Bare b;
    b.t->setBase(loop.base());
    b.t->prepare();
    b.feed(dataDatagram(0, 0, 1, "x"));
    b.feed(dataDatagram(1, 1, 2, "x", 0, 0, 10000000, 5));  // a feedback went out: started
    b.t->error(7, "connection lost!");
    EXPECT_EQ(b.feed(dataDatagram(2, 2, 3, "x")), -1);
    EXPECT_EQ(b.out.resets(), 1);
    EXPECT_TRUE(b.t->isCompleted());
    const size_t n = b.out.messages.size();
    EXPECT_EQ(b.feed(dataDatagram(3, 3, 4, "x")), -1);
    EXPECT_EQ(b.out.messages.size(), n);
}

// The transport through a drop-tail bottleneck narrower than what the sender has to send, in
// virtual time: the sender and the receiver have no timers, the test runs them and the link on
// a virtual clock, so the figures do not depend on how busy the machine is.
double gVirtual = 0;
double virtualClock() {
    return gVirtual;
}

// One direction of the link: a queue of at most `limit` bytes that the link empties at `rate`
// bytes per second (tail drop when full), then `delay` seconds on the wire; `loss` of the
// datagrams are lost on the way to the queue. An idle link may have saved up `burst` bytes,
// which it passes at the line's rate (a policer's bucket).
struct Direction {
    double rate = 0;  // 0: no limit
    size_t limit = 0;
    double delay = 0;
    double loss = 0;
    double burst = 0;
    double jitter = 0;     // uniform extra delay on the wire, so later datagrams overtake earlier ones
    bool inOrder = false;  // unless the wire keeps its order: then a late one holds back the rest
    double downFrom = 0, downTo = 0;  // the link carries nothing offered in [downFrom, downTo)
    std::mt19937 rng{1};
    struct Item {
        double departure;
        std::vector<uint8_t> bytes;
    };
    std::deque<Item> queue, wire;  // wire: departure holds the arrival
    double lastDeparture = 0, lastOut = 0;
    size_t queued = 0;
    uint64_t offered = 0, dropped = 0;

    void offer(evbuffer *b, double t) {
        std::vector<uint8_t> m(evbuffer_get_length(b));
        evbuffer_copyout(b, m.data(), m.size());
        ++offered;
        if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
        if (t >= downFrom && t < downTo) return;
        const size_t size = m.size() + trel::kIpUdpOverhead;
        if (rate <= 0) {
            onWire(t + delay, std::move(m));
            return;
        }
        if (queued + size > limit) {
            ++dropped;
            return;
        }
        lastDeparture = std::max(lastDeparture, t - burst / rate) + static_cast<double>(size) / rate;
        queued += size;
        // What was saved up leaves at the line's rate, 100 Mbit/s.
        lastOut = std::max({lastDeparture, lastOut + static_cast<double>(size) / 12.5e6, t});
        queue.push_back({lastOut, std::move(m)});
    }
    void advance(double t) {
        while (!queue.empty() && queue.front().departure <= t) {
            queued -= queue.front().bytes.size() + trel::kIpUdpOverhead;
            onWire(queue.front().departure + delay, std::move(queue.front().bytes));
            queue.pop_front();
        }
    }
    void onWire(double arrival, std::vector<uint8_t> bytes) {
        if (jitter > 0) arrival += std::uniform_real_distribution<double>(0, jitter)(rng);
        if (inOrder && !wire.empty()) arrival = std::max(arrival, wire.back().departure);
        auto at = std::upper_bound(wire.begin(), wire.end(), arrival,
                                   [](double a, const Item &i) { return a < i.departure; });
        wire.insert(at, {arrival, std::move(bytes)});
    }
    // The time a datagram offered now would wait in the queue.
    double wait(double t) const { return rate > 0 ? std::max(0.0, lastDeparture - t) : 0; }
};

struct Figures {
    double goodput = 0;     // payload bytes per second delivered in order, after the warm-up
    double dropShare = 0;   // of the datagrams offered to the bottleneck after the warm-up
    double medianWait = 0;  // queueing delay seen by the datagrams sent after the warm-up
    double maxWait = 0;
    double medianRate = 0;  // the sender's rate X, sampled every tick after the warm-up
    double maxRate = 0;
    double lastArrival = 0;  // seconds from the start to the last payload delivered
    double peakOffered = 0;  // bytes per second offered to the link (headers included), most of any
                             // half second after the warm-up
};

// What the application writes: by default more than the link carries (refilled whenever the
// sender asks); else `bytes` every `every` seconds and a key frame of `key` bytes every `gop`,
// until `until` seconds from the start if set, and then `last` bytes at once.
struct Traffic {
    double every = 0;
    size_t bytes = 0;
    double gop = 0;
    size_t key = 0;
    double until = 0;
    size_t last = 0;
};

// A sender through the link for `seconds` of virtual time.
Figures runBottleneck(double rate, size_t limit, double delay, double loss, double seconds, double warmup,
                      const Traffic &traffic = {}, double burst = 0, double lossBack = 0, double jitter = 0,
                      bool inOrder = false, double downAt = 0, double downFor = 0) {
    gVirtual = 1000;
    trel::setClock(&virtualClock);
    Direction up, down;
    if (downFor > 0) {
        up.downFrom = down.downFrom = gVirtual + downAt;
        up.downTo = down.downTo = gVirtual + downAt + downFor;
    }
    up.rate = rate;
    up.limit = limit;
    up.delay = down.delay = delay;
    up.loss = loss;
    down.loss = lossBack;
    up.jitter = down.jitter = jitter;
    up.inOrder = down.inOrder = inOrder;
    down.rng.seed(2);
    up.burst = burst;
    std::deque<std::pair<double, size_t>> offers;  // after the warm-up: (time, bytes)
    size_t offeredInWindow = 0;
    double peakOffered = 0;
    trel::Transmission *a = trel::Transmission::create(), *b = trel::Transmission::create();
    bool warm = false;
    a->setOutput([&](evbuffer *m) {
        if (warm) {
            const size_t n = evbuffer_get_length(m) + trel::kIpUdpOverhead;
            offers.emplace_back(gVirtual, n);
            offeredInWindow += n;
            while (offers.front().first <= gVirtual - 0.5) {
                offeredInWindow -= offers.front().second;
                offers.pop_front();
            }
            peakOffered = std::max(peakOffered, static_cast<double>(offeredInWindow) / 0.5);
        }
        up.offer(m, gVirtual);
        return 0;
    });
    b->setOutput([&](evbuffer *m) {
        down.offer(m, gVirtual);
        return 0;
    });
    a->prepare();
    b->prepare();
    auto put = [&](const std::string &bytes, size_t n) {
        evbuffer *e = evbuffer_new();
        evbuffer_add(e, bytes.data(), n);
        a->write(e);
        evbuffer_free(e);
    };
    const std::string chunk = randomBytes(8 * trel::kMDU, 7);
    a->on("writeable", [&](trel::Transmission *) {
        if (traffic.every <= 0) put(chunk, chunk.size());
    });
    const std::string frames = randomBytes(std::max({traffic.bytes, traffic.key, traffic.last}), 9);
    double nextWrite = gVirtual, nextKey = gVirtual;
    const double until = traffic.until > 0 ? gVirtual + traffic.until : 1e18;
    auto writeApp = [&](double t) {
        if (traffic.every <= 0 || t < nextWrite) return;
        nextWrite += traffic.every;
        if (t >= until) {
            if (traffic.last > 0) put(frames, traffic.last);
            nextWrite = 1e18;  // nothing more
            return;
        }
        size_t n = traffic.bytes;
        if (traffic.gop > 0 && t >= nextKey) {
            n = traffic.key;
            nextKey += traffic.gop;
        }
        put(frames, n);
    };
    uint64_t delivered = 0;
    double lastArrival = 0;
    b->on("readable", [&](trel::Transmission *t) {
        delivered += drain(t->readBuffer()).size();
        lastArrival = gVirtual;
    });
    put(chunk, chunk.size());
    a->sender()->start();

    const double start = gVirtual, step = burst > 0 ? 0.00002 : 0.0005,
                 pacing = trel::Sender::pacingInterval() / 1000.0;
    double nextPacing = start + pacing;
    uint64_t deliveredAtWarmup = 0, offeredAtWarmup = 0, droppedAtWarmup = 0;
    std::vector<double> waits, rates;
    while (gVirtual < start + seconds) {
        gVirtual += step;
        const double t = gVirtual;
        writeApp(t);
        up.advance(t);
        down.advance(t);
        while (!up.wire.empty() && up.wire.front().departure <= t) {
            b->recv(up.wire.front().bytes.data(), up.wire.front().bytes.size());
            up.wire.pop_front();
        }
        while (!down.wire.empty() && down.wire.front().departure <= t) {
            a->recv(down.wire.front().bytes.data(), down.wire.front().bytes.size());
            down.wire.pop_front();
        }
        if (!warm && t >= start + warmup) {
            warm = true;
            deliveredAtWarmup = delivered;
            offeredAtWarmup = up.offered;
            droppedAtWarmup = up.dropped;
        }
        if (t >= nextPacing) {
            nextPacing += pacing;
            const uint64_t before = up.offered;
            a->sender()->pacing();
            if (warm) {
                rates.push_back(a->sender()->sendRate());
                if (up.offered > before) waits.push_back(up.wait(t));
            }
        }
        if (a->sender()->timeoutDue() > 0 && a->sender()->timeoutDue() <= t) a->sender()->onFBKTimeout();
        if (b->recver()->timerDue() > 0 && b->recver()->timerDue() <= t) b->recver()->onTimerDue();
    }
    Figures f;
    const double span = seconds - warmup;
    f.goodput = static_cast<double>(delivered - deliveredAtWarmup) / span;
    const uint64_t offered = up.offered - offeredAtWarmup;
    f.dropShare =
        offered ? static_cast<double>(up.dropped - droppedAtWarmup) / static_cast<double>(offered) : 1;
    std::sort(waits.begin(), waits.end());
    std::sort(rates.begin(), rates.end());
    if (!waits.empty()) {
        f.medianWait = waits[waits.size() / 2];
        f.maxWait = waits.back();
    }
    if (!rates.empty()) {
        f.medianRate = rates[rates.size() / 2];
        f.maxRate = rates.back();
    }
    f.lastArrival = lastArrival - start;
    f.peakOffered = peakOffered;
    delete a;
    delete b;
    trel::setClock(nullptr);
    return f;
}

TEST_F(TrelTest, AHoldingSenderHearsAgainWhenItsFlightsFeedbackIsLost) {
    // A sender holds what passes its initial flight until its first feedback, and on a lossy
    // path the flight's few feedbacks may all be lost: the receiver's timer, set from the
    // sender's initial guess of the round trip (0.3 s), would hold it for that long. While the
    // sender's header says nothing has been acknowledged, the receiver repeats its feedback,
    // backing off as the stream ages, each with a rate in it (one without would end the hold a
    // thin link needs); not for a sender that has had feedback, nor with no rate to tell.
    struct Case {
        const char *what;
        uint32_t datagrams;  // five a tick, a tick every 5 ms
        uint32_t ackBase;    // as the sender's headers carry it
        bool repeated;
    } cases[] = {
        {"a flight of three ticks, nothing acknowledged", 15, 0, true},
        {"one datagram: no rate to tell", 1, 0, false},
        {"a sender that has had feedback", 15, 1, false},
    };
    for (const auto &c : cases) {
        gVirtual = 1000;
        trel::setClock(&virtualClock);
        Bare b;
        trel::Recver *r = b.t->recver();
        for (uint32_t i = 0; i < c.datagrams; ++i) {
            gVirtual = 1000 + (i / 5) * 0.005 + (i % 5) * 0.0002;
            b.feed(dataDatagram(i, i, i / 5 + 1, "x", 0, c.ackBase, 300000, i >= 5 ? 5 : 0));
        }
        const double flightEnd = gVirtual;
        auto runFor = [&](double seconds) {
            std::vector<double> at;
            const double until = gVirtual + seconds;
            while (gVirtual < until) {
                gVirtual += 0.0005;
                const size_t before = b.out.feedbacks().size();
                if (r->timerDue() > 0 && r->timerDue() <= gVirtual) r->onTimerDue();
                if (b.out.feedbacks().size() > before) at.push_back(gVirtual);
            }
            return at;
        };
        const size_t sent = b.out.feedbacks().size();
        const std::vector<double> at = runFor(0.25);
        const auto fbs = b.out.feedbacks();
        if (!c.repeated) {
            // At most the first answer of the receiver's own timer.
            EXPECT_LE(at.size(), c.datagrams == 1 ? 1u : 0u) << c.what;
            trel::setClock(nullptr);
            continue;
        }
        ASSERT_GE(at.size(), 2u) << c.what;
        EXPECT_LT(at[0] - flightEnd, 0.05) << c.what;
        for (size_t i = 1; i < at.size(); ++i)
            EXPECT_GE(at[i] - at[i - 1], at[0] - flightEnd - 0.001) << c.what;
        for (size_t i = sent; i < fbs.size(); ++i) EXPECT_GT(fbs[i].rate, 0) << c.what;
        // The sender heard one: its next datagram says so, and the repeats end.
        b.feed(dataDatagram(c.datagrams, c.datagrams, 10, "x", 0, c.datagrams, 300000, 0));
        EXPECT_TRUE(runFor(0.25).empty()) << c.what;
        trel::setClock(nullptr);
    }
}

// A lost gap report cost the stream a round trip, the timer's repeat: the
// report goes once more a quarter round trip later, also with nothing new to
// tell; the round trip's repeat then goes only while the sender's header has
// not passed the gap, so the sender that heard costs no feedback more.
TEST_F(TrelTest, AGapReportIsRepeatedSoonAndItsRoundTripRepeatOnlyIfUnheard) {
    constexpr uint32_t srttMicros = 100000;
    constexpr double rtt = srttMicros / 1e6, every = 0.02;
    struct Case {
        const char *what;
        bool arrivals;        // datagrams keep coming after the one that shows the gap
        bool heard;           // those sent after the report reached the sender say so (and repair it)
        size_t feedbacks;     // in four round trips after the report, 0: not checked
        double thirdAtLeast;  // the next feedback after the repeat, round trips after it
        double thirdAtMost;
    } cases[] = {
        {"the report lost, the sender goes on", true, false, 0, 1 - 0.1, 1 + 0.3},
        {"the report lost, nothing more sent", false, false, 2, 0, 0},
        {"the sender heard and repaired", true, true, 0, trel::Recver::QuietRtts - 0.1,
         trel::Recver::QuietRtts + 0.3},
    };
    for (const auto &c : cases) {
        gVirtual = 1000;
        trel::setClock(&virtualClock);
        Bare b;
        trel::Recver *r = b.t->recver();
        uint32_t seq = 0, index = 0, ackBase = 1;
        auto send = [&](uint32_t of) {
            const uint32_t s = seq++;
            b.feed(dataDatagram(s, of, s + 1, "x", 0, ackBase, srttMicros));
        };
        auto next = [&] { send(index++); };
        for (int i = 0; i < 5; ++i, gVirtual += every) next();
        ++seq, ++index;  // 5 lost
        gVirtual += every;
        next();  // 6 shows the gap: reported at once
        ASSERT_EQ(b.out.feedbacks().size(), 1u) << c.what;
        const double reported = gVirtual;
        std::vector<double> at{reported};
        double nextArrival = reported + every;
        bool repaired = false;
        while (gVirtual < reported + 4 * rtt) {
            gVirtual += 0.0005;
            const size_t before = b.out.feedbacks().size();
            if (c.arrivals && gVirtual >= nextArrival) {
                nextArrival += every;
                // What the sender sent after the report reached it, a round trip after it.
                if (c.heard && gVirtual >= reported + 0.9 * rtt) {
                    ackBase = 7;
                    if (!repaired) {
                        repaired = true;
                        send(5);
                    }
                }
                next();
            }
            if (r->timerDue() > 0 && r->timerDue() <= gVirtual) r->onTimerDue();
            if (b.out.feedbacks().size() > before) at.push_back(gVirtual);
        }
        const auto fbs = b.out.feedbacks();
        ASSERT_GE(at.size(), 2u) << c.what;
        EXPECT_LE(at[1] - reported, rtt / 2) << c.what;
        ASSERT_GE(fbs[1].vector.size(), 2u) << c.what;
        EXPECT_EQ(fbs[1].vector[0], 5u) << c.what;  // 0-4 received,
        EXPECT_EQ(fbs[1].vector[1], 1u) << c.what;  // 5 missing
        if (c.feedbacks > 0) {
            EXPECT_EQ(at.size(), c.feedbacks) << c.what;
        }
        if (c.thirdAtMost > 0) {
            ASSERT_GE(at.size(), 3u) << c.what;
            EXPECT_GE(at[2] - at[1], c.thirdAtLeast * rtt) << c.what;
            EXPECT_LE(at[2] - at[1], c.thirdAtMost * rtt) << c.what;
        }
        trel::setClock(nullptr);
    }
}

TEST_F(TrelTest, SendingRateComesDownToTheLinkWithBoundedLoss) {
    // The sender's rate settles near what the link carries: nearly all of it arrives as goodput
    // (where the round trips scatter too, what is in flight covers their spread),
    // few datagrams are dropped at the full queue, and they wait in it for well under a second
    // even where the queue could hold four seconds of the link.
    struct Case {
        const char *what;
        double rate;  // bytes per second, IP and UDP headers included
        size_t limit;
        double delay;   // one way
        double loss;    // besides the queue's
        double jitter;  // one way, on a wire that keeps its order
    } cases[] = {
        {"64 KiB/s, 32 KiB queue", 64 * 1024, 32 * 1024, 0.001, 0, 0},
        {"64 KiB/s, 256 KiB queue", 64 * 1024, 256 * 1024, 0.001, 0, 0},
        {"64 KiB/s, 32 KiB queue, 100 ms round trip", 64 * 1024, 32 * 1024, 0.05, 0, 0},
        {"64 KiB/s, 32 KiB queue, 3% lost besides", 64 * 1024, 32 * 1024, 0.001, 0.03, 0},
        {"1 MB/s, 100 datagrams queue, 60 ms round trip", 1e6, 100 * 1200, 0.03, 0, 0},
        // Round trips that scatter: counted from the minimum alone, what is in flight would leave
        // the link idle for part of every round trip.
        {"1 MB/s, 100 datagrams queue, 60-125 ms round trip", 1e6, 100 * 1200, 0.03, 0, 0.0325},
    };
    for (const auto &c : cases) {
        const Figures f =
            runBottleneck(c.rate, c.limit, c.delay, c.loss, 40, 10, {}, 0, 0, c.jitter, c.jitter > 0);
        const double payloadShare = static_cast<double>(trel::kMDU) / trel::kMTU;
        EXPECT_GT(f.goodput, 0.9 * c.rate * payloadShare * (1 - c.loss)) << c.what;
        EXPECT_LT(f.dropShare, 0.05) << c.what;
        EXPECT_LT(f.medianWait, 0.5) << c.what;
        EXPECT_GT(f.medianRate, 0.5 * c.rate) << c.what;
        EXPECT_LT(f.medianRate, 2.0 * c.rate) << c.what;
    }
}

TEST_F(TrelTest, TheStartLeavesNoQueueBehindAThinLink) {
    // Until feedback has measured the path, the sender knows nothing of it: what it sends
    // before then must not fill a long queue of a thin link with seconds of waiting, nor hold
    // a link that could carry more for long.
    struct Case {
        const char *what;
        double rate;
        size_t limit;
        double delay;
        double maxWait;
    } cases[] = {
        {"64 KiB/s, 256 KiB queue", 64 * 1024, 256 * 1024, 0.001, 0.5},
        {"64 KiB/s, 256 KiB queue, 100 ms round trip", 64 * 1024, 256 * 1024, 0.05, 0.5},
        {"1 MB/s, 100 datagrams queue, 60 ms round trip", 1e6, 100 * 1200, 0.03, 0.2},
    };
    for (const auto &c : cases) {
        const Figures f = runBottleneck(c.rate, c.limit, c.delay, 0, 3, 0);
        EXPECT_LT(f.maxWait, c.maxWait) << c.what;
        EXPECT_LT(f.dropShare, 0.05) << c.what;
        const double payloadShare = static_cast<double>(trel::kMDU) / trel::kMTU;
        EXPECT_GT(f.goodput, 0.6 * c.rate * payloadShare) << c.what;
    }
}

TEST_F(TrelTest, ATrainThatArrivedTogetherDoesNotFloodAThinLink) {
    // Live video below a thin link's rate, through a link that passes what it saved while idle
    // at once: the first datagrams of a burst reach the receiver together and measure a rate
    // hundreds of times the link's. The sender must not send at it into the link's queue.
    struct Case {
        const char *what;
        size_t limit;
        double delay;
    } cases[] = {
        {"64 KiB/s, 32 KiB queue", 32 * 1024, 0.001},
        {"64 KiB/s, 32 KiB queue, 100 ms round trip", 32 * 1024, 0.05},
        {"64 KiB/s, 256 KiB queue", 256 * 1024, 0.001},
    };
    const double rate = 64 * 1024;
    // Pictures of three datagrams every 80 ms and a 40 KB key frame every 2 s: 50 KB/s in all.
    const Traffic live{0.08, 2400, 2.0, 40000};
    for (const auto &c : cases) {
        const Figures f = runBottleneck(rate, c.limit, c.delay, 0, 30, 5, live, 0.05 * rate);
        EXPECT_LT(f.maxRate, 3 * rate) << c.what;
        EXPECT_LT(f.dropShare, 0.05) << c.what;
        EXPECT_GT(f.goodput, 0.9 * 48000) << c.what;
    }
}

TEST_F(TrelTest, ATrickleDoesNotSlowTheNextBurst) {
    // 500 KB written at once through a link of 1 MB/s after 25 s of a trickle of 2 KB/s: what
    // the trickle delivered says nothing of the path, and must not hold the burst back long.
    Traffic t{0.1, 200};
    t.until = 25;
    t.last = 500000;
    const Figures f = runBottleneck(1e6, 100 * 1200, 0.01, 0, 30, 0, t);
    EXPECT_LT(f.lastArrival - t.until, 1.5);
}

TEST_F(TrelTest, AScatteringPathIsNotTakenForAThinOne) {
    // Messages of 1 KiB every 10 ms over a path without a rate limit that loses 15% each way and
    // scatters its round trips over 200 to 400 ms: a burst that catches up after a repair
    // reaches the receiver spread by the scatter, and reads far below the path's rate. Taken for
    // a thin link, it held the sender below what the application writes, and the backlog grew
    // by seconds; the stream must keep up with the writes.
    Traffic t{0.01, 1024};
    t.until = 40;
    const Figures f = runBottleneck(0, 0, 0.1, 0.15, 50, 0, t, 0, 0.15, 0.1, true);
    EXPECT_GT(f.lastArrival, t.until);
    EXPECT_LT(f.lastArrival - t.until, 1.5);
}

TEST_F(TrelTest, SmallMessagesCatchUpAfterTheLinkWasDown) {
    // An application that writes a small message every 20 ms, each sent as it is written, over
    // a path that scatters its round trips over 60 to 125 ms and goes down for a while both
    // ways (a radio that lost its access point). Afterwards every message of the outage is
    // repaired at once: many datagrams, few bytes. Taken for a burst that overfilled a
    // queue, they had the sender paced at the application's own rate and counted each small
    // datagram as a full one: the stream fell a minute behind and never caught up.
    struct Case {
        const char *what;
        double down;  // seconds, from 5 s on
        double loss;
    } cases[] = {
        {"down half a second", 0.5, 0},
        {"down a second, 5% loss", 1, 0.05},
        {"down two seconds", 2, 0},
        {"down two seconds, 5% loss", 2, 0.05},
        {"down four seconds, 5% loss", 4, 0.05},
    };
    for (const auto &c : cases) {
        Traffic t{0.02, 8};
        t.until = 20;
        const Figures f = runBottleneck(0, 0, 0.03, c.loss, 30, 0, t, 0, c.loss, 0.065, true, 5, c.down);
        EXPECT_GT(f.lastArrival, t.until) << c.what;
        EXPECT_LT(f.lastArrival - t.until, 1.0) << c.what;
    }
}

TEST_F(TrelTest, HostileFeedbackFiguresAreCheckedBeforeUse) {
    // A peer's feedback about datagrams really in flight, with one figure hostile each: the
    // sender's rate, round trip, time-out and budget stay what a real path could give, and
    // the datagrams named missing are still repaired.
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *what;
        double rate, elapsed, loss;
        uint32_t prevCount, tickCount;
        double echoAge;  // seconds before now; negative: in the future
        size_t zeros;    // runs of 0 appended to the vector
        bool used;       // the feedback is taken at all
    } cases[] = {
        {"sane", 100000, 0, 0, 5, 5, 0.1, 0, true},
        {"huge rate", 1.2e206, 0, 0, 5, 5, 0.1, 0, true},
        {"largest double", std::numeric_limits<double>::max(), 0, 0, 5, 5, 0.1, 0, true},
        {"infinite rate", inf, 0, 0, 5, 5, 0.1, 0, true},
        {"NaN rate", nan, 0, 0, 5, 5, 0.1, 0, true},
        {"negative rate", -1e6, 0, 0, 5, 5, 0.1, 0, true},
        {"held longer than the round trip", 100000, 1e12, 0, 5, 5, 0.1, 0, true},
        {"NaN elapsed", 100000, nan, 0, 5, 5, 0.1, 0, true},
        {"echo from the future", 100000, 0, 0, 5, 5, -50, 0, true},
        {"echo from long ago", 100000, 0, 0, 5, 5, 5000, 0, true},
        {"loss above one", 100000, 0, 7.5, 5, 5, 0.1, 0, true},
        {"huge tick counts", 100000, 0, 0, 0xffffffff, 0xfffffffe, 0.1, 0, true},
        {"short count of a huge tick", 100000, 0, 0, 0xffffffff, 3, 0.1, 0, true},
        {"vector past the receiver's cap", 100000, 0, 0, 5, 5, 0.1, 600, false},
    };
    for (const auto &c : cases) {
        gVirtual = 1000;
        trel::setClock(&virtualClock);
        Bare b;
        const std::string bytes(10 * 1135, 'h');
        evbuffer *in = evbuffer_new();
        evbuffer_add(in, bytes.data(), bytes.size());
        b.t->write(in);
        evbuffer_free(in);
        trel::Sender *s = b.t->sender();
        s->start();
        for (int i = 0; i < 4; ++i) {
            gVirtual += 0.005;
            s->pacing();
        }
        const uint32_t sent = s->nextSequence();
        ASSERT_GE(sent, 5u) << c.what;
        gVirtual += 0.1;
        trel::TrelFeedback fb;
        const double echo = gVirtual - c.echoAge;
        fb.echo =
            p2p::Moment{static_cast<uint32_t>(echo), static_cast<uint32_t>((echo - std::floor(echo)) * 1e6)};
        fb.rate = c.rate;
        fb.elapsed = c.elapsed;
        fb.lossRate = c.loss;
        fb.prevCount = c.prevCount;
        fb.tickCount = c.tickCount;
        fb.ackStart = 0;
        fb.ackEnd = sent;
        fb.vector = {1, 2, static_cast<uint8_t>(sent - 3)};  // 1 and 2 missing
        fb.vector.insert(fb.vector.end(), c.zeros, 0);
        const auto m = fb.encode();
        const size_t before = b.out.messages.size();
        EXPECT_EQ(s->onFBK(m.data(), m.size()), c.used ? m.size() : 0u) << c.what;
        for (int i = 0; i < 4; ++i) {
            gVirtual += 0.005;
            s->pacing();
        }
        EXPECT_LE(s->sendRate(), trel::Sender::MaxRate) << c.what;
        EXPECT_GE(s->srtt(), 0.01) << c.what;
        EXPECT_LE(s->srtt(), trel::Sender::MaxRtt) << c.what;
        EXPECT_TRUE(std::isfinite(s->rto())) << c.what;
        EXPECT_LE(s->rto(), 4 * trel::Sender::MaxRtt) << c.what;
        EXPECT_LE(s->budget(), trel::Sender::MaxTickCount) << c.what;
        if (c.used) {
            EXPECT_EQ(s->ackBase(), sent) << c.what;
            // Both missing datagrams went out again.
            std::set<uint32_t> repaired;
            for (size_t i = before; i < b.out.messages.size(); ++i) {
                trel::TrelDataHeader h;
                if (h.read(b.out.messages[i].data(), b.out.messages[i].size()) && h.index < 3)
                    repaired.insert(h.index);
            }
            EXPECT_EQ(repaired, (std::set<uint32_t>{1, 2})) << c.what;
        } else {
            EXPECT_EQ(s->ackBase(), 0u) << c.what;
        }
        trel::setClock(nullptr);
    }
}

TEST_F(TrelTest, ThinLinkSendingRateStaysNearTheLink) {
    // A drop-tail link far below the minimum burst's rate, saturated: the sender's rate on the
    // wire stays within a quarter above the link in every half second, and next to nothing is
    // dropped, whichever the queue and the round trip.
    struct Case {
        const char *what;
        size_t limit;
        double delay;  // one way
    } cases[] = {
        {"32 KiB queue, 10 ms round trip", 32 * 1024, 0.005},
        {"256 KiB queue, 10 ms round trip", 256 * 1024, 0.005},
        {"32 KiB queue, 100 ms round trip", 32 * 1024, 0.05},
        {"256 KiB queue, 100 ms round trip", 256 * 1024, 0.05},
    };
    const double rate = 64 * 1024;
    for (const auto &c : cases) {
        const Figures f = runBottleneck(rate, c.limit, c.delay, 0, 40, 10);
        EXPECT_LT(f.peakOffered, 1.25 * rate) << c.what;
        EXPECT_LT(f.dropShare, 0.01) << c.what;
        const double payloadShare = static_cast<double>(trel::kMDU) / trel::kMTU;
        EXPECT_GT(f.goodput, 0.75 * rate * payloadShare) << c.what;
    }
}

TEST_F(TrelTest, LossIsNotTakenForAFullPath) {
    // 1 MB over a path far faster than the sender that loses datagrams each way and delays each
    // by up to 20 or 40 ms more, so that later ones overtake earlier ones: neither the loss nor
    // the scattered trains say the path is full, and the transfer takes about what the minimum
    // burst's rate gives, not several times that.
    struct Case {
        const char *what;
        double loss, delay, jitter;
        double seconds;  // at most
    } cases[] = {
        {"no loss", 0, 0.005, 0, 1.3},
        {"10% each way, 20 ms scatter", 0.10, 0.005, 0.02, 1.5},
        {"25% each way, 40 ms scatter", 0.25, 0.005, 0.04, 2.0},
        // A round trip of its own: the start's wait for the first feedback lasts one, and was
        // never made up (1.28 s at 25%).
        {"10% each way, 60 ms round trip, 30 ms scatter", 0.10, 0.03, 0.03, 1.5},
        {"25% each way, 60 ms round trip, 30 ms scatter", 0.25, 0.03, 0.03, 1.2},
    };
    for (const auto &c : cases) {
        Traffic t{1e9, 0};
        t.until = 1e-6;
        t.last = 1000000;
        // 100 Mbit/s with room for any burst: never full; the round trip besides the scatter is
        // twice the delay.
        const Figures f = runBottleneck(12.5e6, 8 << 20, c.delay, c.loss, 20, 0, t, 0, c.loss, c.jitter);
        EXPECT_LT(f.lastArrival, c.seconds) << c.what;
        EXPECT_GT(f.lastArrival, 0) << c.what;
    }
}

}  // namespace

namespace {

// A transmission whose sender has its timers on an event base that never runs: the test runs the
// pacing itself on the virtual clock, with nothing acknowledged, so the window fills.
struct InFlight {
    Loop loop;
    Capture out;
    trel::Transmission *t = trel::Transmission::create();
    std::function<void()> onWriteable;  // what the application does when asked for more

    InFlight() {
        gVirtual = 1000;
        trel::setClock(&virtualClock);
        t->setBase(loop.base());
        t->setOutput(out.output());
        t->prepare();
        t->on("writeable", [this](trel::Transmission *) {
            if (onWriteable) onWriteable();
        });
    }
    ~InFlight() { delete t; }
    void put(size_t datagrams) {
        const std::string bytes(datagrams * trel::kMDU, 'w');
        evbuffer *b = evbuffer_new();
        evbuffer_add(b, bytes.data(), bytes.size());
        t->write(b);
        evbuffer_free(b);
    }
    // A feedback that acknowledges nothing yet measures a fast path with a round trip of a second,
    // so that a tick may send its most and nothing in flight ages out while the test runs.
    void fastPath() {
        trel::TrelFeedback fb;
        fb.echo = p2p::Moment{static_cast<uint32_t>(gVirtual - 1), 0};
        fb.rate = 1e8;
        const auto bytes = fb.encode();
        t->recv(bytes.data(), bytes.size());
    }
    void tick() {
        gVirtual += 0.005;
        t->sender()->pacing();
    }
    bool windowConsistent() const {
        const trel::Sender *s = t->sender();
        return s->inWindow() == s->nextSequence() - s->ackBase() &&
               s->inWindow() < trel::Sender::WindowCapacity;
    }
};

TEST_F(TrelTest, EveryEndOfAStreamFreesItsDatagramsInFlight) {
    // The window has five slots left, and the last tick ended with room to spare, when the
    // application, asked for more in the middle of a tick, writes ten datagrams' worth: whatever
    // it then does, and however the stream then ends, the window keeps count of what was sent,
    // and every datagram made is freed with the transmission.
    struct Case {
        const char *name;
        std::function<void(InFlight &)> inCallback;  // after the write, inside the callback
        std::function<void(InFlight &)> after;       // how the stream ends before it is deleted
    } cases[] = {
        {"deleted with the window full", nullptr, nullptr},
        {"closed inside the callback", [](InFlight &f) { f.t->close(); }, nullptr},
        {"reset inside the callback", [](InFlight &f) { f.t->reset(0); }, nullptr},
        {"reset by the peer", nullptr, [](InFlight &f) { f.t->recv(trel::kResetMessage, 4); }},
        {"the peer fell silent", nullptr,
         [](InFlight &f) {
             for (int i = 0; i < 3 && !f.t->isCompleted(); ++i) {
                 gVirtual += 6;
                 f.t->sender()->onFBKTimeout();
             }
             EXPECT_TRUE(f.t->isCompleted());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const long before = trel::Datagram::alive();
        {
            InFlight f;
            f.put(250);
            f.t->sender()->start();
            f.fastPath();
            f.tick();  // 200 of them
            f.tick();  // the other 50: the tick is left with room, the window with five slots
            ASSERT_EQ(f.t->sender()->inWindow(), 250u);
            bool asked = false;
            f.onWriteable = [&] {
                if (asked) return;
                asked = true;
                f.put(10);
                if (c.inCallback) c.inCallback(f);
            };
            f.tick();
            EXPECT_TRUE(asked);
            EXPECT_TRUE(f.windowConsistent())
                << f.t->sender()->inWindow() << " in the window, "
                << f.t->sender()->nextSequence() - f.t->sender()->ackBase() << " sent and not acknowledged";
            f.tick();
            EXPECT_TRUE(f.windowConsistent());
            if (c.after) c.after(f);
        }
        EXPECT_EQ(trel::Datagram::alive(), before);
    }
}

}  // namespace
