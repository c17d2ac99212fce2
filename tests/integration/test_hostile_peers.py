"""The camera holds against hostile peers on its LAN listener: idle connections past the cap,
heads at one byte a second, endless chunked bodies to every route, requests pipelined behind an
open live stream, descriptor exhaustion under a lowered RLIMIT_NOFILE. A real viewer starts in
the middle of it. Asserted: no crash, resident memory grows by at most 64 MB, CPU below one core,
a bounded log, the viewer's first frame within 5 s. The camera's time-outs are lowered so that
the suite does not wait minutes."""
import os
import resource
import shutil
import subprocess
import tempfile
import time

import pytest

import hostile
from camera_session import VHOST, CameraProbe
from cloud import nat_lab
from cloud.proc import build_dir, thread_sanitized
from test_p2p_nat_lab import STUN_IPS, STUN_PORT, lab  # noqa: F401

VIEWER = os.path.join(build_dir(), "tools", "viewer", "viewer")
LAN = "lan-hostile-info"
PRODUCT, DEVICE = "PRODHOSTILE", "cam_hostile"
MB = 1 << 20
# The camera's growth is bounded where its memory is its own (not under ThreadSanitizer).
GROWTH_BOUND_MB = 64 if not thread_sanitized() else float("inf")
# Time-outs a tenth of the defaults or less; the cap and the body limit as shipped.
LIMITS = "head=1500,idle=2500,pause=300"


@pytest.fixture(scope="module")
def workdir():
    with tempfile.TemporaryDirectory(prefix="ek-hostile-") as d:
        yield d


@pytest.fixture(scope="module")
def flv(workdir):
    path = os.path.join(workdir, "in.flv")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi",
                    "-i", "sine=frequency=440:sample_rate=16000", "-t", "4", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", "-g", "25", "-c:a", "aac", "-f", "flv", path], check=True, timeout=120)
    return path


def log_bytes(cam, logdir):
    """What the camera logged: its standard output and its log files."""
    n = sum(len(line) + 1 for line in cam.everything)
    for name in os.listdir(logdir):
        n += os.path.getsize(os.path.join(logdir, name))
    return n


def loudest(cam, logdir, n=5):
    """The kinds of log line that took the most bytes (variable parts cut), for the figures."""
    import collections
    import re
    lines = list(cam.everything)
    for name in os.listdir(logdir):
        with open(os.path.join(logdir, name), errors="replace") as f:
            lines += f.read().splitlines()
    kinds = collections.Counter()
    for line in lines:
        text = line.split("[ZELP]", 1)[-1].split("]:", 1)[-1]
        kinds[re.sub(r"0x[0-9a-f]+|\d+", "#", text)[:24]] += len(line) + 1
    return kinds.most_common(n)


def first_video_tag(path):
    """Whether the FLV file holds a whole video tag yet."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return False
    pos = 13
    while pos + 11 <= len(data):
        kind, size = data[pos], int.from_bytes(data[pos + 1:pos + 4], "big")
        if pos + 11 + size + 4 > len(data):
            return False
        if kind == 9:
            return True
        pos += 11 + size + 4
    return False


def local(*cmd, **kw):
    return subprocess.Popen([str(c) for c in cmd], **kw)


def viewer_first_frame(port, workdir, name, deadline=5.0, where=None, popen=local):
    """Seconds from the viewer's start to its first video frame (None when past the deadline)."""
    out = os.path.join(workdir, name)
    where = where or ["--lan", f"127.0.0.1:{port}", "--lan-info", LAN]
    proc = popen(VIEWER, *where, "--token", "viewer-" + name, "--vhost", VHOST, "--live", out, "--seconds", "40",
                 "--bytes", "200000", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    t0 = time.monotonic()
    took = None
    try:
        while time.monotonic() - t0 < deadline + 25:
            if first_video_tag(out):
                took = time.monotonic() - t0
                break
            if proc.poll() is not None and not first_video_tag(out):
                break
            time.sleep(0.02)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=30)
    return took


def probe(flv, logdir, *extra, nofile=None, wrap=(), stun=None):
    """The camera probe with the lowered limits and extra ones ("name=value"); "--x" items and
    the item after each are arguments of its own."""
    args, limits = [], []
    items = iter(extra)
    for e in items:
        if e.startswith("--"):
            args += [e, next(items)]
        else:
            limits.append(e)
    def lower():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    os.makedirs(logdir, exist_ok=True)
    # A sanitizer build keeps freed memory aside (256 MB by default) to catch late uses: with a
    # small quarantine the resident figure is what the camera holds.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                                 "thread_local_quarantine_size_kb=64"]))
    return CameraProbe("--flv", flv, "--loop", "--lan-info", LAN, "--product", PRODUCT, "--device", DEVICE,
                       "--log", "3", "--log-dir", logdir, "--limits", LIMITS + "".join("," + e for e in limits), *args,
                       *(["--stun", stun] if stun else []), preexec_fn=lower, env=env, wrap=wrap)


def settle(watch, seconds):
    time.sleep(seconds)
    return watch


def test_lan_listener_holds_while_a_viewer_joins(flv, workdir):
    logdir = os.path.join(workdir, "log-lan")
    with probe(flv, logdir) as cam:
        pid = cam.proc.pid
        time.sleep(1.0)  # the engine's start-up allocations are not the attack's
        log0 = log_bytes(cam, logdir)
        with hostile.Watch(pid) as watch:
            attack = hostile.Attack(cam.port)
            attack.spawn(attack.idle, 200)
            for _ in range(10):
                attack.spawn(attack.slow_head, VHOST)
            for method, path in [("POST", "/command"), ("POST", "/keepalive"), ("POST", "/forward/x.kelo/y"),
                                 ("POST", "/nowhere"), ("GET", "/ipc.flv"), ("PUT", "/command")]:
                attack.spawn(attack.endless, method, f"/{VHOST}{path}", 1000 * MB)
            # Talk-back has no total size: it is handed on as it comes, never held.
            attack.spawn(attack.endless, "POST", f"/{VHOST}/voice", 200 * MB)
            attack.spawn(attack.pipelined, VHOST, "pipe", 64 * MB)
            time.sleep(3.0)
            took = viewer_first_frame(cam.port, workdir, "lan-viewer.flv")
            time.sleep(4.0)  # past the lowered head and idle time-outs
            # Talk-back is taken as it comes, at whatever pace a busy machine reads it: wait for
            # its bytes, not for a time.
            voice = f"endless POST /{VHOST}/voice sent MB"
            deadline = time.monotonic() + 120
            while attack.seen(voice) < 8 and time.monotonic() < deadline:
                time.sleep(0.2)
            attack.join()
            share = watch.cpu_share()
        grown_mb = (watch.peak_rss_kb - watch.base_rss_kb) / 1024
        logged = log_bytes(cam, logdir) - log0
        found = dict(attack.found)
        print("figures:", {"rss growth MB": round(grown_mb, 1), "cpu share": round(share, 3),
                           "log bytes": logged, "first frame s": took, **found})
        assert cam.proc.poll() is None, "the camera died: " + "\n".join(cam.everything[-30:])
        assert took is not None and took <= 5.0, (took, found)
        assert grown_mb <= GROWTH_BOUND_MB, (grown_mb, found)
        assert share < 1.0, share
        assert logged < 1 * MB, logged
        # What each limit did: bodies refused at the limit, talk-back taken whole, heads cut.
        for path in ("/command", "/keepalive", "/nowhere"):
            assert found.get(f"endless POST /{VHOST}{path} sent MB", 0) < 64, found
        assert found.get(f"endless POST /{VHOST}/command answer") == "HTTP/1.1 413 Payload Too Large", found
        assert found.get(f"endless POST /{VHOST}/voice sent MB", 0) >= 8, found
        assert found.get("slow head lasted max s", 99) < 10, found
        assert found.get("idle closed by camera", 0) > 0, found
    assert cam.proc.returncode == 0, "\n".join(l for l in cam.everything if not l.startswith(("INF", "DBG", "WRN")))[-6000:]


def test_descriptor_exhaustion_pauses_and_serving_resumes(flv, workdir):
    """With descriptors for fewer connections than the cap, the listener leaves the rest of the
    process its share, neither spins nor dies, and a viewer still gets in."""
    logdir = os.path.join(workdir, "log-fd")
    with probe(flv, logdir, "conns=5000", nofile=128) as cam:
        pid = cam.proc.pid
        time.sleep(1.0)
        log0 = log_bytes(cam, logdir)
        with hostile.Watch(pid) as watch:
            attack = hostile.Attack(cam.port)
            attack.spawn(attack.idle, 300)
            for _ in range(4):
                attack.spawn(attack.slow_head, VHOST)
            time.sleep(3.0)
            took = viewer_first_frame(cam.port, workdir, "fd-viewer.flv")
            time.sleep(2.0)
            attack.join()
            share = watch.cpu_share()
        logged = log_bytes(cam, logdir) - log0
        found = dict(attack.found)
        print("figures:", {"peak fds": watch.peak_fds, "cpu share": round(share, 3), "log bytes": logged,
                           "first frame s": took, **found})
        assert cam.proc.poll() is None, "the camera died: " + "\n".join(cam.everything[-30:])
        # An eighth of the descriptors stays free for the rest of the process.
        assert watch.peak_fds <= 128 - 16 + 2, watch.peak_fds
        assert took is not None and took <= 5.0, (took, found)
        assert share < 1.0, share
        assert logged < 1 * MB, logged
    assert cam.proc.returncode == 0, "\n".join(l for l in cam.everything if not l.startswith(("INF", "DBG", "WRN")))[-6000:]


# --- over P2P: a hostile peer on the reliable-UDP transport, in the namespace lab --------------

HOSTILE = os.path.join(build_dir(), "tests", "p2p", "hostile_peer")


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("nft"), reason="the lab needs root and nftables")
def test_p2p_channels_hold_while_a_viewer_joins(flv, workdir, lab):
    """One peer opens thousands of channels, pours endless bodies into every route and bytes past
    a finished request, forges handshakes and floods the camera with datagrams nothing routes;
    a viewer behind another NAT then watches."""
    lab.core.agent()
    cam_ns, _ = lab.nat_site("cam", lab.core.ns, "inet", "11.0.0.11", "192.168.1", nat_lab.FULL_CONE)
    bad_ns, _ = lab.nat_site("bad", lab.core.ns, "inet", "11.0.0.12", "192.168.2", nat_lab.FULL_CONE)
    view_ns, _ = lab.nat_site("view", lab.core.ns, "inet", "11.0.0.13", "192.168.3", nat_lab.FULL_CONE)
    stun = f"{STUN_IPS[0]}:{STUN_PORT}"
    logdir = os.path.join(workdir, "log-p2p")
    with probe(flv, logdir, "channels=16", wrap=("ip", "netns", "exec", cam_ns), stun=stun) as cam:
        info = cam.wait(r"^ZELP (\S+)$", timeout=120).group(1)
        pid = cam.proc.pid
        time.sleep(1.0)
        log0 = log_bytes(cam, logdir)
        with hostile.Watch(pid) as watch:
            bad = lab.popen(bad_ns, HOSTILE, "--info", info, "--product", PRODUCT, "--device", DEVICE, "--stun",
                            stun, "--vhost", VHOST, "--opens", 3000, "--endless", 64, "--late", 4, "--forged",
                            1280, "--junk", 20000, "--seconds", 150, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
            said = []
            for line in bad.stdout:
                said.append(line.strip())
                if line.startswith(("done opens", "end", "timeout")):
                    break
            assert any(s.startswith("path=up") for s in said), said
            took = viewer_first_frame(None, workdir, "p2p-viewer.flv",
                                      where=["--info", info, "--product", PRODUCT, "--device", DEVICE, "--stun", stun],
                                      popen=lambda *c, **kw: lab.popen(view_ns, *c, **kw))
            try:
                out, _ = bad.communicate(timeout=180)
            finally:
                if bad.poll() is None:
                    bad.kill()
                    bad.communicate()
            said += out.splitlines()
            share = watch.cpu_share()
        grown_mb = (watch.peak_rss_kb - watch.base_rss_kb) / 1024
        logged = log_bytes(cam, logdir) - log0
        print("figures:", {"rss growth MB": round(grown_mb, 1), "cpu share": round(share, 3), "log bytes": logged,
                           "first frame s": took, "peer": said, "loudest": loudest(cam, logdir)})
        assert cam.proc.poll() is None, "the camera died: " + "\n".join(cam.everything[-30:])
        assert "end" in said, said
        assert took is not None and took <= 5.0, (took, said)
        assert grown_mb <= GROWTH_BOUND_MB, grown_mb
        assert share < 1.0, share
        assert logged < 1 * MB, logged
    assert cam.proc.returncode == 0, "\n".join(l for l in cam.everything if not l.startswith(("INF", "DBG", "WRN")))[-6000:]


@pytest.mark.parametrize("framing", [[], ["-H", "Transfer-Encoding: chunked"]], ids=["length", "chunked"])
def test_bodies_past_the_limit_are_refused_talk_back_is_not(flv, workdir, framing):
    """As curl sees it: a command body past the limit is answered 413 whether it announced its
    length or not; a talk-back upload four times as large is taken whole."""
    big = os.path.join(workdir, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(4 * MB))
    talk = os.path.join(workdir, "talk.bin")
    with probe(flv, os.path.join(workdir, "log-curl"), "body=1048576", "--talk", talk) as cam:
        base = f"http://127.0.0.1:{cam.port}/{VHOST}"
        for path in ("/command", "/keepalive", "/nowhere"):
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                  *framing, "--data-binary", "@" + big, f"{base}{path}?_token=t"],
                                 capture_output=True, text=True, timeout=90)
            # A keep-alive may have answered 200 before the body came: its answer ends there.
            assert out.stdout in (("413", "200") if path == "/keepalive" else ("413", "404")), (path, out)
            if path == "/command":
                assert out.stdout == "413", out
        # Streamed as it comes, unless it says it is a form, which is read whole first.
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", *framing,
                              "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + big,
                              f"{base}/voice?_token=t"],
                             capture_output=True, text=True, timeout=90)
        assert out.stdout == "200", out
        assert int(cam.wait(r"^TALK_END (\d+)$").group(1)) == 4 * MB
    assert cam.proc.returncode == 0


# --- hosts that hold what they asked for: answers unread, streams unread, uploads that barely move

def viewers_meanwhile(port, workdir, name, rounds, gap):
    """A viewer started every gap seconds, rounds times: the seconds each took to its first frame."""
    took = []
    for k in range(rounds):
        took.append(viewer_first_frame(port, workdir, f"{name}-{k}.flv"))
        time.sleep(gap)
    return took


def held_within_bounds(cam, watch, attack, took):
    """The camera alive, every viewer's first frame within 5 s, resident memory grown by at most
    64 MB; what the attackers found."""
    grown_mb = (watch.peak_rss_kb - watch.base_rss_kb) / 1024
    found = dict(attack.found)
    print("figures:", {"rss growth MB": round(grown_mb, 1), "first frames s": took, **found})
    assert cam.proc.poll() is None, "the camera died: " + "\n".join(cam.everything[-30:])
    assert all(t is not None and t <= 5.0 for t in took), (took, found)
    assert grown_mb <= GROWTH_BOUND_MB, (grown_mb, found)
    return found


def test_a_host_pipelining_without_reading_grows_nothing(flv, workdir):
    """One connection pours small commands in and reads none of the answers: the camera stops
    reading it once its answers wait, holds a bounded amount, and ends it after the idle time-out;
    a viewer watches meanwhile."""
    logdir = os.path.join(workdir, "log-unread-pipe")
    with probe(flv, logdir) as cam:
        time.sleep(1.0)
        with hostile.Watch(cam.proc.pid) as watch:
            attack = hostile.Attack(cam.port)
            attack.spawn(attack.unread_pipeline, VHOST, 512 * MB, "127.0.0.2")
            time.sleep(1.0)
            took = viewers_meanwhile(cam.port, workdir, "unread-pipe", 3, 1.5)
            # Past the idle time-out the camera has let the connection go.
            hostile_deadline = time.monotonic() + 30
            while "unread pipeline cut by camera" not in attack.found and time.monotonic() < hostile_deadline:
                time.sleep(0.1)
            attack.join()
        found = held_within_bounds(cam, watch, attack, took)
        # What the camera took in is what fits its bound and the sockets' buffers, not the 512 MB.
        assert found.get("unread pipeline sent KB", 0) < 64 * 1024, found
        assert "unread pipeline cut by camera" in found, found
    assert cam.proc.returncode == 0


def sources(many, n):
    """n attackers' source addresses: one of its own, or each its own."""
    return [f"127.0.{1 + k // 200}.{10 + k % 200}" if many else "127.0.0.2" for k in range(n)]


@pytest.mark.parametrize("many", [False, True], ids=["one-address", "many-addresses"])
@pytest.mark.parametrize("kind", ["unread-streams", "slow-talk"])
def test_streams_nobody_reads_and_uploads_that_barely_move_keep_no_viewer_out(flv, workdir, kind, many):
    """64 live streams that are never read, or 64 talk-back uploads of a byte every 2 s (under
    the idle time-out), from one address or from 64: a viewer asking at any moment has its
    first frame within 5 s, and the camera holds what it holds within bounds."""
    logdir = os.path.join(workdir, f"log-{kind}-{many}")
    with probe(flv, logdir) as cam:
        time.sleep(1.0)
        with hostile.Watch(cam.proc.pid) as watch:
            attack = hostile.Attack(cam.port)
            for src in sources(many, 64):
                if kind == "unread-streams":
                    attack.spawn(attack.unread_stream, VHOST, src)
                else:
                    attack.spawn(attack.slow_talk, VHOST, src, 2.0)
            time.sleep(2.0)
            # Asked at different moments: while the attack fills the listener, past the camera's
            # one-second mark of no progress, and past its idle time-out.
            took = viewers_meanwhile(cam.port, workdir, f"{kind}-{many}", 4, 1.0)
            attack.join()
        found = held_within_bounds(cam, watch, attack, took)
        opened = found.get("unread streams opened", 0) + found.get("slow talks opened", 0)
        assert opened >= 64, found
    assert cam.proc.returncode == 0


def test_slow_heads_that_reopen_keep_no_viewer_out(flv, workdir):
    """250 connections from 50 addresses send their heads a byte every 2 s and open again when
    cut; eight viewers asking together all have their first frames within 5 s."""
    import threading
    logdir = os.path.join(workdir, "log-slow-heads")
    with probe(flv, logdir) as cam:
        time.sleep(1.0)
        attack = hostile.Attack(cam.port)
        for k in range(250):
            attack.spawn(attack.slow_head, VHOST, f"127.0.2.{10 + k % 50}", 2.0)
        time.sleep(3.0)
        took = [None] * 8

        def one(k):
            took[k] = viewer_first_frame(cam.port, workdir, f"slow-heads-{k}.flv")

        viewers = [threading.Thread(target=one, args=(k,)) for k in range(8)]
        for v in viewers:
            v.start()
        for v in viewers:
            v.join(timeout=120)
        attack.join()
        found = dict(attack.found)
        print("figures:", {"first frames s": took, **found})
        assert cam.proc.poll() is None, "the camera died: " + "\n".join(cam.everything[-30:])
        assert all(t is not None and t <= 5.0 for t in took), (took, found)
    assert cam.proc.returncode == 0


# --- framing: a request whose end could be read two ways is refused and its connection closed --

def exchange(port, raw, deadline=20.0):
    """raw sent on one connection; everything the camera answered until it closed (or the deadline)."""
    import socket
    s = socket.create_connection(("127.0.0.1", port), timeout=deadline)
    s.sendall(raw)
    got = b""
    end = time.monotonic() + deadline
    closed = False
    s.settimeout(0.5)
    while time.monotonic() < end:
        try:
            piece = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            closed = True
            break
        if not piece:
            closed = True
            break
        got += piece
    s.close()
    return got, closed


SMUGGLED = f"GET /{VHOST}/ipc.flv?_token=smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
FRAMING = [
    ("length and chunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + SMUGGLED, 400),
    ("chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 60\r\n", "0\r\n\r\n" + SMUGGLED, 400),
    ("two lengths", "Content-Length: 4\r\nContent-Length: 70\r\n", "ping" + SMUGGLED, 400),
    ("plus sign", "Content-Length: +4\r\n", "ping" + SMUGGLED, 400),
    ("hexadecimal", "Content-Length: 0x4\r\n", "ping" + SMUGGLED, 400),
    ("digits then letters", "Content-Length: 4abc\r\n", "ping" + SMUGGLED, 400),
    ("space before the colon", "Transfer-Encoding : chunked\r\n", "0\r\n\r\n" + SMUGGLED, 400),
    ("a coding it does not know", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + SMUGGLED, 501),
]


@pytest.mark.parametrize("name,headers,body,status", FRAMING, ids=[f[0] for f in FRAMING])
def test_ambiguous_framing_is_answered_and_closed(flv, workdir, name, headers, body, status):
    """Nothing behind a refused head is read as a request: one answer, then the close."""
    with probe(flv, os.path.join(workdir, "log-framing")) as cam:
        raw = (f"POST /{VHOST}/command?_token=t HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n{body}").encode()
        got, closed = exchange(cam.port, raw)
        assert got.startswith(f"HTTP/1.1 {status} ".encode()), got[:200]
        assert got.count(b"HTTP/1.1 ") == 1, got[:400]
        assert closed, got[:200]
    assert cam.proc.returncode == 0
    # Once the probe has ended, a line written late has been read too.
    assert not any(l.startswith("COMMAND") for l in cam.everything), cam.everything[-10:]


@pytest.mark.parametrize("framing", [[], ["-H", "Transfer-Encoding: chunked"]], ids=["length", "chunked"])
def test_what_curl_sends_is_still_served(flv, workdir, framing):
    """Conforming requests of both framings, two on one kept connection: both answered 200."""
    with probe(flv, os.path.join(workdir, "log-curl-framing")) as cam:
        url = f"http://127.0.0.1:{cam.port}/{VHOST}/command?_token=t"
        out = subprocess.run(["curl", "-s", "-w", "%{http_code} %{num_connects}\\n", "--max-time",
                              "30", *framing, "--data-binary", "hello", "-o", "/dev/null", url, "--next", "-s", "-o", "/dev/null",
                              "-w", "%{http_code} %{num_connects}\\n", *framing, "--data-binary", "again", url],
                             capture_output=True, text=True, timeout=60)
        assert out.stdout == "200 1\n200 0\n", (out, cam.everything[-30:])
        # The answers may reach curl before the probe's lines reach us.
        for _ in range(2):
            cam.wait(r"^COMMAND")
    assert cam.proc.returncode == 0
    assert len([l for l in cam.everything if l.startswith("COMMAND")]) == 2
