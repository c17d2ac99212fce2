"""The P2P library's own P2P information report against the gateway stand-in over plain HTTP:
the stand-in recomputes the signature, deciphers and unpads the body, and checks it as the
service reads this route."""
import base64
import os
import re
import socket
import subprocess

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from cloud.gateway import IV, GatewayServer
from cloud.proc import LOOPBACK, build_dir

PROBE = os.path.join(build_dir(), "tests", "p2p", "info_report_probe")
PRODUCT, DEVICE = "PRODUCT024", "cam24"
SECRET = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw"
PATH = "/v1/p2p/report"


@pytest.fixture
def gw():
    with GatewayServer({PRODUCT + "/" + DEVICE: SECRET}, tls=False, port=0) as server:
        yield server


def report(port, info, secret=SECRET, device=DEVICE):
    out = subprocess.run([PROBE, LOOPBACK, str(port), PATH, PRODUCT, device, secret, info],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60, text=True)
    assert out.returncode == 0, out.stderr
    assert secret not in out.stdout + out.stderr  # the key is never logged
    m = re.search(r"^(RESULT|RC) (-?\d+)$", out.stdout, re.M)
    assert m, out.stdout
    return m.group(1), int(m.group(2))


# The longest information the library keeps (63 characters) needs more than 71 body
# characters; a quote and a backslash must arrive as they are; longer text is cut to 63.
INFOS = [("ZELP" + "A" * 59, "ZELP" + "A" * 59), ('pe"er\\1', 'pe"er\\1'), ("x" * 70, "x" * 63),
         ("store:" + "s" * 80, "s" * 63)]


@pytest.mark.parametrize("info,want", INFOS, ids=["longest", "escaped", "cut", "stored"])
def test_report_reaches_the_gateway_signed_and_enciphered(gw, info, want):
    assert report(gw.port, info) == ("RESULT", 0)
    assert gw.p2p_reports == [want]
    (q,) = gw.requests
    assert q["refused"] is None
    h = q["headers"]
    assert re.fullmatch(r"KTRW-[0-9A-F]{16}", h["X-MR-Request-ID"])
    assert re.fullmatch(r"\d{13}", h["X-MR-Timestamp"]) and h["X-MR-Client-ID"] == PRODUCT + "/" + DEVICE
    assert 0 <= int(h["X-MR-Nonce"]) < 100000 and q["body"]["s"] == h["X-MR-Nonce"]
    # Independently of the stand-in: the pad is zeros closed by its count.
    raw = base64.b64decode(q["raw"])
    dec = Cipher(algorithms.AES(SECRET[:16].encode()), modes.CBC(IV)).decryptor()
    plain = dec.update(raw) + dec.finalize()
    pad = plain[-1]
    assert 1 <= pad <= 16 and plain[-pad:-1] == b"\0" * (pad - 1) and plain[:-pad].startswith(b'{"s":')


def test_refusals_and_failures_are_reported_as_failed(gw):
    assert report(gw.port, "peer", secret=SECRET[:-1] + "X") == ("RESULT", 1)
    assert gw.requests[-1]["refused"] == "signature"
    gw.reply_request_id = "KTRW-0000000000000000"  # a reply naming another request
    assert report(gw.port, "peer") == ("RESULT", 1)
    gw.reply_request_id = None
    gw.cs_fail[PATH] = 1
    assert report(gw.port, "peer") == ("RESULT", 1)
    assert gw.p2p_reports == ["peer"]  # taken, but the reply did not say so for this request
    assert report(gw.port, "store:") == ("RC", -1)  # nothing to report
    # A key that cannot encipher sends nothing rather than an empty body.
    before = len(gw.requests)
    assert report(gw.port, "peer", secret="short") == ("RC", -1)
    assert len(gw.requests) == before


def test_a_long_device_name_is_sent_whole():
    device = "d" * 40  # the client id has 51 characters
    with GatewayServer({PRODUCT + "/" + device: SECRET}, tls=False, port=0) as gw:
        assert report(gw.port, "peer", device=device) == ("RESULT", 0)
        assert gw.requests[0]["headers"]["X-MR-Client-ID"] == PRODUCT + "/" + device


def test_no_gateway_listening_fails():
    s = socket.socket()
    s.bind((LOOPBACK, 0))  # held, never listening: connections are refused
    try:
        assert report(s.getsockname()[1], "peer") == ("RESULT", 1)
    finally:
        s.close()
