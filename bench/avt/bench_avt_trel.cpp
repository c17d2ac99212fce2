// Live view over the reliable-UDP transport to a viewer whose link carries less than the stream:
// the camera server (its pump, watermarks and shedding) serving a viewer's frame ring over a
// reliable-UDP peer connection on loopback, with a link in between that carries the camera's
// datagrams at RATE KiB/s through a queue of QUEUE KiB (tail drop), the viewer's at once.
// The application side is the SDK's frame ring itself, fed in real time by a sender thread; the
// binding's part (hand the ring's oldest entry out, release it once written, report, shed and
// trim the ring) is played here as the SDK binding plays it. Prints key=value lines like bench_avt:
// thin_pictures, thin_age_p50_ms / p90 / max, thin_bad_gaps, thin_held_kb_p50 / max, shed.
//
//   bench_avt_trel --video F --audio F --rate HZ --fps N --seconds S --link KIB_S [--queue KIB]
//                  [--save PATH]
// --link 0: no limit (a viewer with room to spare; it must get every picture).
// BENCH_NO_QUEUE=1 in the environment: the ring is neither counted nor shed (the pacing before).
// BENCH_TRACE=1: every 250 ms (5 ms in the first 300) the ring, the link's queue, the sender's
// queue, window, rate and round trips on stderr.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "av/ek_avt_buffer.h"
#include "camera/monitor.h"
#include "camera/state.h"
#include "core/engine.h"
#include "core/looper.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/p2p/camera_p2p.h"
#include "http/hub.h"
#include "http/message.h"
#include "http/trel.h"
#include "live_source.h"
#include "media_samples.h"
#include "net/bus.h"
#include "net/connection.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/state.h"
#include "trel/sender.h"
#include "trel/transmission.h"
#include "test_support.h"

namespace {

using bench_live::now_ms;
using bench_live::percentile;
using ek_test::Frame;
namespace net = p2p::net;
namespace ht = p2p::http::trel;

// --- the link: one relay socket between the two peers ---------------------------------------
struct Relay {
    int fd = -1;
    sockaddr_in camera{}, viewer{};
    double rate = 0;   // bytes per second toward the viewer, 0: no limit
    size_t limit = 0;  // bytes the queue toward the viewer holds at most
    std::deque<std::vector<uint8_t>> queue;
    size_t queued = 0;
    std::atomic<uint64_t> dropped{0};
    std::atomic<size_t> queued_now{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    static bool same(const sockaddr_in &a, const sockaddr_in &b) {
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    void run() {
        double next_free = now_ms();  // when the link can take the next datagram's first byte
        std::vector<uint8_t> buf(65536);
        while (!stop.load()) {
            int wait_ms = 5;
            if (!queue.empty()) wait_ms = std::max(0, int(next_free - now_ms()));
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, std::min(wait_ms, 5)) > 0) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n > 0 && same(from, viewer)) {
                    sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr *>(&camera),
                           sizeof camera);
                } else if (n > 0 && same(from, camera)) {
                    if (rate <= 0) {
                        sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr *>(&viewer),
                               sizeof viewer);
                    } else if (queued + size_t(n) > limit) {
                        dropped++;  // a full queue drops what comes
                    } else {
                        queue.emplace_back(buf.begin(), buf.begin() + n);
                        queued += size_t(n);
                    }
                }
            }
            const double t = now_ms();
            if (next_free < t - 50) next_free = t - 50;  // an idle link saves no more than a burst
            while (!queue.empty() && next_free <= t) {
                const std::vector<uint8_t> &d = queue.front();
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&viewer), sizeof viewer);
                next_free += double(d.size()) / rate * 1000;
                queued -= d.size();
                queue.pop_front();
            }
            queued_now = queued;
        }
    }
};

sockaddr_in loopback(uint16_t port_net) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = port_net;
    return a;
}

net::UdpSocket *socket_on_loopback() {
    net::UdpSocket *s = net::UdpSocket::create();
    s->incref();
    net::Address a;
    a.parseFrom("127.0.0.1:0");
    s->bind(a);
    s->prepare();
    return s;
}

// --- the camera side: the frame ring as the SDK serves it --------------------------------------
std::vector<Frame> g_frames;
ek_cm_av_data_info_s g_format{};
void *g_ring = nullptr;
avt_stream_head_s g_lent{};
bool g_lent_busy = false;
int g_sheds = 0;

void release(uint8_t *, size_t) {
    if (g_lent_busy) ek_avt_release_data_from_buffer(g_ring, &g_lent);
    g_lent_busy = false;
}

ipc_p2p_cb_t callbacks() {
    ipc_p2p_cb_t cb{};
    cb.send_init = [](const char *, const char *) -> void * { return g_ring; };
    cb.send_data = [](void *h) -> data_frame_t {
        uint8_t *data = nullptr;
        const int n = ek_avt_get_data_from_buffer(h, &data, &g_lent);
        if (n <= 0) return data_frame_t{nullptr, 0, nullptr};
        g_lent_busy = true;
        return data_frame_t{data, size_t(n), release};
    };
    cb.send_stop = [](void *) -> int { return 0; };
    return cb;
}

// --- the viewer side: pictures as they arrive ---------------------------------------------------
struct Picture {
    uint32_t pts;
    double arrival;
    bool key;
};
std::vector<Picture> g_pictures;
std::vector<uint8_t> g_flv, g_saved;
size_t g_parsed = 0;
uint64_t g_received = 0;
bool g_save = false;

void take(const uint8_t *p, size_t n) {
    const double t = now_ms();
    g_received += n;
    g_flv.insert(g_flv.end(), p, p + n);
    if (g_save) g_saved.insert(g_saved.end(), p, p + n);
    if (g_parsed == 0 && g_flv.size() >= 13) g_parsed = 13;
    while (g_parsed && g_parsed + 11 <= g_flv.size()) {
        const uint8_t *tag = g_flv.data() + g_parsed;
        const uint32_t size = uint32_t(tag[1]) << 16 | uint32_t(tag[2]) << 8 | tag[3];
        if (g_parsed + 15 + size > g_flv.size()) break;
        const uint32_t ts = uint32_t(tag[7]) << 24 | uint32_t(tag[4]) << 16 | uint32_t(tag[5]) << 8 | tag[6];
        if (tag[0] == 9 && size > 1 && tag[12] == 1) g_pictures.push_back({ts, t, (tag[11] >> 4) == 1});
        g_parsed += 15 + size;
    }
    if (g_parsed > 13) {
        g_flv.erase(g_flv.begin(), g_flv.begin() + long(g_parsed - 13));
        g_parsed = 13;
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string video, audio, save;
    uint32_t fps = 25, rate = 48000;
    double seconds = 10, link = 64, queue_kib = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--video") video = v;
        if (a == "--audio") audio = v;
        if (a == "--rate") rate = uint32_t(std::stoul(v));
        if (a == "--fps") fps = uint32_t(std::stoul(v));
        if (a == "--seconds") seconds = std::stod(v);
        if (a == "--link") link = std::stod(v);
        if (a == "--queue") queue_kib = std::stod(v);
        if (a == "--save") save = v;
    }
    if (!getenv("BENCH_AVT_LOG")) IOT_Log_Set_Level(eLOG_ERROR);
    g_frames = bench_live::frames(video, audio, fps, rate, seconds);
    g_format = bench_live::format(fps, rate);
    g_save = !save.empty();
    g_ring = ek_avt_buffer_init(256 * 1024, &g_format);

    p2p::Application *app = p2p::Application::with("sync");
    Relay relay;
    relay.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in r = loopback(0);
    bind(relay.fd, reinterpret_cast<sockaddr *>(&r), sizeof r);
    socklen_t rl = sizeof r;
    getsockname(relay.fd, reinterpret_cast<sockaddr *>(&r), &rl);
    relay.rate = link * 1024;
    relay.limit = size_t(queue_kib * 1024);
    net::UdpSocket *sv = socket_on_loopback(), *sc = socket_on_loopback();
    relay.viewer = loopback(sv->localPort());
    relay.camera = loopback(sc->localPort());
    net::Address ra;
    ra.parseFrom("127.0.0.1:" + std::to_string(ntohs(r.sin_port)));
    // The viewer is "a" (its peer is the camera, "b"), the camera "b"; each sends to the relay.
    const char *kA = "a-viewer", *kB = "b-camera";
    net::Connection *a = net::Connection::create(), *b = net::Connection::create();
    a->peer()->setName(kB);
    b->peer()->setName(kA);
    a->start();
    b->start();
    auto *ba = new net::TRELBus(sv, ra);
    auto *bb = new net::TRELBus(sc, ra);
    relay.thread = std::thread([&relay] { relay.run(); });
    a->synRecv(ba, net::kLevelInner);
    b->synRecv(bb, net::kLevelInner);
    a->synAck(ba, net::kLevelInner);
    b->synAck(bb, net::kLevelInner);
    const auto over = [](net::Connection *nc, const char *mine, const char *peer) {
        ht::Connection *c = ht::Connection::create();
        c->idText = peer;
        c->localName = mine;
        c->attach(nc);
        c->start();
        return c;
    };
    ht::Connection *ca = over(a, kA, kB), *cb = over(b, kB, kA);
    p2p::camera::kCallbacks = callbacks();
    const ipc_p2p_send_queue_t sq{[](void *h) { return ek_avt_buffer_queued(h); },
                                  [](void *h) {
                                      if (ek_avt_buffer_shed(h) > 0) ++g_sheds;
                                  },
                                  [](void *h, size_t keep) {
                                      if (ek_avt_buffer_trim(h, keep) > 0) ++g_sheds;
                                  }};
    if (!getenv("BENCH_NO_QUEUE")) camera_p2p_set_send_queue(&sq);
    p2p::http::Hub *hub = p2p::http::Hub::create();
    p2p::camera::Monitor *monitor = p2p::camera::Monitor::create();
    monitor->prepare();
    hub->load(monitor);
    hub->add(cb->listener());
    cb->listener()->listen();

    p2p::http::Request *req = p2p::http::Request::with("trel");
    ca->addLocal(static_cast<ht::Stream *>(req->stream));
    req->url = std::string("http://") + kB + ".kelo/" + p2p::camera::virtualHost() +
               "/ipc.flv?_crypto=off&_peername=v";
    bool ended = false;
    req->response()->on("chunk", [](p2p::http::Response *rs) {
        const size_t n = evbuffer_get_length(rs->body);
        std::vector<uint8_t> b(n);
        evbuffer_remove(rs->body, b.data(), n);
        take(b.data(), n);
    });
    req->response()->on("complete", [&ended](p2p::http::Response *rs) {
        const size_t n = evbuffer_get_length(rs->body);
        std::vector<uint8_t> b(n);
        evbuffer_remove(rs->body, b.data(), n);
        take(b.data(), n);
        ended = true;
    });
    req->get();

    // The application's sender thread: every frame at its time.
    std::vector<double> push_at(g_frames.size(), 0);
    std::atomic<bool> pushed_all{false};
    std::vector<double> held;
    std::atomic<uint64_t> received_now{0};
    std::thread sender([&] {
        const double t0 = now_ms();
        for (size_t i = 0; i < g_frames.size(); ++i) {
            const Frame &f = g_frames[i];
            while (now_ms() < t0 + double(f.pts_ms))
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            push_at[i] = now_ms();
            ek_avt_write_data_to_buffer(g_ring, f.video ? 1 : 0, f.video ? 0 : int(EK_CM_AENC_TYPE_AAC),
                                        f.data.data(), int(f.data.size()), f.key, f.pts_ms);
            ek_avt_buffer_stats_s st{};
            ek_avt_buffer_get_stats(g_ring, &st);
            const uint64_t gone = received_now.load() + relay.queued_now.load();
            held.push_back(double(st.written_bytes > st.shed_bytes + gone
                                      ? st.written_bytes - st.shed_bytes - gone
                                      : 0) /
                           1024);
        }
        pushed_all = true;
    });
    // The engine: until everything pushed has come through, or a quiet while after the push.
    const size_t video_frames =
        size_t(std::count_if(g_frames.begin(), g_frames.end(), [](const Frame &f) { return f.video; }));
    event *tick = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void *) {}, nullptr);
    const timeval tv{0, 5000};
    event_add(tick, &tv);
    double quiet_since = 0;
    size_t last_count = 0;
    const bool trace = getenv("BENCH_TRACE") != nullptr;
    double next_trace = 0;
    while (!ended) {
        event_base_loop(p2p::kEngine, EVLOOP_ONCE);
        received_now = g_received;
        if (trace && now_ms() >= next_trace) {
            static double trace_start = now_ms();
            next_trace = now_ms() + (now_ms() - trace_start < 300 ? 5 : 250);
            net::trel::Transmission *t = b->transmission();
            net::trel::Sender *s = t ? t->sender() : nullptr;
            std::fprintf(stderr,
                         "T %.0f ring=%zu linkq=%zu q=%zu win=%zu X=%u srtt=%.3f minrtt=%.3f pics=%zu\n",
                         now_ms(), ek_avt_buffer_queued(g_ring), relay.queued_now.load(), s ? s->queued() : 0,
                         s ? s->inWindow() : 0, s ? s->sendRate() : 0, s ? s->srtt() : 0, s ? s->minRtt() : 0,
                         g_pictures.size());
        }
        if (!pushed_all) continue;
        if (g_pictures.size() >= video_frames) break;
        if (g_pictures.size() != last_count || quiet_since == 0) {
            last_count = g_pictures.size();
            quiet_since = now_ms();
        }
        if (ek_avt_buffer_queued(g_ring) == 0 && now_ms() - quiet_since > 5000) break;
        if (now_ms() - quiet_since > 60000) break;
    }
    sender.join();
    event_free(tick);
    relay.stop = true;
    relay.thread.join();

    std::map<uint64_t, std::pair<double, bool>> pushed;
    for (size_t i = 0; i < g_frames.size(); ++i)
        if (g_frames[i].video) pushed[g_frames[i].pts_ms] = {push_at[i], g_frames[i].key};
    std::vector<double> ages;
    int bad_gaps = 0;
    auto prev = pushed.end();
    for (const Picture &p : g_pictures) {
        const auto it = pushed.find(p.pts);
        if (it == pushed.end()) continue;
        ages.push_back(p.arrival - it->second.first);
        if (prev != pushed.end() && std::next(prev) != it && !p.key) ++bad_gaps;
        prev = it;
    }
    ek_avt_buffer_stats_s st{};
    ek_avt_buffer_get_stats(g_ring, &st);
    std::printf(
        "video_frames=%zu\nthin_pictures=%zu\nthin_age_p50_ms=%.1f\nthin_age_p90_ms=%.1f\nthin_age_max_ms=%."
        "1f\n",
        video_frames, g_pictures.size(), percentile(ages, 0.5), percentile(ages, 0.9), percentile(ages, 1.0));
    std::printf("received_kib=%.1f\n", double(g_received) / 1024);
    std::printf(
        "thin_bad_gaps=%d\nthin_held_kb_p50=%.1f\nthin_held_kb_max=%.1f\nshed_entries=%u\nlink_dropped=%"
        "llu\n",
        bad_gaps, percentile(held, 0.5), percentile(held, 1.0), st.shed_entries,
        static_cast<unsigned long long>(relay.dropped.load()));
    for (double x : ages) std::printf("thin_age_ms=%.1f\n", x);
    if (g_save && !ek_test::write_file(save, g_saved)) return 1;

    camera_p2p_set_send_queue(nullptr);
    req->response()->offAll();
    hub->remove(cb->listener());
    monitor->stop();
    delete hub;
    delete ca;
    delete cb;
    delete a;
    delete b;
    delete ba;
    delete bb;
    for (net::Bus *w : std::set<net::Bus *>(net::kWaitBuses)) delete w;
    sv->decref();
    sc->decref();
    net::kTokens.clear();
    p2p::defer::flush();
    ek_avt_buffer_deinit(g_ring);
    delete app;
    return 0;
}
