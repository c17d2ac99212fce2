"""Media fixtures made with ffmpeg at test time, and small independent readers of the
formats the tests compare (Annex-B, ADTS, FLV tags, MP4 boxes)."""
import json
import os
import random
import struct
import subprocess

FFMPEG = "ffmpeg"
FFPROBE = "ffprobe"
# How long ffmpeg and the tools below may take. An idle machine needs seconds (libx265 on 10 s
# of 720p the most, about 12), but on a busy one (make test-under-load, the suite beside) an
# encoder gets a small share of a core: the deadline only catches a process that hangs, within
# the test file's own time-out (600 s).
DEADLINE_S = 480


def tool_path():
    return os.path.join(os.environ["EK_BUILD_DIR"], "tests", "video_sdk", "ek_flv_tool")


def run(args, timeout=DEADLINE_S):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"{args} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    return proc.stdout.decode(errors="replace")


def tool(*args):
    return run([tool_path(), *[str(a) for a in args]])


def ffmpeg(*args):
    return run([FFMPEG, "-nostdin", "-v", "error", "-y", *[str(a) for a in args]])


def ffprobe_json(path, *args):
    return json.loads(run([FFPROBE, "-v", "error", "-of", "json", *args, str(path)]))


def decode_errors(path, *input_args):
    """What ffmpeg prints while decoding the whole file (nothing for a clean stream)."""
    proc = subprocess.run([FFMPEG, "-nostdin", "-v", "error", *input_args, "-i", str(path), "-f", "null", "-"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=DEADLINE_S)
    return proc.returncode, proc.stderr.decode(errors="replace")


# --- sources -----------------------------------------------------------------------------

X264 = {"baseline": ["-profile:v", "baseline"], "main": ["-profile:v", "main"], "high": ["-profile:v", "high"],
        # scaling matrices in the SPS
        "high-cqm": ["-profile:v", "high", "-x264-params", "cqm=jvt"],
        # field coding: frame_mbs_only_flag 0
        "high-interlaced": ["-profile:v", "high", "-flags", "+ilme+ildct", "-x264-params", "tff=1"]}


def make_video(path, codec, size="320x240", fps=25, seconds=2, variant="high", bitrate=None, gop=None):
    """An Annex-B elementary stream without B-frames, parameter sets at every key frame
    (every second, or every `gop` frames)."""
    args = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate={fps}", "-t", seconds, "-pix_fmt", "yuv420p",
            "-bf", "0", "-g", gop or fps]
    if bitrate:
        args += ["-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate]
    if codec == "h264":
        args += ["-c:v", "libx264", *X264[variant], "-f", "h264", path]
    else:
        args += ["-c:v", "libx265", "-x265-params", "log-level=error:repeat-headers=1", "-f", "hevc", path]
    ffmpeg(*args)
    return path


def make_audio(path, kind, rate=8000, channels=1, seconds=2):
    """AAC in ADTS, or raw A-law, µ-law or 16-bit little-endian PCM."""
    src = ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}", "-t", seconds, "-ac", channels]
    fmt = {"aac": ["-c:a", "aac", "-f", "adts"], "g711a": ["-f", "alaw"], "g711u": ["-f", "mulaw"],
           "pcm": ["-f", "s16le"]}[kind]
    ffmpeg(*src, "-ar", rate, *fmt, path)
    return path


def es_frames(path):
    """The access units of an elementary stream as ffprobe's parser cuts them: (bytes, key)."""
    data = open(path, "rb").read()
    pkts = ffprobe_json(path, "-show_packets", "-show_entries", "packet=pos,size,flags")["packets"]
    return [(data[int(p["pos"]):int(p["pos"]) + int(p["size"])], p["flags"].startswith("K")) for p in pkts]


def adts_frames(data):
    frames, p = [], 0
    while p + 7 <= len(data):
        assert data[p] == 0xFF and data[p + 1] & 0xF0 == 0xF0, f"no ADTS sync at {p}"
        n = ((data[p + 3] & 3) << 11) | (data[p + 4] << 3) | (data[p + 5] >> 5)
        frames.append(data[p:p + n])
        p += n
    return frames


def audio_packs(path, kind, channels=1):
    """What an application hands over per audio frame: ADTS frames, or 1024 samples per channel."""
    data = open(path, "rb").read()
    if kind == "aac":
        return adts_frames(data)
    size = 1024 * channels * (2 if kind == "pcm" else 1)
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def write_frames(path, video, audio, fps=25, rate=8000, video_start=0, audio_start=0):
    """Interleaves video frames (bytes, key) and audio packs by time into the tool's record
    file; the two clocks start at video_start and audio_start (ms)."""
    recs = [(video_start + i * 1000 // fps, 1, key, data) for i, (data, key) in enumerate(video)]
    recs += [(audio_start + k * 1024 * 1000 // rate, 0, 0, data) for k, data in enumerate(audio)]
    recs.sort(key=lambda r: (r[0], r[1]))
    with open(path, "wb") as f:
        for pts, kind, key, data in recs:
            f.write(struct.pack("<BBQI", kind, 1 if key else 0, pts, len(data)) + data)
    return recs


# --- readers -----------------------------------------------------------------------------

def nal_units(data):
    """NAL units of an Annex-B stream, start codes and trailing zeros removed."""
    units, i, n = [], 0, len(data)
    starts = []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        units.append(data[s:e].rstrip(b"\x00"))
    return [u for u in units if u]


def flv_tags(data):
    """(type, timestamp, data) of each tag; checks every previous-tag size on the way."""
    assert data[:3] == b"FLV", "no FLV header"
    offset = struct.unpack(">I", data[5:9])[0]
    assert struct.unpack(">I", data[offset:offset + 4])[0] == 0
    p, tags = offset + 4, []
    while p + 11 <= len(data):
        t = data[p] & 0x1F
        size = int.from_bytes(data[p + 1:p + 4], "big")
        ts = int.from_bytes(data[p + 4:p + 7], "big") | (data[p + 7] << 24)
        body = data[p + 11:p + 11 + size]
        prev = struct.unpack(">I", data[p + 11 + size:p + 15 + size])[0]
        assert prev == size + 11, f"previous-tag size {prev} at {p}, expected {size + 11}"
        tags.append((t, ts, body))
        p += 15 + size
    assert p == len(data), "trailing bytes after the last tag"
    return tags


def length_prefixed(data, size=4):
    units, p = [], 0
    while p < len(data):
        n = int.from_bytes(data[p:p + size], "big")
        units.append(data[p + size:p + size + n])
        p += size + n
    return units


def mp4_box(data, name):
    """Payload of the first box of that name anywhere in an MP4 file."""
    i = data.find(name)
    assert i >= 4, f"no {name} box"
    size = struct.unpack(">I", data[i - 4:i])[0]
    return data[i + 4:i - 4 + size]


def amf0_value(data, p):
    """(value, next position) of one AMF0 value: numbers, booleans, strings, ECMA arrays."""
    t = data[p]
    if t == 0:
        return struct.unpack(">d", data[p + 1:p + 9])[0], p + 9
    if t == 1:
        return bool(data[p + 1]), p + 2
    if t == 2:
        n = struct.unpack(">H", data[p + 1:p + 3])[0]
        return data[p + 3:p + 3 + n].decode(), p + 3 + n
    if t == 8:
        count = struct.unpack(">I", data[p + 1:p + 5])[0]
        p += 5
        props = []
        while data[p:p + 3] != b"\x00\x00\x09":
            n = struct.unpack(">H", data[p:p + 2])[0]
            key = data[p + 2:p + 2 + n].decode()
            value, p = amf0_value(data, p + 2 + n)
            props.append((key, value))
        return (count, props), p + 3
    raise AssertionError(f"AMF0 type {t} not expected")


def chunk_plans():
    """Chunk splits a viewer's talk-back may arrive in."""
    plans = {str(n): str(n) for n in (1, 14, 15, 18, 23, 24, 4096)}
    plans["random"] = f"random:{random.randrange(1 << 30)}"
    return plans
