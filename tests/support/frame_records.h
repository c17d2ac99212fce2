// The frame files the integration tests hand to the command-line tools, and the tools'
// key=value options.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace ek_test {

struct FrameRecord {
    uint8_t kind;  // 0 audio, 1 video
    uint8_t key;
    uint64_t pts;  // ms
    std::vector<uint8_t> data;
};

// Records of u8 kind, u8 key, u64 pts (ms), u32 length, all little-endian, then the data.
inline std::vector<FrameRecord> read_frame_records(const char *path) {
    const std::vector<uint8_t> raw = read_file(path);
    std::vector<FrameRecord> frames;
    size_t p = 0;
    while (p + 14 <= raw.size()) {
        FrameRecord f;
        f.kind = raw[p];
        f.key = raw[p + 1];
        std::memcpy(&f.pts, &raw[p + 2], 8);
        uint32_t len;
        std::memcpy(&len, &raw[p + 10], 4);
        p += 14;
        if (len > raw.size() - p) break;
        f.data.assign(raw.begin() + static_cast<long>(p), raw.begin() + static_cast<long>(p + len));
        p += len;
        frames.push_back(std::move(f));
    }
    return frames;
}

inline std::map<std::string, std::string> tool_options(int argc, char **argv, int from) {
    std::map<std::string, std::string> o;
    for (int i = from; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (eq) o[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    return o;
}

inline int tool_number(const std::map<std::string, std::string> &o, const char *key, int fallback) {
    auto it = o.find(key);
    return it == o.end() ? fallback : std::atoi(it->second.c_str());
}

}  // namespace ek_test
