// The viewer-stream packing path: one Annex-B frame at a time into a ring-sized entry, as
// ek_avt_send_stream does it for each frame of a live stream. Run by bench/flv_pack/run.py.
//
//   flv_pack_bench h264|h265 STREAM INDEX once|cpu [PASSES]
//
// INDEX holds "pos,size,flags" per frame (ffprobe -show_packets of STREAM); the frames are
// located before anything is measured. `once` packs them a single time inside
// ek_bench_pack_all (callgrind counts only that function); `cpu` packs them PASSES times and
// prints the least CPU time of a pass. The entry buffer is made once, outside both.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ekora/video_sdk/ek_avt_flv_muxer.h"
#include "ekora/device_cloud/nubra_iot_export.h"

namespace {

struct Frame {
    const uint8_t *data;
    uint32_t size;
    bool key;
};

std::vector<uint8_t> g_stream;
std::vector<Frame> g_frames;
ek_cm_venc_type_e g_codec = EK_CM_VENC_TYPE_H264;
constexpr int kMaxSize = 1024 * 1024;  // max_frame_size 1024 KiB

ek_cm_av_data_info_s format() {
    ek_cm_av_data_info_s f{};
    f.eAudioType = EK_CM_AENC_TYPE_AAC;
    f.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_16000;
    f.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    f.eVideoType = g_codec;
    f.u32VideoWidth = 1920;
    f.u32VideoHeight = 1080;
    f.u32Framerate = 25;
    return f;
}

// Packs every frame once into `entry`; returns the FLV bytes written.
size_t pack_stream(void *muxer, uint8_t *entry, const ek_cm_av_data_info_s &f, uint32_t seq) {
    size_t total = 0;
    for (const Frame &fr : g_frames) {
        avt_stream_head_s head{};
        head.stream_type = 1;
        head.code_type = static_cast<uint8_t>(g_codec);
        head.key = fr.key;
        head.size = fr.size;
        head.pts_ms = 40ull * seq;
        head.seq = seq++;
        int size = kMaxSize;
        if (ek_avt_flv_muxer_raw_data(muxer, fr.data, &head, entry, &size, seq == 1, &f) != 0) std::abort();
        total += static_cast<size_t>(size);
    }
    return total;
}

bool load(const char *stream, const char *index) {
    std::ifstream s(stream, std::ios::binary);
    g_stream.assign(std::istreambuf_iterator<char>(s), {});
    std::ifstream idx(index);
    std::string line;
    while (std::getline(idx, line)) {
        unsigned long pos = 0, size = 0;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%lu,%lu,%7s", &pos, &size, flags) != 3) continue;
        if (pos + size > g_stream.size()) return false;
        g_frames.push_back({g_stream.data() + pos, static_cast<uint32_t>(size), flags[0] == 'K'});
    }
    return !g_frames.empty();
}

std::vector<uint8_t> g_entry;
void *g_muxer = nullptr;
uint32_t g_seq = 0;

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Every frame once, as a stream that starts here. Kept out of line under this name for callgrind.
extern "C" __attribute__((noinline)) size_t ek_bench_pack_all(void) {
    const ek_cm_av_data_info_s f = format();
    const size_t out = pack_stream(g_muxer, g_entry.data(), f, g_seq);
    g_seq += static_cast<uint32_t>(g_frames.size());
    return out;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s h264|h265 STREAM INDEX once|cpu [PASSES]\n", argv[0]);
        return 2;
    }
    IOT_Log_Set_Level(eLOG_ERROR);
    g_codec = std::strcmp(argv[1], "h265") == 0 ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264;
    if (!load(argv[2], argv[3])) {
        std::fprintf(stderr, "cannot read %s with %s\n", argv[2], argv[3]);
        return 1;
    }
    g_entry.resize(2 * kMaxSize);
    g_muxer = ek_avt_flv_muxer_init(kMaxSize);
    std::printf("frames=%zu\n", g_frames.size());
    if (std::strcmp(argv[4], "once") == 0) {
        std::printf("flv_bytes=%zu\n", ek_bench_pack_all());
    } else {
        const int passes = argc > 5 ? std::atoi(argv[5]) : 5;
        double best = 1e9;
        for (int i = 0; i < passes; i++) {
            const double t0 = cpu_now();
            ek_bench_pack_all();
            best = std::min(best, cpu_now() - t0);
        }
        std::printf("cpu_s=%.6f\n", best);
    }
    ek_avt_flv_muxer_uninit(g_muxer);
    return 0;
}
