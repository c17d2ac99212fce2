"""Frames as real encoders hand them over, through every path: a table of encoder behaviours
made with ffmpeg (parameter sets, SEI and slices in packs of their own, B-frames, an encoder
restart, a jump of the clock, a playback seek, AAC and converted G.711 and PCM audio), each
pushed through ek_avt_send_stream to a LAN viewer (curl | openssl) for live view and for
playback, and through ek_cs_push_stream into MPEG-TS and fragmented-MP4 segments. Every output
is read back by ffprobe and by GStreamer (flvdemux, tsdemux, qtdemux) and judged the same way:
every pushed frame once, per-track times that never fall, audio in step with the video within
one audio frame, timelines that start again carried on (a jump ahead kept in what a viewer gets,
closed in recordings), each segment's reported span the media
it holds, and, for FLV, onMetaData naming the codecs the tags carry and tags in time order."""
import os
import struct

import pytest

import gst_demux as gd
import media_fixtures as mf
from test_avt_live import App, fetch

FPS = 25
FRAME_MS = 1000 // FPS
GOP = FPS  # a key frame every second
SECONDS = 4
START = 10000  # camera clock (ms) at the first frame
PUSH_TOOL = os.path.join(os.environ["EK_BUILD_DIR"], "tests", "cloud_storage", "ek_cs_push_tool")
NS_PER_MS = 1000000

# name: (kind, rate, channels); converted audio is AAC behind the encoder's one-frame delay.
AUDIO = {"aac16": ("aac", 16000, 1), "aac48": ("aac", 48000, 2), "g711a": ("g711a", 8000, 1),
         "g711u": ("g711u", 8000, 1), "pcm": ("pcm", 16000, 1)}

# name: (video source, how its frames are handed over, timeline, audio)
CASES = {
    "x264-split": ("x264", "split", "", "aac16"),
    "x264-slices4": ("x264-slices4", "split", "", "aac16"),
    "x264-bf2": ("x264-bf2", "whole", "", "aac16"),
    "x264-bf3": ("x264-bf3", "whole", "", "aac16"),
    "x265-split": ("x265", "split", "", "aac16"),
    "restart": ("x264", "whole", "restart", "aac16"),
    "jump": ("x264", "whole", "jump", "aac16"),
    "seek-back": ("x264", "whole", "seek", "aac16"),
    "aac48": ("x264", "whole", "", "aac48"),
    "g711a": ("x264", "whole", "", "g711a"),
    "g711u": ("x264", "whole", "", "g711u"),
    "pcm": ("x264", "whole", "", "pcm"),
    "x264-bf3-g711a-restart": ("x264-bf3", "whole", "restart", "g711a"),
}


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("encoders")


def encode_video(work, name):
    """[(pts, key, access unit)] in decode order, pts in ms from 0."""
    src = ["-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={FPS}", "-t", SECONDS, "-pix_fmt", "yuv420p"]
    if name == "x265":
        enc = ["-c:v", "libx265", "-x265-params",
               f"keyint={GOP}:min-keyint={GOP}:open-gop=0:repeat-headers=1:log-level=error"]
        bsf, fmt = "hevc_mp4toannexb", "hevc"
    else:
        bf = {"x264-bf2": "2", "x264-bf3": "3"}.get(name, "0")
        params = "repeat-headers=1" + (":slices=4" if name == "x264-slices4" else "")
        enc = ["-c:v", "libx264", "-bf", bf, "-g", GOP, "-keyint_min", GOP, "-sc_threshold", 0,
               "-x264-params", params]
        bsf, fmt = "h264_mp4toannexb", "h264"
    mp4 = work / f"{name}.mp4"
    es = work / f"{name}.{fmt}"
    mf.ffmpeg(*src, *enc, mp4)
    mf.ffmpeg("-i", mp4, "-c", "copy", "-bsf:v", bsf, "-f", fmt, es)
    times = mf.ffprobe_json(mp4, "-show_packets", "-show_entries", "packet=pts_time,flags")["packets"]
    units = mf.es_frames(es)
    assert len(units) == len(times)
    return [(round(float(t["pts_time"]) * 1000), key, data) for t, (data, key) in zip(times, units)]


def encode_audio(work, name):
    kind, rate, channels = AUDIO[name]
    path = mf.make_audio(work / f"{name}.audio", kind, rate=rate, channels=channels, seconds=SECONDS)
    packs = mf.audio_packs(path, kind, channels)
    return [(k * 1024 * 1000 // rate, data) for k, data in enumerate(packs)]


@pytest.fixture(scope="module")
def sources(work):
    s = {}
    for name in sorted({c[0] for c in CASES.values()}):
        s[name] = encode_video(work, name)
    for name in sorted({c[3] for c in CASES.values()}):
        s[name] = encode_audio(work, name)
    return s


class Pushed:
    """What one case pushes, in push order: video frames (pts, key, packs, run) and audio
    packs (pts, data, run), each with the wall time it is pushed at."""

    def __init__(self, video, audio, audio_name):
        self.kind, self.rate, self.channels = AUDIO[audio_name]
        self.converted = self.kind != "aac"
        self.audio_ms = 1024 * 1000 / self.rate
        self.order = []  # ("v", index) / ("a", index)
        self.video = video
        self.audio = audio
        arrivals = []
        latest = {}
        for i, v in enumerate(video):
            # An encoder gives a picture out once it has every picture it is predicted from:
            # at the latest capture time so far in its run.
            run = v["run"]
            latest[run] = max(latest.get(run, -1), v["wall"])
            arrivals.append((latest[run], 1, len(arrivals), ("v", i)))
        for k, a in enumerate(audio):
            arrivals.append((a["wall"], 0, len(arrivals), ("a", k)))
        self.order = [x[3] for x in sorted(arrivals)]
        self.runs = sorted({v["run"] for v in video})

    def expected_audio(self, recorded=False):
        """(time the output frame stands for on the pushed clock, run) of every AAC frame out.
        A recording starts with its first picture: audio that ends before it is not recorded."""
        if not self.converted:
            out = [(a["pts"], a["run"]) for a in self.audio]
        else:
            delay = round(self.audio_ms)
            out = [(max(a["pts"] - delay, 0), a["run"]) for a in self.audio]
            out.append((self.audio[-1]["pts"], self.audio[-1]["run"]))  # the drained last frame
        if recorded:
            first = self.video[0]["pts"]
            out = [(t, run) for t, run in out if run > 0 or t + self.audio_ms > first]
        return out

    def write(self, path, clock=False):
        with open(path, "wb") as f:
            for kind, i in self.order:
                if kind == "v":
                    v = self.video[i]
                    if clock:
                        f.write(struct.pack("<BBQI", 2, 0, v["arrival"], 0))
                    for n, p in enumerate(v["packs"]):
                        f.write(struct.pack("<BBQI", 1, (1 if v["key"] else 0) | (2 if n else 0), v["pts"], len(p)) + p)
                else:
                    a = self.audio[i]
                    if clock:
                        f.write(struct.pack("<BBQI", 2, 0, a["wall"], 0))
                    f.write(struct.pack("<BBQI", 0, 0, a["pts"], len(a["data"])) + a["data"])


def packs_of(data, how):
    """The packs an encoder hands a frame over in: whole, or one NAL unit each (the
    parameter sets once: taking the stream out of MP4 repeats them)."""
    if how == "whole":
        return [data]
    units = []
    for n in mf.nal_units(data):
        if n not in units:
            units.append(n)
    return [b"\x00\x00\x00\x01" + n for n in units]


def build(sources, case):
    video_name, how, timeline, audio_name = CASES[case]
    src_v, src_a = sources[video_name], sources[audio_name]
    clip = SECONDS * 1000
    # Runs of (source range in ms, pushed time of the range's start, wall time of its start).
    if timeline == "restart":
        runs = [(0, clip, START, 0), (0, clip, START, clip)]  # the encoder starts again from its origin
    elif timeline == "jump":
        runs = [(0, 2000, START, 0), (2000, clip, START + 2000 + 10000, 2000)]
    elif timeline == "seek":
        runs = [(0, 3000, START, 0), (1000, clip, START + 1000, 3000)]  # back from 3 s to 1 s
    else:
        runs = [(0, clip, START, 0)]
    video, audio = [], []
    for r, (lo, hi, pts0, wall0) in enumerate(runs):
        # A run starts at a key frame: its frames are the GOPs inside the range, in decode order.
        start = next(i for i, (p, k, _) in enumerate(src_v) if k and p >= lo)
        end = next((i for i, (p, k, _) in enumerate(src_v) if k and p >= hi), len(src_v))
        for p, k, data in src_v[start:end]:
            video.append({"pts": pts0 + p - lo, "key": k, "packs": packs_of(data, how), "run": r,
                          "wall": wall0 + p - lo})
        for p, data in src_a:
            if lo <= p < hi:
                audio.append({"pts": pts0 + p - lo, "data": data, "run": r, "wall": wall0 + p - lo})
    pushed = Pushed(video, audio, audio_name)
    latest = {}
    for kind, i in pushed.order:
        if kind == "v":
            v = video[i]
            latest[v["run"]] = max(latest.get(v["run"], -1), v["wall"])
            v["arrival"] = latest[v["run"]]
    return pushed, video_name.startswith("x265")


# --- outputs read back -------------------------------------------------------------------

def flv_read(data):
    """FLV tags as this test reads them: video [(pts, dts, key)], audio [ts], every tag's
    timestamp in stream order, onMetaData, and the sound and video codec ids the tags carry."""
    tags = mf.flv_tags(data)
    video, audio, stamps, sound, vcodec = [], [], [], set(), set()
    meta = None
    for t, ts, body in tags:
        stamps.append((t, ts))
        if t == 18 and meta is None:
            _, p = mf.amf0_value(body, 0)
            (_, props), _ = mf.amf0_value(body, p)
            meta = dict(props)
        elif t == 9:
            vcodec.add(body[0] & 0x0F)
            if body[1] == 1:
                cts = int.from_bytes(body[2:5], "big", signed=True)
                video.append((ts + cts, ts, body[0] >> 4 == 1))
        elif t == 8:
            sound.add(body[0] >> 4)
            if body[1] == 1:
                audio.append(ts)
    return {"video": video, "audio": audio, "stamps": stamps, "meta": meta, "sound": sound, "vcodec": vcodec}


def ffprobe_read(path):
    probe = mf.ffprobe_json(path, "-show_packets", "-show_entries", "packet=codec_type,pts_time,dts_time,flags")
    out = {"video": [], "audio": []}
    for p in probe["packets"]:
        pts = float(p["pts_time"]) * 1000
        dts = float(p.get("dts_time", p["pts_time"])) * 1000
        if p["codec_type"] == "video":
            out["video"].append((pts, dts, p["flags"].startswith("K")))
        else:
            out["audio"].append(pts)
    return out


def gst_read(path, container):
    got = gd.packets(path, container)
    video = [(p.pts / NS_PER_MS, (p.dts if p.dts is not None else p.pts) / NS_PER_MS, p.key)
             for p in got.get("video", [])]
    return {"video": video, "audio": [p.pts / NS_PER_MS for p in got.get("audio", [])]}


def judge(pushed, got, what, relative=False, recorded=False, gaps_kept=False):
    """The checks every reader's view of every output must pass. gaps_kept: a clock that jumps
    ahead keeps its gap (a viewer reads the time from the tags), else it carries on too."""
    video, audio = got["video"], got["audio"]
    assert len(video) == len(pushed.video), (what, "pictures", len(video), len(pushed.video))
    dts = [d for _, d, _ in video]
    assert all(b >= a - 0.01 for a, b in zip(dts, dts[1:])), (what, "decode times fall")
    assert all(b >= a - 0.01 for a, b in zip(audio, audio[1:])), (what, "audio times fall")
    # Output picture i is pushed picture i; within a run every picture is moved by the same offset.
    offsets = {}
    for (pts, _, _), v in zip(video, pushed.video):
        offsets.setdefault(v["run"], set()).add(round(pts - v["pts"], 1))
    for run, seen in offsets.items():
        assert max(seen) - min(seen) <= 1.0, (what, "run", run, sorted(seen)[:5])
    base = {run: min(seen) for run, seen in offsets.items()}
    if not relative:
        assert abs(base[0]) <= 1.0, (what, "the first run keeps the pushed clock", base[0])
    # Each run carries on after the one before: nothing shown twice, nothing before it.
    for r in pushed.runs[1:]:
        pushed_before = max(v["pts"] for v in pushed.video if v["run"] == r - 1)
        pushed_first = min(v["pts"] for v in pushed.video if v["run"] == r)
        if gaps_kept and pushed_first > pushed_before + 5000:
            assert abs(base[r] - base[r - 1]) <= 1.0, (what, "the gap before run", r, base[r - 1], base[r])
            continue
        before = max(pts for (pts, _, _), v in zip(video, pushed.video) if v["run"] == r - 1)
        first = min(pts for (pts, _, _), v in zip(video, pushed.video) if v["run"] == r)
        assert FRAME_MS - 1 <= first - before <= 2 * FRAME_MS + 1, (what, "run", r, before, first)
    want = pushed.expected_audio(recorded)
    assert len(audio) == len(want), (what, "audio frames", len(audio), len(want))
    bad = [(k, t, w, run) for k, (t, (w, run)) in enumerate(zip(audio, want))
           if abs((t - w) - base[run]) > pushed.audio_ms + 1]
    assert not bad, (what, "audio out of step with the video", bad[:4])


# --- the paths ----------------------------------------------------------------------------

def probe_args(pushed, hevc):
    return ["--audio-type", pushed.kind, "--rate", pushed.rate, "--channels", pushed.channels, "--fps", FPS,
            *(["--hevc"] if hevc else [])]


@pytest.mark.parametrize("case", sorted(CASES))
def test_viewer_streams(work, sources, case):
    pushed, hevc = build(sources, case)
    frames = work / f"{case}.frames"
    pushed.write(frames)
    with App("--frames", frames, *probe_args(pushed, hevc)) as app:
        streams = {}
        for res, query in ((1, "action=live&channel=0&quality=high"),
                           (3, "action=playback&channel=0&start_time=100&end_time=200")):
            streams[res] = fetch(app, f"t{res}{case}", query=query)
            app.wait(rf"^SENT 0 0 {res} \d+$")
            app.wait(rf"^STOP 0 0 {res}$")
        assert app.taken(r"^REFUSED") == []
    for res, data in streams.items():
        what = f"{case} {'live' if res == 1 else 'playback'}"
        path = work / f"{case}-{res}.flv"
        path.write_bytes(data)
        tags = flv_read(data)
        # onMetaData names what the tags carry: AAC (10) also for converted audio.
        assert tags["meta"]["audiocodecid"] == 10 and tags["sound"] == {10}, (what, tags["meta"], tags["sound"])
        assert tags["vcodec"] == {12 if hevc else 7} and tags["meta"]["videocodecid"] == (12 if hevc else 7), what
        stamps = [ts for _, ts in tags["stamps"]]
        assert all(b >= a for a, b in zip(stamps, stamps[1:])), (what, "a tag goes back in time")
        judge(pushed, tags, what + " (tags)", gaps_kept=True)
        if not hevc:  # ffmpeg 5.1 and flvdemux read no HEVC from FLV
            judge(pushed, ffprobe_read(path), what + " (ffprobe)", gaps_kept=True)
            judge(pushed, gst_read(path, "flv"), what + " (flvdemux)", gaps_kept=True)
            assert mf.decode_errors(path)[0] == 0


@pytest.mark.parametrize("fmt", ["ts", "fmp4"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_recordings(work, sources, case, fmt):
    pushed, hevc = build(sources, case)
    frames = work / f"{case}-{fmt}.frames"
    pushed.write(frames, clock=True)
    seg_dir = work / f"{case}-{fmt}"
    seg_dir.mkdir()
    line = mf.run([PUSH_TOOL, fmt, str(frames), str(seg_dir), f"audio={pushed.kind}", f"rate={pushed.rate}",
                   f"channels={pushed.channels}", f"video={'h265' if hevc else 'h264'}", f"fps={FPS}"])
    assert "REFUSED" not in line, line
    segments = [l.split() for l in (seg_dir / "segments.txt").read_text().splitlines()]
    assert len(segments) >= 1
    init = (seg_dir / "init.mp4").read_bytes() if fmt == "fmp4" else b""
    ext = "ts" if fmt == "ts" else "mp4"
    container = "ts" if fmt == "ts" else "mp4"
    whole = work / f"{case}-{fmt}.{ext}"
    whole.write_bytes(init + b"".join((seg_dir / s[0]).read_bytes() for s in segments))
    # Each segment on its own: it starts with a key frame, holds video, and its reported span
    # is the media it holds.
    for name, start, stop, duration, *_ in segments:
        one = work / f"{case}-{fmt}-{name}.{ext}"
        one.write_bytes(init + (seg_dir / name).read_bytes())
        got = ffprobe_read(one)
        assert got["video"] and got["video"][0][2], (case, fmt, name, "no key frame first")
        shown = sorted(p for p, _, _ in got["video"])
        media = shown[-1] - shown[0] + FRAME_MS
        assert int(stop) - int(start) == int(duration)
        assert abs(int(duration) - media) <= FRAME_MS, (case, fmt, name, duration, media)
    judge(pushed, ffprobe_read(whole), f"{case} {fmt} (ffprobe)", recorded=True)
    # tsdemux starts its timeline at 0.
    judge(pushed, gst_read(whole, container), f"{case} {fmt} ({gd.DEMUXERS[container]})", relative=fmt == "ts",
          recorded=True)
