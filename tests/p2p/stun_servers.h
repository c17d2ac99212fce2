// STUN servers for the detector tests, each on 127.0.0.1 and 127.0.0.2 with
// two ports: coturn itself, and a scripted stand-in that plays a NAT in front
// of the device (it decides the mapped address and which answers get through).
#ifndef P2P_STUN_SERVERS_H_
#define P2P_STUN_SERVERS_H_

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "net/address.h"
#include "net_test_support.h"
#include "test_support.h"

namespace p2p_test {

// Index of the four server endpoints: bit 1 the address (127.0.0.2), bit 0 the port (+1).
inline p2p::net::Address serverAddress(uint16_t port, int index) {
    p2p::net::Address a = addr(std::string(index & 2 ? "127.0.0.2" : "127.0.0.1") + ":1");
    a.setPort(static_cast<uint16_t>(port + (index & 1)));
    return a;
}

// A base port whose pair is free on both loopback addresses, for UDP and for TCP (the
// stand-in may answer over TCP on the same endpoints).
inline uint16_t freePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        Peer probe("127.0.0.1:0");
        const uint16_t p = probe.address().port();
        if (p >= 65535) continue;
        bool ok = true;
        std::vector<int> fds;
        for (int i = 0; i < 4 && ok; ++i) {
            const p2p::net::Address a = serverAddress(p, i);
            for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
                if (i == 0 && type == SOCK_DGRAM) continue;  // held by the probe
                const int fd = ::socket(AF_INET, type, 0);
                ok = ok && ::bind(fd, a.data(), a.length()) == 0;
                fds.push_back(fd);
            }
        }
        for (int fd : fds) ::close(fd);
        if (ok) return p;
    }
    return 0;
}

// One classic Binding Request and its answer, or empty after `ms`.
inline std::string bindingExchange(const p2p::net::Address &server, int ms) {
    Peer client;
    std::string req(20, '\0');
    req[1] = 1;
    const char cookie[] = {0x12, 0x21, 0x34, 0x43};
    memcpy(&req[4], cookie, 4);
    for (int i = 8; i < 20; ++i) req[i] = static_cast<char>(i);
    // Used to wait for a server that is still starting: a refused send is tried again later.
    if (!client.trySend(req, server)) return {};
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    return client.receive();
}

// Moves this test process (and what it starts from now on) into a network namespace of its
// own with only loopback up, so that a STUN server started by the test meets no other
// test's traffic, ports or firewall rules on the host's loopback. Only a process with one
// thread can enter it; false (and the host's loopback is used) when it cannot.
inline bool enterPrivateNetwork() {
    static int state = -1;
    if (state >= 0) return state == 1;
    state = 0;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (::unshare(CLONE_NEWNET | (uid != 0 ? CLONE_NEWUSER : 0)) != 0) {
        fprintf(stderr, "own network namespace not entered (errno %d: %s): the host's loopback is used\n",
                errno, strerror(errno));
        return false;
    }
    auto put = [](const char *path, const std::string &text) {
        FILE *f = fopen(path, "w");
        if (!f) return false;
        const bool ok = fputs(text.c_str(), f) >= 0;
        return fclose(f) == 0 && ok;
    };
    if (uid != 0 && !(put("/proc/self/setgroups", "deny") &&
                      put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                      put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
        fprintf(stderr, "user mapping of the network namespace failed (errno %d)\n", errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) {
        fprintf(stderr, "loopback of the network namespace not up (errno %d)\n", errno);
        return false;
    }
    state = 1;
    return true;
}

// own_network: the test enters its own network namespace first (enterPrivateNetwork); only
// for a test whose process has reached nothing on the host's loopback before.
class Coturn {
  public:
    explicit Coturn(bool own_network = false)
        : private_(own_network && enterPrivateNetwork()), port_(freePortPair()) {
        const std::string p = std::to_string(port_);
        proc_ = std::make_unique<ektest::ChildProcess>(
            std::vector<std::string>{
                "turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-ip=127.0.0.2",
                "--listening-port=" + p, "--alt-listening-port=" + std::to_string(port_ + 1), "--stun-only",
                "--no-tls", "--no-dtls", "--no-tcp", "--no-cli", "--no-auth", "--log-file=stdout",
                "--simple-log", "--pidfile=" + dir_.file("pid"), "--userdb=" + dir_.file("db")},
            dir_.file("log"));
        // Ready once it answers.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end)
            if (!bindingExchange(address(0), 100).empty()) {
                ready_ = true;
                break;
            }
    }
    bool ready() const { return ready_; }
    p2p::net::Address address(int index) const { return serverAddress(port_, index); }
    std::string log() const {
        return std::string(private_ ? "(own network namespace)\n" : "(host loopback)\n") + proc_->log();
    }

  private:
    bool private_;
    ek_test::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<ektest::ChildProcess> proc_;
    bool ready_ = false;
};

// The relay stand-in (tests/cloud/agent.py) on 127.0.0.1 and 127.0.0.2 x two
// ports; with tcp it answers STUN over TCP on the first endpoint too.
class Agent {
  public:
    explicit Agent(bool tcp = false) {
        // The ports were free when chosen; a test running beside this one may bind them before
        // the agent does, and then the agent ends: it starts again on others.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready_ && std::chrono::steady_clock::now() < end) {
            port_ = freePortPair();
            proc_ = std::make_unique<ektest::ChildProcess>(args(tcp), dir_.file("log"));
            while (!ready_ && !proc_->exited() && std::chrono::steady_clock::now() < end)
                ready_ = !bindingExchange(address(), 100).empty();
        }
    }
    bool ready() const { return ready_; }
    p2p::net::Address address() const { return serverAddress(port_, 0); }
    ektest::ChildProcess &proc() { return *proc_; }

  private:
    std::vector<std::string> args(bool tcp) const {
        std::vector<std::string> a{"/usr/bin/env",
                                   "PYTHONPATH=" + std::string(EK_SOURCE_DIR) + "/tests",
                                   "PYTHONDONTWRITEBYTECODE=1",
                                   "/usr/bin/python3",
                                   "-m",
                                   "cloud.agent",
                                   "--ip",
                                   "127.0.0.1",
                                   "--ip",
                                   "127.0.0.2",
                                   "--port",
                                   std::to_string(port_)};
        if (tcp) a.push_back("--tcp");
        return a;
    }
    ek_test::TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ektest::ChildProcess> proc_;
    bool ready_ = false;
};

// A STUN answer for `request` (transaction echoed) with the given attributes.
inline std::string answerTo(const std::string &request, const std::string &attrs, uint16_t type = 0x0101) {
    std::string out(20, '\0');
    out[0] = static_cast<char>(type >> 8);
    out[1] = static_cast<char>(type & 0xff);
    out[2] = static_cast<char>(attrs.size() >> 8);
    out[3] = static_cast<char>(attrs.size() & 0xff);
    memcpy(&out[4], request.data() + 4, 16);
    return out + attrs;
}

inline std::string addressAttr(uint16_t type, const p2p::net::Address &a) {
    std::string v;
    v += static_cast<char>(type >> 8);
    v += static_cast<char>(type & 0xff);
    const bool v6 = a.family() == AF_INET6;
    v += '\0';
    v += static_cast<char>(v6 ? 20 : 8);
    v += '\0';
    v += static_cast<char>(v6 ? 2 : 1);
    const uint16_t port = htons(a.port());
    v.append(reinterpret_cast<const char *>(&port), 2);
    if (v6) {
        v.append(reinterpret_cast<const char *>(&a.v6().sin6_addr), 16);
    } else {
        v.append(reinterpret_cast<const char *>(&a.v4().sin_addr), 4);
    }
    return v;
}

// Change flags of a request's CHANGE-REQUEST attribute, 0 when it has none.
inline uint32_t changeFlags(const std::string &request) {
    for (size_t pos = 20; pos + 4 <= request.size();) {
        const auto *b = reinterpret_cast<const uint8_t *>(request.data() + pos);
        const size_t len = static_cast<size_t>((b[2] << 8) | b[3]);
        if (((b[0] << 8) | b[1]) == 3 && len == 4 && pos + 8 <= request.size()) return b[7];
        pos += 4 + len;
    }
    return 0;
}

// The scripted server: for each request, `script` returns the answers to send,
// each from one of the four endpoints (empty: silence).
class FakeStun {
  public:
    struct Request {
        int at;  // endpoint that received it
        p2p::net::Address client;
        std::string bytes;
        int seq;  // 0 for the first request
        std::chrono::steady_clock::time_point when;
        p2p::net::Address changed;  // the endpoint of the other address and the other port
    };
    struct Answer {
        int from;
        std::string bytes;
    };
    using Script = std::function<std::vector<Answer>(const Request &)>;

    explicit FakeStun(Script script) : port_(freePortPair()), script_(std::move(script)) {
        for (int i = 0; i < 4; ++i) {
            fds_[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
            const p2p::net::Address a = address(i);
            EXPECT_EQ(::bind(fds_[i], a.data(), a.length()), 0);
        }
        EXPECT_EQ(pipe(stop_), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeStun() {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        thread_.join();
        for (int fd : fds_) ::close(fd);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    p2p::net::Address address(int index) const { return serverAddress(port_, index); }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        for (;;) {
            pollfd p[5];
            for (int i = 0; i < 4; ++i) p[i] = {fds_[i], POLLIN, 0};
            p[4] = {stop_[0], POLLIN, 0};
            if (poll(p, 5, -1) < 0) return;
            if (p[4].revents) return;
            for (int i = 0; i < 4; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                char buf[2048];
                sockaddr_storage ss{};
                socklen_t len = sizeof ss;
                const ssize_t n =
                    recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&ss), &len);
                if (n <= 0) continue;
                Request r{i,
                          p2p::net::Address(reinterpret_cast<sockaddr *>(&ss), len),
                          std::string(buf, static_cast<size_t>(n)),
                          0,
                          std::chrono::steady_clock::now(),
                          address(3)};
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    r.seq = static_cast<int>(requests_.size());
                    requests_.push_back(r);
                }
                for (const Answer &a : script_(r))
                    sendto(fds_[a.from], a.bytes.data(), a.bytes.size(), 0, r.client.data(),
                           r.client.length());
            }
        }
    }

    uint16_t port_;
    Script script_;
    std::array<int, 4> fds_{};
    int stop_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace p2p_test

#endif  // P2P_STUN_SERVERS_H_
