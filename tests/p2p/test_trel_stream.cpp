// Two reliable-UDP transmissions over plain UDP sockets on loopback, through a
// relay that drops, duplicates and delays (so reorders) datagrams from a seeded
// random table: both byte streams must arrive whole and in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>

#include "p2p_test_support.h"
#include "trel_test_support.h"

using namespace trel_test;

namespace {

// One end: a UDP socket bound on loopback driving a transmission.
class End {
  public:
    End(event_base *base, const sockaddr_in &relay) : relay_(relay) {
        fd_ = udpSocket(&addr_);
        t_ = trel::Transmission::create();
        t_->setBase(base);
        t_->setOutput([this](evbuffer *b) {
            const size_t n = evbuffer_get_length(b);
            const ssize_t sent = sendto(fd_, evbuffer_pullup(b, -1), n, 0,
                                        reinterpret_cast<const sockaddr *>(&relay_), sizeof relay_);
            return sent == static_cast<ssize_t>(n) ? 0 : -1;
        });
        t_->prepare();
        t_->on("readable", [this](trel::Transmission *t) { got_ += drain(t->readBuffer()); });
        t_->on("complete", [this](trel::Transmission *t) {
            completeEvents_++;
            t->complete();
        });
        t_->on("terminate", [this](trel::Transmission *) { terminated_ = true; });
        ev_ = event_new(base, fd_, EV_READ | EV_PERSIST, &End::onRead, this);
        event_add(ev_, nullptr);
    }
    ~End() {
        event_free(ev_);
        delete t_;
        close(fd_);
    }
    void send(const std::string &bytes) {
        evbuffer *b = evbuffer_new();
        evbuffer_add(b, bytes.data(), bytes.size());
        t_->write(b);
        evbuffer_free(b);
        t_->close();
        t_->sender()->start();
    }
    const sockaddr_in &address() const { return addr_; }
    trel::Transmission *t() const { return t_; }
    const std::string &got() const { return got_; }
    bool terminated() const { return terminated_; }
    int completeEvents() const { return completeEvents_; }

  private:
    static void onRead(int fd, short, void *arg) {
        auto *e = static_cast<End *>(arg);
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            e->t_->recv(buf, static_cast<size_t>(n));
        }
    }
    sockaddr_in relay_;
    sockaddr_in addr_{};
    int fd_;
    trel::Transmission *t_;
    event *ev_;
    std::string got_;
    bool terminated_ = false;
    int completeEvents_ = 0;
};

class TrelStream : public ::testing::TestWithParam<Profile> {
  protected:
    void SetUp() override {
        trel::kStat = &stat_;
        trel::setMTU(1200);
    }
    void TearDown() override { trel::kStat = nullptr; }
    trel::NetStat stat_;
};

TEST_P(TrelStream, LargeStreamsArriveByteExact) {
    const Profile &p = GetParam();
    Loop loop;
    Shim shim(loop.base(), p);
    End a(loop.base(), shim.faceA());
    End b(loop.base(), shim.faceB());
    shim.setEnds(a.address(), b.address());
    const std::string toB = randomBytes(3 << 20, p.seed);
    const std::string toA = randomBytes(1 << 20, p.seed + 1);
    a.send(toB);
    b.send(toA);
    const bool done = loop.runUntil([&] { return a.terminated() && b.terminated(); }, 240);
    EXPECT_TRUE(done) << "A got " << a.got().size() << " B got " << b.got().size();
    EXPECT_EQ(b.got().size(), toB.size());
    EXPECT_TRUE(b.got() == toB);
    EXPECT_EQ(a.got().size(), toA.size());
    EXPECT_TRUE(a.got() == toA);
    EXPECT_EQ(a.completeEvents(), 1);
    EXPECT_EQ(b.completeEvents(), 1);
    EXPECT_EQ(a.t()->errorCode(), 0);
    EXPECT_EQ(b.t()->errorCode(), 0);
    // Every datagram, with IP and UDP headers, fits the MTU.
    EXPECT_LE(shim.largest() + trel::kIpUdpOverhead, trel::kMTU.load());
    if (p.loss > 0) {
        EXPECT_GT(stat_.resent, 0u);
    }
    if (p.duplicate > 0) {
        EXPECT_GT(stat_.duplicate, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, TrelStream,
                         ::testing::Values(Profile{"clean", 1, 0, 0, 0, false},
                                           Profile{"lossy", 19, 0.10, 0.05, 20, false},
                                           Profile{"heavy", 7, 0.25, 0.10, 40, false}),
                         [](const ::testing::TestParamInfo<Profile> &i) {
                             return std::string(i.param.name);
                         });

// One small message at a time, the next written once the previous came back:
// every datagram is the last one in flight, so each loss is a lost tail that
// only the time-out repairs, and the receiver never measures a rate. A time-out
// derived from that unmeasured rate stalled each such loss for seconds.
TEST(TrelSparse, LostTailsAreRepairedAfterRoundTripsNotSeconds) {
    trel::NetStat stat;
    trel::kStat = &stat;
    trel::setMTU(1200);
    Loop loop;
    Shim shim(loop.base(), Profile{"sparse", 11, 0.10, 0, 20, false});
    End a(loop.base(), shim.faceA());
    End b(loop.base(), shim.faceB());
    shim.setEnds(a.address(), b.address());
    b.t()->on("readable", [](trel::Transmission *t) {
        evbuffer *out = evbuffer_new();
        evbuffer_add_buffer(out, t->readBuffer());
        t->write(out);
        evbuffer_free(out);
    });
    constexpr int kMessages = 40;
    int echoed = 0;
    double longestTimeout = 0;
    std::string back;
    auto writeNext = [&] {
        evbuffer *m = evbuffer_new();
        evbuffer_add_printf(m, "m%03d", echoed);
        a.t()->write(m);
        evbuffer_free(m);
    };
    a.t()->on("readable", [&](trel::Transmission *t) {
        back += drain(t->readBuffer());
        if (echoed > 0) longestTimeout = std::max(longestTimeout, t->sender()->rto());
        while (back.size() >= 4 * static_cast<size_t>(echoed + 1)) {
            if (++echoed < kMessages) writeNext();
        }
    });
    a.t()->sender()->start();
    b.t()->sender()->start();
    writeNext();
    trel::Sender *s = a.t()->sender();
    ASSERT_TRUE(loop.runUntil([&] { return echoed == kMessages && s->ackBase() == s->nextSequence(); }, 120))
        << "echoed " << echoed;
    std::string expected;
    for (int i = 0; i < kMessages; ++i)
        expected += "m" + std::string(i < 10 ? "00" : "0") + std::to_string(i);
    EXPECT_EQ(back, expected);
    EXPECT_GT(stat.resent, 0u);
    // A lost tail never waits longer than the initial time-out; the relay's
    // round trip is at most 40 ms plus the machine's delays.
    EXPECT_LE(longestTimeout, trel::Sender::kInitialRto);
    EXPECT_LT(s->rto(), 1.0);
    trel::kStat = nullptr;
}

TEST(TrelSilence, SilentPeerEndsInConnectionLost) {
    trel::NetStat stat;
    trel::kStat = &stat;
    Loop loop;
    Shim shim(loop.base(), Profile{"silent", 3, 0, 0, 0, true});
    End a(loop.base(), shim.faceA());
    End b(loop.base(), shim.faceB());
    shim.setEnds(a.address(), b.address());
    a.send(randomBytes(50000, 3));
    ASSERT_TRUE(loop.runUntil([&] { return a.terminated(); }, 120));
    EXPECT_EQ(a.t()->errorCode(), 7);
    EXPECT_EQ(a.t()->errorMessage(), "connection lost!");
    // The local reset told the peer, which ends too without answering in kind.
    ASSERT_TRUE(loop.runUntil([&] { return b.terminated(); }, 60));
    EXPECT_EQ(b.t()->errorCode(), 6);
    trel::kStat = nullptr;
}

}  // namespace
