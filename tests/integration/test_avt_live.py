"""Live view end to end on the LAN path: a camera application (tests/video_sdk/avt/avt_probe)
pushes ffmpeg-made H.264 or H.265 frames with AAC or G.711 audio through ek_avt_send_stream;
curl fetches the stream, openssl deciphers it (key and counter derived here), ffprobe reads it
with the pushed timestamps. Talk-back POSTed by curl reaches the application's callback frame
for frame, every viewer command is answered with JSON, a viewer that stops reading holds up
nobody, and the test viewer (tools/viewer) watches too."""
import json
import os
import queue
import re
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import gst_demux as gd
import media_fixtures as mf
from camera_session import VHOST, ctr, openssl_args
from cloud.proc import LOOPBACK, build_dir
from dm_session import wait_for
from test_flv_viewer_stream import hvcc_fields

PROBE = os.path.join(build_dir(), "tests", "video_sdk", "avt_probe")
VIEWER = os.path.join(build_dir(), "tools", "viewer", "viewer")
LAN = "lan-avt-live"
FPS = 25
# No STUN server answers here, so the library restarts after each failed NAT detection while
# nobody watches, and its LAN listener is away for a moment: a refused connection is retried.
RETRY = "--retry 20 --retry-connrefused --retry-delay 1"


class App:
    """The probe, its stdout lines waited for by pattern; stopped by closing its stdin."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([PROBE, "--lan-info", LAN, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines, self._q = [], queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait(r"^PORT (\d+)$").group(1))

    def _read(self):
        for raw in self.proc.stdout:
            self._q.put(raw.decode(errors="replace").rstrip("\n"))
        self._q.put(None)

    def wait(self, pattern, timeout=90.0):
        rx = re.compile(pattern)
        for i, line in enumerate(self.lines):
            if rx.search(line):
                return rx.search(self.lines.pop(i))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._q.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                continue
            if line is None:
                raise EOFError(f"probe ended before {pattern!r}")
            m = rx.search(line)
            if m:
                return m
            self.lines.append(line)
        raise TimeoutError(f"no line matching {pattern!r}; seen {self.lines[-10:]}")

    def taken(self, pattern):
        """Every line seen so far matching pattern (lines still queued are read first)."""
        while True:
            try:
                line = self._q.get_nowait()
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        rx = re.compile(pattern)
        return [rx.search(l) for l in self.lines if rx.search(l)]

    def url(self, path, query):
        return f"http://{LOOPBACK}:{self.port}/{VHOST}{path}?{query}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        assert self.close() == 0


def es(path, codec, seconds=2):
    """Annex-B with an access unit delimiter in front of every picture, 2 s GOP."""
    if codec == "h264":
        enc = ["-c:v", "libx264", "-bf", "0", "-g", 2 * FPS, "-x264-params", "repeat-headers=1", "-bsf:v",
               "h264_metadata=aud=insert", "-f", "h264"]
    else:
        enc = ["-c:v", "libx265", "-x265-params", f"keyint={2 * FPS}:bframes=0:repeat-headers=1:log-level=error",
               "-bsf:v", "hevc_metadata=aud=insert", "-f", "hevc"]
    mf.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={FPS}", "-t", seconds, "-pix_fmt", "yuv420p",
              *enc, path)
    return path


@pytest.fixture(scope="module")
def work():
    with tempfile.TemporaryDirectory(prefix="ek-avt-") as d:
        yield d


@pytest.fixture(scope="module")
def src(work):
    s = {"h264": es(os.path.join(work, "v.h264"), "h264"), "h265": es(os.path.join(work, "v.hevc"), "h265")}
    s["aac"] = mf.make_audio(os.path.join(work, "a.aac"), "aac", rate=16000)
    s["g711a"] = mf.make_audio(os.path.join(work, "a.alaw"), "g711a", rate=8000)
    return s


def video_pts(path, codec):
    """The timestamps the application pushes: one picture every 1000/FPS ms."""
    n = len(mf.ffprobe_json(path, "-f", "h264" if codec == "h264" else "hevc", "-show_packets")["packets"])
    return [i * 1000 // FPS for i in range(n)]


def fetch(app, token, quality="high", timeout=90, query=None):
    """One live view (or the stream `query` asks for) through curl and openssl: the deciphered
    FLV bytes."""
    url = app.url("/ipc.flv", f"{query or f'action=live&channel=0&quality={quality}'}&_token={token}")
    out = subprocess.run(["bash", "-o", "pipefail", "-c",
                          f"curl {RETRY} -s -S --max-time {timeout} '{url}' | {' '.join(openssl_args(LAN, token))}"],
                         capture_output=True, timeout=timeout + 30)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("video,audio", [("h264", "aac"), ("h264", "g711a"), ("h265", "aac")])
def test_live_view_carries_the_pushed_frames(work, src, video, audio):
    rate = 16000 if audio == "aac" else 8000
    with App("--video", src[video], *(["--hevc"] if video == "h265" else []), "--audio", src[audio],
             "--audio-type", audio, "--rate", rate, "--fps", FPS) as app:
        flv = fetch(app, "tok" + video + audio)
        app.wait(r"^SENT 0 0 1 \d+$")
        app.wait(r"^STOP 0 0 1$")
        assert app.taken(r"^REFUSED") == []
    tags = mf.flv_tags(flv)
    pictures = [(ts, body) for t, ts, body in tags if t == 9 and body[1] == 1]
    assert [ts for ts, _ in pictures] == video_pts(src[video], video)
    sounds = [ts for t, ts, body in tags if t == 8 and body[0] >> 4 == 10 and body[1] == 1]
    assert len(sounds) > 0 and sounds == sorted(sounds)
    path = os.path.join(work, f"live-{video}-{audio}.flv")
    with open(path, "wb") as f:
        f.write(flv)
    if video == "h264":
        probe = mf.ffprobe_json(path, "-show_streams", "-show_packets")
        assert sorted(s["codec_name"] for s in probe["streams"]) == ["aac", "h264"]
        vindex = [s["index"] for s in probe["streams"] if s["codec_type"] == "video"][0]
        assert [int(p["pts"]) for p in probe["packets"] if p["stream_index"] == vindex] == video_pts(src[video], video)
        assert mf.decode_errors(path) == (0, "")
    else:
        # ffmpeg 5.1 reads no HEVC from FLV: the pictures go back to Annex-B for it.
        seq = [body for t, _, body in tags if t == 9 and body[1] == 0][0]
        record = hvcc_fields(seq[5:])
        annexb = b"".join(b"\x00\x00\x00\x01" + n for _, nals in record["arrays"] for n in nals)
        for _, body in pictures:
            annexb += b"".join(b"\x00\x00\x00\x01" + n for n in mf.length_prefixed(body[5:]))
        back = os.path.join(work, "live-back.hevc")
        with open(back, "wb") as f:
            f.write(annexb)
        assert mf.decode_errors(back, "-f", "hevc") == (0, "")


def test_talk_back_reaches_the_application_frame_for_frame(work, src):
    talk = os.path.join(work, "talk")
    flv = os.path.join(work, "talk.flv")
    mf.ffmpeg("-i", src["aac"], "-c", "copy", "-f", "flv", flv)
    with open(flv, "rb") as f:
        body = f.read()
    with App("--talk", talk) as app:
        token = "talk-token"
        out = subprocess.run(["curl", *RETRY.split(), "-s", "-S", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}",
                              "-H", "Transfer-Encoding: chunked", "--data-binary", "@-",
                              app.url("/voice", f"channel=0&_token={token}")],
                             input=ctr(LAN, token, body), capture_output=True, timeout=90)
        assert out.stdout == b"200", out.stderr
        app.wait(r"^TALK_STOP$")
        assert [m.group(1) for m in app.taken(r"^TALK_START (\d)$")] == ["0"]
    with open(talk + ".audio", "rb") as f:
        got = f.read()
    os.unlink(talk + ".audio")
    with open(src["aac"], "rb") as f:
        sent = f.read()
    assert mf.adts_frames(got) == mf.adts_frames(sent)


COMMANDS = [
    "user_define&cmd=open \"door\" \\ now",
    "inner_define&cmd=get_record_index&start_time=100&end_time=900",
    "inner_define&cmd=get_month_record&time=202612",
    "inner_define&cmd=playback_pause", "inner_define&cmd=playback_resume",
    "inner_define&cmd=playback_seek&progress=30", "inner_define&cmd=playback_ff&speed=2",
    "inner_define&cmd=playback_speed&speed=4", "inner_define&cmd=playback_rewind&start_time=1&end_time=2",
    "inner_define&cmd=get_device_st&type=ipc&quality=high", "inner_define&cmd=get_device_st&type=voice",
    "inner_define&cmd=get_nvr_list", "inner_define&cmd=playback_progress",
    "inner_define&cmd=get_file_list&start_time=0&end_time=999",
    "inner_define&cmd=call_answer", "inner_define&cmd=call_hang_up", "inner_define&cmd=call_reject",
    "inner_define&cmd=call_cancel", "inner_define&cmd=call_busy", "inner_define&cmd=call_timeout",
    "inner_define&cmd=no_such_command", "unknown_action&cmd=x",
]


def test_every_viewer_command_is_answered_with_json(src):
    with App() as app:
        for i, command in enumerate(COMMANDS):
            token = f"c{i}"
            text = f"channel=0&action={command}".encode()
            out = subprocess.run(["curl", *RETRY.split(), "-s", "-S", "--max-time", "60", "--data-binary", "@-",
                                  app.url("/command", f"_token={token}")], input=ctr(LAN, token, text),
                                 capture_output=True, timeout=90)
            assert out.returncode == 0, out.stderr
            reply = ctr(LAN, token, out.stdout).decode()
            value = json.loads(reply)  # raises for anything but one JSON text
            if command.startswith("user_define"):
                assert value == {"echo": "open \"door\" \\ now"}
            if "get_file_list" in command:
                assert [f["file_name"] for f in value["file_list"]] == ['rec "0"\\.mp4', 'rec "1"\\.mp4']


def test_download_hands_out_the_file(work, src):
    with App("--download", src["aac"]) as app:
        token = "dl"
        url = app.url("/ipc.flv", f"action=download&channel=0&file_name=a.aac&offset=0&_token={token}")
        out = subprocess.run(["curl", *RETRY.split(), "-s", "-S", "--max-time", "60", url], capture_output=True, timeout=90)
        app.wait(r"^DOWNLOAD 2$")
    with open(src["aac"], "rb") as f:
        assert ctr(LAN, token, out.stdout) == f.read()


def test_a_viewer_that_stops_reading_holds_up_nobody(work, src):
    with App("--video", src["h264"], "--audio", src["aac"], "--audio-type", "aac", "--rate", 16000, "--loop",
             "--no-finish") as app:
        # A viewer that asks and then never reads: its socket and the camera's output fill up.
        stuck = connect_retrying(app.port)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.sendall(f"GET /{VHOST}/ipc.flv?action=live&channel=0&quality=standard&_token=s HTTP/1.1\r\n"
                      f"Host: {LOOPBACK}\r\n\r\n".encode())
        app.wait(r"^START \d+ 0 0$")
        # Long enough for the stuck viewer's ring to fill several times over.
        token = "reader"
        url = app.url("/ipc.flv", f"action=live&channel=0&quality=high&_token={token}")
        # Retried only while the listener is away (a library restart); curl's own retry would
        # also repeat the expected time-out.
        def fetch():
            out = subprocess.run(["bash", "-o", "pipefail", "-c",
                                  f"curl -s --max-time 6 '{url}' | {' '.join(openssl_args(LAN, token))}"],
                                 capture_output=True, timeout=90)
            return out if out.returncode != 7 else None  # 7: could not connect

        out = wait_for(fetch, timeout=90, what="the camera's LAN listener for the reading viewer")
        stuck.close()
    flv = out.stdout
    # curl stops itself after 6 s: what it got up to then is whole and on time.
    tags = mf.flv_tags(flv[:cut_at_tag(flv)])
    pictures = [ts for t, ts, body in tags if t == 9 and body[1] == 1]
    assert len(pictures) >= 3 * FPS, "the reading viewer got at least 3 s of pictures in 6 s"
    assert pictures == [i * 1000 // FPS for i in range(len(pictures))]


def dechunk(raw):
    """The body of a chunked response, as far as it came (a cut chunk gives what it has)."""
    body = bytearray()
    at = raw.find(b"\r\n\r\n") + 4
    while at > 3:
        e = raw.find(b"\r\n", at)
        if e < 0:
            break
        size = int(raw[at:e], 16)
        if size == 0:
            break
        body += raw[e + 2:e + 2 + size]
        at = e + 2 + size + 2
    return bytes(body)


def test_a_thin_viewer_stays_live_and_a_fat_one_loses_nothing(work):
    """A viewer reading a seventh of the stream's rate gets its frames dropped to key frames
    once its backlog passes the high mark: it keeps up with the present and what it gets
    still decodes; a viewer with room to spare gets every picture."""
    video = os.path.join(work, "thin.h264")
    mf.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate={FPS}", "-t", 16, "-pix_fmt", "yuv420p",
              "-c:v", "libx264", "-preset", "veryfast", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "2M", "-bf", "0",
              "-g", 2 * FPS, "-x264-params", "repeat-headers=1", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264",
              video)
    audio = mf.make_audio(os.path.join(work, "thin.aac"), "aac", rate=16000, seconds=16)
    rate = 32 * 1024  # bytes per second the thin viewer reads; the stream carries about 240 KB/s
    high = 98304
    with App("--video", video, "--audio", audio, "--audio-type", "aac", "--rate", 16000, "--fps", FPS,
             "--watermark", f"32768,65536,{high}") as app:
        thin = connect_retrying(app.port)
        thin.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        thin.sendall(f"GET /{VHOST}/ipc.flv?action=live&channel=0&quality=standard&_token=thin&_port=1 HTTP/1.1\r\n"
                     f"Host: {LOOPBACK}\r\n\r\n".encode())
        app.wait(r"^START (\d+) 0 0$")
        raw, at_sent = bytearray(), []
        started = time.monotonic()

        def read_thin():
            # Its pace is its own: a busy machine only makes it thinner.
            while True:
                got = thin.recv(4096)
                if not got:
                    return
                raw.extend(got)
                time.sleep(len(got) / rate)

        reader = threading.Thread(target=read_thin, daemon=True)
        reader.start()
        fat = fetch(app, "fat")
        app.wait(r"^SENT \d+ 0 0 \d+$")
        at_sent.append((len(raw), time.monotonic() - started))
        reader.join(timeout=120)
        assert not reader.is_alive(), "the thin viewer's stream ended"
        thin.close()
        refused = app.taken(r"^REFUSED (-?\d+) (\d+) (\d+)$")
        events = [m.group(1) for m in app.taken(r"^EVENT (\d+)$")]
        fat_visitor = app.taken(r"^START (\d+) 0 1$")[0].group(1)
    pushed = video_pts(video, "h264")

    # The fat viewer: every picture, refused nothing.
    assert [ts for t, ts, body in mf.flv_tags(fat) if t == 9 and body[1] == 1] == pushed
    assert [m for m in refused if m.group(3) == fat_visitor] == []

    flv = ctr(LAN, "thin", dechunk(bytes(raw)))
    flv = flv[:cut_at_tag(flv)]
    path = os.path.join(work, "thin.flv")
    with open(path, "wb") as f:
        f.write(flv)
    pictures = [(ts, body[0] >> 4 == 1) for t, ts, body in mf.flv_tags(flv) if t == 9 and body[1] == 1]
    index = {ts: i for i, ts in enumerate(pushed)}
    got = [index[ts] for ts, _ in pictures]
    assert got == sorted(got) and len(set(got)) == len(got)
    assert len(got) < len(pushed) // 2, "the thin viewer was sent what it could not take"
    # Dropped only up to key frames: after every gap the next picture is a key frame.
    assert pictures[0][1]
    for k in range(1, len(got)):
        if got[k] != got[k - 1] + 1:
            assert pictures[k][1], f"picture {got[k]} follows {got[k - 1]} and is no key frame"
    # The watermark events saw the backlog that built up behind it.
    assert "5" in events and "6" in events
    # Live: when the application had pushed its last frame the thin viewer had pictures of the
    # last seconds, however slowly it really read (its backlog is bounded in bytes).
    n_sent, t_sent = at_sent[0]
    seen = ctr(LAN, "thin", dechunk(bytes(raw[:n_sent])))
    seen = [ts for t, ts, body in mf.flv_tags(seen[:cut_at_tag(seen)]) if t == 9 and body[1] == 1]
    real_rate = n_sent / t_sent
    behind_s = (pushed[-1] - seen[-1]) / 1000
    assert behind_s <= 2 * 2 + 3 * (high + 131072) / real_rate, (behind_s, real_rate)
    # What it got decodes without a fault, to ffmpeg and to GStreamer.
    assert mf.decode_errors(path) == (0, "")
    probe = mf.ffprobe_json(path, "-show_streams")
    assert sorted(st["codec_name"] for st in probe["streams"]) == ["aac", "h264"]
    gst = gd.packets(path, "flv")
    assert len(gst["video"]) == len(pictures) and gst["video"][0].key


def connect_retrying(port, timeout=30.0):
    def connect():
        try:
            return socket.create_connection((LOOPBACK, port), timeout=30)
        except ConnectionRefusedError:
            return None

    return wait_for(connect, timeout=timeout, what="the camera's LAN listener")


def cut_at_tag(flv):
    """Length of the whole tags at the start of a stream cut anywhere."""
    p = 13
    while p + 11 <= len(flv):
        n = 15 + int.from_bytes(flv[p + 1:p + 4], "big")
        if p + n > len(flv):
            break
        p += n
    return p


def run_viewer(app, args):
    """The viewer, run again only when it never reached the camera (its listener was away)."""
    for _ in range(5):
        proc = subprocess.run(args, capture_output=True, timeout=120)
        if proc.returncode == 0 or app.taken(r"^START "):
            return proc
    return proc


def test_the_test_viewer_watches_and_talks_back(work, src):
    out, talk, reply = (os.path.join(work, n) for n in ("viewer.flv", "viewer-talk.flv", "viewer-reply.json"))
    mf.ffmpeg("-i", src["aac"], "-c", "copy", "-f", "flv", talk)
    talk_prefix = os.path.join(work, "viewer-talk")
    with App("--video", src["h264"], "--audio", src["aac"], "--audio-type", "aac", "--rate", 16000,
             "--talk", talk_prefix) as app:
        proc = run_viewer(app, [VIEWER, "--lan", f"{LOOPBACK}:{app.port}", "--lan-info", LAN, "--token", "v1",
                               "--vhost", VHOST, "--seconds", "60", "--live", out, "--voice", talk,
                               "--command", "action=user_define&channel=0&cmd=hello", "--reply", reply,
                               "--channel", "0", "--param", "quality=high"])
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        app.wait(r"^TALK_STOP$")
    with open(reply) as f:
        assert json.load(f) == {"echo": "hello"}
    probe = mf.ffprobe_json(out, "-show_streams", "-show_packets")
    assert sorted(s["codec_name"] for s in probe["streams"]) == ["aac", "h264"]
    with open(talk_prefix + ".audio", "rb") as f, open(src["aac"], "rb") as g:
        assert mf.adts_frames(f.read()) == mf.adts_frames(g.read())
    os.unlink(talk_prefix + ".audio")


def test_lan_viewers_are_served_after_a_restart(src):
    """No STUN server answers, so the monitor restarts the library while nobody watches; the
    LAN information text LAN viewers are keyed with must come back with it."""
    with App("--video", src["h264"], "--fps", FPS) as app:
        app.wait(r"p2p restart!", timeout=180)
        app.wait(r"p2p init success!", timeout=60)
        flv = fetch(app, "after-restart")
    pictures = [ts for t, ts, body in mf.flv_tags(flv) if t == 9 and body[1] == 1]
    assert pictures == video_pts(src["h264"], "h264")


@pytest.mark.parametrize("refusal,line", [
    ("--refuse-info", r"channel 3 res 1 refused by the camera: stream format -1"),
    ("--refuse-start", r"channel 3 res 1 refused by the camera: start play -1"),
])
def test_a_camera_that_refuses_a_stream_is_heard_at_once(work, src, refusal, line):
    """A camera that has no such channel (its format callback fails) or will not start the
    stream: the test viewer is answered with an error status long before its own time limit,
    the camera logs the refusal once with the channel and nothing of a stream that never
    was; the channel it serves still plays."""
    out = os.path.join(work, f"refused{refusal}.flv")
    with App("--video", src["h264"], "--audio", src["aac"], "--audio-type", "aac", "--rate", 16000,
             refusal, 3) as app:
        args = [VIEWER, "--lan", f"{LOOPBACK}:{app.port}", "--lan-info", LAN, "--token", "r1", "--vhost", VHOST,
                "--seconds", "120", "--live", out, "--channel", "3", "--param", "quality=high"]
        for _ in range(5):
            started = time.monotonic()
            proc = subprocess.run(args, capture_output=True, timeout=180)
            if proc.returncode != 2:  # 2: the listener was away (a library restart)
                break
        took = time.monotonic() - started
        report = proc.stdout.decode(errors="replace")
        assert proc.returncode == 3, (report, proc.stderr.decode(errors="replace"))
        assert "live_status=500" in report.splitlines()
        # Refused, not timed out: well inside the run's limit even on a busy machine.
        assert took < 60, took
        served = fetch(app, "r2", query="action=live&channel=0&quality=high")
        assert len(app.taken(line)) == 1
        assert app.taken(r"u32SampleNumPerFrame|aac convertor") == []
        assert app.taken(r"^START \d+ 3 ") == [] and app.taken(r"^STOP \d+ 3 ") == []
        if refusal == "--refuse-start":
            assert len(app.taken(r"^REFUSE_START \d+ 3 1$")) == 1
    assert [ts for t, ts, body in mf.flv_tags(served) if t == 9 and body[1] == 1] == video_pts(src["h264"], "h264")


def test_sounds_after_the_last_picture_reach_a_viewer_of_a_stream_that_never_ends(work, src):
    """The camera pushes its last sounds after its last picture and then nothing more, without
    ending the stream: every sound still reaches the viewer, in time order, while it watches."""
    audio = mf.make_audio(os.path.join(work, "longer.aac"), "aac", rate=16000, seconds=2.5)
    with open(audio, "rb") as f:
        pushed_audio = len(mf.adts_frames(f.read()))
    token = "no-finish"
    with App("--video", src["h264"], "--audio", audio, "--audio-type", "aac", "--rate", 16000, "--fps", FPS,
             "--no-finish") as app:
        url = app.url("/ipc.flv", f"action=live&channel=0&quality=high&_token={token}")
        # One session (no retry once connected): the viewer stops watching itself.
        proc = subprocess.Popen(["curl", "--retry", "20", "--retry-connrefused", "--retry-delay", "1",
                                 "--retry-max-time", "30", "-s", "-N", "--max-time", "90", url, "-o", "-"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        got = bytearray()

        def read():
            while True:
                chunk = os.read(proc.stdout.fileno(), 65536)  # what has come, not a full block
                if not chunk:
                    return
                got.extend(chunk)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        app.wait(r"^SENT \d+ 0 1 \d+$")

        def sounds():
            flv = ctr(LAN, token, bytes(got))
            flv = flv[:cut_at_tag(flv)]
            return [ts for t, ts, body in mf.flv_tags(flv) if t == 8 and body[0] >> 4 == 10 and body[1] == 1]

        try:
            wait_for(lambda: len(sounds()) >= pushed_audio, timeout=60, what="the sounds after the last picture")
        finally:
            proc.kill()
            proc.wait()
            reader.join(timeout=10)
        heard = sounds()
    assert len(heard) == pushed_audio and heard == sorted(heard)
