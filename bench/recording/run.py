#!/usr/bin/python3
"""The TS and fMP4 recording packers beside ffmpeg's MPEG-TS and fragmented-MP4 muxers on the
same 1080p H.264 + AAC frames, twice in a row.

Ours: frames cut from the elementary streams before anything is measured, packed from memory
into a channel ring. ffmpeg's: the same streams framed once into NUT, its muxer's cost alone
(the run into the null muxer subtracted, see bench/bench_support.py). Printed: CPU time and
instruction ratios, ours / ffmpeg's, for each of the two rounds.

    /usr/bin/python3 bench/recording/run.py [build dir, default build/bench] [seconds, default 200]
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import bench_support as bs  # noqa: E402

CLIP_SECONDS = 20

# ffmpeg's counterpart of each packer. Its fragmented MP4 wants raw AAC, so the ADTS
# headers come off in a bitstream filter that is in its null run as well.
MUXERS = {
    "ts": (["-f", "mpegts"], []),
    "fmp4": (["-f", "mp4", "-movflags", "frag_keyframe+empty_moov"], ["-bsf:a", "aac_adtstoasc"]),
}


def make_input(tmp, seconds):
    clip_v, clip_a = os.path.join(tmp, "clip.h264"), os.path.join(tmp, "clip.aac")
    bs.run([bs.FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=1920x1080:rate=25", "-t", str(CLIP_SECONDS), "-pix_fmt", "yuv420p", "-c:v", "libx264",
            "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M", "-bf", "0", "-g", "50",
            "-keyint_min", "50", "-sc_threshold", "0", "-x264-params", "repeat-headers=1", "-bsf:v",
            "h264_metadata=aud=insert", "-f", "h264", clip_v])
    bs.run([bs.FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000", "-t", str(CLIP_SECONDS), "-ac", "2", "-c:a", "aac", "-b:a",
            "128k", "-f", "adts", clip_a])
    # The clip back to back: still one valid Annex-B and one ADTS stream.
    video, audio = os.path.join(tmp, "v.h264"), os.path.join(tmp, "a.aac")
    for src, dst in ((clip_v, video), (clip_a, audio)):
        with open(src, "rb") as f:
            data = f.read()
        with open(dst, "wb") as f:
            for _ in range(max(1, seconds // CLIP_SECONDS)):
                f.write(data)
    nut = os.path.join(tmp, "av.nut")
    bs.make_nut([["-f", "h264", "-r", "25", "-i", video], ["-i", audio]], nut)
    return video, audio, nut


def ours(binary, video, audio, fmt):
    once = bs.run([binary, video, audio, fmt, "once"]).stdout
    frames = dict(kv.split("=") for kv in once.split())
    cpu = bs.run([binary, video, audio, fmt, "cpu", "5"]).stdout
    cpu_s = float(dict(kv.split("=") for kv in cpu.split())["cpu_s"])
    ir = bs.instructions([binary, video, audio, fmt, "once"], toggle="ek_bench_pack_all")
    return {"cpu_s": cpu_s, "ir": ir, "frames": frames}


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args[0]) if args else os.path.join(os.path.dirname(os.path.dirname(HERE)), "build",
                                                              "bench")
    seconds = int(args[1]) if len(args) > 1 else 200
    binary = os.path.join(build, "bench", "recording", "bench_recording_packers")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no {binary}: build it with make bench first")
    with tempfile.TemporaryDirectory(prefix="ek-bench-rec-") as tmp:
        video, audio, nut = make_input(tmp, seconds)
        packets = bs.nut_packets(nut)
        print(f"input: {seconds} s of 1080p H.264 at 4 Mbit/s + AAC; ffmpeg gets it framed in NUT "
              f"({packets.get('video')} video, {packets.get('audio')} audio packets), its null-muxer run "
              f"subtracted; ours gets the same frames in memory, cut before measuring")
        results = {fmt: [] for fmt in MUXERS}
        for rnd in (1, 2):
            for fmt, (mux, extra) in MUXERS.items():
                o = ours(binary, video, audio, fmt)
                t = bs.muxer_cost(nut, mux, extra=extra)
                results[fmt].append((o, t))
                print(f"[{bs.stamp()}] round {rnd} {fmt}: ours {o['ir'] / 1e6:.0f}M instructions, "
                      f"{o['cpu_s']:.3f} s CPU ({o['frames']['frames']} frames); ffmpeg's muxer "
                      f"{t['ir'] / 1e6:.0f}M, {t['cpu_s']:.3f} s", flush=True)
        for fmt, rounds in results.items():
            for rnd, (o, t) in enumerate(rounds, 1):
                print(bs.ratio_line(f"{fmt} packer / ffmpeg {MUXERS[fmt][0][1]} muxer, round {rnd}", o, t))
    return 0


if __name__ == "__main__":
    sys.exit(main())
