"""The fault front between a real MQTT client over TLS-PSK (mosquitto_sub) and mosquitto: each
mode does to the client what it claims, and pass after a fault lets the session through again."""
import subprocess
import time

import pytest

from cloud.broker import Broker, make_identity
from cloud.fault_front import MqttFaultLab
from cloud.proc import free_port

DEVICE = make_identity("EKTEST0071", "front01")


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    d = tmp_path_factory.mktemp("front")
    with Broker([DEVICE]) as b, MqttFaultLab(b, [DEVICE], free_port(), str(d)) as lab:
        yield lab


def subscribe_one(lab, wait_s):
    """mosquitto_sub as the device: it waits wait_s for one message; (exit code, stderr)."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(lab.tls_port), "--psk", DEVICE.psk_hex,
                        "--psk-identity", DEVICE.psk_identity, "-i", DEVICE.client_id, "-V", "mqttv311",
                        "-t", "front/test", "-C", "1", "-W", str(wait_s)],
                       capture_output=True, text=True, timeout=wait_s + 30)
    return r.returncode, r.stderr


def published_through(lab):
    """A message the cloud publishes reaches the client through the front."""
    cloud = lab.broker.cloud_client("front-cloud")
    try:
        p = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(lab.tls_port), "--psk", DEVICE.psk_hex,
                              "--psk-identity", DEVICE.psk_identity, "-i", DEVICE.client_id, "-V", "mqttv311",
                              "-t", "front/test", "-C", "1", "-W", "60"], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while p.poll() is None and time.monotonic() < deadline:
            cloud.publish("front/test", b"hello", qos=0)
            try:
                p.wait(timeout=0.2)
            except subprocess.TimeoutExpired:
                pass
        out = p.communicate(timeout=30)[0]
        return out.strip() == "hello"
    finally:
        cloud.loop_stop()
        cloud.disconnect()


CASES = [
    # mode, argument, what the client sees
    ("refuse", None, lambda rc, err: rc != 0 and "Timed out" not in err),
    ("down", None, lambda rc, err: rc != 0 and "refused" in err),
    ("blackhole", None, lambda rc, err: rc != 0),
    ("close", None, lambda rc, err: rc != 0 and "Timed out" not in err),
    ("connack", 1, lambda rc, err: "unacceptable protocol version" in err.lower()),
    ("connack", 2, lambda rc, err: "identifier rejected" in err.lower()),
    ("connack", 3, lambda rc, err: "broker unavailable" in err.lower()),
    ("connack", 4, lambda rc, err: "bad user name or password" in err.lower()),
    ("connack", 5, lambda rc, err: "not authorised" in err.lower() or "not authorized" in err.lower()),
]


@pytest.mark.parametrize("mode,arg,sees", CASES, ids=[f"{m}{'' if a is None else a}" for m, a, _ in CASES])
def test_each_fault_and_the_way_back(lab, mode, arg, sees):
    lab.mode(mode, arg)
    try:
        rc, err = subscribe_one(lab, 3)
        assert sees(rc, err), (rc, err)
    finally:
        lab.mode("pass")
    assert published_through(lab)


def test_rate_limit_still_passes_the_session(lab):
    lab.mode("rate", 2000)
    try:
        assert published_through(lab)
    finally:
        lab.mode("pass")
