"""MQTT session of a device against mosquitto over TLS-PSK: connect, subscribe
and receive, publish at QoS 0 and 1, reconnection after the broker went away,
keep-alive against a stopped broker, the system topic's cloud time and the
service topic. Runs in a private network namespace: the broker takes the
settings' fixed TLS port there, and the device's broker host name resolves
to 127.0.0.1."""
import json
import os
import re
import time

import pytest

from cloud.broker import Broker, make_identity
from cloud.responder import Responder
from cloud_session import private_network_fixture
from mqtt_probe import Probe, log_dir, payload, tls_port

DEVICES = [make_identity("EKTEST0001", f"cam{i:02d}") for i in range(8)]
OUTSIDE = make_identity("EKTEST0002", "cam00")  # its host name resolves nowhere
ENDING = {name: make_identity("EKTEST0001", name) for name in ("endstopped", "endrunning")}


private_network = private_network_fixture(DEVICES[0])


def logs(request):
    return log_dir("mqtt_session", request)


@pytest.fixture
def broker(request):
    b = Broker(DEVICES + [OUTSIDE] + list(ENDING.values()), tls_port=tls_port()).start()
    yield b
    b.kill()
    with open(os.path.join(logs(request), "mosquitto.log"), "w") as f:
        f.write(b.log_text())
    b.close()


@pytest.fixture
def cloud(broker):
    r = Responder(broker)
    yield r
    r.close()
    assert not r.errors


@pytest.fixture
def device(request):
    probes = []
    folder = logs(request)

    def start(identity, **options):
        log = os.path.join(folder, f"probe-{len(probes)}.log")
        p = Probe(identity, log, **options)
        probes.append(p)
        m = p.expect(r"CONSTRUCT (\w+) (\d+)", timeout=40)
        assert m.group(1) == "ok", open(log).read()[-3000:]
        p.construct_ms = int(m.group(2))
        return p

    yield start
    for p in probes:
        assert p.close() == 0


def topic(ident, leaf):
    return f"{ident.product_id}/{ident.device_name}/{leaf}"


def test_connect_subscribe_receive_and_publish(device, cloud):
    ident = DEVICES[0]
    cloud.watch(f"{ident.product_id}/+/data", qos=1)
    dev = device(ident)
    assert dev.call("connected", "CONNECTED") == ["1"]

    assert int(dev.call(f"sub 1 {topic(ident, 'ctrl')}", "SUB")[0]) > 0
    dev.expect(rf"SUBEVENT SUBSCRIBE_SUCCESS {topic(ident, 'ctrl')}")
    assert dev.call(f"ready {topic(ident, 'ctrl')}", "READY") == ["1"]
    cloud.publish(topic(ident, "ctrl"), {"cmd": "on"}, qos=1)
    m = dev.expect(rf"MSG {topic(ident, 'ctrl')} (\d) (\d+) (\S+)")
    assert m.group(1) == "1"
    assert json.loads(payload(m.group(3))) == {"cmd": "on"}

    assert dev.call(f"pub 0 {topic(ident, 'data')} qos0-text", "PUB") == ["0"]
    _, body, _ = cloud.wait_message(lambda t, p: p == b"qos0-text")
    qos1_id = int(dev.call(f"pub 1 {topic(ident, 'data')} qos1-text", "PUB")[0])
    assert qos1_id > 0
    t, body, qos = cloud.wait_message(lambda t, p: p == b"qos1-text")
    assert t == topic(ident, "data") and qos == 1
    dev.expect(rf"EVENT PUBLISH_SUCCESS {qos1_id} ")

    # A filter of another device's topic is ours to hold but gets nothing of theirs.
    assert int(dev.call(f"unsub {topic(ident, 'ctrl')}", "UNSUB")[0]) > 0
    dev.expect(r"EVENT UNSUBSCRIBE_SUCCESS")
    assert dev.call(f"ready {topic(ident, 'ctrl')}", "READY") == ["0"]


def test_wildcard_subscription_and_qos0_delivery(device, cloud):
    ident = DEVICES[1]
    dev = device(ident)
    flt = f"{ident.product_id}/{ident.device_name}/cmd/#"
    dev.call(f"sub 0 {flt}", "SUB")
    dev.expect(rf"SUBEVENT SUBSCRIBE_SUCCESS {flt}")
    for leaf in ("cmd", "cmd/a", "cmd/a/b", "cmdx"):
        cloud.publish(topic(ident, leaf), leaf, qos=0)
    # A last matching message: the broker keeps one publisher's order, so cmdx would come before it.
    cloud.publish(topic(ident, "cmd/end"), "end", qos=0)
    got = [dev.expect(r"MSG (\S+) 0 ").group(1) for _ in range(4)]
    assert got == [topic(ident, leaf) for leaf in ("cmd", "cmd/a", "cmd/a/b", "cmd/end")]
    assert not dev.seen(rf"MSG {topic(ident, 'cmdx')} ")


def test_broker_restart_reconnects_with_back_off_and_subscribes_again(device, cloud, broker):
    ident = DEVICES[2]
    dev = device(ident)
    dev.call(f"sub 1 {topic(ident, 'ctrl')}", "SUB")
    dev.expect(r"SUBEVENT SUBSCRIBE_SUCCESS")

    broker.kill()
    lost = int(dev.expect(r"EVENT DISCONNECT \d+ t=(\d+)", timeout=10).group(1))
    assert dev.call("connected", "CONNECTED") == ["0"]
    time.sleep(2.5)  # the broker stays away: the first attempt, 1 to 2 s after the loss, finds nobody
    broker.start()
    up = int(time.monotonic() * 1000)  # the device's t= is the same monotonic clock
    back = int(dev.expect(r"EVENT RECONNECT \d+ t=(\d+)", timeout=60).group(1))
    # First attempt at 1..2 s fails, the next waits twice as long: once the broker is
    # back, the attempt after at most one such wait (2..4 s, then 4..8 s) reaches it.
    assert back - lost >= 2500, back - lost
    assert back - up <= 12000, back - up
    # The held filter is subscribed again: a new cloud client reaches the device.
    dev.expect(r"SUBEVENT SUBSCRIBE_SUCCESS", timeout=10)
    assert dev.call("connected", "CONNECTED") == ["1"]
    fresh = Responder(broker, client_id="ek-responder-2")
    try:
        fresh.publish(topic(ident, "ctrl"), "after-restart", qos=1)
        m = dev.expect(rf"MSG {topic(ident, 'ctrl')} 1 \d+ (\S+)", timeout=10)
        assert payload(m.group(1)) == b"after-restart"
    finally:
        fresh.close()


def test_stopped_broker_is_found_by_keep_alive(device, cloud, broker):
    ident = DEVICES[3]
    # Keep-alive 2 s: pings every 2 s, re-pings every second, the sixth turn gives up.
    dev = device(ident, keepalive_ms=2000)
    dev.call(f"sub 1 {topic(ident, 'ctrl')}", "SUB")
    dev.expect(r"SUBEVENT SUBSCRIBE_SUCCESS")
    time.sleep(3)  # pings answered while the broker runs
    assert not dev.seen(r"EVENT DISCONNECT")

    broker.pause()
    stopped = time.monotonic()
    # The device's own time of giving up (t=, the same monotonic clock), not when we read it.
    gave_up = int(dev.expect(r"EVENT DISCONNECT \d+ t=(\d+)", timeout=60).group(1)) / 1000
    took = gave_up - stopped
    assert 5 <= took <= 12, took
    broker.resume()
    dev.expect(r"EVENT RECONNECT", timeout=30)
    assert dev.call("connected", "CONNECTED") == ["1"]


def test_system_topic_time_answered_by_the_cloud(device, cloud):
    ident = DEVICES[4]
    cloud.serve_time()
    dev = device(ident)
    before = int(time.time() * 1000)
    rc, ms = dev.call("ntp", "NTP")
    after = int(time.time() * 1000)
    assert rc == "0"
    assert before - 50 <= int(ms) <= after + 50
    _, req, _ = cloud.wait_message(lambda t, p: t == f"$sys/operation/{ident.product_id}/{ident.device_name}")
    assert json.loads(req) == {"type": "get", "resource": ["time"]}


def test_system_topic_without_answer(device, cloud):
    ident = DEVICES[5]
    dev = device(ident)
    rc, _ = dev.call("ntp", "NTP")
    assert rc == "-1001"


def test_service_topic_both_ways(device, cloud):
    ident = DEVICES[6]
    cloud.watch("$thing/up/service/+/+", qos=1)
    dev = device(ident)
    assert dev.call("service_init", "SERVICE_INIT") == ["0"]
    assert dev.call("service_on 0", "SERVICE_ON") == ["0"]
    down = f"$thing/down/service/{ident.product_id}/{ident.device_name}"
    cloud.publish(down, {"method": "nonsense"}, qos=1)
    cloud.publish(down, {"method": "update_resource", "resource": "x"}, qos=1)
    m = dev.expect(r"SERVICE 0 (\S+)")
    assert json.loads(payload(m.group(1))) == {"method": "update_resource", "resource": "x"}

    assert int(dev.call('service_post 1 {"method":"report_version"}', "SERVICE_POST")[0]) > 0
    t, body, qos = cloud.wait_message(lambda t, p: t.startswith("$thing/up/service/"))
    assert t == f"$thing/up/service/{ident.product_id}/{ident.device_name}" and qos == 1
    assert json.loads(body) == {"method": "report_version"}


def test_unreachable_broker_name_falls_back_to_the_backup_address(device, cloud):
    dev = device(OUTSIDE)
    # One failed attempt under the name, then a 1 s pause before the first backup address.
    assert dev.construct_ms >= 1000
    assert dev.call("connected", "CONNECTED") == ["1"]


def test_application_disconnect_ends_the_loop(device, cloud, broker):
    ident = DEVICES[7]
    dev = device(ident)
    assert dev.call("disconnect", "DISCONNECT") == ["0"]
    deadline = time.monotonic() + 30
    while dev.call("status", "STATUS")[0] != "0":
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert dev.call("status", "STATUS") == ["0", "2"]
    assert dev.call("connected", "CONNECTED") == ["0"]
    line = f"Client {ident.client_id} disconnected."
    deadline = time.monotonic() + 30
    while line not in broker.log_text():  # mosquitto writes its log when it gets to it
        assert time.monotonic() < deadline, broker.log_text()[-2000:]
        time.sleep(0.05)


def broker_lines_of(broker, client_id):
    return [line for line in broker.log_text().splitlines() if client_id in line]


def wait_broker_lines(broker, client_id, text, count=1, timeout=30):
    deadline = time.monotonic() + timeout
    while sum(line.endswith(text) for line in broker_lines_of(broker, client_id)) < count:
        assert time.monotonic() < deadline, broker_lines_of(broker, client_id)[-10:]
        time.sleep(0.05)


# The client is destroyed right after its UNSUBSCRIBEs, while the broker's
# answers are on their way or still unread (with the loop stopped nobody reads
# them): the end must reach the broker as a DISCONNECT all the same, not as a
# connection reset under the last packets.
@pytest.mark.parametrize("name, steps", [
    ("endstopped", ["stop", "unsub {a}", "unsub {b}"]),  # the order the template asks for
    ("endrunning", ["unsub {a}", "unsub {b}"]),
])
def test_orderly_end_reaches_the_broker_as_a_disconnect(device, cloud, broker, name, steps):
    ident = ENDING[name]
    dev = device(ident)
    filters = {"a": topic(ident, "ctrl"), "b": topic(ident, "cmd/#")}
    for f in filters.values():
        dev.call(f"sub 1 {f}", "SUB")
        dev.expect(rf"SUBEVENT SUBSCRIBE_SUCCESS {re.escape(f)}")
    # One write: the probe runs the commands back to back, as an application would.
    dev.send("\n".join(step.format(**filters) for step in steps + ["destroy"]))
    assert dev.expect(r"DESTROY (-?\d+)").group(1) == "0"
    wait_broker_lines(broker, ident.client_id, f"Client {ident.client_id} disconnected.")
    ends = [line for line in broker_lines_of(broker, ident.client_id)
            if "disconnect" in line or "closed its connection" in line or "error" in line]
    assert len(ends) == 1, ends
