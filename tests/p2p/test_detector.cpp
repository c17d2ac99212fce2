// The NAT detector and its STUN sensors: against coturn on two loopback
// addresses × two ports, and against a scripted server that plays a NAT in
// front of the device, silence and malformed answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/looper.h"
#include "net/detector.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/stun.h"
#include "net_test_support.h"
#include "p2p_test_support.h"
#include "stun_servers.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;
using p2p_test::FakeStun;

namespace {

// A detector on its own prepared loopback socket, with the events it raised.
struct Probe {
    explicit Probe(int mode) : socket(UdpSocket::create()), detector(Detector::create()) {
        socket->incref();
        socket->bind(addr("127.0.0.1:0"));
        EXPECT_EQ(socket->prepare(), 0);
        local = socket->address();
        local.setPort(ntohs(socket->localPort()));
        detector->mode = mode;
        detector->setSocket(socket);
        detector->on("success", [this](Detector *) { ++success; });
        detector->on("mapped", [this](Detector *) { ++mapped; });
        detector->on("changed", [this](Detector *) { ++changed; });
        detector->on("error", [this](Detector *d) { errors.push_back(d->errorMessage()); });
    }
    ~Probe() {
        delete detector;
        socket->decref();
        defer::flush();
    }
    int kind() const { return detector->kind; }

    UdpSocket *socket;
    Detector *detector;
    Address local;
    int success = 0, mapped = 0, changed = 0;
    std::vector<std::string> errors;
};

}  // namespace

class P2pDetector : public ::testing::Test {
  protected:
    void SetUp() override {
        Detector::kServer() = kEmptyAddr;
        Detector::kServer6() = kEmptyAddr;
    }
    p2p_test::Engine engine;
};

// On loopback nothing is in the way: the first answer shows the socket's own
// address, the answer from the other address and port gets through.
TEST_F(P2pDetector, FullClassificationWithCoturn) {
    p2p_test::Coturn coturn(true);
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    Probe p(0);
    p.detector->setServers({coturn.address(0)})->start();
    ASSERT_TRUE(engine.runUntil([&] { return p.kind() == stun::kAlive; }));
    EXPECT_EQ(p.success, 1);
    EXPECT_EQ(p.mapped, 1);
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(p.detector->outer, p.local);
    EXPECT_EQ(p.detector->inner, p.local);
    EXPECT_EQ(p.detector->changed, coturn.address(3));
    EXPECT_EQ(p.detector->features, 0);
    EXPECT_EQ(toNatType(p.detector->features), FullCone);
    EXPECT_GT(p.detector->rtt, 0);
    EXPECT_EQ(Detector::kServer(), coturn.address(0));

    std::unique_ptr<Peer> me(Peer::create());
    p.detector->fillPeer(me.get());
    p.detector->fillFeature(me.get());
    EXPECT_EQ(me->outer(), p.local);
    EXPECT_EQ(me->agent(), coturn.address(0));
    EXPECT_EQ(me->netType(), 0);
    ASSERT_NE(me->characterOf(kLevelOuter, 0, 0), nullptr);
    EXPECT_EQ(me->characterOf(kLevelOuter, 0, 0)->nat, 0);
    EXPECT_EQ(me->characterOf(kLevelInner, 0, 0), nullptr);  // inner equals outer
    EXPECT_TRUE(Peer::isValidName(me->name()));
}

// Mode 2 stops at the first mapped address and keeps the mapping alive.
TEST_F(P2pDetector, FirstAnswerThenKeepaliveWithCoturn) {
    p2p_test::Coturn coturn(true);
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    stun::AliveSensor::kKeepaliveInterval = 1;
    Probe p(2);
    p.detector->setServers({coturn.address(0)})->start();
    ASSERT_TRUE(engine.runUntil([&] { return p.kind() == stun::kAlive; }));
    EXPECT_EQ(p.success, 1);
    EXPECT_EQ(p.mapped, 1);
    EXPECT_TRUE(p.socket->hasKeepalive(coturn.address(0)));
    // Two keep-alive answers (each measures the round trip again), same mapping.
    const double rtt = p.detector->rtt;
    ASSERT_TRUE(engine.runUntil([&] { return p.detector->rtt != rtt; }));
    EXPECT_EQ(p.changed, 0);
    EXPECT_EQ(p.success, 1);
    stun::AliveSensor::kKeepaliveInterval = 30;
    p.detector->destroy();
    EXPECT_FALSE(p.socket->hasKeepalive(coturn.address(0)));
    EXPECT_EQ(p.socket->refs(), 1);  // the detector let go
}

// Silent servers: each gets the retry count of requests, with growing gaps,
// then the device counts as UDP blocked.
TEST_F(P2pDetector, SilentServersMeanBlocked) {
    FakeStun silent([](const FakeStun::Request &) { return std::vector<FakeStun::Answer>{}; });
    Probe p(0);
    p.detector->retryOverride = 3;
    p.detector->setServers({silent.address(0), silent.address(1), silent.address(2), silent.address(3)})
        ->start();
    ASSERT_TRUE(engine.runUntil([&] { return p.success == 1; }, 60));
    EXPECT_EQ(p.mapped, 1);
    EXPECT_EQ(p.detector->features & kFeatureBlocked, kFeatureBlocked);
    EXPECT_EQ(toNatType(p.detector->features), Blocked);
    const auto reqs = silent.requests();
    ASSERT_EQ(reqs.size(), 9u);  // three servers at most, three requests each
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].at, static_cast<int>(i / 3)) << i;
    // 500 ms, then 750 ms (1.5 times, capped). The stamps are the stand-in's own, taken on
    // another thread when it gets to the datagram, so on a busy machine an early one can come
    // late and shorten the gap after it: the margin allows 100 ms of that.
    EXPECT_GE(reqs[1].when - reqs[0].when, std::chrono::milliseconds(400));
    EXPECT_GE(reqs[2].when - reqs[1].when, std::chrono::milliseconds(650));
    EXPECT_GE(reqs[2].when - reqs[0].when, std::chrono::milliseconds(1150));
    EXPECT_EQ(p.detector->server, silent.address(2));
}

// Only a Binding Response that echoes cookie and transaction and whose
// attributes end cleanly counts; everything else leaves the time-out running.
TEST_F(P2pDetector, OnlyWellFormedAnswersCount) {
    const Address v6mapped = addr("[2001:db8::42]:4242");
    FakeStun server([&](const FakeStun::Request &r) {
        const std::string mapped = p2p_test::addressAttr(0x0001, v6mapped);
        std::string wrongTid = p2p_test::answerTo(r.bytes, mapped);
        wrongTid[19] = static_cast<char>(wrongTid[19] ^ 1);
        std::string wrongCookie = p2p_test::answerTo(r.bytes, mapped);
        wrongCookie[4] = 0x21;
        const std::vector<std::string> byTurn = {
            wrongTid,
            wrongCookie,
            p2p_test::answerTo(r.bytes, mapped, 0x0111),                 // an error response
            p2p_test::answerTo(r.bytes, mapped + std::string(2, '\0')),  // two stray bytes
            p2p_test::answerTo(r.bytes, mapped.substr(0, 10)),           // attribute longer than the rest
            p2p_test::answerTo(r.bytes, mapped),
        };
        const size_t turn = static_cast<size_t>(r.seq);
        return std::vector<FakeStun::Answer>{{r.at, byTurn[std::min(turn, byTurn.size() - 1)]}};
    });
    Probe p(2);
    p.detector->rtt = 0.01;  // short time-outs
    p.detector->setServers({server.address(0)})->start();
    ASSERT_TRUE(engine.runUntil([&] { return p.success == 1; }));
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(p.detector->outer, v6mapped);  // 16 address bytes read
    EXPECT_EQ(p.mapped, 1);
}

TEST_F(P2pDetector, StartWithoutSocketIsRefused) {
    p2p_test::LogCapture log;
    std::unique_ptr<Detector> d(Detector::create());
    std::string error;
    d->on("error", [&](Detector *x) { error = x->errorMessage(); });
    d->setServers({});
    EXPECT_TRUE(log.contains("W:stun servers empty"));
    d->start();
    EXPECT_TRUE(log.contains("W:no socket for detecting nat feature!"));
    EXPECT_EQ(error, "no socket for detecting nat feature!");
    EXPECT_EQ(d->sensor, nullptr);
}

namespace {

// How the stand-in plays the NAT in front of the device.
struct Nat {
    const char *name;
    // The mapped address of the seq-th request, which reached endpoint `at`.
    int (*port)(int at, int seq);
    const char *(*ip)(int at);
    // Whether an answer from endpoint `from` reaches a device that has written
    // to the endpoints in `contacted` (bit i: endpoint i): a NAT's filter
    // remembers every destination, not only the request's own.
    bool (*passes)(int from, unsigned contacted);
    uint8_t features;
    int step;
};

const char *oneIp(int) {
    return "11.0.0.1";
}
const char *ipPerServer(int at) {
    return at & 2 ? "11.0.0.2" : "11.0.0.1";
}
int fixedPort(int, int) {
    return 40000;
}
int otherPortForOtherServer(int at, int) {
    return at == 3 ? 40001 : 40000;
}
int nextPort(int, int seq) {
    return 40000 + seq;
}
int fifthPort(int, int seq) {
    return 40000 + 5 * seq;
}
int fifthPortDown(int, int seq) {
    return 40000 - 5 * seq;
}
bool anyPasses(int, unsigned) {
    return true;
}
bool sameIpPasses(int from, unsigned contacted) {
    // Endpoints 0 and 1 share the first IP, 2 and 3 the second.
    return (contacted & (from & 2 ? 0xCu : 0x3u)) != 0;
}
bool samePortPasses(int from, unsigned contacted) {
    return (contacted & (1u << from)) != 0;
}

}  // namespace

TEST_F(P2pDetector, ClassifiesTheNatInFront) {
    const Nat nats[] = {
        {"full cone", fixedPort, oneIp, anyPasses, kFeatureNat, 0},
        {"restricted cone", fixedPort, oneIp, sameIpPasses, kFeatureNat | kFeatureFiltered, 0},
        {"port-restricted cone", fixedPort, oneIp, samePortPasses,
         kFeatureNat | kFeatureFiltered | kFeaturePort, 0},
        {"dynamic", otherPortForOtherServer, oneIp, samePortPasses,
         kFeatureNat | kFeatureFiltered | kFeaturePort | kFeatureDynamic, 0},
        {"symmetric, predictable", nextPort, oneIp, samePortPasses,
         kFeatureNat | kFeatureFiltered | kFeatureSymmetric | kFeaturePort, 1},
        {"symmetric, steps differ by 5", fifthPort, oneIp, samePortPasses,
         kFeatureNat | kFeatureFiltered | kFeatureSymmetric, 0},
        {"symmetric, steps differ by -5", fifthPortDown, oneIp, samePortPasses,
         kFeatureNat | kFeatureFiltered | kFeatureSymmetric, 0},
        {"symmetric, two IPs", fixedPort, ipPerServer, samePortPasses,
         kFeatureNat | kFeatureFiltered | kFeatureSymmetric | kFeatureMultiIp, 0},
    };
    const NatType_ types[] = {FullCone,  RestrictedCone, PortRestrictedCone, Dynamic,
                              Symmetric, Symmetric,      Symmetric,          Symmetric};
    for (size_t i = 0; i < sizeof nats / sizeof nats[0]; ++i) {
        const Nat &nat = nats[i];
        SCOPED_TRACE(nat.name);
        unsigned contacted = 0;
        FakeStun server([&nat, &contacted](const FakeStun::Request &r) {
            contacted |= 1u << r.at;
            const uint32_t flags = p2p_test::changeFlags(r.bytes);
            const int from = flags == 6 ? (r.at ^ 3) : flags == 2 ? (r.at ^ 1) : r.at;
            if (!nat.passes(from, contacted)) return std::vector<FakeStun::Answer>{};
            Address mapped = addr(std::string(nat.ip(r.at)) + ":1");
            mapped.setPort(static_cast<uint16_t>(nat.port(r.at, r.seq)));
            const std::string attrs = p2p_test::addressAttr(0x0001, mapped) +
                                      p2p_test::addressAttr(0x0004, r.client) +
                                      p2p_test::addressAttr(0x0005, r.changed);
            return std::vector<FakeStun::Answer>{{from, p2p_test::answerTo(r.bytes, attrs)}};
        });
        Probe p(0);
        p.detector->rtt = 0.05;
        p.detector->setServers({server.address(0)})->start();
        ASSERT_TRUE(engine.runUntil([&] { return p.kind() == stun::kAlive; }));
        EXPECT_EQ(p.success, 1);
        EXPECT_TRUE(p.errors.empty());
        EXPECT_EQ(p.detector->features, nat.features);
        EXPECT_EQ(toNatType(p.detector->features), types[i]);
        EXPECT_EQ(p.detector->step, nat.step);
        EXPECT_EQ(p.detector->outer.toString(), std::string(nat.ip(0)) + ":40000");
        EXPECT_EQ(p.detector->inner, p.local);
    }
}

// The keep-alive reports a new mapping, then gives up on a server that went silent.
TEST_F(P2pDetector, KeepaliveSeesChangeThenSilence) {
    FakeStun server([](const FakeStun::Request &r) {
        if (r.seq > 1) return std::vector<FakeStun::Answer>{};
        Address mapped = addr("11.0.0.1:1");
        mapped.setPort(static_cast<uint16_t>(40000 + r.seq));
        return std::vector<FakeStun::Answer>{
            {r.at, p2p_test::answerTo(r.bytes, p2p_test::addressAttr(1, mapped))}};
    });
    stun::AliveSensor::kKeepaliveInterval = 5;  // the shortest the embedding API allows
    Probe p(2);
    p.detector->setServers({server.address(0)})->start();
    ASSERT_TRUE(engine.runUntil([&] { return p.changed == 1; }, 30));
    EXPECT_EQ(p.detector->outer, addr("11.0.0.1:40001"));
    EXPECT_EQ(p.success, 1);
    ASSERT_TRUE(engine.runUntil([&] { return !p.errors.empty(); }, 60));
    stun::AliveSensor::kKeepaliveInterval = 30;
    EXPECT_EQ(p.errors, (std::vector<std::string>{"alive stun timeout"}));
    EXPECT_EQ(server.requests().size(), 2u + 5u);  // five tries of the silent keep-alive
    EXPECT_FALSE(p.socket->hasKeepalive(server.address(0)));
    EXPECT_EQ(p.success, 1);
}
