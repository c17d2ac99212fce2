// Wait buses: late datagrams of a closed path get a reset (behind the relay
// header on a relayed path), the bus goes by itself after its time-out or at
// once when a new bus takes its route, and it takes its token along.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "core/looper.h"
#include "net/punch_bus.h"
#include "net/socket.h"
#include "net/state.h"
#include "net/wait_bus.h"
#include "net_test_support.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;

namespace {

struct Fixture {
    Fixture() : socket(UdpSocket::create()) {
        socket->incref();
        socket->bind(addr("127.0.0.1:0"));
        EXPECT_EQ(socket->prepare(), 0);
        self = socket->address();
        self.setPort(ntohs(socket->localPort()));
    }
    ~Fixture() {
        socket->decref();
        kTokens.clear();
        defer::flush();
    }
    p2p_test::Engine engine;
    UdpSocket *socket;
    Address self;
    p2p_test::Peer peer;
};

}  // namespace

TEST(P2pWaitBus, AnswersLateDatagramsWithAResetUntilANewBusTakesTheRoute) {
    Fixture f;
    kTokens["peer"] = 7;
    auto *old = new TRELBus(f.socket, f.peer.address());
    auto *wait = new WaitBus(f.socket, old, "peer");
    delete old;  // the wait bus holds the route now
    EXPECT_EQ(kWaitBuses.count(wait), 1u);
    EXPECT_EQ(wait->token(), 7u);
    f.peer.send(std::string("\x05\x01\x00\x10late", 8), f.self);
    std::string reset;
    ASSERT_TRUE(f.engine.runUntil([&] {
        pollfd p{f.peer.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) > 0) reset = f.peer.receive();
        return !reset.empty();
    }));
    EXPECT_EQ(reset, std::string("\x05\x04\x00\x04", 4));

    // The connection came back: its new bus replaces the wait bus, whose token
    // (still the name's) goes with it.
    TRELBus fresh(f.socket, f.peer.address());
    EXPECT_TRUE(kWaitBuses.empty());
    EXPECT_EQ(kTokens.count("peer"), 0u);
}

TEST(P2pWaitBus, ARelayedPathsResetCarriesTheRelayHeaderAndTheBusExpires) {
    Fixture f;
    Character me, him;
    me.address = me.outer = f.self;
    me.agent = f.peer.address();  // the peer plays the relay
    him.address = him.outer = addr("127.0.0.1:9");
    him.agent = f.peer.address();
    kTokens["peer"] = 1;
    auto *turn = new TURNBus(f.socket, me, him);
    const std::string header = turn->header(), feature = turn->feature();
    auto *wait = new WaitBus(f.socket, turn, "peer", {0, 50000});
    delete turn;
    kTokens["peer"] = 2;  // a newer handshake: the wait bus must not drop it
    f.peer.send(feature + "late", f.self);
    std::string reset;
    ASSERT_TRUE(f.engine.runUntil([&] {
        pollfd p{f.peer.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) > 0) reset = f.peer.receive();
        return !reset.empty();
    }));
    EXPECT_EQ(reset, header + std::string("\x05\x04\x00\x04", 4));
    ASSERT_TRUE(f.engine.runUntil([&] { return kWaitBuses.count(wait) == 0; }));
    EXPECT_EQ(kTokens["peer"], 2u);
    EXPECT_EQ(f.socket->routes(f.peer.address()), nullptr);
}
