// The AV transport API and its binding, with the test playing the P2P library through the
// callback table it was given (fake_camera_p2p.cpp stands in for the library's camera API).
#include <cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "av/ek_avt.h"
#include "av/ek_avt_buffer.h"
#include "av/ek_avt_zelp.h"
#include "av/ek_p2p_monitor.h"
#include "ek_avt_flv_muxer.h"
#include "ek_dm_core.h"
#include "ek_err.h"
#include "ek_sys.h"
#include "fake_camera_p2p.h"
#include "log_capture.h"
#include "media_samples.h"

namespace {

using ek_test::Frame;

// What the application's callbacks saw.
struct App {
    // Taken by note() and count_calls() only, so it covers calls and no other field. The rest is
    // written by callbacks without a lock and read by the test after the callback has returned.
    std::mutex m;
    std::vector<std::string> calls;
    ek_cm_av_data_info_s format{};
    std::string requester, user_args;
    bool pb_time = false;
    int start_result = 0;
    std::vector<std::pair<int, std::vector<uint8_t>>> received;  // (stream type, frame)
    std::vector<int> recv_starts;
    std::vector<int> notify;
    std::vector<std::string> downloads;  // chunks still to hand out
    std::string download_name;
    // -1 means that no download start has been seen, since 0 is a valid offset.
    int download_offset = -1;
    // Raised by free_download, which serves the download chunks and the user-command answer alike.
    int download_frees = 0;
    std::string user_cmd;
    std::string outer_net;
};
// The callback signatures have no context pointer, so callbacks reach the running test through
// this global. SetUp points it at the fixture's App, and TearDown clears it only after
// ek_avt_exit, so a callback raised by the exit still has an App to write to.
App *g_app;

void note(const std::string &s) {
    std::lock_guard<std::mutex> g(g_app->m);
    g_app->calls.push_back(s);
}

int count_calls(const std::string &prefix) {
    std::lock_guard<std::mutex> g(g_app->m);
    int n = 0;
    // rfind with position 0 compares at the start of the text only. So "stop" counts every send
    // stop whatever its numbers, but does not count "recv_stop 2".
    for (const auto &c : g_app->calls) n += c.rfind(prefix, 0) == 0;
    return n;
}

// Hands out whatever app_.format holds at the time of the call, so a test that wants another codec
// changes the format before it opens the session.
int on_enc_info(uint32_t, uint32_t, ek_avt_video_res_type_e res, ek_cm_av_data_info_s *info) {
    note("enc_info " + std::to_string(res));
    *info = g_app->format;
    return 0;
}
int on_start(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res, ek_avt_req_stream_info_s *req) {
    note("start " + std::to_string(visitor) + " " + std::to_string(channel) + " " + std::to_string(res));
    // The request's strings can run on into the parameters behind them, so they are cut at the
    // first '&': "viewer7&user_args=abc" becomes "viewer7". Without an '&', find gives npos and
    // substr keeps the whole text. A null pointer becomes an empty string.
    auto value = [](const char *p) {
        std::string s = p ? p : "";
        return s.substr(0, s.find('&'));
    };
    g_app->requester = value(req ? req->requester : nullptr);
    g_app->user_args = value(req ? req->user_args : nullptr);
    g_app->pb_time = req && req->pb_time;
    return g_app->start_result;
}
int on_stop(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res) {
    note("stop " + std::to_string(visitor) + " " + std::to_string(channel) + " " + std::to_string(res));
    return 0;
}
int on_recv_start(uint32_t, uint32_t, ek_avt_stream_type_e type, ek_cm_av_data_info_s *) {
    g_app->recv_starts.push_back(type);
    return 0;
}
int on_recv_stop(uint32_t, uint32_t, ek_avt_stream_type_e type) {
    note("recv_stop " + std::to_string(type));
    return 0;
}
// Keeps a copy of the first pack's bytes, because the comparison happens after the callback has
// returned. The stream pointer is untyped, so the cast has to follow the type argument: audio
// records and video records are different structs.
int on_recv(uint32_t, uint32_t, ek_avt_stream_type_e type, void *stream) {
    if (type == EK_AVT_STREAM_TYPE_AUDIO) {
        auto *s = static_cast<ek_cm_aenc_stream_s *>(stream);
        g_app->received.push_back(
            {type, std::vector<uint8_t>(s->pstAencPack[0]->pu8Addr,
                                        s->pstAencPack[0]->pu8Addr + s->pstAencPack[0]->u32Len)});
    } else {
        auto *s = static_cast<ek_cm_venc_stream_s *>(stream);
        g_app->received.push_back(
            {type, std::vector<uint8_t>(s->pstVencPack[0]->pu8Addr,
                                        s->pstVencPack[0]->pu8Addr + s->pstVencPack[0]->u32Len)});
    }
    return 0;
}
void on_notify(ek_avt_event_e e, uint32_t, uint32_t, ek_avt_video_res_type_e) {
    g_app->notify.push_back(e);
}
// The release function that travels with each buffer handed to the transport. It has to match the
// new uint8_t[] in on_command and on_download.
void free_download(void *buf, size_t) {
    g_app->download_frees++;
    delete[] static_cast<uint8_t *>(buf);
}
int on_command(ek_avt_command_type_e cmd, uint32_t, uint32_t, ek_avt_video_res_type_e, void *args) {
    note("command " + std::to_string(cmd));
    if (cmd == EK_AVT_COMMAND_USR_DATA) {
        auto *p = static_cast<ek_avt_usr_data_parm_s *>(args);
        // Copied by length, so src need not be terminated.
        g_app->user_cmd.assign(p->src, p->src_len);
        const char *answer = "{\"ok\":true}";
        uint8_t *buf = new uint8_t[std::strlen(answer)];
        std::memcpy(buf, answer, std::strlen(answer));
        // The buffer now belongs to the receiver, which gives it back through free_download. The
        // length is 11, the JSON text without its terminator.
        p->dst = ek_cm_memory_s{buf, std::strlen(answer), free_download};
    }
    return 0;
}
int on_download(ek_avt_download_status_e status, uint32_t, uint32_t, void *args) {
    note("download " + std::to_string(status));
    if (status == EK_AVT_DOWNLOAD_STATUS_START) {
        auto *p = static_cast<ek_cm_download_param_s *>(args);
        g_app->download_name = p->file_name;
        g_app->download_offset = p->file_offset;
    } else if (status == EK_AVT_DOWNLOAD_STATUS_RUNNING) {
        auto *mem = static_cast<ek_cm_memory_s *>(args);
        // One chunk is handed out for each call. Once the list is empty, *mem stays as it was
        // passed in, and the download test relies on that being taken as the end of the file.
        if (!g_app->downloads.empty()) {
            const std::string chunk = g_app->downloads.front();
            g_app->downloads.erase(g_app->downloads.begin());
            uint8_t *buf = new uint8_t[chunk.size()];
            std::memcpy(buf, chunk.data(), chunk.size());
            *mem = ek_cm_memory_s{buf, chunk.size(), free_download};
        }
    }
    return 0;
}
void on_outer_net(uint32_t, uint32_t, const char *net) {
    g_app->outer_net = net ? net : "";
}

// A set of parameters that init accepts; tests change one field to reach the case they want.
// Because of the zeroed start, congestion stays disabled unless a test fills it in.
ek_avt_init_parm_s make_parm() {
    ek_avt_init_parm_s p{};
    p.max_frame_size = 256;
    p.max_connect_num = 4;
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
    p.p2p_init_params.log_level = EK_AVT_P2P_LOG_WARN;
    return p;
}

// The library's side of the contract, through the table the binding gave it.
ipc_p2p_cb_t lib() {
    // The table is returned by value, so the lock is free again before the test invokes a
    // callback. Running a callback under the lock would deadlock as soon as it reached a locking
    // call of the fake. After a destroy the table is empty, so its pointers are null.
    std::lock_guard<std::mutex> g(fake_p2p::lock());
    return fake_p2p::state().cb;
}

struct Fetched {
    std::vector<uint8_t> bytes;
    int frames = 0;
    // Tells a session that is over from one that merely has nothing queued right now.
    bool ended = false;
};

// Pumps a send session the way the library does: fetch, write, release, until nothing is left.
Fetched pump(void *handle) {
    Fetched f;
    for (;;) {
        data_frame_t d = lib().send_data(handle);
        if (!d.frame_buf) {
            // A null buffer has two meanings. With a size of size_t(-1) the session is over; with
            // another size there is nothing to send at the moment and the handle can be pumped
            // again later.
            f.ended = d.frame_size == size_t(-1);
            return f;
        }
        // The bytes are copied first, because the release two lines down gives the buffer back.
        f.bytes.insert(f.bytes.end(), d.frame_buf, d.frame_buf + d.frame_size);
        f.frames++;
        if (d.buf_free_fn) d.buf_free_fn(d.frame_buf, d.frame_size);
    }
}

int send_video(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res, const Frame &f) {
    // The pack wants a non-const pointer, hence the cast. The pack and the stream record live on
    // this stack frame, so the helper counts on ek_avt_send_stream being done with both when it
    // returns.
    ek_cm_venc_pack_s pack{const_cast<uint8_t *>(f.data.data()), uint32_t(f.data.size()), f.pts_ms,
                           f.key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, f.seq};
    ek_cm_venc_stream_s s{};
    s.pstVencPack[0] = &pack;
    s.u32PackCount = 1;
    return ek_avt_send_stream(visitor, channel, res, EK_AVT_STREAM_TYPE_VIDEO, &s);
}

int send_audio(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res, const Frame &f) {
    ek_cm_aenc_pack_s pack{const_cast<uint8_t *>(f.data.data()), uint32_t(f.data.size()), f.pts_ms, f.seq};
    ek_cm_aenc_stream_s s{};
    s.pstAencPack[0] = &pack;
    s.u32PackCount = 1;
    return ek_avt_send_stream(visitor, channel, res, EK_AVT_STREAM_TYPE_AUDIO, &s);
}

// FLV tags of a viewer stream: (type, timestamp ms, key picture).
struct Tag {
    // FLV tag type: 8 is audio, 9 is video.
    int type;
    uint32_t ts;
    bool key;
    std::vector<uint8_t> body;
};
std::vector<Tag> flv_tags(const std::vector<uint8_t> &b) {
    std::vector<Tag> tags;
    // A full FLV stream opens with a 9-byte header and a 4-byte previous-tag size, 13 bytes in
    // all. Bytes that do not start with 'F' are read as tags from the first byte, so output
    // fetched in the middle of a session can be parsed too.
    size_t at = b.size() >= 13 && b[0] == 'F' ? 13 : 0;
    while (at + 11 <= b.size()) {
        // The body size is 24 bits, high byte first: the bytes 0, 1, 2 give 258.
        const uint32_t size = uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
        // The fourth timestamp byte holds the top 8 bits, not the lowest. Without it, times would
        // wrap at 16777216 ms, a little over four and a half hours.
        const uint32_t ts =
            uint32_t(b[at + 7]) << 24 | uint32_t(b[at + 4]) << 16 | uint32_t(b[at + 5]) << 8 | b[at + 6];
        // A tag needs its 11-byte header, its body and the 4-byte size behind it. An incomplete
        // last tag ends the walk and is left out of the result.
        if (at + 11 + size + 4 > b.size()) break;
        // The high nibble of a video body's first byte is the frame type, and 1 is a key frame.
        // The size check comes first because in an empty tag that position already belongs to the
        // trailing size field.
        Tag t{b[at], ts, b[at] == 9 && size > 0 && (b[at + 11] >> 4) == 1, {}};
        t.body.assign(b.begin() + long(at + 11), b.begin() + long(at + 11 + size));
        tags.push_back(t);
        // Header, body and trailing size: a tag with a 5-byte body moves the position on by 20.
        at += 11 + size + 4;
    }
    return tags;
}

// Each test starts with a fresh fake, an App that describes AAC at 48 kHz with H.264, and a known
// device identity. The transport itself is not started here, so a test can change the format or
// the parameters before it calls init() or ek_avt_init.
class Avt : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_p2p::reset();
        g_app = &app_;
        app_.format.eAudioType = EK_CM_AENC_TYPE_AAC;
        app_.format.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_48000;
        app_.format.eAudioMode = EK_CM_AENC_MODE_MONO;
        app_.format.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
        app_.format.u32SampleNumPerFrame = 1024;
        app_.format.eVideoType = EK_CM_VENC_TYPE_H264;
        app_.format.u32VideoWidth = 320;
        app_.format.u32VideoHeight = 240;
        app_.format.u32Framerate = 25;
        DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
        // The device record is shared by the whole process, so it is saved whole before its fields
        // are overwritten and put back in TearDown.
        saved_ = *dev;
        std::snprintf(dev->product_id, sizeof dev->product_id, "PRODUCT1");
        std::snprintf(dev->device_name, sizeof dev->device_name, "cam01");
        std::snprintf(dev->device_secret, sizeof dev->device_secret, "c2VjcmV0");
    }
    void TearDown() override {
        // Also runs after tests that have already exited or that did not start the transport at
        // all. It comes before the identity is restored and g_app is cleared.
        ek_avt_exit();
        *nubra_ek_dm_get_DeviceInfo2() = saved_;
        g_app = nullptr;
    }
    void init() {
        ek_avt_init_parm_s p = make_parm();
        // A failed ASSERT leaves only this helper, not the test that called it, so the test body
        // would still go on.
        ASSERT_EQ(ek_avt_init(&p), 0);
    }
    // The sample frames of one run, made once per test binary run.
    static const std::vector<Frame> &frames(bool hevc) {
        // Samples are kept for each codec, since making them is slow. References into the map stay
        // valid when the other codec is added. Nothing locks the map, so one thread at a time may
        // call this; in the test with a sender thread only that thread does.
        static std::map<bool, std::vector<Frame>> made;
        static ek_test::TempDir dir;
        auto it = made.find(hevc);
        if (it == made.end()) {
            ek_test::AvSource src;
            src.hevc = hevc;
            src.seconds = 2;
            src.gop = 25;
            std::string error;
            it = made.emplace(hevc, ek_test::make_av(dir, src, &error)).first;
        }
        return it->second;
    }
    App app_;
    DeviceInfo saved_{};
};

// The limits are tried on both sides: a frame size of 0 is refused, and the viewer count must lie
// between 1 and 32, so 0 and 33 fail while 1 and 32 pass.
TEST_F(Avt, InitRefusesBadArgumentsAndASecondInit) {
    struct Case {
        uint32_t frame, connect;
        int want;
    } cases[] = {{0, 4, EK_ERR_AVT_INIT_PRM_RANGE},
                 {256, 0, EK_ERR_AVT_INIT_PRM_RANGE},
                 {256, 33, EK_ERR_AVT_INIT_PRM_RANGE},
                 {256, 1, 0},
                 {256, 32, 0}};
    EXPECT_EQ(ek_avt_init(nullptr), EK_ERR_AVT_INIT_PRM_NULL);
    for (const Case &c : cases) {
        ek_avt_init_parm_s p = make_parm();
        p.max_frame_size = c.frame;
        p.max_connect_num = c.connect;
        EXPECT_EQ(ek_avt_init(&p), c.want) << c.frame << " KiB, " << c.connect << " viewers";
        if (c.want == 0) {
            // This second set asks for 4 viewers while the running one was started with 1 or 32,
            // so the number read back shows which of the two is in force.
            ek_avt_init_parm_s again = make_parm();
            EXPECT_EQ(ek_avt_init(&again), EK_ERR_AVT_FAILED);
            EXPECT_EQ(nubra_ek_avt_get_max_connect_num(), int(c.connect))
                << "the second init changed nothing";
        }
        ek_avt_exit();
    }
}

TEST_F(Avt, InitHandsTheLibraryTheIdentityAndSettingsAndTheWatermarks) {
    ek_avt_init_parm_s p = make_parm();
    p.congestion = {1000, 2000, 3000, true};
    ASSERT_EQ(ek_avt_init(&p), 0);
    {
        // The block ends the lock before ek_avt_exit, because camera_p2p_destroy takes the same
        // mutex and would wait for ever.
        std::lock_guard<std::mutex> g(fake_p2p::lock());
        const auto &s = fake_p2p::state();
        EXPECT_EQ(s.product_id, "PRODUCT1");
        EXPECT_EQ(s.device_name, "cam01");
        EXPECT_EQ(s.device_secret, "c2VjcmV0");
        EXPECT_EQ(s.params.mtu_size, 1100u);
        EXPECT_EQ(s.params.sender_interval_ms, 20u);
        EXPECT_EQ(s.params.log_level, ZELP_LOG_WARN);
        EXPECT_EQ(s.marks[0], 1000u);
        EXPECT_EQ(s.marks[2], 3000u);
        EXPECT_TRUE(s.cb.send_init && s.cb.send_data && s.cb.send_stop && s.cb.recv_init && s.cb.recv_data &&
                    s.cb.notify_event && s.cb.handle_command);
    }
    ek_avt_exit();
    p.congestion.enable = false;
    ASSERT_EQ(ek_avt_init(&p), 0);
    std::lock_guard<std::mutex> g(fake_p2p::lock());
    // The fake keeps its marks across a destroy, so they would still be 1000, 2000 and 3000 if the
    // second init had left them alone. A sum of 0 shows that disabled congestion control sets them
    // to zero.
    EXPECT_EQ(fake_p2p::state().marks[0] + fake_p2p::state().marks[1] + fake_p2p::state().marks[2], 0u);
}

TEST_F(Avt, AFailedInitLeavesNothingRunning) {
    struct Case {
        const char *what;
        int lib_init, watermark, want;
    } cases[] = {{"library start fails", -1, 0, EK_ERR_AVT_FAILED},
                 {"watermarks refused", 0, -1, EK_ERR_AVT_INIT_PRM_RANGE}};
    for (const Case &c : cases) {
        fake_p2p::reset();
        // The answers are preset after the reset, which would otherwise put both back to 0, and
        // before the init that asks for them.
        fake_p2p::state().init_result = c.lib_init;
        fake_p2p::state().watermark_result = c.watermark;
        ek_avt_init_parm_s p = make_parm();
        p.congestion = {1, 2, 3, true};
        EXPECT_EQ(ek_avt_init(&p), c.want) << c.what;
        // A hand-made H.264 key picture: a four-byte start code, then the NAL header 0x65, whose
        // low five bits give type 5, an IDR slice. It is a well-formed frame, so the refusal comes
        // from the missing session.
        Frame f{true, true, 0, 0, {0, 0, 0, 1, 0x65, 1, 2, 3}};
        EXPECT_EQ(send_video(0, 0, EK_AVT_VIDEO_RES_SD, f), EK_ERR_AVT_CHN_NOT_EXIT) << c.what;
        // In the watermark case the library itself agrees to start, so this fails if the init
        // gives up without stopping it again.
        EXPECT_FALSE(fake_p2p::state().running) << c.what;
        // Drops the preset failures, so that the next init meets a library that accepts everything
        // and can fail only on something the first one left behind.
        fake_p2p::reset();
        ek_avt_init_parm_s ok = make_parm();
        EXPECT_EQ(ek_avt_init(&ok), 0) << c.what << ": a later init works";
        ek_avt_exit();
    }
}

TEST_F(Avt, LiveSessionCarriesTheFramesWithTheirTimestamps) {
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "H.265" : "H.264");
        const std::vector<Frame> &all = frames(hevc);
        ASSERT_FALSE(all.empty());
        app_.format.eVideoType = hevc ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264;
        init();
        void *h = lib().send_init(
            "channel=0&action=live&quality=high&requester=viewer7&user_args=abc&req_id=R1", "peerA");
        ASSERT_NE(h, nullptr);
        // quality=high opens stream 1, the one the send calls below name EK_AVT_VIDEO_RES_SD.
        // Frames sent under another resolution would not find this session.
        EXPECT_EQ(count_calls("start 0 0 1"), 1);
        EXPECT_EQ(count_calls("command 3"), 1) << "the application is asked for a key frame at once";
        EXPECT_EQ(app_.requester, "viewer7");
        EXPECT_EQ(app_.user_args, "abc");
        EXPECT_FALSE(app_.pb_time);
        EXPECT_EQ(app_.outer_net, "198.51.100.7");
        std::vector<uint64_t> sent_video;
        Fetched got;
        for (const Frame &f : all) {
            const int r =
                f.video ? send_video(0, 0, EK_AVT_VIDEO_RES_SD, f) : send_audio(0, 0, EK_AVT_VIDEO_RES_SD, f);
            ASSERT_EQ(r, 0) << "pts " << f.pts_ms;
            if (f.video) sent_video.push_back(f.pts_ms);
            // Fetching after each frame keeps the ring nearly empty, so a full ring cannot cause a
            // refusal here. An idle session must also not report its end between two frames.
            Fetched part = pump(h);
            got.bytes.insert(got.bytes.end(), part.bytes.begin(), part.bytes.end());
            ASSERT_FALSE(part.ended);
        }
        // Packet type 1 in the second body byte marks a coded picture. Type 0 is the decoder
        // configuration; it matches no frame that was sent and would spoil the one-to-one
        // comparison of timestamps.
        std::vector<uint64_t> seen_video;
        for (const Tag &t : flv_tags(got.bytes))
            if (t.type == 9 && t.body.size() > 1 && t.body[1] == 1) seen_video.push_back(t.ts);
        EXPECT_EQ(seen_video, sent_video);
        // ffmpeg 5.1 reads no HEVC from FLV: the H.265 pictures are checked on the LAN path
        // (tests/integration), where the tags are taken apart.
        if (!hevc) {
            ek_test::TempDir dir;
            ek_test::write_file(dir.file("out.flv"), got.bytes);
            const ek_test::Probe probe = ek_test::probe(dir.file("out.flv"));
            std::vector<std::string> codecs;
            for (const auto &kv : probe.codecs) codecs.push_back(kv.second);
            // Sorted so that the check does not depend on whether audio or video is listed first.
            std::sort(codecs.begin(), codecs.end());
            EXPECT_EQ(codecs, (std::vector<std::string>{"aac", "h264"})) << probe.log;
            EXPECT_EQ(ek_test::decode_errors(dir.file("out.flv")), "");
        }
        EXPECT_EQ(lib().send_stop(h), 0);
        EXPECT_EQ(count_calls("stop 0 0 1"), 1);
        // After the stop the channel has no session, so even a frame that was accepted before is
        // turned away.
        EXPECT_EQ(send_video(0, 0, EK_AVT_VIDEO_RES_SD, all[0]), EK_ERR_AVT_CHN_NOT_EXIT);
        ek_avt_exit();
        // Cleared after the exit, so that calls made during the exit do not count in the H.265
        // round, which expects exactly one start and one stop of its own.
        app_.calls.clear();
    }
}

// A shortened action is accepted, "l" for live, but a longer word such as "livestream" is refused,
// as is a missing action. Without a quality, or with an unknown one such as "ultra", stream 1 is
// used. Playback reports stream 3 and must come with its start time.
TEST_F(Avt, StreamRequestsPickTheirResolutionByPrefix) {
    struct Case {
        const char *params;
        int res;  // -1: refused
    } cases[] = {
        {"channel=0&action=live&quality=hi", 1},
        {"channel=0&action=l&quality=super", 2},
        {"channel=0&action=live&quality=standard", 0},
        {"channel=0&action=live", 1},
        {"channel=0&action=live&quality=ultra", 1},
        {"channel=0&action=livestream", -1},
        {"channel=0&action=xyz", -1},
        {"channel=0", -1},
        {"channel=0&action=playback&start_time=10", 3},
    };
    init();
    for (const Case &c : cases) {
        app_.calls.clear();
        void *h = lib().send_init(c.params, "peerB");
        if (c.res < 0) {
            EXPECT_EQ(h, nullptr) << c.params;
            continue;
        }
        ASSERT_NE(h, nullptr) << c.params;
        EXPECT_EQ(count_calls("start 0 0 " + std::to_string(c.res)), 1) << c.params;
        if (c.res == 3) {
            EXPECT_TRUE(app_.pb_time);
        }
        // Each session is closed before the next case, as all cases use the same peer and channel.
        // That also leaves refused requests as the only thing that could keep the final count
        // above 0.
        lib().send_stop(h);
    }
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 0) << "refused requests leave no slot claimed";
}

TEST_F(Avt, ARepeatRequestEndsTheFirstSessionAndItsHandleNeverReadsTheNewOne) {
    init();
    void *first = lib().send_init("channel=0&action=live&quality=high", "peerC");
    ASSERT_NE(first, nullptr);
    // Same peer, channel and quality as the first request, while that session is still open. The
    // second takes its place, and the application sees stop before it sees the new start.
    void *second = lib().send_init("channel=0&action=live&quality=high", "peerC");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(count_calls("stop 0 0 1"), 1) << "the first session stopped before the second started";
    EXPECT_EQ(count_calls("start 0 0 1"), 2);
    // In the sample run frame 0 is audio, frame 1 the first key picture and frame 3 a P-frame.
    // Several tests pick frames by these positions and assert what they got.
    const Frame &key = frames(false).at(1);
    ASSERT_TRUE(key.video && key.key);
    ASSERT_EQ(send_video(0, 0, EK_AVT_VIDEO_RES_SD, key), 0);
    Frame later = key;
    // Moves the copy on by 40 ms, one picture at 25 frames a second, so the stream's time goes
    // forward.
    later.pts_ms += 40;
    // The old handle is pumped before the new one on purpose. If it still reached the new session,
    // it would take the queued frame, and the pump of the second handle would come back empty.
    Fetched old = pump(first);
    EXPECT_TRUE(old.ended);
    EXPECT_TRUE(old.bytes.empty()) << "the old handle must not read the new session's frames";
    Fetched now = pump(second);
    EXPECT_FALSE(now.ended);
    EXPECT_FALSE(now.bytes.empty());
    // A late stop on the old handle must leave the new session alone.
    EXPECT_EQ(lib().send_stop(first), -1);
    EXPECT_EQ(send_video(0, 0, EK_AVT_VIDEO_RES_SD, later), 0);
    EXPECT_FALSE(pump(second).bytes.empty());
}

// Unlike the repeat request, the first session is properly stopped here before the same peer opens
// the next one. The old handle must still be told apart from the new session, even where both use
// the same slot.
TEST_F(Avt, AStaleHandleOfAReusedSlotEndsAtOnce) {
    init();
    void *a = lib().send_init("channel=0&action=live&quality=high", "peerD");
    ASSERT_EQ(lib().send_stop(a), 0);
    void *b = lib().send_init("channel=0&action=live&quality=high", "peerD");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(pump(a).ended);
    EXPECT_EQ(lib().send_stop(a), -1);
    // Only the first session's own stop is counted: the late stop through a did not reach the
    // application as a stop of b.
    EXPECT_EQ(count_calls("stop"), 1);
    ASSERT_EQ(send_video(0, 0, EK_AVT_VIDEO_RES_SD, frames(false).at(1)), 0);
    EXPECT_FALSE(pump(b).bytes.empty());
}

TEST_F(Avt, FinishStreamEndsTheSessionOnceWhatWasSentIsOut) {
    init();
    void *h = lib().send_init("channel=0&action=live&quality=standard", "peerE");
    ASSERT_NE(h, nullptr);
    // quality=standard is stream 0, named EK_AVT_VIDEO_RES_FL by the send calls. The finish for
    // EK_AVT_VIDEO_RES_HD below therefore finds no session.
    ASSERT_EQ(send_video(0, 0, EK_AVT_VIDEO_RES_FL, frames(false).at(1)), 0);
    EXPECT_EQ(ek_avt_send_finish_stream(0, 0, EK_AVT_VIDEO_RES_FL), 0);
    EXPECT_EQ(ek_avt_send_finish_stream(0, 0, EK_AVT_VIDEO_RES_HD), EK_ERR_AVT_CHN_NOT_EXIT);
    Fetched f = pump(h);
    EXPECT_TRUE(f.ended);
    int pictures = 0;
    for (const Tag &t : flv_tags(f.bytes)) pictures += t.type == 9 && t.body.size() > 1 && t.body[1] == 1;
    EXPECT_EQ(pictures, 1) << "the frame sent before the hang-up still reaches the viewer";
    // The test does not call send_stop, so this one stop and the released slot come from the
    // session ending by itself.
    EXPECT_EQ(count_calls("stop 0 0 0"), 1);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 0);
}

TEST_F(Avt, DownloadHandsOutTheApplicationsBuffersUntilAnEmptyOne) {
    init();
    app_.downloads = {"first chunk", "second"};
    void *h = lib().send_init("channel=0&action=download&file_name=rec_0001.mp4&offset=4096", "peerF");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(app_.download_name, "rec_0001.mp4");
    EXPECT_EQ(app_.download_offset, 4096);
    // Each fetch makes the transport ask on_download for one chunk: two calls return data, and the
    // third finds the list empty and ends the session.
    Fetched f = pump(h);
    EXPECT_TRUE(f.ended);
    EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.end()), "first chunksecond");
    // Two chunks, two releases: each buffer comes back once through free_download, neither lost
    // nor freed twice.
    EXPECT_EQ(app_.download_frees, 2);
    // Status 2 reaches the application once, although no send_stop was called.
    EXPECT_EQ(count_calls("download 2"), 1);
    // A file name the field cannot hold is refused, not cut.
    EXPECT_EQ(lib().send_init(
                  ("channel=0&action=download&offset=0&file_name=" + std::string(129, 'n')).c_str(), "peerF"),
              nullptr);
}

TEST_F(Avt, AStartWithoutThePlayCallbackFailsAndLeavesNoRing) {
    ek_avt_init_parm_s p = make_parm();
    p.ek_avt_start_real_play_cb = nullptr;
    ASSERT_EQ(ek_avt_init(&p), 0);
    EXPECT_EQ(lib().send_init("channel=0&action=live&quality=high", "peerG"), nullptr);
    // The null handle alone would not show leftovers. The send checks that no ring stayed open,
    // and the count checks that the slot was given back.
    EXPECT_EQ(send_video(0, 0, EK_AVT_VIDEO_RES_SD, frames(false).at(1)), EK_ERR_AVT_CHN_NOT_EXIT);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 0);
}

TEST_F(Avt, SendStreamArguments) {
    // Copies rather than references, because the packs below need non-const data pointers.
    Frame key = frames(false).at(1), p_frame = frames(false).at(3);
    ASSERT_TRUE(key.key);
    ASSERT_FALSE(p_frame.key);
    EXPECT_EQ(send_video(0, 0, EK_AVT_VIDEO_RES_SD, key), EK_ERR_AVT_CHN_NOT_EXIT) << "before init";
    ek_avt_init_parm_s p = make_parm();
    p.max_frame_size = 1;  // 1 KiB packing limit: a key frame does not fit
    ASSERT_EQ(ek_avt_init(&p), 0);
    void *h = lib().send_init("channel=0&action=live&quality=high", "peerH");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_VIDEO, nullptr),
              EK_ERR_AVT_INPUT_PARAM_NULL);
    // A record with one pack too many. The calls below vary the other arguments around it, so the
    // returned code tells which check is answered first.
    ek_cm_venc_stream_s nine{};
    ek_cm_venc_pack_s pack{key.data.data(), uint32_t(key.data.size()), 0, EK_CM_FRAME_TYPE_I, 0};
    for (auto &slot : nine.pstVencPack) slot = &pack;
    nine.u32PackCount = 9;
    // The unknown stream type is reported although the pack count is wrong as well.
    EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_BUTT, &nine),
              EK_ERR_AVT_INPUT_PARAM_INVAILD);
    EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_VIDEO, &nine),
              EK_ERR_AVT_INIT_PRM_RANGE);
    // With a visitor or a resolution that has no session, the answer is the missing session rather
    // than the pack count.
    EXPECT_EQ(ek_avt_send_stream(1, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_VIDEO, &nine),
              EK_ERR_AVT_CHN_NOT_EXIT);
    EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_HD, EK_AVT_STREAM_TYPE_VIDEO, &nine),
              EK_ERR_AVT_CHN_NOT_EXIT);
    // A record's packs are one frame. Packs failing differently: the result is the first
    // failure, not the two OR-ed into a code that means something else.
    ek_cm_venc_pack_s p_pack{p_frame.data.data(), uint32_t(p_frame.data.size()), 40, EK_CM_FRAME_TYPE_P, 1};
    ek_cm_venc_pack_s no_data{nullptr, 10, 40, EK_CM_FRAME_TYPE_P, 2};
    ek_cm_venc_stream_s two{};
    two.pstVencPack[0] = &no_data;
    two.pstVencPack[1] = &p_pack;
    two.u32PackCount = 2;
    // The second pack alone would give EK_ERR_AVT_NEED_IDR_FRAME, as the next check shows, so this
    // code can only come from the first pack.
    EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_VIDEO, &two),
              EK_ERR_AVT_INPUT_PARAM_NULL);
    two.pstVencPack[0] = &p_pack;  // a P-frame before any key frame
    two.u32PackCount = 1;
    EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_VIDEO, &two),
              EK_ERR_AVT_NEED_IDR_FRAME);
    // A P pack and a key pack: one key frame, too big for the ring as a whole.
    two.pstVencPack[1] = &pack;
    two.u32PackCount = 2;
    EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_VIDEO, &two),
              EK_ERR_AVT_REQ_CHN_BUSY);
    // AV: the audio part goes first, the result is the video part's.
    ek_cm_avenc_stream_s av{};
    const Frame &audio = frames(false).at(0);
    ASSERT_FALSE(audio.video);
    ek_cm_aenc_pack_s a_pack{const_cast<uint8_t *>(audio.data.data()), uint32_t(audio.data.size()), 0, 0};
    av.stAencStream.pstAencPack[0] = &a_pack;
    av.stAencStream.u32PackCount = 1;
    av.stVencStream.pstVencPack[0] = &p_pack;
    av.stVencStream.u32PackCount = 1;
    EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_AV, &av),
              EK_ERR_AVT_NEED_IDR_FRAME);
    // Packet type 1 counts raw AAC frames and leaves out the configuration tag. Video is counted
    // by tag type alone: every video send above failed, so not even a video configuration tag may
    // appear.
    int audio_frames = 0, video_tags = 0;
    for (const Tag &t : flv_tags(pump(h).bytes)) {
        audio_frames += t.type == 8 && t.body.size() > 1 && t.body[1] == 1;
        video_tags += t.type == 9;
    }
    EXPECT_EQ(audio_frames, 1);
    EXPECT_EQ(video_tags, 0);
}

// G.711 from ffmpeg, in the 1024-sample frames the converter takes.
std::vector<std::vector<uint8_t>> g711_frames(const ek_test::TempDir &dir, int count) {
    // G.711 uses one byte for each sample, so 1024 bytes are 1024 samples, or 128 ms at 8 kHz.
    // Three seconds are 24000 bytes, enough for 23 whole frames; a shorter rest is dropped, and a
    // larger count returns fewer frames than asked for.
    const std::string path = dir.file("a.alaw");
    ek_test::run(
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=500:sample_rate=8000 -t 3 -ac 1 -f alaw " +
        path);
    const std::vector<uint8_t> all = ek_test::read_file(path);
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at + 1024 <= all.size() && int(out.size()) < count; at += 1024)
        out.emplace_back(all.begin() + long(at), all.begin() + long(at + 1024));
    return out;
}

TEST_F(Avt, G711IsConvertedAndAPrimingFrameDoesNotDropTheRestOfTheRecord) {
    ek_test::TempDir dir;
    const auto pcm = g711_frames(dir, 16);
    ASSERT_EQ(pcm.size(), 16u);
    app_.format.eAudioType = EK_CM_AENC_TYPE_G711A;
    app_.format.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_8000;
    init();
    void *h = lib().send_init("channel=0&action=live&quality=high", "peerI");
    ASSERT_NE(h, nullptr);
    // Records of four packs each: the encoder keeps the first frames for its look-ahead, the
    // packs behind them must still go in. A camera's clock, not 0: the priming frame has a time.
    std::vector<ek_cm_aenc_pack_s> packs(pcm.size());
    // The time step is the length of a frame, 1024 samples at 8000 Hz or 128 ms, so pack 3 is
    // stamped 5384.
    for (size_t i = 0; i < pcm.size(); ++i)
        packs[i] = {const_cast<uint8_t *>(pcm[i].data()), 1024, uint64_t(5000 + i * 128), uint32_t(i)};
    // Sixteen packs make four full records; the size check above keeps packs[i + k] in range. Each
    // send must return 0, including the first, where the encoder may not give out a frame for
    // every pack.
    for (size_t i = 0; i < packs.size(); i += 4) {
        ek_cm_aenc_stream_s s{};
        for (size_t k = 0; k < 4; ++k) s.pstAencPack[k] = &packs[i + k];
        s.u32PackCount = 4;
        EXPECT_EQ(ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_AUDIO, &s), 0);
    }
    // Counts audio tags whose high nibble is 10, AAC in FLV, and whose packet type is 1, a raw
    // frame. The G.711 input would carry another format number, so this proves the conversion. At
    // least 13 of the 16 must arrive.
    int audio_frames = 0;
    for (const Tag &t : flv_tags(pump(h).bytes))
        if (t.type == 8 && t.body.size() > 1 && t.body[0] >> 4 == 10 && t.body[1] == 1) audio_frames++;
    // The encoder delays by a frame or two; everything else came out.
    EXPECT_GE(audio_frames, int(pcm.size()) - 3);
}

TEST_F(Avt, StopsOnTheEngineThreadWhileASenderWrites) {
    ek_test::TempDir dir;
    const auto pcm = g711_frames(dir, 8);
    // The samples were made as A-law but are declared as the other G.711 variant. Any byte is a
    // valid sample in both, and this test looks at threads, not at sound.
    app_.format.eAudioType = EK_CM_AENC_TYPE_G711U;
    app_.format.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_8000;
    init();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // The send results are ignored on purpose: between a stop and the next start there is no
    // session, and a refusal is then the expected answer. The same key picture is sent each time,
    // so a new session does not have to wait for one.
    std::thread sender([&] {
        const Frame &key = frames(false).at(1);
        for (uint32_t i = 0; !stop.load(); ++i) {
            ek_cm_aenc_pack_s pack{const_cast<uint8_t *>(pcm[i % pcm.size()].data()), 1024, i * 128ull, i};
            ek_cm_aenc_stream_s s{};
            s.pstAencPack[0] = &pack;
            s.u32PackCount = 1;
            ek_avt_send_stream(0, 0, EK_AVT_VIDEO_RES_SD, EK_AVT_STREAM_TYPE_AUDIO, &s);
            send_video(0, 0, EK_AVT_VIDEO_RES_SD, key);
            sent++;
        }
    });
    for (int round = 0; round < 200; ++round) {
        void *h = lib().send_init("channel=0&action=live&quality=high", "peerJ");
        ASSERT_NE(h, nullptr);
        // Waits until the sender has finished another pass since this session opened. Without the
        // wait, a quick round could open and close before the sender got to run at all.
        const int before = sent.load();
        ASSERT_TRUE(ek_test::wait_for([&] { return sent.load() > before; }));
        pump(h);
        lib().send_stop(h);
    }
    stop = true;
    // Joined before pcm goes out of scope, as the thread reads it by reference, and before
    // TearDown ends the transport.
    sender.join();
    // One stop for each of the 200 rounds: none lost and none doubled while the sender was
    // writing.
    EXPECT_EQ(count_calls("stop"), 200);
}

// An FLV stream with AAC audio only, as a viewer talks back.
std::vector<uint8_t> talkback_flv(const std::vector<Frame> &audio, std::vector<std::vector<uint8_t>> *raw) {
    // Builds the upload with the transport's own ring: each AAC frame is written, fetched back as
    // FLV bytes and released. The payloads go to raw, so the caller can compare what is unpacked
    // later with what went in.
    ek_cm_av_data_info_s info{};
    info.eAudioType = EK_CM_AENC_TYPE_AAC;
    info.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_48000;
    info.eAudioMode = EK_CM_AENC_MODE_MONO;
    info.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    // Declares that there is no video, so the stream can begin with audio and does not depend on a
    // key picture.
    info.eVideoType = EK_CM_VENC_TYPE_BUTT;
    void *ring = ek_avt_buffer_init(1 << 20, &info);
    std::vector<uint8_t> out;
    for (const Frame &f : audio) {
        // A failed write ends the loop early. The first caller notices by comparing the number of
        // payloads with the number of frames it passed in.
        if (ek_avt_write_data_to_buffer(ring, 0, EK_CM_AENC_TYPE_AAC, f.data.data(), int(f.data.size()), 0,
                                        f.pts_ms) != 0)
            break;
        raw->push_back(f.data);
        uint8_t *data = nullptr;
        avt_stream_head_s head{};
        const int n = ek_avt_get_data_from_buffer(ring, &data, &head);
        // Copied out before the release, which hands the piece back to the ring. The release needs
        // the head that the matching get filled in.
        out.insert(out.end(), data, data + n);
        ek_avt_release_data_from_buffer(ring, &head);
    }
    ek_avt_buffer_deinit(ring);
    return out;
}

TEST_F(Avt, TalkBackReachesTheApplicationFrameForFrame) {
    std::vector<Frame> audio;
    for (const Frame &f : frames(false))
        if (!f.video && audio.size() < 60) audio.push_back(f);
    std::vector<std::vector<uint8_t>> sent;
    const std::vector<uint8_t> flv = talkback_flv(audio, &sent);
    ASSERT_EQ(sent.size(), audio.size());
    // A chunk of 0 stands for the whole body in a single call.
    struct Case {
        const char *what;
        size_t chunk;
    } cases[] = {{"small chunks", 1000}, {"one chunk larger than the unpacking buffer", 0}};
    init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        app_.received.clear();
        app_.recv_starts.clear();
        app_.calls.clear();
        void *h = lib().recv_init("channel=0&", "peerK");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(*static_cast<uint8_t *>(h), 1) << "a running receive handle's first byte";
        // For the single-chunk case the tags are appended again and again, without the 13-byte FLV
        // header, until the body passes 131072 bytes. The unpacked frames then repeat the sent
        // list, which is why the comparison below uses i % sent.size().
        std::vector<uint8_t> body = flv;
        while (c.chunk == 0 && body.size() <= 131072) body.insert(body.end(), flv.begin() + 13, flv.end());
        const size_t step = c.chunk ? c.chunk : body.size();
        uint8_t stop = 0;
        for (size_t at = 0; at < body.size(); at += step)
            lib().recv_data(h, body.data() + at, std::min(step, body.size() - at), &stop);
        // A plain upload must not raise the stop flag, which would tell the library to end the
        // talk-back.
        EXPECT_EQ(stop, 0);
        // A null chunk of length 0 is how the library says that the upload is over; the receive
        // stop counted below follows from it.
        lib().recv_data(h, nullptr, 0, &stop);
        ASSERT_GE(app_.received.size(), sent.size());
        for (size_t i = 0; i < app_.received.size(); ++i) {
            EXPECT_EQ(app_.received[i].first, EK_AVT_STREAM_TYPE_AUDIO);
            // With 60 frames sent, received frame 60 is the first frame of the second copy and is
            // compared with sent[0].
            EXPECT_EQ(app_.received[i].second, sent[i % sent.size()]) << "frame " << i;
        }
        // Exactly one start, although the single-chunk body repeats its leading tags many times.
        EXPECT_EQ(app_.recv_starts, std::vector<int>{EK_AVT_STREAM_TYPE_AUDIO});
        EXPECT_EQ(count_calls("recv_stop 2"), 1);
    }
}

TEST_F(Avt, TalkBackTagsBehindABadOneAreStillDelivered) {
    std::vector<Frame> audio;
    for (const Frame &f : frames(false))
        if (!f.video && audio.size() < 6) audio.push_back(f);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> flv = talkback_flv(audio, &sent);
    // The third tag (header, sequence header, frame 0, frame 1...) claims a codec the
    // unpacker refuses; its framing stays intact.
    std::vector<size_t> starts;
    // Walks the tags as flv_tags does, but keeps their positions. Only one body byte is changed
    // afterwards, so sizes stay true and a reader can step from the bad tag to the next.
    for (size_t at = 13; at + 11 <= flv.size();) {
        starts.push_back(at);
        at += 11 + (size_t(flv[at + 1]) << 16 | size_t(flv[at + 2]) << 8 | flv[at + 3]) + 4;
    }
    ASSERT_GE(starts.size(), 4u);
    // The 11 skips the tag header. In an audio body the high nibble of the first byte is the sound
    // format, and 0xF0 >> 4 is 15.
    flv[starts[2] + 11] = 0xF0;  // sound format 15, reserved
    init();
    void *h = lib().recv_init("channel=0&", "peerL");
    uint8_t stop = 0;
    lib().recv_data(h, flv.data(), flv.size(), &stop);
    lib().recv_data(h, nullptr, 0, &stop);
    ASSERT_EQ(app_.received.size(), sent.size() - 1) << "every frame but the bad one";
    // The count alone does not say which frame is missing; the last one being right shows that
    // unpacking went on past the bad tag.
    EXPECT_EQ(app_.received.back().second, sent.back());
}

TEST_F(Avt, RecvFinishStreamTellsTheViewerAndStopsTheUpload) {
    init();
    void *h = lib().recv_init("channel=0&", "peerM");
    ASSERT_NE(h, nullptr);
    // Set before the call, because the fake hands out the reply inside it.
    fake_p2p::state().feedback_reply = "{\"status\":\"0\"}";
    EXPECT_EQ(ek_avt_recv_finish_stream(0, 0), 0);
    EXPECT_EQ(ek_avt_recv_finish_stream(0, 1), EK_ERR_AVT_CHN_NOT_EXIT);
    // One message only: the call for channel 1 found no receive session and sent nothing to the
    // library.
    ASSERT_EQ(fake_p2p::state().feedbacks.size(), 1u);
    EXPECT_EQ(fake_p2p::state().feedbacks[0].peer, "peerM");
    EXPECT_EQ(fake_p2p::state().feedbacks[0].body, "{\"ek_private_cmd\":\"recv_stop\"}");
    EXPECT_EQ(fake_p2p::state().feedbacks[0].timeout_us, 2000000ul);
    // The finish does not close the receive session by itself. The library learns of it through
    // the stop flag at its next chunk, and then closes with the usual null chunk, which frees the
    // slot.
    uint8_t byte = 0x10, stop = 0;
    lib().recv_data(h, &byte, 1, &stop);
    EXPECT_EQ(stop, 1);
    lib().recv_data(h, nullptr, 0, &stop);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 0);
}

// When the library call succeeds, the result is the reply's "status", read from a string or a
// number: "0" gives 0 and 3 gives 3. A reply without it, or one that is not JSON, gives -1. When
// the library call fails, 100 means a timeout and the other codes a general failure.
TEST_F(Avt, FeedbackResultsMapToTransportCodes) {
    struct Case {
        int lib_result;
        const char *reply;
        int want;
    } cases[] = {{0, "{\"status\":\"0\"}", 0},
                 {0, "{\"status\":3}", 3},
                 {0, "{\"other\":1}", -1},
                 {0, "not json", -1},
                 {100, "", EK_ERR_AVT_SEND_DATA_TIMEOUT},
                 {-1, "", EK_ERR_AVT_FAILED},
                 {404, "", EK_ERR_AVT_FAILED}};
    EXPECT_EQ(ek_avt_send_finish_stream_msg(0, 0, EK_AVT_VIDEO_RES_SD), EK_ERR_AVT_CHN_NOT_EXIT);
    init();
    void *h = lib().send_init("channel=0&action=live", "local_192.0.2.4:5000");
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        fake_p2p::state().feedback_result = c.lib_result;
        fake_p2p::state().feedback_reply = c.reply;
        EXPECT_EQ(ek_avt_send_finish_stream_msg(0, 0, EK_AVT_VIDEO_RES_SD), c.want)
            << c.lib_result << " " << c.reply;
        char buf[64];
        // Goes in as the capacity of buf and comes back as the reply's length, so it has to be set
        // again in every round.
        uint32_t len = sizeof buf;
        const int r = ek_avt_send_command(0, "hi", 2, buf, &len, 1500);
        // A command's reply is passed on unread: {"status":3} and "not json" both count as success
        // here, unlike in the finish message. On failure the length comes back as 0.
        EXPECT_EQ(r, c.lib_result == 0 ? 0 : c.want) << c.lib_result;
        EXPECT_EQ(len, c.lib_result == 0 ? std::strlen(c.reply) : 0u);
    }
    EXPECT_EQ(fake_p2p::state().feedbacks.back().peer, "local_192.0.2.4:5000");
    // The command's timeout is given in milliseconds and reaches the library in microseconds: 1500
    // becomes 1500000.
    EXPECT_EQ(fake_p2p::state().feedbacks.back().timeout_us, 1500000ul);
    EXPECT_EQ(fake_p2p::state().feedbacks.front().reply_capacity, 1023u);
    char buf[8];
    uint32_t zero = 0;
    EXPECT_EQ(ek_avt_send_command(0, "hi", 2, buf, &zero, 10), EK_ERR_AVT_INPUT_PARAM_INVAILD);
    // The capacity is still 0 here, so the null command is reported ahead of it.
    EXPECT_EQ(ek_avt_send_command(0, nullptr, 2, buf, &zero, 10), EK_ERR_AVT_INPUT_PARAM_NULL);
    // The send-buffer queries reach the library with the session's handle.
    EXPECT_EQ(ek_avt_get_send_stream_buf(0, 0, EK_AVT_VIDEO_RES_SD), 4242u);
    EXPECT_EQ(fake_p2p::state().send_buf_queries.back(), h);
    ek_p2p_send_stats_s stats{};
    EXPECT_EQ(ek_avt_get_send_stream_status(0, 0, EK_AVT_VIDEO_RES_SD, &stats), 0);
    // 3 is the third value of the fake's statistics, which it fills in only for a handle that is
    // not null.
    EXPECT_EQ(stats.sum_sent_acked, 3u);
    EXPECT_EQ(ek_avt_get_send_stream_status(0, 0, EK_AVT_VIDEO_RES_HD, &stats), EK_ERR_AVT_CHN_NOT_EXIT);
}

TEST_F(Avt, LibraryEventsReachTheApplicationAsTheTableSays) {
    struct Case {
        ipc_p2p_event_t event;
        int app_event;  // -1: none
        bool restart;
    } cases[] = {
        {IPC_P2P_EVENT_PEER_READY, EK_AVT_EVENT_P2P_PEER_READY, false},
        {IPC_P2P_EVENT_PEER_CONNECT_FAIL, EK_AVT_EVENT_P2P_PEER_CONNECT_FAIL, true},
        {IPC_P2P_EVENT_PEER_ERROR, EK_AVT_EVENT_P2P_PEER_ERROR, true},
        {IPC_P2P_EVENT_PEER_ADDR_CHANGED, -1, true},
        {IPC_P2P_EVENT_PROTOCOL_CHANGE, -1, true},
        {IPC_P2P_EVENT_BUF_WATERMARK_WARN, EK_AVT_EVENT_P2P_WATERMARK_WARN, false},
        {IPC_P2P_EVENT_BUF_WATERMARK_HIGH, EK_AVT_EVENT_P2P_WATERMARK_HIGH, false},
        {IPC_P2P_EVENT_BUF_WATERMARK_LOW, EK_AVT_EVENT_P2P_WATERMARK_LOW, false},
        {IPC_P2P_EVENT_LOCAL_NET_READY, -1, false},
        {IPC_P2P_EVENT_P2PINFO_REPORT_FAIL, -1, false},
        {ipc_p2p_event_t(12), -1, false},
    };
    init();
    // A viewer keeps the monitor from acting on the flag (it stays pending) while the test
    // reads it.
    void *h = lib().send_init("channel=0&action=live", "peerN");
    ASSERT_NE(h, nullptr);
    fake_p2p::state().zelp_info = "ZELPabc%2.4.45";
    for (const Case &c : cases) {
        app_.notify.clear();
        // The flag is cleared before each event; otherwise one left by an earlier case would pass
        // for the result of this one.
        ek_avt_zelp_set_restart_flag(0);
        // Events numbered 5 to 7 are raised with the send session's handle, the others with null.
        lib().notify_event(c.event, c.event >= 5 && c.event <= 7 ? h : nullptr);
        // Compares the whole list, so a second notification, or one for an event that should stay
        // inside the transport, fails as well. Event 12 has no name in the table and must cause
        // neither a notification nor a restart.
        EXPECT_EQ(app_.notify, c.app_event < 0 ? std::vector<int>{} : std::vector<int>{c.app_event})
            << c.event;
        EXPECT_EQ(ek_avt_zelp_get_restart_flag(), c.restart ? 1 : 0) << c.event;
    }
}

TEST_F(Avt, CommandsAreAnsweredWithJson) {
    struct Case {
        const char *command;
        const char *want_status;  // the "status" of the first object, or "" for the user reply
    } cases[] = {
        {"channel=0&action=user_define&cmd=open_door&x=\"1\"", ""},
        {"channel=0&action=bogus&cmd=x", "406"},
        {"channel=0&action=inner_define&cmd=no_such_command", "404"},
        {"channel=0&action=inner_define&cmd=playback_pause", "0"},
    };
    init();
    for (const Case &c : cases) {
        data_frame_t r = lib().handle_command(c.command, std::strlen(c.command), "peerO");
        ASSERT_NE(r.frame_buf, nullptr) << c.command;
        // Built from pointer and size, as the reply is not promised to end in a terminator; the
        // application's answer has none.
        const std::string text(reinterpret_cast<char *>(r.frame_buf), r.frame_size);
        cJSON *root = cJSON_Parse(text.c_str());
        EXPECT_NE(root, nullptr) << text;
        if (*c.want_status) {
            // The reply may be a single object or an array of them; for an array the first entry
            // is checked.
            const cJSON *obj = cJSON_IsArray(root) ? cJSON_GetArrayItem(root, 0) : root;
            const cJSON *status = cJSON_GetObjectItem(obj, "status");
            ASSERT_TRUE(cJSON_IsString(status)) << text;
            EXPECT_STREQ(status->valuestring, c.want_status) << c.command;
        } else {
            EXPECT_EQ(text, "{\"ok\":true}");
            // The user command is everything behind "cmd=", including the '&' and the quotes, and
            // is not split into further parameters.
            EXPECT_EQ(app_.user_cmd, "open_door&x=\"1\"");
        }
        cJSON_Delete(root);
        if (r.buf_free_fn) r.buf_free_fn(r.frame_buf, r.frame_size);
    }
    // 9 is the length of "channel=0". With no action in the text there is nothing to answer, and
    // the frame comes back without a buffer.
    data_frame_t none = lib().handle_command("channel=0", 9, "peerO");
    EXPECT_EQ(none.frame_buf, nullptr);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 0) << "command slots are released";
}

TEST_F(Avt, EveryStartHandsTheLibraryTheLanInformation) {
    ek_avt_init_parm_s p = make_parm();
    std::snprintf(p.net_info.local_addr, sizeof p.net_info.local_addr, "lan-text");
    p.net_info.trans_port = 4567;
    ASSERT_EQ(ek_avt_init(&p), 0);
    // The restart takes no parameters, so the address text and the port must come from what the
    // first init kept. The list below holds one entry for each start.
    ASSERT_EQ(ek_avt_zelp_reinit(), 0);
    using Lan = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(fake_p2p::state().lan_infos, (Lan{{"lan-text", 4567}, {"lan-text", 4567}}))
        << "a restart must not lose the text LAN viewers are keyed with";
}

// The library asks at each start: a host the DNS configuration brought in after the first start
// is the one the restart detects with.
TEST_F(Avt, EveryStartLetsTheLibraryAskForTheLearnedStunHost) {
    char first[] = "stun.lab.test", second[] = "127.0.0.2";
    ASSERT_EQ(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_ZELP, first), 0);
    init();
    {
        // The lock is let go at the end of the block, because the restart goes through the fake's
        // locking calls again.
        std::lock_guard<std::mutex> g(fake_p2p::lock());
        EXPECT_EQ(fake_p2p::state().learned_host, "stun.lab.test");
    }
    ASSERT_EQ(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_ZELP, second), 0);
    ASSERT_EQ(ek_avt_zelp_reinit(), 0);
    std::lock_guard<std::mutex> g(fake_p2p::lock());
    EXPECT_EQ(fake_p2p::state().learned_host, "127.0.0.2");
    // The fake refuses a start while it is running and then leaves learned_host alone. Two calls
    // together with the new host show that the restart stopped the library before it started it.
    EXPECT_EQ(fake_p2p::state().init_calls, 2);
}

TEST_F(Avt, ViewerTextsAreNotLoggedAsTheyCame) {
    init();
    // Captures from here on, so what is searched are the lines written for the command and the
    // session request.
    LogCapture logs;
    const char *command = "channel=0&action=user_define&cmd=unlock pin=4711";
    data_frame_t r = lib().handle_command(command, std::strlen(command), "peer\nforged line");
    if (r.buf_free_fn) r.buf_free_fn(r.frame_buf, r.frame_size);
    void *h = lib().send_init("channel=0&action=live&user_args=secret-arg", "peerS");
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(logs.contains("pin=4711")) << "a user command's text stays out of the log";
    EXPECT_FALSE(logs.contains("secret-arg"));
    EXPECT_FALSE(logs.contains("peer\nforged")) << "a peer name cannot start a log line of its own";
}

TEST_F(Avt, ARestartEndsTheSessionsTheLibraryDropped) {
    init();
    void *rx = lib().recv_init("channel=0&", "peerP");
    void *tx = lib().send_init("channel=0&action=live", "peerP");
    ASSERT_TRUE(rx && tx);
    // Both directions are open at this point. The restart must stop the send session towards the
    // application and free the slots of both, as the library no longer knows their handles.
    EXPECT_EQ(ek_avt_zelp_reinit(), 0);
    EXPECT_EQ(count_calls("stop 0 0 1"), 1);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 0);
    EXPECT_NE(lib().recv_init("channel=0&", "peerP"), nullptr) << "the viewer can talk back again";
    // A restart whose start fails says so.
    fake_p2p::state().init_result = -1;
    EXPECT_EQ(ek_avt_zelp_reinit(), -1);
}

TEST_F(Avt, FrameNodeQueueLendsAndTakesBack) {
    EXPECT_EQ(ek_avt_list_init(0), nullptr);
    // Room for one node is set aside, so the second add below has to make the queue grow.
    void *q = ek_avt_list_init(1);
    ASSERT_NE(q, nullptr);
    uint8_t a = 0, b = 0;
    NodeVal na{}, nb{};
    na.data = &a;
    na.header.seq = 1;
    nb.data = &b;
    nb.header.seq = 2;
    EXPECT_EQ(ek_avt_add_used_node(q, &na), 0);
    EXPECT_EQ(ek_avt_add_used_node(q, &nb), 0) << "beyond the pre-allocated nodes";
    EXPECT_EQ(ek_avt_add_used_node(q, nullptr), EK_ERR_AVT_INIT_PRM_NULL);
    // Nodes are found by their data pointer and not by age: b was added last and is fetched first.
    NodeVal *got = ek_avt_get_used_node(q, &b);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->header.seq, 2u);
    // The first lookup took the node out of the used ones, so the same pointer finds nothing a
    // second time.
    EXPECT_EQ(ek_avt_get_used_node(q, &b), nullptr);
    EXPECT_EQ(ek_avt_get_used_node(q, &a)->header.seq, 1u);
    ek_avt_list_deinit(q);
}

}  // namespace

namespace {

// Atomic because the monitor raises it while the test thread polls it.
std::atomic<int> g_restarts;
int count_restart() {
    g_restarts++;
    return 0;
}

// Runs the monitor with a session table but without the rest of the transport. Tests claim and
// release slots by hand to play a viewer, and count_restart stands in for the real restart.
class P2pMonitor : public ::testing::Test {
  protected:
    void SetUp() override {
        g_restarts = 0;
        ASSERT_EQ(nubra_ek_avt_chn_mgmt_init(2, 1), 0);
    }
    void TearDown() override {
        // The monitor goes first, since it looks at the session table that the next call takes
        // down. The MQTT status outlives a test, so it is put back to 0, or the next monitor would
        // see a reconnect.
        ek_p2p_monitor_deinit();
        nubra_ek_avt_chn_mgmt_deinit();
        nubra_ek_dm_set_mqtt_status(0);
    }
    p2p_keep_alive_s keep_{10, 3};
};

// The settings and the restart callback are required. The second argument may be null, as the
// tests below start the monitor that way.
TEST_F(P2pMonitor, RefusesMissingArguments) {
    EXPECT_EQ(ek_p2p_monitor_init(nullptr, nullptr, count_restart), -1);
    EXPECT_EQ(ek_p2p_monitor_init(&keep_, nullptr, nullptr), -1);
}

TEST_F(P2pMonitor, AFailureEventRestartsOnceAndWaitsWhileAViewerWatches) {
    LogCapture logs;
    avt_stream_info_s *viewer = nubra_ek_avt_get_idle_stream("peerQ", 0, 1);
    ASSERT_NE(viewer, nullptr);
    ASSERT_EQ(ek_p2p_monitor_init(&keep_, nullptr, count_restart), 0);
    ek_avt_zelp_set_restart_flag(1);
    // Waiting for the log line proves that the monitor has seen the flag and put it off. A bare
    // check for zero restarts would also pass if the monitor had not yet run a round.
    ASSERT_TRUE(
        ek_test::wait_for([&] { return logs.contains("p2p restart asked while p2p playing, deferred"); }));
    EXPECT_EQ(g_restarts.load(), 0);
    // The flag is not set again: the deferred request is still pending and takes effect once the
    // viewer has gone.
    nubra_ek_avt_release_stream_handle(viewer);
    ASSERT_TRUE(ek_test::wait_for([&] { return g_restarts.load() == 1; }));
}

TEST_F(P2pMonitor, AnMqttReconnectWhileWatchingIsConsumedWithoutARestart) {
    LogCapture logs;
    avt_stream_info_s *viewer = nubra_ek_avt_get_idle_stream("peerR", 0, 1);
    ASSERT_NE(viewer, nullptr);
    ASSERT_EQ(ek_p2p_monitor_init(&keep_, nullptr, count_restart), 0);
    nubra_ek_dm_set_mqtt_status(1);
    ASSERT_TRUE(
        ek_test::wait_for([&] { return logs.contains("mqtt reconnect while p2p playing, p2p not reset"); }));
    // Unlike a failure event, a reconnect is not kept for later. The status is back at 0 although
    // nothing was restarted, so it has to be set again after the viewer leaves.
    EXPECT_EQ(nubra_ek_dm_get_mqtt_status(), 0);
    nubra_ek_avt_release_stream_handle(viewer);
    nubra_ek_dm_set_mqtt_status(1);
    ASSERT_TRUE(ek_test::wait_for([&] { return g_restarts.load() == 1; }));
    EXPECT_TRUE(logs.contains("p2p reset for mqtt reconnect"));
}

TEST_F(P2pMonitor, BeingOfflineRestartsAfterThirtyOneRounds) {
    LogCapture logs;
    ASSERT_EQ(nubra_ek_dm_get_template_client(), nullptr) << "the test runs offline";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ek_p2p_monitor_init(&keep_, nullptr, count_restart), 0);
    ASSERT_TRUE(ek_test::wait_for([&] { return g_restarts.load() == 1; }, 90000));
    // 31 rounds of 500 ms are 15500 ms. One round is taken off because the first check need not
    // wait, so the lower limit is 15000 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(31 * 500 - 500));
    EXPECT_TRUE(logs.contains("p2p reset for mqtt offline over a while 31"));
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(ek_p2p_monitor_deinit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5))
        << "a stop does not wait out a round";
}

}  // namespace
