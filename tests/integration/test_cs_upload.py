"""Recording with the real upload and communication threads: ffmpeg-made frames are pushed on
one channel, uploaded as chunked PUTs into the object-storage stand-in (which checks every
signature), copied to their final names with metadata and reported to the gateway stand-in;
every segment plays and one recording's segments concatenate with rising timestamps. The
storage's fault knobs must not lose a segment silently: each one is uploaded, retried, or
handed to the application as failed."""
import json
import os
import subprocess

import pytest

from cloud import netns
from cloud.gateway import GatewayServer
from cloud.object_storage import ObjectStorage
from cloud.proc import build_dir
from media_fixtures import decode_errors, ffprobe_json

PROBE = os.path.join(build_dir(), "tests", "cloud_storage", "csup_probe")
CLIENT = "PRODUCT001/cam1"
SECRET = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw"
GW_PORT = 18446  # the local profile's gateway port, free in the private namespace
INIT = "init_0123456789.mp4"
OK, ERR = 0, 1
SECONDS = 25  # cut after 10 s of segment time at a key frame (every 2 s): three segments
CONNECT_FAIL, CONNECT_RECOVER = 0, 1


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network()


@pytest.fixture
def gw():
    with GatewayServer({CLIENT: SECRET}, tls=True, port=GW_PORT) as server:
        yield server


@pytest.fixture
def store():
    with ObjectStorage() as s:
        yield s


def record(tmp_path, store, fmt="ts", seconds=SECONDS, *options):
    cred = store.credentials()
    args = [PROBE, "https", CLIENT, SECRET, str(tmp_path), fmt, str(seconds), cred["url"], cred["obj_key"],
            cred["secret_id"], cred["secret_key"], cred["token"], *options]
    out = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=400)
    err = out.stderr.decode(errors="replace") + out.stdout.decode(errors="replace")
    assert out.returncode == 0, err
    for secret in (SECRET, cred["secret_key"], cred["token"]):
        assert secret not in err
    lines = [json.loads(l) for l in out.stdout.decode().splitlines() if l.startswith("{")]
    end = lines[-1]
    assert end["done"] and end["rc"] == 0, (end, err[-3000:])
    assert ("drop" in options or end["refused"] == []) and end["pushed"] > 0, end
    slices = [l["slice"] for l in lines if "slice" in l]
    notices = [l["notify"] for l in lines if "notify" in l]
    return cred, slices, notices, err, end


def final_objects(store, cred, ext):
    with store.lock:
        return {k[len(cred["obj_key"]):]: v for k, v in store.objects.items()
                if k.startswith(cred["obj_key"]) and k.endswith("." + ext)}


def reports(gw):
    return [(q["startTime"], q["endTime"]) for q in gw.cs_log if q["path"] == "/v1/cs/report"]


def check_segments(tmp_path, store, cred, slices, fmt, gw, ordered=True):
    """Every slice the application was told is OK has its object, whole, with its metadata,
    playable, and its report; returns the OK slices in time order."""
    ext = "ts" if fmt == "ts" else "m4s"
    objects = final_objects(store, cred, ext)
    good = sorted((s for s in slices if s["state"] == OK), key=lambda s: s["a"])
    for s in good:
        assert s["upload_size"] == s["total_size"], s
        name = "%d_%d.%s" % (s["a"], s["b"], ext)
        assert name in objects, (name, sorted(objects))
        obj = objects[name]
        assert len(obj.data) == s["total_size"]
        meta = obj.meta
        assert (meta["x-duro-meta-bizid"], meta["x-duro-meta-type"], meta["x-duro-meta-shiftduration"],
                meta["x-duro-meta-streamname"]) == ("52289", "2", "604800", "stream-of-cam1")
        assert "x-duro-meta-discinterval" not in meta
        assert abs(float(meta["x-duro-meta-duration"]) - (s["b"] - s["a"])) <= 1.0, meta
        if fmt == "fmp4":
            assert meta["x-duro-meta-ext-x-map"] == cred["url"] + cred["obj_key"] + INIT
        else:
            assert "x-duro-meta-ext-x-map" not in meta
    # Segment numbers follow the order of the copies.
    seqs = [int(objects["%d_%d.%s" % (s["a"], s["b"], ext)].meta["x-duro-meta-seq"]) for s in good]
    assert len(set(seqs)) == len(seqs)
    got = reports(gw)
    want = [(s["a"], s["b"]) for s in good]
    assert (got if ordered else sorted(got)) == want
    init = store.objects[cred["obj_key"] + INIT].data if fmt == "fmp4" else b""
    for s in good:
        path = tmp_path / ("seg_%d.%s" % (s["a"], "ts" if fmt == "ts" else "mp4"))
        path.write_bytes(init + objects["%d_%d.%s" % (s["a"], s["b"], ext)].data)
        rc, errors = decode_errors(path)
        assert rc == 0 and errors == "", (path.name, errors)
        path.unlink()
    return good


def check_rising(tmp_path, store, cred, good, fmt, taken_audio, rate=48000, restart=0):
    ext = "ts" if fmt == "ts" else "m4s"
    objects = final_objects(store, cred, ext)
    init = store.objects[cred["obj_key"] + INIT].data if fmt == "fmp4" else b""
    # Each segment on its own, in order: every audio frame taken is in exactly one of them, at
    # its pushed time, and each follows the one before by one frame's duration, across the
    # boundaries too (pushed times are whole ms; fMP4 counts in exact 1024-sample frames).
    frame_ms = 1024 * 1000 / rate
    stored = []
    for s in good:
        one = tmp_path / ("one.%s" % ("ts" if fmt == "ts" else "mp4"))
        one.write_bytes(init + objects["%d_%d.%s" % (s["a"], s["b"], ext)].data)
        packets = ffprobe_json(one, "-select_streams", "a", "-show_entries", "packet=pts_time")["packets"]
        one.unlink()
        stored += [float(p["pts_time"]) * 1000 for p in packets]
    assert len(stored) == len(taken_audio), (len(stored), len(taken_audio))
    # A clock started again is carried on: the times from there on are re-based.
    kept = next((i for i, (a, b) in enumerate(zip(taken_audio, taken_audio[1:])) if b < a), len(taken_audio) - 1) + 1
    off = [(i, t, w) for i, (t, w) in enumerate(zip(stored[:kept], taken_audio)) if abs(t - w) > 1.0]
    assert not off, off[:5]
    assert restart == 0 or kept < len(stored)
    steps = [(i, round(b - a, 3)) for i, (a, b) in enumerate(zip(stored, stored[1:])) if abs(b - a - frame_ms) > 1.0]
    assert not steps, steps[:5]
    whole = tmp_path / ("all.%s" % ("ts" if fmt == "ts" else "mp4"))
    whole.write_bytes(init + b"".join(objects["%d_%d.%s" % (s["a"], s["b"], ext)].data for s in good))
    packets = ffprobe_json(whole, "-show_entries", "packet=pts_time,dts_time,codec_type")["packets"]
    whole.unlink()
    for kind in ("video", "audio"):
        times = [float(p["dts_time"]) for p in packets if p["codec_type"] == kind]
        assert times, kind
        assert all(b > a for a, b in zip(times, times[1:])), kind
        # Nothing of the recording is missing: the last packet is close to its length.
        assert times[-1] - times[0] > SECONDS - 1.5, (kind, times[0], times[-1])


# format, audio, its sampling rate, where the camera's clock starts again from 0 (ms; 0: never)
# and the segments that makes: at a key frame with a picture first (a segment ends there), and
# at one where a sound comes first. A-law is converted to AAC by the recorder.
RECORDINGS = [("ts", "aac", 48000, 0, 3), ("fmp4", "aac", 48000, 0, 3), ("ts", "aac", 16000, 0, 3),
              ("fmp4", "aac", 16000, 0, 3), ("ts", "aac", 8000, 0, 3), ("fmp4", "aac", 8000, 0, 3),
              ("ts", "aac", 16000, 12000, 4), ("fmp4", "aac", 16000, 12000, 4), ("ts", "aac", 48000, 16000, 3),
              ("fmp4", "aac", 16000, 16000, 3), ("ts", "g711a", 8000, 0, 3), ("fmp4", "g711a", 8000, 0, 3),
              ("ts", "g711a", 8000, 16000, 3)]


@pytest.mark.parametrize("fmt,audio,rate,restart,count", RECORDINGS, ids=["%s-%s-%d-%d" % r[:4] for r in RECORDINGS])
def test_segments_uploaded_copied_reported_in_order(tmp_path, gw, store, fmt, audio, rate, restart, count):
    cred, slices, notices, _, end = record(tmp_path, store, fmt, SECONDS, "rate=%d" % rate, "restart=%d" % restart,
                                           *(["g711a"] if audio == "g711a" else []))
    assert len(slices) == count and all(s["state"] == OK for s in slices), slices
    good = check_segments(tmp_path, store, cred, slices, fmt, gw)
    check_rising(tmp_path, store, cred, good, fmt, end["audio"], rate, restart)
    assert notices == []
    # Pieces went out while the segment was still being written: one PUT per segment, each on
    # the slot's kept connection.
    puts = [r for r in store.requests if r[1] == "PUT" and "x-duro-copy-source" not in {k.lower() for k in r[3]}]
    assert len([r for r in puts if "cache_" in r[2]]) == count


# knob, its settings, how many segments the application is told failed
FAULTS = [
    # The connection drops inside a piece: the upload starts over from the oldest key frame the
    # ring still holds under a new temporary name.
    ("close_mid_chunk", {"after": 150000, "path": "cache_"}, None),
    # The end chunk is answered with 500: the object was not stored; the copy finds no object.
    ("end_500", {"path": "cache_"}, 1),
    # The end chunk is answered after the client gave up: lost, and told.
    ("delay", {"seconds": 3.5, "path": "cache_"}, 1),
    # The copy is answered after the client gave up: it is tried again.
    ("delay_copy", {"seconds": 3.5}, 0),
    # The first request is refused (the end chunk of the first PUT).
    ("status", {"status": 403, "path": "cache_"}, 1),
    # A copy fails once: it is tried again.
    ("copy_fail", {}, 0),
]


@pytest.mark.parametrize("fmt", ["ts", "fmp4"])
@pytest.mark.parametrize("kind,kw,failed", FAULTS, ids=[f[0] for f in FAULTS])
def test_storage_faults_lose_nothing_silently(tmp_path, gw, store, kind, kw, failed, fmt):
    if kind == "delay_copy":
        kind, kw = "delay", dict(kw, path="." + ("ts" if fmt == "ts" else "m4s"))
    store.fault(kind, **kw)
    cred, slices, notices, err, _ = record(tmp_path, store, fmt)
    # Every segment ends in one slice result: uploaded and reported, or failed. An upload that
    # starts over from a later key frame of its segment also tells the part before it as failed.
    told = 4 if kind == "close_mid_chunk" and len(slices) == 4 else 3
    assert len(slices) == told, slices
    bad = [s for s in slices if s["state"] != OK]
    if failed is not None:
        assert len(bad) == failed, (bad, err[-3000:])
    good = check_segments(tmp_path, store, cred, slices, fmt, gw)
    assert len(good) + len(bad) == told
    # The connection of the request that failed carries nothing after it: a half-sent chunked
    # body or an unread answer never precedes the next request.
    is_copy = kind == "copy_fail" or kw.get("path", "").startswith(".")
    copies = [r for r in store.requests if r[1] == "PUT" and "x-duro-copy-source" in {k.lower() for k in r[3]}]
    faulted = copies[0] if is_copy else next(r for r in store.requests if r[1] == "PUT" and "cache_" in r[2])
    later = store.requests[store.requests.index(faulted) + 1:]
    assert later and all(r[0] != faulted[0] for r in later), (faulted[:3], [r[:3] for r in later])


def test_failed_reports_are_sent_again(tmp_path, gw, store):
    # The gateway answers 503 to the reports for a while, more often than four sends would
    # cover: every stored segment is reported again until it is taken, and none is told failed.
    gw.cs_fail_status = 503
    gw.cs_fail["/v1/cs/report"] = 9
    cred, slices, _, _, _ = record(tmp_path, store)
    assert len(slices) == 3 and all(s["state"] == OK for s in slices), slices
    check_segments(tmp_path, store, cred, slices, "ts", gw, ordered=False)
    assert gw.cs_fail["/v1/cs/report"] == 0


def test_reports_given_up_tell_the_application(tmp_path, gw, store):
    # Every send of every report fails: each is sent again until the credentials its segment
    # was stored with expire, then given up, and its slice goes to the application as failed
    # with nothing counted as uploaded.
    gw.cs_fail["/v1/cs/report"] = 100000
    gw.cs_override["/v1/cs/upload"] = {}  # renewals get nothing usable: the first credentials stay
    _, slices, _, _, _ = record(tmp_path, store, "ts", SECONDS, "expires=90")
    assert len(slices) == 3
    assert [(s["state"], s["upload_size"]) for s in slices] == [(ERR, 0)] * 3
    assert 100000 - gw.cs_fail["/v1/cs/report"] > 3 * 4


def test_small_ring_wraps_under_the_upload(tmp_path, gw, store):
    # A ring smaller than two segments: pieces wrap at its end and go as two chunks, and the
    # pushing side waits for room the uploads free.
    cred, slices, _, _, end = record(tmp_path, store, "ts", SECONDS, "gop=300000")
    assert len(slices) == 3 and all(s["state"] == OK for s in slices), slices
    good = check_segments(tmp_path, store, cred, slices, "ts", gw)
    check_rising(tmp_path, store, cred, good, "ts", end["audio"])


@pytest.mark.parametrize("fmt", ["ts", "fmp4"])
def test_frames_refused_under_lag_are_told_failed(tmp_path, gw, store, fmt):
    # Pushed faster than the storage takes them into a small ring, refused frames dropped as a
    # camera drops them: every frame pushed is in exactly one stored segment, or inside the
    # span of a slice the application was told failed. Audio too: what was taken while the
    # channel waited for a key frame after a gap, and dropped there, is told failed as well.
    # Each upload's answer comes late enough that both slots wait on theirs while more than a
    # ring's worth is pushed, however slowly a busy machine pushes.
    store.fault("delay", seconds=8, path="cache_", times=1000)
    cred, slices, _, _, end = record(tmp_path, store, fmt, SECONDS, "gop=150000", "drop", "reply=20000")
    pushes = end["pushes"]
    assert any(p[2] == -606 for p in pushes), "the ring never filled"
    good = check_segments(tmp_path, store, cred, slices, fmt, gw)
    failed = [(s["a"], s["b"]) for s in slices if s["state"] != OK]
    ext = "ts" if fmt == "ts" else "m4s"
    objects = final_objects(store, cred, ext)
    init = store.objects[cred["obj_key"] + INIT].data if fmt == "fmp4" else b""
    where = {}  # (video, pts ms) -> the segments holding it
    for s in good:
        name = "%d_%d.%s" % (s["a"], s["b"], ext)
        one = tmp_path / ("one.%s" % ("ts" if fmt == "ts" else "mp4"))
        one.write_bytes(init + objects[name].data)
        for p in ffprobe_json(one, "-show_entries", "packet=pts_time,codec_type")["packets"]:
            where.setdefault((p["codec_type"] == "video", round(float(p["pts_time"]) * 1000)), []).append(name)
        one.unlink()

    def held_by(video, pts):
        # Audio is stored in whole 1024-sample frames: a pushed time may be off by a ms.
        spots = [(video, pts)] if video else [(False, pts + d) for d in (0, -1, 1)]
        return [n for k in spots for n in where.get(k, [])]
    wrong = []
    for video, pts, rc, at in pushes:
        held, t = held_by(video, pts), at / 1000.0
        if len(held) > 1:
            wrong.append("%s frame %d ms stored in %s" % ("video" if video else "audio", pts, held))
        elif not held and not any(a - 1 <= t <= b + 1 for a, b in failed):
            wrong.append("%s frame %d ms (result %d) lost without a word" % ("video" if video else "audio", pts, rc))
    assert not wrong, (wrong[:10], len(wrong), failed)
