"""A thin LAN viewer stays live: it reads 64 KiB/s of a 4 Mbit/s stream through the kernel's
default receive buffer (which alone holds seconds of such a link), and no picture reaches it
long after the application pushed it; a viewer with room to spare, served at the same
time, gets every picture. The camera application is tests/video_sdk/avt_probe; the bytes are
deciphered by openssl and the pictures' push times are the probe's pacing from its START line."""
import os
import socket
import tempfile
import threading
import time

import pytest

import media_fixtures as mf
from camera_session import VHOST, ctr
from cloud.proc import LOOPBACK, thread_sanitized
from test_avt_live import FPS, LAN, App, connect_retrying, fetch, video_pts

RATE = 64 * 1024  # bytes per second the thin viewer reads
SECONDS = 14
# The live-view goal is 2 s, measured in bench/avt (stage 2). Here the pictures' push times and
# the viewer's reads are this script's, late on a busy machine: the bound leaves room for that and
# still catches what the viewer's own buffer costs when the camera does not count it (3.7-4 s).
BEHIND_S = 3.0


@pytest.fixture(scope="module")
def work():
    with tempfile.TemporaryDirectory(prefix="ek-thin-") as d:
        yield d


def positions(raw):
    """The body of a chunked response and, for each body byte range, where it lay in raw:
    a list of (body offset, raw offset) at each chunk's start."""
    body, where = bytearray(), []
    at = raw.find(b"\r\n\r\n") + 4
    while at > 3:
        e = raw.find(b"\r\n", at)
        if e < 0:
            break
        size = int(raw[at:e], 16)
        if size == 0:
            break
        piece = raw[e + 2:e + 2 + size]
        where.append((len(body), e + 2))
        body += piece
        if len(piece) < size:
            break
        at = e + 2 + size + 2
    return bytes(body), where


def raw_offset(where, body_offset):
    """The raw offset of a body byte."""
    lo, hi = 0, len(where) - 1
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if where[mid][0] <= body_offset:
            lo = mid
        else:
            hi = mid - 1
    b, r = where[lo]
    return r + (body_offset - b)


def pictures_with_ends(flv):
    """(timestamp, offset just past the tag) of each whole video picture tag."""
    out, p = [], 13
    while p + 11 <= len(flv):
        size = int.from_bytes(flv[p + 1:p + 4], "big")
        end = p + 15 + size
        if end > len(flv):
            break
        ts = int.from_bytes(flv[p + 4:p + 7], "big") | (flv[p + 7] << 24)
        if flv[p] & 0x1F == 9 and flv[p + 12] == 1:
            out.append((ts, end))
        p = end
    return out


def test_a_thin_viewer_with_the_default_buffer_stays_live(work):
    video = os.path.join(work, "thin.h264")
    mf.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate={FPS}", "-t", SECONDS, "-pix_fmt", "yuv420p",
              "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "4M", "-bf", "0",
              "-g", 2 * FPS, "-x264-params", "repeat-headers=1", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264",
              video)
    audio = mf.make_audio(os.path.join(work, "thin.aac"), "aac", rate=16000, seconds=SECONDS)
    with App("--video", video, "--audio", audio, "--audio-type", "aac", "--rate", 16000, "--fps", FPS) as app:
        for attempt in range(10):
            # While nobody watches, the library restarts after each NAT detection that found no
            # STUN server, and a connection made then is closed: the viewer asks again.
            thin = connect_retrying(app.port)  # the kernel's receive buffer, as a phone app has it
            thin.sendall(f"GET /{VHOST}/ipc.flv?action=live&channel=0&quality=standard&_token=thin&_port=1 "
                         f"HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode())
            try:
                app.wait(r"^START (\d+) 0 0$", timeout=10)
                break
            except TimeoutError:
                thin.close()
        else:
            pytest.fail("the thin viewer's stream never started")
        started = time.monotonic()  # the probe pushes each picture at its timestamp from here
        raw, arrivals = bytearray(), []

        def read_thin():
            # Its pace is its own: a busy machine only makes it thinner.
            t0 = time.monotonic()
            while True:
                got = thin.recv(4096)
                if not got:
                    return
                raw.extend(got)
                arrivals.append((len(raw), time.monotonic()))
                lag = len(raw) / RATE - (time.monotonic() - t0)
                if lag > 0:
                    time.sleep(lag)

        reader = threading.Thread(target=read_thin, daemon=True)
        reader.start()
        fat = fetch(app, "fat")
        app.wait(r"^SENT \d+ 0 0 \d+$")
        reader.join(timeout=120)
        assert not reader.is_alive(), "the thin viewer's stream ended"
        thin.close()
    pushed = video_pts(video, "h264")
    # The fat viewer, served meanwhile: every picture.
    assert [ts for t, ts, body in mf.flv_tags(fat) if t == 9 and body[1] == 1] == pushed

    body, where = positions(bytes(raw))
    flv = ctr(LAN, "thin", body)
    got = pictures_with_ends(flv)
    assert len(got) > SECONDS, len(got)
    ends = [n for n, _ in arrivals]
    behind = []
    import bisect
    for ts, end in got:
        k = bisect.bisect_left(ends, raw_offset(where, end - 1) + 1)
        if k == len(arrivals):
            break
        behind.append(arrivals[k][1] - (started + ts / 1000))
    print("figures:", {"pictures": len(got), "of": len(pushed), "behind max s": round(max(behind), 2),
                       "behind median s": round(sorted(behind)[len(behind) // 2], 2),
                       "worst (s, picture ms)": [(round(b, 2), ts) for b, ts in sorted(zip(behind, [t for t, _ in got]))[-4:]]})
    # The camera at its own speed, not under ThreadSanitizer's.
    assert thread_sanitized() or max(behind) <= BEHIND_S, sorted(zip(behind, [ts for ts, _ in got]))[-10:]
