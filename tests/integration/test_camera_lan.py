"""The camera server's LAN path with no code of ours on the viewer side: curl fetches, openssl
deciphers (key and counter derived here with hmac), ffprobe reads the stream. Talk-back,
commands, keep-alive, refusals, backpressure on a viewer that stops reading, and the
synchronous feedback against a small local listener."""
import http.client
import http.server
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from camera_session import FEEDBACK_HOST, CameraProbe, ctr, openssl_args
from cloud.proc import LOOPBACK
from media_fixtures import DEADLINE_S

LAN = "lan-info-for-tests"
PRODUCT, DEVICE = "PRODLAN24", "cam_lan"


@pytest.fixture(scope="module")
def workdir():
    with tempfile.TemporaryDirectory(prefix="ek-camera-") as d:
        yield d


@pytest.fixture(scope="module")
def flv(workdir):
    path = os.path.join(workdir, "in.flv")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi",
                    "-i", "sine=frequency=440:sample_rate=16000", "-t", "2", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", "-g", "10", "-c:a", "aac", "-f", "flv", path], check=True, timeout=DEADLINE_S)
    return path


@pytest.fixture
def camera(workdir, flv):
    talk = os.path.join(workdir, "talk.bin")
    with CameraProbe("--flv", flv, "--talk", talk, "--lan-info", LAN, "--product", PRODUCT, "--device",
                     DEVICE) as cam:
        cam.talk = talk
        yield cam
    if os.path.exists(talk):
        os.unlink(talk)


def curl(*args, data=None, timeout=60):
    return subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), *args], input=data, capture_output=True,
                          timeout=timeout + 30)


# A LAN viewer asking for no cipher still gets an enciphered stream.
@pytest.mark.parametrize("extra", ["", "&_crypto=off"], ids=["cipher", "crypto-off-ignored"])
def test_live_stream_deciphers_with_openssl_and_reads_with_ffprobe(camera, flv, extra):
    token = "tok" + str(time.monotonic_ns())
    url = camera.url("/ipc.flv", f"action=live&channel=0&_token={token}&_port=4321{extra}")
    pipeline = (f"curl -s --max-time 60 '{url}' | {' '.join(openssl_args(LAN, token))} | "
                "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 -f flv -")
    out = subprocess.run(["bash", "-o", "pipefail", "-c", pipeline], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert sorted(out.stdout.split()) == ["aac", "h264"]
    # The SDK sees its own keys only, and the LAN viewer by address and announced port.
    m = camera.wait(r"^STREAM (\S*) (\S+)$")
    assert m.group(1) == "action=live&channel=0"
    assert m.group(2) == "local_127.0.0.1:4321"
    # Byte for byte the file, header first.
    raw = curl(camera.url("/ipc.flv", f"_token={token}")).stdout
    assert ctr(LAN, token, raw) == open(flv, "rb").read()
    assert raw[:3] != b"FLV"


def test_talkback_arrives_byte_equal(camera):
    token = "voice1"
    payload = os.urandom(200_000)
    out = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Transfer-Encoding: chunked", "--data-binary", "@-",
               camera.url("/voice", f"a=1&b=2&_token={token}"), data=ctr(LAN, token, payload))
    assert out.stdout == b"200", out.stderr
    m = camera.wait(r"^TALK_END (\d+)$")
    assert int(m.group(1)) == len(payload)
    assert open(camera.talk, "rb").read() == payload
    assert camera.seen(r"^TALK a=1&b=2& local_127\.0\.0\.1:0$")


def test_talkback_to_a_stopped_receiver_is_answered_and_closed(camera):
    out = curl("-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@-",
               camera.url("/voice", "mode=stopped&_token=t"), data=os.urandom(50_000), timeout=30)
    assert out.returncode == 0 and out.stdout == b"200", out.stderr
    # The next upload is served as usual.
    data = os.urandom(1000)
    curl("--data-binary", "@-", camera.url("/voice", "_token=u"), data=ctr(LAN, "u", data))
    camera.wait(r"^TALK_END 1000$")


def test_command_is_answered_and_decipherable(camera):
    token = "cmd77"
    text = 'get "status" ü'
    out = curl("-w", "\n%{http_code}", "--data-binary", "@-", camera.url("/command", f"_token={token}&_port=9"),
               data=ctr(LAN, token, text.encode()))
    body, _, status = out.stdout.rpartition(b"\n")
    assert status == b"200"
    reply = json.loads(ctr(LAN, token, body))
    assert reply["echo"] == text and reply["peer"] == "local_127.0.0.1:9"


ROUTES = [
    # method, path, body, status
    ("POST", "/keepalive", b"ping", 200),
    ("POST", "/command", b"", 400),               # nothing to hand on
    ("POST", "/forwardx", b"x", 404),             # no viewer named in the URL
    ("GET", "/nothing", None, 404),
]


@pytest.mark.parametrize("method,path,body,status", ROUTES, ids=[r[1] + str(r[3]) for r in ROUTES])
def test_routes_answer_and_finish(camera, method, path, body, status):
    args = ["-o", "/dev/null", "-w", "%{http_code}", "-X", method, camera.url(path, "_token=k")]
    if body is not None:
        args[0:0] = ["--data-binary", "@-"]
    out = curl(*args, data=body, timeout=30)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) == status


def test_without_a_key_source_nothing_is_sent_in_the_clear(flv):
    # The LAN text is withdrawn after start and NAT detection has not succeeded: there is no
    # secret to key the cipher with, so every ciphered route refuses.
    with CameraProbe("--flv", flv, "--lan-info", "gone-soon", "--clear-lan") as cam:
        cam.wait(r"^LAN_CLEARED$")
        for path, method in (("/ipc.flv", "GET"), ("/voice", "POST"), ("/command", "POST")):
            args = ["-D", "-", "-X", method, cam.url(path, "_token=t")]
            if method == "POST":
                args[0:0] = ["--data-binary", "@-"]
            out = curl(*args, data=b"abc" if method == "POST" else None, timeout=30)
            head, _, body = out.stdout.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 500"), head
            assert body in (b"", b"0\r\n\r\n"), body
        assert not cam.seen(r"^(STREAM|TALK|COMMAND) ")


def test_tokens_are_not_logged(workdir, flv):
    token = "SeCrEt0Token9"
    with CameraProbe("--flv", flv, "--lan-info", LAN, "--log", "4") as cam:
        # Plain and percent-encoded key spellings.
        curl("-o", "/dev/null", cam.url("/ipc.flv", f"_token={token}"))
        # Sent as written: a client may not normalise the escapes away.
        for path, query in (("/voice", f"%5Ftoken={token}"), ("/command", f"a=1&_tok%65n={token}")):
            c = http.client.HTTPConnection(LOOPBACK, cam.port, timeout=30)
            c.request("POST", cam.url(path, query).split(str(cam.port), 1)[1], body=b"12345")
            c.getresponse().read()
            c.close()
        cam.wait(r"^TALK_END")
        cam.wait(r"^COMMAND ")
        cam.wait(r"GET stream: ")
        cam.wait(r"POST stream: ")
        cam.wait(r"POST command: ")
        assert not [line for line in cam.everything if token in line]


def tcp_queues(port_a, port_b):
    """(tx, rx) queue bytes of the loopback socket from port_a to port_b, from /proc/net/tcp."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            local, remote = cols[1], cols[2]
            if int(local.split(":")[1], 16) == port_a and int(remote.split(":")[1], 16) == port_b:
                tx, rx = cols[4].split(":")
                return int(tx, 16), int(rx, 16)
    raise LookupError(f"no socket {port_a} -> {port_b}")


def pulled(cam):
    out = curl("--data-binary", "@-", cam.url("/command", "_token=s"), data=ctr(LAN, "s", b"stats"))
    return int(json.loads(ctr(LAN, "s", out.stdout))["pulled"])


def test_a_viewer_that_stops_reading_does_not_grow_the_camera_memory(flv):
    low, warn, high, chunk = 65536, 131072, 262144, 65536
    with CameraProbe("--flv", flv, "--lan-info", LAN, "--loop", "--chunk", str(chunk), "--watermark",
                     f"{low},{warn},{high}") as cam:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.connect((LOOPBACK, cam.port))
        me = s.getsockname()[1]
        s.sendall(f"GET /monitor.zelp/ipc.flv?_token=bp HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode())
        try:
            # The camera stops pulling: the warning and the high mark come with the send handle.
            cam.wait(r"^EVENT 5 1$")
            cam.wait(r"^EVENT 6 1$")
            for _ in range(5):
                before = pulled(cam)
                in_kernel = sum(tcp_queues(cam.port, me)) + sum(tcp_queues(me, cam.port))
                # What the camera holds itself: pulled minus what the kernel holds (the
                # kernel's bytes include the head and chunk framing, so this is an upper bound).
                assert before - in_kernel <= high + chunk, (before, in_kernel)
            # Reading again brings the level under the low mark: sending resumes.
            s.settimeout(0.5)
            deadline = time.monotonic() + 60
            got_low = False
            while time.monotonic() < deadline and not got_low:
                try:
                    s.recv(1 << 20)
                except socket.timeout:
                    pass
                got_low = cam.seen(r"^EVENT 7 1$")
            assert got_low
            assert pulled(cam) > before
        finally:
            s.close()


class FeedbackViewer(http.server.BaseHTTPRequestHandler):
    """A viewer's feedback route: checks the URL, token and cipher, answers enciphered."""
    answer_status = 200
    seen = []
    release = threading.Event()

    def do_POST(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        body = self.rfile.read(int(self.headers["Content-Length"]))
        token = q["_token"][0]
        ok = (u.path == f"/{FEEDBACK_HOST}/feedback" and re.fullmatch(r"\d{13}", token) is not None and
              q["product_id"] == [PRODUCT] and q["device_name"] == [DEVICE] and
              self.headers["Content-Type"] == "text/plain")
        text = ctr(LAN, token, body)
        self.seen.append((ok, text))
        if self.answer_status is None:
            # Holds the connection without answering: the camera's time-out ends it.
            self.release.wait(120)
            return
        reply = ctr(LAN, token, b"reply:" + text) if ok else b""
        self.send_response(self.answer_status if ok else 400)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


@pytest.fixture
def viewer():
    FeedbackViewer.seen = []
    FeedbackViewer.release = threading.Event()
    srv = http.server.ThreadingHTTPServer((LOOPBACK, 0), FeedbackViewer)
    srv.daemon_threads = True
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield srv
    FeedbackViewer.release.set()
    srv.shutdown()
    srv.server_close()


FEEDBACK = [
    # answer status (None: never answers), timeout_us, expected rc, expected reply
    (200, 10_000_000, 0, "reply:hello feedback"),
    (404, 10_000_000, 404, ""),
    (None, 300_000, 100, ""),
]


@pytest.mark.parametrize("status,timeout_us,rc,reply", FEEDBACK, ids=["answered", "refused", "timeout"])
def test_feedback_to_a_lan_viewer(camera, viewer, status, timeout_us, rc, reply):
    FeedbackViewer.answer_status = status
    port = viewer.server_address[1]
    camera.send(f"feedback local_127.0.0.1:{port} {timeout_us} hello feedback")
    m = camera.wait(r"^FEEDBACK (-?\d+) (\d+) ?(.*)$")
    assert (int(m.group(1)), int(m.group(2)), m.group(3)) == (rc, len(reply), reply)
    assert FeedbackViewer.seen and FeedbackViewer.seen[0] == (True, b"hello feedback")


def test_feedback_to_a_local_name_without_port_fails_without_network(camera):
    camera.send("feedback local_127.0.0.1 1000000 x")
    assert camera.wait(r"^FEEDBACK (-?\d+) (\d+)").groups() == ("-1", "0")
