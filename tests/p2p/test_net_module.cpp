// The net module's start on loopback against coturn: the device becomes ready
// with its listen buses, learns its NAT type, traces its gateways (the loopback
// target answers at once), and stops cleanly, also when started twice.
#include <gtest/gtest.h>

#include "core/looper.h"
#include "net/listen_bus.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/state.h"
#include "net/tcp_socket.h"
#include "net_test_support.h"
#include "p2p_test_support.h"
#include "stun_servers.h"

using namespace p2p;
using namespace p2p::net;

TEST(P2pNetModule, StartDetectAndStop) {
    p2p_test::Coturn coturn;
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    p2p_test::Engine engine;
    ASSERT_EQ(net::init(), 0);
    ASSERT_NE(kMyself, nullptr);
    ASSERT_NE(kMaster, nullptr);
    bool ready = false, typed = false, traced = false;
    Object owner;
    kMyself->on(
        "ready", [&](Peer *) { ready = true; }, &owner);
    kMyself->on(
        "punch", [&](Peer *) { typed = true; }, &owner);
    kMyself->on(
        "gateways_detected", [&](Peer *) { traced = true; }, &owner);
    net::detectWith({coturn.address(0)});
    ASSERT_TRUE(engine.runUntil([&] { return ready && typed && traced; }));
    EXPECT_TRUE(Peer::isValidName(kMyself->name()));
    EXPECT_EQ(kMyself->agent(), coturn.address(0));
    EXPECT_STREQ(natTypeName(kMyself->netType()), "FullCone");
    // Nothing between the device and loopback: outer equals inner, so the
    // agent's and the outer character's buses listen.
    ASSERT_EQ(kListenBuses->size(), 2u);
    for (ListenBus *b : *kListenBuses) EXPECT_EQ(b->socket(), kMaster);
    EXPECT_EQ(kMyself->gatewayHops(), 1);
    EXPECT_EQ(kGatewayTTL, 1);
    kMyself->offAll(&owner);

    {
        p2p_test::LogCapture log;
        // A second start begins afresh, with a warning.
        ASSERT_EQ(net::init(), 0);
        EXPECT_EQ(log.count("W:net::kMaster has been inited!"), 1);
        net::detectWith({});
        EXPECT_EQ(log.count("W:detect servers empty!"), 1);
    }
    EXPECT_EQ(net::destroy(), 0);
    EXPECT_EQ(kMyself, nullptr);
    EXPECT_EQ(kMaster, nullptr);
    EXPECT_EQ(kListenBuses, nullptr);
    defer::flush();
}

// Over TCP the master socket is a stream to the server, and the device is
// ready with its TCP character once the server named its outer address.
TEST(P2pNetModule, OuterAddressOverTcp) {
    p2p_test::Agent agent(true);
    ASSERT_TRUE(agent.ready()) << agent.proc().log();
    p2p_test::Engine engine;
    ASSERT_EQ(net::init(), 0);
    bool ready = false;
    Object owner;
    kMyself->on(
        "ready", [&](Peer *) { ready = true; }, &owner);
    net::detectTcpWith({agent.address()});
    ASSERT_TRUE(engine.runUntil([&] { return ready; })) << agent.proc().log();
    ASSERT_NE(dynamic_cast<TcpSocket *>(kMaster), nullptr);
    const Peer::Information &tcp = kMyself->information(1, 0);
    EXPECT_EQ(tcp.agent, agent.address());
    EXPECT_EQ(tcp.outer.toString().rfind("127.0.0.1:", 0), 0u) << tcp.outer.toString();
    ASSERT_NE(kMyself->characterOf(kLevelAgent, 0, 1), nullptr);
    ASSERT_NE(kMyself->characterOf(kLevelOuter, 0, 1), nullptr);
    EXPECT_EQ(kListenBuses->size(), 2u);
    kMyself->offAll(&owner);
    net::destroy();
    defer::flush();
}
