// A scripted TCP peer on 127.0.0.1 for the adapter and HTTP client tests: it
// accepts one connection on an ephemeral port and runs a script on it.
#ifndef EK_TESTS_LOOPBACK_H_
#define EK_TESTS_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace ektest {

class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    void send_all(const std::string &s) const {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Each byte in its own segment, so the reader sees every split.
    void send_bytewise(const std::string &s) const {
        for (char c : s) {
            send_all(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Reads until the request head ends (blank line) or the peer stops; returns what came.
    std::string read_head(int timeout_ms = 30000) const {
        std::string got;
        char buf[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
            struct pollfd p {
                fd_, POLLIN, 0
            };
            if (poll(&p, 1, timeout_ms) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string read_exact(size_t len, int timeout_ms = 30000) const {
        std::string got;
        char buf[4096];
        while (got.size() < len) {
            struct pollfd p {
                fd_, POLLIN, 0
            };
            if (poll(&p, 1, timeout_ms) <= 0) break;
            ssize_t n = ::recv(fd_, buf, std::min(sizeof(buf), len - got.size()), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // Blocks until the other side closes (or the time is up).
    void wait_closed(int timeout_ms = 3000) const {
        char buf[256];
        for (;;) {
            struct pollfd p {
                fd_, POLLIN, 0
            };
            if (poll(&p, 1, timeout_ms) <= 0) return;
            if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return;
        }
    }
    // Keeps the connection open without reading from it.
    void idle(int ms) const { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

class Server {
  public:
    using Script = std::function<void(const Peer &)>;

    explicit Server(Script script) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket");
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof(a);
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script] {
            struct pollfd p {
                listen_fd_, POLLIN, 0
            };
            if (poll(&p, 1, 60000) <= 0) return;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            script(Peer(fd));
            ::close(fd);
        });
    }
    ~Server() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace ektest

#endif  // EK_TESTS_LOOPBACK_H_
