// The SDK's side of the camera server as a viewer drives it: the parameters of a stream, a
// talk-back or a command, fetches, stops, talk-back bytes and the library's events, in any
// order, against an application whose answers the input picks. The library's part is
// played through the callback table the binding registered (the test stand-in of the camera
// API stands in for the library). Once the library has closed every session: no slot is
// left claimed, every start the application accepted got its stop, every buffer lent was
// given back.
//
// Input: one byte of application behaviour, then records: op, argument, length, bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "av/ek_avt.h"
#include "av/ek_avt_chn_mgmt.h"
#include "av/ek_avt_zelp.h"
#include "av/ek_p2p_monitor.h"
#include "ek_dm_core.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "fake_camera_p2p.h"
#include "fuzz_check.h"

namespace {

enum Behaviour : uint8_t {
    kStartRefused = 1,   // the camera refuses a viewer's start: no stop may follow
    kDownloadFails = 2,  // the download callback refuses the start
    kDownloadEmpty = 4,  // a download has nothing to give
};

struct App {
    uint8_t how = 0;
    int started = 0;  // starts accepted and not yet stopped
    int downloads = 0;
    int receiving = 0;
    int lent = 0;
    int chunks = 0;
} g;

void free_buf(void *buf, size_t) {
    --g.lent;
    delete[] static_cast<uint8_t *>(buf);
}

ek_cm_memory_s lend(size_t n) {
    ++g.lent;
    auto *b = new uint8_t[n ? n : 1];
    memset(b, 'a', n);
    return ek_cm_memory_s{b, n, free_buf};
}

int on_enc_info(uint32_t, uint32_t, ek_avt_video_res_type_e, ek_cm_av_data_info_s *info) {
    info->eAudioType = EK_CM_AENC_TYPE_AAC;
    info->eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_16000;
    info->eAudioMode = EK_CM_AENC_MODE_MONO;
    info->eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    info->u32SampleNumPerFrame = 1024;
    info->eVideoType = EK_CM_VENC_TYPE_H264;
    info->u32VideoWidth = 320;
    info->u32VideoHeight = 240;
    info->u32Framerate = 25;
    return 0;
}
int on_start(uint32_t, uint32_t, ek_avt_video_res_type_e res, ek_avt_req_stream_info_s *req) {
    CHECK(res <= EK_AVT_VIDEO_RES_PB);
    if (req) {
        // The texts lead into the request and run on to its end: they are terminated.
        if (req->requester) CHECK(strlen(req->requester) < 4096);
        if (req->user_args) CHECK(strlen(req->user_args) < 4096);
        if (req->pb_time) CHECK(req->pb_time->begin_time_s <= 2147483646u);
    }
    if (g.how & kStartRefused) return -1;
    ++g.started;
    return 0;
}
int on_stop(uint32_t, uint32_t, ek_avt_video_res_type_e) {
    --g.started;
    CHECK(g.started >= 0);
    return 0;
}
int on_recv_start(uint32_t, uint32_t, ek_avt_stream_type_e, ek_cm_av_data_info_s *) {
    return 0;
}
int on_recv_stop(uint32_t, uint32_t, ek_avt_stream_type_e) {
    return 0;
}
int on_recv(uint32_t, uint32_t, ek_avt_stream_type_e, void *) {
    return 0;
}
void on_notify(ek_avt_event_e, uint32_t, uint32_t, ek_avt_video_res_type_e) {}
int on_command(ek_avt_command_type_e cmd, uint32_t, uint32_t, ek_avt_video_res_type_e, void *args) {
    if (cmd == EK_AVT_COMMAND_USR_DATA) {
        auto *p = static_cast<ek_avt_usr_data_parm_s *>(args);
        CHECK(p->src_len < 1 << 20);
        p->dst = lend(p->src_len % 64);
    }
    return 0;
}
int on_download(ek_avt_download_status_e status, uint32_t, uint32_t, void *args) {
    if (status == EK_AVT_DOWNLOAD_STATUS_START) {
        auto *p = static_cast<ek_cm_download_param_s *>(args);
        CHECK(strnlen(p->file_name, sizeof p->file_name) < sizeof p->file_name);
        if (g.how & kDownloadFails) return -1;
        ++g.downloads;
    } else if (status == EK_AVT_DOWNLOAD_STATUS_RUNNING) {
        auto *mem = static_cast<ek_cm_memory_s *>(args);
        if (!(g.how & kDownloadEmpty) && g.chunks++ % 3 != 2) *mem = lend(700);
    } else if (status == EK_AVT_DOWNLOAD_STATUS_STOP) {
        --g.downloads;
        CHECK(g.downloads >= 0);
    }
    return 0;
}
void on_outer_net(uint32_t, uint32_t, const char *) {}

ek_avt_init_parm_s make_parm() {
    ek_avt_init_parm_s p{};
    p.max_frame_size = 64;
    p.max_connect_num = 2;
    p.ek_avt_get_av_enc_info_cb = on_enc_info;
    p.ek_avt_start_real_play_cb = on_start;
    p.ek_avt_stop_real_play_cb = on_stop;
    p.ek_avt_start_recv_stream_cb = on_recv_start;
    p.ek_avt_stop_recv_stream_cb = on_recv_stop;
    p.ek_avt_recv_stream_cb = on_recv;
    p.ek_avt_notify_cb = on_notify;
    p.ek_avt_recv_command_cb = on_command;
    p.ek_avt_download_file_cb = on_download;
    p.ek_avt_get_peer_outer_net_cb = on_outer_net;
    p.p2p_keep_alive = {10, 3};
    p.p2p_init_params.mtu_size = 1100;
    p.p2p_init_params.sender_interval_ms = 20;
    return p;
}

// What the library holds: its open sessions, as it got them.
struct Held {
    void *handle = nullptr;
    bool send = false;
};

const char *const kPeers[] = {"viewer-a", "viewer-b", "local_192.168.1.20:5050", ""};

void library_frees(data_frame_t &f) {
    if (f.frame_buf && f.buf_free_fn) f.buf_free_fn(f.frame_buf, f.frame_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        IOT_Log_Set_Level(eLOG_DISABLE);
        fake_p2p::reset();
        static ek_avt_init_parm_s p = make_parm();
        CHECK(ek_avt_init(&p) == 0);
        // No restarts of the library behind the input's back: the device is offline here, which
        // would restart it every 15 s from the monitor's thread.
        ek_p2p_monitor_deinit();
        // The binding keeps ended sessions' records until it stops.
        atexit([] { ek_avt_exit(); });
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    g.how = data[0];
    ipc_p2p_cb_t lib;
    {
        std::lock_guard<std::mutex> guard(fake_p2p::lock());
        lib = fake_p2p::state().cb;
    }
    std::vector<Held> held;
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t op = data[at], arg = data[at + 1];
        const size_t len = std::min<size_t>(data[at + 2], size - at - 3);
        const std::string text(reinterpret_cast<const char *>(data + at + 3), len);
        at += 3 + len;
        Held *h = held.empty() ? nullptr : &held[arg % held.size()];
        const char *peer = kPeers[arg % 4];
        switch (op % 9) {
            case 0:
                if (void *s = lib.send_init(text.c_str(), peer)) held.push_back({s, true});
                break;
            case 1:
                if (h && h->send) {
                    data_frame_t f = lib.send_data(h->handle);
                    if (!f.frame_buf && f.frame_size == size_t(-1)) {
                        h->handle = nullptr;  // the library drops an ended session
                    } else {
                        CHECK(f.frame_buf || f.frame_size == 0);
                        library_frees(f);
                    }
                }
                break;
            case 2:
                if (h && h->send && h->handle) {
                    lib.send_stop(h->handle);
                    h->handle = nullptr;
                }
                break;
            case 3:
                if (void *s = lib.recv_init(text.c_str(), peer)) held.push_back({s, false});
                break;
            case 4:
                if (h && !h->send && h->handle) {
                    // The library stops delivering once the handle's first byte is 0.
                    if (*static_cast<volatile uint8_t *>(h->handle) == 0) break;
                    uint8_t stop = 0;
                    std::vector<uint8_t> bytes(text.begin(), text.end());
                    lib.recv_data(h->handle, bytes.empty() ? nullptr : bytes.data(), bytes.size(), &stop);
                    if (bytes.empty()) {
                        h->handle = nullptr;
                    } else if (stop) {
                        lib.recv_data(h->handle, nullptr, 0, &stop);
                        h->handle = nullptr;
                    }
                }
                break;
            case 5:
                lib.notify_event(ipc_p2p_event_t(arg % 12), h ? h->handle : nullptr);
                break;
            case 6: {
                data_frame_t r = lib.handle_command(text.c_str(), text.size(), peer);
                library_frees(r);
                break;
            }
            case 7: {
                // The application's encoder: a frame for a stream of a viewer.
                std::vector<uint8_t> bytes(text.begin(), text.end());
                if (bytes.empty()) break;
                const auto res = ek_avt_video_res_type_e(arg % 4);
                const uint32_t visitor = (arg >> 2) % 3, channel = (arg >> 4) % 2;
                if (arg & 0x80) {
                    ek_cm_aenc_pack_s pack{bytes.data(), uint32_t(bytes.size()), uint64_t(at) * 20,
                                           uint32_t(at)};
                    ek_cm_aenc_stream_s s{};
                    s.pstAencPack[0] = &pack;
                    s.u32PackCount = 1;
                    ek_avt_send_stream(visitor, channel, res, EK_AVT_STREAM_TYPE_AUDIO, &s);
                } else {
                    ek_cm_venc_pack_s pack{bytes.data(), uint32_t(bytes.size()), uint64_t(at) * 40,
                                           (arg & 0x40) ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P,
                                           uint32_t(at)};
                    ek_cm_venc_stream_s s{};
                    s.pstVencPack[0] = &pack;
                    s.u32PackCount = 1;
                    ek_avt_send_stream(visitor, channel, res, EK_AVT_STREAM_TYPE_VIDEO, &s);
                }
                break;
            }
            default:
                // The application ends a stream or a talk-back from its side.
                if (arg & 1)
                    ek_avt_recv_finish_stream((arg >> 1) % 3, (arg >> 3) % 2);
                else
                    ek_avt_send_finish_stream((arg >> 1) % 3, (arg >> 3) % 2,
                                              ek_avt_video_res_type_e((arg >> 4) % 4));
                break;
        }
    }
    // The viewers leave: the library closes what it still holds.
    for (Held &h : held) {
        if (!h.handle) continue;
        if (h.send) {
            lib.send_stop(h.handle);
        } else {
            uint8_t stop = 0;
            lib.recv_data(h.handle, nullptr, 0, &stop);
        }
    }
    CHECK(nubra_ek_avt_get_app_connect_num() == 0);
    CHECK(g.started == 0);
    CHECK(g.downloads == 0);
    CHECK(g.lent == 0);
    return 0;
}
