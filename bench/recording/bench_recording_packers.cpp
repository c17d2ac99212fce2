// Packing speed of the recording packers (TS and fMP4) for 1080p H.264 with AAC, beside
// ffmpeg remuxing the same elementary streams with -c copy, in the same run.
//
// Our side: frames already in memory, packed into a channel ring that an upload stand-in
// empties in place after every frame. ffmpeg's side: a whole process reading the two
// elementary stream files (parsing them) and writing to /dev/null, so its figure includes
// process start and input parsing. MB/s counts input bytes (the frames) on both sides.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ekora/cloud_storage/cs_fmp4_packer.h"
#include "ekora/cloud_storage/cs_ts_packer.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "cloud_storage/packer_support.h"

namespace {

using ek_test::Frame;

constexpr int kRepeats = 10;

struct Clip {
    ek_test::TempDir dir;
    std::vector<Frame> frames;
    uint64_t frame_bytes = 0;
    uint64_t file_bytes = 0;
    std::string video, audio;
};

Clip &clip() {
    static Clip c;
    if (c.frames.empty()) {
        c.video = c.dir.file("v.h264");
        c.audio = c.dir.file("a.aac");
        const std::string vcmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 20 -pix_fmt yuv420p "
            "-c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 8M -bf 0 -g 50 -keyint_min 50 "
            "-sc_threshold 0 -x264-params repeat-headers=1 -bsf:v h264_metadata=aud=insert -f h264 " +
            c.video;
        const std::string acmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -ac 2 "
            "-c:a aac -b:a 128k -f adts " +
            c.audio;
        std::string err;
        if (ek_test::run_logged(vcmd, &err) != 0 || ek_test::run_logged(acmd, &err) != 0) {
            fprintf(stderr, "ffmpeg failed: %s\n", err.c_str());
            exit(1);
        }
        // Ten copies of the 20 s back to back (a valid Annex-B and ADTS stream each), so that
        // ffmpeg's fixed start-up weighs little beside its work.
        std::vector<uint8_t> video, audio;
        for (int i = 0; i < kRepeats; i++) {
            const std::vector<uint8_t> vb = ek_test::read_file(c.video), ab = ek_test::read_file(c.audio);
            video.insert(video.end(), vb.begin(), vb.end());
            audio.insert(audio.end(), ab.begin(), ab.end());
        }
        c.video = c.dir.file("long.h264");
        c.audio = c.dir.file("long.aac");
        ek_test::write_file(c.video, video);
        ek_test::write_file(c.audio, audio);
        std::vector<Frame> v = ek_test::split_video(video, false, 25);
        std::vector<Frame> a = ek_test::split_adts(audio, 48000);
        c.file_bytes = video.size() + audio.size();
        std::merge(a.begin(), a.end(), v.begin(), v.end(), std::back_inserter(c.frames),
                   [](const Frame &x, const Frame &y) { return x.pts_ms < y.pts_ms; });
        for (const Frame &f : c.frames) c.frame_bytes += f.data.size();
    }
    return c;
}

std::map<std::string, double> g_mb_per_s;
std::map<std::string, double> g_seconds;  // ffmpeg runs: seconds per run

void record(benchmark::State &state, const std::string &name, uint64_t bytes_per_iteration, double seconds) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes_per_iteration * state.iterations()));
    g_mb_per_s[name] = static_cast<double>(bytes_per_iteration * state.iterations()) / seconds / 1e6;
}

struct Packer {
    int32_t (*init)(void **, cs_rb_handle *, ek_cm_av_data_info_s);
    int32_t (*exit)(void **);
    int32_t (*open)(void *, int32_t);
    int32_t (*close)(void *, cs_mux_file_info *, int32_t);
    int32_t (*write)(void *, void *, ek_cm_stream_type_e, int);
};

void pack(benchmark::State &state, const char *name, const Packer &p) {
    Clip &c = clip();
    IOT_Log_Set_Level(eLOG_ERROR);
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    cs_rb_handle *rb = nullptr;
    nubra_cs_rb_init(&rb, 8 << 20);
    void *h = nullptr;
    if (p.init(&h, rb,
               ek_test::channel_format(EK_CM_VENC_TYPE_H264, EK_CM_AENC_MODE_STEREO,
                                       EK_CM_AENC_SAMPLE_RATE_48000, 1920, 1080)) != CS_MUX_OK) {
        state.SkipWithError("packer init failed");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        p.open(h, 0);
        for (const Frame &f : c.frames) {
            const int32_t rc = ek_test::push_frame(p.write, h, f);
            if (rc != CS_MUX_OK && rc != CS_MUX_NEED_KEY_FRAME) {
                state.SkipWithError("write failed");
                p.exit(&h);
                nubra_cs_rb_exit(&rb);
                return;
            }
            // The upload stand-in: send in place, then free.
            for (uint32_t n = nubra_cs_rb_get_used_size(rb); n > 0; n = nubra_cs_rb_get_used_size(rb)) {
                uint8_t *data = nubra_cs_rb_read_no_cp(rb, &n);
                benchmark::DoNotOptimize(data);
                nubra_cs_rb_read_free(rb, n);
            }
        }
        cs_mux_file_info info{};
        p.close(h, &info, 0);
        nubra_cs_rb_reset(rb);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record(state, name, c.frame_bytes, seconds);
    p.exit(&h);
    nubra_cs_rb_exit(&rb);
}

void BM_TsPacker(benchmark::State &state) {
    pack(state, "ts",
         {nubra_ts_init, nubra_ts_exit, nubra_ts_open_file, nubra_ts_close_file, nubra_ts_write_file});
}

void BM_Fmp4Packer(benchmark::State &state) {
    pack(state, "fmp4",
         {nubra_fmp4_init, nubra_fmp4_exit, nubra_fmp4_open_file, nubra_fmp4_close_file,
          nubra_fmp4_write_file});
}

// ffmpeg's own figure includes its start-up and the probing of both inputs; the run with
// `-t 0.04` (one picture) estimates that fixed cost, which main() takes off for the
// start-up-adjusted ratio.
void remux(benchmark::State &state, const char *name, const std::string &format, const char *limit = "") {
    Clip &c = clip();
    const std::string cmd = "ffmpeg -nostdin -v error -y -f h264 -r 25 -i " + c.video + " -i " + c.audio +
                            " -map 0:v -map 1:a " + limit + " -c copy " + format + " /dev/null";
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string err;
        if (ek_test::run_logged(cmd, &err) != 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        total += s;
    }
    if (!*limit) record(state, name, c.file_bytes, total);
    g_seconds[name] = total / static_cast<double>(state.iterations());
}

void BM_FfmpegMpegts(benchmark::State &state) {
    remux(state, "ffmpeg-ts", "-f mpegts");
}

constexpr const char *kFragMp4 = "-bsf:a aac_adtstoasc -f mp4 -movflags frag_keyframe+empty_moov";

void BM_FfmpegFragmentedMp4(benchmark::State &state) {
    remux(state, "ffmpeg-fmp4", kFragMp4);
}

void BM_FfmpegMpegtsStartup(benchmark::State &state) {
    remux(state, "ffmpeg-ts-startup", "-f mpegts", "-t 0.04");
}

void BM_FfmpegFragmentedMp4Startup(benchmark::State &state) {
    remux(state, "ffmpeg-fmp4-startup", kFragMp4, "-t 0.04");
}

BENCHMARK(BM_TsPacker)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FfmpegMpegts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_Fmp4Packer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FfmpegFragmentedMp4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_FfmpegMpegtsStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_FfmpegFragmentedMp4Startup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    clip();
    printf("input: %zu frames, %.1f MB of 1080p H.264 at 4 Mbit/s + AAC (%d s)\n", clip().frames.size(),
           static_cast<double>(clip().frame_bytes) / 1e6, 20 * kRepeats);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto ratio = [](const std::string &ours, const std::string &theirs) {
        if (!g_mb_per_s.count(ours) || !g_mb_per_s.count(theirs)) return;
        printf("%-5s packer %8.1f MB/s, ffmpeg -c copy %6.1f MB/s: ratio %.1fx", ours.c_str(),
               g_mb_per_s[ours], g_mb_per_s[theirs], g_mb_per_s[ours] / g_mb_per_s[theirs]);
        const std::string startup = theirs + "-startup";
        const double work = g_seconds[theirs] - g_seconds[startup];
        if (g_seconds.count(startup) && work > 0) {
            const double adjusted = static_cast<double>(clip().file_bytes) / work / 1e6;
            printf("; without its start-up %.1f MB/s: ratio %.1fx", adjusted, g_mb_per_s[ours] / adjusted);
        }
        printf("\n");
    };
    ratio("ts", "ffmpeg-ts");
    ratio("fmp4", "ffmpeg-fmp4");
    return 0;
}
