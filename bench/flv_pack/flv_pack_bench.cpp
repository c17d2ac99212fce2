// The viewer-stream packing path as live view runs it: each Annex-B frame is packed as FLV into
// the next entry of a viewer's frame ring (ek_avt_write_data_to_buffer), which the engine side
// then takes and releases, so the output moves through the ring's memory as it does for a
// viewer. `floor`: one memcpy of each frame into the next place of a buffer of the ring's size
// (bench/floor_copy.h). `search`: the same copy made by the copy that also finds the start codes,
// one call per NAL unit as the packer makes them: what finding the NAL units costs on its own.
// Run by bench/flv_pack/run.py.
//
//   flv_pack_bench h264|h265|floor|search STREAM INDEX once|cpu [PASSES] [--save PATH]
//
// INDEX holds "pos,size,flags" per frame (ffprobe -show_packets of STREAM); the frames are
// located before anything is measured. Each frame goes through ek_bench_pack_frame: callgrind
// counts only inside it (`once`: one pass); `cpu` times PASSES passes on the thread's CPU clock
// and prints the least. --save writes the FLV stream of the first pass (taken out of the ring
// outside the counted part). `search` in `once` checks every copy against its frame and prints
// the NAL units it found.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../floor_copy.h"
#include "av/ek_avt_buffer.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/media/mpeg4_annexb.h"
#include "ekora/video_sdk/ek_err.h"

namespace {

struct Frame {
    const uint8_t *data;
    uint32_t size;
    bool key;
};

std::vector<uint8_t> g_stream;
std::vector<Frame> g_frames;
ek_cm_venc_type_e g_codec = EK_CM_VENC_TYPE_H264;
enum class Side { pack, floor, search } g_side = Side::pack;
constexpr int kMaxSize = 1024 * 1024;  // max_frame_size 1024 KiB: a ring of 2 MiB
void *g_ring = nullptr;
std::vector<uint8_t> g_floor_buf(2 * kMaxSize);
size_t g_floor_at = 0;
size_t g_copied_at = 0;  // where the last floor or search copy went
uint64_t g_nal_units = 0;
uint64_t g_pts = 0;
std::vector<uint8_t> *g_saved = nullptr;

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

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// One frame, as the live path packs it and the engine side takes it. Kept out of line under this
// name for callgrind.
extern "C" __attribute__((noinline)) int ek_bench_pack_frame(const Frame *f) {
    if (g_side == Side::floor) {
        g_floor_at = ek_floor_copy(g_floor_buf, g_floor_at, f->data, f->size);
        g_copied_at = g_floor_at - f->size;
        return int(f->size);
    }
    if (g_side == Side::search) {
        g_copied_at = ek_floor_place(g_floor_buf, g_floor_at, f->data, f->size);
        uint8_t *out = g_floor_buf.data() + g_copied_at;
        size_t at = mpeg4_annexb_copy_to_start_code(f->data, 0, f->size, out);
        while (at < f->size) {  // a start code at `at`: the NAL unit behind it up to the next
            const size_t body = std::min<size_t>(at + 3, f->size);
            std::memcpy(out + at, f->data + at, body - at);
            at = mpeg4_annexb_copy_to_start_code(f->data, body, f->size, out + body);
            ++g_nal_units;
        }
        g_floor_at = g_copied_at + f->size;
        return int(f->size);
    }
    const int rc = ek_avt_write_data_to_buffer(g_ring, 1, int(g_codec), f->data, int(f->size), f->key, g_pts);
    g_pts += 40;
    if (rc != 0) return rc == EK_ERR_AVT_NEED_IDR_FRAME ? 0 : rc;
    uint8_t *data = nullptr;
    avt_stream_head_s head{};
    const int n = ek_avt_get_data_from_buffer(g_ring, &data, &head);
    if (n > 0 && g_saved) g_saved->insert(g_saved->end(), data, data + n);
    ek_avt_release_data_from_buffer(g_ring, &head);
    return n;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s h264|h265|floor|search STREAM INDEX once|cpu [PASSES] [--save PATH]\n",
                     argv[0]);
        return 2;
    }
    IOT_Log_Set_Level(eLOG_ERROR);
    if (std::strcmp(argv[1], "floor") == 0) g_side = Side::floor;
    if (std::strcmp(argv[1], "search") == 0) g_side = Side::search;
    g_codec = std::strcmp(argv[1], "h265") == 0 ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264;
    if (!load(argv[2], argv[3])) {
        std::fprintf(stderr, "cannot read %s with %s\n", argv[2], argv[3]);
        return 1;
    }
    int passes = 5;
    std::string save;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc)
            save = argv[++i];
        else
            passes = std::atoi(argv[i]);
    }
    const ek_cm_av_data_info_s f = format();
    std::vector<uint8_t> saved;
    if (!save.empty()) g_saved = &saved;
    const bool once = std::strcmp(argv[4], "once") == 0;
    double best = 1e9;
    uint64_t bytes = 0, copied_wrong = 0;
    for (int p = 0; p < (once ? 1 : passes); ++p) {
        // A new stream each pass (it begins with its header), its ring made outside the count.
        g_ring = ek_avt_buffer_init(kMaxSize, &f);
        g_floor_at = 0;
        bytes = 0;
        const double t0 = cpu_now();
        for (const Frame &fr : g_frames) {
            const int n = ek_bench_pack_frame(&fr);
            if (n < 0) {
                std::fprintf(stderr, "packing failed: %d\n", n);
                return 1;
            }
            bytes += uint64_t(n);
            if (once && g_side != Side::pack)
                copied_wrong += std::memcmp(g_floor_buf.data() + g_copied_at, fr.data, fr.size) != 0;
        }
        best = std::min(best, cpu_now() - t0);
        ek_avt_buffer_deinit(g_ring);
        g_saved = nullptr;
    }
    std::printf("frames=%zu\nflv_bytes=%llu\n", g_frames.size(), static_cast<unsigned long long>(bytes));
    if (!once) std::printf("cpu_s=%.6f\n", best);
    if (once && g_side != Side::pack)
        std::printf("nal_units=%llu\ncopied_wrong=%llu\n", static_cast<unsigned long long>(g_nal_units),
                    static_cast<unsigned long long>(copied_wrong));
    if (!save.empty()) {
        FILE *out = std::fopen(save.c_str(), "wb");
        if (!out || std::fwrite(saved.data(), 1, saved.size(), out) != saved.size()) return 1;
        std::fclose(out);
    }
    return 0;
}
