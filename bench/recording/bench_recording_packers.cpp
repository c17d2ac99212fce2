// The recording packers (TS, fMP4) and their floor over frames already in memory, for
// bench/recording/run.py, which sets them beside ffmpeg's muxers (bench/mux_ref) fed the same
// frames.
//
//   bench_recording_packers VIDEO.h264 AUDIO.aac ts|fmp4|floor once|cpu [PASSES] [--save PATH]
//
// The elementary streams are cut into frames before anything is measured. Each frame goes to
// ek_bench_pack_frame (the packer's write, or for `floor` one memcpy of the frame into a buffer
// the size of the channel ring, bench/floor_copy.h), the segment's open and close to ek_bench_open and
// ek_bench_close: callgrind counts only inside those (`once`: one pass). `cpu`: PASSES passes, each timed on
// the thread's CPU clock less the harness's drains of the ring (timed alone, one per megabytes of output);
// the least pass is printed. --save writes the segment (fMP4: after its init segment).
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "../floor_copy.h"
#include "cloud_storage/packer_support.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace {

using ek_test::Frame;

constexpr uint32_t kRingSize = 8 << 20;
constexpr uint32_t kLowWater = 2 << 20;

std::vector<Frame> g_frames;
uint64_t g_shift_ms = 0;  // added to every time pushed
const ek_test::PackerOps *g_packer = nullptr;
cs_rb_handle *g_ring = nullptr;
void *g_handle = nullptr;
std::vector<uint8_t> g_floor;  // the floor's output, the ring's size
size_t g_floor_at = 0;
std::vector<uint8_t> *g_saved = nullptr;

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The harness's part: the upload threads' share, emptying the ring.
void drain() {
    if (g_saved) {
        const std::vector<uint8_t> bytes = ek_test::take_all(g_ring);
        g_saved->insert(g_saved->end(), bytes.begin(), bytes.end());
    } else {
        nubra_cs_rb_read_free(g_ring, nubra_cs_rb_get_used_size(g_ring));
    }
}

}  // namespace

// Kept out of line under these names for callgrind.
extern "C" __attribute__((noinline)) void ek_bench_open(void) {
    if (g_packer) g_packer->open(g_handle, 0);
}

extern "C" __attribute__((noinline)) int ek_bench_pack_frame(const Frame *f) {
    if (!g_packer) {
        g_floor_at = ek_floor_copy(g_floor, g_floor_at, f->data.data(), f->data.size());
        return 0;
    }
    return ek_test::push_frame(g_packer->write, g_handle, *f, g_shift_ms);
}

extern "C" __attribute__((noinline)) uint64_t ek_bench_close(void) {
    if (!g_packer) return g_floor_at;
    cs_mux_file_info info{};
    g_packer->close(g_handle, &info, 0);
    return info.total_size;
}

namespace {

// One segment of every frame; returns the CPU seconds of the packing alone.
double pack_all(uint64_t *bytes) {
    double harness = 0;
    const double t0 = cpu_now();
    ek_bench_open();
    for (const Frame &f : g_frames) {
        const int rc = ek_bench_pack_frame(&f);
        if (rc != CS_MUX_OK && rc != CS_MUX_NEED_KEY_FRAME) {
            fprintf(stderr, "write failed: %d\n", rc);
            exit(1);
        }
        if (g_packer && nubra_cs_rb_get_free_size(g_ring) < kLowWater) {
            const double d0 = cpu_now();
            drain();
            harness += cpu_now() - d0;
        }
    }
    *bytes = ek_bench_close();
    const double spent = cpu_now() - t0;
    if (g_packer) {
        drain();
        nubra_cs_rb_reset(g_ring);
    }
    // The packers take video in presentation order only: the next pass goes on in time.
    g_shift_ms += g_frames.back().pts_ms + 1000;
    g_floor_at = 0;
    return spent - harness;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s VIDEO.h264 AUDIO.aac ts|fmp4|floor once|cpu [PASSES] [--save PATH]\n",
                argv[0]);
        return 2;
    }
    IOT_Log_Set_Level(eLOG_ERROR);
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    const std::string kind = argv[3];
    g_packer = kind == "fmp4" ? &ek_test::kFmp4Packer : kind == "ts" ? &ek_test::kTsPacker : nullptr;
    std::string save;
    int passes = 5;
    for (int i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "--save") == 0 && i + 1 < argc)
            save = argv[++i];
        else
            passes = atoi(argv[i]);
    }
    const std::vector<Frame> v = ek_test::split_video(ek_test::read_file(argv[1]), false, 25);
    const std::vector<Frame> a = ek_test::split_adts(ek_test::read_file(argv[2]), 48000);
    std::merge(a.begin(), a.end(), v.begin(), v.end(), std::back_inserter(g_frames),
               [](const Frame &x, const Frame &y) { return x.pts_ms < y.pts_ms; });
    uint64_t in = 0;
    for (const Frame &f : g_frames) in += f.data.size();
    if (v.empty() || a.empty() || nubra_cs_rb_init(&g_ring, kRingSize) != RB_OK) {
        fprintf(stderr, "no input\n");
        return 1;
    }
    if (g_packer &&
        g_packer->init(&g_handle, g_ring,
                       ek_test::channel_format(EK_CM_VENC_TYPE_H264, EK_CM_AENC_MODE_STEREO,
                                               EK_CM_AENC_SAMPLE_RATE_48000, 1920, 1080)) != CS_MUX_OK) {
        fprintf(stderr, "no packer\n");
        return 1;
    }
    g_floor.resize(kRingSize);
    std::vector<uint8_t> saved;
    if (!save.empty()) g_saved = &saved;
    printf("frames=%zu video=%zu audio=%zu input_bytes=%llu\n", g_frames.size(), v.size(), a.size(),
           static_cast<unsigned long long>(in));
    uint64_t out = 0;
    if (strcmp(argv[4], "once") == 0) {
        pack_all(&out);
    } else {
        double best = 1e9;
        for (int i = 0; i < passes; i++) {
            best = std::min(best, pack_all(&out));
            g_saved = nullptr;  // the first pass's output is the one kept
        }
        printf("cpu_s=%.6f\n", best);
    }
    printf("output_bytes=%llu\n", static_cast<unsigned long long>(out));
    if (!save.empty()) {
        std::vector<uint8_t> file;
        uint8_t *init = nullptr;
        uint32_t init_size = 0;
        if (g_packer == &ek_test::kFmp4Packer && nubra_fmp4_get_init_mp4(g_handle, &init, &init_size) == 0)
            file.assign(init, init + init_size);
        file.insert(file.end(), saved.begin(), saved.end());
        if (!ek_test::write_file(save, file)) return 1;
    }
    if (g_packer) g_packer->exit(&g_handle);
    nubra_cs_rb_exit(&g_ring);
    return 0;
}
