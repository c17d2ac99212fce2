#!/usr/bin/python3
"""Wake-ups of an idle SDK: ekora_demo online against the local cloud, no viewer, no event.

    bench/footprint/wakeups.py --build BUILD [--reference BUILD] [--runs N] [--window S]

BUILD (and the reference) is a release build of the local profile with the demos (make demo's
build/demo). The local cloud of tests/cloud runs in a private network namespace, as
samples/demo_run.py sets it up (broker with the data template, time and firmware responder,
gateway, object storage, STUN/relay agent); the demo's event script only ends (no recording)
and its INI file names channel 0 alone. Each run starts the demo, waits until it is online, has
reported its P2P information and started cloud recording, lets its start-up requests settle
(--settle seconds), then reads every thread's context switches (voluntary and not, from
/proc/PID/task/TID/status) at both ends of a window of --window seconds: each switch is a
wake-up of that thread. It prints per thread and in total the wake-ups per second, the
application's own threads (the main thread and those the demo names) apart from the SDK's.
With --reference the two builds run alternately, --runs times each, and the quartiles of the
ratios of their SDK totals (build / reference) close the output.

A run counts only when the demo was online throughout (no offline callback, still running at
the end), the threads at the end of the window are those of its start (none came or went) and
every SDK thread of an online device with cloud recording was among them; otherwise the bench
fails. The goal (--goal, wake-ups per second of the SDK's threads) is
reported, met or not.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "samples"))
import demo_run as dr  # noqa: E402  (also puts tests/ and tests/integration on the path)

# Threads of ekora_demo itself (samples/ekora_demo names them; the kernel keeps 15 characters of a
# name); the main thread is the process.
APP_THREADS = tuple(n[:15] for n in ("cs_event_proc", "cs_file_stream_proc", "av_file_stream_proc"))
# Threads the SDK runs once online with cloud recording: a run without one of them measured
# something else.
SDK_THREADS = tuple(n[:15] for n in ("iot_event_loop", "http_msg_proc", "mqtt_msg_proc", "mqtt_yield_thread",
                                     "p2p_monitor", "QuarnP2PModule", "cs_msg_comm_thr", "cs_upload_thr_0"))


def thread_switches(pid):
    """{tid: (name, switches, voluntary)} of the process' threads now."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "comm")) as f:
                name = f.read().strip()
            vol = nonvol = None
            with open(os.path.join(base, tid, "status")) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        nonvol = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended while read: the comparison of both ends tells it
        out[int(tid)] = (name, vol + nonvol, vol)
    return out


def one_channel_media(entry, dest):
    """demo_media/ of a run: the made media linked, an INI file of channel 0 only and an event
    script that only ends."""
    os.makedirs(dest)
    for name in os.listdir(entry):
        if name not in ("demo_media_cfg.ini", "event_test_script.txt"):
            os.symlink(os.path.join(entry, name), os.path.join(dest, name))
    with open(os.path.join(entry, "demo_media_cfg.ini")) as f:
        text = f.read()
    keep, on = [], True
    for line in text.splitlines():
        m = re.match(r"\[chn(\d+)_", line)
        if m:
            on = m.group(1) == "0"
        if on or not line.strip():
            keep.append(line)
    with open(os.path.join(dest, "demo_media_cfg.ini"), "w") as f:
        f.write("\n".join(keep) + "\n")
    with open(os.path.join(dest, "event_test_script.txt"), "w") as f:
        f.write("end\n")


def run_once(program, run, media, gateway, ident, progress, settle, window):
    """One run of program in the folder run: {"threads": [(tid, name, per_s, vol_per_s, app)],
    "problems": [...]}."""
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(run)
    one_channel_media(media, os.path.join(run, "demo_media"))
    dr.write_device_info(os.path.join(run, "device_info.json"), ident)
    reports_before = len(gateway.p2p_reports)
    args = ["setpriv", "--bounding-set", "-sys_time", "--", program, "-k", "-d", "./device_info.json",
            "-c", "./demo_media/demo_media_cfg.ini"]
    proc = subprocess.Popen(args, cwd=run, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    log = dr.LogWatch(proc, os.path.join(run, "demo.log"))
    problems = []
    result = {"threads": [], "problems": problems}
    try:
        ready = dr.wait(lambda: log.ended() or (log.find(r"online time:") and len(gateway.p2p_reports) > reports_before
                                                  and log.find(r"nubra_cs_file_stream_init success")),
                        90, progress, "waiting for the demo to come online")
        if not ready or log.ended():
            problems.append("the demo did not come online (P2P information, cloud recording) within 90 s")
            return result
        deadline = time.monotonic() + settle
        dr.wait(lambda: time.monotonic() >= deadline or log.ended(), settle + 5, progress,
                "online; letting the start-up requests settle")
        offline_before = len(log.find(r"offline \d"))
        start = thread_switches(proc.pid)
        t0 = time.monotonic()
        deadline = t0 + window
        dr.wait(lambda: time.monotonic() >= deadline or log.ended(), window + 5, progress,
                "counting wake-ups for %d s" % window)
        end = thread_switches(proc.pid) if proc.poll() is None else {}
        seconds = time.monotonic() - t0
        if proc.poll() is not None:
            problems.append("the demo ended during the window")
        if len(log.find(r"offline \d")) != offline_before:
            problems.append("the demo went offline during the window")
        if set(start) != set(end):
            problems.append("threads came or went during the window: %s" % sorted(set(start) ^ set(end)))
        missing = [n for n in SDK_THREADS if n not in {v[0] for v in end.values()}]
        if missing:
            problems.append("SDK threads not running: %s" % ", ".join(missing))
        for tid in sorted(set(start) & set(end)):
            name = end[tid][0]
            app = tid == proc.pid or name in APP_THREADS
            result["threads"].append((tid, name, (end[tid][1] - start[tid][1]) / seconds,
                                      (end[tid][2] - start[tid][2]) / seconds, app))
        return result
    finally:
        if proc.poll() is None:
            dr.stop_process(proc)
        log.close()


def sdk_total(res):
    return sum(t[2] for t in res["threads"] if not t[4])


def print_run(label, res):
    print("%s:" % label)
    print("  %-22s %8s %10s %10s" % ("thread", "tid", "wakeups/s", "voluntary"))
    for tid, name, per_s, vol, app in sorted(res["threads"], key=lambda t: (t[4], -t[2])):
        print("  %-22s %8d %10.1f %10.1f%s" % (name, tid, per_s, vol, "  (application)" if app else ""))
    sdk = [t for t in res["threads"] if not t[4]]
    app = [t for t in res["threads"] if t[4]]
    print("  SDK: %.1f wake-ups/s in %d threads (voluntary %.1f); application: %.1f in %d threads" % (
        sdk_total(res), len(sdk), sum(t[3] for t in sdk), sum(t[2] for t in app), len(app)))
    for p in res["problems"]:
        print("  FAIL %s" % p)


def quartiles(values):
    if len(values) == 1:
        return values * 3
    q = statistics.quantiles(values, n=4, method="inclusive")
    return [q[0], statistics.median(values), q[2]]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="release build of the local profile with the demos")
    ap.add_argument("--reference", help="a second such build, run alternately with --build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--window", type=int, default=20, help="seconds counted")
    ap.add_argument("--settle", type=int, default=10, help="seconds online before the window")
    ap.add_argument("--goal", type=float, default=20.0, help="wake-ups per second of the SDK's threads")
    ap.add_argument("--out", help="run folders (default: a temporary folder, removed after)")
    args = ap.parse_args()
    if not 1 <= args.runs <= 50 or not 5 <= args.window <= 600 or not 0 <= args.settle <= 600:
        ap.error("--runs 1 to 50, --window 5 to 600, --settle 0 to 600")
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))

    builds = [("build", os.path.abspath(args.build))]
    if args.reference:
        builds.append(("reference", os.path.abspath(args.reference)))
    for label, b in builds:
        if not os.access(os.path.join(b, "samples", "ekora_demo", "ekora_demo"), os.X_OK):
            sys.exit("%s: samples/ekora_demo/ekora_demo is not built" % b)
    # Both builds talk to the same stand-in cloud, whose certificate the first build's test CA
    # signed: the reference must trust that CA (copy testca/ into it before configuring it).
    build = builds[0][1]
    cas = set()
    for _label, b in builds:
        with open(os.path.join(b, "testca", "ca.pem"), "rb") as f:
            cas.add(f.read())
    if len(cas) != 1:
        sys.exit("the builds trust different test CAs: copy %s/testca into the reference before configuring it" % build)
    os.environ["EK_BUILD_DIR"] = build
    os.environ["EK_TEST_CA_DIR"] = os.path.join(build, "testca")
    from cloud import netns
    from cloud.broker import Broker, make_identity
    from cloud.ota_cloud import OtaCloud
    from cloud.responder import Responder
    from cloud.template_cloud import TemplateCloud
    from mqtt_probe import broker_host, tls_port

    out = os.path.abspath(args.out) if args.out else tempfile.mkdtemp(prefix="ek-wakeups-")
    progress = dr.Progress()
    # The media are made (or found) in the first build's cache, once.
    media_dir = os.path.join(out, "media-link")
    os.makedirs(media_dir, exist_ok=True)
    dr.make_media(build, media_dir, progress, 20)
    media = os.path.realpath(os.path.join(media_dir, "demo_media"))

    ident = make_identity(dr.PRODUCT_ID, dr.DEVICE_NAME)
    netns.enter_private_network([broker_host(dr.PRODUCT_ID), "localhost", dr.BUCKET_HOST, dr.STUN_HOST])
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)
    broker = Broker([ident], tls_port=tls_port()).start()
    started = []  # the STUN agent, stopped by its pid at the end
    results = {label: [] for label, _ in builds}
    try:
        responder = Responder(broker)
        TemplateCloud(responder, ident)
        responder.serve_time()
        OtaCloud(responder, ident)  # answers the version reports; no firmware is announced
        with dr.local_cloud(ident, out, started) as (gateway, _storage):
            for i in range(args.runs):
                # Alternately, so that a change of the machine's load falls on both sides.
                order = builds if i % 2 == 0 else builds[::-1]
                for label, b in order:
                    program = os.path.join(b, "samples", "ekora_demo", "ekora_demo")
                    res = run_once(program, os.path.join(out, "%s-%d" % (label, i)), media, gateway, ident,
                                   progress, args.settle, args.window)
                    progress.done()
                    print_run("%s run %d (%s)" % (label, i + 1, b), res)
                    sys.stdout.flush()
                    results[label].append(res)
    finally:
        for p in started:
            dr.stop_process(p, signal.SIGTERM, timeout=10)
        broker.kill()
        broker.close()
        progress.done()
        if not args.out:
            shutil.rmtree(out, ignore_errors=True)

    ok = True
    print()
    for label, b in builds:
        runs = results[label]
        ok = ok and all(not r["problems"] and r["threads"] for r in runs)
        totals = [sdk_total(r) for r in runs if not r["problems"]]
        if not totals:
            print("%s: no run counted" % label)
            continue
        q = quartiles(totals)
        print("%s (%s): SDK wake-ups/s over %d runs: quartiles %.1f %.1f %.1f; goal <= %.0f/s %s" % (
            label, b, len(totals), q[0], q[1], q[2], args.goal, "met" if max(totals) <= args.goal else "NOT met"))
    if args.reference:
        pairs = [(sdk_total(a), sdk_total(r)) for a, r in zip(results["build"], results["reference"])
                 if not a["problems"] and not r["problems"] and sdk_total(r) > 0]
        if pairs:
            q = quartiles([a / r for a, r in pairs])
            print("ratio build/reference of the SDK's wake-ups/s over %d pairs: quartiles %.3f %.3f %.3f" % (
                len(pairs), q[0], q[1], q[2]))
    if not ok:
        print("FAIL: a run did not count (see above)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
