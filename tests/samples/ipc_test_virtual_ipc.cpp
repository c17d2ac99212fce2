// ekora_ipc's virtual camera on its built-in file names (made here, small): receivers start at
// a key frame, the viewer limit, playback pause and resume, cloud slots fed with copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdline_cases.h"
#include "ipc.h"
#include "test_support.h"

namespace {

// Hand-driven clocks: the file streams read g_ms and the virtual camera reads g_sec, so frame
// times and playback ends come out as exact numbers. The two are not linked: IpcMedia::play moves
// g_ms alone, and a test adds to g_sec itself.
uint64_t g_ms = 1000;
uint64_t g_sec = 100;
uint64_t clock_ms() {
    return g_ms;
}
uint64_t clock_sec() {
    return g_sec;
}

// One call of on_send, cut down to what the tests compare. key stays false for anything but video.
struct Got {
    uint32_t visitor;
    int type;
    bool key;
};
std::vector<Got> g_views;
std::vector<std::pair<int, std::vector<uint8_t>>> g_pushes;

int on_send(uint32_t visitor, uint32_t, ek_avt_video_res_type_e, ek_avt_stream_type_e type, void *stream) {
    bool key = false;
    // type says what the void pointer points to, so the cast to a video stream is made after this
    // check. The first pack decides whether the frame counts as a key frame.
    if (type == EK_AVT_STREAM_TYPE_VIDEO)
        key = static_cast<ek_cm_venc_stream_s *>(stream)->pstVencPack[0]->eFrameType == EK_CM_FRAME_TYPE_I;
    g_views.push_back({visitor, int(type), key});
    return 0;
}

int on_push(int channel, ek_cm_stream_type_e type, void *pack) {
    if (type == EK_CM_STREAM_TYPE_VIDEO) {
        auto *p = static_cast<ek_cm_venc_pack_s *>(pack);
        // Takes the bytes rather than the pointer, so a test can compare the content long after
        // the callback has returned.
        g_pushes.emplace_back(channel, std::vector<uint8_t>(p->pu8Addr, p->pu8Addr + p->u32Len));
    }
    return 0;
}

// The built-in media names under ./demo_media of a private working folder: a 6-frame GOP of
// which frame i holds bytes of value i.
struct IpcMedia {
    // dir is destroyed after the body of ~IpcMedia has run, so the process has already left the
    // folder by then.
    ek_test::TempDir dir;
    char old[4096];
    IpcMedia() {
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        // The built-in names are relative to the working folder, so the move must come before the
        // files are written and before a stream opens them.
        EXPECT_EQ(chdir(dir.path().c_str()), 0);
        EXPECT_EQ(mkdir("demo_media", 0700), 0);
        std::string video, index;
        for (int i = 0; i < 6; i++) {
            // The offset is the size of the video before this frame is added. Frame 3 gives
            // "120,I,24,120,8,": due at 120 ms, a key frame, 8 bytes from byte 24. Frames 0 and 3
            // are the key frames.
            index += std::to_string(i * 40) + "," + (i % 3 == 0 ? "I" : "P") + "," +
                     std::to_string(video.size()) + "," + std::to_string(i * 40) + ",8,\n";
            video += std::string(8, char(i));
        }
        // Just these two names get video, so a start on a resolution with another file fails; the
        // viewer test uses that for HD.
        for (const char *v : {"video_size640x360_gop50_fps25", "video_size1280x720_gop50_fps25"}) {
            EXPECT_TRUE(ek_test::write_file(std::string("demo_media/") + v + ".h264", video));
            EXPECT_TRUE(ek_test::write_file(std::string("demo_media/") + v + "_h264_index.txt", index));
        }
        EXPECT_TRUE(
            ek_test::write_file("demo_media/audio_sample16000_stereo_64kbps.aac", std::string(4, 'a')));
        EXPECT_TRUE(
            ek_test::write_file("demo_media/audio_sample16000_stereo_64kbps_aac_index.txt", "0,I,0,0,4,\n"));
        // These globals outlive a test, so records and times go back to their start values before
        // the clocks and the sink are installed.
        g_views.clear();
        g_pushes.clear();
        g_ms = 1000;
        g_sec = 100;
        nubra_file_stream_set_clock(clock_ms);
        nubra_virtual_ipc_set_clock(clock_sec);
        nubra_virtual_ipc_set_sink(ipc_sink_s{on_send, nullptr, on_push, nullptr, nullptr});
    }
    ~IpcMedia() {
        // Exit comes first, so the shutdown still finds the sink and the hand-driven clocks in
        // place.
        nubra_virtual_ipc_exit();
        nubra_virtual_ipc_set_sink(ipc_sink_s{});
        nubra_file_stream_set_clock(nullptr);
        nubra_virtual_ipc_set_clock(nullptr);
        EXPECT_EQ(chdir(old), 0);
    }
    // Sweeps while the clock moves on by `ms`.
    void play(uint64_t ms) {
        // Sweeps first and steps afterwards, so the end time itself is not swept. play(50) from
        // 1000 sweeps at 1000, 1005 and so on to 1045: the frames at 0 and 40 ms are due, the one
        // at 80 ms is not.
        for (uint64_t end = g_ms + ms; g_ms < end; g_ms += 5) nubra_virtual_ipc_sweep();
    }
};

}  // namespace

TEST(VirtualIpc, FixedDescriptionPerResolution) {
    ek_cm_av_data_info_s info{};
    struct {
        int res;
        ek_cm_venc_type_e type;
        uint32_t width;
        ek_cm_aenc_sample_rate_e rate;
    } const cases[] = {{0, EK_CM_VENC_TYPE_H264, 640, EK_CM_AENC_SAMPLE_RATE_16000},
                       {1, EK_CM_VENC_TYPE_H264, 1280, EK_CM_AENC_SAMPLE_RATE_16000},
                       {2, EK_CM_VENC_TYPE_H265, 1920, EK_CM_AENC_SAMPLE_RATE_48000},
                       {3, EK_CM_VENC_TYPE_H264, 1280, EK_CM_AENC_SAMPLE_RATE_16000}};
    for (const auto &c : cases) {
        ASSERT_EQ(ipc_get_av_info(c.res, &info), 0);
        EXPECT_EQ(info.eVideoType, c.type);
        EXPECT_EQ(info.u32VideoWidth, c.width);
        EXPECT_EQ(info.eAudioSampleRate, c.rate);
        EXPECT_EQ(info.eAudioType, EK_CM_AENC_TYPE_AAC);
    }
    // Resolution 4 is past the last row, and a null target is refused even for a valid resolution.
    EXPECT_EQ(ipc_get_av_info(4, &info), -1);
    EXPECT_EQ(ipc_get_av_info(0, nullptr), -1);
}

TEST(VirtualIpc, AViewerJoiningMidGopStartsAtTheNextKeyFrame) {
    IpcMedia media;
    ASSERT_EQ(nubra_av_enc_start(1, 0, EK_AVT_VIDEO_RES_SD, nullptr), 0);
    media.play(50);  // the first viewer has the first two frames
    ASSERT_EQ(nubra_av_enc_start(2, 0, EK_AVT_VIDEO_RES_SD, nullptr), 0);
    // 400 ms is more than the 240 ms the six frames last, so a key frame surely falls into it.
    media.play(400);
    std::vector<Got> second;
    for (const auto &g : g_views)
        if (g.visitor == 2 && g.type == EK_AVT_STREAM_TYPE_VIDEO) second.push_back(g);
    ASSERT_FALSE(second.empty());
    // Viewer 2 joined after frame 1. Without the wait its first picture would be frame 2, a P
    // frame that refers to pictures it never got; it has to start at frame 3.
    EXPECT_TRUE(second.front().key);
    // Viewer slots: four per resolution.
    for (uint32_t v = 3; v <= 4; v++) EXPECT_EQ(nubra_av_enc_start(v, 0, EK_AVT_VIDEO_RES_SD, nullptr), 0);
    // Viewers 1 to 4 hold the four SD places. The same viewer 5 gets in on FL next, since the
    // limit is counted per resolution.
    EXPECT_EQ(nubra_av_enc_start(5, 0, EK_AVT_VIDEO_RES_SD, nullptr), -1);
    EXPECT_EQ(nubra_av_enc_start(5, 0, EK_AVT_VIDEO_RES_FL, nullptr), 0);
    EXPECT_EQ(nubra_av_enc_start(6, 0, EK_AVT_VIDEO_RES_HD, nullptr), -1);  // its files are not there
    EXPECT_EQ(nubra_av_enc_start(6, 0, 4, nullptr), -1);
}

TEST(VirtualIpc, ResumeMovesThePlaybackEndOnlyAfterAPause) {
    IpcMedia media;
    ek_cm_time_fragment_s pb{0, 1000, 1060};
    ASSERT_EQ(nubra_av_enc_start(7, 0, EK_AVT_VIDEO_RES_PB, &pb), 0);
    // The asked fragment runs from 1000 to 1060, which is 60 s, and g_sec is 100: the end is 100 +
    // 60 = 160.
    EXPECT_EQ(nubra_virtual_ipc_playback_end(7, EK_AVT_VIDEO_RES_PB), 160u);
    g_sec += 5;
    EXPECT_EQ(nubra_av_playback_pause(7, 0, EK_AVT_VIDEO_RES_PB, false), 0);  // resume without a pause
    EXPECT_EQ(nubra_virtual_ipc_playback_end(7, EK_AVT_VIDEO_RES_PB), 160u);
    EXPECT_EQ(nubra_av_playback_pause(7, 0, EK_AVT_VIDEO_RES_PB, true), 0);
    // Paused at 105 and resumed at 125, so the end moves by 20 s, from 160 to 180. The 5 s that
    // passed before the pause must not count.
    g_sec += 20;
    EXPECT_EQ(nubra_av_playback_pause(7, 0, EK_AVT_VIDEO_RES_PB, false), 0);
    EXPECT_EQ(nubra_virtual_ipc_playback_end(7, EK_AVT_VIDEO_RES_PB), 180u);
    EXPECT_EQ(nubra_av_playback_pause(7, 0, EK_AVT_VIDEO_RES_SD, true), -1);  // playback only
    // A fragment that ends where it begins has no length. The start is still accepted and the end
    // is set ten seconds ahead: 125 + 10 = 135.
    ek_cm_time_fragment_s bad{0, 50, 50};
    ASSERT_EQ(nubra_av_enc_start(8, 0, EK_AVT_VIDEO_RES_PB, &bad), 0);
    EXPECT_EQ(nubra_virtual_ipc_playback_end(8, EK_AVT_VIDEO_RES_PB), g_sec + 10);
}

TEST(VirtualIpc, CloudSlotsGetCopiesFromTheirKeyFrameOn) {
    IpcMedia media;
    ASSERT_EQ(nubra_av_enc_start(1, 0, EK_AVT_VIDEO_RES_SD, nullptr), 0);
    media.play(50);
    // The slot joins a stream already running for viewer 1, past frames 0 and 1. Frame 2 must be
    // held back, so the first push is frame 3.
    ASSERT_EQ(nubra_cs_stream_start(0, EK_AVT_VIDEO_RES_SD), 0);
    EXPECT_EQ(nubra_cs_stream_start(0, EK_AVT_VIDEO_RES_SD), -1);
    media.play(300);
    ASSERT_FALSE(g_pushes.empty());
    EXPECT_EQ(g_pushes.front().first, 1);                            // cloud channel 1
    EXPECT_EQ(g_pushes.front().second, std::vector<uint8_t>(8, 3));  // the next key frame
    // The viewer leaves; the stream stays for the cloud slot, then closes with it.
    EXPECT_EQ(nubra_av_enc_stop(1, 0, EK_AVT_VIDEO_RES_SD), 0);
    const size_t before = g_pushes.size();
    media.play(100);
    EXPECT_GT(g_pushes.size(), before);
    EXPECT_EQ(nubra_cs_stream_stop(0, EK_AVT_VIDEO_RES_SD), 0);
    EXPECT_EQ(nubra_cs_stream_stop(0, EK_AVT_VIDEO_RES_SD), -1);
    // The return value tells whether a stream is still active; with viewer and cloud slot both
    // gone it must be false.
    EXPECT_FALSE(nubra_virtual_ipc_sweep());  // nothing active
}

// The sender thread carries its name, cut to the 15 characters the OS keeps.
TEST(VirtualIpc, SenderThreadIsNamed) {
    IpcMedia media;
    // Starts the real sender thread; the other tests here call the sweep themselves. The wait
    // below polls, as the thread may take its name after init has returned.
    ASSERT_EQ(nubra_virtual_ipc_init(), 0);
    EXPECT_TRUE(ek_test::wait_for([] { return ek_test::thread_named("_virtual_ipc_pr"); }, 20000));
}

TEST(IpcOptions, WhatEachCommandLineAsks) {
    // The row with -k before -d shows that keep_clock survives a later option. The usage must not
    // mention ekora_demo, the other program.
    check_cmdlines<ipc_options_s>(
        "ekora_ipc", ipc_parse_options, "ekora_ipc -d [device_info_file]", "ekora_demo",
        {
            {{}, demo_cmdline::run, false, nullptr},
            {{"-k", "-d", "dev.json"}, demo_cmdline::run, true, nullptr},
            {{"-h"}, demo_cmdline::help, false, "out"},
            {{"-c", "x.ini"}, demo_cmdline::bad, false, "err"},  // the first demo's option
            {{"-p"}, demo_cmdline::bad, false, "err"},
        });
}
