// UDP sockets and buses on loopback: control messages (destination, TTL),
// dual stack, routes by sender and feature, family mapping on send, the TTL
// cache, keep-alives, the reliable-UDP bus and a receive error that ends the
// descriptor.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/utils.h"
#include "net/bus.h"
#include "net/socket.h"
#include "net/state.h"
#include "net/trie.h"
#include "net_test_support.h"
#include "p2p_test_support.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;

namespace {

// A prepared socket held by the test, on the given local endpoint.
struct Held {
    explicit Held(const std::string &local) : s(UdpSocket::create()) {
        s->incref();
        s->bind(addr(local));
        EXPECT_EQ(s->prepare(), 0) << local;
    }
    ~Held() { s->decref(); }
    Address where() const {
        Address a = s->address();
        a.setPort(ntohs(s->localPort()));
        return a;
    }
    // The address a sender uses: the IPv4 form of a mapped bind.
    Address target() const { return Address::unmapV4(where()); }
    UdpSocket *s;
};

// Records what reaches it.
struct Recorder {
    explicit Recorder(Bus &bus) {
        bus.onReceive([this](Bus *b, const unsigned char *d, unsigned long n) {
            got.emplace_back(reinterpret_cast<const char *>(d), n);
            from = b->from();
            local = b->local();
            hops = b->hops();
            return 0;
        });
    }
    std::vector<std::string> got;
    Address from, local;
    int hops = -2;
};

int setIpTtl(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

// What recvmsg's control messages give: the datagram's destination and its
// TTL (or hop limit), on IPv4, dual-stack and IPv6 sockets.
TEST(P2pSocket, ControlMessagesAndDualStack) {
    p2p_test::Engine engine;
    struct Case {
        const char *local;  // what the socket binds
        const char *peer;   // the sender's own address
        int ttl;
    };
    std::vector<Case> cases = {
        {"127.0.0.1:0", "127.0.0.1:0", 7},
        {"[::ffff:127.0.0.1]:0", "127.0.0.1:0", 9},  // IPv6 socket carrying IPv4
    };
    if (p2p_test::ipv6Loopback()) cases.push_back({"[::1]:0", "[::1]:0", 11});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.local);
        Held h(c.local);
        EXPECT_EQ(h.s->address().family(), std::string(c.local)[0] == '[' ? AF_INET6 : AF_INET);
        p2p_test::Peer peer(c.peer);
        if (peer.address().family() == AF_INET) {
            ASSERT_EQ(setIpTtl(peer.fd(), IPPROTO_IP, IP_TTL, c.ttl), 0);
        } else {
            ASSERT_EQ(setIpTtl(peer.fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, c.ttl), 0);
        }
        Bus bus(h.s);
        Recorder rec(bus);
        const uint8_t feature = 'x';
        h.s->regist(kEmptyAddr, &feature, 1, &bus);
        peer.send("x-data", h.target());
        ASSERT_TRUE(engine.runUntil([&] { return !rec.got.empty(); }));
        EXPECT_EQ(rec.got[0], "x-data");
        EXPECT_EQ(rec.from, peer.address());
        EXPECT_EQ(rec.local, h.target());  // destination address and the socket's port
        EXPECT_EQ(rec.hops, kDefaultTTL - c.ttl);
        h.s->unregist(kEmptyAddr, &feature, 1, &bus);
    }
}

TEST(P2pSocket, RoutesBySenderAndFeature) {
    p2p_test::Engine engine;
    p2p_test::LogCapture log;
    Held h("127.0.0.1:0");
    p2p_test::Peer a, b;
    Bus bus1(h.s), bus2(h.s), any(h.s);
    Recorder r1(bus1), r2(bus2), rAny(any);
    const uint8_t f1[] = {0x05}, f2[] = {0x05, 0x04};
    h.s->regist(a.address(), f1, 1, &bus1);
    h.s->regist(a.address(), f2, 2, &bus2);

    // Sent in order; each case waits for its last datagram, which is taken.
    a.send(std::string("\x05\x04\x00\x01", 4), h.target());
    a.send(std::string("\x05\x01", 2), h.target());
    a.send(std::string("\x05", 1), h.target());  // one byte: never delivered
    a.send(std::string("\x05\x02", 2), h.target());
    ASSERT_TRUE(engine.runUntil([&] { return r1.got.size() == 2; }));
    EXPECT_EQ(r2.got, (std::vector<std::string>{std::string("\x05\x04\x00\x01", 4)}));
    EXPECT_EQ(r1.got, (std::vector<std::string>{"\x05\x01", "\x05\x02"}));
    EXPECT_EQ(r1.from, a.address());

    // B has no routes and nothing is registered for any sender: dropped (a line behind the net tag).
    p2p::logger::enable("net");
    b.send(std::string("\x05\x04", 2), h.target());
    a.send(std::string("\x05\x03", 2), h.target());
    ASSERT_TRUE(engine.runUntil([&] { return r1.got.size() == 3; }));
    EXPECT_EQ(r2.got.size(), 1u);
    EXPECT_TRUE(log.contains("D:[NET]packet of unknown protocal: 0504, src " + b.address().toString()));
    // A flood of them from anyone: a line or two, each with the head of its datagram only.
    const std::string big(1400, '\x07');
    for (int i = 0; i < 300; ++i) b.send(big, h.target());
    a.send(std::string("\x05\x09", 2), h.target());
    ASSERT_TRUE(engine.runUntil([&] { return r1.got.size() == 4; }));
    size_t flood = 0, longest = 0;
    for (const auto &line : log.lines())
        if (line.find("packet of unknown protocal: 0707") != std::string::npos) {
            ++flood;
            longest = std::max(longest, line.size());
        }
    EXPECT_LE(flood, 2u);
    EXPECT_LT(longest, 200u);
    p2p::logger::disable("net");

    // Routes for any sender catch B, and A's unmatched features.
    const uint8_t fAny[] = {0x05};
    h.s->regist(kEmptyAddr, fAny, 1, &any);
    b.send(std::string("\x05\x04", 2), h.target());
    a.send(std::string("\x06", 2), h.target());
    const uint8_t f6[] = {0x06};
    h.s->regist(kEmptyAddr, f6, 1, &any);
    a.send(std::string("\x06\x06", 2), h.target());
    ASSERT_TRUE(engine.runUntil([&] { return rAny.got.size() == 3; }));
    EXPECT_EQ(rAny.got[0], std::string("\x05\x04", 2));
    EXPECT_EQ(r2.got.size(), 1u);

    // Unregistering checks the bus; the tree goes with its last route.
    EXPECT_EQ(h.s->unregist(a.address(), f1, 1, &bus2), 1);
    EXPECT_EQ(h.s->unregist(b.address(), f1, 1, &bus1), 1);
    EXPECT_EQ(h.s->unregist(a.address(), f2, 2, &bus2), 0);
    EXPECT_EQ(h.s->unregist(a.address(), f1, 1, &bus1), 0);
    EXPECT_EQ(h.s->routes(a.address()), nullptr);

    // A route for every datagram of a sender lives in the tree's root: it
    // outlasts the last feature route.
    h.s->regist(b.address(), nullptr, 0, &bus1);
    h.s->regist(b.address(), f2, 2, &bus2);
    EXPECT_EQ(h.s->unregist(b.address(), f2, 2, &bus2), 0);
    ASSERT_NE(h.s->routes(b.address()), nullptr);
    EXPECT_EQ(h.s->routes(b.address())->find(f2, 2), &bus1);
    EXPECT_EQ(h.s->unregist(b.address(), nullptr, 0, &bus1), 0);
    EXPECT_EQ(h.s->routes(b.address()), nullptr);
}

TEST(P2pSocket, SendMapsFamilies) {
    p2p_test::Engine engine;
    p2p_test::LogCapture log;
    p2p_test::Peer v4;
    Address mapped = addr("[::ffff:127.0.0.1]:1");
    mapped.setPort(v4.address().port());
    Address loop6 = addr("[::1]:1");
    loop6.setPort(v4.address().port());
    struct Case {
        const char *local;
        Address to;
        ssize_t want;  // bytes sent; 0 refused
    };
    const Case cases[] = {
        {"127.0.0.1:0", mapped, 4},                   // ::ffff:a.b.c.d goes to a.b.c.d
        {"127.0.0.1:0", loop6, 4},                    // ::1 goes to 127.0.0.1
        {"127.0.0.1:0", addr("[2001:db8::1]:9"), 0},  // refused
        {"[::ffff:127.0.0.1]:0", v4.address(), 4},    // IPv4 through an IPv6 socket
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.local) + " -> " + c.to.toString());
        Held h(c.local);
        EXPECT_EQ(h.s->sendto(reinterpret_cast<const uint8_t *>("ping"), 4, c.to, kDefaultTTL), c.want);
        if (c.want == 0) {
            EXPECT_TRUE(log.contains("W:Unable to send packets to IPv6 address with IPv4 socket"));
            continue;
        }
        Address from;
        EXPECT_EQ(v4.receive(&from), "ping");
        EXPECT_EQ(from, h.target());
    }
    if (p2p_test::ipv6Loopback()) {
        // An IPv6-only endpoint cannot reach IPv4: the system's refusal comes back.
        Held v6("[::1]:0");
        EXPECT_LT(v6.s->sendto(reinterpret_cast<const uint8_t *>("ping"), 4, v4.address(), kDefaultTTL), 0);
        EXPECT_TRUE(log.contains("E:socket:" + std::to_string(v6.s->fd()) + " send to " +
                                 v4.address().toString() + " error: "));
    }
    Held h("127.0.0.1:0");
    EXPECT_EQ(h.s->sendto(static_cast<evbuffer *>(nullptr), v4.address(), kDefaultTTL), 0);
    EXPECT_TRUE(log.contains("W:empty buffer"));
    evbuffer *buf = evbuffer_new();
    evbuffer_add(buf, "pong", 4);
    EXPECT_EQ(h.s->sendto(buf, v4.address(), kDefaultTTL), 4);
    EXPECT_EQ(v4.receive(), "pong");
    evbuffer_free(buf);
}

// The socket remembers the TTL it set: asking for the same one twice sets it once.
TEST(P2pSocket, TtlIsSetOnlyWhenItChanges) {
    p2p_test::Engine engine;
    Held h("127.0.0.1:0");
    p2p_test::Peer peer;
    ASSERT_EQ(setIpTtl(peer.fd(), IPPROTO_IP, IP_RECVTTL, 1), 0);
    ASSERT_EQ(setIpTtl(peer.fd(), IPPROTO_IP, IP_PKTINFO, 1), 0);
    auto ttlOfNext = [&](unsigned ttl) {
        EXPECT_EQ(h.s->sendto(reinterpret_cast<const uint8_t *>("t"), 1, peer.address(), ttl), 1);
        char buf[16];
        Address from, to;
        int got = -1;
        EXPECT_EQ(recvfromex(peer.fd(), buf, sizeof buf, 0, &from, &to, &got), 1);
        EXPECT_EQ(to, peer.address());
        return got;
    };
    EXPECT_EQ(ttlOfNext(5), 5);
    // Changed behind the socket's back: the next send with 5 leaves it alone.
    ASSERT_EQ(setIpTtl(h.s->fd(), IPPROTO_IP, IP_TTL, 9), 0);
    EXPECT_EQ(ttlOfNext(5), 9);
    EXPECT_EQ(ttlOfNext(6), 6);
    EXPECT_EQ(ttlOfNext(kDefaultTTL), kDefaultTTL);
}

// A keep-alive runs only after a whole interval without other traffic to its address.
TEST(P2pSocket, TrafficPostponesKeepalive) {
    p2p_test::Engine engine;
    Held h("127.0.0.1:0");
    p2p_test::Peer peer;
    using Clock = std::chrono::steady_clock;
    const Address to = peer.address();
    int ticks = 0;
    Clock::time_point firstTick, lastSend;
    const timeval interval{1, 0};
    ASSERT_EQ(h.s->keepalive(to, interval,
                             [&] {
                                 if (ticks++ == 0) firstTick = Clock::now();
                             }),
              0);
    EXPECT_EQ(h.s->keepalive(to, interval, [] {}), 1);

    // Traffic for 600 ms, then silence.
    const auto start = Clock::now();
    engine.runUntil([&] {
        if (Clock::now() - start > std::chrono::milliseconds(600)) return true;
        h.s->sendto(reinterpret_cast<const uint8_t *>("d"), 1, to, kDefaultTTL);
        lastSend = Clock::now();
        return false;
    });
    ASSERT_TRUE(engine.runUntil([&] { return ticks >= 2; }));
    EXPECT_GE(firstTick - lastSend, std::chrono::seconds(1));
    EXPECT_EQ(h.s->disinterest(to), 0);
    EXPECT_EQ(h.s->disinterest(to), 1);
    EXPECT_FALSE(h.s->hasKeepalive(to));
}

TEST(P2pSocket, TrelBus) {
    p2p_test::Engine engine;
    Held h("127.0.0.1:0");
    p2p_test::Peer remote, stranger;
    const uint64_t before = kStat[kStatTrelBytes];
    {
        TRELBus bus(h.s, remote.address());
        Recorder rec(bus);
        EXPECT_EQ(bus.aim(), remote.address());
        EXPECT_EQ(bus.rest(), remote.address());
        stranger.send(std::string("\x05stranger", 9), h.target());
        remote.send(std::string("\x06nope", 5), h.target());
        remote.send(std::string("\x05\x01payload", 9), h.target());
        ASSERT_TRUE(engine.runUntil([&] { return !rec.got.empty(); }));
        EXPECT_EQ(rec.got, (std::vector<std::string>{std::string("\x05\x01payload", 9)}));  // lead byte kept
        EXPECT_EQ(kStat[kStatTrelBytes] - before, 9u);

        EXPECT_EQ(bus.send(reinterpret_cast<const uint8_t *>("back"), 4), 4);
        EXPECT_EQ(remote.receive(), "back");
        h.s->keepalive(remote.address(), timeval{30, 0}, [] {});
    }
    EXPECT_EQ(h.s->routes(remote.address()), nullptr);
    EXPECT_FALSE(h.s->hasKeepalive(remote.address()));
    EXPECT_TRUE(h.s->buses().empty());
}

// A descriptor that fails for good: the buses belong to their owners, who
// hear of it through the error callback and delete them in their own time.
TEST(P2pSocket, FatalReceiveErrorLeavesBusesToTheirOwners) {
    p2p_test::Engine engine;
    p2p_test::LogCapture log;
    Held h("127.0.0.1:0");
    auto one = std::make_unique<Bus>(h.s);
    auto two = std::make_unique<Bus>(h.s);
    std::vector<std::pair<Bus *, int>> heard;
    for (Bus *b : {one.get(), two.get()}) {
        b->onError([&](Bus *bus, int code, const std::string &msg) {
            heard.emplace_back(bus, code);
            EXPECT_EQ(msg, "socket recv error");
            if (bus == one.get()) one.reset();  // an owner may let go at once
        });
    }
    const int fd = h.s->fd();
    ASSERT_EQ(close(fd), 0);  // gone behind the socket's back
    h.s->onRead();
    EXPECT_EQ(h.s->fd(), -1);
    EXPECT_EQ(heard.size(), 2u);
    for (const auto &e : heard) EXPECT_EQ(e.second, EBADF);
    EXPECT_EQ(one, nullptr);
    EXPECT_EQ(h.s->buses().size(), 1u);
    EXPECT_TRUE(
        log.contains("E:socket:" + std::to_string(fd) + " recv error occurred: " + std::to_string(EBADF)));
    two.reset();
    EXPECT_TRUE(h.s->buses().empty());
}

// A bus deleted from its own receive callback may take the socket's last reference with it.
TEST(P2pSocket, LastReferenceDroppedInsideReceive) {
    p2p_test::Engine engine;
    UdpSocket *s = UdpSocket::create();
    s->bind(addr("127.0.0.1:0"));
    ASSERT_EQ(s->prepare(), 0);
    Address target = s->address();
    target.setPort(ntohs(s->localPort()));
    p2p_test::Peer peer;
    Bus *bus = new TRELBus(s, peer.address());
    EXPECT_EQ(s->refs(), 1);
    bool done = false;
    bus->onReceive([&](Bus *b, const unsigned char *, unsigned long) {
        delete b;
        done = true;
        return 0;
    });
    peer.send("\x05q1", target);
    peer.send("\x05q2", target);  // read in the same pass, after the socket is gone
    ASSERT_TRUE(engine.runUntil([&] { return done; }));
}

namespace {

// Runs fn in a child process inside a network namespace of its own (the
// helpers under test bind every interface); its result is the exit status.
int inOwnNetwork(int (*fn)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int flags = CLONE_NEWNET | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
        _exit(unshare(flags) != 0 ? 77 : fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

// Each failed check returns its own number.
int checkWildcardSockets() {
    const int tcp = createTcpSocket(0);
    if (tcp < 0) return 1;
    linger lg{};
    socklen_t len = sizeof lg;
    getsockopt(tcp, SOL_SOCKET, SO_LINGER, &lg, &len);
    if (lg.l_onoff != 1 || lg.l_linger != 0) return 2;
    if (intOption(tcp, SOL_SOCKET, SO_REUSEADDR) != 1) return 3;
    if (intOption(tcp, SOL_SOCKET, SO_TYPE) != SOCK_STREAM) return 4;
    if (!(fcntl(tcp, F_GETFL) & O_NONBLOCK)) return 5;
    sockaddr_in sa{};
    len = sizeof sa;
    getsockname(tcp, reinterpret_cast<sockaddr *>(&sa), &len);
    if (sa.sin_family != AF_INET || sa.sin_addr.s_addr != INADDR_ANY || sa.sin_port == 0) return 6;
    close(tcp);

    int udp = createUdpSocket(static_cast<uint16_t>(0));
    if (udp < 0) return 7;
    sockaddr_in6 s6{};
    len = sizeof s6;
    getsockname(udp, reinterpret_cast<sockaddr *>(&s6), &len);
    if (s6.sin6_family != AF_INET6 || !IN6_IS_ADDR_UNSPECIFIED(&s6.sin6_addr)) return 8;
    if (intOption(udp, IPPROTO_IPV6, IPV6_V6ONLY) != 0) return 9;
    if (intOption(udp, IPPROTO_IPV6, IPV6_UNICAST_HOPS) != kDefaultTTL) return 10;
    if (intOption(udp, IPPROTO_IPV6, IPV6_RECVPKTINFO) != 1) return 11;
    if (!(fcntl(udp, F_GETFL) & O_NONBLOCK)) return 12;
    if (localPortOf(udp) != s6.sin6_port) return 13;
    closeUdpSocket(udp);
    if (udp != -1) return 14;
    return 0;
}

}  // namespace

TEST(P2pSocket, WildcardHelpers) {
    const int rc = inOwnNetwork(checkWildcardSockets);
    if (rc == 77) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(rc, 0) << "check " << rc << " failed";
}

TEST(P2pSocket, BindFailureAndReprepare) {
    p2p_test::Engine engine;
    p2p_test::LogCapture log;
    p2p_test::Peer taken;
    Address local = taken.address();
    EXPECT_EQ(createUdpSocket(local), -1);
    EXPECT_TRUE(log.contains("E:bind local udp socket failed! err:" + std::to_string(EADDRINUSE)));

    UdpSocket *s = UdpSocket::create();
    s->incref();
    s->bind(taken.address());
    EXPECT_EQ(s->prepare(), 1);
    EXPECT_EQ(s->fd(), -1);
    EXPECT_EQ(s->localPort(), 0);
    EXPECT_TRUE(log.contains("W:invalid socket fd or socket is not prepare!"));
    s->bind(addr("127.0.0.1:0"));
    ASSERT_EQ(s->prepare(), 0);
    const int fd = s->fd();
    EXPECT_EQ(s->prepare(), 0);  // an open socket stays as it is
    EXPECT_EQ(s->fd(), fd);
    EXPECT_TRUE(log.contains("W:invalid socket!"));
    s->decref();
}
