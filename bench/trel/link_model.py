#!/usr/bin/python3
"""What an ideal repeat-on-request protocol gets on the link of bench_trel_link
and of the reference harness, in virtual time: each direction drops LOSS of
every 100 datagrams (100 slots drawn without replacement), delays each one by
half of a round trip drawn in whole milliseconds from RTTMIN-RTTMAX, first in,
first out (a datagram arrives no earlier than the one before it). MSGS messages
of one datagram each (echoes are not gathered into one), one every INTERVAL ms,
echoed; in-order delivery on both ends. Nothing is sent ahead of a loss.

The protocol has no timers and no processing time: every transmission has a
sequence number of its own; a receiver answers every arrival at once with a
feedback datagram naming every missing sequence number (after the echo it
caused, so the echo is not queued behind it); a sender repairs each named
datagram once per naming, in one or two copies. Without timers a lost last
datagram is never repaired: such messages are left out and counted as
unfinished.

usage: link_model.py SEED [loss=5 rttmin=60 rttmax=125 msgs=1000 interval=20] [copies=2] [feedback=every|gaps]
  prints one line as bench_trel_link does: ideal seed=N echoed=N mean_ms=.. max_ms=.. unfinished=N
       link_model.py --variants [SEEDS]
  what the feedback on every arrival and the second copy are worth: each variant's mean and max
  as quartiles of its ratios to the first variant over SEEDS seeds (40)
"""
import heapq
import random
import statistics
import sys


class Slots:
    """LOSS of every 100 datagrams dropped: 100 slots drawn without replacement."""

    def __init__(self, rng):
        self.rng, self.left = rng, []

    def draw(self):
        if not self.left:
            self.left = list(range(100))
        i = self.rng.randrange(len(self.left))
        self.left[i], self.left[-1] = self.left[-1], self.left[i]
        return self.left.pop()


def run(seed, loss=5, rttmin=60, rttmax=125, msgs=1000, interval=20, copies=2, feedback="every"):
    rng = random.Random(seed)
    slots = [Slots(rng), Slots(rng)]
    events, order = [], [0]
    last_due = [0.0, 0.0]

    def at(t, f, *args):
        order[0] += 1
        heapq.heappush(events, (t, order[0], f, args))

    def put(side, t, f, *args):
        if slots[side].draw() < loss:
            return
        delay = rttmin // 2
        if rttmax // 2 > rttmin // 2:
            delay += rng.randrange(rttmax // 2 - rttmin // 2)
        due = max(t + delay / 1000.0, last_due[side])
        last_due[side] = due
        at(due, f, *args)

    class Sender:
        def __init__(self, side):
            self.side, self.seq, self.window = side, 0, {}

        def send(self, t, index, n=1):
            for _ in range(n):
                self.window[self.seq] = index
                put(self.side, t, receivers[self.side].arrive, self.seq, index)
                self.seq += 1

        def on_feedback(self, t, missing):
            named = sorted({self.window.pop(q) for q in missing if q in self.window})
            for index in named:
                self.send(t, index, copies)

    class Receiver:
        def __init__(self, side):
            self.side, self.seqs, self.top, self.got, self.next = side, set(), -1, set(), 0
            self.last_feedback = -1.0

        def arrive(self, t, seq, index):
            gap = seq > self.top + 1
            self.seqs.add(seq)
            self.top = max(self.top, seq)
            self.got.add(index)
            while self.next in self.got:
                self.deliver(t, self.next)
                self.next += 1
            if feedback == "every" or gap or t - self.last_feedback > 0.1:
                missing = [q for q in range(max(0, self.top - 300), self.top) if q not in self.seqs]
                put(1 - self.side, t, senders[self.side].on_feedback, missing)
                self.last_feedback = t

    senders = [Sender(0), Sender(1)]
    receivers = [Receiver(0), Receiver(1)]
    sent_at, rtt = [0.0] * msgs, [None] * msgs
    receivers[0].deliver = lambda t, i: senders[1].send(t, i)

    def done(t, i):
        rtt[i] = t - sent_at[i]

    receivers[1].deliver = done

    def write(t, i):
        sent_at[i] = t
        senders[0].send(t, i)

    for i in range(msgs):
        at(interval / 1000.0 * i, write, i)
    while events:
        t, _, f, args = heapq.heappop(events)
        if t > msgs * interval / 1000.0 + 60:
            break
        f(t, *args)
    got = [r for r in rtt if r is not None]
    return statistics.mean(got) * 1000, max(got) * 1000, len(got)


def quartiles(values):
    return "%.2f/%.2f/%.2f" % tuple(statistics.quantiles(values, n=4))


def variants(seeds):
    print("ideal repeat-on-request protocol, %d seeds; ratios to the first variant (quartiles)" % seeds)
    base = [run(s) for s in range(seeds)]
    for name, kw in [
        ("feedback on every arrival, repairs twice", {}),
        ("feedback on every arrival, repairs once", dict(copies=1)),
        ("feedback on gaps and every 100 ms, repairs twice", dict(feedback="gaps")),
        ("feedback on gaps and every 100 ms, repairs once", dict(feedback="gaps", copies=1)),
    ]:
        runs = [run(s, **kw) for s in range(seeds)]
        print("  %-50s mean %s  max %s  unfinished messages %d" %
              (name, quartiles([r[0] / b[0] for r, b in zip(runs, base)]),
               quartiles([r[1] / b[1] for r, b in zip(runs, base)]),
               sum(1000 - r[2] for r in runs)))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--variants":
        variants(int(sys.argv[2]) if len(sys.argv) > 2 else 40)
        return 0
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    seed = int(sys.argv[1])
    kw = {}
    for arg in sys.argv[2:]:
        k, _, v = arg.partition("=")
        if k in ("loss", "rttmin", "rttmax", "msgs", "interval", "copies"):
            kw[k] = int(v)
        elif k == "feedback":
            kw[k] = v
    mean, worst, echoed = run(seed, **kw)
    print("ideal seed=%d echoed=%d mean_ms=%.1f max_ms=%.1f unfinished=%d" %
          (seed, echoed, mean, worst, kw.get("msgs", 1000) - echoed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
