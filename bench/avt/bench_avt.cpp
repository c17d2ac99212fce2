// Live view on the LAN path, measured in one process: an application pushes the same
// already-framed 1080p H.264 + AAC frames to N viewers (in-process TCP clients that decipher
// and parse what reaches their sockets), either through the SDK (ek_avt_send_stream, one ring
// per viewer) or, as the reference, straight through the P2P library's callback table with
// tags packed beforehand (what the library costs on its own). run.py prints the ratios.
//
//   bench_avt --video F --audio F --rate HZ --fps N --mode sdk|raw --viewers N --seconds S
//   bench_avt ... --ttff K --join request|gop
//   bench_avt ... --throttle KIB_S   (viewer 0 reads no faster than that)
// Prints key=value lines: cpu_us_per_frame (the viewers' own threads taken off), rss_kb_delta, lat_p50_ms,
// lat_p99_ms, frames, viewers_complete; with --ttff: ttff_p50_ms, ttff_max_ms.
#include <arpa/inet.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "av/ek_avt_buffer.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/p2p/camera_p2p.h"
#include "ekora/video_sdk/ek_av.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_err.h"
#include "media_samples.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using ek_test::Frame;
const char *kLan = "lan-bench-avt";
const char *kVhost = "monitor.zelp";

double now_ms() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

double cpu_ms(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long rss_kb() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<Frame> g_frames;
ek_cm_av_data_info_s g_format{};
std::string g_mode = "sdk", g_join = "request";

// Push times of each frame index per stream key, and the streams the application serves.
struct Stream {
    uint32_t visitor, channel;
    ek_avt_video_res_type_e res;
    size_t next;                             // next frame to push
    double start;                            // when the stream started
    std::deque<std::vector<uint8_t>> queue;  // raw mode: tags waiting for the library
};
std::mutex g_lock;
std::vector<Stream *> g_streams;
std::atomic<int> g_started{0};
int g_refused = 0;  // frames the SDK did not take (under g_lock)

// --- SDK mode: the application's callbacks -----------------------------------------------
int on_enc_info(uint32_t, uint32_t, ek_avt_video_res_type_e, ek_cm_av_data_info_s *info) {
    *info = g_format;
    return 0;
}
size_t g_clock_frame = 0;  // "gop" join: where the encoder is now
int on_start(uint32_t v, uint32_t c, ek_avt_video_res_type_e r, ek_avt_req_stream_info_s *) {
    std::lock_guard<std::mutex> lock(g_lock);
    // "request": the encoder gives the new viewer a key frame at once (frame 0 starts a GOP);
    // "gop": it carries on, and the viewer waits for the next key frame.
    g_streams.push_back(new Stream{v, c, r, g_join == "request" ? 0 : g_clock_frame, now_ms(), {}});
    g_started++;
    return 0;
}
int on_stop(uint32_t v, uint32_t c, ek_avt_video_res_type_e r) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto it = g_streams.begin(); it != g_streams.end(); ++it)
        if ((*it)->visitor == v && (*it)->channel == c && (*it)->res == r) {
            delete *it;
            g_streams.erase(it);
            break;
        }
    return 0;
}

int push_sdk(Stream *s, const Frame &f, uint64_t pts) {
    if (f.video) {
        ek_cm_venc_pack_s pack{const_cast<uint8_t *>(f.data.data()), uint32_t(f.data.size()), pts,
                               f.key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, f.seq};
        ek_cm_venc_stream_s st{};
        st.pstVencPack[0] = &pack;
        st.u32PackCount = 1;
        return ek_avt_send_stream(s->visitor, s->channel, s->res, EK_AVT_STREAM_TYPE_VIDEO, &st);
    }
    ek_cm_aenc_pack_s pack{const_cast<uint8_t *>(f.data.data()), uint32_t(f.data.size()), pts, f.seq};
    ek_cm_aenc_stream_s st{};
    st.pstAencPack[0] = &pack;
    st.u32PackCount = 1;
    return ek_avt_send_stream(s->visitor, s->channel, s->res, EK_AVT_STREAM_TYPE_AUDIO, &st);
}

// --- reference mode: the library alone, tags packed beforehand ----------------------------
std::vector<std::vector<uint8_t>> g_tags;  // per frame index; g_tags[0] carries the FLV header

void *raw_send_init(const char *, const char *) {
    std::lock_guard<std::mutex> lock(g_lock);
    Stream *s = new Stream{uint32_t(g_streams.size()), 0, EK_AVT_VIDEO_RES_SD, 0, now_ms(), {}};
    g_streams.push_back(s);
    g_started++;
    return s;
}
void free_heap(uint8_t *b, size_t) {
    delete[] b;
}
data_frame_t raw_send_data(void *h) {
    Stream *s = static_cast<Stream *>(h);
    std::lock_guard<std::mutex> lock(g_lock);
    if (!s || s->queue.empty()) return data_frame_t{nullptr, 0, nullptr};
    std::vector<uint8_t> tag = std::move(s->queue.front());
    s->queue.pop_front();
    uint8_t *b = new uint8_t[tag.size()];
    std::memcpy(b, tag.data(), tag.size());
    return data_frame_t{b, tag.size(), free_heap};
}
int raw_send_stop(void *h) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_streams.erase(std::remove(g_streams.begin(), g_streams.end(), static_cast<Stream *>(h)),
                    g_streams.end());
    delete static_cast<Stream *>(h);
    return 0;
}

void prepack() {
    void *ring = ek_avt_buffer_init(1 << 20, &g_format);
    for (const Frame &f : g_frames) {
        ek_avt_write_data_to_buffer(ring, f.video ? 1 : 0,
                                    f.video ? int(g_format.eVideoType) : int(EK_CM_AENC_TYPE_AAC),
                                    f.data.data(), int(f.data.size()), f.key, f.pts_ms);
        uint8_t *data = nullptr;
        avt_stream_head_s head{};
        const int n = ek_avt_get_data_from_buffer(ring, &data, &head);
        g_tags.emplace_back(data, data + std::max(n, 0));
        ek_avt_release_data_from_buffer(ring, &head);
    }
    ek_avt_buffer_deinit(ring);
}

// --- the viewers ---------------------------------------------------------------------------
struct Viewer {
    int fd = -1;
    std::string token;
    int port = 0;  // announced: a LAN viewer is known by address and port
    double asked = 0;
    std::vector<std::pair<uint32_t, double>> pictures;  // (pts, arrival) of every picture tag
    double first_key = -1;                              // arrival of the first key picture
    double cpu = 0;                                     // the viewer thread's own CPU time (ms)
    bool done = false;
    double throttle_kib_s = 0;          // > 0: reads no faster than this
    std::atomic<uint64_t> received{0};  // bytes off the socket
};

void key_iv(const std::string &token, uint8_t key[16], uint8_t iv[16]) {
    uint8_t mac[16];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_MD5),
                    reinterpret_cast<const uint8_t *>(token.data()), token.size(),
                    reinterpret_cast<const uint8_t *>(kLan), std::strlen(kLan), mac);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    std::memcpy(key, hex, 16);
    std::memcpy(iv, hex + 16, 16);
}

// Reads the HTTP response, takes the chunked framing off, deciphers and walks the FLV tags.
void read_viewer(Viewer *v, size_t want_pictures) {
    uint8_t key[16], iv[16], block[16];
    key_iv(v->token, key, iv);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    size_t nc_off = 0;
    std::string raw;
    std::vector<uint8_t> flv;
    bool headers = false;
    size_t chunk_left = 0, at = 0, parsed = 0;
    char buf[65536];
    while (v->pictures.size() < want_pictures) {
        const ssize_t n = recv(v->fd, buf, v->throttle_kib_s > 0 ? 4096 : sizeof buf, 0);
        if (n <= 0) break;
        const double t = now_ms();
        v->received += uint64_t(n);
        if (v->throttle_kib_s > 0) {  // a viewer on a thin link: the pace it reads at
            std::this_thread::sleep_for(
                std::chrono::microseconds(int64_t(double(n) / 1024 / v->throttle_kib_s * 1e6)));
            continue;
        }
        raw.append(buf, size_t(n));
        if (!headers) {
            const size_t e = raw.find("\r\n\r\n");
            if (e == std::string::npos) continue;
            raw.erase(0, e + 4);
            headers = true;
        }
        for (;;) {
            if (chunk_left == 0) {
                const size_t e = raw.find("\r\n", at);
                if (e == std::string::npos) break;
                if (e == at) {  // the CRLF after a chunk
                    at += 2;
                    continue;
                }
                chunk_left = std::stoul(raw.substr(at, e - at), nullptr, 16);
                at = e + 2;
                if (chunk_left == 0) break;
            }
            const size_t take = std::min(chunk_left, raw.size() - at);
            if (take == 0) break;
            const size_t old = flv.size();
            flv.resize(old + take);
            mbedtls_aes_crypt_ctr(&aes, take, &nc_off, iv, block,
                                  reinterpret_cast<const uint8_t *>(raw.data()) + at, flv.data() + old);
            at += take;
            chunk_left -= take;
        }
        raw.erase(0, at);
        at = 0;
        if (parsed == 0 && flv.size() >= 13) parsed = 13;
        while (parsed && parsed + 11 <= flv.size()) {
            const uint32_t size =
                uint32_t(flv[parsed + 1]) << 16 | uint32_t(flv[parsed + 2]) << 8 | flv[parsed + 3];
            if (parsed + 15 + size > flv.size()) break;
            const uint8_t *tag = flv.data() + parsed;
            const uint32_t ts =
                uint32_t(tag[7]) << 24 | uint32_t(tag[4]) << 16 | uint32_t(tag[5]) << 8 | tag[6];
            if (tag[0] == 9 && size > 1 && tag[12] == 1) {
                v->pictures.emplace_back(ts, t);
                if (v->first_key < 0 && (tag[11] >> 4) == 1) v->first_key = t;
            }
            parsed += 15 + size;
        }
        // Only the tail of a tag is kept: the harness must not hold the stream in memory.
        if (parsed > 13) {
            flv.erase(flv.begin(), flv.begin() + long(parsed - 13));
            parsed = 13;
        }
    }
    mbedtls_aes_free(&aes);
    v->done = v->pictures.size() >= want_pictures;
    v->cpu = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
}

int connect_viewer(int port, Viewer *v, const char *quality) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a reachable STUN server the library restarts after every failed detection
    // while nobody watches, and its listener is away for a moment: connect again then. The
    // time to first frame counts from the request, which needs a connection.
    const double give_up = now_ms() + 10000;
    for (;;) {
        v->fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(v->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
        close(v->fd);
        if (now_ms() > give_up) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    timeval idle{10, 0};  // a stream that stops ends the run instead of hanging it
    setsockopt(v->fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    const std::string req = std::string("GET /") + kVhost +
                            "/ipc.flv?action=live&channel=0&quality=" + quality + "&_token=" + v->token +
                            "&_port=" + std::to_string(v->port) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    v->asked = now_ms();
    return send(v->fd, req.data(), req.size(), 0) == ssize_t(req.size()) ? 0 : -1;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

bool start_library(int port) {
    if (g_mode == "sdk") {
        ek_avt_init_parm_s p{};
        std::snprintf(p.net_info.local_addr, sizeof p.net_info.local_addr, "%s", kLan);
        p.net_info.trans_port = port;
        p.max_frame_size = 256;
        p.max_connect_num = 32;
        p.ek_avt_get_av_enc_info_cb = on_enc_info;
        p.ek_avt_start_real_play_cb = on_start;
        p.ek_avt_stop_real_play_cb = on_stop;
        p.p2p_keep_alive = {10, 3};
        return ek_avt_init(&p) == 0;
    }
    set_zelp_local_info(kLan, port);
    static ipc_p2p_cb_t cb{};
    cb.send_init = raw_send_init;
    cb.send_data = raw_send_data;
    cb.send_stop = raw_send_stop;
    static ipc_p2p_init_params_t params{};
    params.product_id = "BENCHPROD";
    params.device_name = "bench";
    params.device_secret = "YmVuY2g=";
    return camera_p2p_init(&cb, &params) == 0;
}

void stop_library() {
    if (g_mode == "sdk")
        ek_avt_exit();
    else
        camera_p2p_destroy();
}

// Pushes frame i (at its time from t0) to every stream.
Stream *g_first_stream = nullptr;  // the stream of viewer 0
uint64_t g_first_accepted = 0;     // frame bytes it took
int g_first_refused = 0;

void push_all(size_t i, std::map<Stream *, std::vector<double>> *pushed) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (Stream *s : g_streams) {
        const Frame &f = g_frames[i];
        if (g_mode == "sdk") {
            const int r = push_sdk(s, f, f.pts_ms);
            if (r != 0) g_refused++;
            if (s == g_first_stream) {
                if (r == 0)
                    g_first_accepted += f.data.size();
                else
                    g_first_refused++;
            }
        } else {
            s->queue.push_back(g_tags[i]);  // every stream starts at frame 0, FLV header included
        }
        if (pushed) (*pushed)[s].push_back(now_ms());
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string video, audio;
    uint32_t fps = 25, rate = 48000, viewers = 1, ttff = 0;
    double seconds = 5, throttle = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--video")
            video = v;
        else if (a == "--audio")
            audio = v;
        else if (a == "--rate")
            rate = uint32_t(std::stoul(v));
        else if (a == "--fps")
            fps = uint32_t(std::stoul(v));
        else if (a == "--mode")
            g_mode = v;
        else if (a == "--viewers")
            viewers = uint32_t(std::stoul(v));
        else if (a == "--seconds")
            seconds = std::stod(v);
        else if (a == "--ttff")
            ttff = uint32_t(std::stoul(v));
        else if (a == "--join")
            g_join = v;
        else if (a == "--throttle")
            throttle = std::stod(v);  // KiB/s of viewer 0
    }
    std::vector<Frame> vf = ek_test::split_video(ek_test::read_file(video), false, fps);
    std::vector<Frame> af = ek_test::split_adts(ek_test::read_file(audio), rate);
    std::merge(af.begin(), af.end(), vf.begin(), vf.end(), std::back_inserter(g_frames),
               [](const Frame &x, const Frame &y) { return x.pts_ms < y.pts_ms; });
    g_frames.erase(std::remove_if(g_frames.begin(), g_frames.end(),
                                  [&](const Frame &f) { return f.pts_ms >= uint64_t(seconds * 1000); }),
                   g_frames.end());
    g_format.eAudioType = EK_CM_AENC_TYPE_AAC;
    g_format.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    g_format.eAudioSampleRate = ek_cm_aenc_sample_rate_e(rate);
    g_format.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    g_format.u32SampleNumPerFrame = 1024;
    g_format.eVideoType = EK_CM_VENC_TYPE_H264;
    g_format.u32VideoWidth = 1920;
    g_format.u32VideoHeight = 1080;
    g_format.u32Framerate = fps;
    DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
    std::snprintf(dev->product_id, sizeof dev->product_id, "BENCHPROD");
    std::snprintf(dev->device_name, sizeof dev->device_name, "bench");
    std::snprintf(dev->device_secret, sizeof dev->device_secret, "YmVuY2g=");
    if (!getenv("BENCH_AVT_LOG")) IOT_Log_Set_Level(eLOG_ERROR);
    prepack();
    const size_t video_frames =
        size_t(std::count_if(g_frames.begin(), g_frames.end(), [](const Frame &f) { return f.video; }));

    const int port = ek_test::free_port();
    if (!start_library(port)) {
        std::fprintf(stderr, "library did not start\n");
        return 1;
    }

    if (ttff) {
        // Viewers join one at a time at random points of the source's GOP while the encoder runs.
        std::mt19937 rng(7);
        std::vector<double> waits;
        const double t0 = now_ms();
        size_t i = 0;
        for (uint32_t k = 0; k < ttff; ++k) {
            const double join_at = now_ms() + std::uniform_real_distribution<double>(100, 2100)(rng);
            Viewer v;
            v.token = "ttff" + std::to_string(k);
            v.port = int(2000 + k);
            std::thread reader;
            bool joined = false;
            while (v.first_key < 0) {
                if (!joined && now_ms() >= join_at) {
                    connect_viewer(port, &v, "high");
                    reader = std::thread(read_viewer, &v, 1);
                    joined = true;
                }
                // The encoder: one frame when due (looping the source), pushed to every stream.
                {
                    std::lock_guard<std::mutex> lock(g_lock);
                    g_clock_frame = i % g_frames.size();
                    // A stream started at a key frame ("request") keeps its own place.
                }
                const double due =
                    t0 + double(i / g_frames.size()) * seconds * 1000 + g_frames[i % g_frames.size()].pts_ms;
                if (now_ms() >= due) {
                    std::lock_guard<std::mutex> lock(g_lock);
                    for (Stream *s : g_streams) {
                        const Frame &f = g_frames[s->next % g_frames.size()];
                        push_sdk(s, f,
                                 f.pts_ms + uint64_t(s->next / g_frames.size()) * uint64_t(seconds * 1000));
                        s->next++;
                    }
                    ++i;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                if (joined && now_ms() - v.asked > 10000) break;
            }
            if (reader.joinable()) {
                shutdown(v.fd, SHUT_RDWR);
                reader.join();
            }
            close(v.fd);
            waits.push_back(v.first_key < 0 ? 10000 : v.first_key - v.asked);
            if (getenv("BENCH_AVT_LOG"))
                std::fprintf(stderr, "trial %u wait %.1f pictures %zu\n", k, waits.back(), v.pictures.size());
            ek_test::wait_for([] {
                std::lock_guard<std::mutex> lock(g_lock);
                return g_streams.empty();
            });
        }
        std::printf("ttff_p50_ms=%.1f\nttff_max_ms=%.1f\n", percentile(waits, 0.5), percentile(waits, 1.0));
        stop_library();
        return 0;
    }

    const long rss_before = rss_kb();
    std::vector<Viewer> vs(viewers);
    for (uint32_t k = 0; k < viewers; ++k) {
        vs[k].token = "view" + std::to_string(k);
        vs[k].port = int(1000 + k);
        if (k == 0) vs[k].throttle_kib_s = throttle;
        if (connect_viewer(port, &vs[k], "high") != 0) return 1;
        if (vs[k].throttle_kib_s > 0) {  // a small window, as on a thin link
            const int window = 65536;
            setsockopt(vs[k].fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        }
        if (!ek_test::wait_for([&] { return g_started.load() == int(k + 1); }, 60000)) return 1;
        if (k == 0) {
            std::lock_guard<std::mutex> lock(g_lock);
            g_first_stream = g_streams.empty() ? nullptr : g_streams.front();
        }
    }
    std::vector<std::thread> readers;
    for (Viewer &v : vs) readers.emplace_back(read_viewer, &v, video_frames);
    uint64_t held_max = 0;  // frame bytes taken for viewer 0 and not yet off its socket
    std::map<Stream *, std::vector<double>> pushed;
    const double cpu0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    const double t0 = now_ms();
    for (size_t i = 0; i < g_frames.size(); ++i) {
        const double due = t0 + double(g_frames[i].pts_ms);
        while (now_ms() < due) std::this_thread::sleep_for(std::chrono::microseconds(300));
        push_all(i, g_frames[i].video ? &pushed : nullptr);
        const uint64_t got = vs[0].received.load();
        if (g_first_accepted > got) held_max = std::max(held_max, g_first_accepted - got);
    }
    if (throttle > 0) shutdown(vs[0].fd, SHUT_RDWR);  // the thin viewer need not finish
    for (std::thread &t : readers) t.join();
    const double cpu = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const long rss_after = rss_kb();
    double harness = 0;
    std::vector<double> lat;
    int complete = 0;
    std::vector<Stream *> order;
    for (auto &kv : pushed) order.push_back(kv.first);
    for (Viewer &v : vs) {
        harness += v.cpu;
        complete += v.done;
    }
    std::printf("held_kb_max=%.1f\nthrottled_refused=%d\n", double(held_max) / 1024, g_first_refused);
    // Latency: each picture's arrival against the push of the same picture to a stream (the
    // push times of all streams are within the same loop pass).
    std::vector<double> push_time;
    if (!order.empty()) push_time = pushed[order.front()];
    for (Viewer &v : vs)
        for (size_t k = 0; v.throttle_kib_s == 0 && k < v.pictures.size() && k < push_time.size(); ++k)
            lat.push_back(v.pictures[k].second - push_time[k]);
    std::printf("refused=%d\n", g_refused);
    for (Viewer &v : vs) std::printf("viewer_pictures=%zu\n", v.pictures.size());
    std::printf(
        "frames=%zu\nviewers_complete=%d\ncpu_us_per_frame=%.2f\nrss_kb_delta=%ld\nlat_p50_ms=%.2f\n"
        "lat_p99_ms=%.2f\n",
        g_frames.size(), complete, (cpu - harness) * 1000.0 / double(g_frames.size()), rss_after - rss_before,
        percentile(lat, 0.5), percentile(lat, 0.99));
    for (Viewer &v : vs) close(v.fd);
    stop_library();
    return 0;
}
