#!/usr/bin/python3
"""The viewer-stream FLV packing path beside its floor and ffmpeg's FLV muxer, on the same 1080p
H.264 frames at 4 Mbit/s, each side in memory and measured alike (bench/bench_support.py).

Sides, each packing every frame once per pass:
- ours: flv_pack_bench h264, each frame packed into the next entry of a viewer's frame ring
  (2 MiB) and taken out and released as the engine side does, so the output moves through the
  ring's memory as it does for a viewer;
- floor: each frame copied once (memcpy) into the next place of a buffer of the ring's size;
- search: the same copy made by the copy that also finds the start codes, one call per NAL unit
  as the packer makes them (a packer must find the NAL units: this is the floor of that);
- ffmpeg: bench/mux_ref, libavformat's FLV muxer writing into memory the ring's size, its packets
  read before the count.

ROUNDS rounds, the sides taking turns; the ratios ours / floor, ours / search, search / floor and
ours / ffmpeg of every round give the quartiles printed. Instructions (callgrind, inside the
packing functions only) once for ours and ffmpeg's (a memcpy moves many bytes per instruction: the
floor is a CPU-time floor). The output of ours and of ffmpeg is saved and read back (ffprobe finds
every picture, ffmpeg decodes it); the search's copies are compared with the frames and its NAL
units counted against the stream's start codes. H.265 is packed too, against the floor and the
search only: this ffmpeg's FLV muxer takes no HEVC; its output is read back by walking its tags.

    /usr/bin/python3 bench/flv_pack/run.py [build dir, default build/bench] [--seconds 200]
        [--rounds 15] [--passes 10] [--cpus A-B]
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import bench_support as bs  # noqa: E402

CLIP_SECONDS = 20


def make_stream(tmp, codec, seconds):
    clip = os.path.join(tmp, f"clip.{codec}")
    if codec == "h264":
        bs.h264_clip(clip, CLIP_SECONDS)
    else:
        bs.run([bs.FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
                "-t", str(CLIP_SECONDS), "-pix_fmt", "yuv420p", "-bf", "0", "-g", "50", "-b:v", "4M", "-maxrate", "4M",
                "-bufsize", "4M", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                "log-level=error:repeat-headers=1", "-f", "hevc", clip])
    es = os.path.join(tmp, f"1080p.{codec}")
    bs.repeat(clip, es, seconds // CLIP_SECONDS)
    # ffprobe prints size,pos,flags; the benchmark reads pos,size,flags
    out = bs.run([bs.FFPROBE, "-v", "error", "-show_packets", "-show_entries", "packet=pos,size,flags", "-of",
                  "csv=p=0", es]).stdout
    with open(es + ".index", "w") as f:
        for line in out.split():
            size, pos, flags = line.split(",")[:3]
            f.write(f"{pos},{size},{flags}\n")
    return es


def flv_video_tags(path):
    with open(path, "rb") as f:
        d = f.read()
    assert d[:3] == b"FLV"
    p, n = 13, 0
    while p + 11 <= len(d):
        size = int.from_bytes(d[p + 1:p + 4], "big")
        n += d[p] == 9 and d[p + 12] == 1
        assert int.from_bytes(d[p + 11 + size:p + 15 + size], "big") == size + 11, "previous tag size"
        p += 15 + size
    assert p == len(d)
    return n


def main():
    # A pass takes a few milliseconds: the least of ten leaves out those the machine's other
    # work interrupted, on every side alike.
    opts, ours_bin, ref_bin = bs.packer_options("flv_pack/flv_pack_bench", passes=10)
    failed = False
    with tempfile.TemporaryDirectory(prefix="ek-bench-flv-") as tmp:
        for codec in ("h264", "h265"):
            es = make_stream(tmp, codec, opts.seconds)
            nut = os.path.join(tmp, f"{codec}.nut")
            sides = ["ours", "floor", "search"]
            if codec == "h264":
                bs.make_nut([["-f", "h264", "-r", "25", "-i", es]], nut)
                sides.append("ffmpeg")

            def cmd(side, mode, *extra):
                if side == "ffmpeg":
                    return bs.pinned([ref_bin, nut, "flv", mode, *extra], opts.cpus)
                return bs.pinned([ours_bin, codec if side == "ours" else side, es, es + ".index", mode, *extra],
                                 opts.cpus)

            frames = int(bs.key_values(bs.run(cmd("ours", "once")).stdout)["frames"])
            print(f"input: {opts.seconds} s of 1080p {codec.upper()} at 4 Mbit/s ({frames} frames), "
                  f"{opts.rounds} rounds, {' / '.join(sides)} taking turns", flush=True)
            with open(es, "rb") as f:
                start_codes = f.read().count(b"\0\0\1")
            got = bs.key_values(bs.run(cmd("search", "once")).stdout)
            ok = got["copied_wrong"] == "0" and int(got["nal_units"]) == start_codes
            print(f"  search: {got['nal_units']} of {start_codes} NAL units found, copies "
                  f"{'ok' if ok else 'WRONG'}", flush=True)
            failed |= not ok
            for side in sides:
                if side in ("floor", "search"):
                    continue
                path = os.path.join(tmp, f"{side}-{codec}.flv")
                bs.run(cmd(side, "once", "--save", path))
                if codec == "h264":
                    got = bs.stream_packets(path).get("h264")
                    ok = got == frames and bs.decodes(path, "-map", "0:v")
                else:
                    got = flv_video_tags(path)
                    ok = got == frames
                print(f"  {side}: read back {got} of {frames} pictures: {'ok' if ok else 'WRONG'}", flush=True)
                failed |= not ok

            def measure(side):
                return float(bs.key_values(bs.run(cmd(side, "cpu", str(opts.passes))).stdout)["cpu_s"])

            def log(r, last):
                text = ", ".join(f"ours / {s} {last['ours'] / last[s]:.2f}" for s in sides[1:])
                print(f"[{bs.stamp()}] {codec} round {r + 1}: {text}", flush=True)

            cpu = bs.take_turns(sides, opts.rounds, measure, log)
            # A memcpy is a few instructions per many bytes: the floor is a CPU-time floor only.
            toggles = {"ours": ["ek_bench_pack_frame"], "ffmpeg": ["ek_bench_mux_all"]}
            ir = {side: bs.instructions(cmd(side, "once"), toggles[side]) for side in sides if side in toggles}
            line = (f"{codec} FLV packing, CPU time quartiles: {bs.q_text(bs.ratios(cpu['ours'], cpu['floor']))} of the "
                    f"floor, {bs.q_text(bs.ratios(cpu['ours'], cpu['search']))} of the search (the search "
                    f"{bs.q_text(bs.ratios(cpu['search'], cpu['floor']))} of the floor)")
            if "ffmpeg" in cpu:
                line += (f", {bs.q_text(bs.ratios(cpu['ours'], cpu['ffmpeg']))} of ffmpeg's FLV muxer (ffmpeg "
                         f"{bs.q_text(bs.ratios(cpu['ffmpeg'], cpu['floor']))} of the floor); instructions "
                         f"{ir['ours'] / ir['ffmpeg']:.2f} of ffmpeg's")
            print(line + f"; {ir['ours'] / frames:.0f} instructions per frame", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
