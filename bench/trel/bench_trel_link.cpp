// Message round trips of the reliable-UDP transport over a simulated link:
// MSGS messages of SIZE bytes, one every INTERVAL ms, each echoed by the peer.
// The link is the one run_link.py's reference runs on: each direction drops
// LOSS datagrams of every 100 (drawn without replacement from 100 slots), delays
// each by half of a round trip drawn in whole milliseconds from RTTMIN-RTTMAX,
// and is first in, first out (a datagram arrives no earlier than the one before
// it). Prints one line in the reference's format (round trips, datagrams and
// bytes put on the link by each side); with --breakdown also where the round
// trips go, per class of message. Every echo is checked against what was sent.
//
//   bench_trel_link SEED [loss=5 rttmin=60 rttmax=125 msgs=1000 size=8 interval=20 pingpong=0]
//                   [--breakdown]
// pingpong=1 writes each message once the previous one came back (requests and
// answers): every datagram is then the last one in flight.
#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "trel/transmission.h"

namespace trel = p2p::net::trel;

namespace {

struct Config {
    int loss = 5, rttmin = 60, rttmax = 125, msgs = 1000, size = 8, interval = 20;
    bool pingpong = false;  // the next message once the previous came back
};

// Message m: its index, then bytes that depend on index and position.
void fill(uint8_t *p, size_t size, uint32_t m) {
    memcpy(p, &m, 4);
    for (size_t i = 4; i < size; ++i) p[i] = static_cast<uint8_t>(i * 31 + m);
}

bool intact(const uint8_t *p, size_t size, uint32_t *m) {
    memcpy(m, p, 4);
    for (size_t i = 4; i < size; ++i)
        if (p[i] != static_cast<uint8_t>(i * 31 + *m)) return false;
    return true;
}

// Where each message's round trip goes: per message and direction, the first
// transmission, the transmissions dropped before the first copy arrived, that
// arrival and the delivery in order. Datagrams are classified as they are put
// on the link (first sends, repairs, feedback, probes). Only datagrams that
// carry whole messages are attributed to messages.
struct Trace {
    struct Leg {
        double tx = 0, arrive = 0, deliver = 0;
        int drops = 0;
        std::vector<std::pair<double, bool>> txs;  // every transmission: when, dropped
    };
    size_t size;
    std::vector<double> wrote;
    std::vector<Leg> leg[2];  // 0: message A->B, 1: echo B->A
    std::set<uint32_t> indexes[2];
    uint64_t firsts[2] = {0, 0}, repairs[2] = {0, 0}, feedback[2] = {0, 0}, probes[2] = {0, 0};
    uint64_t nacksDropped[2] = {0, 0};

    Trace(int msgs, size_t messageSize) : size(messageSize), wrote(static_cast<size_t>(msgs), 0) {
        leg[0].resize(wrote.size());
        leg[1].resize(wrote.size());
    }
    template <class F>
    void messages(const std::vector<uint8_t> &d, F f) const {
        if (d.size() < trel::kDataHeaderSize || d[1] != trel::kTypeData) return;
        const size_t n = d.size() - trel::kDataHeaderSize;
        if (n % size != 0) return;
        for (size_t o = trel::kDataHeaderSize; o < d.size(); o += size) {
            uint32_t m;
            memcpy(&m, d.data() + o, 4);
            if (m < wrote.size()) f(m);
        }
    }
    struct Feedback {
        double t;
        int side;
        bool dropped, nack;  // nack: names a missing sequence number
    };
    std::vector<Feedback> fbs;
    void put(int side, const std::vector<uint8_t> &d, bool dropped, double t) {
        if (d.size() < 2) return;
        if (d[1] == trel::kTypeFeedback) {
            ++feedback[side];
            trel::TrelFeedback fb;
            if (!fb.decode(d.data(), d.size())) return;
            fbs.push_back(Feedback{t, side, dropped, fb.vector.size() > 1});
            if (dropped && fb.vector.size() > 1) ++nacksDropped[side];
            return;
        }
        if (d[1] != trel::kTypeData || d.size() < trel::kDataHeaderSize) return;
        if (d[36] & trel::kFlagProbe) {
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
            l.txs.emplace_back(t, dropped);
        });
    }
    void arrive(int side, const std::vector<uint8_t> &d, double t) {
        messages(d, [&](uint32_t m) {
            if (leg[side][m].arrive == 0) leg[side][m].arrive = t;
        });
    }
    void print() const {
        // Classes by what the message itself met; "blocked" are clean
        // messages that waited in order behind an earlier loss.
        const char *names[] = {"clean", "blocked behind a loss", "lost once A->B",
                               "lost once on the echo path", "lost more than once"};
        double sum[5][6] = {}, total = 0;
        int count[5] = {};
        struct Worst {
            double rtt;
            int m;
            double part[6];
            int drops[2];
        };
        std::vector<Worst> worst;
        for (size_t m = 0; m < wrote.size(); ++m) {
            const Leg &a = leg[0][m], &b = leg[1][m];
            if (b.deliver == 0 || a.tx == 0 || b.tx == 0) continue;
            const double part[6] = {a.tx - wrote[m],  a.arrive - a.tx, a.deliver - a.arrive,
                                    b.tx - a.deliver, b.arrive - b.tx, b.deliver - b.arrive};
            const int drops = a.drops + b.drops;
            const bool held = part[2] > 0.001 || part[5] > 0.001;
            const int c = drops > 1 ? 4 : a.drops == 1 ? 2 : b.drops == 1 ? 3 : held ? 1 : 0;
            ++count[c];
            for (int k = 0; k < 6; ++k) sum[c][k] += part[k];
            total += b.deliver - wrote[m];
            Worst w{b.deliver - wrote[m], static_cast<int>(m), {}, {a.drops, b.drops}};
            std::copy(part, part + 6, w.part);
            worst.push_back(w);
        }
        printf(
            "  share of the mean by class (messages; mean ms of: A wait, A->B, B in order, B wait, B->A, "
            "A in order)\n");
        for (int c = 0; c < 5; ++c) {
            double s = 0;
            for (double v : sum[c]) s += v;
            printf("    %-28s %4d  %.3f  (", names[c], count[c], total > 0 ? s / total : 0);
            for (int k = 0; k < 6; ++k)
                printf("%s%.1f", k ? " " : "", count[c] ? sum[c][k] / count[c] * 1000 : 0);
            printf(")\n");
        }
        std::sort(worst.begin(), worst.end(), [](const Worst &x, const Worst &y) { return x.rtt > y.rtt; });
        for (size_t i = 0; i < std::min<size_t>(5, worst.size()); ++i) {
            const Worst &w = worst[i];
            printf("  longest %zu: message %d, %.1f ms, drops %d and %d (", i + 1, w.m, w.rtt * 1000,
                   w.drops[0], w.drops[1]);
            for (int k = 0; k < 6; ++k) printf("%s%.1f", k ? " " : "", w.part[k] * 1000);
            printf(")\n");
            // Its transmissions and the feedback meanwhile, in ms after it was
            // written; X: dropped, n: names a gap.
            for (int sd = 0; sd < 2; ++sd) {
                printf("     %s sends it:", sd ? "B" : "A");
                for (const auto &x : leg[sd][w.m].txs)
                    printf(" %.0f%s", (x.first - wrote[w.m]) * 1000, x.second ? "X" : "");
                printf("\n");
            }
            printf("     feedback:");
            for (const auto &f : fbs)
                if (f.t >= wrote[w.m] && f.t <= wrote[w.m] + w.rtt)
                    printf(" %s%.0f%s%s", f.side ? "B" : "A", (f.t - wrote[w.m]) * 1000, f.dropped ? "X" : "",
                           f.nack ? "n" : "");
            printf("\n");
        }
        for (int side = 0; side < 2; ++side)
            printf(
                "  %s: first sends %llu, repairs %llu, feedback %llu (naming a gap, dropped: %llu), probes "
                "%llu\n",
                side == 0 ? "A" : "B", (unsigned long long)firsts[side], (unsigned long long)repairs[side],
                (unsigned long long)feedback[side], (unsigned long long)nacksDropped[side],
                (unsigned long long)probes[side]);
    }
};

// Drops LOSS of every 100 datagrams of a direction: 100 slots drawn without
// replacement, refilled when empty.
struct Slots {
    std::minstd_rand *rng = nullptr;
    std::vector<int> left;
    int draw() {
        if (left.empty())
            for (int i = 0; i < 100; ++i) left.push_back(i);
        const size_t i = (*rng)() % left.size();
        const int x = left[i];
        left[i] = left.back();
        left.pop_back();
        return x;
    }
};

struct Link {
    event_base *base;
    Config cfg;
    std::minstd_rand rng;
    Slots slots[2];
    struct Held {
        double due;
        std::vector<uint8_t> bytes;
    };
    std::deque<Held> pipe[2];
    event *timer[2] = {nullptr, nullptr};
    uint64_t datagrams[2] = {0, 0}, bytes[2] = {0, 0};
    trel::Transmission *to[2] = {nullptr, nullptr};
    Trace *trace = nullptr;
    struct Arg {
        Link *link;
        int side;
    } args[2] = {{this, 0}, {this, 1}};

    Link(event_base *b, const Config &c, unsigned seed) : base(b), cfg(c), rng(seed) {
        for (int d = 0; d < 2; ++d) {
            slots[d].rng = &rng;
            timer[d] = event_new(base, -1, 0, &Link::due, &args[d]);
        }
    }
    ~Link() {
        for (int d = 0; d < 2; ++d) event_free(timer[d]);
    }
    int put(int side, evbuffer *b) {
        std::vector<uint8_t> data(evbuffer_get_length(b));
        evbuffer_copyout(b, data.data(), data.size());
        ++datagrams[side];
        bytes[side] += data.size();
        const double t = trel::now();
        const bool dropped = slots[side].draw() < cfg.loss;
        if (trace) trace->put(side, data, dropped, t);
        if (dropped) return 0;
        int delay = cfg.rttmin / 2;
        if (cfg.rttmax / 2 > cfg.rttmin / 2)
            delay += static_cast<int>(rng() % static_cast<unsigned>(cfg.rttmax / 2 - cfg.rttmin / 2));
        double at = t + delay / 1000.0;
        if (!pipe[side].empty()) at = std::max(at, pipe[side].back().due);
        pipe[side].push_back(Held{at, std::move(data)});
        if (pipe[side].size() == 1) arm(side);
        return 0;
    }
    void arm(int side) {
        double s = pipe[side].front().due - trel::now();
        if (s < 0) s = 0;
        timeval tv{static_cast<time_t>(s),
                   static_cast<suseconds_t>((s - static_cast<double>(static_cast<time_t>(s))) * 1e6)};
        event_add(timer[side], &tv);
    }
    static void due(int, short, void *arg) {
        auto *a = static_cast<Arg *>(arg);
        Link *l = a->link;
        auto &q = l->pipe[a->side];
        while (!q.empty() && q.front().due <= trel::now()) {
            Held h = std::move(q.front());
            q.pop_front();
            if (l->trace) l->trace->arrive(a->side, h.bytes, trel::now());
            l->to[a->side]->recv(h.bytes.data(), h.bytes.size());
        }
        if (!q.empty()) l->arm(a->side);
    }
};

struct Result {
    int echoed = 0, damaged = 0;
    double meanMs = 0, maxMs = 0;
};

Result run(const Config &cfg, unsigned seed, bool breakdown, Link **linkOut, event_base *base) {
    trel::NetStat stat;
    trel::kStat = &stat;
    const size_t S = static_cast<size_t>(std::max(cfg.size, 8));
    auto *link = new Link(base, cfg, seed);
    *linkOut = link;
    Trace trace(cfg.msgs, S);
    if (breakdown) link->trace = &trace;
    trel::Transmission *a = trel::Transmission::create();
    trel::Transmission *b = trel::Transmission::create();
    link->to[0] = b;
    link->to[1] = a;
    a->setBase(base);
    b->setBase(base);
    a->setOutput([link](evbuffer *x) { return link->put(0, x); });
    b->setOutput([link](evbuffer *x) { return link->put(1, x); });
    a->prepare();
    b->prepare();
    a->sender()->start();
    b->sender()->start();

    Result res;
    std::vector<double> sentAt(static_cast<size_t>(cfg.msgs), 0);
    std::vector<bool> seen(sentAt.size(), false);
    double sum = 0;
    std::function<void()> writeNext;
    // B echoes every whole message.
    b->on("readable", [&](trel::Transmission *t) {
        evbuffer *r = t->readBuffer();
        const size_t whole = evbuffer_get_length(r) / S * S;
        if (whole == 0) return;
        if (breakdown) {
            std::vector<uint8_t> in(whole);
            evbuffer_copyout(r, in.data(), whole);
            for (size_t o = 0; o < whole; o += S) {
                uint32_t idx;
                memcpy(&idx, in.data() + o, 4);
                if (idx < sentAt.size()) trace.leg[0][idx].deliver = trel::now();
            }
        }
        evbuffer *out = evbuffer_new();
        evbuffer_remove_buffer(r, out, whole);
        t->write(out);
        evbuffer_free(out);
    });
    a->on("readable", [&](trel::Transmission *t) {
        evbuffer *r = t->readBuffer();
        std::vector<uint8_t> m(S);
        while (evbuffer_get_length(r) >= S) {
            evbuffer_remove(r, m.data(), S);
            uint32_t idx;
            if (!intact(m.data(), S, &idx) || idx >= sentAt.size() || seen[idx]) {
                ++res.damaged;
                continue;
            }
            seen[idx] = true;
            const double rtt = (trel::now() - sentAt[idx]) * 1000;
            sum += rtt;
            res.maxMs = std::max(res.maxMs, rtt);
            ++res.echoed;
            trace.leg[1][idx].deliver = trel::now();
            trace.wrote[idx] = sentAt[idx];
        }
        if (res.echoed == cfg.msgs) event_base_loopbreak(base);
        if (cfg.pingpong) writeNext();
    });
    struct Tick {
        trel::Transmission *a;
        std::vector<double> *sentAt;
        size_t size;
        uint32_t next = 0;
        void write() {
            if (next >= sentAt->size()) return;
            std::vector<uint8_t> m(size);
            fill(m.data(), m.size(), next);
            (*sentAt)[next] = trel::now();
            evbuffer *x = evbuffer_new();
            evbuffer_add(x, m.data(), m.size());
            a->write(x);
            evbuffer_free(x);
            ++next;
        }
    } tick{a, &sentAt, S};
    writeNext = [&tick] { tick.write(); };
    event *ev = nullptr;
    if (cfg.pingpong) {
        tick.write();
    } else {
        ev = event_new(
            base, -1, EV_PERSIST, [](int, short, void *arg) { static_cast<Tick *>(arg)->write(); }, &tick);
        timeval iv{cfg.interval / 1000, (cfg.interval % 1000) * 1000};
        event_add(ev, &iv);
    }
    timeval limit{cfg.pingpong ? 600 : cfg.msgs * cfg.interval / 1000 + 60, 0};
    event_base_loopexit(base, &limit);
    event_base_dispatch(base);
    if (ev) event_free(ev);
    res.meanMs = res.echoed ? sum / res.echoed : 0;
    if (breakdown) {
        trace.print();
        printf("  at the end: time-out A %.3f s, B %.3f s; smoothed RTT A %.3f s, B %.3f s\n",
               a->sender()->rto(), b->sender()->rto(), a->sender()->srtt(), b->sender()->srtt());
    }
    delete a;
    delete b;
    trel::kStat = nullptr;
    return res;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: %s SEED [loss=5 rttmin=60 rttmax=125 msgs=1000 size=8 interval=20] [--breakdown]\n",
                argv[0]);
        return 2;
    }
    const unsigned seed = static_cast<unsigned>(strtoul(argv[1], nullptr, 10));
    Config c;
    bool breakdown = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--breakdown") == 0) {
            breakdown = true;
            continue;
        }
        const char *eq = strchr(argv[i], '=');
        if (!eq) continue;
        const std::string k(argv[i], static_cast<size_t>(eq - argv[i]));
        const int v = atoi(eq + 1);
        if (k == "loss")
            c.loss = v;
        else if (k == "rttmin")
            c.rttmin = v;
        else if (k == "rttmax")
            c.rttmax = v;
        else if (k == "msgs")
            c.msgs = std::max(v, 1);
        else if (k == "size")
            c.size = v;
        else if (k == "interval")
            c.interval = std::max(v, 1);
        else if (k == "pingpong")
            c.pingpong = v != 0;
    }
    trel::setMTU(1200);
    // Precise timers, as the engine uses: millisecond timers would add up to a
    // millisecond to every leg of every round trip.
    event_config *ec = event_config_new();
    event_config_set_flag(ec, EVENT_BASE_FLAG_PRECISE_TIMER);
    event_base *base = event_base_new_with_config(ec);
    event_config_free(ec);
    Link *link = nullptr;
    const Result r = run(c, seed, breakdown, &link, base);
    printf(
        "trel seed=%u echoed=%d mean_ms=%.1f max_ms=%.1f dgrams_a=%llu dgrams_b=%llu bytes_a=%llu "
        "bytes_b=%llu damaged=%d\n",
        seed, r.echoed, r.meanMs, r.maxMs, (unsigned long long)link->datagrams[0],
        (unsigned long long)link->datagrams[1], (unsigned long long)link->bytes[0],
        (unsigned long long)link->bytes[1], r.damaged);
    delete link;
    event_base_free(base);
    return r.echoed == c.msgs && r.damaged == 0 ? 0 : 1;
}
