"""The viewer stream: frames packed by the SDK, concatenated as the viewer receives them,
read back by ffprobe and ffmpeg; decoder configuration records compared with ffmpeg's."""
import struct

import pytest

import media_fixtures as mf

FPS = 25


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("viewer")


@pytest.fixture(scope="module")
def sources(work):
    s = {"h264": mf.make_video(work / "src.h264", "h264"),
         "h265": mf.make_video(work / "src.hevc", "h265"),
         "aac": mf.make_audio(work / "src.aac", "aac", rate=16000),
         "g711a": mf.make_audio(work / "src.alaw", "g711a"),
         "g711u": mf.make_audio(work / "src.ulaw", "g711u"),
         "pcm": mf.make_audio(work / "src.pcm", "pcm", rate=48000, channels=2)}
    return s


AUDIO = {"aac": (16000, 1), "g711a": (8000, 1), "g711u": (8000, 1), "pcm": (48000, 2)}


def pack(work, sources, video, audio, name):
    rate, channels = AUDIO[audio]
    vframes = mf.es_frames(sources[video])
    apacks = mf.audio_packs(sources[audio], audio, channels)
    mf.write_frames(work / f"{name}.frames", vframes, apacks, fps=FPS, rate=rate)
    out = work / f"{name}.flv"
    line = mf.tool("pack", work / f"{name}.frames", out, f"audio={audio}", f"rate={rate}",
                   f"channels={channels}", f"video={video}", "width=320", "height=240", f"fps={FPS}")
    stats = dict(kv.split("=") for kv in line.strip().splitlines()[-1].split())
    assert stats["refused"] == "0"
    return out, vframes, apacks, int(stats["primed"])


def metadata(tags):
    script = [body for t, _, body in tags if t == 18]
    name, p = mf.amf0_value(script[0], 0)
    assert name == "onMetaData"
    (count, props), _ = mf.amf0_value(script[0], p)
    return count, dict(props), [k for k, _ in props]


@pytest.mark.parametrize("audio", ["aac", "g711a", "g711u", "pcm"])
def test_h264_stream_reads_back_with_every_audio_source(work, sources, audio):
    flv, vframes, apacks, primed = pack(work, sources, "h264", audio, f"h264-{audio}")
    assert mf.decode_errors(flv) == (0, "")
    probe = mf.ffprobe_json(flv, "-show_streams", "-show_packets")
    streams = {s["codec_type"]: s for s in probe["streams"]}
    rate, channels = AUDIO[audio]
    assert streams["video"]["codec_name"] == "h264"
    assert (streams["video"]["width"], streams["video"]["height"]) == (320, 240)
    assert streams["audio"]["codec_name"] == "aac"
    assert streams["audio"]["profile"] == "LC"
    assert int(streams["audio"]["sample_rate"]) == rate
    assert streams["audio"]["channels"] == channels

    video = [p for p in probe["packets"] if p["codec_type"] == "video"]
    assert len(video) == len(vframes)
    for i, (pkt, (data, key)) in enumerate(zip(video, vframes)):
        assert int(pkt["pts"]) == i * 1000 // FPS
        assert pkt["flags"].startswith("K") == key
        assert int(pkt["size"]) == sum(4 + len(n) for n in mf.nal_units(data))

    audio_pkts = [p for p in probe["packets"] if p["codec_type"] == "audio"]
    # The encoder holds back its first frame(s); every later pack yields one AAC frame.
    assert len(audio_pkts) == len(apacks) - primed
    # Each AAC frame after the encoder's priming holds the samples of the pack before its own
    # and carries that pack's time; the priming frame, which would come one frame before the
    # stream's time 0, is not given out (nor stamped 0 beside the first pack's frame).
    assert [int(p["pts"]) for p in audio_pkts] == [k * 1024 * 1000 // rate for k in range(len(apacks) - primed)]
    if audio == "aac":
        assert [int(p["size"]) for p in audio_pkts] == [len(f) - 7 for f in apacks]

    tags = mf.flv_tags(flv.read_bytes())
    count, props, names = metadata(tags)
    assert count == len(names) == 12
    assert props["audiocodecid"] == 10  # the tags carry AAC whatever the source was
    assert props["audiosamplerate"] == rate
    assert props["videocodecid"] == 7
    assert props["encoder"] == "libflv"


def test_h265_stream_carries_the_source_pictures(work, sources):
    """ffmpeg 5.1 has no HEVC in FLV: the tags are taken apart here and the pictures checked
    as an Annex-B stream by ffprobe and ffmpeg."""
    flv, vframes, _, _ = pack(work, sources, "h265", "aac", "h265-aac")
    tags = mf.flv_tags(flv.read_bytes())
    video = [(ts, body) for t, ts, body in tags if t == 9]
    ts, seq = video[0]
    assert seq[:5] == b"\x1c\x00\x00\x00\x00"
    record = hvcc_fields(seq[5:])
    frames = video[1:]
    assert len(frames) == len(vframes)
    annexb = b"".join(b"\x00\x00\x00\x01" + n for _, nals in record["arrays"] for n in nals)
    for i, ((ts, body), (data, key)) in enumerate(zip(frames, vframes)):
        assert ts == i * 1000 // FPS
        assert body[0] == (0x1C if key else 0x2C)
        assert body[1:5] == b"\x01\x00\x00\x00"
        nals = mf.length_prefixed(body[5:])
        assert nals == mf.nal_units(data)
        annexb += b"".join(b"\x00\x00\x00\x01" + n for n in nals)
    es = work / "h265-back.hevc"
    es.write_bytes(annexb)
    assert mf.decode_errors(es, "-f", "hevc") == (0, "")
    probe = mf.ffprobe_json(es, "-f", "hevc", "-show_streams", "-count_frames")
    stream = probe["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("hevc", 320, 240)
    assert int(stream["nb_read_frames"]) == len(vframes)
    _, props, _ = metadata(tags)
    assert props["videocodecid"] == 12


def avcc_fields(r):
    f = {"version": r[0], "profile": r[1], "compatibility": r[2], "level": r[3], "length_size": (r[4] & 3) + 1}
    p, sps = 6, []
    for _ in range(r[5] & 0x1F):
        n = struct.unpack(">H", r[p:p + 2])[0]
        sps.append(r[p + 2:p + 2 + n])
        p += 2 + n
    pps = []
    for _ in range(r[p]):
        n = struct.unpack(">H", r[p + 1:p + 3])[0]
        pps.append(r[p + 3:p + 3 + n])
        p += 2 + n
    p += 1
    f["sps"], f["pps"] = sps, pps
    f["extension"] = r[p:]
    return f


def hvcc_fields(r):
    names = ["version", "profile", "compatibility", "constraints", "level", "min_spatial_segmentation",
             "parallelism", "chroma", "luma_depth", "chroma_depth", "avg_frame_rate", "constant_frame_rate",
             "temporal_layers", "temporal_id_nested", "length_size"]
    values = [r[0], r[1], r[2:6], r[6:12], r[12], struct.unpack(">H", r[13:15])[0] & 0xFFF, r[15] & 3, r[16] & 3,
              r[17] & 7, r[18] & 7, struct.unpack(">H", r[19:21])[0], r[21] >> 6, (r[21] >> 3) & 7,
              (r[21] >> 2) & 1, (r[21] & 3) + 1]
    f = dict(zip(names, values))
    p, arrays = 23, []
    for _ in range(r[22]):
        head, count = r[p], struct.unpack(">H", r[p + 1:p + 3])[0]
        p += 3
        nals = []
        for _ in range(count):
            n = struct.unpack(">H", r[p:p + 2])[0]
            nals.append(r[p + 2:p + 2 + n])
            p += 2 + n
        arrays.append((head, nals))
    assert p == len(r)
    f["arrays"] = arrays
    return f


def first_sequence_header(flv_bytes):
    for t, _, body in mf.flv_tags(flv_bytes):
        if t == 9 and body[1] == 0:
            return body[5:]
    raise AssertionError("no video sequence header")


@pytest.mark.parametrize("variant", sorted(mf.X264))
def test_avc_record_equals_ffmpeg_extradata(work, variant):
    src = mf.make_video(work / f"rec-{variant}.h264", "h264", size="1920x1080", seconds=0.2, variant=variant)
    ffmpeg_flv = work / f"rec-{variant}-ffmpeg.flv"
    mf.ffmpeg("-i", src, "-c", "copy", "-f", "flv", ffmpeg_flv)
    frames = work / f"rec-{variant}.frames"
    mf.write_frames(frames, mf.es_frames(src), [])
    ours_flv = work / f"rec-{variant}.flv"
    mf.tool("pack", frames, ours_flv, "audio=none", "video=h264", "width=1920", "height=1080", "fps=25",
            "max_kb=2048")
    ours = avcc_fields(first_sequence_header(ours_flv.read_bytes()))
    theirs = avcc_fields(first_sequence_header(ffmpeg_flv.read_bytes()))
    assert ours == theirs, f"{ours} != {theirs}"


def test_hevc_record_equals_ffmpeg_extradata(work, sources):
    """Against the hvcC ffmpeg writes into MP4 with the hvc1 tag, which marks every array
    complete as the SDK does; both derive every field from the parameter sets, VUI
    included, so every field must match."""
    mf.ffmpeg("-i", sources["h265"], "-c", "copy", "-tag:v", "hvc1", "-f", "mp4", work / "rec.mp4")
    theirs = hvcc_fields(mf.mp4_box((work / "rec.mp4").read_bytes(), b"hvcC"))
    flv, _, _, _ = pack(work, sources, "h265", "aac", "rec-h265")
    ours = hvcc_fields(first_sequence_header(flv.read_bytes()))
    assert ours == theirs, f"{ours} != {theirs}"
