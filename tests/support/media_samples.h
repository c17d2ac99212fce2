// Test media made by ffmpeg at test time, cut into the frames a camera would push, and the
// ffprobe/ffmpeg runs that check what our writers made of them. Header-only, for gtest files.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace ek_test {

struct Frame {
    bool video;
    bool key;
    uint64_t pts_ms;
    uint32_t seq;
    std::vector<uint8_t> data;  // Annex-B picture without access unit delimiter, or one ADTS frame
};

// Runs a shell command with its stderr joined to its stdout; returns its exit status and,
// when asked, what it printed.
inline int run_logged(const std::string &cmd, std::string *out = nullptr) {
    int status = -1;
    std::string text = run(cmd + " 2>&1", &status);
    if (out) *out = std::move(text);
    return status;
}

// NAL units of an Annex-B stream as [start code offset, next start code offset).
inline std::vector<std::pair<size_t, size_t>> nal_spans(const std::vector<uint8_t> &s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t k = 0; k < starts.size(); k++)
        spans.emplace_back(starts[k], k + 1 < starts.size() ? starts[k + 1] : s.size());
    return spans;
}

inline int nal_type(const std::vector<uint8_t> &s, size_t at, bool hevc) {
    while (s[at] == 0) at++;
    const uint8_t h = s[at + 1];
    return hevc ? (h >> 1) & 0x3F : h & 0x1F;
}

// Pictures of a stream whose access units begin with delimiters; the delimiters are dropped.
inline std::vector<Frame> split_video(const std::vector<uint8_t> &s, bool hevc, uint32_t fps) {
    const int aud = hevc ? 35 : 9;
    std::vector<Frame> frames;
    for (const auto &span : nal_spans(s)) {
        const int t = nal_type(s, span.first, hevc);
        if (t == aud) {
            frames.push_back(
                Frame{true, false, frames.size() * 1000 / fps, static_cast<uint32_t>(frames.size()), {}});
            continue;
        }
        if (frames.empty()) continue;
        frames.back().key |= hevc ? (t >= 16 && t <= 21) : t == 5;
        frames.back().data.insert(frames.back().data.end(), s.begin() + static_cast<long>(span.first),
                                  s.begin() + static_cast<long>(span.second));
    }
    return frames;
}

inline std::vector<Frame> split_adts(const std::vector<uint8_t> &s, uint32_t rate) {
    std::vector<Frame> frames;
    for (size_t i = 0; i + 7 <= s.size();) {
        const size_t len = (static_cast<size_t>(s[i + 3] & 3) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
        if (s[i] != 0xFF || (s[i + 1] & 0xF0) != 0xF0 || len < 7 || i + len > s.size()) break;
        frames.push_back(Frame{
            false, false, frames.size() * 1024 * 1000 / rate, static_cast<uint32_t>(frames.size()),
            std::vector<uint8_t>(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + len))});
        i += len;
    }
    return frames;
}

struct AvSource {
    bool hevc = false;
    int width = 320, height = 240;
    uint32_t fps = 25;
    uint32_t gop = 25;
    double seconds = 4;
    uint32_t sample_rate = 48000;
    int channels = 1;
    bool g711a = false;  // A-law packs of 1024 samples instead of ADTS frames
};

// Video and ADTS audio from ffmpeg's test sources, interleaved by PTS (audio first on ties).
inline std::vector<Frame> make_av(const TempDir &dir, const AvSource &src, std::string *error) {
    const std::string v = dir.file(src.hevc ? "src.hevc" : "src.h264"), a = dir.file("src.aac");
    std::ostringstream vc, ac;
    vc << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" << src.width << "x" << src.height
       << ":rate=" << src.fps << " -t " << src.seconds << " -pix_fmt yuv420p ";
    if (src.hevc) {
        vc << "-c:v libx265 -x265-params keyint=" << src.gop << ":min-keyint=" << src.gop
           << ":scenecut=0:bframes=0:repeat-headers=1:log-level=error -bsf:v hevc_metadata=aud=insert -f "
              "hevc ";
    } else {
        vc << "-c:v libx264 -bf 0 -g " << src.gop << " -keyint_min " << src.gop
           << " -sc_threshold 0 -x264-params repeat-headers=1 -bsf:v h264_metadata=aud=insert -f h264 ";
    }
    vc << v;
    ac << "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" << src.sample_rate
       << " -t " << src.seconds << " -ac " << src.channels
       << (src.g711a ? " -f alaw " : " -c:a aac -b:a 64k -f adts ") << a;
    for (const std::string &cmd : {vc.str(), ac.str()}) {
        if (run_logged(cmd, error) != 0) return {};
    }
    std::vector<Frame> video = split_video(read_file(v), src.hevc, src.fps);
    std::vector<Frame> audio;
    if (src.g711a) {
        const std::vector<uint8_t> pcm = read_file(a);
        const size_t pack = 1024 * static_cast<size_t>(src.channels);
        for (size_t i = 0; i + pack <= pcm.size(); i += pack)
            audio.push_back(Frame{false, false, audio.size() * 1024 * 1000 / src.sample_rate,
                                  static_cast<uint32_t>(audio.size()),
                                  std::vector<uint8_t>(pcm.begin() + static_cast<long>(i),
                                                       pcm.begin() + static_cast<long>(i + pack))});
    } else {
        audio = split_adts(read_file(a), src.sample_rate);
    }
    std::vector<Frame> all;
    std::merge(audio.begin(), audio.end(), video.begin(), video.end(), std::back_inserter(all),
               [](const Frame &x, const Frame &y) { return x.pts_ms < y.pts_ms; });
    return all;
}

// One packet as ffprobe reports it.
struct Packet {
    int stream;
    long long pts;
    long long dts;
    bool key;
};

struct Probe {
    std::map<int, std::string> codecs;  // stream index -> codec name
    std::vector<Packet> packets;
    std::string log;  // ffprobe's complaints, if any
};

inline Probe probe(const std::string &input, const std::string &extra_args = "") {
    Probe p;
    std::string out;
    run_logged(
        "ffprobe -v error " + extra_args + " -show_entries stream=index,codec_name -of csv=p=0 " + input,
        &out);
    std::istringstream streams(out);
    for (std::string line; std::getline(streams, line);) {
        if (line.empty()) continue;  // section separators; programs repeat their streams
        const size_t comma = line.find(',');
        if (comma == std::string::npos || line.find_first_not_of("0123456789") != comma) {
            p.log += line + "\n";
            continue;
        }
        p.codecs[std::stoi(line.substr(0, comma))] = line.substr(comma + 1);
    }
    run_logged("ffprobe -v error " + extra_args +
                   " -show_entries packet=stream_index,pts,dts,flags -of csv=p=0 " + input,
               &out);
    std::istringstream packets(out);
    for (std::string line; std::getline(packets, line);) {
        if (line.empty()) continue;
        Packet k{};
        char flags[8] = {};
        if (sscanf(line.c_str(), "%d,%lld,%lld,%7s", &k.stream, &k.pts, &k.dts, flags) != 4) {
            p.log += line + "\n";
            continue;
        }
        k.key = flags[0] == 'K';
        p.packets.push_back(k);
    }
    return p;
}

// What `ffmpeg -v <level> -i input -f null -` prints: empty for a clean file. At level warning
// it also reports transport-stream continuity and PES length faults.
inline std::string decode_errors(const std::string &input, const std::string &level = "error",
                                 const std::string &extra_args = "") {
    std::string out;
    const int rc =
        run_logged("ffmpeg -nostdin -v " + level + " " + extra_args + " -i " + input + " -f null -", &out);
    if (rc != 0 && out.empty()) out = "ffmpeg exit status " + std::to_string(rc);
    return out;
}

}  // namespace ek_test
