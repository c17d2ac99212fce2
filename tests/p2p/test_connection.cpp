// Peer connections over loopback paths: the stream flows both ways once the
// handshakes are in, the best path wins, direct paths keep the NAT mapping
// open, a closed stream parks its paths, and an unusable connection ends.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/looper.h"
#include "net/bus.h"
#include "net/connection.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/state.h"
#include "net_test_support.h"
#include "trel/transmission.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;

namespace {

// Port 0 lets the system pick a free port, so tests do not collide. The caller owns the reference
// taken here and gives it back with decref().
UdpSocket *loopbackSocket() {
    UdpSocket *s = UdpSocket::create();
    s->incref();
    s->bind(addr("127.0.0.1:0"));
    EXPECT_EQ(s->prepare(), 0);
    return s;
}

// The socket was bound with port 0, so the port really in use is read from localPort(), which is
// in network byte order. Call it only after prepare().
Address where(UdpSocket *s) {
    Address a = s->address();
    a.setPort(ntohs(s->localPort()));
    return a;
}

// Two connections, each with its socket and a path toward the other.
struct Pair {
    // Each peer is named after the opposite side's outer address. The listeners are in place
    // before start(), so no event is missed, and each bus sends from its own side's socket to the
    // other's real port.
    Pair() : sa(loopbackSocket()), sb(loopbackSocket()) {
        a.reset(Connection::create());
        b.reset(Connection::create());
        a->peer()->setName(peerName("11.0.0.12:5000"));
        b->peer()->setName(peerName("11.0.0.11:4000"));
        for (Connection *c : {a.get(), b.get()}) {
            c->on(
                "contacted", [this, c](Connection *) { events.push_back(tag(c) + "contacted"); }, nullptr);
            c->on(
                "connected", [this, c](Connection *) { events.push_back(tag(c) + "connected"); }, nullptr);
            c->start();
        }
        ba = new TRELBus(sa, where(sb));
        bb = new TRELBus(sb, where(sa));
    }
    // Connections go first, while the buses they point to still exist, then the buses, then the
    // sockets under them. The parked buses are deleted from a copy of kWaitBuses, so the loop
    // stays valid if a deletion changes the set. Both global tables must end up empty, or the next
    // test would count this one's entries.
    ~Pair() {
        a.reset();
        b.reset();
        delete ba;
        delete bb;
        for (Bus *w : std::set<Bus *>(kWaitBuses)) delete w;
        sa->decref();
        sb->decref();
        kTokens.clear();
        defer::flush();
    }
    std::string tag(Connection *c) const { return c == a.get() ? "a:" : "b:"; }
    // A throwaway peer composes the name from its addresses. The agent is the same for both sides;
    // the outer address alone tells them apart.
    static std::string peerName(const char *outer) {
        std::unique_ptr<Peer> p(Peer::create());
        p->information(0, 0).agent = addr("11.0.0.1:3478");
        p->information(0, 0).outer = addr(outer);
        return p->name();
    }
    // Calls the handshake steps directly instead of exchanging datagrams. The level passed in, not
    // the address, decides how a path is treated: the same loopback buses count as direct with
    // kLevelInner and as a relay with kLevelAgent.
    void handshake(uint8_t level) {
        a->synRecv(ba, level);
        b->synRecv(bb, level);
        a->synAck(ba, level);
        b->synAck(bb, level);
    }

    // Declared first, so the engine exists before the sockets and connections are made and
    // outlives them, including the final defer::flush().
    p2p_test::Engine engine;
    UdpSocket *sa, *sb;
    std::unique_ptr<Connection> a, b;
    TRELBus *ba, *bb;
    std::vector<std::string> events;
};

// Empties the read buffer and returns only what came in since the last call, possibly nothing, so
// callers have to append the results.
std::string readAll(Connection *c) {
    evbuffer *r = c->transmission()->readBuffer();
    std::string s(evbuffer_get_length(r), '\0');
    evbuffer_remove(r, &s[0], s.size());
    return s;
}

// The temporary buffer stays owned here and is freed once the transmission has been handed its
// bytes.
void write(Connection *c, const std::string &text) {
    evbuffer *b = evbuffer_new();
    evbuffer_add(b, text.data(), text.size());
    c->transmission()->write(b);
    evbuffer_free(b);
}

}  // namespace

TEST(P2pConnection, DirectPathCarriesTheStreamBothWays) {
    Pair p;
    EXPECT_EQ(kTokens.count(p.a->peer()->name()), 1u);
    p.handshake(kLevelInner);
    EXPECT_EQ(p.events,
              (std::vector<std::string>{"a:contacted", "a:connected", "b:contacted", "b:connected"}));
    EXPECT_EQ(p.a->state(), Connection::kConnected);
    // A direct path keeps the mapping open toward the peer.
    EXPECT_TRUE(p.sa->hasKeepalive(where(p.sb)));

    const std::string big(20000, 'x');
    write(p.a.get(), "hello " + big);
    write(p.b.get(), "world");
    std::string atB, atA;
    // The stream may arrive in several parts, so every pass appends. The sizes are compared
    // exactly: 6 for "hello " plus 20000 on one side, 5 for "world" on the other.
    ASSERT_TRUE(p.engine.runUntil([&] {
        atB += readAll(p.b.get());
        atA += readAll(p.a.get());
        return atB.size() == 6 + big.size() && atA.size() == 5;
    }));
    EXPECT_EQ(atB, "hello " + big);
    EXPECT_EQ(atA, "world");
}

TEST(P2pConnection, RelayOnlyStaysContactedAndTheBestLevelWins) {
    Pair p;
    p.handshake(kLevelAgent);
    EXPECT_EQ(p.events, (std::vector<std::string>{"a:contacted", "b:contacted"}));
    EXPECT_EQ(p.a->state(), Connection::kContacted);
    EXPECT_FALSE(p.sa->hasKeepalive(where(p.sb)));  // the relay keeps its own mapping

    UdpSocket *other = loopbackSocket();
    {
        // The bus lives on the stack and uses the second socket, so the inner block ends it before
        // that socket is released.
        TRELBus better(other, where(p.sb));
        p.a->synAck(&better, kLevelOuter);
        EXPECT_EQ(p.a->currentBus(), &better);
        EXPECT_EQ(p.a->currentLevel(), kLevelOuter);
        EXPECT_EQ(p.a->state(), Connection::kConnected);
        // A worse path found later does not take over; an equal one does.
        p.a->compare(p.ba, kLevelAgent);
        EXPECT_EQ(p.a->currentBus(), &better);
        p.a->compare(p.ba, kLevelOuter);
        EXPECT_EQ(p.a->currentBus(), p.ba);
        p.a->dropCurrentBus();
    }
    other->decref();
}

TEST(P2pConnection, ClosedStreamParksItsPathsAndAnUnusableOneEnds) {
    Pair p;
    p.handshake(kLevelInner);
    // Raised by hand in place of a real close. Only a is affected; b keeps its path for the second
    // half of the test.
    p.a->transmission()->trigger("waiting");
    EXPECT_TRUE(p.a->buses().empty());
    ASSERT_EQ(kWaitBuses.size(), 1u);
    // The parked path answers the peer's late datagrams (see the wait bus tests).
    Bus *parked = *kWaitBuses.begin();
    EXPECT_EQ(parked->aim(), where(p.sb));

    std::vector<std::string> order;
    for (const char *e : {"complete", "disconnect", "terminate"})
        p.b->on(
            e, [&order, e](Connection *) { order.push_back(e); }, nullptr);
    p.b->on(
        "error", [&order](Connection *c) { order.push_back("error " + c->errorMessage()); }, nullptr);
    // The first error rules out a direct path but does not end the connection, so "complete",
    // "disconnect" and "terminate" may appear only after the second one.
    p.b->error(12, "direct connect failure");
    EXPECT_EQ(p.b->state(), Connection::kDirectFailed);
    p.b->error(13, "connect failure");
    EXPECT_EQ(p.b->state(), Connection::kUnusable);
    EXPECT_EQ(order, (std::vector<std::string>{"error direct connect failure", "error connect failure",
                                               "complete", "disconnect", "terminate"}));
}
