#!/usr/bin/env bash
# Frames and bytes per second of the viewer-stream packing path for 1080p H.264 and H.265 at
# 4 Mbit/s, instructions per frame (callgrind), and beside them the time ffmpeg takes to remux
# the same elementary stream. Run after `make bench` (or `cmake --build build/bench --target
# flv_pack_bench`): bash bench/flv_pack/run.sh [build/bench]
set -euo pipefail
build=${1:-build/bench}
bin="$build/bench/flv_pack/flv_pack_bench"
[ -x "$bin" ] || { echo "no $bin: build it with make bench first" >&2; exit 1; }
work="$build/bench-flv-pack"
mkdir -p "$work"
seconds=${BENCH_SECONDS:-10}

make_stream() {  # codec file
    local enc=(-c:v libx264 -preset veryfast -f h264)
    [ "$1" = h265 ] && enc=(-c:v libx265 -preset ultrafast -x265-params log-level=error:repeat-headers=1 -f hevc)
    [ -s "$2" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -t "$seconds" \
        -pix_fmt yuv420p -bf 0 -g 50 -b:v 4M -maxrate 4M -bufsize 4M "${enc[@]}" "$2"
    # ffprobe prints size,pos,flags; the benchmark reads pos,size,flags
    ffprobe -v error -show_packets -show_entries packet=pos,size,flags -of csv=p=0 "$2" |
        awk -F, '{print $2","$1","$3}' > "$2.index"
}

elapsed() {  # command...: wall seconds
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}

for codec in h264 h265; do
    es="$work/1080p.$codec"
    make_stream "$codec" "$es"
    frames=$(wc -l < "$es.index")
    bytes=$(stat -c %s "$es")
    echo "== $codec: $frames frames, $bytes bytes, $(echo "$bytes * 8 / $seconds / 1000" | bc) kbit/s"
    "$bin" "$codec" "$es" "$es.index" --benchmark_min_time=2 --benchmark_counters_tabular=true
    out="$work/callgrind.$codec"
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect=ek_bench_pack_all \
        --callgrind-out-file="$out" "$bin" "$codec" "$es" "$es.index" --once >/dev/null 2>&1
    ir=$(grep -m1 '^summary:' "$out" | awk '{print $2}')
    echo "instructions per frame (callgrind): $(echo "$ir / $frames" | bc)"
    if [ "$codec" = h264 ]; then
        t=$(elapsed ffmpeg -nostdin -v error -y -i "$es" -c copy -f flv "$work/ffmpeg.$codec.flv")
        echo "ffmpeg -c copy -f flv: ${t}s for $frames frames ($(echo "$frames / $t" | bc) frames/s)"
    else
        echo "ffmpeg -c copy -f flv: not possible, this ffmpeg has no HEVC in FLV"
        t=$(elapsed ffmpeg -nostdin -v error -y -i "$es" -c copy -f matroska "$work/ffmpeg.$codec.mkv")
        echo "ffmpeg -c copy -f matroska instead: ${t}s for $frames frames ($(echo "$frames / $t" | bc) frames/s)"
    fi
done
