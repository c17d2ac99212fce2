// Message round trips over a simulated link: 1000 small messages, one every
// 20 ms, each echoed by the peer; the link drops a share of datagrams and
// delays each one by a uniform random time; each direction is either an
// ordered pipe or lets later datagrams overtake earlier ones.
// Prints mean and max round trip and datagrams put on the link, as ratios to
// the reference figures measured on this machine for the same scenario; with
// --breakdown also where the round trips go, per class of message.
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
// Where each message's round trip goes: per message and direction, the first
// transmission, the transmissions dropped before the first copy arrived, that
// arrival and the delivery in order. Datagrams are classified as they are put
// on the link (first sends, repairs, feedback, probes).
struct Trace {
    struct Leg {
        double tx = 0, arrive = 0, deliver = 0;
        int drops = 0;
    };
    std::vector<double> wrote;
    std::vector<Leg> leg[2];  // 0: message A->B, 1: echo B->A
    std::set<uint32_t> indexes[2];
    uint64_t firsts[2] = {0, 0}, repairs[2] = {0, 0}, feedback[2] = {0, 0}, probes[2] = {0, 0};
    uint64_t nacksDropped[2] = {0, 0};
    double lateSum = 0;  // link timers firing after the drawn time
    uint64_t lateCount = 0;

    Trace() : wrote(kMessages, 0) {
        leg[0].resize(kMessages);
        leg[1].resize(kMessages);
    }
    // Calls f(message) for each whole 8-byte message in a data datagram.
    template <class F>
    static void messages(const std::vector<uint8_t> &d, F f) {
        if (d.size() < trel::kDataHeaderSize || d[1] != 0x01) return;
        const size_t n = d.size() - trel::kDataHeaderSize;
        if (n % 8 != 0) return;
        for (size_t o = trel::kDataHeaderSize; o < d.size(); o += 8) {
            uint32_t m;
            memcpy(&m, d.data() + o, 4);
            if (m < kMessages) f(m);
        }
    }
    void put(int side, const std::vector<uint8_t> &d, bool dropped, double t) {
        if (d.size() < 2) return;
        if (d[1] == 0x02) {
            ++feedback[side];
            trel::TrelFeedback fb;
            if (dropped && fb.decode(d.data(), d.size()) && fb.vector.size() > 1) ++nacksDropped[side];
            return;
        }
        if (d[1] != 0x01 || d.size() < trel::kDataHeaderSize) return;
        if (d[36] & 0x02) {
            ++probes[side];
            return;
        }
        const uint32_t index = trel::get32(d.data() + 8);
        if (indexes[side].insert(index).second)
            ++firsts[side];
        else
            ++repairs[side];
        messages(d, [&](uint32_t m) {
            Leg &l = leg[side][m];
            if (l.tx == 0) l.tx = t;
            if (dropped && l.arrive == 0) ++l.drops;
        });
    }
    void arrive(int side, const std::vector<uint8_t> &d, double t, double due) {
        lateSum += t - due;
        ++lateCount;
        messages(d, [&](uint32_t m) {
            if (leg[side][m].arrive == 0) leg[side][m].arrive = t;
        });
    }
    void print() const {
        // Classes by what the message itself met; "blocked" are clean
        // messages that waited in order behind an earlier loss.
        const char *names[] = {"clean", "blocked behind a loss", "lost once A->B",
                               "lost once on the echo path", "lost more than once"};
        double sum[5][6] = {}, total = 0, worst = 0, worstPart[6] = {};
        int count[5] = {}, worstMessage = -1, worstDrops[2] = {0, 0};
        for (int m = 0; m < kMessages; ++m) {
            const Leg &a = leg[0][m], &b = leg[1][m];
            if (b.deliver == 0) continue;
            const double part[6] = {a.tx - wrote[m],  a.arrive - a.tx, a.deliver - a.arrive,
                                    b.tx - a.deliver, b.arrive - b.tx, b.deliver - b.arrive};
            const int drops = a.drops + b.drops;
            const bool held = part[2] > 0.001 || part[5] > 0.001;
            const int c = drops > 1 ? 4 : a.drops == 1 ? 2 : b.drops == 1 ? 3 : held ? 1 : 0;
            ++count[c];
            for (int k = 0; k < 6; ++k) sum[c][k] += part[k];
            total += b.deliver - wrote[m];
            if (b.deliver - wrote[m] > worst) {
                worst = b.deliver - wrote[m];
                worstMessage = m;
                std::copy(part, part + 6, worstPart);
                worstDrops[0] = a.drops;
                worstDrops[1] = b.drops;
            }
        }
        printf(
            "  share of the mean by class (messages; mean ms of: A wait, A->B, B in order, B wait, B->A, A "
            "in "
            "order)\n");
        for (int c = 0; c < 5; ++c) {
            double s = 0;
            for (double v : sum[c]) s += v;
            printf("    %-28s %4d  %.3f  (", names[c], count[c], total > 0 ? s / total : 0);
            for (int k = 0; k < 6; ++k)
                printf("%s%.1f", k ? " " : "", count[c] ? sum[c][k] / count[c] * 1000 : 0);
            printf(")\n");
        }
        printf("  longest: message %d, drops %d and %d (", worstMessage, worstDrops[0], worstDrops[1]);
        for (int k = 0; k < 6; ++k) printf("%s%.1f", k ? " " : "", worstPart[k] * 1000);
        printf(")\n");
        printf("  link delivers %.2f ms after the drawn time on average\n",
               lateCount ? lateSum / lateCount * 1000 : 0);
        for (int side = 0; side < 2; ++side)
            printf(
                "  %s: first sends %llu, repairs %llu, feedback %llu (naming a gap, dropped: %llu), probes "
                "%llu\n",
                side == 0 ? "A" : "B", (unsigned long long)firsts[side], (unsigned long long)repairs[side],
                (unsigned long long)feedback[side], (unsigned long long)nacksDropped[side],
                (unsigned long long)probes[side]);
    }
};

struct Link {
    event_base *base;
    std::mt19937 rng;
    double loss;                // per direction
    double minDelay, maxDelay;  // one way, seconds
    bool ordered;
    uint64_t datagrams[2] = {0, 0};
    Trace *trace = nullptr;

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
        const double t = trel::now();
        std::vector<uint8_t> bytes(evbuffer_get_length(b));
        evbuffer_copyout(b, bytes.data(), bytes.size());
        const bool dropped = u(rng) < loss;
        if (trace) trace->put(side, bytes, dropped, t);
        if (dropped) return 0;
        double due = t + minDelay + (maxDelay - minDelay) * u(rng);
        auto *h = new Held{this, side, due, to, std::move(bytes), nullptr};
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
            if (l->trace) l->trace->arrive(h->side, h->bytes, trel::now(), h->due);
            h->to->recv(h->bytes.data(), h->bytes.size());
            delete h;
        }
        if (!q.empty()) l->armPipe(pa->side);
    }
    static void looseDue(int, short, void *arg) {
        auto *h = static_cast<Held *>(arg);
        h->link->loose.erase(h);
        event_free(h->ev);
        if (h->link->trace) h->link->trace->arrive(h->side, h->bytes, trel::now(), h->due);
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

Result run(double loss, bool ordered, double rttMin, double rttMax, unsigned seed, bool breakdown) {
    // The link's delays are the scenario's: timers at millisecond granularity
    // would add up to a millisecond to every leg of every round trip.
    event_config *cfg = event_config_new();
    event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    trel::NetStat stat;
    trel::kStat = &stat;
    Link link(base, seed, loss, rttMin / 2, rttMax / 2, ordered);
    Trace trace;
    if (breakdown) link.trace = &trace;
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
        if (breakdown) {
            std::vector<uint8_t> in(whole);
            evbuffer_copyout(r, in.data(), whole);
            for (size_t o = 0; o < whole; o += 8) {
                uint32_t idx;
                memcpy(&idx, in.data() + o, 4);
                if (idx < kMessages) trace.leg[0][idx].deliver = trel::now();
            }
        }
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
            if (idx >= sentAt.size()) continue;
            rtt.push_back(trel::now() - sentAt[idx]);
            trace.leg[1][idx].deliver = trel::now();
            trace.wrote[idx] = sentAt[idx];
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
    if (breakdown) trace.print();
    delete a;
    delete b;
    trel::kStat = nullptr;
    event_base_free(base);
    return res;
}

}  // namespace

int main(int argc, char **argv) {
    // --breakdown: where the round trips go, per class of message.
    const bool breakdown = argc > 1 && strcmp(argv[1], "--breakdown") == 0;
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
        printf("%s\n", s.name);
        fflush(stdout);
        const Result r = run(s.loss, s.ordered, 0.060, 0.125, 20251219, breakdown);
        printf("  echoed %d/%d\n", r.echoed, kMessages);
        printf("  mean RTT / reference      %.2f\n", r.meanMs / kRefMeanMs);
        printf("  max RTT / reference       %.2f\n", r.maxMs / kRefMaxMs);
        printf("  datagrams sent by the sending side / reference  %.2f\n", r.datagramsA / kRefDatagrams);
        printf("  datagrams sent by both sides / reference        %.2f\n",
               (r.datagramsA + r.datagramsB) / kRefDatagrams);
    }
    return 0;
}
