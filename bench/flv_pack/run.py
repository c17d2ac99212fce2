#!/usr/bin/python3
"""The viewer-stream FLV packer beside ffmpeg's FLV muxer on the same 1080p H.264 frames at
4 Mbit/s, twice in a row.

Ours: frames located in the elementary stream before anything is measured, packed one at a
time into a ring-sized entry. ffmpeg's: the same stream framed once into NUT, its FLV muxer's
cost alone (the run into the null muxer subtracted, see bench/bench_support.py). Printed: CPU
time and instruction ratios, ours / ffmpeg's, for each of the two rounds. H.265 is packed too,
without a ratio: this ffmpeg's FLV muxer takes no HEVC, so there is nothing like to compare.

    /usr/bin/python3 bench/flv_pack/run.py [build dir, default build/bench] [seconds, default 200]
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import bench_support as bs  # noqa: E402

CLIP_SECONDS = 20
ENCODERS = {
    "h264": ["-c:v", "libx264", "-preset", "veryfast", "-x264-params", "repeat-headers=1", "-f", "h264"],
    "h265": ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:repeat-headers=1",
             "-f", "hevc"],
}


def make_stream(tmp, codec, seconds):
    clip = os.path.join(tmp, f"clip.{codec}")
    bs.run([bs.FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
            "-t", str(CLIP_SECONDS), "-pix_fmt", "yuv420p", "-bf", "0", "-g", "50", "-b:v", "4M", "-maxrate", "4M",
            "-bufsize", "4M"] + ENCODERS[codec] + [clip])
    es = os.path.join(tmp, f"1080p.{codec}")
    with open(clip, "rb") as f:
        data = f.read()
    with open(es, "wb") as f:
        for _ in range(max(1, seconds // CLIP_SECONDS)):
            f.write(data)
    # ffprobe prints size,pos,flags; the benchmark reads pos,size,flags
    out = bs.run([bs.FFPROBE, "-v", "error", "-show_packets", "-show_entries", "packet=pos,size,flags", "-of",
                  "csv=p=0", es]).stdout
    with open(es + ".index", "w") as f:
        for line in out.split():
            size, pos, flags = line.split(",")[:3]
            f.write(f"{pos},{size},{flags}\n")
    return es


def ours(binary, codec, es):
    once = dict(kv.split("=") for kv in bs.run([binary, codec, es, es + ".index", "once"]).stdout.split())
    cpu = dict(kv.split("=") for kv in bs.run([binary, codec, es, es + ".index", "cpu", "5"]).stdout.split())
    ir = bs.instructions([binary, codec, es, es + ".index", "once"], toggle="ek_bench_pack_all")
    return {"cpu_s": float(cpu["cpu_s"]), "ir": ir, "frames": int(once["frames"])}


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args[0]) if args else os.path.join(os.path.dirname(os.path.dirname(HERE)), "build",
                                                              "bench")
    seconds = int(args[1]) if len(args) > 1 else 200
    binary = os.path.join(build, "bench", "flv_pack", "flv_pack_bench")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no {binary}: build it with make bench first")
    with tempfile.TemporaryDirectory(prefix="ek-bench-flv-") as tmp:
        h264 = make_stream(tmp, "h264", seconds)
        nut = os.path.join(tmp, "h264.nut")
        bs.make_nut([["-f", "h264", "-r", "25", "-i", h264]], nut)
        print(f"input: {seconds} s of 1080p H.264 at 4 Mbit/s ({bs.nut_packets(nut).get('video')} frames); "
              f"ffmpeg gets it framed in NUT, its null-muxer run subtracted; ours gets the same frames in "
              f"memory, located before measuring")
        rounds = []
        for rnd in (1, 2):
            o = ours(binary, "h264", h264)
            t = bs.muxer_cost(nut, ["-f", "flv"])
            rounds.append((o, t))
            print(f"[{bs.stamp()}] round {rnd}: ours {o['ir'] / o['frames']:.0f} instructions per frame, "
                  f"{o['cpu_s']:.4f} s CPU; ffmpeg's FLV muxer {t['ir'] / o['frames']:.0f} per frame, "
                  f"{t['cpu_s']:.4f} s", flush=True)
        for rnd, (o, t) in enumerate(rounds, 1):
            print(bs.ratio_line(f"flv packer / ffmpeg flv muxer, H.264, round {rnd}", o, t))
        h265 = make_stream(tmp, "h265", seconds)
        o = ours(binary, "h265", h265)
        print(f"H.265 (no ratio: this ffmpeg's FLV muxer takes no HEVC): ours {o['ir'] / o['frames']:.0f} "
              f"instructions per frame")
    return 0


if __name__ == "__main__":
    sys.exit(main())
