#!/usr/bin/python3
"""Goodput of a 10 MB transfer over the reliable-UDP transport beside the
kernel's TCP over the same link: a veth pair between two network namespaces
made here, nftables in each dropping the same share of incoming packets.
Prints transport/TCP goodput ratios. Needs root; removes what it made.

usage: run_goodput.py BUILD_DIR [BYTES [LOSS,LOSS,...]]
"""
import os
import subprocess
import sys

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
BYTES = int(sys.argv[2]) if len(sys.argv) > 2 else 10 * 1000 * 1000
BIN = os.path.join(BUILD, "bench", "trel", "bench_trel_goodput")
LOSSES = [int(x) for x in sys.argv[3].split(",")] if len(sys.argv) > 3 else [0, 5, 20]
TIMEOUT = 240
TAG = "tg%d" % (os.getpid() % 100000)
NS_A, NS_B = TAG + "a", TAG + "b"
ADDR_A, ADDR_B = "192.0.2.1", "192.0.2.2"  # documentation range, inside our namespaces only


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def setup():
    sh("ip", "netns", "add", NS_A)
    sh("ip", "netns", "add", NS_B)
    sh("ip", "link", "add", TAG + "x", "type", "veth", "peer", "name", TAG + "y")
    sh("ip", "link", "set", TAG + "x", "netns", NS_A)
    sh("ip", "link", "set", TAG + "y", "netns", NS_B)
    for ns, dev, addr in ((NS_A, TAG + "x", ADDR_A), (NS_B, TAG + "y", ADDR_B)):
        sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
        sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")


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
    setup()
    try:
        print("%d bytes, veth pair between two namespaces, nftables dropping a share of incoming packets"
              " on both ends" % BYTES)
        port = 40119
        for pct in LOSSES:
            set_loss(pct)
            trel = transfer("trel", port)
            tcp = transfer("tcp", port + 1)
            port += 2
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
