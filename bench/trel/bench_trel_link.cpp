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
#include <deque>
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

// Loss is drawn per datagram and per direction; the reference scenario's 10%
// is a round-trip figure, so each direction drops 5%. Each direction delays a
// datagram by half of a round trip drawn uniformly from the range. An ordered
// direction is a first-in first-out pipe: a datagram leaves no earlier than
// the one before it, as in the reference's simulator. That order is kept by
// one queue per direction: separate timers with equal due times may fire in
// any order.
struct Link {
    event_base *base;
    std::mt19937 rng;
    double loss;                // per direction
    double minDelay, maxDelay;  // one way, seconds
    bool ordered;
    uint64_t datagrams[2] = {0, 0};

    Link(event_base *b, unsigned seed, double lossShare, double minOneWay, double maxOneWay, bool fifo)
        : base(b), rng(seed), loss(lossShare), minDelay(minOneWay), maxDelay(maxOneWay), ordered(fifo) {}

    struct Held {
        Link *link;
        int side;
        double due;
        trel::Transmission *to;
        std::vector<uint8_t> bytes;
        event *ev;  // unordered directions only
    };
    std::deque<Held *> pipe[2];
    event *pipeTimer[2] = {nullptr, nullptr};
    std::set<Held *> loose;

    static timeval after(double seconds) {
        if (seconds < 0) seconds = 0;
        timeval tv;
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
        return tv;
    }

    int put(int side, trel::Transmission *to, evbuffer *b) {
        ++datagrams[side];
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng) < loss) return 0;
        const double t = trel::now();
        double due = t + minDelay + (maxDelay - minDelay) * u(rng);
        auto *h = new Held{this, side, due, to, std::vector<uint8_t>(evbuffer_get_length(b)), nullptr};
        evbuffer_copyout(b, h->bytes.data(), h->bytes.size());
        if (ordered) {
            if (!pipe[side].empty()) h->due = std::max(h->due, pipe[side].back()->due);
            pipe[side].push_back(h);
            if (pipe[side].size() == 1) armPipe(side);
            return 0;
        }
        h->ev = event_new(base, -1, 0, &Link::looseDue, h);
        const timeval tv = after(h->due - t);
        event_add(h->ev, &tv);
        loose.insert(h);
        return 0;
    }
    void armPipe(int side) {
        if (!pipeTimer[side]) pipeTimer[side] = event_new(base, -1, 0, &Link::pipeDue, &pipeArg[side]);
        const timeval tv = after(pipe[side].front()->due - trel::now());
        event_add(pipeTimer[side], &tv);
    }
    struct PipeArg {
        Link *link;
        int side;
    } pipeArg[2] = {{this, 0}, {this, 1}};
    static void pipeDue(int, short, void *arg) {
        auto *pa = static_cast<PipeArg *>(arg);
        Link *l = pa->link;
        auto &q = l->pipe[pa->side];
        while (!q.empty() && q.front()->due <= trel::now()) {
            Held *h = q.front();
            q.pop_front();
            h->to->recv(h->bytes.data(), h->bytes.size());
            delete h;
        }
        if (!q.empty()) l->armPipe(pa->side);
    }
    static void looseDue(int, short, void *arg) {
        auto *h = static_cast<Held *>(arg);
        h->link->loose.erase(h);
        event_free(h->ev);
        h->to->recv(h->bytes.data(), h->bytes.size());
        delete h;
    }
    ~Link() {
        for (int side = 0; side < 2; ++side) {
            for (auto *h : pipe[side]) delete h;
            if (pipeTimer[side]) event_free(pipeTimer[side]);
        }
        for (auto *h : loose) {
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
    Link link(base, seed, loss, rttMin / 2, rttMax / 2, ordered);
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
        {"ordered link, 10% round-trip loss (5% each way): the reference scenario", 0.05, true},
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
