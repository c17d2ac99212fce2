#!/usr/bin/env bash
# Makes every file the two demo programs read, into the folder given:
#   demo_media_cfg.ini            channels, encoder slots and their media files (ekora_demo)
#   video_size*_gop50_fps25.*     H.264 640x360 and 1280x720, H.265 1920x1080 elementary streams
#   audio_sample*.aac             AAC (ADTS) 16 kHz and 48 kHz stereo
#   audio_sample8000_mono.g711a   raw G.711 A-law
#   *_index.txt                   frame index of every H.264, H.265 and AAC file
#   pic/01.jpg .. pic/32.jpg      the event pictures
#   p2p_test_file.flv             the file the demos list and offer for download
#   talkback.flv                  AAC talk-back a viewer sends (make demo's test viewer)
#   event_test_script.txt         the event script of ekora_demo
# Usage: tools/make_demo_media.sh OUTDIR [SECONDS]   (SECONDS of media, default 20, at least 4)
# The INI file names the media as ./demo_media/<file>: the demos run with OUTDIR as demo_media
# of their working folder. Each file made is announced on stdout as "made <name>" ("making N"
# first), so a caller can show progress.
#
# A frame index has one line per frame: "mark,type,offset,timestamp,size,", times in ms from
# the start of the file; the mark is the frame's own timestamp, so on a key-frame line it is
# the point a seek may land on.
set -euo pipefail

out=${1:?usage: $0 OUTDIR [SECONDS]}
secs=${2:-20}
case $secs in '' | *[!0-9]*) echo "SECONDS must be a whole number" >&2; exit 2 ;; esac
((secs >= 4)) || { echo "SECONDS must be at least 4" >&2; exit 2; }

for tool in ffmpeg ffprobe; do
    command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

mkdir -p "$out/pic"
out=$(cd "$out" && pwd)
ff=(ffmpeg -hide_banner -nostdin -loglevel error -y)
echo "making 9"

# index_of MEDIA: the index path beside MEDIA (last "." becomes "_", then "_index.txt").
index_of() {
    local m=$1
    echo "${m%.*}_${m##*.}_index.txt"
}

# write_index MEDIA FORMAT MS_PER_FRAME_NUM MS_PER_FRAME_DEN
# Timestamps are frame number x NUM / DEN ms (whole ms, rounded down); offsets and sizes come
# from ffprobe's parser, which must cover the file without gaps.
write_index() {
    local media=$1 fmt=$2 num=$3 den=$4
    ffprobe -v error -f "$fmt" -show_entries packet=pos,size,flags -of compact=p=0 "$media" |
        awk -F'|' -v num="$num" -v den="$den" -v total="$(stat -c %s "$media")" -v name="$media" '
        {
            pos = -1; size = -1; key = 0
            for (i = 1; i <= NF; i++) {
                split($i, kv, "=")
                if (kv[1] == "pos") pos = kv[2]
                else if (kv[1] == "size") size = kv[2]
                else if (kv[1] == "flags") key = (substr(kv[2], 1, 1) == "K")
            }
            if (pos != expect) { printf "%s: frame %d at %s, expected %d\n", name, n, pos, expect > "/dev/stderr"; bad = 1; exit 1 }
            ts = int(n * num / den)
            printf "%d,%s,%d,%d,%d,\n", ts, (key ? "I" : "P"), pos, ts, size
            expect = pos + size; n++
        }
        END { if (!bad && expect != total) { printf "%s: index covers %d of %d bytes\n", name, expect, total > "/dev/stderr"; exit 1 } }
        ' >"$(index_of "$media")"
}

# video WIDTH HEIGHT CODEC FILE
video() {
    local w=$1 h=$2 codec=$3 file=$out/$4 args fmt
    if [[ $codec == h264 ]]; then
        args=(-c:v libx264 -preset ultrafast -bf 0 -g 50 -keyint_min 50 -sc_threshold 0)
        fmt=h264
    else
        args=(-c:v libx265 -preset ultrafast -x265-params keyint=50:min-keyint=50:scenecut=0:bframes=0:log-level=error)
        fmt=hevc
    fi
    "${ff[@]}" -f lavfi -i "testsrc2=size=${w}x${h}:rate=25" -t "$secs" -pix_fmt yuv420p "${args[@]}" -f $fmt "$file"
    write_index "$file" $fmt 1000 25
    echo "made $4"
}

# aac RATE KBPS FILE
aac() {
    local rate=$1 kbps=$2 file=$out/$3
    "${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=$rate" -t "$secs" -ac 2 -c:a aac -b:a "${kbps}k" -f adts "$file"
    write_index "$file" aac $((1024 * 1000)) "$rate"
    echo "made $3"
}

# made NAME COMMAND...: runs the command, then announces NAME.
made() {
    local name=$1
    shift
    "$@" || return
    echo "made $name"
}

video 640 360 h264 video_size640x360_gop50_fps25.h264 &
video 1280 720 h264 video_size1280x720_gop50_fps25.h264 &
video 1920 1080 h265 video_size1920x1080_gop50_fps25.h265 &
aac 16000 64 audio_sample16000_stereo_64kbps.aac &
aac 48000 96 audio_sample48000_stereo_96kbps.aac &
made audio_sample8000_mono.g711a "${ff[@]}" -f lavfi -i "sine=frequency=660:sample_rate=8000" -t "$secs" -ac 1 \
    -c:a pcm_alaw -f alaw "$out/audio_sample8000_mono.g711a" &
made pic "${ff[@]}" -f lavfi -i "testsrc=size=320x180:rate=1" -frames:v 32 -start_number 1 -q:v 5 "$out/pic/%02d.jpg" &
made p2p_test_file.flv "${ff[@]}" -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i \
    "sine=frequency=440:sample_rate=16000" -t 4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 \
    -f flv "$out/p2p_test_file.flv" &
made talkback.flv "${ff[@]}" -f lavfi -i "sine=frequency=880:sample_rate=16000" -t 4 -ac 1 -c:a aac -b:a 32k \
    -f flv "$out/talkback.flv" &
fail=0
for job in $(jobs -p); do wait "$job" || fail=1; done
((fail == 0)) || { echo "making the demo media failed" >&2; exit 1; }

cat >"$out/demo_media_cfg.ini" <<EOF
; Channels of ekora_demo: per channel its audio, per encoder slot (0 FL and playback, 1 SD,
; 2 HD) its video. Codec numbers: video 0 H.264, 1 H.265; audio 0 PCM, 1 G.711A, 2 G.711U, 4 AAC.
EOF
for c in 0 1 2; do
    if ((c == 2)); then
        audio=(1 0 1 8000 1024 audio_sample8000_mono.g711a)
    else
        audio=(4 1 1 16000 1024 audio_sample16000_stereo_64kbps.aac)
    fi
    cat >>"$out/demo_media_cfg.ini" <<EOF

[chn${c}_audio]
aenc_type = ${audio[0]}
aenc_mode = ${audio[1]}
aenc_bit_width = ${audio[2]}
aenc_sample_rate = ${audio[3]}
aenc_sample_num_per_frame = ${audio[4]}
file = ./demo_media/${audio[5]}
EOF
    for s in 0 1 2; do
        case $s in
            0) v=(0 640 360 video_size640x360_gop50_fps25.h264) ;;
            1) v=(0 1280 720 video_size1280x720_gop50_fps25.h264) ;;
            2) v=(1 1920 1080 video_size1920x1080_gop50_fps25.h265) ;;
        esac
        cat >>"$out/demo_media_cfg.ini" <<EOF

[chn${c}_video_stream${s}]
venc_type = ${v[0]}
framerate = 25
width = ${v[1]}
height = ${v[2]}
file = ./demo_media/${v[3]}
EOF
    done
done

cat >"$out/event_test_script.txt" <<'EOF'
# One command a line: start,<event>,<channel> | stop,<event>,<channel> | event,<event>,<seconds>
# | sleep,<seconds> | pre_event,<event>,<seconds>,<pre seconds>,<channel> | reset | end
start,5,1
sleep,6
stop,5,1
sleep,1
start,6,1
sleep,4
stop,6,1
sleep,1
pre_event,7,3,2,2
end
EOF
echo "demo media in $out"
