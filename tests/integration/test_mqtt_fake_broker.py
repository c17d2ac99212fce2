"""The device against a scripted broker behind a TLS-PSK front: the packets a
real broker never sends (a remaining length equal to the read buffer, a fifth
length byte, a repeated QoS 1 id, a refused subscription, a SUBACK with two
codes, an unknown packet type, PUBREL) must leave the device working, or make
it reconnect, and never crash it."""
import os

import pytest

from cloud.broker import make_identity
from cloud.fake_broker import FakeBroker, PskFront, pkt, publish, suback
from cloud_session import private_network_fixture
from mqtt_probe import Probe, log_dir, payload, tls_port

DEVICE = make_identity("EKFAKE0001", "cam01")
READ_BUF = 1024


private_network = private_network_fixture(DEVICE)


@pytest.fixture
def fake(request):
    broker = FakeBroker()
    front = PskFront([DEVICE], tls_port(), broker.port)
    yield broker
    with open(os.path.join(log_dir("mqtt_fake_broker", request), "stunnel.log"), "w") as f:
        f.write(front.log_text())
    front.close()
    broker.close()


@pytest.fixture
def session(fake, request):
    """A constructed device (yield thread running) and the broker's side of its connection."""
    dev = Probe(DEVICE, os.path.join(log_dir("mqtt_fake_broker", request), "probe.log"), rbuf=READ_BUF,
                timeout_ms=1000)
    conn = fake.accept_session()
    assert dev.expect(r"CONSTRUCT (\w+)").group(1) == "ok"
    dev.expect(r"START 0")
    yield dev, conn
    conn.close()
    assert dev.close() == 0


def subscribe(dev, conn, flt, codes=b"\x01"):
    assert int(dev.call(f"sub 1 {flt}", "SUB")[0]) > 0
    p = conn.read()
    assert p.type == 8, p
    conn.send(suback(p.packet_id, codes))
    return p


def test_packet_as_long_as_the_read_buffer_is_skipped(session):
    dev, conn = session
    subscribe(dev, conn, "t/#")
    dev.expect(r"SUBEVENT SUBSCRIBE_SUCCESS t/#")
    # Remaining length equal to the buffer's size: drained, never delivered.
    big = publish("t/big", b"x" * (READ_BUF - 7))
    assert big[1:3] == bytes([0x80, 0x08])  # 1024
    conn.send(big + publish("t/small", "after"))
    m = dev.expect(r"MSG (\S+) 0 0 (\S+)")
    assert m.group(1) == "t/small" and payload(m.group(2)) == b"after"
    assert not dev.seen(r"MSG t/big ")
    assert dev.call("connected", "CONNECTED") == ["1"]


def test_fifth_length_byte_drops_the_connection_and_the_device_returns(session, fake):
    dev, conn = session
    subscribe(dev, conn, "t/#")
    dev.expect(r"SUBEVENT SUBSCRIBE_SUCCESS")
    conn.send(b"\x30\xff\xff\xff\xff\x01")
    dev.expect(r"EVENT DISCONNECT")
    assert conn.closed()
    again = fake.accept_session(timeout=15)
    dev.expect(r"EVENT RECONNECT", timeout=10)
    # The held filter comes back with the session.
    p = again.read()
    assert p.type == 8 and p.body[2:] == b"\x00\x03t/#\x01"
    again.send(suback(p.packet_id))
    again.send(publish("t/x", "back"))
    assert payload(dev.expect(r"MSG t/x 0 0 (\S+)").group(1)) == b"back"
    again.close()


def test_repeated_qos1_id_is_delivered_once_and_acknowledged_twice(session):
    dev, conn = session
    subscribe(dev, conn, "q/1")
    dev.expect(r"SUBEVENT SUBSCRIBE_SUCCESS")
    conn.send(publish("q/1", "one", qos=1, packet_id=77) + publish("q/1", "one", qos=1, packet_id=77) +
              publish("q/1", "two", qos=1, packet_id=78))
    acks = [conn.read() for _ in range(3)]
    assert [(p.header, p.packet_id) for p in acks] == [(0x40, 77), (0x40, 77), (0x40, 78)]
    assert payload(dev.expect(r"MSG q/1 1 77 (\S+)").group(1)) == b"one"
    assert payload(dev.expect(r"MSG q/1 1 78 (\S+)").group(1)) == b"two"
    assert sum(1 for line in dev.lines if isinstance(line, str) and line.startswith("MSG q/1 1 77 ")) == 1


def test_refused_subscription(session):
    dev, conn = session
    p = subscribe(dev, conn, "no/access", codes=b"\x80")
    dev.expect(rf"EVENT SUBSCRIBE_NACK {p.packet_id} ")
    dev.expect(r"SUBEVENT SUBSCRIBE_NACK no/access")
    assert dev.call("ready no/access", "READY") == ["0"]
    assert dev.call("connected", "CONNECTED") == ["1"]


def test_suback_with_two_codes_installs_nothing(session):
    dev, conn = session
    p = subscribe(dev, conn, "two/codes", codes=b"\x01\x01")
    # Malformed for a one-filter SUBSCRIBE: nothing stored, the request times out.
    dev.expect(rf"EVENT SUBSCRIBE_TIMEOUT {p.packet_id} ", timeout=5)
    assert not dev.seen(r"SUBEVENT SUBSCRIBE_SUCCESS")
    assert dev.call("ready two/codes", "READY") == ["0"]
    assert dev.call("connected", "CONNECTED") == ["1"]


@pytest.mark.parametrize("stray", [pkt(0xF0), pkt(0x00, b"ab"), pkt(0x62, b"\x00\x09"), pkt(0x70, b"\x00\x09"),
                                   pkt(0xB0, b"\x12\x34")], ids=["type15", "type0", "pubrel", "pubcomp",
                                                                  "unknown-unsuback"])
def test_stray_packets_leave_the_session_working(session, stray):
    dev, conn = session
    subscribe(dev, conn, "s/t")
    dev.expect(r"SUBEVENT SUBSCRIBE_SUCCESS")
    conn.send(stray + publish("s/t", "still-here"))
    assert payload(dev.expect(r"MSG s/t 0 0 (\S+)").group(1)) == b"still-here"
    assert dev.call("connected", "CONNECTED") == ["1"]
