// The recording packers (TS, fMP4) over frames already in memory, for bench/recording/run.py,
// which sets them beside ffmpeg's muxers fed the same frames.
//
//   bench_recording_packers VIDEO.h264 AUDIO.aac ts|fmp4 once|cpu [PASSES]
//
// The elementary streams are cut into frames before anything is measured. `once` packs them a
// single time inside ek_bench_pack_all (callgrind counts only that function); `cpu` packs them
// PASSES times and prints the least CPU time of a pass. The ring is the size of a channel's
// and is emptied, outside the packer, only when it runs low: one free per megabytes of output.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "cloud_storage/packer_support.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace {

using ek_test::Frame;

constexpr uint32_t kRingSize = 8 << 20;
constexpr uint32_t kLowWater = 2 << 20;

std::vector<Frame> g_frames;
uint64_t g_shift_ms = 0;  // added to every time pushed
const ek_test::PackerOps *g_packer = &ek_test::kTsPacker;
cs_rb_handle *g_ring = nullptr;
void *g_handle = nullptr;

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// One segment of every frame. Kept out of line under this name for callgrind.
extern "C" __attribute__((noinline)) uint64_t ek_bench_pack_all(void) {
    g_packer->open(g_handle, 0);
    for (const Frame &f : g_frames) {
        const int32_t rc = ek_test::push_frame(g_packer->write, g_handle, f, g_shift_ms);
        if (rc != CS_MUX_OK && rc != CS_MUX_NEED_KEY_FRAME) {
            fprintf(stderr, "write failed: %d\n", rc);
            exit(1);
        }
        if (nubra_cs_rb_get_free_size(g_ring) < kLowWater)
            nubra_cs_rb_read_free(g_ring, nubra_cs_rb_get_used_size(g_ring));
    }
    cs_mux_file_info info{};
    g_packer->close(g_handle, &info, 0);
    nubra_cs_rb_reset(g_ring);
    // The packers take video in presentation order only: the next pass goes on in time.
    g_shift_ms += g_frames.back().pts_ms + 1000;
    return static_cast<uint64_t>(info.total_size);
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s VIDEO.h264 AUDIO.aac ts|fmp4 once|cpu [PASSES]\n", argv[0]);
        return 2;
    }
    IOT_Log_Set_Level(eLOG_ERROR);
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    g_packer = strcmp(argv[3], "fmp4") == 0 ? &ek_test::kFmp4Packer : &ek_test::kTsPacker;
    const std::vector<Frame> v = ek_test::split_video(ek_test::read_file(argv[1]), false, 25);
    const std::vector<Frame> a = ek_test::split_adts(ek_test::read_file(argv[2]), 48000);
    std::merge(a.begin(), a.end(), v.begin(), v.end(), std::back_inserter(g_frames),
               [](const Frame &x, const Frame &y) { return x.pts_ms < y.pts_ms; });
    uint64_t in = 0;
    for (const Frame &f : g_frames) in += f.data.size();
    if (v.empty() || a.empty() || nubra_cs_rb_init(&g_ring, kRingSize) != RB_OK ||
        g_packer->init(&g_handle, g_ring,
                       ek_test::channel_format(EK_CM_VENC_TYPE_H264, EK_CM_AENC_MODE_STEREO,
                                               EK_CM_AENC_SAMPLE_RATE_48000, 1920, 1080)) != CS_MUX_OK) {
        fprintf(stderr, "no input or no packer\n");
        return 1;
    }
    printf("frames=%zu video=%zu audio=%zu input_bytes=%llu\n", g_frames.size(), v.size(), a.size(),
           static_cast<unsigned long long>(in));
    if (strcmp(argv[4], "once") == 0) {
        printf("output_bytes=%llu\n", static_cast<unsigned long long>(ek_bench_pack_all()));
    } else {
        const int passes = argc > 5 ? atoi(argv[5]) : 5;
        double best = 1e9;
        for (int i = 0; i < passes; i++) {
            const double t0 = cpu_now();
            ek_bench_pack_all();
            best = std::min(best, cpu_now() - t0);
        }
        printf("cpu_s=%.6f\n", best);
    }
    g_packer->exit(&g_handle);
    nubra_cs_rb_exit(&g_ring);
    return 0;
}
