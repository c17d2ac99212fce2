// Public entry points of cloud recording: what they refuse before anything is built or sent,
// with the line each refusal logs.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "cs_video.h"
#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_err.h"

// Checks that the cloud-recording calls turn down bad arguments with a fixed result code and, in
// most cases, a known log line, without a recording controller being built. The fixture routes the
// SDK's log into one global list, which the tests search for fragments of text; SetUp empties it
// before each test, and the table-driven loops empty it again before each case. Helpers build a
// complete, valid parameter record, and the cases then spoil chosen parts of it. The two C
// functions take plain ints, so that values outside the enumerations can reach the API.
extern "C" int c_caller_push(int channel, int type);
extern "C" int c_caller_event_start(int channel);

namespace {

// Global because the log handler receives only the line and no context pointer. Nothing locks it,
// so the tests count on lines arriving on the thread that runs them.
std::vector<std::string> g_lines;

bool capture(const char *line) {
    // Builds a std::string from the line, so the logger's buffer need not outlive the call.
    g_lines.emplace_back(line);
    return true;
}

// Matches a fragment anywhere in a line, so whatever the logger puts around the message does not
// matter. Any line since the last clear counts, including one from an earlier call.
bool logged(const std::string &text) {
    for (const std::string &l : g_lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Serves as both the start and the stop callback, whose signatures are the same.
int start_cb(int) {
    return 0;
}
// Leaves both output parameters unwritten; in these tests it only has to fill its slot.
int capture_cb(int, int32_t, uint8_t **, int32_t *) {
    return 0;
}
int picture_cb(int, uint8_t **, int32_t) {
    return 0;
}

// Value initialisation zeroes the fields not set here. Expected log lines quote the 640 and 360,
// so changing the size here means changing those lines too.
ek_cs_channel_params_s good_set(int ch) {
    ek_cs_channel_params_s p{};
    p.channel_id = static_cast<ek_cs_chn_e>(ch);
    p.u32MaxGopSize = 1 << 20;
    p.av_fmt.eAudioType = EK_CM_AENC_TYPE_AAC;
    p.av_fmt.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    p.av_fmt.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_16000;
    p.av_fmt.u32VideoWidth = 640;
    p.av_fmt.u32VideoHeight = 360;
    p.av_fmt.u32Framerate = 25;
    p.cs_fmt = EK_CS_FORMAT_TS;
    return p;
}

ek_cs_init_func_cb_s good_callbacks() {
    ek_cs_init_func_cb_s cb{};
    cb.ek_cs_push_stream_start_cb = start_cb;
    cb.ek_cs_push_stream_stop_cb = start_cb;
    cb.ek_cs_event_capture_picture_cb = capture_cb;
    cb.ek_cs_event_picture_result_cb = picture_cb;
    return cb;
}

class CsApi : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        // The tests also look for progress lines such as " begin" and the chosen format, so the
        // threshold is lowered to debug before the handler goes in.
        IOT_Log_Set_Level(eLOG_DEBUG);
        IOT_Log_Set_MessageHandler(capture);
    }
    void TearDown() override {
        // Without this, later tests in the same process would keep appending to the list. The
        // level is then set to info outright, not restored from a saved value.
        IOT_Log_Set_MessageHandler(nullptr);
        IOT_Log_Set_Level(eLOG_INFO);
    }
};

TEST_F(CsApi, InitRefusesParameterSetsInOrder) {
    struct Case {
        const char *name;
        std::function<void(ek_cs_channel_params_s &)> change;
        const char *line;
    };
    const Case cases[] = {
        {"channel 4", [](ek_cs_channel_params_s &p) { p.channel_id = CS_CH_NUM; },
         "channel[4] id is not vaild"},
        {"format 2", [](ek_cs_channel_params_s &p) { p.cs_fmt = static_cast<ek_cs_format_e>(2); },
         "unknown cs channel[1] format(2)"},
        // The format is checked before the ring size: both wrong, the format line comes.
        {"format before ring",
         [](ek_cs_channel_params_s &p) {
             p.cs_fmt = static_cast<ek_cs_format_e>(5);
             p.u32MaxGopSize = 0;
         },
         "unknown cs channel[1] format(5)"},
        {"ring 0", [](ek_cs_channel_params_s &p) { p.u32MaxGopSize = 0; },
         "cs channel[1] u32MaxGopSize is 0"},
        {"G726", [](ek_cs_channel_params_s &p) { p.av_fmt.eAudioType = EK_CM_AENC_TYPE_G726; },
         "channel[1] audio format 3 not support"},
        {"AMR", [](ek_cs_channel_params_s &p) { p.av_fmt.eAudioType = EK_CM_AENC_TYPE_AMR; },
         "channel[1] audio format 5 not support"},
        {"ADPCMA", [](ek_cs_channel_params_s &p) { p.av_fmt.eAudioType = EK_CM_AENC_TYPE_ADPCMA; },
         "channel[1] audio format 6 not support"},
        {"audio 7", [](ek_cs_channel_params_s &p) { p.av_fmt.eAudioType = EK_CM_AENC_TYPE_BUTT; },
         "channel[1] audio format 7 not support"},
        {"PCM 8 bit",
         [](ek_cs_channel_params_s &p) {
             // Type and width must change together: 8 bits is refused for PCM, while G.711 is
             // accepted at that width.
             p.av_fmt.eAudioType = EK_CM_AENC_TYPE_PCM;
             p.av_fmt.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_8;
         },
         "PCM format only support 16 bit width"},
        {"width 0", [](ek_cs_channel_params_s &p) { p.av_fmt.u32VideoWidth = 0; },
         "channel[1] video width(0) or height(360) invalid"},
        {"height 0", [](ek_cs_channel_params_s &p) { p.av_fmt.u32VideoHeight = 0; },
         "channel[1] video width(640) or height(0) invalid"},
        {"frame rate 0", [](ek_cs_channel_params_s &p) { p.av_fmt.u32Framerate = 0; },
         "channel[1] video framerate(0) invalid"},
    };
    for (const Case &c : cases) {
        g_lines.clear();
        // The first set stays valid and the second is spoiled, so the expected lines name channel
        // 1 and init is shown to check sets beyond the first.
        ek_cs_channel_params_s sets[2] = {good_set(0), good_set(1)};
        c.change(sets[1]);
        ek_cs_init_parm_s p{2, good_callbacks(), sets};
        EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_init(&p)) << c.name;
        EXPECT_TRUE(logged(c.line)) << c.name;
        // A null manager shows that the refusal came before any controller was published.
        EXPECT_EQ(nullptr, nubra_ek_cs_get_manage()) << c.name << ": nothing was built";
    }
}

TEST_F(CsApi, InitLogsTheFormatOfEachSetItPasses) {
    // Channel 2 sits at index 1, so the expected "channel[2]" proves that the log names the
    // channel id and not the array position.
    ek_cs_channel_params_s sets[2] = {good_set(0), good_set(2)};
    sets[1].cs_fmt = EK_CS_FORMAT_FMP4;
    sets[1].av_fmt.eAudioType = EK_CM_AENC_TYPE_G711A;
    sets[1].av_fmt.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_8;  // G.711 passes at any width
    ek_cs_init_func_cb_s cb = good_callbacks();
    cb.ek_cs_event_picture_result_cb = nullptr;  // so that init stops after the sets
    ek_cs_init_parm_s p{2, cb, sets};
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_init(&p));
    // Both format lines appear although init fails, because the sets are checked before the
    // callbacks.
    EXPECT_TRUE(logged("set cs channel[0] format to ts"));
    EXPECT_TRUE(logged("set cs channel[2] format to fmp4"));
    EXPECT_TRUE(logged("invalid call-back functions"));
}

TEST_F(CsApi, InitNeedsFourCallbacks) {
    using Slot = std::function<void(ek_cs_init_func_cb_s &)>;
    const Slot slots[] = {
        [](ek_cs_init_func_cb_s &c) { c.ek_cs_push_stream_start_cb = nullptr; },
        [](ek_cs_init_func_cb_s &c) { c.ek_cs_push_stream_stop_cb = nullptr; },
        [](ek_cs_init_func_cb_s &c) { c.ek_cs_event_capture_picture_cb = nullptr; },
        [](ek_cs_init_func_cb_s &c) { c.ek_cs_event_picture_result_cb = nullptr; },
    };
    int i = 0;
    for (const Slot &clear : slots) {
        g_lines.clear();
        ek_cs_channel_params_s set = good_set(0);
        ek_cs_init_parm_s p{1, good_callbacks(), &set};
        // Works on the copy inside this round's record, so exactly one slot is empty each time.
        clear(p.func_cb);
        EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_init(&p)) << "slot " << i;
        EXPECT_TRUE(logged("invalid call-back functions")) << "slot " << i;
        ++i;
    }
}

TEST_F(CsApi, InitRefusesAMissingOrOversizedRecord) {
    // Ids end at 3, so the fifth entry repeats channel 0; each set is valid on its own.
    ek_cs_channel_params_s sets[5] = {good_set(0), good_set(1), good_set(2), good_set(3), good_set(0)};
    // A null record has its own result code, unlike a bad count or a null set array.
    EXPECT_EQ(EK_ERR_CS_INIT_PRM_NULL, ek_cs_init(nullptr));
    ek_cs_init_parm_s five{5, good_callbacks(), sets};
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_init(&five));
    ek_cs_init_parm_s none{0, good_callbacks(), sets};
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_init(&none));
    ek_cs_init_parm_s no_sets{1, good_callbacks(), nullptr};
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_init(&no_sets));
}

TEST_F(CsApi, ChannelAboveThreeIsRefusedEverywhere) {
    const auto ch = static_cast<ek_cs_chn_e>(4);
    uint8_t pic[4] = {};
    ek_cs_balance_info_s info{};
    ek_cs_ai_type_e type = CS_AI_TYPE_CLOSE;
    // The pack has data and a nonzero length, leaving the channel as the thing to refuse.
    ek_cm_venc_pack_s v{pic, sizeof(pic), 0, EK_CM_FRAME_TYPE_I, 0};
    const std::function<int()> calls[] = {
        [&] { return ek_cs_push_stream(ch, EK_CM_STREAM_TYPE_VIDEO, &v); },
        [&] { return ek_cs_event_start(ch, 1); },
        [&] { return ek_cs_event_stop(ch, 1); },
        [&] { return ek_cs_event_start_ext(ch, 1, 0, 0); },
        [&] { return ek_cs_event_stop_ext(ch, 1, 0, 0); },
        [&] { return ek_cs_event_directly_report(ch, 1, 0, pic, sizeof(pic)); },
        [&] { return ek_cs_get_balance_info(ch, &info, 0); },
        [&] { return ek_cs_set_ai_process(ch, 1, CS_AI_TYPE_FALL_DETECT, nullptr); },
        [&] { return ek_cs_get_ai_process(ch, 1, &type, nullptr); },
    };
    int i = 0;
    for (const auto &call : calls) {
        // Needed in each round, or the line logged by the previous call would satisfy the search.
        g_lines.clear();
        EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, call()) << "call " << i;
        EXPECT_TRUE(logged("id is not vaild")) << "call " << i;
        EXPECT_FALSE(logged(" begin")) << "call " << i << ": refused before it began";
        ++i;
    }
}

TEST_F(CsApi, ValuesOutsideTheEnumerationsAreRefused) {
    // What a C caller may pass: read as ints inside, never through the enumeration types.
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, c_caller_push(9, EK_CM_STREAM_TYPE_VIDEO));
    EXPECT_TRUE(logged("channel[9] id is not vaild"));
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, c_caller_event_start(-3));
    // The channel is valid here, so the different code comes from the stream type.
    EXPECT_EQ(EK_ERR_CS_INIT_PRM_RANGE, c_caller_push(CS_SINGLE_CH, 7));
    ek_cs_channel_params_s set = good_set(0);
    const int bad_channel = 9;
    // Copies the bytes because casting 9 to an enumeration without a fixed underlying type can be
    // undefined in C++. The field must be as wide as an int.
    memcpy(&set.channel_id, &bad_channel, sizeof(int));
    ek_cs_init_parm_s p{1, good_callbacks(), &set};
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_init(&p));
    EXPECT_TRUE(logged("channel[9] id is not vaild"));
}

TEST_F(CsApi, TimesOfZeroAreRefusedAndAiCallsTouchNothing) {
    EXPECT_EQ(EK_ERR_CS_INIT_PRM_RANGE, ek_cs_set_trans_time(0, 1000));
    EXPECT_EQ(EK_ERR_CS_INIT_PRM_RANGE, ek_cs_set_trans_time(1000, 0));
    EXPECT_EQ(0, ek_cs_set_trans_time(3000, 3000));
    EXPECT_EQ(EK_ERR_CS_INIT_PRM_RANGE, ek_cs_set_event_report_timeout(0));
    // This call logs its begin and end even when it refuses the value, unlike the channel checks,
    // which return before the begin line.
    EXPECT_TRUE(logged("ek_cs_set_event_report_timeout begin"));
    EXPECT_TRUE(logged("ek_cs_set_event_report_timeout end"));
    int arg = 77;
    // Starts at a value other than the CLOSE passed to the set call, so a get that wrote anything
    // back there would show.
    ek_cs_ai_type_e type = CS_AI_TYPE_FALL_DETECT;
    EXPECT_EQ(0, ek_cs_set_ai_process(CS_SINGLE_CH, 1, CS_AI_TYPE_CLOSE, &arg));
    EXPECT_EQ(0, ek_cs_get_ai_process(CS_SINGLE_CH, 1, &type, &arg));
    EXPECT_EQ(77, arg);
    EXPECT_EQ(CS_AI_TYPE_FALL_DETECT, type);
}

TEST_F(CsApi, EventsAndExitWithoutAController) {
    // Holds only while no earlier test in the process has left another status behind.
    EXPECT_EQ(EK_CS_INIT_FAILED, nubra_ek_cs_get_status());
    // Channel 0 passes the id check, so this refusal comes from the absent controller.
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_event_start(CS_SINGLE_CH, 1));
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_event_stop(CS_SINGLE_CH, 1));
    uint8_t pic[4] = {};
    EXPECT_EQ(EK_ERR_CS_PRM_NOT_AVAILABLE, ek_cs_event_directly_report(CS_SINGLE_CH, 1, 0, pic, 4));
    // Exit without a prior init counts as success and merely logs that the module is not working.
    EXPECT_EQ(0, ek_cs_exit());
    EXPECT_TRUE(logged("cs module is not working"));
}

}  // namespace
