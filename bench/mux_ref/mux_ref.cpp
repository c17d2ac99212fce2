// ffmpeg's muxers (libavformat) over packets already in memory: the reference the recording and
// FLV benchmarks set beside our packers, measured like them, in one process.
//
//   mux_ref INPUT.nut FORMAT once|cpu [PASSES] [--movflags FLAGS] [--adts-to-asc] [--save PATH]
//
// Every packet of INPUT is read (and, with --adts-to-asc, its AAC taken out of ADTS, as the MP4
// muxer wants it) before anything is measured. One pass writes one file of every packet through
// the FORMAT muxer into memory the size of a channel ring (an AVIO whose write copies there),
// inside ek_bench_mux_all: header, every packet, trailer. callgrind counts only inside it
// (`once`); `cpu` times PASSES passes on the thread's CPU clock and prints the least. --save
// writes the first pass's output.
extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kRingSize = 8 << 20;

std::vector<AVPacket *> g_packets;
std::vector<AVCodecParameters *> g_params;
std::vector<AVRational> g_time_bases;
std::string g_format, g_movflags;
std::vector<uint8_t> g_ring(kRingSize);
size_t g_ring_at = 0;
uint64_t g_written = 0;
std::vector<uint8_t> *g_saved = nullptr;

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int write_out(void *, uint8_t *buf, int size) {
    const size_t n = size_t(size);
    if (g_ring_at + n > g_ring.size()) g_ring_at = 0;
    std::memcpy(g_ring.data() + g_ring_at, buf, n);
    g_ring_at += n;
    g_written += n;
    if (g_saved) g_saved->insert(g_saved->end(), buf, buf + n);
    return size;
}

bool load(const char *path, bool adts_to_asc) {
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, path, nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0)
        return false;
    std::vector<AVBSFContext *> bsf(in->nb_streams, nullptr);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVCodecParameters *p = avcodec_parameters_alloc();
        avcodec_parameters_copy(p, in->streams[i]->codecpar);
        if (adts_to_asc && p->codec_id == AV_CODEC_ID_AAC) {
            const AVBitStreamFilter *f = av_bsf_get_by_name("aac_adtstoasc");
            if (!f || av_bsf_alloc(f, &bsf[i]) < 0) return false;
            avcodec_parameters_copy(bsf[i]->par_in, p);
            bsf[i]->time_base_in = in->streams[i]->time_base;
            if (av_bsf_init(bsf[i]) < 0) return false;
        }
        g_params.push_back(p);
        g_time_bases.push_back(in->streams[i]->time_base);
    }
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
        const unsigned s = unsigned(pkt->stream_index);
        if (bsf[s]) {
            if (av_bsf_send_packet(bsf[s], pkt) < 0) return false;
            while (av_bsf_receive_packet(bsf[s], pkt) == 0)
                g_packets.push_back(av_packet_clone(pkt)), av_packet_unref(pkt);
        } else {
            g_packets.push_back(av_packet_clone(pkt));
            av_packet_unref(pkt);
        }
    }
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (bsf[i]) {
            // The filter's output parameters carry the AudioSpecificConfig the muxer needs.
            avcodec_parameters_copy(g_params[i], bsf[i]->par_out);
            av_bsf_free(&bsf[i]);
        }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return !g_packets.empty();
}

AVFormatContext *g_out = nullptr;
std::vector<AVPacket *> g_pass;  // this pass's references to the packets (the muxer may change their fields)

bool prepare() {
    if (avformat_alloc_output_context2(&g_out, nullptr, g_format.c_str(), nullptr) < 0) return false;
    for (size_t i = 0; i < g_params.size(); ++i) {
        AVStream *st = avformat_new_stream(g_out, nullptr);
        avcodec_parameters_copy(st->codecpar, g_params[i]);
        st->codecpar->codec_tag = 0;
        st->time_base = g_time_bases[i];
    }
    uint8_t *buf = static_cast<uint8_t *>(av_malloc(32768));
    g_out->pb = avio_alloc_context(buf, 32768, 1, nullptr, nullptr, write_out, nullptr);
    g_out->flags |= AVFMT_FLAG_CUSTOM_IO;
    g_pass.clear();
    for (AVPacket *p : g_packets) g_pass.push_back(av_packet_clone(p));
    return true;
}

void finish() {
    for (AVPacket *&p : g_pass) av_packet_free(&p);
    av_freep(&g_out->pb->buffer);
    avio_context_free(&g_out->pb);
    avformat_free_context(g_out);
    g_out = nullptr;
    g_ring_at = 0;
}

}  // namespace

// Kept out of line under this name for callgrind: header, every packet, trailer.
extern "C" __attribute__((noinline)) int ek_bench_mux_all(void) {
    AVDictionary *opts = nullptr;
    if (!g_movflags.empty()) av_dict_set(&opts, "movflags", g_movflags.c_str(), 0);
    int rc = avformat_write_header(g_out, &opts);
    av_dict_free(&opts);
    if (rc < 0) return rc;
    for (AVPacket *p : g_pass) {
        // The muxer chose its streams' time bases in the header.
        av_packet_rescale_ts(p, g_time_bases[size_t(p->stream_index)],
                             g_out->streams[p->stream_index]->time_base);
        rc = av_write_frame(g_out, p);
        if (rc < 0) return rc;
    }
    return av_write_trailer(g_out);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(
            stderr,
            "usage: %s INPUT.nut FORMAT once|cpu [PASSES] [--movflags F] [--adts-to-asc] [--save P]\n",
            argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    g_format = argv[2];
    int passes = 5;
    bool adts_to_asc = false;
    std::string save;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--movflags" && i + 1 < argc)
            g_movflags = argv[++i];
        else if (a == "--adts-to-asc")
            adts_to_asc = true;
        else if (a == "--save" && i + 1 < argc)
            save = argv[++i];
        else
            passes = std::atoi(argv[i]);
    }
    if (!load(argv[1], adts_to_asc)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> saved;
    if (!save.empty()) g_saved = &saved;
    std::printf("packets=%zu\n", g_packets.size());
    const bool once = std::strcmp(argv[3], "once") == 0;
    double best = 1e9;
    for (int i = 0; i < (once ? 1 : passes); ++i) {
        if (!prepare()) return 1;
        g_written = 0;
        const double t0 = cpu_now();
        const int rc = ek_bench_mux_all();
        const double spent = cpu_now() - t0;
        if (rc < 0) {
            char e[128];
            av_strerror(rc, e, sizeof e);
            std::fprintf(stderr, "mux failed: %s\n", e);
            return 1;
        }
        avio_flush(g_out->pb);
        finish();
        best = std::min(best, spent);
        g_saved = nullptr;
    }
    if (!once) std::printf("cpu_s=%.6f\n", best);
    std::printf("output_bytes=%llu\n", static_cast<unsigned long long>(g_written));
    if (!save.empty()) {
        FILE *f = std::fopen(save.c_str(), "wb");
        if (!f || std::fwrite(saved.data(), 1, saved.size(), f) != saved.size()) return 1;
        std::fclose(f);
    }
    for (AVPacket *&p : g_packets) av_packet_free(&p);
    for (AVCodecParameters *&p : g_params) avcodec_parameters_free(&p);
    return 0;
}
