#!/usr/bin/python3
"""CPU and loopback round trip of signed gateway requests, beside curl doing the same POST
(same path, headers and body as sent, against the same gateway stand-in), in a private
network namespace on the local profile's gateway ports.

    /usr/bin/python3 bench/gateway/run_gateway_bench.py [build dir, default build/bench]

Figures (start-up subtracted: each is the difference between a run of N requests and a run
of one, divided by N - 1):
  - callgrind instructions to build one request (sign; over HTTP also encipher), by body size;
  - callgrind instructions of one whole request (build, connect, send, parse the reply) for
    this client and for curl, and their ratio; curl gets the request already signed;
  - loopback wall time per request, this client / curl: the quartiles of 15 rounds of 100
    requests each, the two sides taking turns.
Every request must be answered 2xx (the client's own check; curl -f).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(SOURCE, "tests")]

CLIENT = "PRODUCT001/cam1"
SECRET = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw"
PATH = "/v1/p2p/report"
PORTS = {False: 18086, True: 18446}
SIZES = [64, 512, 1519]
ROUNDS = 15


def body_of(n):
    """A P2P report as the gateway reads it ("s" and "P2PInfo"), padded in "s" to n bytes, the
    same as bench_gateway sends."""
    head, tail = '{"s":"x', '","P2PInfo":"cam1-peer"}'
    return (head + "x" * max(0, n - len(head) - len(tail)) + tail).encode()


def callgrind(cmd, tmp):
    out = os.path.join(tmp, "cg.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, *cmd], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
    with open(out) as f:
        text = f.read()
    os.unlink(out)
    return int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))


def per_request(measure, n):
    return (measure(n) - measure(1)) / (n - 1)


def curl_cmd(tls, body_file, n, ca):
    from cloud.gateway import encipher, sign, string_to_sign
    with open(body_file, "rb") as f:
        plain = f.read()
    sent = plain if tls else encipher(SECRET, plain).encode()
    sent_file = body_file + ".sent"
    with open(sent_file, "wb") as f:
        f.write(sent)
    stamp, nonce, rid = str(int(time.time())), "12345", "0" * 40
    # curl names the port in its Host header, which the signature covers.
    sig = sign(SECRET, string_to_sign("localhost:%d" % PORTS[tls], PATH, stamp, nonce, CLIENT, rid, sent))
    url = "%s://localhost:%d%s" % ("https" if tls else "http", PORTS[tls], PATH)
    one = ["-s", "-f", "-o", "/dev/null", "-X", "POST", url, "--data-binary", "@" + sent_file,
           "-H", "Content-Type: application/json", "-H", "Connection: close", "-H", "X-MR-Algorithm: HmacSha256",
           "-H", "X-MR-Timestamp: " + stamp, "-H", "X-MR-Nonce: " + nonce, "-H", "X-MR-Client-ID: " + CLIENT,
           "-H", "X-MR-Request-ID: " + rid, "-H", "X-MR-Signature: " + sig]
    if tls:
        one += ["--cacert", os.path.join(os.environ["EK_TEST_CA_DIR"], "ca.pem")]
    cmd = ["curl"] + one
    for _ in range(n - 1):
        cmd += ["--next"] + one
    return cmd


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args.pop(0)) if args else os.path.join(SOURCE, "build", "bench")
    os.environ["EK_BUILD_DIR"] = build
    os.environ["EK_TEST_CA_DIR"] = os.path.join(build, "testca")
    from cloud import netns
    from cloud.gateway import GatewayServer
    netns.enter_private_network([])
    probe = os.path.join(build, "bench", "gateway", "bench_gateway")
    tmp = tempfile.mkdtemp(prefix="gwbench")
    try:
        with GatewayServer({CLIENT: SECRET}, tls=False, port=PORTS[False]) as plain, \
                GatewayServer({CLIENT: SECRET}, tls=True, port=PORTS[True]) as secure:
            print("%-6s %6s %14s %14s %14s %8s %10s" % ("proto", "body", "build instr", "request instr",
                                                        "curl instr", "ratio", "rtt ratio q1/med/q3"))
            for tls in (False, True):
                for size in SIZES:
                    proto = "https" if tls else "http"
                    body_file = os.path.join(tmp, "body")
                    with open(body_file, "wb") as f:
                        f.write(body_of(size))
                    build_i = per_request(lambda n: callgrind([probe, "build", proto, str(size), str(n)], tmp), 201)
                    ours_i = per_request(lambda n: callgrind([probe, "send", proto, str(size), str(n), tmp], tmp), 6)
                    curl_i = per_request(lambda n: callgrind(curl_cmd(tls, body_file, n, None), tmp), 6)
                    # Wall time, the two sides taking turns (which goes first alternates): this
                    # client times its own loop; curl's start-up is subtracted.
                    def ours_wall():
                        out = subprocess.run([probe, "send", proto, str(size), "100", tmp], capture_output=True,
                                             text=True, check=True).stdout
                        return int(re.search(r"ns_per_request=(\d+)", out).group(1))

                    def curl_wall(n):
                        t0 = time.monotonic_ns()
                        subprocess.run(curl_cmd(tls, body_file, n, None), check=True)
                        return time.monotonic_ns() - t0
                    ratios = []
                    for r in range(ROUNDS):
                        if r % 2:
                            curl_ns = per_request(curl_wall, 100)
                            ours_ns = ours_wall()
                        else:
                            ours_ns = ours_wall()
                            curl_ns = per_request(curl_wall, 100)
                        ratios.append(ours_ns / curl_ns)
                    q = statistics.quantiles(ratios, n=4)
                    print("%-6s %6d %14.0f %14.0f %14.0f %8.2f %4.2f/%.2f/%.2f" % (
                        proto, size, build_i, ours_i, curl_i, ours_i / curl_i, q[0], q[1], q[2]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
