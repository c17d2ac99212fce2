// The viewer-stream packing path: one Annex-B frame at a time into a ring-sized entry, as
// ek_avt_send_stream does it for each frame of a live stream.
//
//   flv_pack_bench h264|h265 STREAM INDEX [--once] [benchmark flags]
//
// INDEX holds "pos,size,flags" per frame (ffprobe -show_packets of STREAM). With --once the
// frames are packed a single time inside ek_bench_pack_all, for an instruction count.

#include <benchmark/benchmark.h>

#include <cstdio>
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

void BM_PackFrames(benchmark::State &state) {
    const ek_cm_av_data_info_s f = format();
    std::vector<uint8_t> entry(2 * kMaxSize);
    void *muxer = ek_avt_flv_muxer_init(kMaxSize);
    size_t in = 0;
    for (const Frame &fr : g_frames) in += fr.size;
    uint32_t seq = 0;
    size_t out = 0;
    for (auto _ : state) {
        out = pack_stream(muxer, entry.data(), f, seq);
        seq += static_cast<uint32_t>(g_frames.size());
        benchmark::ClobberMemory();
    }
    ek_avt_flv_muxer_uninit(muxer);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_frames.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
    state.counters["flv_bytes_per_frame"] = static_cast<double>(out) / static_cast<double>(g_frames.size());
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

}  // namespace

// Kept out of line under this name, so callgrind can count only what happens inside it.
extern "C" __attribute__((noinline)) size_t ek_bench_pack_all(void) {
    const ek_cm_av_data_info_s f = format();
    std::vector<uint8_t> entry(2 * kMaxSize);
    void *muxer = ek_avt_flv_muxer_init(kMaxSize);
    const size_t out = pack_stream(muxer, entry.data(), f, 0);
    ek_avt_flv_muxer_uninit(muxer);
    return out;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s h264|h265 STREAM INDEX [--once] [benchmark flags]\n", argv[0]);
        return 2;
    }
    IOT_Log_Set_Level(eLOG_ERROR);
    g_codec = std::strcmp(argv[1], "h265") == 0 ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264;
    if (!load(argv[2], argv[3])) {
        std::fprintf(stderr, "cannot read %s with %s\n", argv[2], argv[3]);
        return 1;
    }
    if (argc > 4 && std::strcmp(argv[4], "--once") == 0) {
        const size_t out = ek_bench_pack_all();
        std::printf("frames=%zu flv_bytes=%zu\n", g_frames.size(), out);
        return 0;
    }
    int bargc = argc - 3;
    std::vector<char *> bargv = {argv[0]};
    for (int i = 4; i < argc; ++i) bargv.push_back(argv[i]);
    bargc = static_cast<int>(bargv.size());
    benchmark::RegisterBenchmark(argv[1], BM_PackFrames)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&bargc, bargv.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
