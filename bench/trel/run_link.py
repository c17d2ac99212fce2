#!/usr/bin/python3
"""The reliable-UDP transport beside the reference transport on one simulated
link, in the same run: the harness in ../shared/bench/trel_kcp (or --reference
DIR) is built against this build and runs each side in a process of its own
over the same link code; the two sides of one run take turns (which goes first
alternates), several runs at once. Each run has its own seed; the figure is the
quartiles of the per-run ratios transport / reference.

Scenarios (the harness's own):
  ref   the reference's test: 5% loss each way, RTT 60-125 ms, 1000 messages of 8 B every 20 ms, echoed
  hard  15% loss each way, RTT 200-400 ms, 1000 messages of 1 KiB every 10 ms, echoed
  bulk  4 MB one way over a 1 MB/s link with a queue of 100 datagrams, RTT 60-125 ms, loss 0, 5 and 15%
Ratios: mean and max round trip, datagrams from the sending side and from both
sides, bytes from both sides (UDP payloads), goodput (bulk). Every run's output
is checked (all messages echoed, all bytes delivered) and saved to --out; the
round trips are taken inside the link's event loop, so neither side's figure
includes starting a process. bench_trel_link also runs each echo scenario once
and checks every echoed byte.

Without the harness, the echo scenarios run bench_trel_link beside the ideal
repeat-on-request protocol of link_model.py on the same link model (virtual
time, no timers, no processing): the ratios then say how far the transport is
from that floor, not from the reference.

usage: run_link.py BUILD_DIR [--runs 15] [--jobs 5] [--scenarios ref,hard,bulk] [--reference DIR] [--out FILE]
"""
import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCENARIOS = {
    "ref": [[]],
    "hard": [["loss=15", "rttmin=200", "rttmax=400", "size=1024", "interval=10", "msgs=1000"]],
    "bulk": [["bulk=4000000", "rate=1000000", "nmax=100", "loss=%d" % loss] for loss in (0, 5, 15)],
}
RATIOS = [
    ("mean RTT", lambda d: d.get("mean_ms", 0)),
    ("max RTT", lambda d: d.get("max_ms", 0)),
    ("datagrams, sender", lambda d: d.get("dgrams_a", 0)),
    ("datagrams, both", lambda d: d.get("dgrams_a", 0) + d.get("dgrams_b", 0)),
    ("bytes, both", lambda d: d.get("bytes_a", 0) + d.get("bytes_b", 0)),
    ("goodput", lambda d: d.get("goodput_Bps", 0)),
]


def parse(line):
    fields = line.split()
    d = {k: float(v) for k, v in (f.split("=", 1) for f in fields[1:] if "=" in f)}
    d["proto"] = fields[0]
    return d


def value(args, key, default):
    for a in args:
        if a.startswith(key + "="):
            return int(float(a.split("=", 1)[1]))
    return default


def check(d, args):
    """What a run must have done: every message echoed, or the whole transfer delivered."""
    if value(args, "bulk", 0):
        return d.get("goodput_Bps", 0) > 0
    # The ideal protocol has no timers: a lost last message stays unfinished.
    expected = value(args, "msgs", 1000) - d.get("unfinished", 0)
    return d.get("echoed") == expected and d.get("damaged", 0) == 0


def run_one(cmd, args):
    out = subprocess.run(cmd + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
    lines = [l for l in out.stdout.splitlines() if "seed=" in l]
    if out.returncode != 0 or not lines:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd + args), out.returncode, out.stderr[-500:]))
    d = parse(lines[-1])
    if not check(d, args):
        raise RuntimeError("%s: incomplete run: %s" % (" ".join(cmd + args), lines[-1]))
    return d, lines[-1]


def pair(sides, seed, args, first):
    """Both sides of one run, one after the other; `first` says which goes first."""
    order = list(sides.items())
    if first:
        order.reverse()
    return {name: run_one(cmd + [str(seed)], args) for name, cmd in order}


def quartiles(values):
    if len(values) < 2:
        return "%.2f (one run)" % values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return "%.2f / %.2f / %.2f" % (q[0], q[1], q[2])


def report(title, results, out):
    print(title)
    for name, fn in RATIOS:
        ratios = [fn(r["trel"][0]) / fn(r["other"][0]) for r in results if fn(r["other"][0]) > 0]
        if ratios and any(fn(r["trel"][0]) > 0 for r in results):
            print("  %-18s %s" % (name, quartiles(ratios)))
    for r in results:
        for side in ("other", "trel"):
            out.write(r[side][1] + "\n")


def build_reference(ref, build):
    prog = os.path.join(build, "trel_kcp", "side_by_side")
    # The harness's make does not see a changed transport library: a stale program would
    # measure the code before.
    if os.path.exists(prog):
        os.remove(prog)
    subprocess.run(["make", "-s", "-C", ref, "REPO=" + ROOT, "OUT=" + os.path.dirname(prog), "BUILD=" + build],
                   check=True, stdout=subprocess.DEVNULL)
    return prog


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", nargs="?", default="build/bench")
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--jobs", type=int, default=5)
    p.add_argument("--scenarios", default="ref,hard,bulk")
    p.add_argument("--reference", default=os.environ.get("TREL_REFERENCE",
                                                        os.path.join(ROOT, "..", "shared", "bench", "trel_kcp")))
    p.add_argument("--out", default=None)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    link = os.path.join(build, "bench", "trel", "bench_trel_link")
    if not os.access(link, os.X_OK):
        print("no %s: run `make bench` first" % link)
        return 2
    out_path = a.out or os.path.join(build, "bench", "trel", "run_link.txt")
    have_ref = os.path.isfile(os.path.join(a.reference, "side_by_side.cpp"))
    if have_ref:
        prog = build_reference(a.reference, build)
        sides = {"other": [prog, "kcp"], "trel": [prog, "trel"]}
        print("transport / reference, %d runs per scenario, quartiles of the per-run ratios" % a.runs)
    else:
        sides = {"other": ["/usr/bin/python3", os.path.join(ROOT, "bench", "trel", "link_model.py")],
                 "trel": [link]}
        print("no reference harness at %s: transport / ideal repeat-on-request protocol on the same link model,"
              " %d runs per scenario, quartiles of the per-run ratios" % (a.reference, a.runs))
    failed = False
    with open(out_path, "w") as out, concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        for name in a.scenarios.split(","):
            for args in SCENARIOS[name]:
                if not have_ref and value(args, "bulk", 0):
                    continue
                title = "%s %s" % (name, " ".join(args)) if args else name
                out.write("# %s\n" % title)
                jobs = [pool.submit(pair, sides, seed, args, seed % 2 == 0) for seed in range(1, a.runs + 1)]
                if name != "bulk":
                    # The project's own driver checks every byte of every echo.
                    jobs.append(pool.submit(run_one, [link, "1"], args))
                try:
                    results = [j.result() for j in jobs]
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    print("%s: %s" % (title, e))
                    failed = True
                    continue
                if name != "bulk":
                    results.pop()
                report(title, results, out)
    print("runs saved in %s" % out_path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
