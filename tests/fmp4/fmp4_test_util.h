// Shared helpers of the fmp4 tests: temp dirs, shell commands, a capturing output,
// Annex-B and ADTS readers for ffmpeg-made fixtures, and a box walker.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ekora/fmp4/fmp4_writer.h"
#include "test_support.h"

namespace fmp4test {

using Bytes = std::vector<uint8_t>;

using ek_test::read_file;
using ek_test::run;
using ek_test::TempDir;
using ek_test::write_file;

inline uint32_t rb32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline uint16_t rb16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Output that records every write call; it can be told to fail from the n-th call on.
struct Capture {
    std::vector<Bytes> writes;
    Bytes all;
    int fail_from = -1;  // call index (0-based) from which write returns fail_code
    int fail_code = -5;
    int calls = 0;

    // With `room` set, the output offers that much room in place (span); `spans_taken`
    // counts the writes that came from it.
    size_t room = 0;
    Bytes offered;
    int spans_taken = 0;

    static void *span(void *param, uint64_t bytes) {
        auto *c = static_cast<Capture *>(param);
        if (bytes > c->room) return nullptr;
        c->offered.assign(c->room, 0xEE);
        return c->offered.data();
    }
    static int write(void *param, const void *data, uint64_t bytes) {
        auto *c = static_cast<Capture *>(param);
        if (!c->offered.empty() && data == c->offered.data()) {
            if (bytes > c->offered.size()) return -77;  // beyond the room offered
            ++c->spans_taken;
        }
        const int index = c->calls++;
        if (c->fail_from >= 0 && index >= c->fail_from) return c->fail_code;
        const uint8_t *p = static_cast<const uint8_t *>(data);
        c->writes.emplace_back(p, p + bytes);
        c->all.insert(c->all.end(), p, p + bytes);
        return 0;
    }
    static mov_buffer_t buffer() { return mov_buffer_t{nullptr, &Capture::write, nullptr, nullptr, nullptr}; }
    static mov_buffer_t spanning() {
        return mov_buffer_t{nullptr, &Capture::write, nullptr, nullptr, &Capture::span};
    }
    void clear() {
        writes.clear();
        all.clear();
    }
};

// Access units of an Annex-B stream encoded with access unit delimiters (x264/x265 aud=1).
inline std::vector<Bytes> access_units(const Bytes &es, bool hevc) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] || es[i + 3] != 1) continue;  // 4-byte start codes only
        const int type = hevc ? (es[i + 4] >> 1) & 0x3F : es[i + 4] & 0x1F;
        if (type == (hevc ? 35 : 9)) starts.push_back(i);
    }
    std::vector<Bytes> aus;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        aus.emplace_back(es.begin() + long(starts[k]), es.begin() + long(end));
    }
    return aus;
}

inline bool is_key_unit(const Bytes &au, bool hevc) {
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] || au[i + 1] || au[i + 2] != 1) continue;
        const int type = hevc ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F;
        if (hevc ? (type >= 16 && type <= 21) : type == 5) return true;
    }
    return false;
}

// Sample size once the start codes became 4-byte lengths.
inline size_t length_prefixed_size(const Bytes &au) {
    size_t nals = 0, codes = 0;
    for (size_t i = 0; i + 2 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            ++nals;
            codes += (i > 0 && au[i - 1] == 0) ? 4 : 3;
        }
    }
    return au.size() - codes + 4 * nals;
}

struct AdtsStream {
    std::vector<Bytes> frames;  // raw AAC, header removed
    uint8_t asc[2] = {0, 0};    // AudioSpecificConfig
    int sample_rate = 0;
    int channels = 0;
};

inline AdtsStream adts_frames(const Bytes &s) {
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    AdtsStream out;
    for (size_t i = 0; i + 7 <= s.size();) {
        if (s[i] != 0xFF || (s[i + 1] & 0xF0) != 0xF0) break;
        const bool protection_absent = s[i + 1] & 1;
        const int profile = (s[i + 2] >> 6) + 1;
        const int sr_index = (s[i + 2] >> 2) & 0xF;
        const int channels = (s[i + 2] & 1) << 2 | s[i + 3] >> 6;
        const size_t len = size_t(s[i + 3] & 3) << 11 | size_t(s[i + 4]) << 3 | s[i + 5] >> 5;
        const size_t header = protection_absent ? 7 : 9;
        if (len < header || i + len > s.size()) break;
        if (out.frames.empty()) {
            out.asc[0] = uint8_t(profile << 3 | sr_index >> 1);
            out.asc[1] = uint8_t((sr_index & 1) << 7 | channels << 3);
            out.sample_rate = kRates[sr_index];
            out.channels = channels;
        }
        out.frames.emplace_back(s.begin() + long(i + header), s.begin() + long(i + len));
        i += len;
    }
    return out;
}

// ---- boxes ----

struct Box {
    std::string type;
    size_t offset;  // of the size field
    size_t size;
    size_t body;  // offset of the first byte after the 8-byte header
};

inline std::vector<Box> boxes_in(const uint8_t *p, size_t begin, size_t end) {
    std::vector<Box> out;
    while (begin + 8 <= end) {
        size_t size = rb32(p + begin);
        size_t body = begin + 8;
        if (size == 1 && begin + 16 <= end) {
            size = size_t(uint64_t(rb32(p + begin + 8)) << 32 | rb32(p + begin + 12));
            body += 8;
        }
        if (size < 8 || begin + size > end) break;
        out.push_back({std::string(reinterpret_cast<const char *>(p + begin + 4), 4), begin, size, body});
        begin += size;
    }
    return out;
}

// Where the children of a box start, for the containers these tests walk into.
inline size_t children_offset(const Box &b, const std::string &parent) {
    if (b.type == "stsd") return b.body + 8;  // version, flags, entry count
    if (parent == "stsd") return b.type == "mp4a" ? b.body + 28 : b.body + 78;
    return b.body;
}

// First box found by a path such as "moov/trak/mdia/minf/stbl/stsd/avc1/avcC";
// a "trak[1]" element picks the second trak.
inline bool find_box(const Bytes &buf, const std::string &path, Box *found) {
    size_t begin = 0, end = buf.size();
    std::string parent;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(pos, slash - pos);
        int index = 0;
        if (const size_t br = name.find('['); br != std::string::npos) {
            index = atoi(name.c_str() + br + 1);
            name = name.substr(0, br);
        }
        bool hit = false;
        for (const Box &b : boxes_in(buf.data(), begin, end)) {
            if (b.type != name || index-- > 0) continue;
            *found = b;
            begin = children_offset(b, parent);
            end = b.offset + b.size;
            parent = b.type;
            hit = true;
            break;
        }
        if (!hit) return false;
        pos = slash + 1;
    }
    return true;
}

inline Bytes box_bytes(const Bytes &buf, const Box &b) {
    return Bytes(buf.begin() + long(b.offset), buf.begin() + long(b.offset + b.size));
}

// ---- fixtures made by ffmpeg ----

inline bool make_video(const std::string &path, bool hevc, int frames, int gop) {
    const std::string codec =
        hevc ? "-c:v libx265 -x265-params aud=1:keyint=" + std::to_string(gop) +
                   ":min-keyint=" + std::to_string(gop) + ":bframes=0:log-level=error -f hevc"
             : "-c:v libx264 -x264-params aud=1:keyint=" + std::to_string(gop) +
                   ":min-keyint=" + std::to_string(gop) + ":bframes=0 -profile:v high -f h264";
    int status = 0;
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v " + std::to_string(frames) +
            " -pix_fmt yuv420p " + codec + " " + path + " 2>&1",
        &status);
    return status == 0;
}

inline bool make_audio(const std::string &path, int sample_rate, int channels, double seconds) {
    int status = 0;
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(sample_rate) +
            " -t " + std::to_string(seconds) + " -ac " + std::to_string(channels) +
            " -c:a aac -b:a 48k -f adts " + path + " 2>&1",
        &status);
    return status == 0;
}

}  // namespace fmp4test
