#!/usr/bin/python3
"""Goodput of a bulk transfer over the reliable-UDP transport beside the
kernel's TCP over the same link: a tap in each of two network namespaces made
here, joined through a vde hub and wirefilter, which delays each direction by
DELAY_MS (a round trip of twice that), and nftables in each namespace dropping
the same share of incoming packets. For each loss level, RUNS runs of both
sides, one after the other, which goes first alternating; goodput is measured
by the receiver from its first byte to its last (no process start, no set-up),
and the receiver checks every byte against what the sender sends. Prints the
quartiles of the per-run ratios transport / TCP and saves every run's figures
beside the program (run_goodput.txt). DELAY_MS 0 uses a plain veth pair (no
delay: only the transport's pacing cap against the kernel's TCP). Needs root;
removes what it made.

usage: run_goodput.py BUILD_DIR [BYTES [LOSS,LOSS,... [DELAY_MS [RUNS]]]]
       (defaults: 4000000 bytes, 0,5,20 %, 25 ms, 15 runs)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
BYTES = int(sys.argv[2]) if len(sys.argv) > 2 else 4 * 1000 * 1000
BIN = os.path.join(BUILD, "bench", "trel", "bench_trel_goodput")
LOSSES = [int(x) for x in sys.argv[3].split(",")] if len(sys.argv) > 3 else [0, 5, 20]
DELAY_MS = int(sys.argv[4]) if len(sys.argv) > 4 else 25
RUNS = int(sys.argv[5]) if len(sys.argv) > 5 else 15
TIMEOUT = 240
TAG = "tg%d" % (os.getpid() % 100000)
NS_A, NS_B = TAG + "a", TAG + "b"
ADDR_A, ADDR_B = "192.0.2.1", "192.0.2.2"  # documentation range, inside our namespaces only


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


HELPERS = []  # processes started here, stopped by their own handles
SOCK_DIR = None


def setup():
    sh("ip", "netns", "add", NS_A)
    sh("ip", "netns", "add", NS_B)
    if DELAY_MS:
        setup_delayed()
        return
    sh("ip", "link", "add", TAG + "x", "type", "veth", "peer", "name", TAG + "y")
    sh("ip", "link", "set", TAG + "x", "netns", NS_A)
    sh("ip", "link", "set", TAG + "y", "netns", NS_B)
    for ns, dev, addr in ((NS_A, TAG + "x", ADDR_A), (NS_B, TAG + "y", ADDR_B)):
        sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
        sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")


def setup_delayed():
    global SOCK_DIR
    SOCK_DIR = tempfile.mkdtemp(prefix="trel-goodput-")
    sock = os.path.join(SOCK_DIR, "hub")
    for ns, dev, addr in ((NS_A, TAG + "x", ADDR_A), (NS_B, TAG + "y", ADDR_B)):
        sh("ip", "-n", ns, "tuntap", "add", dev, "mode", "tap")
        sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
        sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
    devnull = subprocess.DEVNULL
    HELPERS.append(subprocess.Popen(["ip", "netns", "exec", NS_A, "vde_switch", "--hub", "--tap", TAG + "x",
                                     "--sock", sock], stdin=subprocess.PIPE, stdout=devnull, stderr=devnull))
    for _ in range(100):
        if os.path.exists(os.path.join(sock, "ctl")):
            break
        time.sleep(0.05)  # set-up only: the hub creates its socket asynchronously
    # wirefilter keeps running while its standard input stays open.
    HELPERS.append(subprocess.Popen(["ip", "netns", "exec", NS_B, "wirefilter", "-v", sock + ":tap://" + TAG + "y",
                                     "-d", str(DELAY_MS)], stdin=subprocess.PIPE, stdout=devnull, stderr=devnull))
    for _ in range(100):
        if sh("ip", "netns", "exec", NS_A, "ping", "-c", "1", "-W", "1", ADDR_B, check=False).returncode == 0:
            break


def set_loss(pct):
    for ns in (NS_A, NS_B):
        sh("ip", "netns", "exec", ns, "nft", "delete", "table", "inet", "lossy", check=False)
        if pct == 0:
            continue
        nft = ("ip", "netns", "exec", ns, "nft")
        sh(*nft, "add table inet lossy")
        sh(*nft, "add chain inet lossy input { type filter hook input priority 0; policy accept; }")
        sh(*nft, 'add rule inet lossy input iifname != "lo" numgen random mod 100 < %d drop' % pct)


def teardown():
    for p in HELPERS:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    if SOCK_DIR:
        shutil.rmtree(SOCK_DIR, ignore_errors=True)
    sh("ip", "netns", "del", NS_A, check=False)
    sh("ip", "netns", "del", NS_B, check=False)


def transfer(kind, port):
    recv = subprocess.Popen(["ip", "netns", "exec", NS_B, BIN, kind + "-recv", str(port), str(BYTES)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if recv.stdout.readline().strip() != "ready":  # bound and listening
            return None
        send = subprocess.Popen(["ip", "netns", "exec", NS_A, BIN, kind + "-send", ADDR_B, str(port), str(BYTES)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            out, _ = recv.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return None
        finally:
            if send.poll() is None:
                try:
                    send.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    send.kill()
                    send.wait()
        parts = out.split()
        # Every byte arrived, and each matched what was sent.
        if len(parts) != 3 or int(parts[0]) < BYTES or parts[2] != "1":
            return None
        return int(parts[0]) / float(parts[1])
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.wait()


def quartiles(values):
    if len(values) < 2:
        return "%.2f (one run)" % values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return "%.2f / %.2f / %.2f" % (q[0], q[1], q[2])


def main():
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 1
    failed = False
    saved = os.path.join(os.path.dirname(BIN), "run_goodput.txt")
    try:
        setup()
        link = ("taps joined by a hub and wirefilter delaying each direction %d ms" % DELAY_MS
                if DELAY_MS else "veth pair without delay")
        print("%d bytes, %s between two namespaces, nftables dropping a share of incoming packets"
              " on both ends; %d runs per loss level, quartiles of the per-run ratios" % (BYTES, link, RUNS))
        port = 40119
        with open(saved, "w") as out:
            for pct in LOSSES:
                set_loss(pct)
                ratios, bounds, lost = [], 0, 0
                for run in range(RUNS):
                    sides = ["trel", "tcp"] if run % 2 == 0 else ["tcp", "trel"]
                    got = {}
                    for kind in sides:
                        got[kind] = transfer(kind, port)
                        port += 1
                    out.write("loss=%d run=%d trel_Bps=%s tcp_Bps=%s\n" % (pct, run, got["trel"], got["tcp"]))
                    if got["trel"] is None:
                        lost += 1
                        continue
                    if got["tcp"] is None:
                        # TCP did not finish within the time limit: its goodput was below this.
                        bounds += 1
                        got["tcp"] = BYTES / float(TIMEOUT)
                    ratios.append(got["trel"] / got["tcp"])
                if lost:
                    failed = True
                    print("loss %2d%%: the transport failed or delivered damaged bytes in %d of %d runs" %
                          (pct, lost, RUNS))
                if ratios:
                    print("loss %2d%%: goodput transport / TCP %s%s" %
                          (pct, quartiles(ratios),
                           " (TCP unfinished after %d s in %d runs: lower bounds)" % (TIMEOUT, bounds)
                           if bounds else ""))
        print("runs saved in %s" % saved)
    finally:
        teardown()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
