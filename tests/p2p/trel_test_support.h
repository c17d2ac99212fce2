// Shared pieces of the reliable-UDP tests: an event loop that runs until a
// condition holds, crafted data datagrams and a capture of what a
// transmission sends.
#ifndef P2P_TREL_TEST_SUPPORT_H_
#define P2P_TREL_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "trel/datagram.h"
#include "trel/transmission.h"

namespace trel_test {

namespace trel = p2p::net::trel;

// An event base that runs until a condition holds or a generous deadline passes.
class Loop {
  public:
    Loop() : base_(event_base_new()) {}
    ~Loop() { event_base_free(base_); }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    event_base *base() const { return base_; }

    bool runUntil(const std::function<bool()> &done, double deadlineSeconds) {
        if (done()) return true;
        struct Ctx {
            const std::function<bool()> *done;
            event_base *base;
            bool ok = false;
        } ctx{&done, base_};
        event *check = event_new(
            base_, -1, EV_PERSIST,
            [](int, short, void *arg) {
                auto *c = static_cast<Ctx *>(arg);
                if ((*c->done)()) {
                    c->ok = true;
                    event_base_loopbreak(c->base);
                }
            },
            &ctx);
        timeval tick{0, 2000};
        event_add(check, &tick);
        const double end = trel::now() + deadlineSeconds;
        while (!ctx.ok && trel::now() < end) {
            timeval slice{0, 100000};
            event_base_loopexit(base_, &slice);
            event_base_dispatch(base_);
        }
        event_free(check);
        return ctx.ok || done();
    }

  private:
    event_base *base_;
};

inline std::vector<uint8_t> dataDatagram(uint32_t seq, uint32_t index, uint32_t tick,
                                         const std::string &payload, uint8_t flags = 0, uint32_t ackBase = 0,
                                         // a long round trip keeps the receiver from answering on its own
                                         uint32_t srttMicros = 10000000,
                                         // what the sender sent in its previous tick; more than
                                         // Recver::BusyTick makes the receiver answer the tick
                                         uint32_t prevCount = 0) {
    trel::TrelDataHeader h;
    h.length = static_cast<uint16_t>(trel::kDataHeaderSize + payload.size());
    h.sequence = seq;
    h.index = index;
    h.ackBase = ackBase;
    h.tick = tick;
    h.prevCount = prevCount;
    h.sent = trel::nowMoment();
    h.srttMicros = srttMicros;
    h.flags = flags;
    std::vector<uint8_t> out(h.length);
    h.write(out.data());
    memcpy(out.data() + trel::kDataHeaderSize, payload.data(), payload.size());
    return out;
}

inline std::string drain(evbuffer *b) {
    std::string s(evbuffer_get_length(b), '\0');
    evbuffer_remove(b, &s[0], s.size());
    return s;
}

// Every message a transmission hands to its output, in order.
struct Capture {
    std::vector<std::vector<uint8_t>> messages;

    trel::Transmission::Output output() {
        return [this](evbuffer *b) {
            std::vector<uint8_t> m(evbuffer_get_length(b));
            evbuffer_copyout(b, m.data(), m.size());
            messages.push_back(std::move(m));
            return 0;
        };
    }
    std::vector<trel::TrelFeedback> feedbacks() const {
        std::vector<trel::TrelFeedback> out;
        for (const auto &m : messages) {
            trel::TrelFeedback fb;
            if (fb.decode(m.data(), m.size())) out.push_back(fb);
        }
        return out;
    }
    std::vector<trel::TrelDataHeader> data() const {
        std::vector<trel::TrelDataHeader> out;
        for (const auto &m : messages) {
            trel::TrelDataHeader h;
            if (h.read(m.data(), m.size())) out.push_back(h);
        }
        return out;
    }
    int resets() const {
        int n = 0;
        for (const auto &m : messages)
            if (m.size() == 4 && memcmp(m.data(), trel::kResetMessage, 4) == 0) ++n;
        return n;
    }
};

// Received and missing runs of a vector, expanded to one flag per sequence number.
inline std::vector<bool> expand(const std::vector<uint8_t> &vector) {
    std::vector<bool> out;
    bool received = true;
    for (uint8_t run : vector) {
        out.insert(out.end(), run, received);
        received = !received;
    }
    return out;
}

// A UDP socket bound on loopback with room for a whole window in flight.
inline int udpSocket(sockaddr_in *bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    // Room for a whole window in flight on a busy machine.
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    *bound = a;
    return fd;
}

// How the relay treats datagrams.
struct Profile {
    const char *name;
    unsigned seed;
    double loss;       // per datagram and direction
    double duplicate;  // share sent twice
    int maxDelayMs;    // uniform extra delay, so later datagrams overtake earlier ones
    bool blackHoleB;   // nothing from B gets through
};

// The relay: one socket faces each end; what comes in on one leaves on the other.
class Shim {
  public:
    Shim(event_base *base, const Profile &p) : base_(base), profile_(p), rng_(p.seed) {
        fdA_ = udpSocket(&addrA_);
        fdB_ = udpSocket(&addrB_);
        evA_ = event_new(base, fdA_, EV_READ | EV_PERSIST, &Shim::onRead, this);
        evB_ = event_new(base, fdB_, EV_READ | EV_PERSIST, &Shim::onRead, this);
        event_add(evA_, nullptr);
        event_add(evB_, nullptr);
    }
    ~Shim() {
        event_free(evA_);
        event_free(evB_);
        for (auto *h : inFlight_) {
            event_free(h->ev);
            delete h;
        }
        close(fdA_);
        close(fdB_);
    }
    void setEnds(const sockaddr_in &a, const sockaddr_in &b) {
        endA_ = a;
        endB_ = b;
    }
    const sockaddr_in &faceA() const { return addrA_; }
    const sockaddr_in &faceB() const { return addrB_; }
    size_t largest() const { return largest_; }
    size_t forwarded() const { return forwarded_; }

  private:
    struct Held {
        Shim *shim;
        bool toB;
        std::vector<uint8_t> bytes;
        event *ev;
    };
    static void onRead(int fd, short, void *arg) {
        auto *s = static_cast<Shim *>(arg);
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            s->relay(fd == s->fdA_, buf, static_cast<size_t>(n));
        }
    }
    void relay(bool toB, const uint8_t *data, size_t n) {
        largest_ = std::max(largest_, n);
        std::uniform_real_distribution<double> u(0, 1);
        if (!toB && profile_.blackHoleB) return;
        if (u(rng_) < profile_.loss) return;
        const int copies = u(rng_) < profile_.duplicate ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            auto *h = new Held{this, toB, std::vector<uint8_t>(data, data + n), nullptr};
            h->ev = event_new(base_, -1, 0, &Shim::onDue, h);
            const int us = profile_.maxDelayMs > 0
                               ? std::uniform_int_distribution<int>(0, profile_.maxDelayMs * 1000)(rng_)
                               : 0;
            timeval tv{0, us};
            event_add(h->ev, &tv);
            inFlight_.insert(h);
        }
    }
    static void onDue(int, short, void *arg) {
        auto *h = static_cast<Held *>(arg);
        Shim *s = h->shim;
        const sockaddr_in &to = h->toB ? s->endB_ : s->endA_;
        const int fd = h->toB ? s->fdB_ : s->fdA_;
        sendto(fd, h->bytes.data(), h->bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        ++s->forwarded_;
        s->inFlight_.erase(h);
        event_free(h->ev);
        delete h;
    }

    event_base *base_;
    Profile profile_;
    std::mt19937 rng_;
    int fdA_, fdB_;
    sockaddr_in addrA_{}, addrB_{}, endA_{}, endB_{};
    event *evA_, *evB_;
    std::set<Held *> inFlight_;
    size_t largest_ = 0;
    size_t forwarded_ = 0;
};

// Seeded bytes: both ends of a test make the same ones.
inline std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace trel_test

#endif  // P2P_TREL_TEST_SUPPORT_H_
