"""What the benchmarks in bench/ share: input media, runs of each side taking turns, callgrind
instruction counts inside named functions, quartiles of ratios, and the readers that check the
output a side saved.

Every side (ours, the floor, ffmpeg's muxer through bench/mux_ref) is a program that gets its
frames or packets in memory before anything is measured, and counts only its packing: on the
thread's CPU clock (least of a few passes in one run) and, for callgrind, inside functions named
ek_bench_* (toggled collection), so neither start-up, nor reading, nor the harness is counted.
"""
import argparse
import os
import re
import sys
import statistics
import subprocess
import tempfile
import time

FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def pinned(cmd, cpus):
    """The command on the given cores (taskset -c), or as it is."""
    return ["taskset", "-c", cpus] + list(cmd) if cpus else list(cmd)


def key_values(text):
    return dict(kv.split("=", 1) for kv in text.split() if "=" in kv)


def instructions(cmd, toggles=()):
    """Instructions callgrind counts for the command (only inside the `toggles` functions when given)."""
    with tempfile.TemporaryDirectory(prefix="ek-bench-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        vg = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        if toggles:
            vg += ["--collect-atstart=no"] + [f"--toggle-collect={t}" for t in toggles]
        cmd = list(cmd)
        pin = cmd[:3] if cmd[:1] == ["taskset"] else []  # pinned: valgrind runs on the cores, not taskset
        run(pin + vg + cmd[len(pin):])
        with open(out) as f:
            for line in f:
                m = re.match(r"(summary|totals):\s+(\d+)", line)
                if m:
                    return int(m.group(2))
    raise RuntimeError("no instruction count from callgrind")


def quartiles(xs):
    xs = list(xs)
    if len(xs) < 2:
        return xs * 3
    return statistics.quantiles(xs, n=4, method="inclusive")


def q_text(xs, digits=2):
    """Lower quartile / median / upper quartile."""
    return "/".join(f"{x:.{digits}f}" for x in quartiles(xs))


def take_turns(sides, rounds, measure, log=None):
    """`measure(side)` for every side, `rounds` times, the order turning each round so that no side
    always runs first or last; {side: [value per round]}."""
    out = {s: [] for s in sides}
    for r in range(rounds):
        k = r % len(sides)
        for s in sides[k:] + sides[:k]:
            out[s].append(measure(s))
        if log:
            log(r, {s: v[-1] for s, v in out.items()})
    return out


def ratios(ours, theirs):
    return [a / b for a, b in zip(ours, theirs)]


def stream_packets(path, *args):
    """{codec name: packets} that ffprobe reads from a file."""
    out = run([FFPROBE, "-v", "error", *args, "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets",
               "-of", "csv=p=0", path]).stdout
    got = {}
    for line in out.split():
        name, n = line.split(",")[:2]
        if n.isdigit():
            got[name] = int(n)
    return got


def decodes(path, *args):
    """Whether ffmpeg decodes the file without a word."""
    p = subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-i", path, *args, "-f", "null", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode == 0 and not p.stderr.strip()


def boxes(path, name):
    """How many top-level boxes of that type an MP4 file holds."""
    with open(path, "rb") as f:
        data = f.read()
    n = p = 0
    while p + 8 <= len(data):
        size = int.from_bytes(data[p:p + 4], "big")
        n += data[p + 4:p + 8] == name.encode()
        p += size if size >= 8 else len(data)
    return n


def h264_clip(path, seconds, fps=25):
    """1080p H.264 at 4 Mbit/s, 2 s GOP, parameter sets with every key frame, an AUD before every picture."""
    run([FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate={fps}", "-t",
         str(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate",
         "4M", "-bufsize", "8M", "-bf", "0", "-g", str(2 * fps), "-keyint_min", str(2 * fps), "-sc_threshold", "0",
         "-x264-params", "repeat-headers=1", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path])


def repeat(src, dst, times):
    """The clip back to back: still one valid elementary stream."""
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as f:
        for _ in range(max(1, times)):
            f.write(data)


def make_nut(inputs, nut):
    """Frames the inputs (lists of input arguments) once into a NUT file, for the reference muxer."""
    cmd = [FFMPEG, "-nostdin", "-v", "error", "-y"]
    for i in inputs:
        cmd += i
    for n in range(len(inputs)):
        cmd += ["-map", str(n)]
    run(cmd + ["-c", "copy", "-f", "nut", nut])


def packer_options(ours, passes=3):
    """The packer benchmarks' command line: build dir, seconds, rounds, passes (each side's time
    in a round is the least of its passes), cores. Returns the options and the paths of our
    program (`ours`, under bench/) and of mux_ref."""
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(here), "build", "bench"))
    ap.add_argument("--seconds", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--passes", type=int, default=passes)
    ap.add_argument("--cpus")
    opts = ap.parse_args()
    build = os.path.abspath(opts.build)
    bins = os.path.join(build, "bench", ours), os.path.join(build, "bench", "mux_ref", "mux_ref")
    for b in bins:
        if not os.access(b, os.X_OK):
            sys.exit(f"no {b}: build it with make bench first (mux_ref needs libavformat-dev)")
    return (opts,) + bins


def stamp():
    return time.strftime("%H:%M:%S")


# This SDK's session is TLS 1.2 with PSK-AES128-CBC-SHA. libmosquitto is given that
# suite, but the version it is given is only the lowest allowed, and mosquitto has no
# highest: left alone the two agree on TLS 1.3 with an AEAD suite, which costs the broker
# (the busiest party) less per message. OpenSSL's configuration, for the benchmark
# process only, caps its sessions at TLS 1.2 so both clients speak the same.
OPENSSL_TLS12 = """openssl_conf = bench_init
[bench_init]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_tls12
[bench_tls12]
MaxProtocol = TLSv1.2
"""


def tls12_env(tmp):
    conf = os.path.join(tmp, "openssl.cnf")
    with open(conf, "w") as f:
        f.write(OPENSSL_TLS12)
    return dict(os.environ, OPENSSL_CONF=conf)
