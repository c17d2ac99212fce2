"""Cloud recording while the cloud fails: one recording per fault, all running at once, each
device with an object-storage stand-in of its own (a process, so that it can be frozen by its
pid) behind one gateway stand-in. The faults: 500s, 301/302 and an endless 200, a connection cut
inside a PUT, the storage frozen for 30 s, the broker killed for 25 s (the file demo, whose
feeder then goes on), an exit while segments upload, two channels recording at once (with paths
of their own, and with the one path the issue saw).

Every run is judged the same way, from what was pushed, what the storage holds and what the
cloud and the application were told:
- every frame pushed while recording (picture or sound), taken or refused, is in exactly one
  stored segment, or inside a span the application was told failed (a slice result in error);
- every segment reported to the cloud is stored under its name and holds the media of its
  span, from its start to its stop and without a hole;
- nothing is stored twice;
- recording resumes by itself once the fault is over."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field

import pytest

from cloud import netns
from cloud.broker import Broker, make_identity
from cloud.gateway import DEFAULT_CS_CREDENTIALS, GatewayServer
from cloud.object_storage import StorageProcess
from cloud.proc import build_dir
from cloud.responder import Responder
from cloud.template_cloud import TemplateCloud
from media_fixtures import ffprobe_json
from mqtt_probe import broker_host, tls_port

PROBE = os.path.join(build_dir(), "tests", "cloud_storage", "csapi_probe")
DEMO = os.path.join(build_dir(), "samples", "ekora_demo", "ekora_demo")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GW_PORT = 18446  # the local profile's gateway port, free in the private namespace
EVENT_PLAN = {"Days": 3, "Status": 1, "Type": 2}
RING = 256 << 10  # the channel's ring: about 10 s of the probe's media
LONGEST = 150  # seconds of media a run may push
FREEZE_S = 30
REFUSE_S = 45
OUTAGE_S = 25
# Frames of one segment follow each other at 40 ms; a wider step is a hole in its media.
HOLE_MS = 500
# A segment's span is whole seconds of cloud time; its frames are pushed within one of them.
SPAN_SLACK_S = 1.5
WRONG = 6  # EK_CS_DURO_SERVICE_WRONG
NOT_RECORDING = (-605, -609, -612)  # not working, no event running, no plan


@dataclass
class Case:
    name: str
    channels: tuple = (0,)
    faults: tuple = ()  # of the storage, from its start
    reports: int = 3  # reports the cloud must have taken before the recording ends
    window: str = ""  # "freeze": the storage is frozen for FREEZE_S after the first report;
    # "refuse": it is stopped for REFUSE_S after the first report, then started again
    exit_at_once: bool = False  # ek_cs_exit right after the last frame, the event still running
    shared_path: bool = False
    ring: int = RING
    xfail: str = ""


CASES = [
    Case("storage 500", faults=({"kind": "status", "status": 500, "times": 2, "path": "cache_", "method": "PUT"},
                                {"kind": "copy_fail", "times": 1})),
    Case("301 302 endless 200", faults=({"kind": "status", "status": 301, "times": 1, "path": "cache_",
                                         "method": "PUT"},
                                        {"kind": "status", "status": 302, "times": 1, "copy": True},
                                        {"kind": "endless", "times": 1, "copy": True})),
    Case("cut inside a PUT", faults=({"kind": "close_mid_chunk", "after": 60000, "path": "cache_"},)),
    # A ring of a few seconds: what the connections to the frozen storage still take in does
    # not hide the freeze from it.
    Case("storage frozen", window="freeze", reports=2, ring=128 << 10),
    # The storage is gone (nothing listens) for REFUSE_S, then back with what it stored.
    Case("storage refuses connections", window="refuse", reports=2, ring=128 << 10),
    # A copy answered 200 with an empty body, then one with an error document: nothing stored.
    Case("copy answered without storing", faults=({"kind": "copy_empty", "times": 1},
                                                  {"kind": "copy_error_doc", "times": 1})),
    # A proxy's interim answer before every answer of the storage.
    Case("100 Continue before every answer", faults=({"kind": "continue", "times": 1000000},)),
    Case("exit during an upload", reports=1, exit_at_once=True),
    Case("two channels", channels=(0, 1), reports=4),
    Case("two channels given one path", channels=(0, 1), reports=2, shared_path=True),
]


@dataclass
class Run:
    case: Case
    client: str
    secret: str
    bucket: str
    address: str
    folder: str
    storage: StorageProcess = None
    key: tuple = ()  # the storage's key for the device
    lines: list = field(default_factory=list)
    log: str = ""
    error: str = ""
    fault_end: float = 0.0  # cloud seconds the fault ended at (0: from the start)
    objects: dict = field(default_factory=dict)
    answers: list = field(default_factory=list)
    reports: list = field(default_factory=list)
    event_reports: list = field(default_factory=list)


@dataclass
class DemoRun:
    """The file demo recording one event on its channel 1 while the broker is killed."""
    folder: str
    bucket: str
    address: str
    ident: object = None
    storage: StorageProcess = None
    lines: list = field(default_factory=list)
    error: str = ""
    outage: tuple = (0.0, 0.0)  # cloud seconds the broker was gone
    objects: dict = field(default_factory=dict)
    answers: list = field(default_factory=list)
    reports: list = field(default_factory=list)
    event_reports: list = field(default_factory=list)

    @property
    def client(self):
        return self.ident.product_id + "/" + self.ident.device_name


DEMO_EVENT_S = 80  # the event the demo's script records


def reports_of(gw, client, path="/v1/cs/report"):
    with gw.lock:
        return [q for q in gw.cs_log if q["client"] == client and q["path"] == path]


def end(proc, sig=None, timeout=300):
    """Our process ended (asked with sig first, when given), killed by its pid if it does not."""
    if sig is not None and proc.poll() is None:
        os.kill(proc.pid, sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def collect(run, gw):
    """What the run's storage holds and what the cloud was told, once the run is over."""
    run.storage.stop()
    run.objects = run.storage.objects()
    run.answers = run.storage.answers()
    run.reports = reports_of(gw, run.client)
    run.event_reports = reports_of(gw, run.client, "/v1/cs/event/report")


def wait(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)  # polling what other processes change, bounded by the deadline
    return True


def drive(run, gw):
    """Records while the case's fault happens; the recording ends once the cloud took the
    reports the case waits for (or their deadline passed)."""
    case = run.case
    stop = os.path.join(run.folder, "stop")
    chs = ",".join(str(c) for c in case.channels)
    cmds = ["ntp", "init:" + ",".join("%d/ts/0/%d" % (c, case.ring) for c in case.channels), "timeout:120000",
            *["start:%d:%d" % (c, 20 + c) for c in case.channels], "live:%s:%d:%s" % (chs, LONGEST, stop)]
    if case.exit_at_once:
        cmds += ["exit", "events"]
    else:
        cmds += [*["stop:%d:%d" % (c, 20 + c) for c in case.channels], "settle:120", "events"]
    log_path = os.path.join(run.folder, "probe.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([PROBE, "https", run.client, run.secret, run.folder, *cmds], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=log)
        out = []
        reader = threading.Thread(target=lambda: out.extend(proc.stdout.read().decode(errors="replace").splitlines()))
        reader.start()
        try:
            if case.window == "freeze":
                wait(lambda: len(reports_of(gw, run.client)) >= 1, 90)
                run.storage.freeze()
                time.sleep(FREEZE_S)  # the fault's length
                run.storage.wake()
                run.fault_end = time.time()
                wait(lambda: any(q["startTime"] >= run.fault_end for q in reports_of(gw, run.client)), 120)
            elif case.window == "refuse":
                wait(lambda: len(reports_of(gw, run.client)) >= 1, 90)
                run.storage.stop()
                time.sleep(REFUSE_S)  # the fault's length
                run.storage = StorageProcess(run.storage.folder, host=run.address, keys=[run.key],
                                             faults=case.faults, log_path=os.path.join(run.folder, "storage2.log"))
                run.fault_end = time.time()
                wait(lambda: any(q["startTime"] >= run.fault_end for q in reports_of(gw, run.client)), 120)
            else:
                # Also every fault of the case played: on a busy machine the reports may be in
                # before the recording met the last of them.
                wait(lambda: len(reports_of(gw, run.client)) >= case.reports and run.storage.faults_played(), 120)
        finally:
            open(stop, "w").close()
            end(proc)
            reader.join()
    with open(os.path.join(run.folder, "probe.out"), "w") as f:
        f.write("\n".join(out))
    run.lines = [json.loads(l) for l in out if l.startswith("{")]
    with open(log_path, errors="replace") as f:
        run.log = f.read() + "\n".join(out)


def record(run, gw):
    try:
        drive(run, gw)
    except Exception as e:  # judged by the run's test, not lost in a thread
        run.error = repr(e)
    finally:
        collect(run, gw)


def drive_demo(run, gw, broker):
    if not os.access(DEMO, os.X_OK):
        raise FileNotFoundError(DEMO)
    media = os.path.join(run.folder, "demo_media")
    subprocess.run(["bash", os.path.join(ROOT, "tools", "make_demo_media.sh"), media, "8"], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    with open(os.path.join(media, "event_test_script.txt"), "w") as f:
        f.write("start,7,1\nsleep,%d\nstop,7,1\nend\n" % DEMO_EVENT_S)
    with open(os.path.join(run.folder, "device_info.json"), "w") as f:
        json.dump({"auth_mode": "KEY", "productId": run.ident.product_id, "deviceName": run.ident.device_name,
                   "region": "china", "productSecret": "not-used", "key_deviceinfo": {
                       "deviceSecret": run.ident.device_secret}}, f)
    proc = subprocess.Popen([DEMO, "-d", "./device_info.json", "-c", "./demo_media/demo_media_cfg.ini"],
                            cwd=run.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    reader = threading.Thread(target=lambda: run.lines.extend(
        l.decode(errors="replace").rstrip("\n") for l in proc.stdout))
    reader.start()

    def said(text):
        return any(text in l for l in list(run.lines))
    try:
        if not wait(lambda: said("online time:") or proc.poll() is not None, 90):
            raise AssertionError("the demo did not come online")
        if not wait(lambda: len(reports_of(gw, run.client)) >= 1, 120):
            raise AssertionError("the demo recorded nothing")
        broker.kill()
        start = time.time()
        time.sleep(OUTAGE_S)  # the fault's length
        broker.start()
        run.outage = (start, time.time())
        wait(lambda: any(q["startTime"] >= run.outage[1] for q in reports_of(gw, run.client)), 120)
        wait(lambda: said("cloud storage event[7] result"), 150)
    finally:
        end(proc, signal.SIGINT, 90)
        reader.join()
        with open(os.path.join(run.folder, "demo.log"), "w") as f:
            f.write("\n".join(run.lines))


def record_demo(run, gw, broker):
    try:
        drive_demo(run, gw, broker)
    except Exception as e:
        run.error = repr(e)
    finally:
        collect(run, gw)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    base = tmp_path_factory.mktemp("matrix")
    plan = []
    for i, case in enumerate(CASES):
        slug = "".join(c if c.isalnum() else "-" for c in case.name)
        plan.append(Run(case, "PRODUCT001/matrix%d" % i, "c2VjcmV0T2ZNYXRyaXgl%04d" % i, "rec-%d-%s" % (i, slug[:20]),
                        "127.0.0.%d" % (10 + i), str(base / slug)))
    demo = DemoRun(str(base / "demo"), "rec-demo", "127.0.0.9", ident=make_identity("EKMATRIX01", "democam01"))
    netns.enter_private_network(hosts=[("%s.duro.local.localhost" % r.bucket, r.address) for r in plan + [demo]]
                                + [broker_host(demo.ident.product_id), "localhost"])
    # Names resolve only while some address besides 127.0.0.1 is configured.
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=False, capture_output=True)
    devices = {r.client: r.secret for r in plan}
    devices[demo.client] = demo.ident.device_secret
    broker = Broker([demo.ident], tls_port=tls_port()).start()
    responder = None
    try:
        responder = Responder(broker)
        TemplateCloud(responder, demo.ident)
        responder.serve_time()
        with GatewayServer(devices, tls=True, port=GW_PORT) as gw:
            yield record_all(gw, broker, plan, demo)
    finally:
        if responder:
            responder.close()
        broker.kill()
        broker.close()


def storage_for(gw, run, client, channels, faults=(), path_per_channel=True):
    """The run's own object storage, and the gateway handing its device credentials for it."""
    folder = os.path.join(run.folder, "store")
    os.makedirs(folder)
    key = ("AKID%s" % run.bucket, "key-of-%s" % run.bucket, "Tok+en/%s=" % run.bucket + "x" * 30)
    run.key = key
    run.storage = StorageProcess(folder, host=run.address, keys=[key], faults=faults,
                                 log_path=os.path.join(run.folder, "storage.log"))
    cred = dict(DEFAULT_CS_CREDENTIALS, StorageBucket=run.bucket, SecretId=key[0], SecretKey=key[1], Token=key[2],
                StoragePath="/1250000000/%s/" % client.split("/")[1], ExpiredTime=int(time.time()) + 7200)
    gw.cs_clients[client] = {"cs_credentials": cred, "cs_plans": {c: EVENT_PLAN for c in channels},
                             "cs_path_per_channel": path_per_channel}


def record_all(gw, broker, plan, demo):
    # No STUN host to learn: the demo's live view is not what this recording is about.
    gw.dns_config = {"DomainList": [d for d in gw.dns_config["DomainList"] if d["Name"] != "stun"]}
    for r in plan:
        storage_for(gw, r, r.client, r.case.channels, r.case.faults, not r.case.shared_path)
    storage_for(gw, demo, demo.client, (1, 2))
    threads = [threading.Thread(target=record, args=(r, gw)) for r in plan]
    threads.append(threading.Thread(target=record_demo, args=(demo, gw, broker)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    runs = {r.case.name: r for r in plan}
    runs["demo"] = demo
    # What each run printed, kept in the build tree for a look after a failure.
    kept = os.path.join(build_dir(), "test-logs", "cs_fault_matrix")
    shutil.rmtree(kept, ignore_errors=True)
    for r in plan + [demo]:
        dest = os.path.join(kept, os.path.basename(r.folder))
        os.makedirs(dest)
        for name in os.listdir(r.folder):
            if name.endswith((".log", ".out")):
                shutil.copy(os.path.join(r.folder, name), dest)
        answers = os.path.join(r.folder, "store", "requests.jsonl")
        if os.path.exists(answers):
            shutil.copy(answers, os.path.join(dest, "storage-answers.jsonl"))
    return runs


# ---- what a run is judged by ----

def recording_channels(run):
    """The channels judged: all of the case's, or with one path for both the one that got it."""
    if not run.case.shared_path:
        return run.case.channels
    return tuple(sorted({q["ChannelID"] for q in run.reports}))[:1]


def video_of(run, tmp, stream="v"):
    """{channel: {object name: [video (or audio: stream "a") pts ms]}} of the final segments
    stored."""
    out = {}
    for key, obj in run.objects.items():
        if not key.endswith(".ts"):
            continue
        path, name = key.rsplit("/", 1)
        ch = int(path.rsplit("/", 1)[1]) if not run.case.shared_path else recording_channels(run)[0]
        f = tmp / ("%d_%s" % (ch, name))
        f.write_bytes(obj.data)
        packets = ffprobe_json(f, "-select_streams", stream, "-show_entries", "packet=pts_time")["packets"]
        f.unlink()
        out.setdefault(ch, {})[name] = [round(float(p["pts_time"]) * 1000) for p in packets]
    return out


def judge(run, tmp):
    """What the run got wrong, as a list of texts (empty: nothing)."""
    if run.error:
        return ["the run failed: " + run.error]
    wrong = []
    live = next((l for l in run.lines if l["cmd"].startswith("live:")), None)
    events = next((l for l in run.lines if l["cmd"] == "events"), {"events": []})["events"]
    if live is None:
        return ["the probe ended before its recording: " + run.log[-2000:]]
    stored = video_of(run, tmp)
    stored_audio = video_of(run, tmp, "a")
    failed = [(e["ch"], e["a"], e["b"]) for e in events if e["kind"] == "slice" and (e["c"] != 0 or e["d"] != 1)]
    pushes = live["pushes"]
    when = {(p[0], p[2]): p[4] / 1000.0 for p in pushes if p[1] == 1}
    if not recording_channels(run):
        return ["nothing was reported"]
    for ch in recording_channels(run):
        segs = stored.get(ch, {})
        seen = {}  # (video, pts ms) -> the segments holding it
        for video, by_name in ((1, segs), (0, stored_audio.get(ch, {}))):
            for name, pts in by_name.items():
                for t in pts:
                    seen.setdefault((video, t), []).append(name)
        # Every frame pushed, picture or sound, is in one stored segment, or in a span told
        # failed; only frames pushed when nothing records (no event running, no plan, not
        # working) are neither. Audio is stored in whole 1024-sample frames: a pushed time may
        # be off by a ms.
        for p in pushes:
            if p[0] != ch or p[3] in NOT_RECORDING:
                continue
            near = (0,) if p[1] == 1 else (0, -1, 1)
            where = [n for d in near for n in seen.get((p[1], p[2] + d), [])]
            t = p[4] / 1000.0
            kind = "frame" if p[1] == 1 else "audio frame"
            if len(where) > 1:
                wrong.append("channel %d %s %d ms stored in %s" % (ch, kind, p[2], where))
            elif not where and not any(c == ch and a - 1 <= t <= b + 1 for c, a, b in failed):
                wrong.append("channel %d %s %d ms (pushed at %.1f) lost without a word" % (ch, kind, p[2], t))
        # Every segment reported is stored with its span's media.
        for q in run.reports:
            if q["ChannelID"] != ch:
                continue
            name = "%d_%d.ts" % (q["startTime"], q["endTime"])
            pts = segs.get(name)
            if not pts:
                wrong.append("channel %d reported %s, not stored" % (ch, name))
                continue
            first, last = when.get((ch, pts[0])), when.get((ch, pts[-1]))
            if first is None or last is None:
                wrong.append("channel %d %s holds frames never pushed" % (ch, name))
                continue
            if abs(first - q["startTime"]) > SPAN_SLACK_S or abs(last - q["endTime"]) > SPAN_SLACK_S:
                wrong.append("channel %d %s holds media of %.1f to %.1f" % (ch, name, first, last))
            holes = [(a, b) for a, b in zip(pts, pts[1:]) if b - a > HOLE_MS]
            if holes:
                wrong.append("channel %d %s has holes in its media %s" % (ch, name, holes))
        # Recording resumes once the fault is over.
        if not any(q["ChannelID"] == ch and q["startTime"] >= run.fault_end for q in run.reports):
            wrong.append("channel %d: no segment reported after the fault" % ch)
    # An event still running at exit is reported ended, to the cloud and to the application.
    if run.case.exit_at_once:
        for ch in run.case.channels:
            results = [e["a"] for e in events if e["kind"] == "report" and e["b"] == 20 + ch]
            if results != [0]:
                wrong.append("channel %d: the running event's report results %s" % (ch, results))
            if not any(q["ChannelID"] == ch and q["endTime"] != 0 for q in run.event_reports):
                wrong.append("channel %d: the running event never reported ended" % ch)
    # Frames refused for a full ring are told once per gap, not once each.
    for ch in recording_channels(run):
        refused = [p[3] == -606 for p in pushes if p[0] == ch]
        gaps = sum(1 for i, r in enumerate(refused) if r and (i == 0 or not refused[i - 1]))
        told = run.log.count("channel:%d frame len:" % ch)
        if told > gaps:
            wrong.append("channel %d: %d ring-full lines for %d gaps" % (ch, told, gaps))
    # Nothing is stored twice.
    copies = {}
    for a in run.answers:
        if a["copy"] and 200 <= a["status"] < 300 and not a["endless"] and a.get("stored", True):
            copies[a["path"]] = copies.get(a["path"], 0) + 1
    wrong += ["%s stored %d times" % (k, n) for k, n in copies.items() if n > 1]
    return wrong


def judge_demo(run, tmp):
    """The demo's run judged from what the storage holds and the cloud was told: it names no
    frames, so each reported segment's media is held against its span."""
    if run.error:
        return ["the demo's run failed: " + run.error]
    wrong = []
    segs = {}
    for key, obj in run.objects.items():
        if key.endswith(".ts") and "/1/" in key:
            f = tmp / key.rsplit("/", 1)[1]
            f.write_bytes(obj.data)
            packets = ffprobe_json(f, "-select_streams", "v", "-show_entries", "packet=pts_time")["packets"]
            f.unlink()
            segs[key.rsplit("/", 1)[1]] = [round(float(p["pts_time"]) * 1000) for p in packets]
    reported = [q for q in run.reports if q["ChannelID"] == 1]
    for q in reported:
        name = "%d_%d.ts" % (q["startTime"], q["endTime"])
        pts = segs.get(name)
        if not pts:
            wrong.append("reported %s, not stored" % name)
            continue
        media = (pts[-1] - pts[0]) / 1000.0 + 0.04
        if abs(media - (q["endTime"] - q["startTime"])) > 2 * SPAN_SLACK_S:
            wrong.append("%s holds %.1f s of media" % (name, media))
        holes = [(a, b) for a, b in zip(pts, pts[1:]) if b - a > HOLE_MS]
        if holes:
            wrong.append("%s has holes in its media %s" % (name, holes))
    if not any(q["startTime"] >= run.outage[1] for q in reported):
        wrong.append("no segment reported after the broker came back")
    copies = {}
    for a in run.answers:
        if a["copy"] and 200 <= a["status"] < 300:
            copies[a["path"]] = copies.get(a["path"], 0) + 1
    wrong += ["%s stored %d times" % (k, n) for k, n in copies.items() if n > 1]
    return wrong


def case_params():
    return [pytest.param(c, id=c.name.replace(" ", "-"),
                         marks=[pytest.mark.xfail(strict=True, reason=c.xfail)] if c.xfail else [])
            for c in CASES]


@pytest.mark.parametrize("case", case_params())
def test_recording_under_faults(runs, case, tmp_path):
    run = runs[case.name]
    assert judge(run, tmp_path) == [], run.log[-3000:]


def demo_of(runs):
    demo = runs["demo"]
    if "FileNotFoundError" in demo.error:
        pytest.skip("ekora_demo is not built")
    return demo


def test_recording_while_the_broker_is_gone(runs, tmp_path):
    demo = demo_of(runs)
    assert judge_demo(demo, tmp_path) == [], "\n".join(demo.lines[-60:])


def test_demo_feeder_resumes_at_the_live_point(runs):
    """Back online after the broker's outage, the file demo's feeder goes on from the live point:
    what fell due meanwhile is dropped and said so, not pushed at once into a ring it overflows;
    and the recording resumes."""
    demo = demo_of(runs)
    assert not demo.error, "\n".join(demo.lines[-60:])
    lines = demo.lines
    back = [i for i, l in enumerate(lines) if "channel:1 online again:" in l]
    assert back, "\n".join(lines[-60:])
    dropped = int(re.search(r"online again: (\d+) frames", lines[back[0]]).group(1))
    # About 25 video and 16 audio frames a second of the outage.
    assert dropped >= (OUTAGE_S - 5) * 30, lines[back[0]]
    went_off = [i for i, l in enumerate(lines) if "offline" in l.lower() and i < back[0]]
    assert went_off, "the demo never saw the broker go"
    refused = [l for l in lines[back[0]:] if "channel:1 frame len:" in l]
    assert refused == [], refused[:5]
    assert any(q["ChannelID"] == 1 and q["startTime"] >= demo.outage[1] for q in demo.reports)


def test_faults_the_runs_met(runs):
    """The stand-ins played the faults the cases name: a run that saw none judges nothing."""
    def statuses(name):
        return [a["status"] for a in runs[name].answers if not a["endless"]]
    assert statuses("storage 500").count(500) == 3
    assert {301, 302} <= set(statuses("301 302 endless 200"))
    assert any(a["endless"] for a in runs["301 302 endless 200"].answers)
    assert runs["storage refuses connections"].fault_end > 0
    frozen = runs["storage frozen"]
    assert frozen.fault_end > 0
    pushes = next(l for l in frozen.lines if l["cmd"].startswith("live:"))["pushes"]
    assert any(p[3] == -606 for p in pushes), "the frozen storage never filled the ring"
    # Redirected and endless answers stored nothing, and the application heard of the segment.
    events = next(l for l in runs["301 302 endless 200"].lines if l["cmd"] == "events")["events"]
    assert any(e["kind"] == "slice" and e["c"] != 0 for e in events)


def test_two_channels_never_share_an_object(runs):
    own = runs["two channels"]
    keys = [k for k in own.objects if k.endswith(".ts")]
    paths = {k.rsplit("/", 1)[0] for k in keys}
    assert len(paths) == 2, keys  # one storage path per channel
    # Given one path for both, the channel whose credentials came second is refused them and
    # told, and the other's segments stay its own.
    shared = runs["two channels given one path"]
    events = next(l for l in shared.lines if l["cmd"] == "events")["events"]
    recorded = {q["ChannelID"] for q in shared.reports}
    assert len(recorded) == 1, recorded
    (first,) = recorded
    other = 1 - first
    assert any(e["kind"] == "notify" and e["ch"] == other and e["a"] == WRONG for e in events)
    assert "channel:%d storage path is that of channel:%d" % (other, first) in shared.log
