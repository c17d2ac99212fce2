"""The viewer FLV stream and the TS and fMP4 recordings read back by GStreamer's demuxers
(flvdemux, tsdemux, qtdemux through python3-gi) as well as by ffprobe: every frame out at the
time it was pushed, key flags only on key frames, fMP4 sample durations that add up and
fragments that follow each other, the offset between the two camera encoders kept, and audio
converted from G.711 playing in step with the video."""
import os
import struct

import pytest

import gst_demux as gd
import media_fixtures as mf

FPS = 25
SECONDS = 10
GOP = 2 * FPS          # a key frame every 2 s; recordings are cut at each
VIDEO_START = 10000    # camera clock (ms) at the first video frame
AUDIO_LAG = 13         # the audio encoder starts 13 ms after the video encoder
TONE_AT = 12013        # pushed time (ms) of a 20 ms tone in the G.711 source
NS_PER_MS = 1000000

AUDIO = {"aac48": ("aac", 48000, 2), "aac16": ("aac", 16000, 1), "g711a": ("g711a", 8000, 1)}

# writer, video, audio, how: "direct" (G.711 tags), "convert" (through the AAC converter),
# "rebuild" (the fMP4 packer made again before the third segment), "" otherwise.
CASES = [("flv", "h264", "aac48", ""), ("flv", "h264", "g711a", "direct"), ("flv", "h264", "g711a", "convert"),
         ("ts", "h264", "aac48", ""), ("ts", "h265", "aac16", ""), ("ts", "h264", "g711a", "convert"),
         ("mp4", "h264", "aac48", ""), ("mp4", "h265", "aac16", "rebuild"), ("mp4", "h264", "g711a", "convert")]


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("timelines")


@pytest.fixture(scope="module")
def sources(work):
    s = {}
    for codec in ("h264", "h265"):
        s[codec] = mf.es_frames(mf.make_video(work / f"src.{codec}", codec, size="1280x720", fps=FPS,
                                              seconds=SECONDS, gop=GOP))
    for name in ("aac48", "aac16"):
        kind, rate, channels = AUDIO[name]
        s[name] = mf.audio_packs(mf.make_audio(work / f"src.{name}", kind, rate=rate, channels=channels,
                                               seconds=SECONDS), kind, channels)
    # Silence with a 20 ms tone, to find where the converted audio plays.
    tone = (TONE_AT - VIDEO_START - AUDIO_LAG) / 1000
    alaw = work / "src.alaw"
    mf.ffmpeg("-f", "lavfi", "-i", f"aevalsrc='if(between(t,{tone},{tone + 0.02}),0.8*sin(2*PI*1000*t),0)'"
              f":s=8000:d={SECONDS}", "-ac", 1, "-f", "alaw", alaw)
    s["g711a"] = mf.audio_packs(alaw, "g711a", 1)
    return s


def record(work, sources, writer, video, audio, how):
    kind, rate, channels = AUDIO[audio]
    name = f"{writer}-{video}-{audio}-{how}"
    frames = work / f"{name}.frames"
    recs = mf.write_frames(frames, sources[video], sources[audio], fps=FPS, rate=rate, video_start=VIDEO_START,
                           audio_start=VIDEO_START + AUDIO_LAG)
    keys = ["video=" + video, "width=1280", "height=720", f"fps={FPS}", f"audio={kind}", f"rate={rate}",
            f"channels={channels}"]
    if writer == "flv":
        out = work / f"{name}.flv"
        line = mf.tool("pack", frames, out, *keys, "max_kb=1024", *(["direct=1"] if how == "direct" else []))
    else:
        seg_dir = work / name
        seg_dir.mkdir()
        tool = os.path.join(os.environ["EK_BUILD_DIR"], "tests", "cloud_storage", "ek_record_tool")
        line = mf.run([tool, "ts" if writer == "ts" else "fmp4", str(frames), str(seg_dir), *keys,
                       *(["rebuild=2"] if how == "rebuild" else [])])
        segs = sorted(p for p in os.listdir(seg_dir) if p.startswith("seg"))
        assert len(segs) == SECONDS * FPS // GOP
        out = work / f"{name}.{writer}"
        parts = ([seg_dir / "init.mp4"] if writer == "mp4" else []) + [seg_dir / p for p in segs]
        out.write_bytes(b"".join(p.read_bytes() for p in parts))
    stats = dict(kv.split("=") for kv in line.strip().splitlines()[-1].split())
    assert stats["refused"] == "0"
    return out, recs, int(stats["primed"])


def expected(recs, audio, how, primed):
    """Pushed video (ms, key) and the audio times the output must carry."""
    video = [(pts, bool(key)) for pts, kind, key, _ in recs if kind == 1]
    packs = [pts for pts, kind, _, _ in recs if kind == 0]
    if AUDIO[audio][0] == "aac" or how == "direct":
        return video, packs
    # Converted: AAC frame k holds pack k's samples behind the encoder's one-frame delay.
    delay = round(1024 * 1000 / AUDIO[audio][1])
    return video, [t - delay for t in packs[:len(packs) - primed]]


def ffprobe_packets(path):
    probe = mf.ffprobe_json(path, "-show_packets", "-show_entries", "packet=codec_type,pts_time,flags")
    out = {}
    for p in probe["packets"]:
        out.setdefault(p["codec_type"], []).append((float(p["pts_time"]) * 1000, p["flags"].startswith("K")))
    return out


def moof_timelines(data):
    """Per track ID: [(tfdt, [sample durations])] of every movie fragment of an fMP4 file."""
    tracks = {}
    p = 0
    while p + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[p:p + 8])
        if kind == b"moof":
            q = p + 8
            while q < p + size:
                s2, k2 = struct.unpack(">I4s", data[q:q + 8])
                if k2 == b"traf":
                    track, tfdt, default, durations = None, None, None, []
                    r = q + 8
                    while r < q + s2:
                        s3, k3 = struct.unpack(">I4s", data[r:r + 8])
                        body = data[r + 8:r + s3]
                        flags = int.from_bytes(body[1:4], "big")
                        if k3 == b"tfhd":
                            track = struct.unpack(">I", body[4:8])[0]
                            at = 8 + (8 if flags & 1 else 0) + (4 if flags & 2 else 0)
                            default = struct.unpack(">I", body[at:at + 4])[0] if flags & 8 else None
                        elif k3 == b"tfdt":
                            tfdt = struct.unpack(">Q" if body[0] else ">I", body[4:12] if body[0] else body[4:8])[0]
                        elif k3 == b"trun":
                            count = struct.unpack(">I", body[4:8])[0]
                            at = 8 + (4 if flags & 1 else 0) + (4 if flags & 4 else 0)
                            step = 4 * sum(1 for bit in (0x100, 0x200, 0x400, 0x800) if flags & bit)
                            for i in range(count):
                                durations.append(struct.unpack(">I", data[r + 8 + at + i * step:][:4])[0]
                                                 if flags & 0x100 else default)
                        r += s3
                    tracks.setdefault(track, []).append((tfdt, durations))
                q += s2
        p += size
    return tracks


def near(a, b, tol):
    return abs(a - b) <= tol


@pytest.mark.parametrize("writer,video,audio,how", CASES, ids=["-".join(filter(None, c)) for c in CASES])
def test_timeline_reads_back_as_pushed(work, sources, writer, video, audio, how):
    out, recs, primed = record(work, sources, writer, video, audio, how)
    want_video, want_audio = expected(recs, audio, how, primed)
    rate = AUDIO[audio][1]
    frame_ms = 1024 * 1000 / rate
    # Whole milliseconds pushed; fMP4 audio runs in exact 1024-sample frames from the first.
    audio_tol = 1.0 if writer == "mp4" else 0.01
    # The converter stamps frames before the first pack when the stream starts: none here.
    assert all(t > 0 for t in want_audio)

    gst = gd.packets(out, writer)
    reads = {"gstreamer": {k: [(p.pts / NS_PER_MS, p.key) for p in v] for k, v in gst.items()},
             "ffprobe": ffprobe_packets(out)}
    for reader, got in reads.items():
        v, a = got["video"], got["audio"]
        assert len(v) == len(want_video), reader
        assert len(a) == len(want_audio), reader
        # tsdemux starts its output at 0; the others keep the pushed clock. Either way the
        # times must follow the pushed ones from the first video frame on.
        origin = v[0][0] - want_video[0][0]
        if reader == "ffprobe" or writer != "ts":
            assert near(origin, 0, 0.01), reader
        assert [round(t - origin, 2) for t, _ in v] == [float(t) for t, _ in want_video], reader
        if reader == "ffprobe" or writer != "ts":  # tsdemux does not pass the random-access flag on
            assert [k for _, k in v] == [k for _, k in want_video], reader
        bad = [(i, t - origin, w) for i, ((t, _), w) in enumerate(zip(a, want_audio))
               if not near(t - origin, w, audio_tol)]
        assert not bad, (reader, bad[:5])
        # The offset between the encoders survives (within one audio frame).
        assert near(a[0][0] - v[0][0], want_audio[0] - want_video[0][0], frame_ms), reader

    if writer == "mp4":
        check_fmp4_durations(out, gst, rate)
    if how == "convert":
        chunks = gd.decoded_audio(out, writer)
        onset = gd.onset_ns(chunks)
        assert onset is not None
        first_video = gst["video"][0].pts
        heard = (onset - first_video) / NS_PER_MS + VIDEO_START
        assert near(heard, TONE_AT, frame_ms), f"tone pushed at {TONE_AT} ms plays at {heard:.1f} ms"
    if writer == "flv":
        check_flv_audio_metadata(out, how)
    if writer == "ts":
        check_pcr_lead(out.read_bytes())


def check_fmp4_durations(out, gst, rate):
    data = out.read_bytes()
    timelines = moof_timelines(data)
    assert sorted(timelines) == [1, 2]  # audio, then video
    for track, unit, nominal in ((1, rate, 1024), (2, 90000, 90000 // FPS)):
        frags = timelines[track]
        for (start, durs), (next_start, _) in zip(frags, frags[1:]):
            assert next_start == start + sum(durs), f"track {track}: fragment at {next_start} after {start}+{durs}"
        durations = [d for _, durs in frags for d in durs]
        assert 0 not in durations
        assert all(d == nominal for d in durations), f"track {track}: {sorted(set(durations))}"
        assert sum(durations) == frags[-1][0] + sum(frags[-1][1]) - frags[0][0]
    # As a player sees it: durations add up to the media duration, 25 frames a second.
    v = gst["video"]
    total = sum(p.duration for p in v)
    assert total == v[-1].pts + v[-1].duration - v[0].pts
    assert len(v) * gd.Gst.SECOND == FPS * total
    a = gst["audio"]
    assert sum(p.duration for p in a) == a[-1].pts + a[-1].duration - a[0].pts


def check_flv_audio_metadata(out, how):
    tags = mf.flv_tags(out.read_bytes())
    script = [body for t, _, body in tags if t == 18][0]
    _, p = mf.amf0_value(script, 0)
    (_, props), _ = mf.amf0_value(script, p)
    sound_formats = {body[0] >> 4 for t, _, body in tags if t == 8}
    assert sound_formats == {7 if how == "direct" else 10}
    assert dict(props)["audiocodecid"] == sound_formats.pop()


def check_pcr_lead(data):
    """Each PCR runs 0.7 s ahead of the DTS of the frame it rides on, and rises steadily
    across the concatenated segments."""
    pcrs = []
    for p in range(0, len(data) - 187, 188):
        pkt = data[p:p + 188]
        assert pkt[0] == 0x47
        if not pkt[3] & 0x20 or pkt[4] == 0 or not pkt[5] & 0x10:
            continue
        b = pkt[6:12]
        pcr = b[0] << 25 | b[1] << 17 | b[2] << 9 | b[3] << 1 | b[4] >> 7
        assert pkt[1] & 0x40, "a PCR rides on the first packet of an access unit"
        pes = pkt[5 + pkt[4]:]
        assert pes[:3] == b"\x00\x00\x01"
        t = pes[14:19] if pes[7] & 0x40 else pes[9:14]  # DTS when present, else PTS
        dts = (t[0] >> 1 & 7) << 30 | t[1] << 22 | (t[2] >> 1) << 15 | t[3] << 7 | t[4] >> 1
        assert dts - pcr == 63000
        pcrs.append(pcr)
    assert len(pcrs) == SECONDS * FPS
    assert all(b - a == 90000 // FPS for a, b in zip(pcrs, pcrs[1:]))
