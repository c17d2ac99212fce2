#!/usr/bin/python3
"""What an ideal repeat-on-request protocol gets on the link benchmark's
scenario, in virtual time over the same link model as bench_trel_link (5% loss
each way, one-way delay uniform 30-62.5 ms, first-in first-out per direction:
a datagram arrives no earlier than the one before it). 1000 messages of one
datagram each (echoes are not gathered into one), one every 20 ms, echoed;
in-order delivery on both ends. Nothing is sent ahead of a loss.

The protocol has no timers and no processing time: every transmission has a
sequence number of its own; a receiver answers every arrival at once with a
feedback datagram naming every missing sequence number (after the echo it
caused, so the echo is not queued behind it); a sender repairs each named
datagram once per naming, in one or two copies. Variants show what the
feedback datagrams in the same queues and the second copy are worth.

Prints mean and max round trip as ratios to the reference figures (mean
135 ms, max 392 ms), averaged over SEEDS seeds, with the spread of the mean.
Without timers a lost last datagram is never repaired: such messages are
left out and counted as unfinished.

usage: link_model.py [SEEDS]
"""
import heapq
import random
import statistics
import sys

REF_MEAN, REF_MAX = 0.135, 0.392
MESSAGES, INTERVAL = 1000, 0.020


def run(seed, loss=0.05, feedback="every", copies=2, fifo=True, lo=0.030, hi=0.0625):
    rng = random.Random(seed)
    events, order = [], [0]
    last_due = [0.0, 0.0]

    def at(t, f, *args):
        order[0] += 1
        heapq.heappush(events, (t, order[0], f, args))

    def put(side, t, f, *args):
        if rng.random() < loss:
            return
        due = t + lo + (hi - lo) * rng.random()
        if fifo:
            due = max(due, last_due[side])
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
    sent_at, rtt = [0.0] * MESSAGES, [None] * MESSAGES
    receivers[0].deliver = lambda t, i: senders[1].send(t, i)

    def done(t, i):
        rtt[i] = t - sent_at[i]

    receivers[1].deliver = done

    def write(t, i):
        sent_at[i] = t
        senders[0].send(t, i)

    for i in range(MESSAGES):
        at(INTERVAL * i, write, i)
    while events:
        t, _, f, args = heapq.heappop(events)
        if t > 60:
            break
        f(t, *args)
    got = [r for r in rtt if r is not None]
    return statistics.mean(got), max(got), len(got)


def main():
    seeds = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    print("ideal repeat-on-request protocol, %d seeds; ratios to the reference" % seeds)
    for name, kw in [
        ("feedback on every arrival, repairs twice", {}),
        ("feedback on every arrival, repairs once", dict(copies=1)),
        ("feedback on gaps and every 100 ms, repairs twice", dict(feedback="gaps")),
        ("no loss, feedback on every arrival", dict(loss=0.0)),
        ("no loss, feedback on gaps and every 100 ms", dict(loss=0.0, feedback="gaps")),
    ]:
        runs = [run(s, **kw) for s in range(seeds)]
        means = [r[0] / REF_MEAN for r in runs]
        print("  %-50s mean %.2f (sd %.2f)  max %.2f  unfinished messages %d" %
              (name, statistics.mean(means), statistics.stdev(means),
               statistics.mean(r[1] for r in runs) / REF_MAX, sum(MESSAGES - r[2] for r in runs)))


if __name__ == "__main__":
    main()
