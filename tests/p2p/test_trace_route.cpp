// The trace route on loopback: the target's port-unreachable ends the run at
// the first TTL, and each failure of the socket ends it with its error. The
// runs through routers, silent hops and public routers are in the namespace
// lab (tests/integration/test_p2p_nat_lab.py).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/trace_route.h"
#include "net_test_support.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;

namespace {

// A trace route whose socket the test chooses.
class FixtureRoute : public LinuxTraceRoute {
  public:
    explicit FixtureRoute(std::function<int()> make) : make_(std::move(make)) {}
    int createSocket() override { return make_(); }

  private:
    std::function<int()> make_;
};

struct Events {
    explicit Events(TraceRoute *r) : route(r) {
        route->on("gateway", [this](TraceRoute *t) { gateways.push_back(t->router()); });
        route->on("complete", [this](TraceRoute *) { ++completes; });
        route->on("error", [this](TraceRoute *t) { errors.push_back(t->errorMessage()); });
    }
    TraceRoute *route;
    std::vector<Address> gateways;
    std::vector<std::string> errors;
    int completes = 0;
};

// A UDP port on 127.0.0.1 that nobody holds right now.
Address closedPort() {
    p2p_test::Peer held;
    return held.address();
}

}  // namespace

TEST(P2pTraceRoute, TargetPortUnreachableCompletesAtFirstTtl) {
    p2p_test::Engine engine;
    TraceRoute *route = TraceRoute::create();
    EXPECT_STREQ(route->name(), "LinuxTraceRoute");
    Events run(route);
    route->setTarget(closedPort());
    ASSERT_EQ(route->start(), 0);
    ASSERT_TRUE(engine.runUntil([&] { return run.completes > 0; }));
    EXPECT_EQ(run.completes, 1);
    EXPECT_EQ(route->ttl(), 1);
    EXPECT_TRUE(run.gateways.empty());
    EXPECT_TRUE(run.errors.empty());
    delete route;
}

TEST(P2pTraceRoute, SocketFailuresEndTheRunWithTheirError) {
    struct Case {
        const char *what;
        std::function<int()> make;
        int code;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"no descriptor", [] { return -1; }, 2, "create fd failure"},
        // IP_TTL does not apply to a local socket.
        {"ttl refused", [] { return ::socket(AF_UNIX, SOCK_DGRAM, 0); }, 4, "set ttl failure"},
        // An unconnected stream socket refuses datagrams.
        {"send refused", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }, 3, "send message failure"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        p2p_test::Engine engine;
        auto *route = new FixtureRoute(c.make);
        ASSERT_EQ(route->init(), 0);
        Events run(route);
        route->setTarget(closedPort());
        EXPECT_EQ(route->start(), 1);
        EXPECT_EQ(route->errorCode(), c.code);
        EXPECT_EQ(run.errors, std::vector<std::string>{c.message});
        EXPECT_EQ(run.completes, 1);
        EXPECT_TRUE(route->completed());
        delete route;
    }
}

TEST(P2pTraceRoute, ProbesCarryTheFixedPattern) {
    p2p_test::Engine engine;
    p2p_test::Peer target;
    TraceRoute *route = TraceRoute::create();
    Events run(route);
    route->setTarget(target.address());
    ASSERT_EQ(route->start(), 0);
    const std::string first = target.receive();
    ASSERT_EQ(first.size(), 64u);
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(static_cast<uint8_t>(first[i]), 0x40 | (i & 0x3F)) << i;
    // Nobody answers a held port: the hops stay silent and the run ends after
    // four probes at each of the TTLs 1 to 3, each hop raising an empty "gateway".
    ASSERT_TRUE(engine.runUntil([&] { return run.completes > 0; }));
    EXPECT_EQ(route->ttl(), 4);
    ASSERT_EQ(run.gateways.size(), 3u);
    for (const auto &g : run.gateways) EXPECT_EQ(g.family(), 0);
    int probes = 1;
    pollfd p{target.fd(), POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && !target.receive().empty()) ++probes;
    EXPECT_EQ(probes, 12);
    delete route;
}
