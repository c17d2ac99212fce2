#!/usr/bin/python3
"""What a running camera costs: ekora_demo (release build of the local profile, every library and
dependency linked in) online against the local cloud of samples/demo_run.py, in three states one
after the other, ROUNDS runs:

  idle        online, no viewer, nothing recorded
  viewer      one live viewer over the P2P path (tools/viewer, live view of channel 0 only)
  recording   events recorded on two channels at once and uploaded to the object storage

Per state, over SECONDS of it: resident memory (VmRSS sampled every 100 ms: median and most),
the SDK's threads, and wake-ups per second (voluntary and involuntary context switches, summed
over threads, a thread's count taken at its last sample) of the SDK's threads and, apart, of the
demo's own (its main thread and the named ones that read media files and push frames). Printed as
quartiles over the rounds; the run fails when the demo was not online throughout, the viewer got
no frames, an event was not reported stored, or the demo did not end with status 0.

    /usr/bin/python3 bench/footprint/running.py [BUILD_DIR, default build/bench] [--rounds N]
                                                [--seconds S]

Needs root for a network namespace of its own (as make demo does); binds nothing outside it.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "samples"))
import demo_run as dr  # noqa: E402  (the local cloud and its helpers)
from wakeups import APP_THREADS  # noqa: E402  (the demo's own threads)

EVENTS = (21, 22)  # on channels 1 and 2


def status_of(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
    except OSError:
        pass
    return out


class Sampler:
    """Resident memory, threads and context switches of one process, every 100 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (monotonic s, rss KiB, SDK threads, SDK switches so far, app switches so far)
        self.switches = {}  # tid -> (the SDK's?, its count at its last sample)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            st = status_of(f"/proc/{self.pid}/status")
            if not st:
                return
            try:
                tids = os.listdir(f"/proc/{self.pid}/task")
            except OSError:
                return
            sdk_threads = 0
            for tid in tids:
                t = status_of(f"/proc/{self.pid}/task/{tid}/status")
                if t:
                    # The demo's own threads read the media files and push frames whatever the SDK does.
                    sdk = tid != str(self.pid) and t["Name"] not in APP_THREADS
                    sdk_threads += sdk
                    self.switches[tid] = (sdk, int(t["voluntary_ctxt_switches"]) +
                                          int(t["nonvoluntary_ctxt_switches"]))
            self.samples.append((time.monotonic(), int(st["VmRSS"].split()[0]), sdk_threads,
                                 sum(n for sdk, n in self.switches.values() if sdk),
                                 sum(n for sdk, n in self.switches.values() if not sdk)))
            self.stop.wait(0.1)  # the sampling period

    def window(self, a, b):
        """(median RSS KiB, most RSS KiB, most SDK threads, SDK wake-ups/s, the demo's wake-ups/s) of
        the samples in [a, b]."""
        s = [x for x in self.samples if a <= x[0] <= b]
        if len(s) < 2:
            raise RuntimeError("no samples in the window")
        rss = [x[1] for x in s]
        span = s[-1][0] - s[0][0]
        return (statistics.median(rss), max(rss), max(x[2] for x in s), (s[-1][3] - s[0][3]) / span,
                (s[-1][4] - s[0][4]) / span)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)


def media_dir(run, build, progress, script):
    """The demo media, with an event script of our own (the demo reads ./demo_media/...)."""
    dr.make_media(build, run, progress, 20)
    link = os.path.join(run, "demo_media")
    entry = os.path.realpath(link)
    os.unlink(link)
    os.makedirs(link)
    for name in os.listdir(entry):
        if name != "event_test_script.txt":
            os.symlink(os.path.join(entry, name), os.path.join(link, name))
    with open(os.path.join(link, "event_test_script.txt"), "w") as f:
        f.write(script)


def one_round(build, run, seconds, progress):
    from cloud.broker import Broker, make_identity
    from cloud.responder import Responder
    from cloud.template_cloud import TemplateCloud
    from mqtt_probe import tls_port

    # The events start once idle and viewer are measured: long enough for both on a busy machine;
    # that they did not start early is checked.
    wait_s = 2 * seconds + 90
    script = "sleep,%d\n%s\nsleep,%d\n%s\nend\n" % (
        wait_s, "\n".join("start,%d,%d" % (e, c) for c, e in enumerate(EVENTS, 1)), seconds + 4,
        "\n".join("stop,%d,%d" % (e, c) for c, e in enumerate(EVENTS, 1)))
    media_dir(run, build, progress, script)
    ident = make_identity(dr.PRODUCT_ID, dr.DEVICE_NAME)
    dr.write_device_info(os.path.join(run, "device_info.json"), ident)
    broker = Broker([ident], tls_port=tls_port()).start()
    started, demo, sampler, got = [], None, None, {}
    try:
        responder = Responder(broker)
        TemplateCloud(responder, ident)
        responder.serve_time()
        with dr.local_cloud(ident, run, started) as (gateway, storage):
            program = os.path.join(build, "samples", "ekora_demo", "ekora_demo")
            demo = subprocess.Popen(["setpriv", "--bounding-set", "-sys_time", "--", program, "-k", "-d",
                                     "./device_info.json"], cwd=run, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            log = dr.LogWatch(demo, os.path.join(run, "demo.log"))
            if not dr.wait(lambda: log.find(r"online time:") or log.ended(), 60, progress, "coming online") \
                    or log.ended():
                raise RuntimeError("the demo did not come online")
            sampler = Sampler(demo.pid)
            info = dr.wait(lambda: gateway.p2p_reports, 60, progress, "waiting for the P2P information")
            if not info:
                raise RuntimeError("no P2P information reported")
            # Idle: what start-up left running has settled once the P2P information is out.
            dr.wait(lambda: False, 5, progress, "settling")
            a = time.monotonic()
            dr.wait(lambda: False, seconds, progress, "idle")
            got["idle"] = sampler.window(a, time.monotonic())

            viewer = [os.path.join(build, "tools", "viewer", "viewer"), "--info", info[-1], "--product",
                      dr.PRODUCT_ID, "--device", dr.DEVICE_NAME, "--stun", "127.0.0.1:%d" % dr.STUN_PORT,
                      "--token", dr.VIEWER_TOKEN, "--channel", "0", "--live", os.path.join(run, "live.flv"),
                      "--bytes", str(1 << 30), "--seconds", str(seconds + 10)]
            with open(os.path.join(run, "viewer.log"), "w") as err:
                v = subprocess.Popen(viewer, stdout=subprocess.PIPE, stderr=err, text=True)
                started.append(v)
                live = os.path.join(run, "live.flv")
                if not dr.wait(lambda: os.path.exists(live) and os.path.getsize(live) > 0 or v.poll() is not None,
                               30, progress, "viewer joining") or v.poll() is not None:
                    raise RuntimeError("the viewer got nothing")
                dr.wait(lambda: False, 2, progress, "viewer")
                a = time.monotonic()
                dr.wait(lambda: False, seconds, progress, "viewer")
                got["viewer"] = sampler.window(a, time.monotonic())
                v.wait(timeout=120)
            if dr.ffprobe_frames(live, "v") == 0:
                raise RuntimeError("the viewer's stream holds no video")
            if log.find(r"event\(%d\) start" % EVENTS[0]):
                raise RuntimeError("the events started before idle and viewer were measured")

            if not dr.wait(lambda: log.find(r"event\(%d\) start" % EVENTS[-1]), wait_s + 60, progress,
                           "waiting for the events"):
                raise RuntimeError("the events did not start")
            dr.wait(lambda: False, 2, progress, "recording")
            a = time.monotonic()
            dr.wait(lambda: False, seconds, progress, "recording")
            got["recording"] = sampler.window(a, time.monotonic())
            done = dr.wait(lambda: len(log.find(r"cloud storage event\[\d+\] result:")) >= len(EVENTS), 120,
                           progress, "waiting for the events' reports")
            results = [m.group(1) for m in log.find(r"cloud storage event\[\d+\] result:(\d+)")]
            if not done or any(r != "0" for r in results):
                raise RuntimeError("events reported: %s" % results)
            if log.find(r"device_offline\(\d+\): offline"):
                raise RuntimeError("the demo went offline during the run")
            sampler.close()
            rc = dr.stop_process(demo)
            log.close()
            if rc != 0:
                raise RuntimeError("the demo ended with status %d" % rc)
    finally:
        if sampler:
            sampler.close()
        if demo is not None and demo.poll() is None:
            demo.kill()
            demo.wait()
        for p in started:
            dr.stop_process(p, signal.SIGTERM, timeout=10)
        broker.kill()
        broker.close()
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build/bench")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=15)
    opts = ap.parse_args()
    build = os.path.abspath(opts.build)
    os.environ["EK_BUILD_DIR"] = build
    os.environ["EK_TEST_CA_DIR"] = os.path.join(build, "testca")
    for tool in ("samples/ekora_demo/ekora_demo", "tools/viewer/viewer"):
        if not os.access(os.path.join(build, tool), os.X_OK):
            sys.exit(f"{tool} is not built in {build}")
    progress = dr.Progress()
    from cloud import netns
    from mqtt_probe import broker_host
    netns.enter_private_network([broker_host(dr.PRODUCT_ID), "localhost", dr.BUCKET_HOST, dr.STUN_HOST])
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)
    rounds = []
    with tempfile.TemporaryDirectory(prefix="bench-footprint-") as d:
        for r in range(opts.rounds):
            run = os.path.join(d, "run-%d" % r)
            os.makedirs(run)
            rounds.append(one_round(build, run, opts.seconds, progress))
            shutil.rmtree(run, ignore_errors=True)
    progress.done()

    def q(xs, digits=1):
        xs = sorted(xs)
        qs = xs * 3 if len(xs) == 1 else statistics.quantiles(xs, n=4, method="inclusive")
        return "/".join(f"{x:.{digits}f}" for x in qs)

    print(f"ekora_demo ({os.path.join(build, 'samples', 'ekora_demo', 'ekora_demo')}), {opts.rounds} rounds of "
          f"{opts.seconds} s per state; quartiles over the rounds")
    print("| state | resident MiB, median | resident MiB, most | the SDK's threads | their wake-ups per second "
          "| the demo's own threads' wake-ups per second |")
    print("|---|---|---|---|---|---|")
    for state in ("idle", "viewer", "recording"):
        w = [r[state] for r in rounds]
        print(f"| {state} | {q([x[0] / 1024 for x in w])} | {q([x[1] / 1024 for x in w])} | "
              f"{q([x[2] for x in w], 0)} | {q([x[3] for x in w])} | {q([x[4] for x in w])} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
