#!/usr/bin/python3
"""Runs bench_mqtt against mosquitto in a private network namespace (the
broker on the settings' TLS port, the device's broker name mapped to
127.0.0.1), so nothing on the machine is touched.

    /usr/bin/python3 bench/mqtt/run_mqtt_bench.py [build dir, default build/bench] [burst=N] [pairs=K]
        [controls=M] [idle_s=S] [rounds=R]
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(SOURCE, "tests"), os.path.join(SOURCE, "tests", "integration"), os.path.join(SOURCE, "bench")]

from bench_support import tls12_env  # noqa: E402


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args.pop(0)) if args and "=" not in args[0] else os.path.join(SOURCE, "build", "bench")
    os.environ["EK_BUILD_DIR"] = build

    from cloud import netns
    from cloud.broker import Broker, make_identity
    from mqtt_probe import broker_host, tls_port

    sdk = make_identity("EKBENCH001", "cam01")
    ref = make_identity("EKBENCH001", "reference")
    netns.enter_private_network([broker_host(sdk.product_id)])
    # Many QoS 1 messages in flight: no per-client queue limit gets in the way. The broker
    # does not log each packet (the tests' brokers do): two log writes per message made up
    # most of its work, and its noise, and hid the clients' difference.
    with Broker([sdk, ref], tls_port=tls_port(), extra_conf="max_queued_messages 100000\n",
                log_types=("error", "warning", "notice", "information")) as broker:
        cmd = [os.path.join(build, "bench", "mqtt", "bench_mqtt"), f"plain_port={broker.plain_port}",
               f"tls_port={broker.tls_port}", f"product={sdk.product_id}", f"device={sdk.device_name}",
               f"secret={sdk.device_secret}", f"ref_identity={ref.psk_identity}", f"ref_key={ref.psk_hex}",
               f"broker_pid={broker.proc.pid}"] + args
        with tempfile.TemporaryDirectory(prefix="ek-bench-mqtt-") as tmp:
            return subprocess.run(cmd, timeout=600, env=tls12_env(tmp)).returncode


if __name__ == "__main__":
    sys.exit(main())
