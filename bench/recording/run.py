#!/usr/bin/python3
"""The TS and fMP4 recording packers beside their floor and ffmpeg's muxers, on the same 1080p
H.264 + AAC frames, each side in memory and measured alike (bench/bench_support.py).

Sides, each packing one segment of every frame per pass:
- ours: bench_recording_packers ts|fmp4, the packer writing into a channel ring (8 MiB), the
  ring emptied by the harness (not counted) when it runs low;
- floor: the same program copying each frame once (memcpy) into a buffer of the ring's size:
  what no packer can go below;
- ffmpeg: bench/mux_ref, libavformat's MPEG-TS muxer, and its MP4 muxer with one fragment per
  frame like ours (movflags frag_every_frame+empty_moov+default_base_moof), writing into memory
  the ring's size; its packets read (and its AAC taken out of ADTS) before the count.

ROUNDS rounds, the sides taking turns (the first side turns each round); each run prints its
least CPU time over a few passes; the ratios ours / floor and ours / ffmpeg of every round give
the quartiles printed. Instructions (callgrind, inside the packing functions only) once per side:
they do not vary (the floor has none worth comparing: a memcpy moves many bytes per instruction).
Every side's output of one run is saved and read back: ffprobe must find every
frame (fMP4: one moof per frame, the init segment in front), ffmpeg must decode it.

    /usr/bin/python3 bench/recording/run.py [build dir, default build/bench] [--seconds 200]
        [--rounds 15] [--cpus A-B]
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import bench_support as bs  # noqa: E402

CLIP_SECONDS = 20
FORMATS = {
    "ts": {"ext": "ts", "ref": ["mpegts"]},
    "fmp4": {"ext": "mp4", "ref": ["mp4", "--movflags", "frag_every_frame+empty_moov+default_base_moof",
                                   "--adts-to-asc"]},
}
TOGGLES_OURS = ["ek_bench_open", "ek_bench_pack_frame", "ek_bench_close"]


def make_input(tmp, seconds):
    clip_v, clip_a = os.path.join(tmp, "clip.h264"), os.path.join(tmp, "clip.aac")
    bs.h264_clip(clip_v, CLIP_SECONDS)
    bs.run([bs.FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", str(CLIP_SECONDS), "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts", clip_a])
    video, audio = os.path.join(tmp, "v.h264"), os.path.join(tmp, "a.aac")
    bs.repeat(clip_v, video, seconds // CLIP_SECONDS)
    bs.repeat(clip_a, audio, seconds // CLIP_SECONDS)
    nut = os.path.join(tmp, "av.nut")
    bs.make_nut([["-f", "h264", "-r", "25", "-i", video], ["-i", audio]], nut)
    return video, audio, nut


def main():
    opts, ours_bin, ref_bin = bs.packer_options("recording/bench_recording_packers")
    with tempfile.TemporaryDirectory(prefix="ek-bench-rec-") as tmp:
        video, audio, nut = make_input(tmp, opts.seconds)
        print(f"input: {opts.seconds} s of 1080p H.264 at 4 Mbit/s + AAC 128 kbit/s stereo, {opts.rounds} rounds, "
              f"ours / floor / ffmpeg taking turns", flush=True)

        def cmd(side, fmt, mode, *extra):
            if side == "ffmpeg":
                return bs.pinned([ref_bin, nut, FORMATS[fmt]["ref"][0], mode, *extra, *FORMATS[fmt]["ref"][1:]],
                                 opts.cpus)
            return bs.pinned([ours_bin, video, audio, fmt if side == "ours" else "floor", mode, *extra], opts.cpus)

        failed = False
        for fmt in FORMATS:
            # What each side writes, read back.
            saved = {}
            for side in ("ours", "ffmpeg"):
                path = os.path.join(tmp, f"{side}.{FORMATS[fmt]['ext']}")
                bs.run(cmd(side, fmt, "once", "--save", path))
                saved[side] = path
            frames = bs.key_values(bs.run(cmd("ours", fmt, "once")).stdout)
            want_v, want_a = int(frames["video"]), int(frames["audio"])
            for side, path in saved.items():
                got = bs.stream_packets(path)
                ok = got.get("h264") == want_v and abs(got.get("aac", 0) - want_a) <= 1 and bs.decodes(path)
                extra = ""
                if fmt == "fmp4":
                    moofs = bs.boxes(path, "moof")
                    ok = ok and moofs == got.get("h264", 0) + got.get("aac", 0)
                    extra = f", {moofs} moof boxes"
                print(f"  {fmt} {side}: read back {got} of {want_v} pictures and {want_a} sounds{extra}: "
                      f"{'ok' if ok else 'WRONG'}", flush=True)
                failed |= not ok

            def measure(side):
                return float(bs.key_values(bs.run(cmd(side, fmt, "cpu", str(opts.passes))).stdout)["cpu_s"])

            def log(r, last):
                print(f"[{bs.stamp()}] {fmt} round {r + 1}: ours / floor {last['ours'] / last['floor']:.2f}, "
                      f"ours / ffmpeg {last['ours'] / last['ffmpeg']:.2f}", flush=True)

            cpu = bs.take_turns(["ours", "floor", "ffmpeg"], opts.rounds, measure, log)
            # A memcpy is a few instructions per many bytes: the floor is a CPU-time floor only.
            ir = {"ours": bs.instructions(cmd("ours", fmt, "once"), TOGGLES_OURS),
                  "ffmpeg": bs.instructions(cmd("ffmpeg", fmt, "once"), ["ek_bench_mux_all"])}
            print(f"{fmt} packer, CPU time quartiles over {opts.rounds} rounds: "
                  f"{bs.q_text(bs.ratios(cpu['ours'], cpu['floor']))} of the memcpy floor, "
                  f"{bs.q_text(bs.ratios(cpu['ours'], cpu['ffmpeg']))} of ffmpeg's {FORMATS[fmt]['ref'][0]} muxer; "
                  f"ffmpeg's muxer {bs.q_text(bs.ratios(cpu['ffmpeg'], cpu['floor']))} of the floor", flush=True)
            print(f"{fmt} packer, instructions: {ir['ours'] / ir['ffmpeg']:.2f} of ffmpeg's muxer", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
