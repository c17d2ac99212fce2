// Push path of the recording controller: ffmpeg-made frames through the channel's packer and
// ring, cut into segments at key frames, closed by suspend; every segment plays.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cs_push.h"
#include "cs_video.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "../device_cloud/log_capture.h"
#include "packer_support.h"

namespace {

using ek_test::Frame;

constexpr uint64_t kBaseMs = 1700000000000ULL;
constexpr size_t kCountedByCaller = SIZE_MAX;

class Recorder : public ::testing::TestWithParam<ek_cs_format_e> {
  protected:
    void SetUp() override {
        m_.reset(new cs_global_manage_s());
        memset(m_.get(), 0, sizeof(*m_));
        pthread_mutex_init(&m_->vc_lock, nullptr);
        cs_video_channel_s &vc = m_->vc[0];
        vc.chl_id = 0;
        vc.chl_params.channel_id = CS_SINGLE_CH;
        vc.chl_params.u32MaxGopSize = 16 << 20;
        vc.chl_params.av_fmt = ek_test::channel_format();
        vc.chl_params.cs_fmt = GetParam();
        ASSERT_EQ(0, cs_video_channel_setup(&vc));
        vc.is_enabled = 1;
        nubra_ek_cs_set_manage(m_.get());
        cs_replies_open();
        nubra_ek_cs_set_status(EK_CS_WORKING_STATUS);
        nubra_ek_cs_set_balance_type(0, EK_CS_BALANCE_RUN_FULLTIME);
        nubra_ek_tm_set_current_time_ms(kBaseMs);
    }
    void TearDown() override {
        nubra_cs_video_deinit(m_.get());
        cs_replies_close();
        nubra_ek_cs_set_manage(nullptr);
        pthread_mutex_destroy(&m_->vc_lock);
    }

    cs_video_manage_s *vm() { return &m_->vc[0].video_manage; }

    // Pushes as a camera would, the cloud clock following the frames.
    int push(const Frame &f) {
        nubra_ek_tm_set_current_time_ms(kBaseMs + f.pts_ms);
        auto *data = const_cast<uint8_t *>(f.data.data());
        const auto len = static_cast<uint32_t>(f.data.size());
        if (f.video) {
            ek_cm_venc_pack_s v{data, len, f.pts_ms, f.key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, f.seq};
            return ek_cs_push_stream(CS_SINGLE_CH, EK_CM_STREAM_TYPE_VIDEO, &v);
        }
        ek_cm_aenc_pack_s a{data, len, f.pts_ms, f.seq};
        return ek_cs_push_stream(CS_SINGLE_CH, EK_CM_STREAM_TYPE_AUDIO, &a);
    }

    // The boundaries queued so far, taken off the queue.
    std::vector<msg_push_to_upload_s> take_queue() {
        std::vector<msg_push_to_upload_s> out;
        void *data = nullptr;
        while (sta_list_head_read(&vm()->mq_push_to_upload, &data) >= 0 && data) {
            out.push_back(*static_cast<msg_push_to_upload_s *>(data));
            sta_list_head_pop(&vm()->mq_push_to_upload);
        }
        return out;
    }

    std::vector<uint8_t> init_segment() {
        uint8_t *init = nullptr;
        uint32_t size = 0;
        if (m_->vc[0].mux_func.cs_muxer_get_init_mp4 == nullptr ||
            m_->vc[0].mux_func.cs_muxer_get_init_mp4(vm()->mux_pack_handle, &init, &size) != CS_MUX_OK)
            return {};
        return std::vector<uint8_t>(init, init + size);
    }

    // What the segments hold, in the stream's time base: per segment its first and last
    // picture, and every audio frame.
    struct SegTimes {
        std::vector<std::pair<long long, long long>> video;
        std::vector<long long> audio;
    };

    // Writes each closed segment (behind the init segment for fMP4) and checks it plays.
    void check_segments(const std::vector<msg_push_to_upload_s> &q, const std::vector<uint8_t> &init,
                        size_t frames_pushed, SegTimes *times = nullptr) {
        ek_test::TempDir dir;
        std::vector<uint8_t> all = init;
        const bool fmp4 = GetParam() == EK_CS_FORMAT_FMP4;
        size_t packets = 0;
        int n = 0;
        int32_t prev_tail = 0;  // nothing frees the ring here: segments follow each other from 0
        for (const msg_push_to_upload_s &msg : q) {
            if (msg.state != UPLOAD_FINISH) continue;
            EXPECT_EQ(msg.mux_file_info.tail_pos - prev_tail, msg.mux_file_info.total_size) << n;
            std::vector<uint8_t> seg(static_cast<size_t>(msg.mux_file_info.tail_pos - prev_tail));
            prev_tail = msg.mux_file_info.tail_pos;
            ASSERT_EQ(0,
                      nubra_cs_rb_read(vm()->mux_rb_handle, seg.data(), static_cast<uint32_t>(seg.size())));
            std::vector<uint8_t> whole = init;
            whole.insert(whole.end(), seg.begin(), seg.end());
            all.insert(all.end(), seg.begin(), seg.end());
            const std::string file = dir.file("seg" + std::to_string(n++) + (fmp4 ? ".mp4" : ".ts"));
            ek_test::write_file(file, whole);
            SCOPED_TRACE(file);
            EXPECT_EQ("", ek_test::decode_errors(file));
            const ek_test::Probe p = ek_test::probe(file);
            EXPECT_EQ("", p.log);
            const auto first_video =
                std::find_if(p.packets.begin(), p.packets.end(),
                             [&](const ek_test::Packet &k) { return p.codecs.at(k.stream) == "h264"; });
            ASSERT_NE(p.packets.end(), first_video);
            EXPECT_TRUE(first_video->key);
            packets += p.packets.size();
            if (times) {
                long long lo = -1, hi = -1;
                for (const ek_test::Packet &k : p.packets) {
                    if (p.codecs.at(k.stream) != "h264") {
                        times->audio.push_back(k.pts);
                        continue;
                    }
                    lo = lo < 0 || k.pts < lo ? k.pts : lo;
                    hi = k.pts > hi ? k.pts : hi;
                }
                times->video.emplace_back(lo, hi);
            }
        }
        EXPECT_EQ(0u, nubra_cs_rb_get_used_size(vm()->mux_rb_handle));
        if (frames_pushed != kCountedByCaller) {
            EXPECT_EQ(frames_pushed, packets);
        }
        const std::string joined = dir.file(fmp4 ? "all.mp4" : "all.ts");
        ek_test::write_file(joined, all);
        const ek_test::Probe p = ek_test::probe(joined);
        std::map<int, std::vector<long long>> seen;
        for (const auto &k : p.packets) seen[k.stream].push_back(k.pts);
        for (const auto &kv : seen) {
            EXPECT_TRUE(std::is_sorted(kv.second.begin(), kv.second.end())) << "stream " << kv.first;
            EXPECT_EQ(kv.second.end(), std::adjacent_find(kv.second.begin(), kv.second.end())) << kv.first;
        }
        EXPECT_EQ("", ek_test::decode_errors(joined));
    }

    std::unique_ptr<cs_global_manage_s> m_;
    std::atomic<size_t> pushed_at_{0};
    std::atomic<int> suspends_{0};
};

TEST_P(Recorder, CutsAtTheFirstKeyFrameAfterTenSecondsAndSuspendCloses) {
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 25;
    src.gop = 50;  // a key frame every 2 s
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;
    // Until the first key frame there is nothing to start a segment with.
    bool started = false;
    size_t pushed = 0;
    for (const Frame &f : frames) {
        started = started || (f.video && f.key);
        const int rc = push(f);
        if (started)
            ASSERT_EQ(0, rc) << f.pts_ms;
        else
            ASSERT_TRUE(rc == 0 || rc == EK_ERR_CS_NEED_IDR_FRAME) << rc;
        pushed += rc == 0;
    }
    const std::vector<uint8_t> init = init_segment();
    ASSERT_EQ(0, nubra_ek_cs_video_posetive_suspend(0, m_.get(), SUSPEND_PERPETUAL));
    const std::vector<msg_push_to_upload_s> q = take_queue();
    std::vector<int> states;
    for (const auto &msg : q) states.push_back(msg.state);
    EXPECT_EQ(
        (std::vector<int>{UPLOAD_NEW, UPLOAD_FINISH, UPLOAD_NEW, UPLOAD_FINISH, UPLOAD_NEW, UPLOAD_FINISH}),
        states);
    ASSERT_EQ(6u, q.size());
    // 0-10 s and 10-20 s cut at key frames; the rest closed by the suspend, which frees it
    // from the ring whatever its upload does.
    EXPECT_EQ(kBaseMs / 1000, q[1].mux_file_info.start_ms / 1000);
    EXPECT_EQ(kBaseMs / 1000 + 10, q[1].mux_file_info.stop_ms / 1000);
    EXPECT_EQ(kBaseMs / 1000 + 10, q[3].mux_file_info.start_ms / 1000);
    EXPECT_EQ(kBaseMs / 1000 + 20, q[3].mux_file_info.stop_ms / 1000);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 1}),
              (std::vector<int32_t>{q[1].enable_discard, q[3].enable_discard, q[5].enable_discard}));
    EXPECT_EQ(SUSPEND_PERPETUAL, q[5].suspend_type);
    EXPECT_EQ(std::string(GetParam() == EK_CS_FORMAT_FMP4 ? ".m4s" : ".ts"),
              std::string(q[1].mux_file_info.filename)
                  .substr(strlen(q[1].mux_file_info.filename) - (GetParam() == EK_CS_FORMAT_FMP4 ? 4 : 3)));
    check_segments(q, GetParam() == EK_CS_FORMAT_FMP4 ? init : std::vector<uint8_t>{}, pushed);
}

TEST_P(Recorder, UploadsThatLagKeepEveryBoundary) {
    // Nothing takes boundaries off the queue (the uploads are held back) for far longer than
    // its 16 nodes' worth of segments: every frame is still taken, every NEW has its FINISH,
    // and the segments hold the whole stream between them; the last one is simply longer.
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 180;
    src.gop = 50;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;
    bool started = false;
    size_t pushed = 0;
    for (const Frame &f : frames) {
        started = started || (f.video && f.key);
        const int rc = push(f);
        if (started) {
            ASSERT_EQ(0, rc) << f.pts_ms;
        }
        pushed += rc == 0;
    }
    const std::vector<uint8_t> init = init_segment();
    ASSERT_EQ(0, nubra_ek_cs_video_posetive_suspend(0, m_.get(), SUSPEND_PERPETUAL));
    const std::vector<msg_push_to_upload_s> q = take_queue();
    ASSERT_EQ(16u, q.size());
    for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(i % 2 ? UPLOAD_FINISH : UPLOAD_NEW, q[i].state) << i;
    // Seven cuts at ten seconds, then one segment to the end.
    EXPECT_EQ(kBaseMs / 1000 + 70, q[15].mux_file_info.start_ms / 1000);
    EXPECT_GE(q[15].mux_file_info.stop_ms / 1000, kBaseMs / 1000 + 179);
    // Each NEW says where its segment begins: where the FINISH before it ended.
    for (size_t i = 2; i < q.size(); i += 2)
        EXPECT_EQ(q[i - 1].mux_file_info.tail_pos, q[i].mux_file_info.tail_pos) << i;
    check_segments(q, GetParam() == EK_CS_FORMAT_FMP4 ? init : std::vector<uint8_t>{}, pushed);
    // With the queue full and no segment open, a frame is refused rather than opening a
    // segment whose FINISH would have no room.
    for (int k = 0; k < 15; ++k) {
        cs_mux_file_info none{};
        msg_push_to_upload_s m{};
        m.state = k % 2 ? UPLOAD_FINISH : UPLOAD_NEW;
        m.mux_file_info = none;
        void *data = nullptr;
        const sta_node_index n = sta_list_node_new(&vm()->mq_push_to_upload, &data);
        ASSERT_GE(n, 0);
        *static_cast<msg_push_to_upload_s *>(data) = m;
        sta_list_tail_push(&vm()->mq_push_to_upload, n);
    }
    const Frame *key = nullptr;
    for (const Frame &f : frames)
        if (f.video && f.key) key = &f;
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(EK_ERR_CS_PRM_MALLOC_FAIL, push(*key));
    EXPECT_EQ(15u, take_queue().size());
}

TEST_P(Recorder, AFullRingIsToldOnceWhileItTakesAudioBetweenRefusedPictures) {
    // The ring has room for the audio frames but none for the pictures (each larger than it):
    // it stays full for them all along, and is told so once, not once per picture; it is told
    // free again once a picture fits.
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 3;
    src.gop = 25;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;
    LogCapture log;
    std::vector<uint8_t> huge(17u << 20, 0);
    uint32_t pictures = 0;
    for (const Frame &f : frames) {
        if (!f.video) {
            push(f);
            continue;
        }
        nubra_ek_tm_set_current_time_ms(kBaseMs + f.pts_ms);
        ek_cm_venc_pack_s v{huge.data(), static_cast<uint32_t>(huge.size()), f.pts_ms, EK_CM_FRAME_TYPE_P,
                            f.seq};
        ASSERT_EQ(EK_ERR_CS_PRM_MALLOC_FAIL, ek_cs_push_stream(CS_SINGLE_CH, EK_CM_STREAM_TYPE_VIDEO, &v));
        ++pictures;
    }
    ASSERT_GT(pictures, 50u);
    EXPECT_EQ(1u, log.count("channel:0 frame len:"));
    EXPECT_EQ(0u, log.count("ring full:"));
    // A picture that fits but is not a key frame is not taken (the next segment opens at one):
    // the ring is not yet free.
    for (const Frame &f : frames)
        if (f.video && !f.key) {
            EXPECT_EQ(EK_ERR_CS_NEED_IDR_FRAME, push(f));
            break;
        }
    EXPECT_EQ(0u, log.count("ring full:"));
    for (const Frame &f : frames)
        if (f.video && f.key) {
            push(f);
            break;
        }
    EXPECT_EQ(1u, log.count("ring full: " + std::to_string(pictures) + " frames refused"));
}

TEST_P(Recorder, RefusedFramesWriteNothing) {
    std::vector<uint8_t> data(1000, 0);
    ek_cm_venc_pack_s v{data.data(), static_cast<uint32_t>(data.size()), 0, EK_CM_FRAME_TYPE_I, 0};
    ek_cm_venc_pack_s empty{data.data(), 0, 0, EK_CM_FRAME_TYPE_I, 0};
    ek_cm_venc_pack_s big{data.data(), 16u << 20, 0, EK_CM_FRAME_TYPE_I, 0};
    struct Case {
        const char *name;
        cs_balance_status_e plan;
        cs_work_status_e status;
        int channel;
        void *pack;
        int want;
    } cases[] = {
        {"channel above 3", EK_CS_BALANCE_RUN_FULLTIME, EK_CS_WORKING_STATUS, 4, &v,
         EK_ERR_CS_PRM_NOT_AVAILABLE},
        {"null pack", EK_CS_BALANCE_RUN_FULLTIME, EK_CS_WORKING_STATUS, 0, nullptr, EK_ERR_CS_INIT_PRM_NULL},
        {"empty frame", EK_CS_BALANCE_RUN_FULLTIME, EK_CS_WORKING_STATUS, 0, &empty,
         EK_ERR_CS_INIT_PRM_RANGE},
        {"no plan", EK_CS_BALANCE_STOP_NONE, EK_CS_WORKING_STATUS, 0, &v, EK_ERR_CS_NO_BALANCE},
        {"not working", EK_CS_BALANCE_RUN_FULLTIME, EK_CS_IDLE_STATUS, 0, &v, EK_ERR_CS_PRM_NOT_AVAILABLE},
        {"channel not enabled", EK_CS_BALANCE_RUN_FULLTIME, EK_CS_WORKING_STATUS, 1, &v,
         EK_ERR_CS_NO_BALANCE},
        {"event plan without event", EK_CS_BALANCE_RUN_EVENT, EK_CS_WORKING_STATUS, 0, &v,
         EK_ERR_CS_EVENT_IS_VALID},
        {"no room in the ring", EK_CS_BALANCE_RUN_FULLTIME, EK_CS_WORKING_STATUS, 0, &big,
         EK_ERR_CS_PRM_MALLOC_FAIL},
    };
    for (const Case &c : cases) {
        nubra_ek_cs_set_balance_type(0, c.plan);
        nubra_ek_cs_set_status(c.status);
        EXPECT_EQ(c.want,
                  ek_cs_push_stream(static_cast<ek_cs_chn_e>(c.channel), EK_CM_STREAM_TYPE_VIDEO, c.pack))
            << c.name;
        EXPECT_TRUE(take_queue().empty()) << c.name;
        EXPECT_EQ(0u, nubra_cs_rb_get_used_size(vm()->mux_rb_handle)) << c.name;
    }
}

// Audio taken while the channel waits for a key frame is dropped by the gate when no segment
// could hold it: before the first key frame, and after a suspend up to a stop with no segment
// open (which closes nothing and is no failure). Each such span is told failed; every audio
// frame pushed is in a segment or inside one of them.
TEST_P(Recorder, AudioTheGateDropsIsToldFailed) {
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 7;
    src.gop = 50;  // a key frame every 2 s
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;
    // Audio alone for 0-1 s; everything from the key frame at 2 s to 4 s; a suspend; audio
    // alone for 4-5 s; a stop.
    std::vector<long long> taken_audio;
    for (const Frame &f : frames) {
        const bool lone_audio = !f.video && f.pts_ms < 1000;
        const bool recorded = f.pts_ms >= 2000 && f.pts_ms < 4000;
        if (!lone_audio && !recorded) continue;
        ASSERT_EQ(0, push(f)) << f.pts_ms;
        if (!f.video && recorded) taken_audio.push_back(static_cast<long long>(f.pts_ms));
    }
    const std::vector<uint8_t> init = init_segment();
    ASSERT_EQ(0, nubra_ek_cs_video_posetive_suspend(0, m_.get(), SUSPEND_TEMPORARY));
    for (const Frame &f : frames) {
        if (!f.video && f.pts_ms >= 4000 && f.pts_ms < 5000) {
            ASSERT_EQ(0, push(f)) << f.pts_ms;
        }
    }
    EXPECT_EQ(0, nubra_ek_cs_video_posetive_suspend(0, m_.get(), SUSPEND_PERPETUAL));
    std::vector<std::pair<uint64_t, uint64_t>> failed;
    void *data = nullptr;
    for (sta_node_index i = sta_list_head_read(&vm()->upload_slice_info, &data); i >= 0 && data;
         i = sta_list_read_next(&vm()->upload_slice_info, &data, i)) {
        const auto *r = static_cast<const cs_upload_info_internal *>(data);
        EXPECT_EQ(CS_UPLOAD_OTHER_ERR, r->state);
        failed.emplace_back(r->state_info.utc_sec_a - kBaseMs / 1000,
                            r->state_info.utc_sec_b - kBaseMs / 1000);
    }
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {4, 4}}), failed);
    const std::vector<msg_push_to_upload_s> q = take_queue();
    ASSERT_EQ(2u, q.size());
    EXPECT_EQ(kBaseMs / 1000 + 2, q[1].mux_file_info.start_ms / 1000);
    SegTimes times;
    check_segments(q, GetParam() == EK_CS_FORMAT_FMP4 ? init : std::vector<uint8_t>{}, kCountedByCaller,
                   &times);
    // What the segment holds is the audio of its own span, all of it.
    ASSERT_EQ(taken_audio.size(), times.audio.size());
}

// The communication thread suspends while the application pushes: each segment still plays.
TEST_P(Recorder, SuspendWhilePushing) {
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 8;
    src.gop = 5;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;
    std::atomic<size_t> pushed{0};
    std::atomic<bool> done{false};
    std::vector<Frame> accepted;  // written by the pusher only, read once it has ended
    std::thread pusher([&] {
        size_t i = 0;
        // After a suspend the next segment needs a key frame: pictures before it are refused,
        // audio waits for it.
        for (const Frame &f : frames) {
            const int rc = push(f);
            if (rc == 0) {
                ++pushed;
                accepted.push_back(f);
            }
            EXPECT_TRUE(rc == 0 || rc == EK_ERR_CS_NEED_IDR_FRAME) << rc;
            pushed_at_.store(++i);
            // The pusher lets each suspend catch up before it runs 20 frames past its mark, so that
            // two suspends are always a key frame apart and each closes a segment however the
            // threads are scheduled.
            if (i % 40 == 20 && i > 40)
                while (suspends_.load() < static_cast<int>(i / 40)) std::this_thread::yield();
        }
        done = true;
    });
    std::vector<msg_push_to_upload_s> q;
    std::vector<uint8_t> init;
    while (!done) {
        if (pushed_at_.load() > static_cast<size_t>(suspends_.load() + 1) * 40) {
            nubra_ek_cs_video_posetive_suspend(0, m_.get(), SUSPEND_TEMPORARY);
            ++suspends_;
            // As the upload threads do, so that the queue never fills.
            for (const auto &msg : take_queue()) q.push_back(msg);
        }
        std::this_thread::yield();
    }
    pusher.join();
    if (GetParam() == EK_CS_FORMAT_FMP4) init = init_segment();
    if (m_->vc[0].mux_func.cs_muxer_is_file_open(vm()->mux_pack_handle)) {
        ASSERT_EQ(0, nubra_ek_cs_video_posetive_suspend(0, m_.get(), SUSPEND_PERPETUAL));
    }
    for (const auto &msg : take_queue()) q.push_back(msg);
    EXPECT_GE(q.size(), 6u);
    // Every segment closed by a suspend was opened by a frame: NEW and FINISH alternate.
    for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(i % 2 ? UPLOAD_FINISH : UPLOAD_NEW, q[i].state) << i;
    if (GetParam() != EK_CS_FORMAT_TS) return;
    // Audio accepted while the next segment waited for its key frame is recorded behind that
    // frame when it plays with it; what ended before it is not. Nothing else goes missing.
    SegTimes t;
    check_segments(q, {}, kCountedByCaller, &t);
    std::set<long long> audio_out(t.audio.begin(), t.audio.end());
    size_t video = 0, audio = 0;
    for (const Frame &f : accepted) {
        if (f.video) {
            ++video;
            continue;
        }
        const long long pts = static_cast<long long>(f.pts_ms) * 90;  // the 90 kHz clock, offset 0
        if (audio_out.count(pts)) {
            ++audio;
            continue;
        }
        // Not recorded: it ended before the first picture of a segment, after the one before
        // (or after the last, with no key frame left to open another).
        const long long end = pts + 1024 * 90000 / 48000;
        bool gap = !t.video.empty() && pts > t.video.back().second;
        for (size_t i = 0; i < t.video.size() && !gap; ++i)
            gap = end <= t.video[i].first && (i == 0 || pts > t.video[i - 1].second);
        EXPECT_TRUE(gap) << "audio at " << f.pts_ms << " ms missing";
    }
    EXPECT_EQ(audio, t.audio.size());
    size_t pictures = 0;
    for (const auto &v : t.video) pictures += v.first >= 0 ? 1 : 0;
    EXPECT_GT(video, 0u);
    EXPECT_EQ(pictures, t.video.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, Recorder, ::testing::Values(EK_CS_FORMAT_TS, EK_CS_FORMAT_FMP4),
                         [](const auto &info) { return info.param == EK_CS_FORMAT_TS ? "TS" : "FMP4"; });

}  // namespace
