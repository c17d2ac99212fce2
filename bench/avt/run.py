#!/usr/bin/python3
"""Live view on the LAN path: the SDK beside the floor, on the same 1080p H.264 + AAC frames
(4 Mbit/s, 2 s GOP, already framed), to 1, 4 and 32 viewers, each side in its own process, the
viewers in a child process of it (their threads and buffers are not counted).

The floor serves the same FLV bytes, packed beforehand, by itself: per viewer one copy into an
HTTP chunk, the stream cipher over it and one send(). It is what any server of this stream does
at least, so SDK / floor is what the SDK costs above the copy, the cipher and the socket.

Stage 1, ROUNDS rounds, the two sides alternating (which goes first alternates too): CPU per
source frame of the serving side (the push loop's own time taken off), latency from the push to
the picture's arrival (median, 99th percentile), resident memory per added viewer ((32 - 1) / 31)
against the viewer's frame ring (512 KiB). Quartiles over the rounds of the ratios.

Stage 2, THIN_ROUNDS runs for each receive buffer of the thin viewer (16 KiB, 64 KiB and the
kernel's default, which alone holds seconds of such a link): one viewer reads at 64 KiB/s (an
eighth of the stream's rate) beside one that keeps up. Printed over all its pictures: their age from the push to their arrival,
against the 2 s goal; what the camera held for it (FLV bytes written to its ring, less those
shed, less those off the camera's socket), against its ring plus the viewer socket's not-sent mark;
gaps that did not end at a key frame (must be 0); the fat viewer must get every picture. The
thin viewer's FLV is saved and read back with ffprobe and decoded with ffmpeg.

    /usr/bin/python3 bench/avt/run.py [build dir, default build/bench] [--before BUILD_DIR]
                                      [--rounds N] [--cpus A-B --viewer-cpus C-D] [--stages 1,2,3,4]

Stage 3: the same thin and fat viewers over the reliable-UDP transport (bench_avt_trel), through a
link of a set rate and queue. Stage 4: time to first frame, the key frame served on request,
against waiting for the encoder's next one.

--before: a build of other code (for example the commit before a change) runs stage 2 once too.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import bench_support as bs  # noqa: E402

FPS = 25
RING_KIB = 2 * 256  # the benchmark's max_frame_size is 256 KiB
SEND_BUFFER_KIB = 16  # the viewer socket's mark of bytes not sent (TCP_NOTSENT_LOWAT)
THIN_KIB_S = 64


def media(d, seconds):
    v, a = os.path.join(d, "hd.h264"), os.path.join(d, "hd.aac")
    bs.run([bs.FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate={FPS}",
            "-t", str(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
            "-maxrate", "4M", "-bufsize", "4M", "-bf", "0", "-g", str(2 * FPS), "-keyint_min", str(2 * FPS),
            "-sc_threshold", "0", "-x264-params", "repeat-headers=1", "-bsf:v", "h264_metadata=aud=insert",
            "-f", "h264", v])
    bs.run([bs.FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", str(seconds), "-ac", "1", "-c:a", "aac", "-b:a", "64k", "-f", "adts", a])
    return v, a


def run(bench, v, a, env, opts, *extra):
    cmd = [bench, "--video", v, "--audio", a, "--rate", "48000", "--fps", str(FPS), *map(str, extra)]
    if opts.viewer_cpus:
        cmd += ["--viewer-cpus", opts.viewer_cpus]
    if opts.cpus:
        cmd = ["taskset", "-c", opts.cpus] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=900,
                         env=dict(os.environ, **env) if env else None)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {out.stderr[-2000:]}")
    res = {"thin_age_ms": []}
    for line in out.stdout.splitlines():
        k, sep, val = line.partition("=")
        if not sep:
            continue
        if k == "thin_age_ms":
            res[k].append(float(val))
        else:
            res[k] = float(val)
    return res


def quartiles(xs):
    if len(xs) == 1:
        return xs * 3
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q


def q_text(xs, digits=2):
    return "/".join(f"{x:.{digits}f}" for x in quartiles(xs))


def thin(bench, v, a, opts, d, name, rounds, window=16384):
    ages, held_p50, held_max, gaps, faults = [], [], [], 0, []
    for r in range(rounds):
        flv = os.path.join(d, f"thin-{name}-{r}.flv")
        t = run(bench, v, a, None, opts, "--mode", "sdk", "--viewers", 2, "--seconds", opts.thin_seconds,
                "--throttle", THIN_KIB_S, "--window", window, "--save", flv)
        if t["viewers_complete"] != 1:
            faults.append("the fat viewer lost pictures")
        ages += t["thin_age_ms"]
        held_p50.append(t["thin_held_kb_p50"])
        held_max.append(t["thin_held_kb_max"])
        gaps += int(t["thin_bad_gaps"])
        streams = bs.run([bs.FFPROBE, "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                          flv]).stdout.split()
        if sorted(streams) != ["aac", "h264"]:
            faults.append(f"ffprobe finds {streams}")
        if not bs.decodes(flv):
            faults.append("ffmpeg does not decode it without errors")
    ages_s = sorted(x / 1000 for x in ages)
    bound = RING_KIB + SEND_BUFFER_KIB
    print(f"  {name}: {len(ages)} pictures seen of {rounds} x {opts.thin_seconds * FPS}; age push to arrival "
          f"quartiles {q_text([x / 2 for x in ages_s])}, 90th percentile "
          f"{ages_s[int(0.9 * (len(ages_s) - 1))] / 2:.2f}, max {ages_s[-1] / 2:.2f} of 2 s "
          f"({q_text(ages_s)} s, max {ages_s[-1]:.2f} s); held for it: median "
          f"{statistics.median(held_p50) / bound:.2f}, max {max(held_max) / bound:.2f} of its ring plus not-sent "
          f"mark ({bound} KiB); gaps not ending at a key frame: {gaps}; its stream read back: "
          f"{'; '.join(sorted(set(faults))) or 'ok'}", flush=True)
    return gaps + len(faults)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build/bench")
    ap.add_argument("--before")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--thin-rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--thin-seconds", type=int, default=20)
    ap.add_argument("--cpus")
    ap.add_argument("--viewer-cpus")
    ap.add_argument("--stages", default="1,2,3,4", help="which stages to run, for example 3")
    opts = ap.parse_args()
    stages = {int(x) for x in opts.stages.split(",")}
    bench = os.path.join(opts.build, "bench", "avt", "bench_avt")
    with tempfile.TemporaryDirectory(prefix="bench-avt-") as d:
        v, a = media(d, max(opts.seconds, opts.thin_seconds))
        print(f"input: 1080p H.264 at 4 Mbit/s, 2 s GOP, AAC 64 kbit/s; stage 1 {opts.seconds} s per run, "
              f"{opts.rounds} rounds, SDK and floor alternating", flush=True)
        ratios = {k: [] for k in ("cpu1", "cpu4", "cpu32", "lat50_1", "lat99_1", "lat50_4", "lat99_4",
                                  "scale4", "scale32")}
        mem = {"sdk": [], "floor": []}
        for rnd in range(opts.rounds if 1 in stages else 0):
            got = {}
            for n in (1, 4, 32):
                order = ("sdk", "floor") if rnd % 2 == 0 else ("floor", "sdk")
                for mode in order:
                    got[mode, n] = r = run(bench, v, a, None, opts, "--mode", mode, "--viewers", n, "--seconds",
                                           opts.seconds)
                    assert r["viewers_complete"] == n, (mode, n, r)
                    assert r["refused"] == 0, (mode, n, r)
                s, f = got["sdk", n], got["floor", n]
                ratios[f"cpu{n}"].append(s["cpu_us_per_frame"] / f["cpu_us_per_frame"])
                if n in (1, 4):
                    ratios[f"lat50_{n}"].append(s["lat_p50_ms"] / f["lat_p50_ms"])
                    ratios[f"lat99_{n}"].append(s["lat_p99_ms"] / f["lat_p99_ms"])
            for n in (4, 32):
                ratios[f"scale{n}"].append(got["sdk", n]["cpu_us_per_frame"] / got["sdk", 1]["cpu_us_per_frame"])
            for mode in mem:
                mem[mode].append((got[mode, 32]["rss_kb_delta"] - got[mode, 1]["rss_kb_delta"]) / 31 / RING_KIB)
            print(f"[{bs.stamp()}] round {rnd + 1}: CPU per frame SDK / floor {ratios['cpu1'][-1]:.2f} (1 viewer), "
                  f"{ratios['cpu4'][-1]:.2f} (4), {ratios['cpu32'][-1]:.2f} (32)", flush=True)
        if 1 in stages:
            stage1_report(ratios, mem)
        gaps = 0
        if 2 in stages:
            print(f"stage 2: a viewer reading {THIN_KIB_S} KiB/s beside one that keeps up", flush=True)
            for window, label in ((16384, "16 KiB"), (65536, "64 KiB"), (0, "the kernel's default")):
                gaps += thin(bench, v, a, opts, d, f"receive buffer {label}", opts.thin_rounds, window)
        trel = os.path.join(opts.build, "bench", "avt", "bench_avt_trel")
        if 3 in stages and os.access(trel, os.X_OK):
            gaps += stage3(trel, v, a, opts)
        if 4 in stages:
            stage4(bench, v, a, opts)
        if opts.before:
            thin(os.path.join(opts.before, "bench", "avt", "bench_avt"), v, a, opts, d, "before", 1)
        return 1 if gaps else 0


def stage1_report(ratios, mem):
    print("stage 1, quartiles over the rounds (SDK / floor unless said):")
    for n in (1, 4, 32):
        print(f"  CPU per frame, {n:2d} viewers: {q_text(ratios[f'cpu{n}'])}")
    for n in (1, 4):
        print(f"  latency push to arrival, {n} viewers: median {q_text(ratios[f'lat50_{n}'])}, "
              f"99th percentile {q_text(ratios[f'lat99_{n}'])}")
    print(f"  CPU per frame of the SDK with 4 and 32 viewers against 1: {q_text(ratios['scale4'])}, "
          f"{q_text(ratios['scale32'])}")
    print(f"  memory per added viewer against its {RING_KIB} KiB ring: SDK {q_text(mem['sdk'])}, "
          f"floor {q_text(mem['floor'])}")


def stage3(trel, v, a, opts):
    print("stage 3: over the reliable-UDP transport (bench_avt_trel: the camera server and a frame ring on a "
          "loopback peer connection, through a link of a set rate)", flush=True)
    cases = ((0, 0, None, "a link without limit"),
             (THIN_KIB_S, 256, None, f"{THIN_KIB_S} KiB/s, a 256 KiB link queue"),
             (THIN_KIB_S, 256, {"BENCH_NO_QUEUE": "1"},
              f"{THIN_KIB_S} KiB/s, a 256 KiB link queue, the ring not counted nor shed (as before)"),
             (THIN_KIB_S, 32, None, f"{THIN_KIB_S} KiB/s, a 32 KiB link queue"))
    bad = 0
    for link, queue, env, label in cases:
        ages, pics, gaps, held = [], [], 0, []
        for r in range(3):
            t = run(trel, v, a, env, opts, "--seconds", opts.thin_seconds, "--link", link, "--queue",
                    queue or 16)
            ages += t["thin_age_ms"]
            pics.append(t["thin_pictures"] / t["video_frames"])
            gaps += int(t["thin_bad_gaps"])
            held.append(t["thin_held_kb_max"])
        ages_s = [x / 1000 for x in ages] or [float("nan")]
        print(f"  {label}: pictures seen {q_text(pics)} of those pushed; age quartiles {q_text(ages_s)} s, "
              f"max {max(ages_s):.2f} s; held for it at most {max(held) / RING_KIB:.2f} of its ring; gaps "
              f"not ending at a key frame: {gaps}", flush=True)
        if env is None:  # the ring left unshed shows how it was: its gaps are expected
            bad += gaps
    return bad


def stage4(bench, v, a, opts):
    req = run(bench, v, a, None, opts, "--mode", "sdk", "--seconds", 8, "--ttff", 10, "--join", "request")
    gop = run(bench, v, a, None, opts, "--mode", "sdk", "--seconds", 8, "--ttff", 10, "--join", "gop")
    print(f"stage 4: time to first frame (10 viewers joining in turn), key frame on request: median "
          f"{req['ttff_p50_ms'] / gop['ttff_p50_ms']:.3f}, worst {req['ttff_max_ms'] / gop['ttff_max_ms']:.3f} of "
          f"waiting for the encoder's next key frame; median {req['ttff_p50_ms'] / 100:.2f}, worst "
          f"{req['ttff_max_ms'] / 100:.2f} of the 100 ms goal", flush=True)


if __name__ == "__main__":
    sys.exit(main())
