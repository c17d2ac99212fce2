"""Signed gateway requests against the stand-in gateway, which recomputes the signature,
deciphers plain-HTTP bodies and refuses what the service refuses; over HTTP and HTTPS."""
import json
import os
import subprocess
import time

import pytest

from cloud import netns
from cloud.gateway import DNS_CONFIG, P2P_CONFIG, GatewayServer, decipher
from cloud.proc import build_dir

PROBE = os.path.join(build_dir(), "tests", "video_sdk", "gw_probe")
# The local profile's gateway ports: fixed, so the test binds them only inside its own
# network namespace, where nothing else on the machine can hold them.
PORTS = {False: 18086, True: 18446}
CLIENT = "PRODUCT001/cam1"
SECRET = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw"  # Base64 text, as issued


def probe_args(tmp_path, tls, cmds, secret, region, ntp):
    # The gateway refuses stale timestamps: a device first learns the cloud time.
    return [PROBE, "https" if tls else "http", CLIENT, secret, region, str(tmp_path), *(["ntp"] if ntp else []), *cmds]


def run_probe(tmp_path, tls, *cmds, secret=SECRET, region="china", ntp=True):
    out = subprocess.run(probe_args(tmp_path, tls, cmds, secret, region, ntp),
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    lines = [json.loads(l) for l in out.stdout.decode().splitlines() if l.startswith("{")]
    assert secret not in out.stdout.decode() + out.stderr.decode()
    if ntp:
        assert lines[0]["rc"] == 0
        del lines[0]
    return lines


def sent(gw):
    """Requests other than the time requests that open each run."""
    return [q for q in gw.requests if q["path"] != "/v1/ntp"]


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network()


@pytest.fixture(params=[False, True], ids=["http", "https"])
def gw(request):
    with GatewayServer({CLIENT: SECRET}, tls=request.param, port=PORTS[request.param]) as server:
        yield server


# The P2P report route reads its body: the reports the device makes are checked where they are made.
ROUTES = [("/v1/message/send", {"Code": 0}), ("/v1/config/p2p", {"Config": P2P_CONFIG})]


def test_every_route_round_trips_signed(tmp_path, gw):
    cmds = ["ntp"] + ["sync:" + p for p, _ in ROUTES] + ["async:" + p for p, _ in ROUTES] + ["cfg:/v1/config/dns"]
    res = run_probe(tmp_path, gw.tls, *cmds, ntp=False)
    assert [r["rc"] for r in res] == [0] * len(cmds)
    for r, (path, want) in zip(res[1:], ROUTES * 2):
        assert json.loads(r["payload"].rstrip("\0")) == want, r
    for r in res[1 + len(ROUTES):1 + 2 * len(ROUTES)]:
        assert (r["result"], r["process"], r["request_id"]) == (0, 0, r["token"])
    assert json.loads(res[-1]["payload"]) == DNS_CONFIG
    assert [q["refused"] for q in gw.requests] == [None] * len(cmds)
    assert [q["path"] for q in gw.requests] == ["/v1/ntp"] + [p for p, _ in ROUTES] * 2 + ["/v1/config/dns"]
    ntp = gw.requests[0]
    assert set(ntp["body"]) == {"s"} and int(ntp["body"]["s"], 16) >= 0
    for q in gw.requests:
        h = q["headers"]
        assert (h["Content-Type"], h["Connection"], h["X-MR-Algorithm"]) == ("application/json", "close", "HmacSha256")
        assert h["X-MR-Client-ID"] == CLIENT and len(h["X-MR-Signature"]) == 44
        assert int(h["Content-Length"]) == len(q["raw"])
        # Over HTTP the wire carries only ciphertext.
        assert (q["raw"].startswith(b"{")) == gw.tls


def test_refused_requests_fail(tmp_path, gw):
    stale_ms = int((time.time() - 3600) * 1000)
    res = run_probe(tmp_path, gw.tls, "sync:/v1/message/send", secret=SECRET[:-1] + "X", ntp=False)
    res += run_probe(tmp_path, gw.tls, "sync:/v1/nowhere", "settime:%d" % stale_ms, "sync:/v1/message/send")
    assert [r["rc"] for r in res] == [12, 12, 12]
    assert [q["refused"] for q in sent(gw)] == ["signature", None, "stale"]


def test_reply_to_another_request_is_refused(tmp_path, gw):
    gw.reply_request_id = "0" * 40
    res = run_probe(tmp_path, gw.tls, "sync:/v1/message/send", "async:/v1/message/send")
    assert res[0]["rc"] != 0 and res[0]["payload"] == ""
    assert res[1]["result"] == 2


def next_result(proc):
    for line in proc.stdout:
        if line.startswith(b"{"):
            return json.loads(line)
    raise AssertionError("probe ended: " + proc.stderr.read().decode(errors="replace"))


def test_timed_out_send_is_detached_from_the_late_reply(tmp_path, gw):
    gw.hold.set()
    proc = subprocess.Popen(probe_args(tmp_path, gw.tls, ["timeout:/v1/message/send:300"], SECRET, "china", True),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert next_result(proc)["rc"] == 0  # the time request
        first = next_result(proc)
        assert first["rc"] == 12
        gw.release()  # the reply arrives after the sender gave up
        late = next_result(proc)
        assert late["slots_in_use"] == 0
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err.decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_plain_body_limit_and_padding(tmp_path):
    with GatewayServer({CLIENT: SECRET}, tls=False, port=PORTS[False]) as gw:
        res = run_probe(tmp_path, False, "body:16", "sync:/v1/message/send", "body:1519", "sync:/v1/message/send",
                        "body:1520", "sync:/v1/message/send")
        assert [r["rc"] for r in res] == [0, 0, 5]
        # A 16-byte body gets a whole block of zeros: 32 bytes of ciphertext.
        first = sent(gw)[0]["raw"]
        assert len(first) == 44 and len(decipher(SECRET, first.decode())) == 16
        assert len(sent(gw)) == 2


def test_configured_gateway_host_must_match_whole(tmp_path):
    with GatewayServer({CLIENT: SECRET}, tls=False, port=PORTS[False]) as gw:
        run_probe(tmp_path, False, "gwhost:localhos", "sync:/v1/message/send", "gwhost:127.0.0.1",
                  "sync:/v1/message/send", "gwhost:127.0.0.10", "sync:/v1/message/send")
        assert [q["headers"]["Host"] for q in sent(gw)] == ["localhost", "127.0.0.1", "localhost"]


def test_configuration_hosts_alternate(tmp_path, gw):
    res = run_probe(tmp_path, gw.tls, "cfg:/v1/config/dns", "cfg:/v1/config/dns", "cfg:/v1/config/dns")
    # The second host is the loopback address, which the test certificate does not name.
    assert [r["rc"] for r in res] == ([0, 12, 0] if gw.tls else [0, 0, 0])
    assert [q["headers"]["Host"] for q in sent(gw)] == (["localhost", "localhost"] if gw.tls else
                                                          ["localhost", "127.0.0.1", "localhost"])
    other = run_probe(tmp_path, gw.tls, "cfg:/v1/config/dns", region="us-east")
    assert other[0]["rc"] == 0 and other[0]["payload"] == ""


def test_cloud_time_within_the_round_trip(tmp_path, gw):
    gw.clock_offset_ms = 7 * 86400 * 1000  # the cloud's clock, not this machine's
    t0 = time.monotonic()
    res = run_probe(tmp_path, gw.tls, "ntp", ntp=False)
    elapsed_ms = (time.monotonic() - t0) * 1000
    assert (res[0]["rc"], res[0]["valid"]) == (0, 1)
    served = gw.ntp_served[-1]
    assert served <= res[0]["time_ms"] <= served + elapsed_ms
