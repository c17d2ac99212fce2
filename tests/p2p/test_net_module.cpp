// The net module's start on loopback against coturn: the device becomes ready
// with its listen buses, learns its NAT type, traces its gateways (the loopback
// target answers at once), and stops cleanly, also when started twice.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/looper.h"
#include "net/connection.h"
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
    p2p_test::Coturn coturn(true);  // no other test's traffic on its loopback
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

// Anyone can send a handshake under a name made up on the spot: the token table keeps a name
// only while its connection lives, so a flood of names leaves nothing behind.
TEST(P2pNetModule, TokensGoWithTheirConnections) {
    p2p_test::Engine engine;
    ASSERT_EQ(net::init(), 0);
    Address local;
    local.parseFrom("127.0.0.1:40000");
    const uint8_t hello[] = {0x04, 0xff, 0x00, 0x00};
    size_t most = 0;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 64; ++i) {
            uint8_t b[14] = {0, 0};
            const uint16_t port = htons(static_cast<uint16_t>(20000 + round * 64 + i));
            const uint32_t ip = htonl(0x0b0000c8u + static_cast<uint32_t>(i));
            for (int part : {2, 8}) {
                memcpy(b + part, &port, 2);
                memcpy(b + part + 2, &ip, 4);
            }
            const std::string name = toBase62(b, sizeof b);
            ASSERT_TRUE(Peer::isValidName(name)) << name;
            net::accept(name, local, hello, sizeof hello);
        }
        most = std::max(most, kTokens.size());
        EXPECT_LE(kTokens.size(), kConnections->size());
        // The punching toward made-up addresses ends: every connection terminates.
        const std::map<std::string, Connection *> all = *kConnections;
        for (auto &kv : all) kv.second->trigger("terminate");
        defer::flush();
        EXPECT_EQ(kTokens.size(), 0u) << "round " << round;
    }
    EXPECT_GT(most, 0u);
    net::destroy();
    defer::flush();
}
