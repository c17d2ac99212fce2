// Shared pieces of the reliable-UDP tests: an event loop that runs until a
// condition holds, crafted data datagrams and a capture of what a
// transmission sends.
#ifndef P2P_TREL_TEST_SUPPORT_H_
#define P2P_TREL_TEST_SUPPORT_H_

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstring>
#include <functional>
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
                                         uint32_t srttMicros = 10000000) {
    trel::TrelDataHeader h;
    h.length = static_cast<uint16_t>(trel::kDataHeaderSize + payload.size());
    h.sequence = seq;
    h.index = index;
    h.ackBase = ackBase;
    h.tick = tick;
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

}  // namespace trel_test

#endif  // P2P_TREL_TEST_SUPPORT_H_
