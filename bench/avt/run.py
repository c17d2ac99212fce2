"""Live view through the SDK beside the P2P library alone, on the same 1080p H.264 + AAC frames
(2 s GOP, already framed, packed beforehand for the reference), to 1, 4 and 32 LAN viewers in
one process; two rounds. Prints ratios (ours / reference, lower is better):

- CPU per frame: ek_avt_send_stream into one ring per viewer, packing included, against the
  library fed ready-made tags (the viewers' own threads are taken off both);
- resident memory per added viewer, (run with 32 - run with 1) / 31, against 1 MB (the goal);
- latency from the push to the picture's arrival at the viewer's socket, median and 99th
  percentile, against the reference's;
- behind a viewer that reads at 64 KiB/s (a sixth of the stream) among 4: the most bytes taken
  for it and not yet off its socket, against its ring's capacity (bounded: the ring refuses
  frames once full), and the other viewers' latency against the same run without it;
- time to first frame, from the viewer's request to its first key picture, median and worst,
  when the application serves the key frame it is asked for at the start, against an
  application that lets the viewer wait for the encoder's next key frame.

    /usr/bin/python3 bench/avt/run.py [build dir, default build/bench]
"""
import os
import subprocess
import sys
import tempfile

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
BENCH = os.path.join(BUILD, "bench", "avt", "bench_avt")
SECONDS = 8
FPS = 25
RING_KIB = 2 * 256  # the bench's max_frame_size is 256 KiB


def media(d):
    v, a = os.path.join(d, "hd.h264"), os.path.join(d, "hd.aac")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate={FPS}",
                    "-t", str(SECONDS), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
                    "-maxrate", "4M", "-bufsize", "4M", "-bf", "0", "-g", str(2 * FPS), "-keyint_min", str(2 * FPS),
                    "-sc_threshold", "0", "-x264-params", "repeat-headers=1", "-bsf:v", "h264_metadata=aud=insert",
                    "-f", "h264", v], check=True)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", str(SECONDS), "-ac", "1", "-c:a", "aac", "-b:a", "64k", "-f", "adts", a], check=True)
    return v, a


def run(v, a, *args):
    out = subprocess.run([BENCH, "--video", v, "--audio", a, "--rate", "48000", "--fps", str(FPS), "--seconds",
                          str(SECONDS), *map(str, args)], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    res = {}
    for line in out.stdout.splitlines():
        k, sep, val = line.partition("=")
        if sep and k in ("cpu_us_per_frame", "rss_kb_delta", "lat_p50_ms", "lat_p99_ms", "ttff_p50_ms",
                         "ttff_max_ms", "viewers_complete", "refused", "held_kb_max", "throttled_refused"):
            res[k] = float(val)
    return res


def main():
    with tempfile.TemporaryDirectory(prefix="bench-avt-") as d:
        v, a = media(d)
        for rnd in (1, 2):
            print(f"round {rnd}")
            got = {}
            for n in (1, 4, 32):
                for mode in ("sdk", "raw"):
                    got[mode, n] = r = run(v, a, "--mode", mode, "--viewers", n)
                    assert r["viewers_complete"] == n, (mode, n, r)
                s, ref = got["sdk", n], got["raw", n]
                print(f"  {n:2d} viewers: CPU per frame {s['cpu_us_per_frame'] / ref['cpu_us_per_frame']:.2f}, "
                      f"latency median {s['lat_p50_ms'] / ref['lat_p50_ms']:.2f}, "
                      f"p99 {s['lat_p99_ms'] / ref['lat_p99_ms']:.2f} of the library alone "
                      f"(frames refused {int(s['refused'])})")
            for mode, name in (("sdk", "SDK"), ("raw", "library alone")):
                per = (got[mode, 32]["rss_kb_delta"] - got[mode, 1]["rss_kb_delta"]) / 31 / 1024
                print(f"  memory per added viewer, {name}: {per:.2f} of the 1 MB goal")
            print(f"  CPU per frame, SDK: 4 viewers {got['sdk', 4]['cpu_us_per_frame'] / got['sdk', 1]['cpu_us_per_frame']:.2f}, "
                  f"32 viewers {got['sdk', 32]['cpu_us_per_frame'] / got['sdk', 1]['cpu_us_per_frame']:.2f} of 1 viewer")
            thin = run(v, a, "--mode", "sdk", "--viewers", 4, "--throttle", 64)
            print(f"  behind a 64 KiB/s viewer: held {thin['held_kb_max'] / RING_KIB:.2f} of its ring "
                  f"({int(thin['throttled_refused'])} of its frames refused); the others' latency median "
                  f"{thin['lat_p50_ms'] / got['sdk', 4]['lat_p50_ms']:.2f}, p99 "
                  f"{thin['lat_p99_ms'] / got['sdk', 4]['lat_p99_ms']:.2f} of the run without it")
            req = run(v, a, "--mode", "sdk", "--ttff", 10, "--join", "request")
            gop = run(v, a, "--mode", "sdk", "--ttff", 10, "--join", "gop")
            print(f"  time to first frame, key frame on request: median {req['ttff_p50_ms'] / gop['ttff_p50_ms']:.3f}, "
                  f"worst {req['ttff_max_ms'] / gop['ttff_max_ms']:.3f} of waiting for the next key frame; "
                  f"median {req['ttff_p50_ms'] / 100:.2f}, worst {req['ttff_max_ms'] / 100:.2f} of the 100 ms goal; "
                  f"worst {req['ttff_max_ms'] / 2000:.3f} of one GOP")


if __name__ == "__main__":
    main()
