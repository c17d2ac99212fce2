#!/usr/bin/python3
"""Time to online of the SDK (ek_dm_init to the online callback) on loopback against the local
cloud, beside the network exchanges going online needs, in a private network namespace on the
local profile's broker and gateway ports:

    /usr/bin/python3 bench/online/run_online_bench.py [build dir, default build/bench] [runs=20]

The cloud is mosquitto over TLS-PSK, the responder (data template and time) and the gateway
stand-in over HTTPS, as the integration tests run it. In the same process, taking turns with
the SDK, libmosquitto makes the exchanges the SDK waits for before it calls the application,
each waited for before the next as the SDK does: TCP connect, TLS handshake and CONNACK (TLS 1.2
with the SDK's PSK suite; the client's TLS context made beforehand, not counted), the SUBACKs of
the same five topics, and the cloud's answer to the time request. Their sum is the floor: what
the SDK needs beyond it is time spent waiting for nothing (or on its own work).

Printed: median and worst of each side over the runs, the median of each exchange, the
quartiles of the per-run ratio SDK / exchanges, and whether the median meets the goal of 100 ms.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(SOURCE, "tests"), os.path.join(SOURCE, "tests", "integration"), os.path.join(SOURCE, "bench")]

from bench_support import tls12_env  # noqa: E402

GOAL_MS = 100.0
GATEWAY_PORT = 18446


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args.pop(0)) if args and "=" not in args[0] else os.path.join(SOURCE, "build", "bench")
    opts = dict(a.split("=", 1) for a in args)
    runs = int(opts.get("runs", "20"))
    os.environ["EK_BUILD_DIR"] = build
    os.environ.setdefault("EK_TEST_CA_DIR", os.path.join(build, "testca"))

    from cloud import netns
    from cloud.broker import Broker, make_identity
    from cloud.gateway import GatewayServer
    from cloud.responder import Responder
    from cloud.template_cloud import TemplateCloud
    from mqtt_probe import broker_host, tls_port

    sdk = make_identity("EKBENCH002", "cam01")
    ref = make_identity("EKBENCH002", "reference")
    netns.enter_private_network([broker_host(sdk.product_id)])
    with tempfile.TemporaryDirectory(prefix="ek-online-") as store, \
            Broker([sdk, ref], tls_port=tls_port(), log_types=("error", "warning", "notice")) as broker:
        responder = Responder(broker)
        try:
            TemplateCloud(responder, sdk)
            responder.serve_time()
            with GatewayServer({sdk.product_id + "/" + sdk.device_name: sdk.device_secret}, tls=True,
                               port=GATEWAY_PORT):
                cmd = [os.path.join(build, "bench", "online", "bench_online"), f"product={sdk.product_id}",
                       f"device={sdk.device_name}", f"secret={sdk.device_secret}",
                       f"ref_device={ref.device_name}", f"ref_identity={ref.psk_identity}",
                       f"ref_key={ref.psk_hex}", f"tls_port={broker.tls_port}", f"store={store}", f"runs={runs}"]
                # libmosquitto held to the SDK's TLS 1.2 PSK suite (left alone it agrees on TLS 1.3).
                out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     timeout=60 * runs + 120, env=tls12_env(store))
        finally:
            responder.close()
    rows = []
    for line in out.stdout.splitlines():
        if line.startswith("RUN "):
            rows.append({k: float(v) for k, v in re.findall(r"(\w+)_ms=([\d.]+)", line)})
    failed = [l for l in out.stdout.splitlines() if l.startswith("FAILED")]
    if out.returncode != 0 or len(rows) != runs or failed:
        print(out.stdout[-4000:])
        raise SystemExit(f"benchmark did not complete: {len(rows)} of {runs} runs, {failed}")
    if any(len([k for k in r if k.startswith("suback")]) != 5 for r in rows):
        raise SystemExit("an exchange run is missing SUBACKs")

    sdk_ms = [r["sdk"] for r in rows]
    ex_ms = [r["exchanges"] for r in rows]
    print(f"time to online over {runs} runs (ms): SDK median {statistics.median(sdk_ms):.1f}, "
          f"worst {max(sdk_ms):.1f}; network exchanges median {statistics.median(ex_ms):.1f}, worst {max(ex_ms):.1f}")
    parts = ["tcp", "connect"] + [f"suback{i}" for i in range(5)] + ["reply"]
    print("exchange medians (ms): " + ", ".join(f"{p} {statistics.median(r[p] for r in rows):.2f}" for p in parts)
          + "  (connect: TCP, TLS handshake and CONNACK)")
    print("per run (ms), SDK / exchanges: " + ", ".join(f"{s:.1f}/{e:.1f}" for s, e in zip(sdk_ms, ex_ms)))
    ratios = [s / e for s, e in zip(sdk_ms, ex_ms)]
    q1, q2, q3 = quartiles(ratios)
    print(f"ratio SDK / exchanges per run: quartiles {q1:.2f} {q2:.2f} {q3:.2f}")
    met = statistics.median(sdk_ms) <= GOAL_MS
    print(f"goal: median time to online <= {GOAL_MS:.0f} ms: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
