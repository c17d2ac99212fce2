// Live view on the LAN path: an application pushes already-framed 1080p H.264 + AAC frames in
// real time to N viewers, either through the SDK (`sdk`: ek_avt_send_stream, one frame ring per
// viewer, the P2P library's camera server) or through the floor (`floor`: this program serves
// the same FLV bytes itself, packed beforehand: per viewer a copy into a chunk, the stream
// cipher over it and one send(), what any server of this stream has to do at least). The
// viewers run in a child process, so neither their threads nor their buffers are counted; they
// decipher and parse what reaches their sockets. run.py prints the ratios.
//
//   bench_avt --video F --audio F --rate HZ --fps N --seconds S --mode sdk|floor --viewers N
//             [--throttle KIB_S] [--window BYTES] [--save PATH] [--viewer-cpus A-B]
//   bench_avt ... --mode sdk --ttff K --join request|gop   (time to first frame, K viewers in turn)
//
// --throttle: viewer 0 reads no faster than that (a thin link); --window: its receive buffer
// (default 16384, 0: what the kernel gives a socket); --save: its FLV goes there.
// Printed key=value lines:
//   cpu_us_per_frame   CPU of the serving side per source frame: the process less the push
//                      loop's own time (its thread's CPU outside ek_avt_send_stream or the floor's
//                      send), viewers elsewhere
//   rss_kb_delta       most resident memory during the run less before the first viewer
//   lat_p50_ms, lat_p99_ms   push to arrival of every picture at the viewers that keep up
//   thin_*             viewer 0 with --throttle: pictures, ages (push to arrival) p50/p90/max,
//                      gaps not ending at a key frame, held_kb (what the camera holds for it:
//                      FLV bytes written to its ring less shed less off the camera's socket)
#include <arpa/inet.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "av/ek_avt_buffer.h"
#include "av/ek_avt_chn_mgmt.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_av.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_err.h"
#include "live_source.h"
#include "media_samples.h"
#include "test_support.h"

// Present from the frame ring's shed on; weak, so this harness builds against the code before it
// as well (then nothing is shed and the accepted frame bytes stand for the bytes written).
struct RingStats {  // the layout of ek_avt_buffer_stats_s
    uint64_t written_bytes;
    uint32_t shed_entries;
    uint64_t shed_bytes;
};
extern "C" void ring_stats(void *, RingStats *) __asm__("ek_avt_buffer_get_stats") __attribute__((weak));

namespace {

using bench_live::now_ms;
using bench_live::percentile;
using ek_test::Frame;
const char *kLan = "lan-bench-avt";
const char *kVhost = "monitor.zelp";
constexpr int kMaxViewers = 64;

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

// Shared with the viewer process.
struct Shared {
    std::atomic<int> port;
    std::atomic<int> started;                     // streams the serving side has begun, in the viewers' order
    std::atomic<uint64_t> received[kMaxViewers];  // bytes off each viewer's socket
    std::atomic<int> inq[kMaxViewers];            // bytes waiting in its receive queue
};
Shared *g_shared = nullptr;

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

std::string token_of(int k) {
    return "view" + std::to_string(k);
}

// --- the viewers (child process) -----------------------------------------------------------
struct Picture {
    uint32_t pts;
    double arrival;
    bool key;
};

int g_window = 16384;  // the thin viewer's receive buffer, 0: the kernel's default

struct Viewer {
    int index = 0;
    int fd = -1;
    double throttle = 0;  // KiB/s, 0: as fast as it comes
    std::vector<Picture> pictures;
    std::vector<uint8_t> saved;  // the FLV, when it is to be saved
    bool save = false;
    bool first_key_only = false;  // --ttff: done at the first key picture
};

// Reads the HTTP response to its end, takes the chunked framing off, deciphers and walks the tags.
void read_viewer(Viewer *v) {
    uint8_t key[16], iv[16], block[16];
    key_iv(token_of(v->index), key, iv);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    size_t nc_off = 0, chunk_left = 0, at = 0, parsed = 0;
    std::string raw;
    std::vector<uint8_t> flv;
    bool headers = false, ended = false;
    std::vector<char> buf(v->throttle > 0 ? 4096 : 65536);
    while (!ended) {
        const ssize_t n = recv(v->fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const double t = now_ms();
        g_shared->received[v->index] += uint64_t(n);
        int waiting = 0;
        if (ioctl(v->fd, FIONREAD, &waiting) == 0) g_shared->inq[v->index] = waiting;
        raw.append(buf.data(), size_t(n));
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
                if (chunk_left == 0) {
                    ended = true;
                    break;
                }
            }
            const size_t take = std::min(chunk_left, raw.size() - at);
            if (take == 0) break;
            const size_t old = flv.size();
            flv.resize(old + take);
            mbedtls_aes_crypt_ctr(&aes, take, &nc_off, iv, block,
                                  reinterpret_cast<const uint8_t *>(raw.data()) + at, flv.data() + old);
            if (v->save) v->saved.insert(v->saved.end(), flv.begin() + long(old), flv.end());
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
            if (tag[0] == 9 && size > 1 && tag[12] == 1) v->pictures.push_back({ts, t, (tag[11] >> 4) == 1});
            parsed += 15 + size;
            if (v->first_key_only && !v->pictures.empty() && v->pictures.back().key) ended = true;
        }
        if (parsed > 13) {  // only the tail of a tag is kept
            flv.erase(flv.begin(), flv.begin() + long(parsed - 13));
            parsed = 13;
        }
        if (v->throttle > 0)  // a thin link: the pace it reads at
            std::this_thread::sleep_for(
                std::chrono::microseconds(int64_t(double(n) / 1024 / v->throttle * 1e6)));
    }
    mbedtls_aes_free(&aes);
}

int connect_to(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The library restarts after each failed NAT detection while nobody watches (no STUN
    // server here): its listener may be away for a moment.
    for (int tries = 0; tries < 2000; ++tries) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

int viewer_main(int viewers, double throttle, const std::string &save, const std::string &out,
                const char *cpus) {
    if (cpus) {
        int lo = 0, hi = 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (std::sscanf(cpus, "%d-%d", &lo, &hi) == 2)
            for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    while (g_shared->port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int port = g_shared->port.load();
    if (port < 0) return 1;
    std::vector<Viewer> vs(static_cast<size_t>(viewers));
    for (int k = 0; k < viewers; ++k) {
        Viewer &v = vs[size_t(k)];
        v.index = k;
        if (k == 0) {
            v.throttle = throttle;
            v.save = !save.empty();
        }
        v.fd = connect_to(port);
        if (v.fd < 0) return 1;
        if (v.throttle > 0 && g_window > 0)  // a thin link's window
            setsockopt(v.fd, SOL_SOCKET, SO_RCVBUF, &g_window, sizeof g_window);
        timeval idle{20, 0};  // a stream that stops ends the run instead of hanging it
        setsockopt(v.fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        const std::string req = std::string("GET /") + kVhost +
                                "/ipc.flv?action=live&channel=0&quality=high&_token=" + token_of(k) +
                                "&_port=" + std::to_string(1000 + k) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(v.fd, req.data(), req.size(), 0) != ssize_t(req.size())) return 1;
        // One at a time, so that viewer k is the k-th stream served.
        const double give_up = now_ms() + 120000;
        while (g_shared->started.load() <= k)
            if (now_ms() > give_up)
                return 1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::thread> readers;
    for (Viewer &v : vs) readers.emplace_back(read_viewer, &v);
    for (std::thread &t : readers) t.join();
    FILE *f = std::fopen(out.c_str(), "w");
    if (!f) return 1;
    for (const Viewer &v : vs)
        for (const Picture &p : v.pictures)
            std::fprintf(f, "%d %u %.3f %d\n", v.index, p.pts, p.arrival, p.key);
    std::fclose(f);
    if (!save.empty() && !ek_test::write_file(save, vs[0].saved)) return 1;
    for (Viewer &v : vs) close(v.fd);
    return 0;
}

// --- the serving side ------------------------------------------------------------------------
std::vector<Frame> g_frames;
ek_cm_av_data_info_s g_format{};
std::vector<std::vector<uint8_t>> g_tags;  // the FLV bytes of each frame; the first carries the header

struct Stream {
    uint32_t visitor, channel;
    ek_avt_video_res_type_e res;
    size_t next;  // --ttff: the next frame index this stream gets
};
std::string g_join = "request";
size_t g_clock_frame = 0;  // --ttff "gop": where the encoder is now
std::mutex g_lock;
std::vector<Stream> g_streams;

int on_enc_info(uint32_t, uint32_t, ek_avt_video_res_type_e, ek_cm_av_data_info_s *info) {
    *info = g_format;
    return 0;
}
int on_start(uint32_t v, uint32_t c, ek_avt_video_res_type_e r, ek_avt_req_stream_info_s *) {
    std::lock_guard<std::mutex> lock(g_lock);
    // --ttff "request": the encoder gives the new viewer a key frame at once (frame 0 starts a
    // GOP); "gop": it carries on, and the viewer waits for the next key frame.
    g_streams.push_back({v, c, r, g_join == "request" ? 0 : g_clock_frame});
    g_shared->started++;
    return 0;
}
int on_stop(uint32_t v, uint32_t c, ek_avt_video_res_type_e r) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto it = g_streams.begin(); it != g_streams.end(); ++it)
        if (it->visitor == v && it->channel == c && it->res == r) {
            g_streams.erase(it);
            break;
        }
    return 0;
}

int push_sdk(const Stream &s, const Frame &f) {
    if (f.video) {
        ek_cm_venc_pack_s pack{const_cast<uint8_t *>(f.data.data()), uint32_t(f.data.size()), f.pts_ms,
                               f.key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, f.seq};
        ek_cm_venc_stream_s st{};
        st.pstVencPack[0] = &pack;
        st.u32PackCount = 1;
        return ek_avt_send_stream(s.visitor, s.channel, s.res, EK_AVT_STREAM_TYPE_VIDEO, &st);
    }
    ek_cm_aenc_pack_s pack{const_cast<uint8_t *>(f.data.data()), uint32_t(f.data.size()), f.pts_ms, f.seq};
    ek_cm_aenc_stream_s st{};
    st.pstAencPack[0] = &pack;
    st.u32PackCount = 1;
    return ek_avt_send_stream(s.visitor, s.channel, s.res, EK_AVT_STREAM_TYPE_AUDIO, &st);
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

// The floor: a plain listener; per viewer its socket and its stream cipher.
struct FloorViewer {
    int fd;
    mbedtls_aes_context aes;
    uint8_t iv[16], block[16];
    size_t nc_off;
};
std::vector<FloorViewer *> g_floor;
std::vector<uint8_t> g_chunk;

void floor_send(FloorViewer *v, const uint8_t *data, size_t n) {
    char head[16];
    const int h = std::snprintf(head, sizeof head, "%zx\r\n", n);
    g_chunk.resize(size_t(h) + n + 2);
    std::memcpy(g_chunk.data(), head, size_t(h));
    std::memcpy(g_chunk.data() + h, data, n);
    mbedtls_aes_crypt_ctr(&v->aes, n, &v->nc_off, v->iv, v->block, g_chunk.data() + h, g_chunk.data() + h);
    std::memcpy(g_chunk.data() + h + n, "\r\n", 2);
    for (size_t at = 0; at < g_chunk.size();) {
        const ssize_t w = send(v->fd, g_chunk.data() + at, g_chunk.size() - at, MSG_NOSIGNAL);
        if (w <= 0) return;
        at += size_t(w);
    }
}

bool floor_accept(int listener, int viewers) {
    for (int k = 0; k < viewers; ++k) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return false;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req;
        char b[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) return false;
            req.append(b, size_t(n));
        }
        const size_t t = req.find("_token=") + 7;
        const std::string token = req.substr(t, req.find('&', t) - t);
        auto *v = new FloorViewer{};
        v->fd = fd;
        uint8_t key[16];
        key_iv(token, key, v->iv);
        mbedtls_aes_init(&v->aes);
        mbedtls_aes_setkey_enc(&v->aes, key, 128);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        g_floor.push_back(v);
        g_shared->started++;
    }
    return true;
}

// Time to first frame: viewers join one at a time at random points of the source's GOP while the
// encoder runs (looping the source), each until its first key picture.
int time_to_first_frame(int port, int trials, double seconds) {
    std::mt19937 rng(7);
    std::vector<double> waits;
    const double period = seconds * 1000;
    const double t0 = now_ms();
    size_t i = 0;
    for (int k = 0; k < trials; ++k) {
        const double join_at = now_ms() + std::uniform_real_distribution<double>(100, 2100)(rng);
        Viewer v;
        v.index = k % kMaxViewers;
        v.first_key_only = true;
        std::thread reader;
        double asked = -1;
        while (v.pictures.empty() || !v.pictures.back().key) {
            if (asked < 0 && now_ms() >= join_at) {
                v.fd = connect_to(port);
                if (v.fd < 0) return 1;
                timeval idle{10, 0};
                setsockopt(v.fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
                const std::string req =
                    std::string("GET /") + kVhost +
                    "/ipc.flv?action=live&channel=0&quality=high&_token=" + token_of(v.index) +
                    "&_port=" + std::to_string(2000 + k) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                asked = now_ms();
                if (send(v.fd, req.data(), req.size(), 0) != ssize_t(req.size())) return 1;
                reader = std::thread(read_viewer, &v);
            }
            const size_t at = i % g_frames.size();
            const double due = t0 + double(i / g_frames.size()) * period + double(g_frames[at].pts_ms);
            if (now_ms() >= due) {
                std::lock_guard<std::mutex> lock(g_lock);
                g_clock_frame = at;
                for (Stream &s : g_streams) {
                    Frame f = g_frames[s.next % g_frames.size()];
                    f.pts_ms += uint64_t(s.next / g_frames.size()) * uint64_t(period);
                    push_sdk(s, f);
                    s.next++;
                }
                ++i;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            if (asked >= 0 && now_ms() - asked > 10000) break;
        }
        if (reader.joinable()) {
            shutdown(v.fd, SHUT_RDWR);
            reader.join();
        }
        close(v.fd);
        const bool got = !v.pictures.empty() && v.pictures.back().key;
        waits.push_back(got ? v.pictures.back().arrival - asked : 10000);
        ek_test::wait_for([] {
            std::lock_guard<std::mutex> lock(g_lock);
            return g_streams.empty();
        });
    }
    std::printf("ttff_p50_ms=%.1f\nttff_max_ms=%.1f\n", percentile(waits, 0.5), percentile(waits, 1.0));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string video, audio, mode = "sdk", save;
    uint32_t fps = 25, rate = 48000;
    int viewers = 1;
    double seconds = 5, throttle = 0;
    const char *cpus = nullptr;
    int ttff = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--video") video = v;
        if (a == "--audio") audio = v;
        if (a == "--rate") rate = uint32_t(std::stoul(v));
        if (a == "--fps") fps = uint32_t(std::stoul(v));
        if (a == "--mode") mode = v;
        if (a == "--viewers") viewers = std::min(kMaxViewers, std::stoi(v));
        if (a == "--seconds") seconds = std::stod(v);
        if (a == "--throttle") throttle = std::stod(v);
        if (a == "--save") save = v;
        if (a == "--viewer-cpus") cpus = argv[i + 1];
        if (a == "--ttff") ttff = std::stoi(v);
        if (a == "--join") g_join = v;
        if (a == "--window") g_window = std::stoi(v);
    }
    // The viewers' process, made before any thread is.
    g_shared = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (g_shared) Shared();
    char out_path[] = "/tmp/bench-avt-XXXXXX";
    const int out_fd = mkstemp(out_path);
    if (out_fd < 0) return 1;
    close(out_fd);
    const pid_t child = ttff ? -1 : fork();
    if (child == 0) _exit(viewer_main(viewers, throttle, save, out_path, cpus));

    g_frames = bench_live::frames(video, audio, fps, rate, seconds);
    g_format = bench_live::format(fps, rate);
    DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
    std::snprintf(dev->product_id, sizeof dev->product_id, "BENCHPROD");
    std::snprintf(dev->device_name, sizeof dev->device_name, "bench");
    std::snprintf(dev->device_secret, sizeof dev->device_secret, "YmVuY2g=");
    if (!getenv("BENCH_AVT_LOG")) IOT_Log_Set_Level(eLOG_ERROR);
    prepack();

    const int port = ek_test::free_port();
    int listener = -1;
    const long rss_before = rss_kb();
    if (mode == "sdk") {
        ek_avt_init_parm_s p{};
        std::snprintf(p.net_info.local_addr, sizeof p.net_info.local_addr, "%s", kLan);
        p.net_info.trans_port = port;
        p.max_frame_size = 256;
        p.max_connect_num = 32;
        p.ek_avt_get_av_enc_info_cb = on_enc_info;
        p.ek_avt_start_real_play_cb = on_start;
        p.ek_avt_stop_real_play_cb = on_stop;
        p.p2p_keep_alive = {10, 3};
        if (ek_avt_init(&p) != 0) {
            g_shared->port = -1;
            return 1;
        }
    } else {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0) {
            g_shared->port = -1;
            return 1;
        }
    }
    g_shared->port = port;
    if (ttff) {
        unlink(out_path);
        const int rc = mode == "sdk" ? time_to_first_frame(port, ttff, seconds) : 1;
        ek_avt_exit();
        return rc;
    }
    if (mode == "sdk") {
        if (!ek_test::wait_for(
                [&] {
                    std::lock_guard<std::mutex> lock(g_lock);
                    return int(g_streams.size()) == viewers;
                },
                120000))
            return 1;
    } else if (!floor_accept(listener, viewers)) {
        return 1;
    }

    // Viewer 0's stream (the first one served), for what the camera holds for it.
    void *ring0 = nullptr;
    if (mode == "sdk") {
        std::lock_guard<std::mutex> lock(g_lock);
        const Stream &s = g_streams.front();
        nubra_ek_avt_hold_stream_buffer(s.visitor, s.channel, s.res, &ring0);
    }
    std::vector<double> push_at(g_frames.size());
    std::vector<double> held;
    uint64_t accepted0 = 0;  // frame bytes viewer 0's stream took
    int refused = 0;
    long rss_max = rss_kb();
    double in_calls = 0;  // the push thread's CPU inside the serving calls
    const double proc0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID), thread0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    const double t0 = now_ms();
    for (size_t i = 0; i < g_frames.size(); ++i) {
        const double due = t0 + double(g_frames[i].pts_ms);
        while (now_ms() < due) std::this_thread::sleep_for(std::chrono::microseconds(300));
        push_at[i] = now_ms();
        const double c0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        if (mode == "sdk") {
            std::lock_guard<std::mutex> lock(g_lock);
            for (const Stream &s : g_streams) {
                const int r = push_sdk(s, g_frames[i]);
                if (r != 0) refused++;
                if (&s == &g_streams.front() && r == 0) accepted0 += g_frames[i].data.size();
            }
        } else {
            for (FloorViewer *v : g_floor) floor_send(v, g_tags[i].data(), g_tags[i].size());
        }
        in_calls += cpu_ms(CLOCK_THREAD_CPUTIME_ID) - c0;
        if (throttle > 0 && mode == "sdk") {
            uint64_t written = accepted0, shed = 0;
            if (ring_stats && ring0) {
                RingStats st{};
                ring_stats(ring0, &st);
                written = st.written_bytes;
                shed = st.shed_bytes;
            }
            const uint64_t gone =
                g_shared->received[0].load() + uint64_t(std::max(0, g_shared->inq[0].load()));
            held.push_back(double(written > shed + gone ? written - shed - gone : 0) / 1024);
        }
        if (i % 25 == 0) rss_max = std::max(rss_max, rss_kb());
    }
    const double cpu = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - proc0;
    const double harness = (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread0) - in_calls;
    rss_max = std::max(rss_max, rss_kb());
    if (ring0) ek_avt_buffer_drop(ring0);
    // The end: every stream is finished once its viewer has what was sent.
    if (mode == "sdk") {
        std::lock_guard<std::mutex> lock(g_lock);
        for (const Stream &s : g_streams) ek_avt_send_finish_stream(s.visitor, s.channel, s.res);
    } else {
        for (FloorViewer *v : g_floor) {
            send(v->fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
            shutdown(v->fd, SHUT_WR);
        }
    }
    int status = 0;
    const double give_up = now_ms() + 300000;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (now_ms() > give_up) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (mode == "sdk")
        ek_avt_exit();
    else
        for (FloorViewer *v : g_floor) close(v->fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "viewers failed\n");
        return 1;
    }

    // Push times by picture time; each viewer's pictures against them.
    std::map<uint64_t, std::pair<double, bool>> pushed;  // pts -> (push time, key)
    size_t video_frames = 0;
    for (size_t i = 0; i < g_frames.size(); ++i)
        if (g_frames[i].video) {
            pushed[g_frames[i].pts_ms] = {push_at[i], g_frames[i].key};
            ++video_frames;
        }
    std::vector<std::vector<Picture>> got(static_cast<size_t>(viewers));
    if (FILE *f = std::fopen(out_path, "r")) {
        int v = 0, key = 0;
        unsigned pts = 0;
        double at = 0;
        while (std::fscanf(f, "%d %u %lf %d", &v, &pts, &at, &key) == 4)
            if (v >= 0 && v < viewers) got[size_t(v)].push_back({pts, at, key != 0});
        std::fclose(f);
    }
    unlink(out_path);
    std::vector<double> lat, ages;
    int complete = 0, bad_gaps = 0;
    for (int k = 0; k < viewers; ++k) {
        const bool thin = k == 0 && throttle > 0;
        const std::vector<Picture> &ps = got[size_t(k)];
        if (!thin) complete += ps.size() == video_frames;
        auto prev = pushed.end();
        for (const Picture &p : ps) {
            const auto it = pushed.find(p.pts);
            if (it == pushed.end()) continue;
            (thin ? ages : lat).push_back(p.arrival - it->second.first);
            // A gap in the pictures must end at a key frame, or what follows cannot be decoded.
            if (thin && prev != pushed.end() && std::next(prev) != it && !p.key) ++bad_gaps;
            prev = it;
        }
    }
    std::printf("frames=%zu\nvideo_frames=%zu\nviewers_complete=%d\nrefused=%d\n", g_frames.size(),
                video_frames, complete, refused);
    std::printf("cpu_us_per_frame=%.2f\nharness_cpu_ms=%.1f\nrss_kb_delta=%ld\n",
                (cpu - harness) * 1000.0 / double(g_frames.size()), harness, rss_max - rss_before);
    std::printf("lat_p50_ms=%.2f\nlat_p99_ms=%.2f\n", percentile(lat, 0.5), percentile(lat, 0.99));
    if (throttle > 0) {
        std::printf("thin_pictures=%zu\nthin_age_p50_ms=%.1f\nthin_age_p90_ms=%.1f\nthin_age_max_ms=%.1f\n",
                    got[0].size(), percentile(ages, 0.5), percentile(ages, 0.9), percentile(ages, 1.0));
        std::printf("thin_read_kib_s=%.1f\n",
                    double(g_shared->received[0].load()) / 1024 / ((now_ms() - t0) / 1000));
        std::printf("thin_bad_gaps=%d\nthin_held_kb_p50=%.1f\nthin_held_kb_max=%.1f\n", bad_gaps,
                    percentile(held, 0.5), percentile(held, 1.0));
        for (double a : ages) std::printf("thin_age_ms=%.1f\n", a);
    }
    return 0;
}
