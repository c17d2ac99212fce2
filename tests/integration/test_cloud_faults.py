"""The camera on the SDK's connection core (dm_probe, under AddressSanitizer) across a broker that
fails in each way a real one does, 45 s at a time, then works again: the broker down (not
listening), down already at boot, refusing with each CONNACK return code (1-5), closing each
connection after its first packet, a burst of messages larger than the device's read buffer and
a flood of small ones on its downstream topics. For each: the device is online (and obeys a
control) within 60 s of the fault's end, its error lines stay bounded, and no sanitizer report
is written.

The broker's TLS-PSK role sits behind the fault front (tests/cloud/fault_front.py). Each case
is a CTest test of its own (tests/integration/CMakeLists.txt) and runs in a private network
namespace, so cases run side by side. The five-minute outage runs only with
EK_LONG_OUTAGE=1 (`EK_LONG_OUTAGE=1 ctest -R cloud_faults.long`)."""
import os
import re
import threading
import time
from contextlib import contextmanager

import pytest

from cloud import netns
from cloud.broker import Broker, make_identity
from cloud.fault_front import MqttFaultLab
from cloud.gateway import GatewayServer
from cloud.proc import free_port
from cloud.responder import Responder
from cloud.template_cloud import TemplateCloud
from cloud_session import folder_fixture
from dm_session import GATEWAY_PORT, keep_output, stop
from mqtt_probe import Probe, broker_host, tls_port

DEVICE = make_identity("EKTEST0151", "faults01")
PID, NAME = DEVICE.product_id, DEVICE.device_name
FAULT_S = 45.0
LONG_S = 300.0
BACK_WITHIN_S = 60.0
# The next attempt comes at most 60 s after the last failed one; then the connection, the
# subscriptions and the online callback take their own (short) time.
CONNECTING_S = 10.0
# Every reconnect attempt logs a few error lines, and a flood a line a second for each kind of
# message it holds back (up to about six kinds); a line per message would be thousands a second.
MAX_ERR_LINES_PER_MIN = 400
SANITIZER = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer")
LEASE_WAIT = "while this thread holds the MQTT client"

folder = folder_fixture("cloud_faults")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network([broker_host(PID)])


class Cloud:
    def __init__(self, broker, responder, front, tpl):
        self.broker, self.r, self.front, self.tpl = broker, responder, front, tpl


@contextmanager
def cloud(folder):
    """mosquitto (its TLS port unused), the fault front on the settings' TLS port in front of its
    plain listener, the responder as template cloud and time service, the gateway."""
    b = Broker([DEVICE], tls_port=free_port()).start()
    try:
        with MqttFaultLab(b, [DEVICE], tls_port(), folder) as front, \
                GatewayServer({PID + "/" + NAME: DEVICE.device_secret}, tls=True, port=GATEWAY_PORT):
            r = Responder(b)
            try:
                tpl = TemplateCloud(r, DEVICE)
                r.serve_time()
                yield Cloud(b, r, front, tpl)
            finally:
                r.close()
    finally:
        b.kill()
        with open(os.path.join(folder, "mosquitto.log"), "w") as f:
            f.write(b.log_text())
        b.close()


def start_device(folder, store):
    p = Probe(DEVICE, os.path.join(folder, "probe.log"), program="../video_sdk/dm_probe", store=str(store))
    assert p.expect(r"RC dm_init (-?\d+)", timeout=30).group(1) == "0"
    return p


def obeys(c, p, value):
    """A control from the cloud reaches the device's property (sent again until it does: one
    sent while the device was still coming back may be lost, as QoS 0 is)."""
    deadline = time.monotonic() + BACK_WITHIN_S
    while time.monotonic() < deadline:
        c.tpl.send_control({"brightness": value})
        try:
            p.expect(rf"WRITE brightness {value} ", timeout=5)
            return
        except TimeoutError:
            continue
    raise TimeoutError(f"control {value} never reached the device")


def err_lines(p, since):
    return [l for l in list(p.lines)[since:] if isinstance(l, str) and l.startswith("ERR|")]


def publisher(broker, name, make, per_s, stop_at):
    """Publishes make(i) (topic, payload) per_s times a second until stop_at (monotonic)."""
    client = broker.cloud_client(name)
    sent = 0
    start = time.monotonic()
    try:
        while time.monotonic() < stop_at:
            due = int((time.monotonic() - start) * per_s)
            while sent < due:
                topic, payload = make(sent)
                client.publish(topic, payload, qos=0)
                sent += 1
            time.sleep(0.01)
    finally:
        client.loop_stop()
        client.disconnect()
    return sent


def down(kind):
    return f"$thing/down/{kind}/{PID}/{NAME}"


def small_junk(i):
    """What a misbehaving cloud sends on every downstream topic of the device's own area."""
    kinds = [
        (down("property"), b"not json"),
        (down("property"), b'{"clientToken":"x"}'),
        (down("action"), b'{"method":"action"}'),
        (down("event"), b'{"method":"event_reply"}'),
        (down("service"), b'{"nomethod":1}'),
        (f"$video/down/service/{PID}/{NAME}", b'{"method":"bogus"}'),
        (f"$sys/operation/result/{PID}/{NAME}", b"x" * 300),
    ]
    return kinds[i % len(kinds)]


def big_message(i):
    return down("property"), b'{"method":"control","clientToken":"big-%d","params":{"label":"%s"}}' % (
        i, b"z" * 4500)


# name: (front mode and argument held during the fault, or None; fault already at boot;
#        downstream traffic during the fault as (maker, messages a second), or None)
CASES = {
    "down": (("down", None), False, None),
    "down_at_boot": (("down", None), True, None),
    "close_each_connection": (("close", None), False, None),
    **{f"connack_{code}": (("connack", code), False, None) for code in range(1, 6)},
    "oversize_burst": (None, False, (big_message, 500)),
    "small_flood": (None, False, (small_junk, 10000)),
}


def run_case(folder, store, name, fault_s):
    mode, at_boot, traffic = CASES[name]
    with cloud(folder) as c:
        if at_boot:
            c.front.mode(*mode)
        p = start_device(folder, store)
        try:
            if not at_boot:
                p.expect(r"ONLINE (\d+)", timeout=40)
                obeys(c, p, 1)
            since = len(p.lines)
            started = time.monotonic()
            stop_at = started + fault_s
            flood = None
            if mode and not at_boot:
                c.front.mode(*mode)
            if traffic:
                make, per_s = traffic
                result = {}
                flood = threading.Thread(target=lambda: result.update(n=publisher(c.broker, "ek-flood", make, per_s,
                                                                                  stop_at)))
                flood.start()
            # The fault lasts its time: that is the case, not a wait for an event.
            time.sleep(max(0.0, stop_at - time.monotonic()))
            if flood:
                flood.join()
            if mode:
                c.front.mode("pass")
            ended = time.monotonic()
            if mode:
                # Online again: the first connection (boot) or the return after the outage.
                p.expect(r"ONLINE (\d+)", timeout=BACK_WITHIN_S + CONNECTING_S)
            obeys(c, p, 2)
            back_s = time.monotonic() - ended
            errors = err_lines(p, since)
            minutes = (time.monotonic() - started) / 60.0
            with open(os.path.join(folder, "summary.txt"), "w") as f:
                f.write(f"case={name} fault_s={fault_s} back_after_s={back_s:.1f} err_lines={len(errors)}\n")
                if traffic:
                    f.write(f"published={result.get('n')}\n")
            assert back_s <= BACK_WITHIN_S + CONNECTING_S, back_s
            assert len(errors) <= MAX_ERR_LINES_PER_MIN * max(1.0, minutes), errors[:40]
            assert not any(LEASE_WAIT in l for l in p.lines if isinstance(l, str))
        except BaseException:
            p.close()
            keep_output(p, folder)
            raise
        stop(p, folder)
    with open(os.path.join(folder, "probe.log"), errors="replace") as f:
        report = SANITIZER.search(f.read())
    assert report is None, report.group(0)


@pytest.mark.parametrize("name", list(CASES))
def test_broker_fault_and_back(folder, tmp_path, name):
    run_case(folder, tmp_path, name, FAULT_S)


@pytest.mark.skipif(os.environ.get("EK_LONG_OUTAGE") != "1", reason="five minutes: EK_LONG_OUTAGE=1 runs it")
def test_five_minute_outage(folder, tmp_path):
    run_case(folder, tmp_path, "down", LONG_S)


# Where the device is when it is told to stop: making its first connection, or reconnecting,
# each time inside a TLS handshake that a silent broker never answers.
EXIT_CASES = ["connecting_at_boot", "reconnecting"]
EXIT_WITHIN_S = 10.0


@pytest.mark.parametrize("where", EXIT_CASES)
def test_exit_is_bounded_while_the_broker_is_silent(folder, tmp_path, where):
    with cloud(folder) as c:
        if where == "connecting_at_boot":
            c.front.mode("blackhole")
        p = start_device(folder, tmp_path)
        try:
            if where == "reconnecting":
                p.expect(r"ONLINE (\d+)", timeout=40)
                c.front.mode("close")  # the session is cut ...
                assert p.expect(r"OFFLINE (\d)", timeout=60).group(1) == "0"
                c.front.mode("blackhole")  # ... and the attempts to come back hang
            seen = c.front.front.stats().get("blackholed", 0)
            deadline = time.monotonic() + 60
            while c.front.front.stats().get("blackholed", 0) <= seen and where == "reconnecting":
                assert time.monotonic() < deadline, "no attempt reached the silent broker"
                time.sleep(0.1)  # polling the front's counters; the deadline bounds it
            while where == "connecting_at_boot" and c.front.front.stats().get("blackholed", 0) < 1:
                assert time.monotonic() < deadline, "no attempt reached the silent broker"
                time.sleep(0.1)
            started = time.monotonic()
            assert int(p.call("dmexit", "RC dmexit", timeout=60)[0]) == 0
            took = time.monotonic() - started
            with open(os.path.join(folder, "summary.txt"), "w") as f:
                f.write(f"case=exit_{where} dmexit_s={took:.1f}\n")
            assert took <= EXIT_WITHIN_S, took
            c.front.mode("pass")
        except BaseException:
            p.close()
            keep_output(p, folder)
            raise
        stop(p, folder)
