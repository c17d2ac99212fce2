"""`make demo`: one demo program (ekora_demo, or ekora_ipc with --demo ipc) against the local
cloud of tests/cloud, in a private network namespace of its own.

It starts mosquitto with the responder (data template, time, firmware), the gateway,
object-storage and firmware-file stand-ins and the STUN/relay agent, runs the demo until it is
online, has the test viewer (tools/viewer, when built) watch live view over the P2P path and
talk back, lets the demo's event script record, announces a firmware update, stops everything
it started by process id and prints what happened in a few lines:

    online, clock (left alone: the demo runs with -k and without the right to set it), viewer
    joined, frames received, talked back, segments uploaded (with the command that plays one),
    firmware fetched and checked (one download, then the new version reported, nothing partial
    left)

Each line is a claim the files in the run folder back: live.flv (what the viewer received),
segments/ (what the object storage holds), demo.log (the demo's output). The demo media are
made once per content of tools/make_demo_media.sh (and ffmpeg) into <build>/demo-media/ and
linked into the run folder. Exit status 0 when every claim made was met.

    /usr/bin/python3 samples/demo_run.py --build build/demo [--demo ipc] [--out DIR]

With --program PATH it runs a camera program of one's own instead (linked against a build of
the local profile, such as --build: its endpoints, ports and test CA are compiled in) as

    PATH ./device_info.json ./store

in the run folder: the device file of a device the local cloud knows and an empty store folder
(mode 0700). It prints whether the program came online, reported its P2P information, and what
the test viewer got when it asked for live view of channel 0; program.log holds its output.

With --fault NAME as well, the broker sits behind the fault front of tests/cloud (a proxy that
misbehaves on demand) and, once the program is online (or from its start, for down-at-boot),
misbehaves for --fault-seconds (45) and then passes again; the run then also claims the program
came back within 60 s. NAME is one of: down (not listening), down-at-boot, refuse (each
connection closed at once), blackhole (accepted, never answered), close (cut after every packet),
connack-N (CONNECT answered with return code N, 1-5: 3 is "server unavailable").
"""
import argparse
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

PRODUCT_ID = "EKDEMO0001"
DEVICE_NAME = "democam01"
FW_VERSION = "2.0.0"
GATEWAY_PORT = 18446  # the local profile's gateway port (HTTPS)
STUN_HOST = "stun.demo.test"  # the STUN host the gateway's DNS answer names
STUN_PORT = 20002  # where the camera looks for STUN (the local profile's host, the P2P library's port)
VIEWER_TOKEN = "demo-viewer"
# The recordings' bucket as the gateway stand-in names it, on the object-storage stand-in (HTTPS, 443).
BUCKET_HOST = "records-1250000000.duro.local.localhost"
# Events each demo's script records (ekora_demo: event_test_script.txt; ekora_ipc: its built-in run).
EVENTS = {"demo": 3, "ipc": 2}
USER_COMMAND = "action=user_define&channel=0&cmd=hello-from-the-demo-viewer"


class Progress:
    """One line that is rewritten while the demo runs (plain lines when not on a terminal)."""

    def __init__(self, stream=sys.stderr):
        self.stream = stream
        self.tty = stream.isatty()
        self.start = time.monotonic()
        self.last = ""

    def show(self, text):
        line = "[demo %3ds] %s" % (time.monotonic() - self.start, text)
        if self.tty:
            self.stream.write("\r\x1b[K" + line)
            self.stream.flush()
        elif text != self.last:
            self.stream.write(line + "\n")
            self.stream.flush()
        self.last = text

    def done(self):
        if self.tty:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


class LogWatch:
    """The demo's output, kept in a file and scanned as it arrives."""

    def __init__(self, proc, path):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        self.file = open(path, "w", errors="replace")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.file.write(line + "\n")
            self.file.flush()
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def find(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return [m for m in (rx.search(l) for l in self.lines if l is not None) if m]

    def ended(self):
        with self.cond:
            return bool(self.lines) and self.lines[-1] is None

    def close(self):
        self.thread.join(timeout=30)
        self.file.close()


def wait(predicate, timeout, progress, text):
    """Polls predicate (state other threads and processes change) until it holds or time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        progress.show(text() if callable(text) else text)
        time.sleep(0.2)  # a poll interval bounded by the deadline above, not a synchronisation


def media_key(script, seconds):
    """What the demo media are made from: the generator script, their length and the ffmpeg that
    encodes them."""
    h = hashlib.sha256()
    with open(script, "rb") as f:
        h.update(f.read())
    h.update(b"\0%d\0" % seconds)
    h.update(subprocess.run(["ffmpeg", "-version"], capture_output=True, check=True).stdout)
    return h.hexdigest()[:24]


def make_media(build, run, progress, seconds):
    """The demo media, kept in <build>/demo-media/ by what they are made from (so DEMO=ipc and
    later runs reuse them) and linked as demo_media/ of the run folder. An entry appears whole
    or not at all: it is made in a private folder beside it and renamed into place, so a run
    that stopped half-way, or one running at the same time, never sees part of one."""
    script = os.path.join(ROOT, "tools", "make_demo_media.sh")
    cache = os.path.join(build, "demo-media")
    os.makedirs(cache, exist_ok=True)
    entry = os.path.join(cache, media_key(script, seconds))
    if not os.path.isdir(entry):
        tmp = tempfile.mkdtemp(prefix=".making-", dir=cache)
        try:
            proc = subprocess.Popen(["bash", script, tmp, str(seconds)], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
            reader.start()
            while proc.poll() is None:
                made = sum(l.startswith("made ") for l in list(lines))
                total = next((l.split()[1] for l in list(lines) if l.startswith("making ")), "?")
                progress.show("making the demo media (ffmpeg): %d of %s files" % (made, total))
                time.sleep(0.2)  # the progress line's pace; the loop ends with the process
            reader.join()
            err = proc.stderr.read()
            if proc.returncode != 0:
                sys.exit("tools/make_demo_media.sh failed (%d): %s" % (proc.returncode, err))
            try:
                os.rename(tmp, entry)
            except OSError:
                if not os.path.isdir(entry):
                    raise  # not another run that was faster: a real failure
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    link = os.path.join(run, "demo_media")
    if os.path.islink(link) or os.path.isfile(link):
        os.unlink(link)
    elif os.path.isdir(link):
        shutil.rmtree(link)
    os.symlink(entry, link)


def write_device_info(path, ident):
    doc = {"auth_mode": "KEY", "productId": ident.product_id, "deviceName": ident.device_name,
           "region": "china", "productSecret": "not-used-by-this-device", "key_deviceinfo": {"deviceSecret": ident.device_secret}}
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(doc, f)


def stop_process(proc, sig=signal.SIGINT, timeout=90):
    """Asks a process we started to end (by its pid), then kills it if it does not."""
    if proc.poll() is not None:
        return proc.returncode
    try:
        os.kill(proc.pid, sig)
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def ffprobe_frames(path, stream):
    """Frames of the stream (v or a) ffprobe decodes in the file; 0 when it cannot read it."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-count_packets",
                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    try:
        return int(r.stdout.strip().splitlines()[0])
    except (ValueError, IndexError):
        return 0


def viewer_results(args, run, seconds):
    """Runs the test viewer (its log in viewer.log); its key=value results with its exit status,
    and its output."""
    with open(os.path.join(run, "viewer.log"), "w") as err:
        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=err, text=True, timeout=seconds + 60)
    results = {"exit": str(r.returncode)}
    for line in r.stdout.splitlines():
        k, sep, v = line.partition("=")
        if sep:
            results[k] = v
    return results, r.stdout


def run_viewer(build, run, info, progress, seconds=25):
    """The test viewer over the P2P path: live view into live.flv, talk-back from the media, one
    user command. Returns its key=value results (empty when it did not run)."""
    viewer = os.path.join(build, "tools", "viewer", "viewer")
    args = [viewer, "--info", info, "--product", PRODUCT_ID, "--device", DEVICE_NAME,
            "--stun", "127.0.0.1:%d" % STUN_PORT, "--token", VIEWER_TOKEN, "--channel", "0",
            "--live", os.path.join(run, "live.flv"), "--bytes", str(3 << 20),
            "--voice", os.path.join(run, "demo_media", "talkback.flv"),
            "--command", USER_COMMAND, "--reply", os.path.join(run, "command_reply.txt"),
            "--seconds", str(seconds)]
    progress.show("viewer: live view and talk-back over the P2P path")
    results, out = viewer_results(args, run, seconds)
    with open(os.path.join(run, "viewer.out"), "w") as f:
        f.write(out)
    return results


FAULTS = {"down": ("down", None), "down-at-boot": ("down", None), "refuse": ("refuse", None),
          "blackhole": ("blackhole", None), "close": ("close", None),
          **{"connack-%d" % code: ("connack", code) for code in range(1, 6)}}
BACK_WITHIN_S = 60


def play_fault(args, front, device_sent, progress, claims):
    """The fault the run was asked for, held for its time once the program is online; then the
    front passes again and the program must be heard from within BACK_WITHIN_S (the client's
    back-off is capped at 60 s, and a connection takes a few more)."""
    if args.fault != "down-at-boot":
        front.mode(*FAULTS[args.fault])
    progress.show("fault %s for %d s" % (args.fault, args.fault_seconds))
    # The fault lasts its time: that is what is asked for, not a wait for an event.
    time.sleep(args.fault_seconds)
    heard = device_sent()
    front.mode("pass")
    ended = time.monotonic()
    back = wait(lambda: device_sent() > heard, BACK_WITHIN_S + 15, progress, "waiting for the program to come back")
    took = time.monotonic() - ended
    claims.append(("back: %s heard from again %.1f s after %d s of fault %s" % (
        os.path.basename(args.program), took, args.fault_seconds, args.fault), bool(back) and took <= BACK_WITHIN_S + 15))


def serve_locally(gateway, storage):
    """What the gateway tells the device so that it works against this machine's stand-ins."""
    # No learned object-storage host: the device keeps the profile's host template, which puts
    # bucket and region in front (a learned plain host name would be refused).
    # The STUN host learned is one that resolves here, to where the agent listens.
    domains = [d for d in gateway.dns_config["DomainList"] if d["Name"] not in ("duro", "stun")]
    domains.append({"Name": "stun", "Domain": STUN_HOST, "Backup": STUN_HOST,
                    "IPList": [{"IP": "127.0.0.1", "ISP": "lo"}]})
    gateway.dns_config = {"DomainList": domains}
    cred = storage.credentials()
    gateway.cs_credentials.update(SecretId=cred["secret_id"], SecretKey=cred["secret_key"],
                                  Token=cred["token"], StoragePath=cred["obj_key"])
    # Event recording on every channel: the plan of every channel is an event plan.
    gateway.cs_plans = {c: {"Days": 7, "Status": 1, "Type": 2} for c in range(4)}


@contextlib.contextmanager
def local_cloud(ident, run, started):
    """The gateway and the object storage of the local cloud, and the STUN agent (appended to
    started, which the caller stops), set up for the device; yields (gateway, storage)."""
    from cloud.gateway import GatewayServer
    from cloud.object_storage import ObjectStorage
    with GatewayServer({ident.product_id + "/" + ident.device_name: ident.device_secret}, tls=True,
                       port=GATEWAY_PORT) as gateway, ObjectStorage(port=443) as storage, \
            open(os.path.join(run, "agent.log"), "w") as agent_log:
        # STUN on two addresses and two ports, and the relay, where the camera and viewer look.
        agent = subprocess.Popen([sys.executable, "-m", "cloud.agent", "--ip", "127.0.0.1", "--ip", "127.0.0.2",
                                  "--port", str(STUN_PORT)], cwd=os.path.join(ROOT, "tests"),
                                 stdin=subprocess.DEVNULL, stdout=agent_log, stderr=subprocess.STDOUT)
        started.append(agent)
        serve_locally(gateway, storage)
        yield gateway, storage


def run_program(args, build):
    """--program: a camera program of one's own against the local cloud, watched by the test
    viewer. Returns the exit status (0 when every claim was met)."""
    from cloud import netns
    from cloud.broker import Broker, make_identity
    from cloud.proc import free_port
    from cloud.responder import Responder
    from cloud.template_cloud import TemplateCloud
    from mqtt_probe import broker_host, tls_port

    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is not an executable program")
    name = os.path.basename(program)
    run = os.path.abspath(args.out or os.path.join(build, "demo-run-" + name))
    for entry in ("store", "program.log", "cloud.log", "live.flv"):
        p = os.path.join(run, entry)
        shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else (os.path.exists(p) and os.unlink(p))
    os.makedirs(run, exist_ok=True)
    os.makedirs(os.path.join(run, "store"), mode=0o700)
    progress = Progress()
    ident = make_identity(PRODUCT_ID, DEVICE_NAME)
    netns.enter_private_network([broker_host(PRODUCT_ID), "localhost", BUCKET_HOST, STUN_HOST])
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)
    write_device_info(os.path.join(run, "device_info.json"), ident)
    claims, started, notes = [], [], []
    # Behind a fault front the broker's own TLS port goes unused: the front holds the settings' one.
    broker = Broker([ident], tls_port=free_port() if args.fault else tls_port()).start()
    proc = None
    front = None
    try:
        if args.fault:
            from cloud.fault_front import MqttFaultLab
            front = MqttFaultLab(broker, [ident], tls_port(), run)
            if args.fault == "down-at-boot":
                front.mode(*FAULTS[args.fault])
        responder = Responder(broker)
        TemplateCloud(responder, ident)
        responder.serve_time()
        with local_cloud(ident, run, started) as (gateway, storage):
            # Without the right to set the clock: a network namespace does not isolate time.
            proc = subprocess.Popen(["setpriv", "--bounding-set", "-sys_time", "--", program, "./device_info.json",
                                     "./store"], cwd=run, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            log = LogWatch(proc, os.path.join(run, "program.log"))
            device_topic = "%s/%s" % (PRODUCT_ID, DEVICE_NAME)

            def device_sent():
                return sum(1 for t, _p, _q in list(responder.messages) if device_topic in t)

            if args.fault == "down-at-boot":
                play_fault(args, front, device_sent, progress, claims)
            asked = wait(lambda: log.ended() or device_sent() > 0, 60, progress, "waiting for the program to connect")
            online = bool(asked) and not log.ended()
            claims.append(("online: %s connected to the local broker over TLS-PSK and asked for the cloud time"
                           % name, online))
            if online and args.fault and args.fault != "down-at-boot":
                play_fault(args, front, device_sent, progress, claims)
            if online:
                info = wait(lambda: gateway.p2p_reports or log.ended(), 60, progress,
                            "waiting for the program's P2P information")
                info = gateway.p2p_reports
                claims.append(("P2P information reported to the gateway (ek_avt_init ran)", bool(info)))
                viewer = find_viewer(build)
                if info and viewer:
                    res = run_program_viewer(viewer, run, info[-1], progress, args.viewer_seconds)
                    # The viewer's exit: 2 the camera was not reached, 3 refused, 5 its time ran out.
                    status = res.get("live_open") or res.get("live_status") or (
                        "open, nothing sent in %d s" % args.viewer_seconds if res.get("exit") == "5" else "no answer")
                    live = os.path.join(run, "live.flv")
                    has_bytes = os.path.exists(live) and os.path.getsize(live) > 0
                    frames_v = ffprobe_frames(live, "v") if has_bytes else 0
                    frames_a = ffprobe_frames(live, "a") if frames_v else 0
                    claims.append(("viewer answered: live view of channel 0 over the %s path, status %s"
                                   % (res.get("path", "P2P"), status), status != "no answer"))
                    notes.append("viewer exit status %s (0 done, 2 camera not reached, 3 refused, 5 time ran out); "
                                 "its log: %s" % (res.get("exit"), os.path.join(run, "viewer.log")))
                    notes.append("viewer got %s bytes: %d video and %d audio frames in %s" % (
                        res.get("live_bytes", "0"), frames_v, frames_a, live))
                elif info:
                    notes.append("viewer: not run, tools/viewer is built neither in %s nor in build/demo" % build)
            progress.show("stopping the program")
            rc = stop_process(proc)
            log.close()
            claims.append(("stopped: %s ended with status %d after SIGINT" % (name, rc), rc == 0))
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        for p in started:
            stop_process(p, signal.SIGTERM, timeout=10)
        if front is not None:
            front.close()
        broker.kill()
        with open(os.path.join(run, "cloud.log"), "w") as f:
            f.write(broker.log_text())
        broker.close()
        progress.done()
    print("%s against the local cloud; files in %s (its output: program.log)" % (name, run))
    for text, met in claims:
        print("  %s %s" % ("ok  " if met else "FAIL", text))
    for text in notes:
        print("  --   %s" % text)
    return 0 if claims and all(m for _, m in claims) else 1


def find_viewer(build):
    """The test viewer: of the build given, else of `make demo`'s or `make build`'s (it needs no
    CA: any build's will do; an install build has none)."""
    for folder in (build, os.path.join(ROOT, "build", "demo"), os.path.join(ROOT, "build", "test")):
        path = os.path.join(folder, "tools", "viewer", "viewer")
        if os.access(path, os.X_OK):
            return path
    return None


def run_program_viewer(viewer, run, info, progress, seconds):
    """The test viewer's live view of channel 0 over the P2P path, into live.flv."""
    args = [viewer, "--info", info, "--product", PRODUCT_ID, "--device", DEVICE_NAME,
            "--stun", "127.0.0.1:%d" % STUN_PORT, "--token", VIEWER_TOKEN, "--channel", "0",
            "--live", os.path.join(run, "live.flv"), "--bytes", str(1 << 20), "--seconds", str(seconds)]
    progress.show("viewer: live view over the P2P path")
    return viewer_results(args, run, seconds)[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the build folder (release, local profile)")
    ap.add_argument("--demo", choices=["demo", "ipc"], default="demo")
    ap.add_argument("--program", help="a camera program of one's own, run instead of a demo (see above)")
    ap.add_argument("--fault", choices=list(FAULTS),
                    help="--program: the broker misbehaves so for --fault-seconds, then recovers (see above)")
    ap.add_argument("--fault-seconds", type=int, default=45)
    ap.add_argument("--viewer-seconds", type=int, default=15,
                    help="--program: how long the test viewer watches")
    ap.add_argument("--out", help="run folder (default <build>/demo-run-<demo>)")
    ap.add_argument("--media-seconds", type=int, default=20)
    ap.add_argument("--record-seconds", type=int, default=120,
                    help="longest wait for the event recording to upload its segments")
    args = ap.parse_args()
    if args.fault and not args.program:
        ap.error("--fault goes with --program")
    if not 1 <= args.fault_seconds <= 3600:
        ap.error("--fault-seconds: 1 to 3600")
    # A terminated driver still stops what it started (the finally blocks below).
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))

    build = os.path.abspath(args.build)
    os.environ["EK_BUILD_DIR"] = build
    os.environ["EK_TEST_CA_DIR"] = os.path.join(build, "testca")
    if args.program:
        return run_program(args, build)
    from cloud import netns
    from cloud.broker import Broker, make_identity
    from cloud.file_server import FileServer
    from cloud.ota_cloud import OtaCloud
    from cloud.responder import Responder
    from cloud.template_cloud import TemplateCloud
    from mqtt_probe import broker_host, tls_port

    program = os.path.join(build, "samples", "ekora_" + args.demo, "ekora_" + args.demo)
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is not built")
    run = os.path.abspath(args.out or os.path.join(build, f"demo-run-{args.demo}"))
    for name in ("segments", "live.flv", "demo.log", "cloud.log", "ekora_demo_data", "ekora_ipc_data"):
        p = os.path.join(run, name)
        shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else (os.path.exists(p) and os.unlink(p))
    os.makedirs(os.path.join(run, "segments"), exist_ok=True)
    progress = Progress()
    make_media(build, run, progress, args.media_seconds)

    ident = make_identity(PRODUCT_ID, DEVICE_NAME)
    # Fixed ports of the local profile: in a network namespace of our own they clash with nothing.
    netns.enter_private_network([broker_host(PRODUCT_ID), "localhost", BUCKET_HOST, STUN_HOST])
    # A second loopback address: the resolver answers names (the learned STUN host) only when
    # some address other than 127.0.0.1 is configured.
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)
    write_device_info(os.path.join(run, "device_info.json"), ident)

    claims = []  # (text, met)
    started = []  # processes of ours besides the demo, stopped by pid at the end
    notes = []
    cloud_log = open(os.path.join(run, "cloud.log"), "w")
    broker = Broker([ident], tls_port=tls_port()).start()
    demo = None
    try:
        responder = Responder(broker)
        TemplateCloud(responder, ident)
        responder.serve_time()
        ota = OtaCloud(responder, ident)
        firmware = bytes((i * 7919 + i // 97) % 256 for i in range(200_000))
        with local_cloud(ident, run, started) as (gateway, storage), FileServer() as files:
            fw_url = files.add("/firmware/%s.bin" % FW_VERSION, firmware)
            # Announced after the device's first version report, once it is online.
            if args.demo == "demo":
                ota.announce(fw_url, FW_VERSION, firmware)
            # -k: the demo leaves the machine's clock alone (a network namespace does not isolate
            # time), and without the right to set the clock it could not step it all the same.
            demo_args = ["setpriv", "--bounding-set", "-sys_time", "--", program, "-k", "-d", "./device_info.json"]
            if args.demo == "demo":
                demo_args += ["-c", "./demo_media/demo_media_cfg.ini"]
            demo = subprocess.Popen(demo_args, cwd=run, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            log = LogWatch(demo, os.path.join(run, "demo.log"))
            online = wait(lambda: log.find(r"online time:") or log.ended(), 60, progress,
                          "waiting for the device to come online")
            online = bool(online) and not log.ended()
            claims.append(("online: the device connected to the local broker over TLS-PSK"
                           + (" (cloud time %s ms)" % log.find(r"online time:(\d+)ms")[0].group(1) if online else ""),
                           online))
            if online:
                claims.append(("clock: the machine's clock left as it was (the demo ran with -k)",
                               bool(wait(lambda: log.find(r"system clock left as it is"), 10, progress,
                                         "waiting for the device to come online"))))
                has_cs = not log.find("ek_cs_init error")
                viewer_built = os.access(os.path.join(build, "tools", "viewer", "viewer"), os.X_OK)
                if log.find("ek_avt_init error"):
                    notes.append("viewer: not run, the demo's AV transport did not start")
                elif not viewer_built:
                    notes.append("viewer: not run, tools/viewer is not built")
                else:
                    info = wait(lambda: gateway.p2p_reports, 60, progress, "waiting for the camera's P2P information")
                    if not info:
                        claims.append(("viewer joined: the camera reported no P2P information to the gateway", False))
                    else:
                        res = run_viewer(build, run, info[-1], progress)
                        live = os.path.join(run, "live.flv")
                        joined = res.get("live_open") == "200"
                        claims.append(("viewer joined: over the P2P path (%s)" % res.get("path", "path unknown"), joined))
                        frames_v = ffprobe_frames(live, "v") if os.path.exists(live) else 0
                        frames_a = ffprobe_frames(live, "a") if os.path.exists(live) else 0
                        claims.append(("frames received: %d video and %d audio frames in %s (ffplay %s)" % (
                            frames_v, frames_a, live, live), frames_v > 0))
                        talk = log.find(r"nubra_av_dec_start.* success")
                        heard = [n for n in os.listdir(run) if n.startswith("visitor") and "_recv_stream." in n]
                        size = sum(os.path.getsize(os.path.join(run, n)) for n in heard)
                        claims.append(("talked back: %d bytes of the viewer's audio in %s" % (
                            size, ", ".join(heard) or "no file"), bool(talk) and size > 0))
                if has_cs:
                    # The event script ends, and every event it ran is reported (ekora_ipc reports
                    # none to the application: there its segments are counted instead).
                    events = EVENTS[args.demo]

                    def recorded():
                        if not log.find(r"event test stop"):
                            return False
                        if args.demo == "ipc":
                            return sum(k.endswith(".ts") for k in list(storage.objects)) >= events
                        return len(log.find(r"cloud storage event\[\d+\] result:")) >= events
                    wait(recorded, args.record_seconds, progress,
                         lambda: "event recording: %d objects uploaded" % len(storage.objects))
                    segs = []
                    for key in sorted(storage.objects):
                        if key.endswith(".ts"):
                            dest = os.path.join(run, "segments", key.strip("/").replace("/", "_"))
                            storage.write_object(key, dest)
                            segs.append(dest)
                    reported = log.find(r"cloud storage event\[(\d+)\] result:(\d+)")
                    ok = len(segs) >= events and all(ffprobe_frames(s, "v") > 0 for s in segs)
                    if args.demo == "demo":
                        ok = ok and len(reported) >= events and all(m.group(2) == "0" for m in reported)
                        what = " of %d events (%s)" % (len(reported), ", ".join(
                            "%s %s" % (m.group(1), "reported" if m.group(2) == "0" else "not reported")
                            for m in reported))
                    else:
                        what = " of the built-in event run"
                    claims.append(("segments uploaded: %d MPEG-TS segments%s in %s%s" % (
                        len(segs), what, os.path.join(run, "segments"),
                        ("; play one: ffplay %s" % segs[0]) if segs else ""), ok))
                else:
                    claims.append(("segments uploaded: cloud storage did not start (ek_cs_init error)", False))
                if args.demo == "ipc":
                    notes.append("firmware: ekora_ipc takes no firmware updates")
                    state = None
                else:
                    state = wait(lambda: [p for p in ota.progress() if p[1] in ("done", "fail")], 90, progress,
                                 lambda: "firmware: %s" % (ota.progress()[-1][1] if ota.progress() else "announced"))
                    fetched = log.find(r"firmware file:(\S+),len:(\d+)")
                    ok = bool(state) and state[0][1] == "done" and bool(fetched) and \
                        int(fetched[0].group(2)) == len(firmware)
                    # Once installed the device goes on reporting the version it started with (it runs
                    # that one until it restarts), and does not fetch the firmware it handed over again.
                    def reported_after_done():
                        done_at = [p[0] for p in ota.progress() if p[1] == "done"][:1]
                        return done_at and [doc["report"]["version"] for t, doc in list(ota.reports)
                                            if doc.get("type") == "report_version" and t > done_at[0]]
                    running = wait(lambda: (reported_after_done() or [None])[0] == ota.versions()[0], 60, progress,
                                   "firmware: waiting for the next report of the running version")
                    downloads = sum(1 for m, path, _h in list(files.requests)
                                    if m == "GET" and path.startswith("/firmware/"))
                    ok = ok and bool(running) and downloads == 1
                    firmware_claim = len(claims)
                    claims.append(("firmware fetched and checked: %s (%d bytes, MD5 %s) reported %s; "
                                   "then reports %s until it restarts (%d download%s)" % (
                                       FW_VERSION, len(firmware), hashlib.md5(firmware).hexdigest(),
                                       state[0][1] if state else "nothing", ota.versions()[-1] if ota.versions() else "-",
                                       downloads, "" if downloads == 1 else "s"), ok))
            progress.show("stopping the demo")
            rc = stop_process(demo)
            log.close()
            if rc != 0:
                notes.append("the demo ended with status %d" % rc)
            if args.demo == "demo" and online:
                # No partial download is left behind once the update is done.
                fw_dir = os.path.join(run, "ekora_demo_data", "firmware")
                left = sorted(n for n in os.listdir(fw_dir) if not n.endswith(".bin")) if os.path.isdir(fw_dir) else []
                if left:
                    text, _met = claims[firmware_claim]
                    claims[firmware_claim] = (text + "; left in %s: %s" % (fw_dir, ", ".join(left)), False)
    finally:
        if demo is not None and demo.poll() is None:
            demo.kill()
            demo.wait()
        for p in started:
            stop_process(p, signal.SIGTERM, timeout=10)
        broker.kill()
        cloud_log.write(broker.log_text())
        broker.close()
        cloud_log.close()
        progress.done()

    print("ekora_%s against the local cloud; files in %s" % (args.demo, run))
    for text, met in claims:
        print("  %s %s" % ("ok  " if met else "FAIL", text))
    for text in notes:
        print("  --   %s" % text)
    return 0 if claims and all(m for _, m in claims) else 1


if __name__ == "__main__":
    sys.exit(main())
