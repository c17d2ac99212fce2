"""A camera left alone behind a misbehaving cloud: ekora_demo (as built, under AddressSanitizer in
`make test`'s build) records one event on its channel 1 from the media fixtures for EK_SOAK_MINUTES
(20) while a seeded random schedule (EK_SOAK_SEED, printed) plays faults one after another, each
for 10-60 s and followed by a normal spell:

    broker     mosquitto killed, then started again
    frozen     the object storage takes connections and never answers (open ones freeze too)
    refusing   the object storage does not listen
    copy       the object storage answers each copy 200 without storing anything
    gw503      the gateway answers every cloud-recording request 503
    link       every role unreachable: broker, gateway and storage take connections and go silent

After the schedule the cloud stays well; a firmware is announced; the demo is stopped with SIGINT.
Judged from what the demo pushed (its -r trace), what the storage holds (ffprobe of every
segment), what the gateway took and what the application was told:
- online again within 60 s of each fault's end;
- every video frame pushed while recording is in exactly one stored segment, or inside a span
  the application was told failed;
- every stored segment was reported to the gateway (a report the gateway refused is sent again
  with back-off; the credentials handed out outlive the soak, so none is excused for having been
  stored with credentials that expired before its report);
- the firmware announced after the faults is installed, once;
- error lines stay bounded per minute; no sanitizer report;
- the exit after SIGINT takes at most 10 s plus the build's upload wait.

Skipped unless EK_SOAK=1 (`EK_SOAK=1 ctest -R py.test_soak`; EK_SOAK_MINUTES=3 for a short one).
The demo's output, the summary and the schedule are kept in <build>/test-logs/soak/<seed>/."""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from cloud import netns
from cloud.broker import Broker, make_identity
from cloud.fault_front import FaultFront, MqttFaultLab
from cloud.file_server import FileServer
from cloud.gateway import CS_BODIES, GatewayServer
from cloud.object_storage import ObjectStorage
from cloud.ota_cloud import OtaCloud
from cloud.proc import build_dir, free_port
from cloud.responder import Responder
from cloud.template_cloud import TemplateCloud
from media_fixtures import ffprobe_json
from mqtt_probe import broker_host, tls_port
from test_demo_exit import upload_wait_s

pytestmark = pytest.mark.skipif(os.environ.get("EK_SOAK") != "1", reason="a long soak: EK_SOAK=1 runs it")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(build_dir(), "samples", "ekora_demo", "ekora_demo")
PRODUCT, DEVICE = "EKSOAK0001", "soakcam01"
GW_PORT = 18446  # the local profile's gateway port (HTTPS)
STORAGE_PORT = 443  # where the profile's object-storage host is reached
BUCKET_HOST = "records-1250000000.duro.local.localhost"
CHANNEL = 1
EVENT_ID = 7
FW_VERSION = "3.1.4"
FAULTS = ("broker", "frozen", "refusing", "copy", "gw503", "link")
FAULT_S = (10, 60)
NORMAL_S = (15, 45)
BACK_WITHIN_S = 60
# After the schedule: the longest wait for the reports held back (their back-off is capped at a
# minute) and the firmware.
SETTLE_S = 240
EXIT_BOUND_S = 10.0
# Every reconnect attempt and every failed upload says a few lines; a line per frame would be
# hundreds a minute.
MAX_ERR_LINES_PER_MIN = 120
# Frames of a segment are pushed within its span; a push is timed by its line's arrival here.
SPAN_SLACK_S = 3.0
# Frames of a segment follow each other at 40 ms; a wider step is a hole in its media.
HOLE_MS = 500
SANITIZER = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer")
PUSH = re.compile(r"^cs push channel:(\d+) video pts:(\d+) key:\d rc:(-?\d+)")
SLICE = re.compile(r"state (\d+), size (-?\d+) / (-?\d+), frame (-?\d+), (-?\d+), pts (\d+), (\d+), "
                   r"utc (\d+), (\d+)")
# Pushes the SDK answers "not recording" (no event, no plan, not working): nothing to keep.
NOT_RECORDING = (-605, -609, -612)


class Output:
    """The demo's output, each line with the wall time it arrived."""

    def __init__(self, proc, path):
        self.lines = []  # (time, text)
        self.lock = threading.Lock()
        self.file = open(path, "w", errors="replace")
        self.thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\r\n")  # the SDK's log lines end in CR LF
            t = time.time()
            self.file.write(line + "\n")
            self.file.flush()
            with self.lock:
                self.lines.append((t, line))
        self.file.flush()

    def find(self, text, after=0.0):
        with self.lock:
            return [(t, l) for t, l in self.lines if t >= after and text in l]

    def close(self):
        self.thread.join(timeout=60)
        self.file.close()


def wait(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)  # polling what other processes change, bounded by the deadline
    return True


def schedule(seed, total_s):
    """[(fault, start offset s, length s)]: one fault after another, each followed by a normal
    spell, until total_s is used up."""
    rng = random.Random(seed)
    plan, t = [], rng.uniform(*NORMAL_S)
    while True:
        length = rng.uniform(*FAULT_S)
        if t + length > total_s:
            return plan
        plan.append((rng.choice(FAULTS), round(t, 1), round(length, 1)))
        t += length + rng.uniform(*NORMAL_S)


class Cloud:
    """The local cloud, every role behind a fault front."""

    def __init__(self, broker, mqtt, gw, gw_front, storage, st_front, ota, files):
        self.broker, self.mqtt, self.gw, self.gw_front = broker, mqtt, gw, gw_front
        self.storage, self.st_front, self.ota, self.files = storage, st_front, ota, files

    def begin(self, fault):
        if fault == "broker":
            self.broker.kill()
        elif fault == "frozen":
            self.st_front.mode("blackhole")
        elif fault == "refusing":
            self.st_front.mode("down")
        elif fault == "copy":
            self.storage.fault("copy_empty", times=10 ** 9)
        elif fault == "gw503":
            with self.gw.lock:
                self.gw.cs_fail_status = 503
                self.gw.cs_fail = {p: 10 ** 9 for p in CS_BODIES}
        elif fault == "link":
            for front in (self.mqtt, self.gw_front, self.st_front):
                front.mode("blackhole")

    def end(self, fault):
        if fault == "broker":
            self.broker.start()
        elif fault in ("frozen", "refusing"):
            self.st_front.mode("pass")
        elif fault == "copy":
            with self.storage.lock:
                for f in self.storage.faults:
                    f.times = 0
        elif fault == "gw503":
            with self.gw.lock:
                self.gw.cs_fail = {}
                self.gw.cs_fail_status = 500
        elif fault == "link":
            for front in (self.mqtt, self.gw_front, self.st_front):
                front.mode("pass")


@pytest.fixture
def cloud(tmp_path):
    netns.enter_private_network([broker_host(PRODUCT), "localhost", BUCKET_HOST])
    # Names resolve only while some address besides 127.0.0.1 is configured.
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=False, capture_output=True)
    ident = make_identity(PRODUCT, DEVICE)
    logs = str(tmp_path / "cloud")
    os.makedirs(logs)
    broker = Broker([ident], tls_port=free_port()).start()
    responder = mqtt = None
    try:
        mqtt = MqttFaultLab(broker, [ident], tls_port(), logs)
        responder = Responder(broker)
        TemplateCloud(responder, ident)
        ota = OtaCloud(responder, ident)
        responder.serve_time()
        with GatewayServer({PRODUCT + "/" + DEVICE: ident.device_secret}, tls=True, port=free_port()) as gw, \
                ObjectStorage(port=free_port()) as storage, FileServer() as files, \
                FaultFront((GW_PORT, gw.port), log_path=os.path.join(logs, "gateway_front.log")) as gw_front, \
                FaultFront((STORAGE_PORT, storage.port), log_path=os.path.join(logs, "storage_front.log")) as st:
            # No STUN host to learn: live view is not what this is about.
            gw.dns_config = {"DomainList": [d for d in gw.dns_config["DomainList"] if d["Name"] not in ("duro", "stun")]}
            cred = storage.credentials()
            gw.cs_credentials.update(SecretId=cred["secret_id"], SecretKey=cred["secret_key"], Token=cred["token"],
                                     StoragePath=cred["obj_key"])
            gw.cs_plans = {c: {"Days": 7, "Status": 1, "Type": 2} for c in range(4)}
            yield ident, Cloud(broker, mqtt, gw, gw_front, storage, st, ota, files)
    finally:
        if responder:
            responder.close()
        if mqtt:
            mqtt.close()
        broker.kill()
        with open(os.path.join(logs, "mosquitto.log"), "w") as f:
            f.write(broker.log_text())
        broker.close()


def run_folder(tmp_path, ident):
    folder = tmp_path / "run"
    media = folder / "demo_media"
    subprocess.run(["bash", os.path.join(ROOT, "tools", "make_demo_media.sh"), str(media), "8"], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    # One event for the whole run: its frames form one timeline.
    (media / "event_test_script.txt").write_text("start,%d,%d\nsleep,86400\nend\n" % (EVENT_ID, CHANNEL))
    (folder / "device_info.json").write_text(json.dumps({
        "auth_mode": "KEY", "productId": ident.product_id, "deviceName": ident.device_name, "region": "china",
        "productSecret": "not-used", "key_deviceinfo": {"deviceSecret": ident.device_secret}}))
    return folder


def segments(storage, tmp_path):
    """{(start, end): [video pts ms]} of the final segments of the channel stored."""
    out = {}
    with storage.lock:
        objects = dict(storage.objects)
    for key, obj in objects.items():
        name = key.rsplit("/", 1)[-1]
        m = re.fullmatch(r"(\d+)_(\d+)\.ts", name)
        if not m or key.rsplit("/", 2)[-2] != str(CHANNEL):
            continue
        f = tmp_path / name
        f.write_bytes(obj.data)
        packets = ffprobe_json(f, "-select_streams", "v", "-show_entries", "packet=pts_time")["packets"]
        f.unlink()
        out[(int(m.group(1)), int(m.group(2)))] = [round(float(p["pts_time"]) * 1000) for p in packets]
    return out


def online_marks(out):
    """[(time, True online / False offline)] in the order the demo said them."""
    marks = [(t, True) for t, _ in out.find("online time:")]
    marks += [(t, False) for t, l in out.find("offline ") if re.search(r"offline \d+$", l)]
    return sorted(marks)


def online_at(out, t):
    state = False
    for when, up in online_marks(out):
        if when > t:
            break
        state = up
    return state


def back_after(out, fault_end):
    """Seconds from the fault's end until the demo was online (0 when it never went off)."""
    if online_at(out, fault_end):
        return 0.0
    later = [t for t, up in online_marks(out) if up and t > fault_end]
    return later[0] - fault_end if later else None


def frames_of(segs, told):
    """{span: [pushed pts]} of the stored segments, and what is wrong with their media. The SDK
    lays a segment's frames on a timeline of its own (continuous across a gap in the pushes),
    so the pts in the file are mapped back through what the application was told of the span:
    its first and last pushed pts and frame numbers."""
    wrong, out = [], {}
    for span, pts in sorted(segs.items()):
        if not pts:
            wrong.append("segment %d_%d.ts holds no video" % span)
            out[span] = []
            continue
        holes = [(a, b) for a, b in zip(pts, pts[1:]) if b - a > HOLE_MS]
        if holes:
            wrong.append("segment %d_%d.ts has holes in its media %s" % (span + (holes[:5],)))
        if span not in told:
            out[span] = pts
            continue
        pts_a, pts_b, seq_a, seq_b = told[span]
        mapped = [p - pts[0] + pts_a for p in pts]
        if mapped[-1] != pts_b or len(pts) != seq_b - seq_a + 1:
            wrong.append("segment %d_%d.ts holds %d frames of media %d-%d, told %d frames pushed %d-%d" % (
                span + (len(pts), pts[0], pts[-1], seq_b - seq_a + 1, pts_a, pts_b)))
            mapped = []
        out[span] = mapped
    return out, wrong


def judge(segs, reports, slices, pushes):
    """What the run got wrong, as texts, and the counts for the summary."""
    failed = [(a, b, pa, pb) for state, a, b, pa, pb, _sa, _sb in slices if state != 0]
    told = {(a, b): (pa, pb, sa, sb) for state, a, b, pa, pb, sa, sb in slices if state == 0}
    stored_frames, wrong = frames_of(segs, told)
    # (pts, push time) of each frame the SDK was handed while recording.
    handed = [(pts, t) for t, ch, pts, rc in pushes if ch == CHANNEL and rc not in NOT_RECORDING]
    where = {}
    for span, pts_list in stored_frames.items():
        for pts in pts_list:
            where.setdefault(pts, []).append(span)
    stored = lost = in_failed = 0
    for pts, t in handed:
        # A segment holds frames pushed within its span: the demo's timeline starts at 0 again
        # when its stream is opened again, so a pts alone may name two frames.
        holders = [s for s in where.get(pts, []) if s[0] - SPAN_SLACK_S <= t <= s[1] + SPAN_SLACK_S]
        told_failed = any(a - SPAN_SLACK_S <= t <= b + SPAN_SLACK_S and pa <= pts <= pb for a, b, pa, pb in failed)
        if len(holders) > 1:
            wrong.append("frame pts %d (pushed at %.1f) in %s" % (pts, t, holders))
        if holders and told_failed:
            wrong.append("frame pts %d (pushed at %.1f) stored in %s and told failed" % (pts, t, holders))
        if holders:
            stored += 1
        elif told_failed:
            in_failed += 1
        else:
            lost += 1
            if lost <= 20:
                wrong.append("frame pts %d (pushed at %.1f) lost without a word" % (pts, t))
    if lost > 20:
        wrong.append("... %d frames lost without a word in all" % lost)
    reported = {(q["startTime"], q["endTime"]) for q in reports if q.get("ChannelID") == CHANNEL}
    unreported = []
    for span in sorted(segs):
        # The credentials the gateway hands out outlive the soak (and are renewed well before
        # they expire): a segment stored is one the gateway must take, sooner or later.
        if span not in reported:
            unreported.append(span)
    wrong += ["segment %d_%d.ts stored, never reported" % s for s in unreported]
    counts = {"frames_pushed": len(handed), "frames_stored": stored, "frames_failed": in_failed,
              "frames_lost": lost, "segments_stored": len(segs), "segments_reported": len(reported & set(segs)),
              "segments_unreported": len(unreported)}
    return wrong, counts


def test_soak(cloud, tmp_path):
    if not os.access(DEMO, os.X_OK):
        pytest.skip(DEMO + " is not built")
    ident, c = cloud
    minutes = float(os.environ.get("EK_SOAK_MINUTES", "20"))
    seed = int(os.environ.get("EK_SOAK_SEED") or random.SystemRandom().randrange(1 << 31))
    print("soak seed %d (EK_SOAK_SEED=%d repeats it), %.1f minutes" % (seed, seed, minutes))
    plan = schedule(seed, minutes * 60)
    kept = os.path.join(build_dir(), "test-logs", "soak", str(seed))
    shutil.rmtree(kept, ignore_errors=True)
    os.makedirs(kept)
    folder = run_folder(tmp_path, ident)
    firmware = bytes((i * 7919 + i // 97) % 256 for i in range(300_000))
    fw_url = c.files.add("/firmware/%s.bin" % FW_VERSION, firmware)
    played = []  # (fault, start, end) wall times
    proc = subprocess.Popen([DEMO, "-k", "-r", "-d", "./device_info.json", "-c", "./demo_media/demo_media_cfg.ini"],
                            cwd=str(folder), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = Output(proc, os.path.join(kept, "demo.log"))
    exit_s = None
    try:
        assert wait(lambda: out.find("online time:") or proc.poll() is not None, 90), "never online"
        assert wait(lambda: any(q.get("ChannelID") == CHANNEL for q in c.gw.cs_log) or proc.poll() is not None,
                    120), "no segment reported before the faults"
        assert proc.poll() is None, out.lines[-30:]
        started = time.monotonic()
        for fault, at, length in plan:
            # The schedule's times: the soak is the faults at these moments, not a wait for events.
            time.sleep(max(0.0, started + at - time.monotonic()))
            begin = time.time()
            c.begin(fault)
            time.sleep(length)
            c.end(fault)
            played.append((fault, begin, time.time()))
            print("fault %-8s %5.1f s at +%.0f s" % (fault, length, at))
            assert proc.poll() is None, "the demo ended during the faults: %s" % out.lines[-30:]
        time.sleep(max(0.0, started + minutes * 60 - time.monotonic()))
        calm = time.time()
        # Back online, the device reports its version and is told of the new firmware.
        # The announcement follows each version report of the device; it is also sent once now,
        # as the device reported its version before the faults.
        c.ota.announce(fw_url, FW_VERSION, firmware)
        wait(lambda: online_at(out, time.time()) or proc.poll() is not None, BACK_WITHIN_S + 30)
        c.ota.r.publish(c.ota.down, c.ota.update, qos=1)
        wait(lambda: any(p[1] in ("done", "fail") for p in c.ota.progress()) or proc.poll() is not None, SETTLE_S)
        # What the storage holds is reported, once the reports held back are sent again.
        tmp_segs = tmp_path / "probe"
        tmp_segs.mkdir()

        def all_reported():
            with c.gw.lock:
                rep = {(q["startTime"], q["endTime"]) for q in c.gw.cs_log
                       if q["path"] == "/v1/cs/report" and q.get("ChannelID") == CHANNEL}
            with c.storage.lock:
                names = [k.rsplit("/", 1)[-1] for k in c.storage.objects if "/%d/" % CHANNEL in k]
            spans = {tuple(int(x) for x in n[:-3].split("_")) for n in names if re.fullmatch(r"\d+_\d+\.ts", n)}
            return spans <= rep
        wait(lambda: all_reported() or proc.poll() is not None, SETTLE_S)
        assert proc.poll() is None, "the demo ended on its own: %s" % out.lines[-30:]
        sigint = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            pass
        exit_s = time.monotonic() - sigint
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.close()
    # ---- judged once everything has come to rest ----
    with c.gw.lock:
        reports = [q for q in c.gw.cs_log if q["path"] == "/v1/cs/report"]
    segs = segments(c.storage, tmp_path)
    texts = [l for _, l in out.lines]
    # (state, utc a, utc b, pts a, pts b, frame a, frame b) of every slice the application was told of
    slices = [(int(m.group(1)), int(m.group(8)), int(m.group(9)), int(m.group(6)), int(m.group(7)),
               int(m.group(4)), int(m.group(5))) for l in texts for m in SLICE.finditer(l)]
    failed = [x for x in slices if x[0] != 0]
    with out.lock:
        pushes = [(t, int(m.group(1)), int(m.group(2)), int(m.group(3)))
                  for t, m in ((t, PUSH.match(l)) for t, l in out.lines) if m]
    wrong, counts = judge(segs, reports, slices, pushes)
    backs = [(f, back_after(out, e)) for f, _b, e in played]
    for f, took in backs:
        if took is None or took > BACK_WITHIN_S:
            wrong.append("fault %s: online again %s after its end" % (f, "never" if took is None else "%.0f s" % took))
    # Firmware: installed once, downloaded once.
    states = [p[1] for p in c.ota.progress()]
    downloads = sum(1 for m, path, _h in list(c.files.requests) if m == "GET" and path.startswith("/firmware/"))
    fetched = [l for l in texts if "firmware file:" in l]
    if "done" not in states or "fail" in states or states.count("done") != 1 or len(fetched) != 1:
        wrong.append("firmware: progress %s, %d handed over" % (states[-6:], len(fetched)))
    # Error lines per minute of the run, each minute on its own.
    errs = [t for t, l in out.lines if "|ERR|" in l or l.startswith("ERR|")]
    per_min = {}
    t0 = out.lines[0][0] if out.lines else 0
    for t in errs:
        per_min[int((t - t0) // 60)] = per_min.get(int((t - t0) // 60), 0) + 1
    worst = max(per_min.values()) if per_min else 0
    if worst > MAX_ERR_LINES_PER_MIN:
        wrong.append("%d error lines in one minute" % worst)
    report = next((SANITIZER.search(l) for l in texts if SANITIZER.search(l)), None)
    if report:
        wrong.append("sanitizer: " + report.group(0))
    bound = EXIT_BOUND_S + upload_wait_s()
    if exit_s is None or exit_s > bound or proc.returncode != 0:
        wrong.append("exit after SIGINT: %s s, status %s (bound %.0f s)" % (
            "never" if exit_s is None else "%.1f" % exit_s, proc.returncode, bound))
    kinds = {}
    for f, _b, _e in played:
        kinds[f] = kinds.get(f, 0) + 1
    summary = {"seed": seed, "minutes": minutes, "faults": len(played), "faults_by_kind": kinds,
               **counts, "segments_failed_spans": len(failed), "error_lines": len(errs),
               "error_lines_worst_minute": worst, "back_after_s": [(f, None if b is None else round(b, 1))
                                                                   for f, b in backs],
               "firmware": states[-3:], "firmware_downloads": downloads,
               "exit_s": None if exit_s is None else round(exit_s, 1), "exit_bound_s": bound,
               "calm_from": calm if played else None}
    with open(os.path.join(kept, "summary.json"), "w") as f:
        json.dump({"summary": summary, "schedule": played, "wrong": wrong}, f, indent=1)
    with open(os.path.join(kept, "reports.json"), "w") as f:
        json.dump({"reports": reports, "segments": {"%d_%d" % k: v for k, v in segs.items()}, "slices": slices}, f)
    print("soak summary: " + json.dumps(summary))
    assert wrong == [], "\n".join(wrong[:60])
