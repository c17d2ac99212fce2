// Loopback helpers of the net-layer tests: an engine on the test's thread that
// runs until a condition holds (or a generous deadline passes), and plain
// sockets that play the other side.
#ifndef P2P_NET_TEST_SUPPORT_H_
#define P2P_NET_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/engine.h"
#include "net/address.h"

namespace p2p_test {

inline p2p::net::Address addr(const std::string &text) {
    p2p::net::Address a;
    EXPECT_EQ(a.parseFrom(text), 0) << text;
    return a;
}

// A synchronous application whose loop the test turns by hand.
class Engine {
  public:
    Engine() : app_(p2p::Application::with("sync")) {}
    ~Engine() { delete app_; }

    // Turns the loop until pred() holds; false when `seconds` passed first.
    bool runUntil(const std::function<bool()> &pred, double seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // A wake-up tick so the predicate is looked at even when nothing happens.
        event *tick = event_new(
            p2p::kEngine, -1, EV_PERSIST, [](int, short, void *) {}, nullptr);
        const timeval tv{0, 20000};
        event_add(tick, &tv);
        bool ok = pred();
        while (!ok && std::chrono::steady_clock::now() < end) {
            event_base_loop(p2p::kEngine, EVLOOP_ONCE);
            ok = pred();
        }
        event_free(tick);
        return ok;
    }

  private:
    p2p::Application *app_;
};

// A plain blocking datagram socket bound to a loopback address, port 0.
class Peer {
  public:
    explicit Peer(const std::string &host = "127.0.0.1:0") {
        p2p::net::Address a = addr(host);
        fd_ = ::socket(a.family(), SOCK_DGRAM, 0);
        EXPECT_EQ(::bind(fd_, a.data(), a.length()), 0) << host;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
        self_ = p2p::net::Address(reinterpret_cast<sockaddr *>(&ss), len);
        const timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    const p2p::net::Address &address() const { return self_; }
    int fd() const { return fd_; }
    void send(const std::string &bytes, const p2p::net::Address &to) const {
        int err = 0;
        EXPECT_TRUE(trySend(bytes, to, &err))
            << "sendto " << to.toString() << ": errno " << err << " (" << strerror(err) << ")";
    }
    // The whole datagram went out; else *err is the errno (for waits that try again).
    bool trySend(const std::string &bytes, const p2p::net::Address &to, int *err = nullptr) const {
        const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), to.length());
        if (err) *err = n < 0 ? errno : 0;
        return n == static_cast<ssize_t>(bytes.size());
    }
    // Blocks up to 20 s; empty on time-out.
    std::string receive(p2p::net::Address *from = nullptr) const {
        char buf[2048];
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&ss), &len);
        if (n < 0) return {};
        if (from)
            *from = p2p::net::Address::unmapV4(p2p::net::Address(reinterpret_cast<sockaddr *>(&ss), len));
        return std::string(buf, static_cast<size_t>(n));
    }

  private:
    int fd_ = -1;
    p2p::net::Address self_;
};

inline bool ipv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

}  // namespace p2p_test

#endif  // P2P_NET_TEST_SUPPORT_H_
