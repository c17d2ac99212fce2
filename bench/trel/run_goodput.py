#!/usr/bin/python3
"""Goodput of a 10 MB transfer over the reliable-UDP transport beside the
kernel's TCP over the same link: a veth pair between two network namespaces
made here, nftables in each dropping the same share of incoming packets.
With DELAY_MS the link is instead a tap in each namespace joined through a
vde hub and wirefilter, which delays both directions by DELAY_MS.
Prints transport/TCP goodput ratios. Needs root; removes what it made.

usage: run_goodput.py BUILD_DIR [BYTES [LOSS,LOSS,... [DELAY_MS]]]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
BYTES = int(sys.argv[2]) if len(sys.argv) > 2 else 10 * 1000 * 1000
BIN = os.path.join(BUILD, "bench", "trel", "bench_trel_goodput")
LOSSES = [int(x) for x in sys.argv[3].split(",")] if len(sys.argv) > 3 else [0, 5, 20]
DELAY_MS = int(sys.argv[4]) if len(sys.argv) > 4 else 0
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
        if len(parts) != 2 or int(parts[0]) < BYTES:
            return None
        return int(parts[0]) / float(parts[1])
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.wait()


def main():
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 1
    try:
        setup()
        link = ("taps joined by a hub and wirefilter delaying each direction %d ms" % DELAY_MS
                if DELAY_MS else "veth pair")
        print("%d bytes, %s between two namespaces, nftables dropping a share of incoming packets"
              " on both ends" % (BYTES, link))
        port = 40119
        for pct in LOSSES:
            set_loss(pct)
            trel = transfer("trel", port)
            tcp = transfer("tcp", port + 1)
            port += 2
            if trel is not None and tcp is None:
                # TCP did not finish within the time limit: its goodput was below this.
                print("loss %2d%%: goodput transport / TCP > %.2f (TCP unfinished after %d s)" %
                      (pct, trel / (BYTES / float(TIMEOUT)), TIMEOUT))
                continue
            if trel is None or tcp is None:
                print("loss %2d%%: transport %s, TCP %s (timed out or short)" %
                      (pct, "ok" if trel else "failed", "ok" if tcp else "failed"))
                continue
            print("loss %2d%%: goodput transport / TCP = %.2f" % (pct, trel / tcp))
    finally:
        teardown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
