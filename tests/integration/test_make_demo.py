"""`make demo` as CI runs it: samples/demo_run.py drives ekora_demo and ekora_ipc against the
local cloud (in a network namespace of its own) and prints what happened; each printed claim is
checked here against the files it names: ffprobe reads the viewer's FLV and every uploaded
segment, the talk-back file has the bytes claimed, the firmware the demo checked is the one
announced."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from cloud.proc import build_dir

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(ROOT, "samples", "demo_run.py")


def ffprobe(path, *entries):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries", ",".join(entries),
                        "-of", "compact=p=0", path], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (path, r.stderr)
    return [dict(kv.split("=", 1) for kv in line.split("|")) for line in r.stdout.splitlines() if line]


def streams(path):
    return {s["codec_type"]: s for s in ffprobe(path, "stream=codec_type,codec_name,nb_read_packets,width")}


@pytest.fixture
def run_dir():
    d = tempfile.mkdtemp(prefix="ek-demo-run-")
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


def drive(demo, run_dir):
    for program in (os.path.join("samples", "ekora_" + demo, "ekora_" + demo), os.path.join("tools", "viewer", "viewer")):
        if not os.access(os.path.join(build_dir(), program), os.X_OK):
            pytest.skip(program + " is not built")
    proc = subprocess.Popen([sys.executable, DRIVER, "--build", build_dir(), "--demo", demo, "--out", run_dir,
                             "--media-seconds", "8"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=700)
    except subprocess.TimeoutExpired:
        # The driver stops what it started on SIGTERM; only then is it killed.
        proc.terminate()
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    r = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    lines = r.stdout.splitlines()
    claims = {}
    for line in lines:
        m = re.match(r"^  (ok  |FAIL) (\w[\w ]*?):\s*(.*)$", line)
        if m:
            claims[m.group(2)] = (m.group(1).strip(), m.group(3))
    log = os.path.join(run_dir, "demo.log")
    tail = open(log, errors="replace").read()[-4000:] if os.path.exists(log) else ""
    assert r.returncode == 0, (r.stdout, r.stderr[-3000:], tail)
    assert all(state == "ok" for state, _ in claims.values()), claims
    return claims


def check_viewer(claims, run_dir, video_width):
    assert claims["viewer joined"][1].startswith("over the P2P path"), claims
    state, text = claims["frames received"]
    v, a, path = re.match(r"(\d+) video and (\d+) audio frames in (\S+)", text).groups()
    assert path == os.path.join(run_dir, "live.flv")
    got = streams(path)
    assert int(got["video"]["nb_read_packets"]) == int(v) > 0
    assert int(got["audio"]["nb_read_packets"]) == int(a) > 0
    assert (got["video"]["codec_name"], int(got["video"]["width"])) == ("h264", video_width)
    size, names = re.match(r"(\d+) bytes of the viewer's audio in (.+)$", claims["talked back"][1]).groups()
    assert int(size) > 0
    assert sum(os.path.getsize(os.path.join(run_dir, n)) for n in names.split(", ")) == int(size)


def check_segments(claims, run_dir):
    """Every uploaded segment plays with video and audio; per segment its audio sample rate
    (which tells the channels apart) and the spans its video and audio cover, in seconds."""
    text = claims["segments uploaded"][1]
    count = int(re.match(r"(\d+) MPEG-TS segments", text).group(1))
    folder = os.path.join(run_dir, "segments")
    files = sorted(os.listdir(folder))
    assert len(files) == count >= 2
    assert re.search(r"play one: ffplay (\S+)$", text).group(1) == os.path.join(folder, files[0])
    out = []
    for name in files:
        path = os.path.join(folder, name)
        got = streams(path)
        assert got["video"]["codec_name"] == "h264" and int(got["video"]["nb_read_packets"]) > 0, name
        assert got["audio"]["codec_name"] == "aac" and int(got["audio"]["nb_read_packets"]) > 0, name
        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-of", "json", "-show_entries", "stream=codec_type,sample_rate:"
             "packet=codec_type,pts_time", path], capture_output=True, text=True, timeout=120).stdout)
        rate = int(next(x for x in probe["streams"] if x["codec_type"] == "audio")["sample_rate"])
        spans = {}
        for kind, frame in (("video", 0.04), ("audio", 1024 / rate)):
            times = [float(p["pts_time"]) for p in probe["packets"] if p["codec_type"] == kind]
            spans[kind] = max(times) - min(times) + frame
        out.append((name, rate, spans["video"], spans["audio"]))
    return out


def test_file_driven_demo(run_dir):
    claims = drive("demo", run_dir)
    assert "online" in claims
    check_viewer(claims, run_dir, 1280)
    segments = check_segments(claims, run_dir)
    # Channel 1 records events 5 and 6 of the script, each starting its media again from time
    # 0, channel 2 event 7; all are reported.
    assert re.search(r"of 3 events \(5 reported, 6 reported, 7 reported\)", claims["segments uploaded"][1])
    # Channel 1 (16 kHz AAC) has a segment of each event, each with pictures.
    assert len([s for s in segments if s[1] == 16000]) >= 2, segments
    # Channel 2's G.711 is converted to AAC: its segments carry audio for as long as video,
    # within one audio frame.
    g711 = [s for s in segments if s[1] == 8000]
    assert g711, segments
    for name, _, video, audio in g711:
        assert abs(video - audio) <= 0.128 + 0.001, (name, video, audio)
    version, size, md5 = re.match(r"(\S+) \((\d+) bytes, MD5 (\w+)\) reported done",
                                  claims["firmware fetched and checked"][1]).groups()
    log = open(os.path.join(run_dir, "demo.log"), errors="replace").read()
    path, length = re.search(r"firmware file:(\S+),len:(\d+)", log).groups()
    assert int(length) == int(size) and os.path.basename(path) == version + ".bin"
    # One download; then the device goes on reporting the version it runs until it restarts, and
    # does not fetch the firmware it handed over again.
    assert claims["firmware fetched and checked"][1].endswith("then reports 1.0.0 until it restarts (1 download)")
    assert claims["clock"][1].startswith("the machine's clock left as it was")
    # The downloaded firmware stays in the demo's private folder, closed to others.
    fw_dir = os.path.join(run_dir, "ekora_demo_data")
    assert os.stat(fw_dir).st_mode & 0o077 == 0
    stored = os.path.join(fw_dir, "firmware", version + ".bin")
    assert os.listdir(os.path.join(fw_dir, "firmware")) == [version + ".bin"]  # nothing partial left
    assert subprocess.run(["md5sum", stored], capture_output=True, text=True).stdout.split()[0] == md5


def test_simulated_ipc(run_dir):
    claims = drive("ipc", run_dir)
    assert "online" in claims
    check_viewer(claims, run_dir, 1280)
    # Two events on channel 1: a segment each, with pictures.
    assert len(check_segments(claims, run_dir)) >= 2
    assert "firmware fetched and checked" not in claims
    assert "clock" in claims
