// HTTP over UDP datagrams: unicast answers from a peer socket on loopback, and a
// multicast search answered by two hosts inside a network namespace of its own.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/udp.h"
#include "http_test_support.h"

using namespace p2p::http;
using p2p_test::Loop;

namespace {

// A plain UDP socket bound to an IPv4 address of the machine's loopback.
struct Peer {
    // Port 0 lets the kernel pick a free port, and getsockname() reads it back into `port`.
    // SO_REUSEADDR has to be set before bind() to have any effect on it. Only the result of bind()
    // ends up in `ok`, so callers check that before using the socket.
    explicit Peer(const char *ip, uint16_t port = 0, bool reuse = false) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int one = 1;
        if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ip, &sa.sin_addr);
        ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        this->port = ntohs(sa.sin_port);
    }
    ~Peer() { close(fd); }
    // One datagram if one is waiting.
    bool take(std::string *data, sockaddr_in *from) {
        // The socket is non-blocking, so with nothing queued recvfrom() returns -1 and `data`
        // stays untouched. An empty datagram also counts as nothing, and one longer than 2048
        // bytes is cut.
        char buf[2048];
        socklen_t len = sizeof *from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &len);
        if (n <= 0) return false;
        data->assign(buf, static_cast<size_t>(n));
        return true;
    }
    void send(const std::string &data, const sockaddr_in &to) const {
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    int fd = -1;
    bool ok = false;
    uint16_t port = 0;
};

// `completes` counts every completion, while `statuses` and `bodies` grow together and only for a
// positive status. A completion without a response therefore raises the count but adds no entry.
struct Seen {
    int completes = 0;
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    int lastError = 0;
    bool requestDone = false;
};

// A GET over "udp" whose responses are collected; the stream binds `local`.
Request *udpGet(const std::string &url, Seen *seen, const char *local, timeval window = {2, 0}) {
    Request *r = Request::with("udp");
    auto *s = static_cast<udp::Stream *>(r->stream);
    s->local.parseFrom(local);
    s->interval = window;
    r->url = url;
    // `seen` is captured as a bare pointer, so it must stay alive for as long as this callback can
    // run.
    r->response()->on("complete", [seen](Response *rs) {
        ++seen->completes;
        seen->lastError = rs->errorCode();
        if (rs->status > 0) {
            seen->statuses.push_back(rs->status);
            seen->bodies.push_back(rs->bodyText());
        }
    });
    // One that fails at once is left to the caller.
    if (r->get() != 0) {
        delete r;
        return nullptr;
    }
    return r;
}

TEST(P2pHttpUdp, UnicastAnswers) {
    Loop loop(false);
    Peer target("127.0.0.1");
    Peer stranger("127.0.0.1");
    ASSERT_TRUE(target.ok && stranger.ok);
    // In "by length", Content-Length 5 cuts "hello and more" down to "hello". In the last case a
    // 500 from the wrong socket and a non-HTTP datagram from the right one both arrive first, and
    // neither may end the exchange.
    const struct {
        const char *name;
        std::vector<std::string> fromStranger;  // sent before the target answers
        std::vector<std::string> fromTarget;
        int status;
        const char *body;
    } cases[] = {
        {"by length", {}, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more"}, 200, "hello"},
        {"no length means no body", {}, {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nnot a body"}, 200, ""},
        {"not found", {}, {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, 404, ""},
        {"only the target is heard",
         {"HTTP/1.1 500 Spoofed\r\nContent-Length: 0\r\n\r\n"},
         {"Xnot http", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         200,
         "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        udpGet("http://127.0.0.1:" + std::to_string(target.port) + "/desc.xml", &seen, "127.0.0.1:0");
        std::string got;
        sockaddr_in from{};
        // Taking the request also yields the client's address in `from`, the only way either peer
        // learns where to send its answers.
        ASSERT_TRUE(loop.until([&] { return target.take(&got, &from); }));
        // rfind() with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(got.rfind("GET /desc.xml HTTP/1.1\r\n", 0), 0u) << got;
        for (const auto &d : c.fromStranger) stranger.send(d, from);
        for (const auto &d : c.fromTarget) target.send(d, from);
        ASSERT_TRUE(loop.until([&] { return seen.completes > 0; }));
        ASSERT_EQ(seen.statuses.size(), 1u);
        EXPECT_EQ(seen.statuses[0], c.status);
        EXPECT_EQ(seen.bodies[0], c.body);
    }

    // A lost answer ends with the response window instead of waiting for ever.
    Seen lost;
    // The clock is read before the request starts, so the whole 300 ms window is measured. The
    // bound of 290 ms leaves 10 ms for timer rounding.
    const auto start = std::chrono::steady_clock::now();
    udpGet("http://127.0.0.1:" + std::to_string(target.port) + "/", &lost, "127.0.0.1:0", {0, 300000});
    ASSERT_TRUE(loop.until([&] { return lost.completes > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_EQ(lost.lastError, 9);
    // A host name cannot be sent to: refused at once.
    Seen named;
    // The loop does not run between this call and the checks, so the completion carrying the error
    // must have been delivered before udpGet() returned.
    EXPECT_EQ(udpGet("http://localhost:1900/", &named, "127.0.0.1:0"), nullptr);
    EXPECT_EQ(named.completes, 1);
    EXPECT_EQ(named.lastError, 13);
    p2p::defer::flush();
}

// In the child, inside its own network namespace; each failed check returns its own number.
int multicastSearch() {
    // A new network namespace starts with loopback down and no routes, so without these commands
    // the search would have no interface to leave by.
    if (std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") !=
        0)
        return 70;
    Peer group("0.0.0.0", 1900, true);
    if (!group.ok) return 71;
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    // The membership must exist before the search is sent, since a datagram sent earlier would be
    // missed.
    if (setsockopt(group.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return 72;
    Peer hostA("127.0.0.2"), hostB("127.0.0.3"), other("127.0.0.4");
    int rc = 0;
    {
        Loop loop(false);
        Seen seen;
        const auto start = std::chrono::steady_clock::now();
        Request *r = udpGet("http://239.255.255.250:1900/", &seen, "0.0.0.0:0");
        if (!r) return 10;
        r->on("complete", [&seen](Request *) { seen.requestDone = true; });
        std::string got;
        sockaddr_in from{};
        if (!loop.until([&] { return group.take(&got, &from); }, 20)) return 1;
        if (got.rfind("GET / HTTP/1.1\r\n", 0) != 0) return 2;
        other.send("Xnot an answer", from);
        hostA.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none", from);
        hostB.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo", from);
        if (!loop.until([&] { return seen.statuses.size() == 2; }, 20)) return 3;
        // The window closes the exchange: the trailing empty response ends it without an error.
        if (!loop.until([&] { return seen.completes == 3; }, 20)) return 4;
        // The default window is 2 s; as in the unicast test, 10 ms is allowed for rounding.
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1990)) return 5;
        // UDP does not promise order between the two hosts, so both sequences are accepted.
        if (seen.bodies[0] + seen.bodies[1] != "onetwo" && seen.bodies[0] + seen.bodies[1] != "twoone")
            return 6;
        if (seen.statuses[0] != 200 || seen.statuses[1] != 200) return 7;
        // `lastError` is overwritten on each completion, so this is the value from the trailing
        // empty one.
        if (seen.lastError != 0) return 8;
        if (seen.statuses.size() != 2) return 9;
        p2p::defer::flush();
    }
    return rc;
}

TEST(P2pHttpUdp, MulticastSearchHearsTwoHosts) {
    const pid_t pid = fork();
    // unshare() runs after fork(), so only the child loses the real network. _exit() keeps the
    // child from running the test program's exit handlers, and 77 tells the parent to skip rather
    // than fail.
    if (pid == 0) _exit(unshare(CLONE_NEWNET) != 0 ? 77 : multicastSearch());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code; -1 makes that fail the check below.
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (rc == 77) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(rc, 0) << "check " << rc << " failed";
}

}  // namespace
