"""Cloud-recording start and stop, events and direct reports through the public API, against
the gateway stand-in (plans, credentials, event reports) and the object storage (pictures),
which recomputes every signature; the application's callbacks are recorded by the probe."""
import json
import os
import subprocess
import threading
import time

import pytest

from cloud import netns
from cloud.gateway import GatewayServer
from cloud.object_storage import ObjectStorage
from cloud.proc import build_dir
from media_fixtures import decode_errors, ffmpeg, ffprobe_json

PROBE = os.path.join(build_dir(), "tests", "cloud_storage", "csapi_probe")
GW_PORT = 18446
CLIENT = "PRODUCT001/cam1"
SECRET = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw"
BUCKET_HOST = "records-1250000000.duro.local.localhost"
FULL_TIME = {"Days": 7, "Status": 1, "Type": 1}
EVENT_PLAN = {"Days": 3, "Status": 1, "Type": 2}
VIDEO_REQ, PIC_REQ = 0, 1
INIT_FAILED, WORKING, FINISHED = 1, 2, 6
# The event slot's first stamp: a fixed second well after 299, so that it is read as absolute.
T0 = 1700000000


@pytest.fixture(scope="module", autouse=True)
def private_network():
    # The gateway's fixed port and the bucket's host name (port 443) exist only in here.
    netns.enter_private_network(hosts=[BUCKET_HOST])


@pytest.fixture
def cloud():
    with GatewayServer({CLIENT: SECRET}, tls=True, port=GW_PORT) as gw, ObjectStorage(port=443) as store:
        cred = store.credentials()
        gw.cs_credentials.update(SecretId=cred["secret_id"], SecretKey=cred["secret_key"], Token=cred["token"],
                                 StoragePath=cred["obj_key"])
        yield gw, store


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    d = tmp_path_factory.mktemp("pictures")
    small, big = d / "small.jpg", d / "big.jpg"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", small)
    # Noise compresses badly: a picture that takes many pieces to upload.
    ffmpeg("-f", "lavfi", "-i", "nullsrc=s=1920x1080,geq=random(1)*255:128:128", "-frames:v", "1", "-q:v", "1", big)
    assert big.stat().st_size > 8 * 65536
    return small, big


def run(tmp_path, cloud, *cmds):
    gw, _ = cloud
    out = subprocess.run([PROBE, "https", CLIENT, SECRET, str(tmp_path), "ntp", *cmds], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=300)
    log = out.stderr.decode(errors="replace") + out.stdout.decode(errors="replace")
    assert out.returncode == 0, log
    for secret in (SECRET, gw.cs_credentials["SecretKey"], gw.cs_credentials["Token"]):
        assert secret not in log
    lines = [json.loads(l) for l in out.stdout.decode().splitlines() if l.startswith("{")]
    assert lines[0]["rc"] == 0, log
    return lines[1:], log


def events_of(res, kind):
    return [e for e in res[-1]["events"] if e["kind"] == kind]


def event_reports(gw):
    return [q["body"] for q in gw.requests if q["path"] == "/v1/cs/event/report" and q["refused"] is None]


def test_init_and_exit(tmp_path, cloud):
    gw, _ = cloud
    gw.cs_plans = {0: FULL_TIME, 2: EVENT_PLAN}
    gw.cs_fail["/v1/cs/status"] = 3
    res, _ = run(tmp_path, cloud, "init:0/ts/0,2/fmp4/0", "status", "init:0/ts/0,2/fmp4/0", "init:0/ts/0",
                 "status", "exit", "status", "exit", "events")
    # Three failed plan queries end init with an error code, not with the query's own result.
    assert (res[0]["rc"], res[1]["rc"]) == (-608, INIT_FAILED)
    assert res[2]["rc"] == 0 and res[2]["plans"] == [1, 0, 2, 0]
    assert (res[3]["rc"], res[4]["rc"]) == (-610, WORKING)
    assert (res[5]["rc"], res[6]["rc"], res[7]["rc"]) == (0, FINISHED, 0)
    # The full-time channel is started once and stopped at exit; the event channel is not.
    assert [(e["kind"], e["ch"]) for e in res[-1]["events"]] == [("start", 0), ("stop", 0)]
    paths = [q["path"] for q in gw.requests if q["refused"] is None]
    assert "/v1/nvr/upload" in paths and "/v1/nvr/init/upload" in paths


def test_event_reported_once_its_picture_is_uploaded(tmp_path, cloud, pictures):
    gw, store = cloud
    small, _ = pictures
    gw.cs_plans = {0: EVENT_PLAN}
    res, _ = run(tmp_path, cloud, "init:0/ts/%d" % PIC_REQ, "picfile:%s" % small, "start:0:7:%d" % T0,
                 "start:0:7", "wait:picture:1", "stop:0:7", "wait:report:1", "start:0:7", "stop:0:7",
                 "wait:report:2", "events")
    assert [r["rc"] for r in res[2:4]] == [0, -609]
    assert res[-1]["pictures_out"] == 0
    assert [e["a"] for e in events_of(res, "picture")] == [0, 0]
    reports = events_of(res, "report")
    assert [(e["a"], e["b"]) for e in reports] == [(0, 7), (0, 7)]
    assert reports[0]["c"] == T0
    # The recording follows the events: started with the first, stopped with the last.
    assert [e["kind"] for e in res[-1]["events"] if e["kind"] in ("start", "stop")] == ["start", "stop"] * 2
    bodies = event_reports(gw)
    assert [(b["eventId"], b["endTime"] == 0) for b in bodies] == [("_sys_id7_data", True), ("_sys_id7_data", False)] * 2
    thumb = bodies[1]["thumbnail"]
    assert thumb.startswith(gw.cs_channel(0)["StoragePath"]) and thumb in store.objects
    assert store.objects[thumb].data == small.read_bytes()
    assert store.objects[thumb].content_type == "image/jpeg"
    back = store.write_object(thumb, tmp_path / "back.jpg")
    stream = ffprobe_json(back, "-show_streams")["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("mjpeg", 320, 240)


def test_event_times(tmp_path, cloud):
    gw, _ = cloud
    # Without pictures each event is released at its stop (picture wanted, none given).
    gw.cs_plans = {0: EVENT_PLAN}
    # 0 is now, 1 to 299 seconds ago, larger values absolute; an end before the start is the start.
    res, _ = run(tmp_path, cloud, "init:0/ts/%d" % PIC_REQ, "start:0:1:%d:0" % T0, "stop:0:1:%d" % (T0 + 9),
                 "start:0:2:20", "stop:0:2:0", "start:0:3:0", "stop:0:3:250", "wait:report:3", "events")
    now = res[1]["now"]
    spans = {e["b"]: (e["c"], e["d"]) for e in events_of(res, "report")}
    assert spans[1] == (T0, T0 + 9)
    assert abs(spans[2][0] - (now - 20)) <= 2 and abs(spans[2][1] - now) <= 2
    assert spans[3][0] == spans[3][1] and abs(spans[3][0] - now) <= 2


def _fail(path):
    return lambda gw: gw.cs_fail.__setitem__(path, 1)


def _expired_picture_credentials(gw):
    expired = dict(gw.cs_credentials, ExpiredTime=int(time.time()) - 60)
    gw.cs_queue["/v1/cs/image/upload"] = [{k: v for k, v in expired.items() if k not in ("SessionKey", "StreamName")}]


# what goes wrong, what the start returns, and whether the picture had been asked for
START_FAILURES = [
    ("no picture credentials", _fail("/v1/cs/image/upload"), -605, False),  # no picture is asked for
    ("picture credentials unusable", _expired_picture_credentials, -607, False),  # they came, expired
    ("start report refused", _fail("/v1/cs/event/report"), -609, True),  # the picture goes back
]


@pytest.mark.parametrize("name,knob,rc,asked", START_FAILURES, ids=[f[0] for f in START_FAILURES])
def test_failed_start_releases_its_slot(tmp_path, cloud, pictures, name, knob, rc, asked):
    gw, _ = cloud
    small, _ = pictures
    gw.cs_plans = {0: EVENT_PLAN}
    knob(gw)
    res, _ = run(tmp_path, cloud, "init:0/ts/%d" % PIC_REQ, "picfile:%s" % small, "start:0:5", "start:0:5",
                 "stop:0:5", "wait:report:2", "events")
    # The slot is free again at once: the same id starts.
    assert [r["rc"] for r in res[2:5]] == [rc, 0, 0]
    assert [(e["a"], e["b"]) for e in events_of(res, "report")] == [(1, 5), (0, 5)]
    assert len(events_of(res, "capture")) == (2 if asked else 1)
    assert [e["a"] for e in events_of(res, "picture")] == ([1, 0] if asked else [0])
    assert res[-1]["pictures_out"] == 0
    # Only the event that started started the recording.
    assert [e["kind"] for e in res[-1]["events"] if e["kind"] in ("start", "stop")] == ["start", "stop"]


def test_plan_closed_under_a_running_event(tmp_path, cloud, pictures):
    gw, _ = cloud
    _, big = pictures
    gw.cs_plans = {0: EVENT_PLAN}
    gw.cs_queue["/v1/nvr/status"] = [{"Data": [dict(EVENT_PLAN, Status=0, ChannelID=0)]}]
    res, _ = run(tmp_path, cloud, "init:0/ts/%d" % VIDEO_REQ, "picfile:%s" % big, "start:0:6", "nvr:%d" % 1,
                 "wait:report:1", "start:0:7", "events")
    # The event ends by force with the plan: released unreported, its picture handed back once
    # whether it was waiting, halfway or done; no new event starts without a plan.
    assert [(e["a"], e["b"]) for e in events_of(res, "report")] == [(1, 6)]
    assert len(events_of(res, "picture")) == 1 and res[-1]["pictures_out"] == 0
    assert res[-2]["rc"] == -612


def test_pictures_of_one_second_keep_their_own_objects(tmp_path, cloud, pictures):
    gw, store = cloud
    small, big = pictures
    gw.cs_plans = {0: EVENT_PLAN}
    res, _ = run(tmp_path, cloud, "init:0/ts/%d" % PIC_REQ, "picfile:%s" % small, "start:0:1:%d" % T0,
                 "picfile:%s" % big, "start:0:2:%d" % T0, "stop:0:1", "stop:0:2", "wait:report:2", "events")
    assert [e["a"] for e in events_of(res, "report")] == [0, 0]
    finals = [b for b in event_reports(gw) if b["endTime"] != 0]
    thumbs = {b["eventId"]: b["thumbnail"] for b in finals}
    assert len(set(thumbs.values())) == 2
    assert store.objects[thumbs["_sys_id1_data"]].data == small.read_bytes()
    assert store.objects[thumbs["_sys_id2_data"]].data == big.read_bytes()


def test_report_timeout_during_a_picture_upload(tmp_path, cloud, pictures):
    gw, store = cloud
    _, big = pictures
    gw.cs_plans = {0: EVENT_PLAN}
    # The storage sits on the picture: its upload is still under way when the report times out.
    store.fault("delay", seconds=5, path=".jpg", times=10)
    res, _ = run(tmp_path, cloud, "init:0/ts/%d" % PIC_REQ, "timeout:300", "picfile:%s" % big, "sockets",
                 "start:0:3", "stop:0:3", "wait:report:1", "sockets", "events")
    # The slot went while its picture was halfway: the picture comes back, once, as not uploaded,
    # and its connection is closed.
    assert [e["a"] for e in events_of(res, "picture")] == [1]
    assert res[-1]["pictures_out"] == 0
    assert [(e["a"], e["b"]) for e in events_of(res, "report")] == [(1, 3)]
    assert res[-2]["rc"] <= res[2]["rc"]
    assert not any(key.endswith(".jpg") for key in store.objects)
    assert [b["endTime"] for b in event_reports(gw)] == [0]


def test_video_decides_a_video_event(tmp_path, cloud, pictures):
    gw, _ = cloud
    small, _ = pictures
    gw.cs_plans = {0: EVENT_PLAN}
    res, _ = run(tmp_path, cloud, "init:0/fmp4/%d" % VIDEO_REQ, "timeout:1500", "picfile:%s" % small,
                 # stream start 10 means ten seconds ago: a segment a minute back is not its video
                 "start:0:4:0:10", "stop:0:4", "check:0:-60:-50:1", "wait:report:1",
                 # a segment that covers the event's video and ends the stream completes it
                 "start:0:5", "stop:0:5", "check:0:-5:5:1", "wait:report:2", "events")
    assert [(e["a"], e["b"]) for e in events_of(res, "report")] == [(1, 4), (0, 5)]
    assert [e["a"] for e in events_of(res, "picture")] == [0, 0]
    finals = [b["eventId"] for b in event_reports(gw) if b["endTime"] != 0]
    assert finals == ["_sys_id5_data"]


# segments reported and spans refused (stream seconds from now) of an event of the last 60 s,
# and its report: the part of its span held (offsets from now), or None when none is
HELD = [
    ("all held", ["check:0:-60:-40:0", "check:0:-40:-20:0", "check:0:-20:0:1"], (-60, 0)),
    ("refused at the start", ["lost:0:-60:-41", "check:0:-40:-20:0", "check:0:-20:0:1"], (-40, 0)),
    ("refused at the end", ["check:0:-60:-30:0", "lost:0:-29:0", "check:0:5:15:0"], (-60, -30)),
    # A hole: the longer part beside it.
    ("refused inside", ["check:0:-60:-50:0", "lost:0:-49:-30", "check:0:-30:0:1"], (-29, 0)),
    ("all refused", ["lost:0:-60:0", "check:0:-60:0:1"], None),
    # No segment reports the end: the loss that reaches it decides the event.
    ("last segment lost", ["check:0:-60:-30:0", "lost:0:-29:0"], (-60, -30)),
    ("all lost", ["lost:0:-60:0"], None),
]


@pytest.mark.parametrize("name,cmds,held", HELD, ids=[h[0] for h in HELD])
def test_event_reported_with_the_video_it_holds(tmp_path, cloud, name, cmds, held):
    gw, _ = cloud
    gw.cs_plans = {0: EVENT_PLAN}
    # The report time-out is longer than the wait: the segments' outcome decides the event.
    res, _ = run(tmp_path, cloud, "init:0/fmp4/%d" % VIDEO_REQ, "timeout:120000", "start:0:4:60:60", "stop:0:4",
                 *cmds, "wait:report:1", "events")
    (report,) = events_of(res, "report")
    bodies = event_reports(gw)
    start = bodies[0]["startTime"] + 60  # now, when the event started
    finals = [(b["startTime"], b["endTime"]) for b in bodies if b["endTime"] != 0]
    if held is None:
        assert report["a"] == 1 and finals == [], (report, finals)
        return
    assert report["a"] == 0 and finals == [(report["c"], report["d"])], (report, finals)
    assert abs(report["c"] - (start + held[0])) <= 1 and abs(report["d"] - (start + held[1])) <= 1, (report, start)


def test_direct_report_names_the_picture_it_uploaded(tmp_path, cloud, pictures):
    gw, store = cloud
    small, _ = pictures
    gw.cs_plans = {0: FULL_TIME}

    def direct(*cmds):
        gw.requests.clear()
        res, _ = run(tmp_path, cloud, "init:0/ts/0", *cmds)
        return res[1:], [q["body"] for q in gw.requests if q["path"] == "/v1/cs/event/report"]

    res, bodies = direct("direct:0:5:%d:%s" % (T0, small), "direct:0:6:0:none")
    assert [r["rc"] for r in res] == [0, 0]
    assert (bodies[0]["eventId"], bodies[0]["startTime"], bodies[0]["endTime"]) == ("_sys_id5_data", T0, 0)
    assert store.objects[bodies[0]["thumbnail"]].data == small.read_bytes()
    assert bodies[1]["thumbnail"] == ""
    assert [q["path"] for q in gw.requests].count("/v1/simple/image/upload") == 1
    # A picture the storage refuses is not named by the report.
    store.fault("status", status=403)
    res, bodies = direct("direct:0:8:%d:%s" % (T0 + 1, small))
    assert res[0]["rc"] == 0 and bodies[0]["thumbnail"] == ""


def test_event_slots_are_bounded(tmp_path, cloud):
    gw, _ = cloud
    gw.cs_plans = {0: EVENT_PLAN}
    starts = ["start:0:%d" % i for i in range(1, 12)]
    res, log = run(tmp_path, cloud, "init:0/ts/0", *starts, "exit", "events")
    assert [r["rc"] for r in res[1:12]] == [0] * 10 + [-606]
    assert "event list full" in log
    # Exit releases every running event with its result; none was reported as done.
    assert sorted(e["b"] for e in events_of(res, "report")) == list(range(1, 11))
    assert {e["a"] for e in events_of(res, "report")} == {1}
    assert [e["kind"] for e in res[-1]["events"] if e["kind"] in ("start", "stop")] == ["start", "stop"]


# ---- recording end to end: frames pushed through the API, segments uploaded, copied, reported ----

SECONDS = 25  # cut at the first key frame (every 2 s) after 10 s of segment time


def recording(tmp_path, cloud, plan, fmt, *extra, first=()):
    """Records SECONDS of ffmpeg-made frames on channel 0 under the plan; with the event plan
    inside event 11, stopped after the last frame. Returns the probe's answers and the log."""
    gw, _ = cloud
    gw.cs_plans = {0: plan}
    if plan is FULL_TIME:
        cmds = [*first, "init:0/%s/%d" % (fmt, VIDEO_REQ), *extra, "record:0:%d" % SECONDS, "wait:slice:2"]
    else:
        cmds = [*first, "init:0/%s/%d" % (fmt, VIDEO_REQ), "timeout:120000", *extra, "start:0:11",
                "record:0:%d" % SECONDS, "stop:0:11", "wait:report:1", "wait:slice:3"]
    res, log = run(tmp_path, cloud, *cmds, "exit", "events")
    assert all(r["rc"] == 0 for r in res[:-1] if not r["cmd"].startswith("picfile")), [(r["cmd"], r["rc"]) for r in res]
    return res, log


def segments(store, gw, fmt):
    ext = "ts" if fmt == "ts" else "m4s"
    path = gw.cs_channel(0)["StoragePath"]
    with store.lock:
        objs = {k[len(path):]: v for k, v in store.objects.items() if k.startswith(path)}
    init = next((v.data for k, v in objs.items() if k.startswith("init_") and k.endswith(".mp4")), b"")
    return {k: v for k, v in objs.items() if k.endswith("." + ext)}, init


def check_recording(tmp_path, cloud, res, fmt, days):
    gw, store = cloud
    slices = sorted(events_of(res, "slice"), key=lambda s: s["a"])
    good = [s for s in slices if s["c"] == 0]
    assert all(s["d"] == 1 for s in good), slices
    objs, init = segments(store, gw, fmt)
    if fmt == "fmp4":
        assert init, sorted(objs)
    names = ["%d_%d.%s" % (s["a"], s["b"], "ts" if fmt == "ts" else "m4s") for s in good]
    assert all(n in objs for n in names), (names, sorted(objs))
    for n in names:
        meta = objs[n].meta
        assert (meta["x-duro-meta-streamname"], meta["x-duro-meta-shiftduration"]) == (
            gw.cs_channel(0)["StreamName"], str(days * 86400))
        one = tmp_path / ("one." + ("ts" if fmt == "ts" else "mp4"))
        one.write_bytes(init + objs[n].data)
        rc, errors = decode_errors(one)
        assert rc == 0 and errors == "", (n, errors)
        one.unlink()
    # One recording's segments, joined, play with rising timestamps from start to end.
    whole = tmp_path / ("all." + ("ts" if fmt == "ts" else "mp4"))
    whole.write_bytes(init + b"".join(objs[n].data for n in names))
    packets = ffprobe_json(whole, "-show_entries", "packet=dts_time,codec_type")["packets"]
    whole.unlink()
    for kind in ("video", "audio"):
        times = [float(p["dts_time"]) for p in packets if p["codec_type"] == kind]
        assert times and all(b > a for a, b in zip(times, times[1:])), kind
    # Reports went out in recording order, one per segment.
    assert [(q["startTime"], q["endTime"]) for q in gw.cs_log if q["path"] == "/v1/cs/report"] == [
        (s["a"], s["b"]) for s in good]
    return slices


@pytest.mark.parametrize("fmt", ["ts", "fmp4"])
def test_full_time_recording(tmp_path, cloud, fmt):
    res, _ = recording(tmp_path, cloud, FULL_TIME, fmt)
    slices = check_recording(tmp_path, cloud, res, fmt, FULL_TIME["Days"])
    # Two cut segments, and the one still open at exit, closed and uploaded there.
    assert [s["c"] for s in slices] == [0, 0, 0]
    assert [(e["kind"], e["ch"]) for e in res[-1]["events"] if e["kind"] in ("start", "stop")] == [
        ("start", 0), ("stop", 0)]


@pytest.mark.parametrize("fmt", ["ts", "fmp4"])
def test_event_recording(tmp_path, cloud, pictures, fmt):
    gw, store = cloud
    small, _ = pictures
    res, _ = recording(tmp_path, cloud, EVENT_PLAN, fmt, "picfile:%s" % small)
    slices = check_recording(tmp_path, cloud, res, fmt, EVENT_PLAN["Days"])
    # The last segment closed with the event: three in all, every one uploaded.
    assert [s["c"] for s in slices] == [0, 0, 0]
    # Reported once its video (the segment that ended the stream) and its picture were in.
    assert [(e["a"], e["b"]) for e in events_of(res, "report")] == [(0, 11)]
    final = [b for b in event_reports(gw) if b["endTime"] != 0]
    assert len(final) == 1 and store.objects[final[0]["thumbnail"]].data == small.read_bytes()
    assert final[0]["startTime"] <= slices[0]["a"] and final[0]["endTime"] >= slices[-1]["b"] - 1


# knob, its settings, how many of the three segments the application is told failed (None: the
# upload starts over from the oldest key frame the ring holds, and may fall short of the whole)
FAULTS = [
    ("close_mid_chunk", {"after": 150000}, None),
    ("end_500", {}, 1),
    ("copy_fail", {}, 0),
]


@pytest.mark.parametrize("kind,kw,lost", FAULTS, ids=[f[0] for f in FAULTS])
def test_event_recording_across_storage_faults(tmp_path, cloud, kind, kw, lost):
    gw, store = cloud
    store.fault(kind, **kw)
    res, _ = recording(tmp_path, cloud, EVENT_PLAN, "ts")
    slices = check_recording(tmp_path, cloud, res, "ts", EVENT_PLAN["Days"])
    if kind == "close_mid_chunk" and len(slices) == 4:
        # An upload that starts over from a later key frame of its segment tells the part before
        # it as a failed slice of its own, which ends where the rest of the segment begins.
        assert any(slices[i]["c"] != 0 and slices[i]["b"] == slices[i + 1]["a"] for i in range(3)), slices
    else:
        assert len(slices) == 3, slices
    if lost is not None:
        assert len([s for s in slices if s["c"] != 0]) == lost, slices
    # The event is reported all the same (its last segment ended the stream), with the part of
    # its span the stored segments hold: never over a segment the application was told failed,
    # to the cloud as to the application.
    assert [(e["a"], e["b"]) for e in events_of(res, "report")] == [(0, 11)]
    (report,) = events_of(res, "report")
    span = (report["c"], report["d"])
    failed = [(s["a"], s["b"]) for s in slices if s["c"] != 0]
    assert not any(max(a, span[0]) < min(b, span[1]) - 1 for a, b in failed), (span, failed)
    assert [(b["startTime"], b["endTime"]) for b in event_reports(gw) if b["endTime"] != 0] == [span]


def test_event_whose_video_was_mostly_refused(tmp_path, cloud, pictures):
    gw, store = cloud
    small, _ = pictures
    # A storage slower than the camera and a small ring: most frames are refused (and dropped,
    # as a camera drops them). The event is reported with the part of its span its stored
    # segments hold, to the cloud and to the application alike, or told failed; never whole.
    store.fault("delay", seconds=2, path="cache_", times=1000)
    gw.cs_plans = {0: EVENT_PLAN}
    res, _ = run(tmp_path, cloud, "init:0/ts/%d/%d" % (VIDEO_REQ, 150000), "timeout:120000", "picfile:%s" % small,
                 "start:0:11", "record:0:%d:drop" % SECONDS, "stop:0:11", "wait:report:1", "settle:120", "exit",
                 "events")
    assert all(r["rc"] == 0 for r in res[:-1] if not r["cmd"].startswith("picfile")), [(r["cmd"], r["rc"]) for r in res]
    slices = events_of(res, "slice")
    failed = [(s["a"], s["b"]) for s in slices if s["c"] != 0 or s["d"] != 1]
    good = [(s["a"], s["b"]) for s in slices if s["c"] == 0 and s["d"] == 1]
    assert failed, slices
    (report,) = events_of(res, "report")
    finals = [(b["startTime"], b["endTime"]) for b in event_reports(gw) if b["endTime"] != 0]
    if report["a"] != 0:
        assert finals == []
        return
    span = (report["c"], report["d"])
    assert finals == [span]
    assert not any(max(a, span[0]) < min(b, span[1]) - 1 for a, b in failed), (span, failed)
    assert all(any(a <= t <= b for a, b in good) for t in range(span[0], span[1] + 1)), (span, good)


# ---- what the cloud teaches and hands out ----

def test_learned_host_without_two_s_keeps_the_built_in_one(tmp_path, cloud, pictures):
    gw, store = cloud
    small, _ = pictures
    # A plain host name learned from the cloud (as its DNS answer names the storage) takes
    # neither bucket nor region: it is told once, and recording and pictures go on as before.
    res, log = recording(tmp_path, cloud, FULL_TIME, "ts", "picfile:%s" % small, "start:0:3", "stop:0:3",
                         first=["learnhost:duro.local.test"])
    assert log.count("learned object-storage host \"duro.local.test\"") == 1, log[-3000:]
    assert [r["rc"] for r in res[:2]] == [0, 0]  # learned, init
    check_recording(tmp_path, cloud, res, "ts", FULL_TIME["Days"])
    assert [e["a"] for e in events_of(res, "picture")] == [0]
    assert any(k.endswith(".jpg") and store.objects[k].data == small.read_bytes() for k in store.objects)


# how the cloud answers the renewals, how many renewal requests to see, the least gap between two
RENEWALS = [
    # Credentials living 12 s: renewed after half their lifetime, not on every visit.
    ("short-lived", lambda gw: setattr(gw, "cs_lifetime", 12), 4, 5.0),
    # Renewals that get no credentials: each waits for its answer, then backs off.
    ("refused", lambda gw: gw.cs_fail.__setitem__("/v1/cs/upload", 1000), 3, 10.0),
]


@pytest.mark.parametrize("name,knob,count,gap", RENEWALS, ids=[r[0] for r in RENEWALS])
def test_renewals_are_spaced(tmp_path, cloud, name, knob, count, gap):
    gw, _ = cloud
    gw.cs_plans = {0: FULL_TIME}
    gw.cs_lifetime = 12  # the credentials of init, due for renewal at once (they live under 480 s)
    knob(gw)
    done = tmp_path / "seen"

    def renewals():
        return [q["time"] for q in gw.requests if q["path"] == "/v1/cs/upload"]

    def watch():
        deadline = time.monotonic() + 150
        while len(renewals()) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        done.touch()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        res, log = run(tmp_path, cloud, "init:0/ts/0", "until:%s" % done, "exit", "events")
    finally:
        done.touch()
        watcher.join()
    times = renewals()
    assert len(times) >= count, (times, log[-2000:])
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(g >= gap for g in gaps), gaps
    wrong = [e for e in res[-1]["events"] if e["kind"] == "notify" and e["a"] == 6]  # EK_CS_DURO_SERVICE_WRONG
    assert (len(wrong) >= count - 1) == (name == "refused"), wrong
