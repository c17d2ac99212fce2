"""Talk-back: FLV streams as a viewer sends them, fed to the SDK's unpacker in chunks of
every size, must give the frames ffmpeg itself extracts from the same stream."""
import struct

import pytest

import media_fixtures as mf

FPS = 25


def flv_bytes(tags, audio=True, video=True):
    """An FLV file written here, for what ffmpeg 5.1 cannot write (HEVC)."""
    out = bytearray(b"FLV\x01" + bytes([(4 if audio else 0) | (1 if video else 0)]) + struct.pack(">II", 9, 0))
    for t, ts, body in tags:
        out += bytes([t]) + len(body).to_bytes(3, "big") + (ts & 0xFFFFFF).to_bytes(3, "big") + bytes([ts >> 24])
        out += b"\x00\x00\x00" + body + struct.pack(">I", len(body) + 11)
    return bytes(out)


def on_metadata(**props):
    body = b"\x02\x00\x0aonMetaData\x08" + struct.pack(">I", len(props))
    for k, v in props.items():
        body += struct.pack(">H", len(k)) + k.encode() + b"\x00" + struct.pack(">d", v)
    return body + b"\x00\x00\x09"


def hevc_flv(work):
    """HEVC (codec id 12) with AAC: ffmpeg's hvcC and ffmpeg's frames, framed here. The SDK
    reads the picture size of HEVC from the metadata only."""
    es = mf.make_video(work / "tb.hevc", "h265")
    mf.ffmpeg("-i", es, "-c", "copy", "-tag:v", "hvc1", "-f", "mp4", work / "tb-hevc.mp4")
    hvcc = mf.mp4_box((work / "tb-hevc.mp4").read_bytes(), b"hvcC")
    adts = mf.adts_frames(mf.make_audio(work / "tb.aac", "aac", rate=16000).read_bytes())
    profile, index, channels = (adts[0][2] >> 6) + 1, (adts[0][2] >> 2) & 15, ((adts[0][2] & 1) << 2) | (adts[0][3] >> 6)
    asc = bytes([(profile << 3) | (index >> 1), ((index & 1) << 7) | (channels << 3)])
    tags = [(18, 0, on_metadata(width=320, height=240, audiosamplerate=16000, videocodecid=12)),
            (9, 0, b"\x1c\x00\x00\x00\x00" + hvcc), (8, 0, b"\xaf\x00" + asc)]
    frames = mf.es_frames(es)
    media = [(i * 1000 // FPS, 9, (b"\x1c" if key else b"\x2c") + b"\x01\x00\x00\x00" +
              b"".join(struct.pack(">I", len(n)) + n for n in mf.nal_units(data)))
             for i, (data, key) in enumerate(frames)]
    media += [(k * 1024 * 1000 // 16000, 8, b"\xaf\x01" + f[7:]) for k, f in enumerate(adts)]
    media.sort(key=lambda m: (m[0], m[1]))
    tags += [(t, ts, body) for ts, t, body in media]
    path = work / "tb-hevc.flv"
    path.write_bytes(flv_bytes(tags))
    expected_video = [(i * 1000 // FPS, key, mf.nal_units(data)) for i, (data, key) in enumerate(frames)]
    return path, expected_video, b"".join(adts)


@pytest.fixture(scope="module")
def streams(tmp_path_factory):
    work = tmp_path_factory.mktemp("talkback")
    video_in = ["-f", "lavfi", "-i", f"testsrc2=size=352x288:rate={FPS}"]
    video_out = ["-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-g", FPS]
    s = {}
    s["aac+h264"] = work / "tb-aac.flv"
    mf.ffmpeg(*video_in, "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000", "-t", 2, *video_out,
              "-c:a", "aac", "-ac", 1, "-f", "flv", s["aac+h264"])
    s["alaw+h264"] = work / "tb-alaw.flv"
    mf.ffmpeg(*video_in, "-f", "lavfi", "-i", "sine=frequency=500:sample_rate=8000", "-t", 2, *video_out,
              "-c:a", "pcm_alaw", "-ac", 1, "-f", "flv", s["alaw+h264"])
    s["mulaw"] = work / "tb-mulaw.flv"
    mf.ffmpeg("-f", "lavfi", "-i", "sine=frequency=700:sample_rate=8000", "-t", 2,
              "-c:a", "pcm_mulaw", "-ac", 1, "-f", "flv", s["mulaw"])
    s["aac+hevc"] = hevc_flv(work)
    return work, s


def expected(work, name, path):
    """What ffmpeg extracts: video as Annex-B NAL units per frame, audio as one byte stream."""
    if isinstance(path, tuple):
        path, video, audio = path
        return path, video, audio, {"rate": 16000, "mode": 0, "width": 320, "height": 240, "audio_type": 4,
                                    "video_type": 1}
    probe = mf.ffprobe_json(path, "-show_streams", "-show_packets")
    streams = {st["codec_type"]: st for st in probe["streams"]}
    video = []
    if "video" in streams:
        es = work / f"{name}.ref.h264"
        mf.ffmpeg("-i", path, "-map", "0:v", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", es)
        units = mf.nal_units(es.read_bytes())
        for p in (p for p in probe["packets"] if p["codec_type"] == "video"):
            video.append((int(p["pts"]), p["flags"].startswith("K"), None))
        video = (video, units)
    a = streams["audio"]
    fmt = {"aac": "adts", "pcm_alaw": "alaw", "pcm_mulaw": "mulaw"}[a["codec_name"]]
    ref = work / f"{name}.ref.audio"
    mf.ffmpeg("-i", path, "-map", "0:a", "-c", "copy", "-f", fmt, ref)
    info = {"rate": int(a["sample_rate"]), "mode": a["channels"] - 1,
            "audio_type": {"aac": 4, "pcm_alaw": 1, "pcm_mulaw": 2}[a["codec_name"]]}
    if "video" in streams:
        info.update(width=streams["video"]["width"], height=streams["video"]["height"], video_type=0)
    return path, video, ref.read_bytes(), info


def unpack(work, path, plan, name):
    prefix = work / f"{name}.{plan.replace(':', '_')}"
    line = mf.tool("unpack", path, prefix, plan).strip().splitlines()[-1]
    result = {k: int(v) for k, v in (kv.split("=") for kv in line.split())}
    index = [tuple(int(x) for x in l.split()) for l in
             prefix.with_name(prefix.name + ".index").read_text().splitlines()]
    video = prefix.with_name(prefix.name + ".video").read_bytes()
    audio = prefix.with_name(prefix.name + ".audio").read_bytes()
    return result, index, video, audio


@pytest.mark.parametrize("plan", list(mf.chunk_plans().values()), ids=list(mf.chunk_plans()))
@pytest.mark.parametrize("name", ["aac+h264", "alaw+h264", "mulaw", "aac+hevc"])
def test_unpacked_frames_equal_ffmpeg_extraction(streams, name, plan):
    work, s = streams
    path, video, audio, info = expected(work, name, s[name])
    result, index, ours_video, ours_audio = unpack(work, path, plan, name)
    assert result["errors"] == 0
    assert ours_audio == audio
    assert result["audio_type"] == info["audio_type"]
    assert result["rate"] == info["rate"]
    assert result["mode"] == info["mode"]

    frames = [i for i in index if i[0] == 1]
    if not video:
        assert not frames and not ours_video
        return
    assert result["video_type"] == info["video_type"]
    assert (result["width"], result["height"]) == (info["width"], info["height"])
    if isinstance(video, tuple):  # from ffprobe and the bitstream filter
        packets, units = video
        assert [(f[3], f[2] == 1) for f in frames] == [(pts, key) for pts, key, _ in packets]
        assert mf.nal_units(ours_video) == units
    else:  # HEVC, framed here from the source's own frames
        assert [(f[3], f[2] == 1) for f in frames] == [(pts, key) for pts, key, _ in video]
        assert mf.nal_units(ours_video) == [n for _, _, nals in video for n in nals]
    assert sum(f[4] for f in frames) == len(ours_video)


@pytest.mark.parametrize("variant", ["high-cqm", "high-interlaced", "baseline"])
def test_picture_size_from_the_sps(streams, variant):
    """The size comes from the SPS of the AVC record (scaling matrices, field coding, cropping)
    when the stream carries no metadata."""
    work, _ = streams
    es = mf.make_video(work / f"size-{variant}.h264", "h264", size="1920x1080", seconds=0.2, variant=variant)
    path = work / f"size-{variant}.flv"
    mf.ffmpeg("-i", es, "-c", "copy", "-flvflags", "no_metadata", "-f", "flv", path)
    result, _, _, _ = unpack(work, path, "4096", f"size-{variant}")
    stream = mf.ffprobe_json(path, "-show_streams")["streams"][0]
    assert (result["width"], result["height"]) == (stream["width"], stream["height"]) == (1920, 1080)
