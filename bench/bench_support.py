"""What the benchmarks in bench/ share: CPU time and instruction counts of a command, and
the cost of one of ffmpeg's muxers alone.

ffmpeg's muxer cost is measured like for like with our packers: ffmpeg reads frames that are
already framed (a NUT file, no parsing of raw H.264 or ADTS), and the same command writing to
its null muxer is subtracted, which takes off its start-up, the NUT demuxer and the packet
loop. CPU time is the least of several runs (a busy machine only adds time); instructions
come from callgrind.
"""
import os
import re
import subprocess
import tempfile
import time

FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def cpu_seconds(cmd, runs=5):
    """Least user + system CPU time of the command over `runs` runs."""
    best = None
    for _ in range(runs):
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        if proc.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed: {err}")
        t = usage.ru_utime + usage.ru_stime
        best = t if best is None else min(best, t)
    return best


def instructions(cmd, toggle=None):
    """Instructions callgrind counts for the command (only inside `toggle` when given)."""
    with tempfile.TemporaryDirectory(prefix="ek-bench-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        vg = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        if toggle:
            vg += ["--collect-atstart=no", f"--toggle-collect={toggle}"]
        run(vg + cmd)
        with open(out) as f:
            for line in f:
                m = re.match(r"(summary|totals):\s+(\d+)", line)
                if m:
                    return int(m.group(2))
    raise RuntimeError("no instruction count from callgrind")


def ffmpeg_copy(inputs, output_args):
    """ffmpeg copying the streams of `inputs` (lists of input arguments) to output_args."""
    cmd = [FFMPEG, "-nostdin", "-v", "error", "-y"]
    for i in inputs:
        cmd += i
    for n in range(len(inputs)):
        cmd += ["-map", str(n)]
    return cmd + ["-c", "copy"] + output_args


def make_nut(inputs, nut):
    """Frames the inputs once into a NUT file, which ffmpeg then reads without parsing."""
    run(ffmpeg_copy(inputs, ["-f", "nut", nut]))


def nut_packets(nut):
    """Packets per stream of a NUT file, as ffmpeg's muxers get them."""
    out = run([FFPROBE, "-v", "error", "-count_packets", "-show_entries", "stream=codec_type,nb_read_packets",
               "-of", "csv=p=0", nut]).stdout
    return {t: int(n) for t, n in (line.split(",") for line in out.split())}


def muxer_cost(nut, mux_args, cpu_runs=9, extra=()):
    """CPU seconds and instructions of one ffmpeg muxer over the NUT file's packets: the run
    into the muxer minus the same run into the null muxer. `extra` (e.g. a bitstream filter
    the muxer needs) goes into both runs, so it is subtracted as well."""
    base = [["-f", "nut", "-i", nut]]
    real = ffmpeg_copy(base, list(extra) + mux_args + ["/dev/null"])
    null = ffmpeg_copy(base, list(extra) + ["-f", "null", "/dev/null"])
    # interleaved, so that a change in the machine's load weighs on both alike
    best_real = best_null = None
    for _ in range(cpu_runs):
        r, n = cpu_seconds(real, 1), cpu_seconds(null, 1)
        best_real = r if best_real is None else min(best_real, r)
        best_null = n if best_null is None else min(best_null, n)
    ir = instructions(real) - instructions(null)
    return {"cpu_s": best_real - best_null, "ir": ir}


def ratio_line(name, ours, theirs):
    """`ours / theirs` for CPU time and instructions, both printed."""
    return (f"{name}: CPU time ratio {ours['cpu_s'] / theirs['cpu_s']:.2f}, "
            f"instructions ratio {ours['ir'] / theirs['ir']:.2f}")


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
