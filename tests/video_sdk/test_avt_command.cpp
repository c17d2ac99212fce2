// Viewer commands: the parameter syntax, every inner command dispatched to the application's
// command callback with its argument, the JSON replies (checked with cJSON here and with
// Python's json module for every reply text), refusals, and the user command path.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "av/ek_avt_chn_mgmt.h"
#include "av/ek_avt_command.h"
#include "cJSON.h"
#include "ek_err.h"
#include "ek_sys.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// What the application's command callback saw, and what it does.
struct Seen {
    int calls = 0;
    // Stays -1 until the callback runs, so a command that was never dispatched cannot pass for
    // type 0.
    int type = -1;
    uint32_t visitor = 0, channel = 0;
    int res = -1;
    // The fields above keep just the last call. The channel list command makes one call per
    // channel, so its order and extent can be read only here.
    std::vector<uint32_t> channels;  // every channel of the calls
    uint64_t u64 = 0;                // seek position
    uint32_t u32 = 0;                // speed values
    // Shared by the day, file list and rewind commands. Rewind has no fragment type, so it is
    // stored with type 0.
    ek_cm_time_fragment_s range{};
    ek_cm_query_rd_by_month_s month{};
    int request_type = -1;
    bool arg_null = false;
    std::string user_src;
    uint32_t user_src_len = 0;
};

// Collects over all commands of a test. SetUp clears it; a test that counts calls or channels for
// one command assigns a new Seen first.
Seen g_seen;
int g_result = 0;    // what the callback returns
bool g_list = true;  // day and file lists come with entries
int g_frees = 0;     // list and buffer releases
int g_chn_stop = 0;  // the channel callback fails from this channel on (0: never)

// Used for replies that live in static arrays, so it may only count. Calling free on them would be
// undefined.
void count_free(void *, size_t) {
    ++g_frees;
}
// The lists come from malloc or calloc, so this one really releases them besides counting.
void count_list_free(void *list) {
    ++g_frees;
    free(list);
}

// The quote and the backslash both need escaping in the JSON reply.
char g_name1[] = "front \"door\"\\";
// Longer than the channel list shows: the reply keeps the first 32 characters and ends in
// "beyond-".
char g_name2[] = "a-very-long-channel-name-beyond-thirty-two-characters";
char g_extra_ok[] = "{\"thumb\":\"x.jpg\",\"n\":[1,2]}";
char g_extra_bad[] = "not \"json";
char g_user_reply[] = "{\"user\":\"ok\"}";
// Lent to the library by pointer, so the text must stay unchanged until the command has been
// answered. A global keeps it alive past the callback.
std::string g_extra_case;  // extra_info of the first file when set

// Records the call, then fills the argument as an application would for that command type. Results
// go back in two ways: through the argument (lists, names, progress, the stream verdict) and
// through the return value, which is g_result for every type except a channel made to fail.
int command_cb(ek_avt_command_type_e type, uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
               void *arg) {
    Seen &s = g_seen;
    ++s.calls;
    s.type = type;
    s.visitor = visitor;
    s.channel = channel;
    s.res = res;
    s.channels.push_back(channel);
    s.arg_null = arg == nullptr;
    switch (type) {
        case EK_AVT_COMMAND_PLAYBACK_QUERY_DAY: {
            auto *q = static_cast<ek_cm_query_rd_by_day_s *>(arg);
            s.range = q->time_fragment;
            if (g_list) {
                // The fragments follow the list header in one block, so the allocation adds room
                // for two of them and one free call releases everything.
                auto *l = static_cast<ek_cm_pb_list_s *>(
                    malloc(sizeof(ek_cm_pb_list_s) + 2 * sizeof(ek_cm_time_fragment_s)));
                l->count = 2;
                l->fragments[0] = {1, 100, 200};
                l->fragments[1] = {2, 300, 4000000000u};  // shown as a signed 32-bit value
                q->rd_array = l;
            }
            // Set even when no list is handed out. The array pointer then stays as the library
            // passed it in.
            q->free_fn = count_list_free;
            break;
        }
        case EK_AVT_COMMAND_PLAYBACK_QUERY_MONTH: {
            auto *q = static_cast<ek_cm_query_rd_by_month_s *>(arg);
            // Copied before day is written, so the test sees the year and month as the library
            // parsed them.
            s.month = *q;
            // Bits 31, 2 and 0 are set. The reply shows 2147483653, so the day mask is printed as
            // an unsigned number.
            q->day = 0x80000005u;
            break;
        }
        case EK_AVT_COMMAND_PLAYBACK_SEEK:
            s.u64 = static_cast<ek_cm_pb_seek_s *>(arg)->seek_time_ms;
            break;
        case EK_AVT_COMMAND_PLAYBACK_FF:
            s.u32 = static_cast<ek_cm_pb_ff_s *>(arg)->speed;
            break;
        case EK_AVT_COMMAND_PLAYBACK_SPEED:
            s.u32 = static_cast<ek_cm_pb_speed_s *>(arg)->time_ms;
            break;
        case EK_AVT_COMMAND_PLAYBACK_REWIND: {
            auto *r = static_cast<ek_cm_pb_rewind_s *>(arg);
            s.range = {0, r->begin_time_s, r->end_time_s};
            break;
        }
        case EK_AVT_COMMAND_REQ_STREAM: {
            auto *r = static_cast<ek_avt_req_stream_param_s *>(arg);
            s.request_type = r->request_type;
            // The application's verdict on the stream travels in the argument while the callback
            // itself returns 0. It appears as status 1 in the device_state reply.
            r->request_result = EK_AVT_DEV_REFUSE;
            break;
        }
        case EK_AVT_COMMAND_CHN_NAME: {
            // Fails before a name is lent, so there is no buffer to release. The channel was
            // already recorded above, which is why the failing channel still appears in
            // g_seen.channels.
            if (g_chn_stop && channel >= static_cast<uint32_t>(g_chn_stop)) return -1;
            auto *n = static_cast<ek_avt_chn_name_param_s *>(arg);
            char *name = channel == 1 ? g_name1 : g_name2;
            n->name = {reinterpret_cast<uint8_t *>(name), strlen(name), count_free};
            n->is_online = channel == 1;
            break;
        }
        case EK_AVT_COMMAND_PLAYBACK_PROGRESS:
            *static_cast<uint64_t *>(arg) = 98765432101ull;
            break;
        case EK_AVT_COMMAND_QUERY_FILE_LIST: {
            auto *q = static_cast<ek_cm_query_file_list_s *>(arg);
            s.range = q->time_fragment;
            if (g_list) {
                // calloc leaves every field not set below at zero. The second file therefore shows
                // size and times 0, and the third has no extra_info, so its reply object has no
                // such member.
                auto *l = static_cast<ek_cm_file_list_s *>(
                    calloc(1, sizeof(ek_cm_file_list_s) + 3 * sizeof(ek_cm_file_info_s)));
                l->count = 3;
                l->files[0].file_type = EK_CM_FILE_TYPE_VIDEO;
                snprintf(l->files[0].file_name, sizeof l->files[0].file_name, "%s", "rec \"1\".mp4");
                l->files[0].file_size = 1000;
                l->files[0].begin_time_s = 10;
                l->files[0].end_time_s = 20;
                l->files[0].extra_info = {reinterpret_cast<uint8_t *>(g_extra_ok), strlen(g_extra_ok),
                                          count_free};
                // Replaces the usual text for the first file only. The size leaves out the
                // terminator, so the library has to go by the length.
                if (!g_extra_case.empty())
                    l->files[0].extra_info = {reinterpret_cast<uint8_t *>(&g_extra_case[0]),
                                              g_extra_case.size(), count_free};
                l->files[1].file_type = EK_CM_FILE_TYPE_PIC;
                memset(l->files[1].file_name, 'n', EK_CM_FILE_NAME_LEN);  // a full field
                l->files[1].extra_info = {reinterpret_cast<uint8_t *>(g_extra_bad), strlen(g_extra_bad),
                                          count_free};
                // A backslash and a line feed in the name must come out as two-character escapes;
                // a raw line feed inside a JSON string is invalid.
                snprintf(l->files[2].file_name, sizeof l->files[2].file_name, "%s", "c:\\x\n");
                q->file_array = l;
            }
            q->free_fn = count_list_free;
            break;
        }
        case EK_AVT_COMMAND_USR_DATA: {
            auto *u = static_cast<ek_avt_usr_data_parm_s *>(arg);
            // Copied by reading up to the terminator, while src_len is kept beside it. The test
            // compares the two, so src has to be terminated and the length must not count the
            // terminator.
            s.user_src = u->src;
            s.user_src_len = u->src_len;
            if (g_list)
                u->dst = {reinterpret_cast<uint8_t *>(g_user_reply), strlen(g_user_reply), count_free};
            break;
        }
        default:
            break;
    }
    return g_result;
}

// Builds the text from the size and not from a terminator, so a wrong frame_size shows up in the
// comparison.
std::string reply_text(const data_frame_t &r) {
    return r.frame_buf ? std::string(reinterpret_cast<const char *>(r.frame_buf), r.frame_size)
                       : std::string();
}

// With its last argument 0, cJSON accepts text behind the first value. Comparing the end pointer
// with the end of the text is what rejects a reply such as "{} x".
bool valid_json(const std::string &text) {
    const char *end = nullptr;
    cJSON *j = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
    const bool ok = j && end == text.data() + text.size();
    cJSON_Delete(j);
    return ok;
}

// Sets up channel management and a system with two channels around each test, with command_cb as
// the application. Tests send command texts through run() and then look at the reply and at
// g_seen.
struct CommandFixture : ::testing::Test {
    ek_avt_init_parm_s init{};
    ek_test::TempDir dir;
    ek_sys_device_info info{};
    ek_sys_init_parm_s sys{};

    void SetUp() override {
        g_seen = Seen{};
        g_result = 0;
        g_list = true;
        g_frees = 0;
        g_chn_stop = 0;
        g_extra_case.clear();
        init.ek_avt_recv_command_cb = command_cb;
        // The 4 comes back as maxConnectNum in the status replies, so the expected texts below
        // depend on it.
        ASSERT_EQ(nubra_ek_avt_chn_mgmt_init(4, 2), 0);
        start_sys(2);
    }
    void TearDown() override {
        nubra_ek_avt_chn_mgmt_deinit();
        ek_sys_exit();
    }
    void start_sys(uint32_t channels) {
        // Exits first, so a test can call this again to change the channel count in the middle.
        // max_channel_num decides how many channels get_nvr_list asks for.
        ek_sys_exit();
        info.product_id = "PRODUCT001";
        info.device_name = "cam1";
        info.device_key = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw";
        snprintf(sys.sys_store_path, sizeof sys.sys_store_path, "%s", dir.path().c_str());
        sys.device_info = &info;
        sys.ek_sys_online_cb = [](uint64_t) {};
        sys.ek_sys_offline_cb = [](ek_sys_offline_status_type_e) {};
        sys.max_channel_num = channels;
        ASSERT_EQ(ek_sys_init(&sys), 0);
    }

    // Runs a command text as the binding does: the handler chosen by "action".
    std::string run(const std::string &text, bool user = false, ek_avt_init_parm_s *parm = nullptr) {
        int len = 0;
        // Points into text and is not terminated: the value ends after len bytes. The processors
        // also find "cmd" and the other parameters behind this pointer, so text must outlive the
        // call.
        const char *action = nubra_avt_url_string_parse(text.c_str(), "action", &len);
        data_frame_t r{};
        // A leftover size on purpose: a command without a reply has to set it to 0, which the else
        // branch below checks.
        r.frame_size = 77;
        if (user)
            EXPECT_EQ(nubra_avt_outer_command_process(3, 7, action, len, &r, parm ? parm : &init), 0);
        else
            EXPECT_EQ(nubra_avt_inner_command_process(3, 7, action, len, &r, parm ? parm : &init), 0);
        // Copied before the buffer is released further down.
        std::string out = reply_text(r);
        if (r.frame_buf) {
            // The reply belongs to the caller and goes back through the function named in the
            // record, together with its size.
            EXPECT_EQ(r.buf_free_fn, nubra_avt_free);
            EXPECT_EQ(r.frame_buf[r.frame_size], '\0');  // the size counts no terminator
            r.buf_free_fn(r.frame_buf, r.frame_size);
            EXPECT_TRUE(valid_json(out)) << out;
        } else {
            EXPECT_EQ(r.frame_size, 0u);
        }
        return out;
    }
};

// Error replies are an array holding one object with the viewer counts. 404 stands for a command
// name that is missing or unknown, 406 for a bad parameter.
const char kState404[] = "[{\"status\":\"404\",\"appConnectNum\":\"0\",\"maxConnectNum\":\"4\"}]";
const char kState406[] = "[{\"status\":\"406\",\"appConnectNum\":\"0\",\"maxConnectNum\":\"4\"}]";

// One command text with the dispatch and the reply it must cause. For refusals type and res are
// both -1, since the callback is not reached.
struct InnerCase {
    const char *name;
    const char *text;
    int type;  // the command type the callback gets, -1: not called
    int res;
    const char *reply;
};

// Playback and record queries carry res 3, file, channel and call commands 4, and the device state
// the quality asked for, super being 2. Names match by prefix in one direction: "call_h" finds
// call_hang_up, but "get_device_stX" is longer than the name and finds nothing. "cmd" is looked
// for from "action" onwards, so one placed before it is missed. The end time 4000000000 is printed
// as signed: 4000000000 - 4294967296 = -294967296.
const InnerCase kInner[] = {
    {"day_list", "action=inner_define&cmd=get_record_index&start_time=100&end_time=5000",
     EK_AVT_COMMAND_PLAYBACK_QUERY_DAY, 3,
     "{\"video_list\":[{\"type\":\"1\",\"start_time\":\"100\",\"end_time\":\"200\"},"
     "{\"type\":\"2\",\"start_time\":\"300\",\"end_time\":\"-294967296\"}]}"},
    {"month", "action=inner_define&cmd=get_month_record&time=202612", EK_AVT_COMMAND_PLAYBACK_QUERY_MONTH, 3,
     "{\"video_list\":\"2147483653\"}"},
    {"pause", "action=inner_define&cmd=playback_pause", EK_AVT_COMMAND_PLAYBACK_PAUSE, 3,
     "{\"status\":\"0\"}"},
    {"resume", "action=inner_define&cmd=playback_resume", EK_AVT_COMMAND_PLAYBACK_RESUME, 3,
     "{\"status\":\"0\"}"},
    {"seek", "action=inner_define&cmd=playback_seek&progress=18446744073709551615",
     EK_AVT_COMMAND_PLAYBACK_SEEK, 3, "{\"status\":\"0\"}"},
    {"ff", "action=inner_define&cmd=playback_ff&speed=4", EK_AVT_COMMAND_PLAYBACK_FF, 3,
     "{\"status\":\"0\"}"},
    {"speed", "action=inner_define&cmd=playback_speed&speed=2", EK_AVT_COMMAND_PLAYBACK_SPEED, 3,
     "{\"status\":\"0\"}"},
    {"rewind", "action=inner_define&cmd=playback_rewind&start_time=7&end_time=9",
     EK_AVT_COMMAND_PLAYBACK_REWIND, 3, "{\"status\":\"0\"}"},
    {"device_state", "action=inner_define&cmd=get_device_st&type=ipc&quality=super",
     EK_AVT_COMMAND_REQ_STREAM, 2, "[{\"status\":\"1\",\"appConnectNum\":\"0\",\"maxConnectNum\":\"4\"}]"},
    {"channel_list", "action=inner_define&cmd=get_nvr_list", EK_AVT_COMMAND_CHN_NAME, 4,
     "[{\"Channel\":\"1\",\"Online\":\"1\",\"DeviceName\":\"front \\\"door\\\"\\\\\"},"
     "{\"Channel\":\"2\",\"Online\":\"0\",\"DeviceName\":\"a-very-long-channel-name-beyond-\"}]"},
    {"progress", "action=inner_define&cmd=playback_progress", EK_AVT_COMMAND_PLAYBACK_PROGRESS, 3,
     "{\"status\":\"0\",\"progress\":\"98765432101\"}"},
    {"file_list", "action=inner_define&cmd=get_file_list&start_time=1", EK_AVT_COMMAND_QUERY_FILE_LIST, 4,
     "{\"file_list\":[{\"file_type\":\"0\",\"file_name\":\"rec \\\"1\\\".mp4\",\"file_size\":\"1000\","
     "\"start_time\":\"10\",\"end_time\":\"20\",\"extra_info\":{\"thumb\":\"x.jpg\",\"n\":[1,2]}},"
     "{\"file_type\":\"1\",\"file_name\":\""
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnn\",\"file_size\":\"0\",\"start_time\":\"0\",\"end_time\":\"0\","
     "\"extra_info\":\"not \\\"json\"},"
     "{\"file_type\":\"0\",\"file_name\":\"c:\\\\x\\n\",\"file_size\":\"0\",\"start_time\":\"0\",\"end_"
     "time\":\"0\"}]}"},
    {"call_answer", "action=inner_define&cmd=call_answer", EK_AVT_COMMAND_CALL_ANSWER, 4,
     "{\"status\":\"0\"}"},
    {"call_hang_up", "action=inner_define&cmd=call_hang_up", EK_AVT_COMMAND_CALL_HANG_UP, 4,
     "{\"status\":\"0\"}"},
    {"call_reject", "action=inner_define&cmd=call_reject", EK_AVT_COMMAND_CALL_REJECT, 4,
     "{\"status\":\"0\"}"},
    {"call_cancel", "action=inner_define&cmd=call_cancel", EK_AVT_COMMAND_CALL_CANCEL, 4,
     "{\"status\":\"0\"}"},
    {"call_busy", "action=inner_define&cmd=call_busy", EK_AVT_COMMAND_CALL_BUSY, 4, "{\"status\":\"0\"}"},
    {"call_timeout", "action=inner_define&cmd=call_timeout", EK_AVT_COMMAND_CALL_TIMEOUT, 4,
     "{\"status\":\"0\"}"},
    // A prefix of several names selects the first of them.
    {"prefix_first_match", "action=inner_define&cmd=playback", EK_AVT_COMMAND_PLAYBACK_PAUSE, 3,
     "{\"status\":\"0\"}"},
    {"prefix_call", "action=inner_define&cmd=call_h&x=1", EK_AVT_COMMAND_CALL_HANG_UP, 4,
     "{\"status\":\"0\"}"},
    // Refusals.
    {"longer_than_name", "action=inner_define&cmd=get_device_stX", -1, -1, kState404},
    {"unknown", "action=inner_define&cmd=reboot", -1, -1, kState404},
    {"no_cmd", "action=inner_define&command", -1, -1, kState404},
    {"cmd_before_action", "cmd=playback_pause&action=inner_define", -1, -1, kState404},
    {"month_four_digits", "action=inner_define&cmd=get_month_record&time=2026", -1, -1, kState406},
    {"month_not_digits", "action=inner_define&cmd=get_month_record&time=2026ab", -1, -1, kState406},
    {"month_missing", "action=inner_define&cmd=get_month_record", -1, -1, kState406},
    {"seek_missing", "action=inner_define&cmd=playback_seek", -1, -1, kState406},
    {"seek_not_number", "action=inner_define&cmd=playback_seek&progress=12a", -1, -1, kState406},
    {"seek_overflow", "action=inner_define&cmd=playback_seek&progress=18446744073709551616", -1, -1,
     kState406},
    {"seek_overlong",
     "action=inner_define&cmd=playback_seek&progress="
     "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000"
     "0000000000000000000001",
     -1, -1, kState406},
    {"ff_negative", "action=inner_define&cmd=playback_ff&speed=-2", -1, -1, kState406},
    {"speed_empty", "action=inner_define&cmd=playback_speed&speed=&x", -1, -1, kState406},
    {"day_bad_time", "action=inner_define&cmd=get_record_index&start_time=1x", -1, -1, kState406},
    {"files_bad_time", "action=inner_define&cmd=get_file_list&end_time=-5", -1, -1, kState406},
};

// Joins the fixture with the table rows, so each row runs as a test of its own with fresh globals.
struct Inner : CommandFixture, ::testing::WithParamInterface<InnerCase> {};

TEST_P(Inner, DispatchesAndAnswers) {
    const InnerCase &c = GetParam();
    EXPECT_EQ(run(c.text), c.reply);
    // A refused command must not reach the application at all, not even with a default argument.
    if (c.type < 0) {
        EXPECT_EQ(g_seen.calls, 0);
        return;
    }
    ASSERT_GE(g_seen.calls, 1);
    EXPECT_EQ(g_seen.type, c.type);
    // The visitor 3 and the channel 7 are the ones run() passes in.
    EXPECT_EQ(g_seen.visitor, 3u);
    EXPECT_EQ(g_seen.res, c.res);
    // The channel list calls back with each channel number in turn, so the last one seen is 2 and
    // not the viewer's 7.
    if (c.type != EK_AVT_COMMAND_CHN_NAME) {
        EXPECT_EQ(g_seen.channel, 7u);
    }
}

// GoogleTest needs unique names made of letters, digits and underscores here, which limits what
// the name column may hold.
INSTANTIATE_TEST_SUITE_P(Table, Inner, ::testing::ValuesIn(kInner),
                         [](const ::testing::TestParamInfo<InnerCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(CommandFixture, ArgumentsReachTheApplication) {
    run("action=inner_define&cmd=get_record_index&start_time=100");
    EXPECT_EQ(g_seen.range.begin_time_s, 100u);
    EXPECT_EQ(g_seen.range.end_time_s, 2147483647u);  // no end: open
    EXPECT_EQ(g_frees, 1);                            // the list's free_fn

    run("action=inner_define&cmd=get_month_record&time=202612");
    EXPECT_EQ(g_seen.month.year, 2026u);
    EXPECT_EQ(g_seen.month.month, 12u);

    // The largest 64-bit value must arrive whole, which a detour through a signed or
    // floating-point type would spoil.
    run("action=inner_define&cmd=playback_seek&progress=18446744073709551615");
    EXPECT_EQ(g_seen.u64, UINT64_MAX);
    run("action=inner_define&cmd=playback_ff&speed=16");
    EXPECT_EQ(g_seen.u32, 16u);
    // Both ends are special values: an end of 0 means open and becomes 2147483647, and a start of
    // 2147483647 becomes 0. The range that arrives therefore covers everything.
    run("action=inner_define&cmd=playback_rewind&start_time=2147483647&end_time=0");
    EXPECT_EQ(g_seen.range.begin_time_s, 0u);
    EXPECT_EQ(g_seen.range.end_time_s, 2147483647u);

    // The quality counts only together with type=ipc: standard gives 0, and without a quality the
    // result is 1. Voice asks the device to receive a stream and ignores the quality; an unknown
    // or missing type falls back to sending with 1.
    struct {
        const char *text;
        int request_type;
        int res;
    } states[] = {
        {"action=inner_define&cmd=get_device_st&type=voice&quality=super", EK_AVT_REQUEST_RECV_STREAM, 1},
        {"action=inner_define&cmd=get_device_st&type=ipc&quality=standard", EK_AVT_REQUEST_SEND_STREAM, 0},
        {"action=inner_define&cmd=get_device_st&type=ipc", EK_AVT_REQUEST_SEND_STREAM, 1},
        {"action=inner_define&cmd=get_device_st&type=tv&quality=super", EK_AVT_REQUEST_SEND_STREAM, 1},
        {"action=inner_define&cmd=get_device_st", EK_AVT_REQUEST_SEND_STREAM, 1},
    };
    for (const auto &s : states) {
        run(s.text);
        EXPECT_EQ(g_seen.request_type, s.request_type) << s.text;
        EXPECT_EQ(g_seen.res, s.res) << s.text;
    }

    // Cleared so that channels and g_frees hold this one command's calls and no earlier ones.
    g_seen = Seen{};
    g_frees = 0;
    // The channel=9 in the text has no influence: the list runs over the system's channels 1 and
    // 2.
    run("channel=9&action=inner_define&cmd=get_nvr_list");
    EXPECT_EQ(g_seen.channels, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(g_frees, 2);  // each name released

    g_frees = 0;
    run("action=inner_define&cmd=get_file_list");
    EXPECT_EQ(g_frees, 3);  // both extra_info texts and the list

    // Commands without parameters pass a null argument, so an application must not read it for
    // these types.
    for (const char *t : {"action=inner_define&cmd=call_busy", "action=inner_define&cmd=playback_resume"}) {
        run(t);
        EXPECT_TRUE(g_seen.arg_null) << t;
    }
}

TEST_F(CommandFixture, NegativeResultsAnswer407) {
    // Any negative result is shown as 407; its exact value does not reach the viewer. The progress
    // reply still carries the number the callback wrote, and the device state keeps its array
    // form.
    g_result = -5;
    struct {
        const char *text;
        const char *reply;
    } cases[] = {
        {"action=inner_define&cmd=playback_pause", "{\"status\":\"407\"}"},
        {"action=inner_define&cmd=get_record_index", "{\"status\":\"407\"}"},
        {"action=inner_define&cmd=get_file_list", "{\"status\":\"407\"}"},
        {"action=inner_define&cmd=get_month_record&time=202601", "{\"status\":\"407\"}"},
        {"action=inner_define&cmd=playback_progress", "{\"status\":\"407\",\"progress\":\"98765432101\"}"},
        {"action=inner_define&cmd=get_device_st",
         "[{\"status\":\"407\",\"appConnectNum\":\"0\",\"maxConnectNum\":\"4\"}]"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.text), c.reply) << c.text;
    // One release for the day list, then two extra_info texts and the file list itself: 1 + 3 = 4.
    // The month, progress and state commands hand out nothing to free.
    EXPECT_EQ(g_frees, 4);  // lists handed out and their extra_info texts are freed even then

    g_result = 3;  // positive results are shown as they are
    // A result other than 0 replaces the usual video_list with a plain status, although the
    // callback did fill in the day mask.
    EXPECT_EQ(run("action=inner_define&cmd=get_month_record&time=202601"), "{\"status\":\"3\"}");
    EXPECT_EQ(run("action=inner_define&cmd=call_answer"), "{\"status\":\"3\"}");
}

TEST_F(CommandFixture, EmptyListsAndNoCallback) {
    // The callback succeeds but hands out no list. The reply is then a plain status 0 and not an
    // empty array.
    g_list = false;
    EXPECT_EQ(run("action=inner_define&cmd=get_record_index"), "{\"status\":\"0\"}");
    EXPECT_EQ(run("action=inner_define&cmd=get_file_list"), "{\"status\":\"0\"}");

    // Without an application callback the commands are still answered, from zeroed arguments: an
    // empty day mask, progress 0 and a channel list without entries.
    ek_avt_init_parm_s none{};
    struct {
        const char *text;
        const char *reply;
    } cases[] = {
        {"action=inner_define&cmd=playback_pause", "{\"status\":\"0\"}"},
        {"action=inner_define&cmd=get_month_record&time=202601", "{\"video_list\":\"0\"}"},
        {"action=inner_define&cmd=get_record_index", "{\"status\":\"0\"}"},
        {"action=inner_define&cmd=get_nvr_list", "[]"},
        {"action=inner_define&cmd=playback_progress", "{\"status\":\"0\",\"progress\":\"0\"}"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.text, false, &none), c.reply) << c.text;
    // A user command has no default answer, so without a callback there is no reply buffer at all.
    EXPECT_EQ(run("action=user_define&cmd=x", true, &none), "");
}

TEST_F(CommandFixture, RefusesWithoutInitRecordOrChannels) {
    int len = 0;
    const char text[] = "action=inner_define&cmd=playback_pause";
    const char *action = nubra_avt_url_string_parse(text, "action", &len);
    data_frame_t r{};
    // Missing init parameters are answered with a 406 reply and return 0 on both command paths, so
    // the reply has to be freed here as well.
    for (bool user : {false, true}) {
        EXPECT_EQ(user ? nubra_avt_outer_command_process(0, 0, action, len, &r, nullptr)
                       : nubra_avt_inner_command_process(0, 0, action, len, &r, nullptr),
                  0);
        EXPECT_EQ(reply_text(r), kState406);
        r.buf_free_fn(r.frame_buf, r.frame_size);
    }
    // Without a record to put the reply in, nothing can be answered, so this case alone returns
    // -1.
    EXPECT_EQ(nubra_avt_inner_command_process(0, 0, action, len, nullptr, &init), -1);

    // With no channels the list is refused as 406 before the callback is asked. That differs from
    // a missing callback, which gives "[]".
    start_sys(0);
    EXPECT_EQ(run("action=inner_define&cmd=get_nvr_list"), kState406);
    EXPECT_EQ(g_seen.calls, 0);

    start_sys(3);
    // Channel 1 answers, channel 2 fails and channel 3 is never asked. The reply keeps what was
    // collected so far and is still a closed array.
    g_chn_stop = 2;  // a failing channel ends the list
    EXPECT_EQ(run("action=inner_define&cmd=get_nvr_list"),
              "[{\"Channel\":\"1\",\"Online\":\"1\",\"DeviceName\":\"front \\\"door\\\"\\\\\"}]");
    EXPECT_EQ(g_seen.channels, (std::vector<uint32_t>{1, 2}));
}

TEST_F(CommandFixture, ErrorReplyCountsViewers) {
    // An open stream counts as a connected viewer, so the error reply below says appConnectNum 1
    // where the table's replies say 0.
    avt_stream_info_s *a = nubra_ek_avt_get_idle_stream("peer-a", 0, eAVT_RECV_COMMAND);
    ASSERT_NE(a, nullptr);
    data_frame_t r{};
    // The link limit code appears in the reply as status 405.
    ASSERT_EQ(nubra_avt_abnormal_command_process(&r, EXCEED_MAX_LINK_NUM), 0);
    EXPECT_EQ(reply_text(r), "[{\"status\":\"405\",\"appConnectNum\":\"1\",\"maxConnectNum\":\"4\"}]");
    r.buf_free_fn(r.frame_buf, r.frame_size);
    EXPECT_EQ(nubra_avt_abnormal_command_process(nullptr, 404), -1);
    nubra_ek_avt_release_stream_handle(a);
}

TEST_F(CommandFixture, UserCommand) {
    LogCapture log;
    // For user commands everything behind "cmd=" belongs to the application, including further "&"
    // parts. The secret is placed there to show that it reaches the callback but not the log.
    const std::string text = "channel=1&action=user_define&cmd=open sesame&secret=pw1&x=2";
    EXPECT_EQ(run(text, true), "{\"user\":\"ok\"}");
    EXPECT_EQ(g_seen.type, EK_AVT_COMMAND_USR_DATA);
    EXPECT_EQ(g_seen.res, 4);
    EXPECT_EQ(g_seen.user_src, "open sesame&secret=pw1&x=2");  // everything behind "cmd="
    EXPECT_EQ(g_seen.user_src_len, g_seen.user_src.size());
    EXPECT_EQ(g_frees, 1);  // the application's reply buffer, once copied
    EXPECT_FALSE(log.contains("pw1")) << log.all();

    g_list = false;  // the application answers nothing
    EXPECT_EQ(run(text, true), "");
    g_seen = Seen{};
    // "command" contains no "cmd=", so there is nothing to hand on: no reply is made and the
    // callback stays uncalled.
    EXPECT_EQ(run("action=user_define&command", true), "");
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(CommandFixture, LogsOnlyTheCommandName) {
    LogCapture log;
    run("action=inner_define&cmd=get_file_list&start_time=1&token=tk77");
    // The length 13 is that of "get_file_list" alone. The log line has to be cut at the "&", or
    // the token behind it would be written out too.
    EXPECT_TRUE(log.contains("command:get_file_list, len:13")) << log.all();
    EXPECT_FALSE(log.contains("command:get_file_list&")) << log.all();
}

struct ParseCase {
    const char *text;
    const char *key;
    const char *value;  // nullptr: not found
};

// A key counts only with "=" and something behind it: "action=" at the end of the text is not
// found, while "action=&x=1" gives an empty value. A value ends at the next "&" and may itself
// contain "=", as in "a=b".
const ParseCase kParse[] = {
    {"channel=1&action=live", "action", "live"},
    {"channel=1&action=live", "channel", "1"},
    {"xchannel=5&channel=1", "channel", "5"},  // substring search: the first occurrence
    {"action", "action", nullptr},
    {"action=", "action", nullptr},
    {"action=&x=1", "action", ""},
    {"a=1&b=2", "c", nullptr},
    {"cmd=a=b&c", "cmd", "a=b"},
};

TEST(CommandParse, StringValues) {
    for (const ParseCase &c : kParse) {
        // Starts at -1 so that a found key with an empty value must really set the length to 0.
        int len = -1;
        const char *v = nubra_avt_url_string_parse(c.text, c.key, &len);
        if (!c.value) {
            EXPECT_EQ(v, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(v, nullptr) << c.text;
        // The result points into the input and is not terminated, so it can be read only together
        // with its length.
        EXPECT_EQ(std::string(v, static_cast<size_t>(len)), c.value) << c.text;
    }
    int len = 0;
    EXPECT_EQ(nubra_avt_url_string_parse(nullptr, "a", &len), nullptr);
    EXPECT_EQ(nubra_avt_url_string_parse("a=1", nullptr, &len), nullptr);
}

TEST(CommandParse, Numbers) {
    // Both are far beyond the int range. The first has 63 characters, the longest text the parser
    // takes; the second has 64 and is over that limit as well.
    const std::string digits63(63, '9'), digits64 = "0" + std::string(63, '1');
    // A missing key gives -1, and a value that is present but malformed or out of range gives the
    // parameter error. In both cases the output keeps its old value, here 11.
    struct {
        std::string text;
        int rc;
        int value;
    } ints[] = {
        {"n=42", 0, 42},
        {"n=-7&m=1", 0, -7},
        {"n=2147483647", 0, 2147483647},
        {"n=-2147483648", 0, INT32_MIN},
        {"n=2147483648", EK_ERR_AVT_INPUT_PARAM_INVAILD, 11},
        {"n=4x", EK_ERR_AVT_INPUT_PARAM_INVAILD, 11},
        {"n=&m", EK_ERR_AVT_INPUT_PARAM_INVAILD, 11},
        {"n=-", EK_ERR_AVT_INPUT_PARAM_INVAILD, 11},
        {"n=" + digits64, EK_ERR_AVT_INPUT_PARAM_INVAILD, 11},
        {"m=1", -1, 11},
    };
    for (const auto &c : ints) {
        int v = 11;
        EXPECT_EQ(nubra_avt_url_int32_parse(c.text.c_str(), "n", &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int v = 0;
    EXPECT_EQ(nubra_avt_url_int32_parse(("n=" + digits63).c_str(), "n", &v), EK_ERR_AVT_INPUT_PARAM_INVAILD);
    // The number is 63 characters long with its leading zeros and still parses as 8, so the length
    // limit lies between 63 and 64.
    EXPECT_EQ(nubra_avt_url_int32_parse(("n=" + std::string(62, '0') + "8").c_str(), "n", &v), 0);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(nubra_avt_url_int32_parse(nullptr, "n", &v), EK_ERR_AVT_INIT_PRM_NULL);
    EXPECT_EQ(nubra_avt_url_int32_parse("n=1", "n", nullptr), EK_ERR_AVT_INIT_PRM_NULL);

    // Both texts have the value 5, so only their length can decide: 127 characters are accepted,
    // 128 are refused. This limit is twice that of the int parser.
    const std::string zeros127 = std::string(126, '0') + "5", zeros128 = std::string(127, '0') + "5";
    struct {
        std::string text;
        int rc;
        uint64_t value;
    } u64s[] = {
        {"t=18446744073709551615", 0, UINT64_MAX},
        {"t=18446744073709551616", EK_ERR_AVT_INPUT_PARAM_INVAILD, 3},
        {"t=-1", EK_ERR_AVT_INPUT_PARAM_INVAILD, 3},
        {"t=" + zeros127, 0, 5},
        {"t=" + zeros128, EK_ERR_AVT_INPUT_PARAM_INVAILD, 3},
        {"x=1", -1, 3},
    };
    // The 3 plays the part of the 11 above: a refused value must leave the output untouched. A
    // minus sign is refused and does not wrap round to a huge number.
    for (const auto &c : u64s) {
        uint64_t u = 3;
        EXPECT_EQ(nubra_avt_url_uint64_parse(c.text.c_str(), "t", &u), c.rc) << c.text;
        EXPECT_EQ(u, c.value) << c.text;
    }
    EXPECT_EQ(nubra_avt_url_uint64_parse("t=1", "t", nullptr), EK_ERR_AVT_INIT_PRM_NULL);
}

TEST(CommandParse, TimeRangeAndDownload) {
    // An end that is missing or 0 becomes 2147483647, and a start of exactly 2147483647 becomes 0,
    // while 2147483646 stays. When the end is malformed the valid start 1 is not stored either:
    // the range is written only once both have been parsed.
    struct {
        const char *text;
        int rc;
        uint64_t begin, end;
    } ranges[] = {
        {"start_time=5&end_time=10", 0, 5, 10},
        {"start_time=5", 0, 5, 2147483647},
        {"start_time=2147483646&end_time=0", 0, 2147483646, 2147483647},
        {"start_time=2147483647&end_time=1", 0, 0, 1},
        {"", 0, 0, 2147483647},
        {"start_time=1&end_time=2x", EK_ERR_AVT_INPUT_PARAM_INVAILD, 0, 0},
    };
    for (const auto &c : ranges) {
        ek_cm_time_fragment_s f{};
        EXPECT_EQ(nubra_avt_url_parse_time_frag(c.text, &f), c.rc) << c.text;
        EXPECT_EQ(f.begin_time_s, c.begin) << c.text;
        EXPECT_EQ(f.end_time_s, c.end) << c.text;
    }
    EXPECT_EQ(nubra_avt_url_parse_time_frag(nullptr, nullptr), EK_ERR_AVT_INIT_PRM_NULL);

    // The longest file name that fits. A null name in the table stands for this string, and the
    // row with one more "f" shows that 129 characters are refused, not cut.
    const std::string name128(128, 'f');
    // The name is required, the offset is optional and defaults to 0. With a bad offset the valid
    // name "a" is not stored either, so a refused request leaves the record empty.
    struct {
        std::string text;
        int rc;
        const char *name;
        int offset;
    } downloads[] = {
        {"action=download&file_name=a.mp4&offset=100", 0, "a.mp4", 100},
        {"file_name=a.mp4", 0, "a.mp4", 0},
        {"file_name=" + name128 + "&offset=1", 0, nullptr, 1},
        {"file_name=" + name128 + "f", EK_ERR_AVT_INPUT_PARAM_INVAILD, "", 0},
        {"offset=1", EK_ERR_AVT_INPUT_PARAM_INVAILD, "", 0},
        {"file_name=a&offset=x", EK_ERR_AVT_INPUT_PARAM_INVAILD, "", 0},
    };
    for (const auto &c : downloads) {
        ek_cm_download_param_s p{};
        EXPECT_EQ(nubra_avt_url_parse_download_param(c.text.c_str(), &p), c.rc) << c.text;
        EXPECT_EQ(std::string(p.file_name), c.name ? c.name : name128.c_str()) << c.text;
        EXPECT_EQ(p.file_offset, c.offset) << c.text;
    }
}

TEST(CommandParse, NamesQualityAndSei) {
    // A shorter text selects the first quality it is a prefix of, so "hi" is high and the empty
    // text is standard. "highest" is longer than any name it could match, is refused, and leaves
    // res at 9.
    struct {
        const char *value;
        int rc;
        uint32_t res;
    } qualities[] = {
        {"standard", 0, 0}, {"high", 0, 1},   {"hi", 0, 1},
        {"super&x", 0, 2},  {"", 0, 0},  // the empty value is a prefix of the first name
        {"highest", -1, 9}, {"ultra", -1, 9},
    };
    for (const auto &c : qualities) {
        uint32_t res = 9;
        // Cuts the value at "&" the way the string parser reports it, so "super&x" is passed with
        // length 5 although the text runs on.
        const char *amp = strchr(c.value, '&');
        const int len = amp ? static_cast<int>(amp - c.value) : static_cast<int>(strlen(c.value));
        EXPECT_EQ(nubra_avt_url_parse_quality(c.value, len, &res), c.rc) << c.value;
        EXPECT_EQ(res, c.res) << c.value;
    }
    EXPECT_EQ(nubra_avt_url_parse_quality(nullptr, 1, nullptr), -1);

    // The same prefix rule against "on": "o" is enough, "one" is too long. Unlike the quality, an
    // empty value is an error here.
    EXPECT_EQ(nubra_avt_url_parse_request_sei("on", 2), 0);
    EXPECT_EQ(nubra_avt_url_parse_request_sei("o", 1), 0);
    EXPECT_NE(nubra_avt_url_parse_request_sei("off", 3), 0);
    EXPECT_NE(nubra_avt_url_parse_request_sei("one", 3), 0);
    EXPECT_EQ(nubra_avt_url_parse_request_sei("on", 0), -1);
    EXPECT_EQ(nubra_avt_url_parse_request_sei(nullptr, 2), -1);

    // Only the given length is compared, so the "&" behind the "l" does not matter.
    EXPECT_TRUE(nubra_avt_url_name_match("l&", 1, "live"));
    EXPECT_TRUE(nubra_avt_url_name_match("live", 4, "live"));
    EXPECT_FALSE(nubra_avt_url_name_match("lives", 5, "live"));
    EXPECT_FALSE(nubra_avt_url_name_match("lx", 2, "live"));
}

// extra_info texts that are JSON go in as they are, numbers keeping every digit; anything a
// strict parser would refuse goes in as a string.
const struct ExtraCase {
    const char *text;
    // True when the text must appear in the reply byte for byte, false when it must be wrapped as
    // a JSON string.
    bool as_is;
} kExtra[] = {
    {"{\"a\":1}", true},
    {" [1, 2.5e-3, -0, \"x\\u00e9\\n\"] ", true},
    {"12345678901234567890", true},
    {"\"caf\xc3\xa9\"", true},
    {"{\"a\":{\"b\":[true,false,null]}}", true},
    {"+1", false},
    {"01", false},
    {".5", false},
    {"1.", false},
    {"{\"a\":1,}", false},
    {"[1,]", false},
    {"\"\\x\"", false},
    {"\"tab\there\"", false},
    {"{} {}", false},
    {"\"\xff\xfe\"", false},
    {"\"\xed\xa0\x80\"", false},  // a surrogate in UTF-8
    {"NaN", false},
    {"{\"a\" 1}", false},
    {"[\"unclosed\"", false},
};

TEST_F(CommandFixture, ExtraInfoIsJsonOrAString) {
    // Nesting of 64 levels is still taken as JSON, 66 goes in as a string. The table entries below
    // point into these strings, so the vector has to stay unchanged while cases is in use.
    std::vector<std::string> deep = {std::string(64, '[') + std::string(64, ']'),
                                     std::string(66, '[') + std::string(66, ']')};
    std::vector<ExtraCase> cases(std::begin(kExtra), std::end(kExtra));
    cases.push_back({deep[0].c_str(), true});
    cases.push_back({deep[1].c_str(), false});
    for (const ExtraCase &c : cases) {
        g_extra_case = c.text;
        const std::string reply = run("action=inner_define&cmd=get_file_list");
        cJSON *root = cJSON_Parse(reply.c_str());
        ASSERT_NE(root, nullptr) << reply;
        const cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "file_list"), 0);
        const cJSON *extra = cJSON_GetObjectItemCaseSensitive(first, "extra_info");
        ASSERT_NE(extra, nullptr) << c.text;
        if (c.as_is) {
            // Looks for the original text between its key and the closing brace. Parsing alone
            // would not notice a reformatted number, such as a 20-digit integer rounded to a
            // double.
            EXPECT_NE(reply.find(std::string(",\"extra_info\":") + c.text + "}"), std::string::npos) << reply;
        } else {
            // A text that is not JSON must not damage the reply around it: the whole still parses
            // and the member is a string.
            EXPECT_TRUE(cJSON_IsString(extra)) << c.text << " -> " << reply;
        }
        cJSON_Delete(root);
    }
}

// Python's json module accepts every reply text of the tables above.
TEST_F(CommandFixture, PythonJsonAcceptsTheReplies) {
    std::vector<std::string> texts;
    for (const InnerCase &c : kInner) texts.push_back(run(c.text));
    // The second pass makes the callback fail, so the 407 replies are checked too. The result is
    // set back to 0 before the user command and the extra_info cases.
    g_result = -1;
    for (const InnerCase &c : kInner) texts.push_back(run(c.text));
    g_result = 0;
    texts.push_back(run("action=user_define&cmd=x", true));
    for (const ExtraCase &c : kExtra) {
        g_extra_case = c.text;
        texts.push_back(run("action=inner_define&cmd=get_file_list"));
    }
    std::string lines;
    // One reply per line for the script, which works because line feeds inside strings are
    // escaped. An empty reply would become an empty line, and json.loads refuses that.
    for (const std::string &t : texts) lines += t + "\n";
    ASSERT_TRUE(ek_test::write_file(dir.file("replies"), lines));
    int status = -1;
    const std::string out = ek_test::run(
        "/usr/bin/python3 -c 'import json,sys\n"
        "n=0\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "    json.loads(line); n+=1\n"
        "print(n)' " +
            dir.file("replies") + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    // The script prints how many lines it parsed. Comparing that with the number of replies
    // catches a reply that was split over several lines as well as one that was lost.
    EXPECT_EQ(out, std::to_string(texts.size()) + "\n");
}

}  // namespace
