// Helpers of the HTTP tests: an engine on the test thread that runs until a
// condition holds, an in-memory transport, and child processes on loopback.
#ifndef P2P_HTTP_TEST_SUPPORT_H_
#define P2P_HTTP_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/looper.h"
#include "http/message.h"
#include "http/stream.h"
#include "http/tcp.h"

namespace p2p_test {

// A sync application on this thread with the HTTP-over-TCP state.
class Loop {
  public:
    explicit Loop(bool pools = true) : app_(p2p::SyncApplication::create()) {
        if (pools) p2p::http::tcp::init();
        wake_ = event_new(
            app_->base(), -1, EV_PERSIST, [](int, short, void *) {}, nullptr);
        const timeval tick{0, 20000};
        event_add(wake_, &tick);
    }
    ~Loop() {
        p2p::defer::flush();
        p2p::http::tcp::destroy();
        event_free(wake_);
        delete app_;
    }
    event_base *base() const { return app_->base(); }
    p2p::SyncApplication *app() const { return app_; }
    // Runs the loop until pred() holds; false when the deadline passed first.
    bool until(const std::function<bool()> &pred, int seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            event_base_loop(app_->base(), EVLOOP_ONCE);
        }
        return true;
    }

  private:
    p2p::SyncApplication *app_;
    event *wake_;
};

// A transport that keeps what is written and is fed by the test.
class MemoryStream : public p2p::http::IStream {
  public:
    static MemoryStream *make(int side) {
        auto *s = new MemoryStream;
        s->side = side;
        s->transport = "tcp";
        return s;
    }
    ~MemoryStream() override { evbuffer_free(wire_); }
    int connect(p2p::http::Request *) override { return 0; }
    int setWaterMark(size_t, size_t) override { return 0; }
    std::string wire() const {
        std::string s(evbuffer_get_length(wire_), '\0');
        if (!s.empty()) evbuffer_copyout(wire_, &s[0], s.size());
        return s;
    }

  protected:
    int doWrite(evbuffer *buffer) override {
        if (buffer) evbuffer_add_buffer(wire_, buffer);
        return 0;
    }

  private:
    MemoryStream() : wire_(evbuffer_new()) {}
    evbuffer *wire_;
};

// A child process with a pipe to its standard input and one from its output;
// stopped by its pid (closing stdin first lets a server end by itself).
class Child {
  public:
    explicit Child(const std::vector<std::string> &argv, const std::string &cwd = "") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        out_ = fdopen(out[0], "r");
    }
    ~Child() { stop(); }
    // One line of output (without the newline); empty at end of output.
    std::string line() {
        char buf[512];
        if (!out_ || !fgets(buf, sizeof buf, out_)) return std::string();
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    // Writes all of the bytes to the child's standard input.
    bool write(const std::string &bytes) {
        size_t at = 0;
        while (stdin_ >= 0 && at < bytes.size()) {
            const ssize_t n = ::write(stdin_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return at == bytes.size();
    }
    // What the child has written so far and not yet read; never waits (do not mix with line()).
    std::string available() {
        std::string all;
        if (!out_) return all;
        const int fd = fileno(out_);
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    // Closes stdin and waits for the child to end; it is killed if it does not end by itself.
    int stop(bool gentle = true) {
        if (pid_ <= 0) {
            if (out_) fclose(out_);
            out_ = nullptr;
            return exit_;
        }
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(gentle ? 20 : 0);
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGTERM);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(20000);  // polling the child's end, not a synchronisation
        }
        pid_ = -1;
        if (out_) fclose(out_);
        out_ = nullptr;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_;
    }
    pid_t pid() const { return pid_; }
    // Non-blocking: true once the child has ended (its status is kept for stop()).
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        return true;
    }
    // The rest of the output (after exited()).
    std::string rest() {
        std::string all;
        char buf[4096];
        size_t n;
        while (out_ && (n = fread(buf, 1, sizeof buf, out_)) > 0) all.append(buf, n);
        return all;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE *out_ = nullptr;
    int exit_ = -1;
};

// A loopback port free at the moment of asking.
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

inline bool canConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

// A GET through the client (redirects followed) run to its end.
struct Result {
    bool done = false;
    bool success = false;
    bool failure = false;
    int status = 0;
    int error = 0;
    int redirects = 0;
    std::string body;
    p2p::http::Headers headers;
};

inline Result fetch(Loop &loop, const std::string &url,
                    const std::function<void(p2p::http::Request *)> &setup = nullptr) {
    Result res;
    p2p::http::Request *r = p2p::http::Request::with("tcp");
    r->url = url;
    r->setTimeout(timeval{20, 0});
    if (setup) setup(r);
    r->response()->on("chunk", [&](p2p::http::Response *rs) {
        res.body += rs->bodyText();
        evbuffer_drain(rs->body, rs->bodyLength());
    });
    r->response()->on("success", [&](p2p::http::Response *) { res.success = true; });
    r->response()->on("failure", [&](p2p::http::Response *) { res.failure = true; });
    r->response()->on("complete", [&](p2p::http::Response *rs) {
        res.body += rs->bodyText();
        res.status = rs->status;
        res.error = rs->errorCode();
        res.headers = rs->headers;
        res.done = true;
    });
    r->on("redirect", [&](p2p::http::Request *) { ++res.redirects; });
    r->get();
    EXPECT_TRUE(loop.until([&] { return res.done; })) << url;
    return res;
}

inline std::string cloudDir() {
    return std::string(EK_SOURCE_DIR) + "/tests";
}

}  // namespace p2p_test

#endif  // P2P_HTTP_TEST_SUPPORT_H_
