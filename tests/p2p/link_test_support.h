// Two loopback peer connections with their handshakes done, for the tests of what runs over
// the reliable-UDP transport.
#ifndef P2P_LINK_TEST_SUPPORT_H_
#define P2P_LINK_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

#include "core/looper.h"
#include "http/trel.h"
#include "net/bus.h"
#include "net/connection.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/state.h"
#include "net_test_support.h"

namespace p2p_test {

namespace ht = p2p::http::trel;
namespace net = p2p::net;
inline net::UdpSocket *loopbackSocket() {
    net::UdpSocket *s = net::UdpSocket::create();
    s->incref();
    s->bind(addr("127.0.0.1:0"));
    EXPECT_EQ(s->prepare(), 0);
    return s;
}

inline net::Address where(net::UdpSocket *s) {
    net::Address a = s->address();
    a.setPort(ntohs(s->localPort()));
    return a;
}

// Two peer connections over loopback with their handshakes done; "a" names
// itself below "b".
struct Link {
    static constexpr const char *kA = "a-peer";
    static constexpr const char *kB = "b-peer";

    explicit Link(uint8_t level = net::kLevelInner) : sa(loopbackSocket()), sb(loopbackSocket()) {
        a = net::Connection::create();
        b = net::Connection::create();
        a->peer()->setName(kB);
        b->peer()->setName(kA);
        a->start();
        b->start();
        ba = new net::TRELBus(sa, where(sb));
        bb = new net::TRELBus(sb, where(sa));
        a->synRecv(ba, level);
        b->synRecv(bb, level);
        a->synAck(ba, level);
        b->synAck(bb, level);
    }
    ~Link() {
        delete a;
        delete b;
        delete ba;
        delete bb;
        for (net::Bus *w : std::set<net::Bus *>(net::kWaitBuses)) delete w;
        sa->decref();
        sb->decref();
        net::kTokens.clear();
        p2p::defer::flush();
    }
    // The http connection on one side; `mine` is that side's own name.
    static ht::Connection *over(net::Connection *nc, const char *mine, const char *peer) {
        ht::Connection *c = ht::Connection::create();
        c->idText = peer;
        c->localName = mine;
        c->attach(nc);
        c->start();
        return c;
    }

    p2p_test::Engine engine;
    net::UdpSocket *sa, *sb;
    net::Connection *a, *b;
    net::TRELBus *ba, *bb;
};

}  // namespace p2p_test

#endif  // P2P_LINK_TEST_SUPPORT_H_
