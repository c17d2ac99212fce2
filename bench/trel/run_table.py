#!/usr/bin/python3
"""The reliable-UDP transport beside the reference transport (fast mode, through the shared
harness) and beside the sender before the thin-link rate rules, on every path of one table, in
the same run: each seed runs the three sides one after the other (the order turns with the seed),
several seeds at once; each cell's figure is the quartiles, over the seeds, of the per-seed ratio
transport / other side. Below 1.0 the transport is better in every figure (times, round trips,
bytes and datagrams), except goodput, where above 1.0 is better.

Paths (the harness's link: loss drawn per direction from 100 slots, RTT drawn per datagram,
first in, first out, drop-tail queue of NMAX datagrams at RATE bytes/s):
  kcp       the reference's own test: 5% loss each way, RTT 60-125 ms, 1000 x 8 B every 20 ms, echoed
  hard      15% loss each way, RTT 200-400 ms, 1000 x 1 KiB every 10 ms, echoed
  bulk L    4 MB one way over 1 MB/s, a queue of 100 datagrams, RTT 60-125 ms, L% loss each way
  lossy L   1 MB one way, no rate limit, RTT 60-125 ms, L% loss each way
  thin Q R  320 KB one way over 64 KiB/s, a queue of Q KiB, round trip R ms, no loss besides the queue

The sender before the thin-link rules is the commit given by --old (default dd7d53b), extracted
with `git archive` into BUILD/old-sender/src and its transport library built there (release);
the harness is built against each of the two libraries.

usage: run_table.py [BUILD] [--runs 15] [--jobs 4] [--cells kcp,hard,bulk,lossy,thin]
                    [--reference DIR] [--old COMMIT] [--out FILE]
"""
import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIBS = ["p2p", "evtls", "device_cloud", "ek_llhttp"]
THIN_BYTES = 320000


def cells(which):
    out = []
    if "kcp" in which:
        out.append(("kcp", []))
    if "hard" in which:
        out.append(("hard", ["loss=15", "rttmin=200", "rttmax=400", "size=1024", "interval=10", "msgs=1000"]))
    if "bulk" in which:
        out += [("bulk %d%%" % l, ["bulk=4000000", "rate=1000000", "nmax=100", "loss=%d" % l]) for l in (0, 5, 15)]
    if "lossy" in which:
        out += [("lossy %d%%" % l, ["bulk=1000000", "rate=0", "loss=%d" % l]) for l in (10, 25)]
    if "thin" in which:
        for q in (32, 256):
            for rtt in (10, 100):
                out.append(("thin %dK %dms" % (q, rtt), ["bulk=%d" % THIN_BYTES, "rate=65536", "nmax=%d" % (q * 1024 // 1200),
                                                         "loss=0", "rttmin=%d" % rtt, "rttmax=%d" % rtt]))
    return out


def parse(line):
    f = line.split()
    d = {k: float(v) for k, v in (x.split("=", 1) for x in f[1:] if "=" in x)}
    d["proto"] = f[0]
    return d


def arg(args, key, default):
    for a in args:
        if a.startswith(key + "="):
            return float(a.split("=", 1)[1])
    return default


def check(d, args):
    """Every message echoed, or the whole transfer delivered."""
    if arg(args, "bulk", 0):
        return d.get("goodput_Bps", 0) > 0
    return d.get("echoed") == arg(args, "msgs", 1000)


def run_one(cmd, args):
    out = subprocess.run(cmd + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
    lines = [l for l in out.stdout.splitlines() if "seed=" in l]
    if out.returncode != 0 or not lines:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd + args), out.returncode, out.stderr[-300:]))
    d = parse(lines[-1])
    if not check(d, args):
        raise RuntimeError("%s: incomplete run: %s" % (" ".join(cmd + args), lines[-1]))
    return d, lines[-1]


def seed_run(sides, seed, args):
    order = list(sides.items())
    k = seed % len(order)
    order = order[k:] + order[:k]
    return {name: run_one(cmd + [str(seed)], args) for name, cmd in order}


def figures(args):
    if arg(args, "bulk", 0):
        figs = [("time", lambda d: 1.0 / d["goodput_Bps"]), ("bytes", lambda d: d["bytes_a"] + d["bytes_b"])]
        if arg(args, "rate", 0) and arg(args, "rate", 0) < 1e5:
            # Datagrams the sender put on the link beyond the transfer's own: repairs of drops.
            figs.append(("dgrams", lambda d: d["dgrams_a"]))
        return figs
    return [("mean RTT", lambda d: d["mean_ms"]), ("max RTT", lambda d: d["max_ms"]),
            ("bytes", lambda d: d["bytes_a"] + d["bytes_b"])]


def quartiles(values):
    if len(values) < 2:
        return "%.2f" % values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return "%.2f / %.2f / %.2f" % (q[0], q[1], q[2])


def build_harness(ref, repo, build, out):
    prog = os.path.join(out, "side_by_side")
    if os.path.exists(prog):
        os.remove(prog)  # the harness's make does not see a changed library
    subprocess.run(["make", "-s", "-C", ref, "REPO=" + repo, "OUT=" + out, "BUILD=" + build], check=True,
                   stdout=subprocess.DEVNULL)
    return prog


def build_old(commit, build):
    src = os.path.join(build, "old-sender", "src")
    obj = os.path.join(build, "old-sender", "build")
    stamp = os.path.join(build, "old-sender", "commit")
    if not (os.path.exists(stamp) and open(stamp).read().strip() == commit):
        subprocess.run(["rm", "-rf", src], check=True)
        os.makedirs(src)
        archive = subprocess.run(["git", "-C", ROOT, "archive", commit], check=True, stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
        open(stamp, "w").write(commit + "\n")
    subprocess.run(["cmake", "-S", src, "-B", obj, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DEK_PROFILE=local",
                    "-DEK_TESTS=OFF", "-DEK_DEMOS=OFF", "-DEK_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", obj, "-j", "4", "--target"] + LIBS, check=True, stdout=subprocess.DEVNULL)
    return build_harness_for(src, obj, os.path.join(build, "old-sender", "trel_kcp"))


build_harness_for = None


def main():
    global build_harness_for
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", nargs="?", default="build/bench")
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--cells", default="kcp,hard,bulk,lossy,thin")
    p.add_argument("--reference", default=os.environ.get("TREL_REFERENCE", "/work/shared/bench/trel_kcp"))
    p.add_argument("--old", default="dd7d53b")
    p.add_argument("--out", default=None)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    if not os.path.isfile(os.path.join(a.reference, "side_by_side.cpp")):
        print("no reference harness at %s (--reference DIR)" % a.reference)
        return 2
    subprocess.run(["cmake", "--build", build, "-j", "4", "--target"] + LIBS, check=True, stdout=subprocess.DEVNULL)
    build_harness_for = lambda repo, obj, out: build_harness(a.reference, repo, obj, out)
    new = build_harness(a.reference, ROOT, build, os.path.join(build, "trel_kcp"))
    old = build_old(a.old, build)
    sides = {"trel": [new, "trel"], "kcp": [new, "kcp"], "old": [old, "trel"]}
    out_path = a.out or os.path.join(build, "run_table.txt")
    print("transport / other side, %d seeds per cell, quartiles of the per-seed ratios (25th / median / 75th)" % a.runs)
    print("%-14s %-9s %-22s %-22s" % ("path", "figure", "/ reference (fast)", "/ before thin-link rules"))
    failed = False
    with open(out_path, "w") as out, concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        for title, args in cells(a.cells.split(",")):
            out.write("# %s %s\n" % (title, " ".join(args)))
            jobs = [pool.submit(seed_run, sides, seed, args) for seed in range(1, a.runs + 1)]
            try:
                results = [j.result() for j in jobs]
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                print("%s: %s" % (title, e))
                failed = True
                continue
            for r in results:
                for side in ("kcp", "old", "trel"):
                    out.write(r[side][1] + "\n")
            for name, fn in figures(args):
                cols = []
                for other in ("kcp", "old"):
                    ratios = [fn(r["trel"][0]) / fn(r[other][0]) for r in results if fn(r[other][0]) > 0]
                    cols.append(quartiles(ratios) if ratios else "-")
                print("%-14s %-9s %-22s %-22s" % (title, name, cols[0], cols[1]))
                sys.stdout.flush()
    print("runs saved in %s" % out_path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
