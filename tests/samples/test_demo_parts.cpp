// ekora_demo's own parts: event-script lines, the proxy option, preset elements, the private
// folder, the stream table and the viewer callbacks (downloads, talk-back, user data).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdline_cases.h"
#include "demo.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "event_script.h"
#include "test_support.h"

namespace {

// Runs the test inside a private directory (the demo writes talk-back files to its working folder).
struct InTempDir {
    // dir is destroyed after the destructor body, so the working folder is restored before the
    // private one goes.
    ek_test::TempDir dir;
    char old[4096];
    InTempDir() {
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        EXPECT_EQ(chdir(dir.path().c_str()), 0);
    }
    ~InTempDir() { EXPECT_EQ(chdir(old), 0); }
};

}  // namespace

// Feeds single lines to parse_script_line. The rows cover lines ending in a newline, in a carriage
// return and newline, and in nothing. "starting,1,1" must not pass as "start": the command word
// has to match whole.
TEST(EventScript, Lines) {
    struct {
        const char *line;
        script_cmd cmd;
        std::vector<int> args;
    } const cases[] = {
        {"start,5,1\n", script_cmd::start, {5, 1}},
        {"stop,5,1\r\n", script_cmd::stop, {5, 1}},
        {"event,3,4", script_cmd::event, {3, 4}},
        {"sleep,10\n", script_cmd::sleep, {10}},
        {"pre_event,7,5,3,1\n", script_cmd::pre_event, {7, 5, 3, 1}},
        {"reset\n", script_cmd::reset, {}},
        {"end\n", script_cmd::end, {}},
        {"# comment\n", script_cmd::skip, {}},
        {"\n", script_cmd::skip, {}},
        {"\r\n", script_cmd::skip, {}},
        {"sleep,-3\n", script_cmd::unknown, {}},  // a negative wait would never end
        {"start,5\n", script_cmd::unknown, {}},   // channel missing
        {"sleep,abc\n", script_cmd::unknown, {}},
        {"starting,1,1\n", script_cmd::unknown, {}},
        {"jump,1\n", script_cmd::unknown, {}},
    };
    for (const auto &c : cases) {
        const script_line_s l = parse_script_line(c.line);
        EXPECT_EQ(int(l.cmd), int(c.cmd)) << c.line;
        // Compares as many arguments as the row lists, so for skipped and unknown lines the
        // content of arg is left open.
        for (size_t i = 0; i < c.args.size(); i++) EXPECT_EQ(l.arg[i], c.args[i]) << c.line;
    }
}

TEST(DemoOptions, ProxyAddress) {
    struct {
        const char *text;
        bool ok;
        const char *host;
        uint32_t port;
    } const cases[] = {
        {"10.1.2.3:8080", true, "10.1.2.3", 8080},
        {"proxy.local:1", true, "proxy.local", 1},
        {"proxy.local", false, "", 0},  // no colon: no proxy, rather than a host without port
        {":8080", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:80x", false, "", 0},
        {"a-very-long-proxy-host-name.example:3128", false, "", 0},  // cut at 31: the port is lost
        {"a-long-proxy-name.example:312800", true, "a-long-proxy-name.example", 31280},  // 32: cut to 31
    };
    for (const auto &c : cases) {
        // Fresh options for each row, so a refused text must leave use_proxy false, the host empty
        // and the port 0. The text is cut to 31 characters before it is split: a host of 35
        // characters loses its colon and is refused, while 25 characters, the colon and "312800"
        // make 32, lose the last 0 and give port 31280.
        demo_options_s o;
        EXPECT_EQ(demo_parse_proxy(c.text, &o), c.ok) << c.text;
        EXPECT_EQ(o.use_proxy, c.ok) << c.text;
        EXPECT_STREQ(o.proxy_host, c.host) << c.text;
        EXPECT_EQ(o.proxy_port, c.port) << c.text;
    }
}

TEST(DemoOptions, UnknownOptionKeepsWhatWasRead) {
    demo_options_s o;
    const char *argv[] = {"ekora_demo", "-d", "/x/dev.json", "-s", "20", "-q", "-c", "/x/cfg.ini", nullptr};
    testing::internal::CaptureStderr();
    // Reading stops at -q. The -d and -s before it have already been stored, while the -c after it
    // is never reached, so config_path must still hold its default.
    EXPECT_EQ(demo_parse_options(8, const_cast<char **>(argv), &o), demo_cmdline::bad);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("usage:\nekora_demo -c [config_file]"), std::string::npos) << err;
    EXPECT_STREQ(o.dev_info_path, "/x/dev.json");
    EXPECT_EQ(o.sender_interval_ms, 20u);
    EXPECT_STREQ(o.config_path, "./demo_media/demo_media_cfg.ini");
}

TEST(DemoOptions, WhatEachCommandLineAsks) {
    // The counterpart of the ekora_ipc test: -c is a valid option here and a bad one there. A lone
    // "-d" fails because its value is missing, and "stray.ini" because it belongs to no option.
    check_cmdlines<demo_options_s>("ekora_demo", demo_parse_options, "ekora_demo -c [config_file]",
                                   "ekora_ipc",
                                   {
                                       {{}, demo_cmdline::run, false, nullptr},
                                       {{"-k"}, demo_cmdline::run, true, nullptr},
                                       {{"-k", "-c", "my.ini"}, demo_cmdline::run, true, nullptr},
                                       {{"-h"}, demo_cmdline::help, false, "out"},
                                       {{"-d"}, demo_cmdline::bad, false, "err"},         // a value missing
                                       {{"-z"}, demo_cmdline::bad, false, "err"},         // an option unknown
                                       {{"stray.ini"}, demo_cmdline::bad, false, "err"},  // an argument left
                                   });
}

TEST(DemoPresets, Elements) {
    // The name field holds 127 characters and the terminator. name128 is one too long, and the
    // element is still accepted with the name cut to name127.
    const std::string name127(127, 'n'), name128(128, 'n');
    struct {
        std::string obj;
        int ok;
        const char *name;
    } const cases[] = {
        {R"({"enabled":1,"name":"door","picURL":"http://x/1.jpg"})", 0, "door"},
        {R"({"enabled":1,"name":")" + name128 + R"(","picURL":"u"})", 0, name127.c_str()},  // cut, terminated
        {R"({"enabled":1,"name":"door"})", -1, nullptr},                                    // picURL missing
        {R"({"name":"door","picURL":"u"})", -1, nullptr},
    };
    for (const auto &c : cases) {
        // The record sits at the start of a larger buffer: nothing beyond it may change.
        std::vector<uint8_t> buf(sizeof(preset_s) + 16, 0xA5);
        auto *p = reinterpret_cast<preset_s *>(buf.data());
        const int r = _parse_presetList_obj(c.obj.c_str(), c.obj.size(), p, sizeof(preset_s));
        // Compares success with failure only, so a refused element may return any nonzero code,
        // not just the -1 in the table.
        EXPECT_EQ(r == 0, c.ok == 0) << c.obj;
        if (c.ok == 0) {
            EXPECT_STREQ(p->name, c.name);
            EXPECT_EQ(p->enabled, 1);
        }
        // The 16 bytes behind the record were filled with 0xA5; a changed one means the parser
        // wrote past the size it was given. This is checked for refused elements too.
        for (size_t i = sizeof(preset_s); i < buf.size(); i++) ASSERT_EQ(buf[i], 0xA5) << c.obj;
    }
    preset_s p{};
    // The size passed in must be that of preset_s; 100 bytes could not even hold the 128-byte
    // name.
    EXPECT_NE(_parse_presetList_obj("{}", 2, &p, 100), 0);  // wrong element size
    const std::string big(1024, ' ');
    EXPECT_NE(_parse_presetList_obj(big.c_str(), big.size(), &p, sizeof p), 0);
}

TEST(DemoPrivateDir, CreatedClosedAndNeverALink) {
    ek_test::TempDir dir;
    const std::string d = dir.file("data");
    ASSERT_TRUE(demo_private_dir(d.c_str()));
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    ASSERT_TRUE(demo_private_dir(d.c_str()));  // opened to others: closed again
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The link leads to a folder that was accepted just above, so a refusal can only come from its
    // being a link.
    ASSERT_EQ(symlink(d.c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(demo_private_dir(dir.file("link").c_str()));
    ASSERT_TRUE(ek_test::write_file(dir.file("file"), "x"));
    EXPECT_FALSE(demo_private_dir(dir.file("file").c_str()));
}

// ---- stream table ----

namespace {

// One call of the send sink, without the payload: the stream-table tests ask who got something, on
// which resolution and of which type.
struct Sent {
    uint32_t visitor;
    uint32_t channel;
    int res;
    int type;
};
// Filled by record_send and shared by the tests; DemoConfig empties it, and a test may clear it
// again to look at later sends alone.
std::vector<Sent> g_sent;
int record_send(uint32_t v, uint32_t c, ek_avt_video_res_type_e r, ek_avt_stream_type_e t, void *) {
    g_sent.push_back({v, c, int(r), int(t)});
    return 0;
}

// An INI file whose channel 0 streams read small files of this folder; slot 1's video is missing.
struct DemoConfig {
    ek_test::TempDir dir;
    DemoConfig() {
        std::string video, index;
        for (int i = 0; i < 5; i++) {
            // Frame 2 gives "80,P,20,80,10,": due at 80 ms, 10 bytes from byte 20. Frame 0 is the
            // single key frame.
            index += std::to_string(i * 40) + "," + (i == 0 ? "I" : "P") + "," +
                     std::to_string(video.size()) + "," + std::to_string(i * 40) + ",10,\n";
            video += std::string(10, char(i));
        }
        EXPECT_TRUE(ek_test::write_file(dir.file("v.h264"), video));
        EXPECT_TRUE(ek_test::write_file(dir.file("v_h264_index.txt"), index));
        EXPECT_TRUE(ek_test::write_file(dir.file("a.aac"), std::string(10, 'a')));
        EXPECT_TRUE(ek_test::write_file(dir.file("a_aac_index.txt"), "0,I,0,0,10,\n"));
        // Most keys are left out on purpose, so the defaults can be checked. Stream 2 sets a type
        // and a width but no height or frame rate.
        const std::string ini =
            "[chn0_audio]\nfile = " + dir.file("a.aac") +
            "\n[chn0_video_stream0]\nfile = " + dir.file("v.h264") +
            "\n[chn0_video_stream1]\nfile = " + dir.file("gone.h264") +
            "\n[chn0_video_stream2]\nvenc_type = 1\nwidth = 1920\nfile = " + dir.file("v.h264") + "\n";
        EXPECT_TRUE(ek_test::write_file(dir.file("cfg.ini"), ini));
        // The INI is checked whole at start: slot 1's file goes away only afterwards.
        EXPECT_TRUE(ek_test::write_file(dir.file("gone.h264"), video));
        EXPECT_TRUE(ek_test::write_file(dir.file("gone_h264_index.txt"), index));
        EXPECT_EQ(ek_config_init(dir.file("cfg.ini").c_str()), 0);
        // The order matters: with the file gone before ek_config_init the whole INI would be
        // refused, and no test could reach a stream that fails to open later.
        unlink(dir.file("gone.h264").c_str());
        g_sent.clear();
        nubra_av_stream_set_sink(demo_sink_s{record_send, nullptr, nullptr});
    }
    ~DemoConfig() {
        // The streams stop first, then the sink is emptied, and the configuration they were opened
        // from goes last.
        nubra_av_stream_exit();
        nubra_av_stream_set_sink(demo_sink_s{});
        ek_config_exit();
    }
};

}  // namespace

TEST(DemoConfig, DefaultsAndSlots) {
    DemoConfig cfg;
    ek_cm_av_data_info_s info{};
    ASSERT_EQ(ek_config_get_av_param(0, 2, &info), 0);
    EXPECT_EQ(info.eVideoType, EK_CM_VENC_TYPE_H265);
    EXPECT_EQ(info.u32VideoWidth, 1920u);
    // The INI gives stream 2 no height, no frame rate and no audio sample rate: 480, 25 and 8000
    // are the defaults. The type and the width above come from the file.
    EXPECT_EQ(info.u32VideoHeight, 480u);
    EXPECT_EQ(info.u32Framerate, 25u);
    EXPECT_EQ(info.eAudioType, EK_CM_AENC_TYPE_AAC);
    EXPECT_EQ(info.eAudioSampleRate, EK_CM_AENC_SAMPLE_RATE_8000);
    // Indexed by resolution number. Resolution 3 has no encoder slot of its own and reads slot 0,
    // the same as resolution 0.
    const int slots[] = {0, 1, 2, 0};
    for (int res = 0; res < 4; res++) EXPECT_EQ(ek_config_slot_of_res(res), slots[res]);
    // Channel 1 has no section in this INI, so there is no file name to return.
    EXPECT_EQ(ek_config_get_video_file(1, 0), nullptr);
}

// What the demo cannot serve stops it at start, naming the key; what it can serve passes.
TEST(DemoConfig, TheIniIsCheckedWholeAtStart) {
    ek_test::TempDir dir;
    EXPECT_TRUE(ek_test::write_file(dir.file("v.h265"), std::string(10, 'v')));
    EXPECT_TRUE(ek_test::write_file(dir.file("v_h265_index.txt"), "0,I,0,0,10,\n"));
    EXPECT_TRUE(ek_test::write_file(dir.file("noindex.h264"), std::string(10, 'v')));
    // No index is written for this G.711 file, and the accepted rows show that none is asked for.
    // For the H.264 file above, the missing index is a reason to refuse.
    EXPECT_TRUE(ek_test::write_file(dir.file("a.g711a"), std::string(1024, 'a')));
    const std::string v = dir.file("v.h265"), a = dir.file("a.g711a");
    const std::string good_audio = "[chn2_audio]\naenc_type = 1\naenc_sample_rate = 8000\nfile = " + a + "\n";
    const std::string good_video = "[chn2_video_stream2]\nvenc_type = 1\nfile = " + v + "\n";
    struct Case {
        const char *name;
        std::string ini;
        const char *said;  // nullptr: accepted
    };
    // Rows that begin with good_audio hold one valid section and one bad one, so they show that a
    // single bad section refuses the whole file. The accepted rows configure channel 2 alone: the
    // other channels may be absent.
    const Case cases[] = {
        {"what the media script writes", good_audio + good_video, nullptr},
        {"sections in capitals", "[CHN2_AUDIO]\naenc_type = 1\nfile = " + a + "\n", nullptr},
        {"unknown video type", good_audio + "[chn2_video_stream2]\nvenc_type = 7\nfile = " + v + "\n",
         "chn2_video_stream2:venc_type = 7: not a video type"},
        {"unknown audio type", "[chn0_audio]\naenc_type = 3\nfile = " + a + "\n",
         "chn0_audio:aenc_type = 3: not an audio type"},
        {"sample rate", "[chn0_audio]\naenc_type = 1\naenc_sample_rate = 7999\nfile = " + a + "\n",
         "chn0_audio:aenc_sample_rate = 7999"},
        {"channel 99", good_audio + "[chn99_video_stream0]\nfile = " + v + "\n",
         "[chn99_video_stream0]: channel 99"},
        {"encoder slot 3", "[chn0_video_stream3]\nfile = " + v + "\n",
         "[chn0_video_stream3]: channel 0 stream 3"},
        {"missing media file", "[chn1_video_stream0]\nfile = " + dir.file("nothere.h264") + "\n",
         "chn1_video_stream0:file = "},
        {"no file key", "[chn1_audio]\naenc_type = 4\n", "chn1_audio:file is missing"},
        {"media without its index", "[chn1_video_stream0]\nfile = " + dir.file("noindex.h264") + "\n",
         "noindex_h264_index.txt is missing"},
        {"a section of no channel", good_audio + "[video]\nfile = " + v + "\n", "[video]: not a section"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Static, so the handler lambda can reach it without a capture. It therefore keeps its
        // text from row to row and is cleared before each.
        static std::string logged;
        logged.clear();
        IOT_Log_Set_MessageHandler([](const char *m) {
            logged += m;
            return true;
        });
        EXPECT_TRUE(ek_test::write_file(dir.file("cfg.ini"), c.ini));
        const int rc = ek_config_init(dir.file("cfg.ini").c_str());
        // Taken away right after the call, so logged holds what ek_config_init said and nothing
        // later.
        IOT_Log_Set_MessageHandler(nullptr);
        if (!c.said) {
            EXPECT_EQ(rc, 0) << logged;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(logged.find(c.said), std::string::npos) << logged;
            // A refused INI must not report success as well, for instance for a section read
            // before the bad one.
            EXPECT_EQ(logged.find("ok!"), std::string::npos) << logged;
        }
        // Called after refused files too, so the next row starts without the configuration of the
        // last.
        ek_config_exit();
    }
}

TEST(DemoStreamTable, ARefusedViewerLeavesNoEntryTaken) {
    DemoConfig cfg;
    // Slot 1's file is missing: each start fails, and none keeps a viewer entry.
    for (uint32_t v = 0; v < 6; v++) EXPECT_EQ(nubra_av_enc_start(v, 0, EK_AVT_VIDEO_RES_SD, nullptr), -1);
    // Four viewers share an entry; the fifth is refused, a stopped one makes room.
    for (uint32_t v = 0; v < 4; v++) EXPECT_EQ(nubra_av_enc_start(v, 0, EK_AVT_VIDEO_RES_FL, nullptr), 0);
    EXPECT_EQ(nubra_av_enc_start(4, 0, EK_AVT_VIDEO_RES_FL, nullptr), -1);
    EXPECT_EQ(nubra_av_enc_start(1, 0, EK_AVT_VIDEO_RES_FL, nullptr), -1);  // already there
    EXPECT_EQ(nubra_av_enc_stop(2, 0, EK_AVT_VIDEO_RES_FL), 0);
    // Visitor 4 was refused while the entry was full and gets the place visitor 2 has just left.
    EXPECT_EQ(nubra_av_enc_start(4, 0, EK_AVT_VIDEO_RES_FL, nullptr), 0);
    EXPECT_EQ(nubra_av_enc_start(0, 3, EK_AVT_VIDEO_RES_FL, nullptr), -1);  // channel out of range
}

// Each frame of a pair goes out, and a failure is told with the code of the send that failed
// (two codes OR-ed together name a third).
TEST(DemoStreamTable, AFailedSendIsToldWithItsOwnCode) {
    DemoConfig cfg;
    // Static for the same reason as in the INI test: the handler lambda captures nothing. It keeps
    // the send failures and lets other messages pass by.
    static std::vector<std::string> logged;
    logged.clear();
    IOT_Log_Set_Level(eLOG_DEBUG);
    IOT_Log_Set_MessageHandler([](const char *m) {
        if (strstr(m, "send av failed")) logged.emplace_back(m);
        return true;
    });
    // Replaces the sink DemoConfig installed. Each call is still recorded, but audio and video
    // fail with different codes, so the message can be traced to one of them.
    nubra_av_stream_set_sink(
        demo_sink_s{[](uint32_t v, uint32_t c, ek_avt_video_res_type_e r, ek_avt_stream_type_e t, void *s) {
                        record_send(v, c, r, t, s);
                        return t == EK_AVT_STREAM_TYPE_AUDIO ? int(EK_ERR_AVT_NEED_IDR_FRAME)
                                                             : int(EK_ERR_AVT_REQ_CHN_BUSY);
                    },
                    nullptr, nullptr});
    ASSERT_EQ(nubra_av_enc_start(1, 0, EK_AVT_VIDEO_RES_FL, nullptr), 0);
    nubra_av_stream_sweep();  // the first audio and video frames are both due at once
    IOT_Log_Set_MessageHandler(nullptr);
    // Two sends although the first one failed: an error on one frame of the pair must not hold
    // back the other.
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_NE(g_sent[0].type, g_sent[1].type);
    // One message for the pair, not one for each failed send.
    ASSERT_EQ(logged.size(), 1u);
    // The test does not fix whether audio or video goes first. It takes the type that was sent
    // first and expects the code the sink returned for that one.
    const std::string first =
        std::to_string(g_sent[0].type == EK_AVT_STREAM_TYPE_AUDIO ? int(EK_ERR_AVT_NEED_IDR_FRAME)
                                                                  : int(EK_ERR_AVT_REQ_CHN_BUSY));
    EXPECT_NE(logged[0].find("failed " + first), std::string::npos) << logged[0];
}

// The sender thread carries its name (cut to the 15 characters the OS keeps).
TEST(DemoStreamTable, SenderThreadIsNamed) {
    DemoConfig cfg;
    // Starts the real sender thread; the other stream-table tests call nubra_av_stream_sweep
    // themselves and need none.
    ASSERT_EQ(nubra_av_stream_init(), 0);
    EXPECT_TRUE(ek_test::wait_for([] { return ek_test::thread_named("av_file_stream_"); }, 20000));
}

TEST(DemoStreamTable, PlaybackHasItsOwnStream) {
    DemoConfig cfg;
    ek_cm_time_fragment_s pb{0, 100, 160};
    ASSERT_EQ(nubra_av_enc_start(1, 0, EK_AVT_VIDEO_RES_FL, nullptr), 0);
    // FL and PB both read the file of slot 0, so if streams were kept per file the two viewers
    // would share one position.
    ASSERT_EQ(nubra_av_enc_start(2, 0, EK_AVT_VIDEO_RES_PB, &pb), 0);
    nubra_av_stream_sweep();
    // Both got the first frames, each on its own resolution.
    bool fl = false, pbk = false;
    // Audio and video arrive in one list, so the flags gather over all records whether each viewer
    // got at least one on its own resolution.
    for (const auto &s : g_sent) {
        fl |= s.visitor == 1 && s.res == EK_AVT_VIDEO_RES_FL;
        pbk |= s.visitor == 2 && s.res == EK_AVT_VIDEO_RES_PB;
    }
    EXPECT_TRUE(fl && pbk);
    // No sweep runs between this reading and the one after the seek, so sending cannot move the
    // live stream in between.
    const int live = nubra_av_stream_get_progress(0, EK_AVT_VIDEO_RES_FL);
    // Seeking the playback moves the playback alone.
    EXPECT_EQ(nubra_av_stream_seek(0, EK_AVT_VIDEO_RES_PB, 0), 0);
    EXPECT_EQ(nubra_av_stream_get_progress(0, EK_AVT_VIDEO_RES_PB), 0);
    EXPECT_EQ(nubra_av_stream_get_progress(0, EK_AVT_VIDEO_RES_FL), live);
    // A paused viewer gets nothing while the other goes on.
    nubra_av_enc_pause(2, 0, EK_AVT_VIDEO_RES_PB, true);
    // Cleared after the pause, so the frames visitor 2 got before it are not counted against it.
    g_sent.clear();
    // DemoConfig sets no clock of its own, so the next frame is due only when real time has moved
    // on. The sweep is repeated until something is sent.
    ek_test::wait_for(
        [&] {
            nubra_av_stream_sweep();
            return !g_sent.empty();
        },
        10000);
    for (const auto &s : g_sent) EXPECT_NE(s.visitor, 2u);
}

TEST(DemoDownloads, ConfinedToTheMediaFolder) {
    ek_test::TempDir dir;
    const std::string media = dir.file("media");
    ASSERT_EQ(mkdir(media.c_str(), 0700), 0);
    ASSERT_TRUE(ek_test::write_file(media + "/clip.flv", std::string(2500, 'c')));
    ASSERT_TRUE(ek_test::write_file(dir.file("secret.txt"), "outside"));
    // The link has a plain name inside the media folder but leads outside, so checking the name
    // for ".." would not stop it; where the path really ends has to count.
    ASSERT_EQ(symlink(dir.file("secret.txt").c_str(), (media + "/link.txt").c_str()), 0);
    av_talk_set_media_dir(media.c_str());
    struct {
        const char *name;
        bool opens;
    } const cases[] = {
        {"clip.flv", true}, {"../secret.txt", false}, {"link.txt", false},    {"/etc/passwd", false},
        {"", false},        {"./clip.flv", true},     {"missing.flv", false},
    };
    // "./clip.flv" must open although its path is not a bare file name: what counts is that it
    // stays in the folder. The empty name and the absolute path are refused.
    for (const auto &c : cases) {
        ek_cm_download_param_s p{};
        snprintf(p.file_name, sizeof p.file_name, "%s", c.name);
        const int r = av_talk_download_proc(EK_AVT_DOWNLOAD_STATUS_START, 1, 0, &p);
        EXPECT_EQ(r == 0, c.opens) << c.name;
        if (r == 0) {
            // Each opened download is closed again, since the rows all use visitor 1 on channel 0.
            EXPECT_EQ(av_talk_download_proc(EK_AVT_DOWNLOAD_STATUS_STOP, 1, 0, nullptr), 0);
        }
    }
    // 2500 bytes from 0: 1024, 1024, 452, then the end.
    ek_cm_download_param_s p{};
    snprintf(p.file_name, sizeof p.file_name, "clip.flv");
    ASSERT_EQ(av_talk_download_proc(EK_AVT_DOWNLOAD_STATUS_START, 1, 0, &p), 0);
    std::vector<size_t> chunks;
    ek_cm_memory_s m{};
    while (av_talk_download_proc(EK_AVT_DOWNLOAD_STATUS_RUNNING, 1, 0, &m) == 0) chunks.push_back(m.size);
    EXPECT_EQ(chunks, (std::vector<size_t>{1024, 1024, 452}));
    // The call that reports the end leaves no buffer behind, so a caller cannot take the last
    // chunk for a new one.
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(av_talk_download_proc(EK_AVT_DOWNLOAD_STATUS_STOP, 1, 0, nullptr), 0);
    // Nothing is open any more, so a second stop is an error and not a silent success.
    EXPECT_EQ(av_talk_download_proc(EK_AVT_DOWNLOAD_STATUS_STOP, 1, 0, nullptr), -1);
    // The media folder is a setting of the whole process; later tests must not inherit the
    // temporary one.
    av_talk_set_media_dir("./demo_media/");
}

TEST(DemoTalkBack, FilesStopGrowingAtTheirBound) {
    InTempDir cwd;
    // With 300-byte frames the file takes three, 900 bytes. A fourth would make 1200, over the
    // limit of 1000, and is left out whole rather than cut to fit.
    av_talk_set_talk_limit(1000);
    ek_cm_av_data_info_s fmt{};
    fmt.eAudioType = EK_CM_AENC_TYPE_AAC;
    ASSERT_EQ(av_talk_start_recv_stream(3, 1, EK_AVT_STREAM_TYPE_AUDIO, &fmt), 0);
    std::vector<uint8_t> frame(300, 0x11);
    ek_cm_aenc_pack_s pack{frame.data(), uint32_t(frame.size()), 0, 0};
    ek_cm_aenc_stream_s s{};
    s.pstAencPack[0] = &pack;
    s.u32PackCount = 1;
    // Ten frames are 3000 bytes. The calls past the limit still return 0: a full file is no error
    // for the talker.
    for (int i = 0; i < 10; i++) EXPECT_EQ(av_talk_recv_stream(3, 1, EK_AVT_STREAM_TYPE_AUDIO, &s), 0);
    // While talk-back runs a second talker is refused.
    ek_avt_req_stream_param_s req{EK_AVT_REQUEST_RECV_STREAM, EK_AVT_DEV_ACCEPT};
    EXPECT_EQ(av_talk_command_proc(EK_AVT_COMMAND_REQ_STREAM, 4, 1, EK_AVT_VIDEO_RES_BUTT, &req), 0);
    EXPECT_EQ(req.request_result, EK_AVT_DEV_REFUSE);
    // The stream was started as audio and is stopped as audio and video together, which must end
    // it too. Visitor 4 is accepted afterwards because of this stop.
    EXPECT_EQ(av_talk_stop_recv_stream(3, 1, EK_AVT_STREAM_TYPE_AV), 0);
    EXPECT_EQ(ek_test::read_file("./visitor3_chn1_recv_stream.aac").size(), 900u);
    req = {EK_AVT_REQUEST_RECV_STREAM, EK_AVT_DEV_REFUSE};
    EXPECT_EQ(av_talk_command_proc(EK_AVT_COMMAND_REQ_STREAM, 4, 1, EK_AVT_VIDEO_RES_BUTT, &req), 0);
    EXPECT_EQ(req.request_result, EK_AVT_DEV_ACCEPT);
    // The limit also holds for the whole process, so the usual bound is put back.
    av_talk_set_talk_limit(kTalkFileMax);
}

TEST(DemoCommands, UserDataReplyAndFile) {
    InTempDir cwd;
    // 63 bytes is the longest text that leaves no file, 64 the shortest that does. The short one
    // must run first: both use the same path, and a file left by the longer text would hide the
    // difference.
    for (size_t len : {63u, 64u}) {
        const std::string text(len, 'u');
        // The reply part starts empty; the command fills in the buffer, its size and the function
        // to free it.
        ek_avt_usr_data_parm_s p{text.c_str(), uint32_t(len), {}};
        ASSERT_EQ(av_talk_command_proc(EK_AVT_COMMAND_USR_DATA, 2, 0, EK_AVT_VIDEO_RES_BUTT, &p), 0);
        ASSERT_NE(p.dst.buf, nullptr);
        // The size counts the terminating zero, so the reply can be read as a C string.
        EXPECT_EQ(p.dst.size, strlen("Ekora Device C SDK") + 1);
        EXPECT_STREQ(reinterpret_cast<char *>(p.dst.buf), "Ekora Device C SDK");
        // The reply belongs to the caller once the command returns and must go back through the
        // function that came with it.
        p.dst.buf_free_fn(p.dst.buf, p.dst.size);
        EXPECT_EQ(access("./visitor2_chn0_recv_cmd.txt", F_OK) == 0, len >= 64) << len;
    }
    EXPECT_EQ(av_talk_command_proc(EK_AVT_COMMAND_USR_DATA, 2, 0, EK_AVT_VIDEO_RES_BUTT, nullptr), -1);
}

TEST(DemoCommands, FileListAndDayList) {
    ek_test::TempDir dir;
    ASSERT_TRUE(ek_test::write_file(dir.file("p2p_test_file.flv"), std::string(77, 'f')));
    // Given with a slash at the end here and without one in the download test; both forms have to
    // work.
    av_talk_set_media_dir((dir.path() + "/").c_str());
    ek_cm_query_file_list_s q{};
    ASSERT_EQ(av_talk_command_proc(EK_AVT_COMMAND_QUERY_FILE_LIST, 0, 0, EK_AVT_VIDEO_RES_BUTT, &q), 0);
    ASSERT_NE(q.file_array, nullptr);
    // The list has two entries whether or not the files exist. The file that was written reports
    // its 77 bytes; the missing one stays in the list with size 0.
    ASSERT_EQ(q.file_array->count, 2u);
    EXPECT_STREQ(q.file_array->files[0].file_name, "p2p_test_file.flv");
    EXPECT_EQ(q.file_array->files[0].file_size, 77u);
    EXPECT_EQ(q.file_array->files[1].file_size, 0u);  // pic/01.jpg is not there
    // The array was allocated by the command and is released through the function it supplied, as
    // is the day list below.
    q.free_fn(q.file_array);
    ek_cm_query_rd_by_day_s d{};
    ASSERT_EQ(av_talk_command_proc(EK_AVT_COMMAND_PLAYBACK_QUERY_DAY, 0, 0, EK_AVT_VIDEO_RES_PB, &d), 0);
    ASSERT_EQ(d.rd_array->count, 5u);
    // The fifth fragment begins 800 s after the base time and ends at 920 s, so it lasts 120 s.
    EXPECT_EQ(d.rd_array->fragments[4].begin_time_s, 1633060800u + 800u);
    EXPECT_EQ(d.rd_array->fragments[4].end_time_s, 1633060800u + 920u);
    d.free_fn(d.rd_array);
    av_talk_set_media_dir("./demo_media/");
}
