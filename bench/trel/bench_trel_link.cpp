// Message round trips over a simulated link: 1000 small messages, one every
// 20 ms, each echoed by the peer; the link drops a share of datagrams and
// delays each one by a uniform random time; each direction is either an
// ordered pipe or lets later datagrams overtake earlier ones.
// Prints mean and max round trip and datagrams put on the link, as ratios to
// the reference figures measured on this machine for the same scenario.
#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "trel/transmission.h"

namespace trel = p2p::net::trel;

namespace {

constexpr int kMessages = 1000;
constexpr int kIntervalMs = 20;
// Reference: fast mode of the comparison transport on the same scenario.
constexpr double kRefMeanMs = 135, kRefMaxMs = 392, kRefDatagrams = 1330;

struct Link {
    event_base *base;
    std::mt19937 rng;
    double loss;                // per direction
    double minDelay, maxDelay;  // one way, seconds
    bool ordered;               // each direction a first-in first-out pipe
    uint64_t datagrams[2] = {0, 0};
    double lastDue[2] = {0, 0};

    struct Held {
        trel::Transmission *to;
        std::vector<uint8_t> bytes;
        event *ev;
        std::set<Held *> *owner;
    };
    std::set<Held *> held;

    int put(int side, trel::Transmission *to, evbuffer *b) {
        ++datagrams[side];
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng) < loss) return 0;
        const double t = trel::now();
        double due = t + minDelay + (maxDelay - minDelay) * u(rng);
        if (ordered) due = std::max(due, lastDue[side]);
        lastDue[side] = std::max(lastDue[side], due);
        const double d = due - t;
        auto *h = new Held{to, std::vector<uint8_t>(evbuffer_get_length(b)), nullptr, &held};
        evbuffer_copyout(b, h->bytes.data(), h->bytes.size());
        h->ev = event_new(base, -1, 0, &Link::due, h);
        timeval tv{0, static_cast<suseconds_t>(d * 1e6)};
        event_add(h->ev, &tv);
        held.insert(h);
        return 0;
    }
    static void due(int, short, void *arg) {
        auto *h = static_cast<Held *>(arg);
        h->owner->erase(h);
        event_free(h->ev);
        h->to->recv(h->bytes.data(), h->bytes.size());
        delete h;
    }
    ~Link() {
        for (auto *h : held) {
            event_free(h->ev);
            delete h;
        }
    }
};

struct Result {
    double meanMs, maxMs;
    uint64_t datagramsA, datagramsB;
    int echoed;
};

Result run(double loss, bool ordered, double rttMin, double rttMax, unsigned seed) {
    event_base *base = event_base_new();
    trel::NetStat stat;
    trel::kStat = &stat;
    Link link{base, std::mt19937(seed), loss, rttMin / 2, rttMax / 2, ordered, {0, 0}, {0, 0}, {}};
    trel::Transmission *a = trel::Transmission::create();
    trel::Transmission *b = trel::Transmission::create();
    a->setBase(base);
    b->setBase(base);
    a->setOutput([&](evbuffer *x) { return link.put(0, b, x); });
    b->setOutput([&](evbuffer *x) { return link.put(1, a, x); });
    a->prepare();
    b->prepare();
    a->sender()->start();
    b->sender()->start();

    std::vector<double> sentAt(kMessages, 0), rtt;
    // B echoes every whole 8-byte message.
    b->on("readable", [&](trel::Transmission *t) {
        evbuffer *r = t->readBuffer();
        const size_t whole = evbuffer_get_length(r) / 8 * 8;
        if (whole == 0) return;
        evbuffer *out = evbuffer_new();
        evbuffer_remove_buffer(r, out, whole);
        t->write(out);
        evbuffer_free(out);
    });
    a->on("readable", [&](trel::Transmission *t) {
        evbuffer *r = t->readBuffer();
        uint8_t m[8];
        while (evbuffer_get_length(r) >= 8) {
            evbuffer_remove(r, m, 8);
            uint32_t idx;
            memcpy(&idx, m, 4);
            if (idx < sentAt.size()) rtt.push_back(trel::now() - sentAt[idx]);
        }
        if (rtt.size() == kMessages) event_base_loopbreak(base);
    });
    struct Tick {
        trel::Transmission *a;
        std::vector<double> *sentAt;
        uint32_t next = 0;
        event *ev = nullptr;
    } tick{a, &sentAt};
    tick.ev = event_new(
        base, -1, EV_PERSIST,
        [](int, short, void *arg) {
            auto *t = static_cast<Tick *>(arg);
            if (t->next >= kMessages) return;
            uint8_t m[8] = {};
            memcpy(m, &t->next, 4);
            (*t->sentAt)[t->next] = trel::now();
            evbuffer *b = evbuffer_new();
            evbuffer_add(b, m, 8);
            t->a->write(b);
            evbuffer_free(b);
            ++t->next;
        },
        &tick);
    timeval iv{0, kIntervalMs * 1000};
    event_add(tick.ev, &iv);
    timeval limit{kMessages * kIntervalMs / 1000 + 60, 0};
    event_base_loopexit(base, &limit);
    event_base_dispatch(base);
    event_free(tick.ev);

    Result res{};
    res.echoed = static_cast<int>(rtt.size());
    double sum = 0;
    for (double r : rtt) {
        sum += r;
        res.maxMs = std::max(res.maxMs, r * 1000);
    }
    res.meanMs = rtt.empty() ? 0 : sum / rtt.size() * 1000;
    res.datagramsA = link.datagrams[0];
    res.datagramsB = link.datagrams[1];
    delete a;
    delete b;
    trel::kStat = nullptr;
    event_base_free(base);
    return res;
}

}  // namespace

int main() {
    trel::setMTU(1200);
    struct Scenario {
        const char *name;
        double loss;
        bool ordered;
    } scenarios[] = {
        {"ordered link, no loss (baseline of the link)", 0.0, true},
        {"ordered link, 10% round-trip loss (5% each way)", 0.05, true},
        {"ordered link, 10% loss each way", 0.10, true},
        {"reordering link, 10% round-trip loss (5% each way)", 0.05, false},
    };
    printf("1000 messages of 8 bytes every 20 ms, echoed; RTT uniform 60-125 ms\n");
    printf("reference (same scenario, fast mode): mean %.0f ms, max %.0f ms, %.0f datagrams\n", kRefMeanMs,
           kRefMaxMs, kRefDatagrams);
    for (const auto &s : scenarios) {
        const Result r = run(s.loss, s.ordered, 0.060, 0.125, 20251219);
        printf("%s: echoed %d/%d\n", s.name, r.echoed, kMessages);
        printf("  mean RTT / reference      %.2f\n", r.meanMs / kRefMeanMs);
        printf("  max RTT / reference       %.2f\n", r.maxMs / kRefMaxMs);
        printf("  datagrams sent by the sending side / reference  %.2f\n", r.datagramsA / kRefDatagrams);
        printf("  datagrams sent by both sides / reference        %.2f\n",
               (r.datagramsA + r.datagramsB) / kRefDatagrams);
    }
    return 0;
}
