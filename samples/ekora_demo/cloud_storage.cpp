/* Cloud recording from looping media files, driven by an event script. */
#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "demo.h"
#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "event_script.h"

namespace {

// Feeds the cloud recorder from media files and raises events as a text script directs. The
// recorder's start and stop callbacks open and close a stream per channel in g_slots, and the
// upload thread keeps polling those slots and pushes the frames it reads. A second thread walks
// through the script and starts or stops events. g_slot_lock guards the slots, and the busy flag
// covers the time when the upload thread works on a stream without the lock. cloud_storage_exit
// ends both threads before it closes the recorder and the remaining streams.
constexpr const char *kScriptPath = "./demo_media/event_test_script.txt";

/* A slot's stream is read by the upload thread outside the lock (pushing may wait on the
 * recorder, whose threads call our stream callbacks); a stop meanwhile leaves the close to
 * the reader. */
struct cloud_slot_s {
    file_stream_s *stream = nullptr;
    // What the recorder last asked for. It can be false while stream is still open, if the stop
    // came during a push.
    bool running = false;
    // True while the upload thread uses stream without the lock; nobody else may close the stream
    // then.
    bool busy = false;
    /* Frames read while offline are dropped; back online the slot waits for a key frame. */
    bool resync = false;
    // Audio and video frames skipped since the outage began, reported once when recording resumes.
    unsigned dropped = 0;
};

std::mutex g_slot_lock;
// Indexed directly by channel number, so channels 1 and 2, which cloud_storage_init registers, use
// the second and third slot.
std::array<cloud_slot_s, 4> g_slots;
std::atomic<bool> g_event_run{false};
std::atomic<bool> g_upload_run{false};
std::thread g_event_thread;
std::thread g_upload_thread;

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* Waits in 100 ms steps; a shut-down ends the wait. */
void script_wait(long seconds) {
    // Three seconds make 30 steps, so a shut-down is noticed after about 100 ms. Zero or a
    // negative time returns at once.
    for (long steps = seconds * 10; steps > 0 && g_event_run.load(); steps--) sleep_ms(100);
}

/* The cloud's time in seconds (the local clock may be off when it could not be set). */
uint32_t cloud_now_s() {
    uint64_t ms = 0;
    // A zero time counts as not available, just like a failed call, and the local clock steps in.
    if (ek_sys_get_time(&ms) == 0 && ms > 0) return uint32_t(ms / 1000);
    return uint32_t(time(nullptr));
}

void print_cloud_time() {
    uint64_t ms = 0;
    if (ek_sys_get_time(&ms) != 0) {
        printf("sys get system time failed!\n");
        return;
    }
    // The time comes in milliseconds: 1633060800123 splits into 1633060800 seconds and the 123
    // printed at the end.
    const time_t s = time_t(ms / 1000);
    struct tm tm {};
    localtime_r(&s, &tm);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d:%03d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    printf("sys get system time is [%s]\n", text);
}

// Recorder callback that opens the channel's stream, or revives one that is still open. It answers
// 0 in all cases; a failed open shows in the log and leaves the slot stopped.
int nubra_cs_stream_start(int channel) {
    printf("channel:%d cloud storage start\n", channel);
    print_cloud_time();
    if (channel < 0 || channel >= 4) return 0;
    std::lock_guard<std::mutex> guard(g_slot_lock);
    cloud_slot_s &s = g_slots[size_t(channel)];
    // The stream can still be here when a stop came during a push. Setting running again cancels
    // the close that upload_slot would do afterwards.
    if (s.stream) {
        Log_i("%s have initial!\n", "nubra_cs_stream_start");
        s.running = true;
        return 0;
    }
    s.stream = nubra_file_stream_init(channel, 1, 1);
    if (!s.stream) {
        Log_e("%s file stream initial failed!\n", "nubra_cs_stream_start");
        return 0;
    }
    s.running = true;
    Log_i("%s success!\n", "nubra_cs_stream_start");
    return 0;
}

// Recorder callback. Clearing running is enough to stop the uploads; the stream itself is closed
// here just when the upload thread is not using it.
int nubra_cs_stream_stop(int channel) {
    printf("channel:%d cloud storage stop\n", channel);
    if (channel < 0 || channel >= 4) return 0;
    std::lock_guard<std::mutex> guard(g_slot_lock);
    cloud_slot_s &s = g_slots[size_t(channel)];
    s.running = false;
    if (!s.busy) {
        nubra_file_stream_close(s.stream);
        s.stream = nullptr;
    }
    return 0;
}

int cloudStorage_image(int channel, int32_t event_id, uint8_t **picture, int32_t *size) {
    *picture = nullptr;
    *size = 0;
    // The outputs are already cleared here, so a rejected id hands the recorder a null picture of
    // size 0.
    if (event_id < 1 || event_id > 32) {
        printf("event_id(%d) invalid\n", event_id);
        return 0;
    }
    /* Without a picture the event is reported all the same. */
    if (demo_read_picture(event_id, picture, size) == 0)
        printf("channel:%d cloud storage get event image %p\n", channel, static_cast<void *>(*picture));
    return 0;
}

// Releases the picture that cloudStorage_image handed out, so demo_read_picture must allocate with
// malloc. Clearing the caller's pointer prevents a second free.
int cs_event_picture_result(int, uint8_t **picture, int32_t) {
    printf("cloud storage releast event image %p\n", picture ? static_cast<void *>(*picture) : nullptr);
    if (picture) {
        free(*picture);
        *picture = nullptr;
    }
    return 0;
}

int cs_event_report_result(int channel, ek_cs_event_result_info *info) {
    if (info)
        printf("channel:%d cloud storage event[%d] result:%d\n", channel, info->event_id, info->result_code);
    return 0;
}

int cs_notify(int channel, ek_cs_notify_msg_type_e type, ek_cs_notify_msg_data *data) {
    printf("channel:%d cloud storage notify msg type:%d\n", channel, type);
    if (type == EK_CS_AV_UPLOAD_STATE_MSG && data && data->av_result_info) {
        demo_print_slices(data->av_result_info);
    }
    return 0;
}

void cs_ai_service_notify(int channel, uint32_t type, uint64_t expire) {
    printf("channel:%d u32AiServerType: %d, u64UtcExpire: %lld\n", channel, type, (long long)expire);
}

void run_script(FILE *fp) {
    char line[256];
    // Remembers the channel of the last start, stop or pre_event line, because the event command
    // names none and uses this one. It is 0 until such a line is met.
    int channel = 0;
    // Reads at most 254 characters at a time; the rest of a longer line would be parsed as a line
    // of its own.
    while (g_event_run.load() && fgets(line, 255, fp)) {
        const script_line_s l = parse_script_line(line);
        const auto ch = [](int c) { return ek_cs_chn_e(c); };
        switch (l.cmd) {
            case script_cmd::skip:
                continue;
            case script_cmd::end:
                printf("event test stop\n");
                return;
            case script_cmd::reset:
                // Starts the script over, so one that ends in a reset repeats until the shut-down
                // clears g_event_run. The remembered channel is kept.
                rewind(fp);
                printf("event test reset\n");
                break;
            case script_cmd::start:
                channel = l.arg[1];
                printf("chl:%d event(%d) start\n", channel, l.arg[0]);
                ek_cs_event_start(ch(channel), l.arg[0]);
                break;
            case script_cmd::stop:
                channel = l.arg[1];
                printf("chl:%d event(%d) stop\n", channel, l.arg[0]);
                ek_cs_event_stop(ch(channel), l.arg[0]);
                break;
            case script_cmd::event:
                printf("event id: %d, duration: %d\n", l.arg[0], l.arg[1]);
                ek_cs_event_start(ch(channel), l.arg[0]);
                // A shut-down cuts the wait short, but the stop below is still sent, so the event
                // does not stay open.
                script_wait(l.arg[1]);
                ek_cs_event_stop(ch(channel), l.arg[0]);
                break;
            case script_cmd::sleep:
                printf("event sleep %d second\n", l.arg[0]);
                script_wait(l.arg[0]);
                break;
            case script_cmd::pre_event: {
                channel = l.arg[3];
                printf("event id: %d, duration: %d, per_time: %d\n", l.arg[0], l.arg[1], l.arg[2]);
                // Taken before the first wait so that the event can be dated back. With a duration
                // of 10 and a lead of 5, the start is sent 5 seconds after t but stamped t, and
                // the stop is stamped t + 15.
                const uint32_t t = cloud_now_s();
                script_wait(l.arg[2]);
                ek_cs_event_start_ext(ch(channel), l.arg[0], t, t);
                script_wait(l.arg[2] + l.arg[1]);
                const uint32_t end = t + uint32_t(l.arg[1] + l.arg[2]);
                ek_cs_event_stop_ext(ch(channel), l.arg[0], end, end);
                break;
            }
            case script_cmd::unknown:
                printf("unknown script %s\n", line);
                break;
        }
        // Paces the commands and keeps a short script with a reset from spinning; skipped lines
        // bypass it.
        sleep_ms(40);
    }
}

void cs_event_proc() {
    demo_name_thread("cs_event_proc");
    script_wait(2);
    printf("%sthread begin!\n", "cs_event_proc");
    FILE *fp = fopen(kScriptPath, "r");
    if (!fp) {
        printf("can not open %s\n", kScriptPath);
        return;
    }
    run_script(fp);
    fclose(fp);
    printf("%s thread end!\n", "cs_event_proc");
}

/* One slot: due frames into the recording; while offline they are read and dropped, so that
 * back online the recording resumes at the live point (from a key frame) instead of receiving
 * the backlog at once, more than its ring holds. */
bool upload_slot(int channel, bool online) {
    file_stream_s *stream = nullptr;
    cloud_slot_s *slot = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_slot_lock);
        cloud_slot_s &s = g_slots[size_t(channel)];
        if (!s.running || !s.stream) return false;
        // From here until the lock is taken again, a stop callback leaves the stream open. The
        // slot pointer stays valid because g_slots never moves.
        s.busy = true;
        stream = s.stream;
        slot = &s;
    }
    ek_cm_aenc_pack_s a{};
    ek_cm_venc_pack_s v{};
    bool has_a = nubra_get_audio_from_file(stream, &a) == 0;
    bool has_v = nubra_get_video_from_file(stream, &v) == 0;
    const bool read = has_a || has_v;
    if (!online) slot->resync = true;
    // Audio and dependent video frames that arrive before the key frame are still dropped, since
    // video cannot be decoded from the middle of a group. Audio read in the same pass as the key
    // frame is kept.
    if (slot->resync && online && has_v && v.eFrameType == EK_CM_FRAME_TYPE_I) {
        Log_i("channel:%d online again: %u frames of the outage not recorded", channel, slot->dropped);
        slot->resync = false;
        slot->dropped = 0;
    }
    if (slot->resync) {
        // Adds 0, 1 or 2 per pass. 40 video and 60 audio frames lost would be logged as 100.
        slot->dropped += unsigned(has_a) + unsigned(has_v);
        has_a = has_v = false;
    }
    if (has_a) {
        const int r = ek_cs_push_stream(ek_cs_chn_e(channel), EK_CM_STREAM_TYPE_AUDIO, &a);
        // Tracing prints each result. Otherwise errors alone are logged, and
        // EK_ERR_CS_EVENT_IS_VALID is left out of them.
        if (g_opts.trace_pushes)
            printf("cs push channel:%d audio pts:%llu rc:%d\n", channel, (unsigned long long)a.u64PTS, r);
        else if (r < 0 && r != EK_ERR_CS_EVENT_IS_VALID)
            Log_d("send cs audio stream failed %d", r);
    }
    if (has_v) {
        const int r = ek_cs_push_stream(ek_cs_chn_e(channel), EK_CM_STREAM_TYPE_VIDEO, &v);
        if (g_opts.trace_pushes)
            printf("cs push channel:%d video pts:%llu key:%d rc:%d\n", channel, (unsigned long long)v.u64PTS,
                   v.eFrameType == EK_CM_FRAME_TYPE_I ? 1 : 0, r);
        else if (r < 0 && r != EK_ERR_CS_EVENT_IS_VALID)
            Log_d("send cs video stream failed %d", r);
    }
    std::lock_guard<std::mutex> guard(g_slot_lock);
    cloud_slot_s &s = g_slots[size_t(channel)];
    s.busy = false;
    // A stop arrived while the lock was free and left the close to this point. Resetting the
    // counters gives the next stream a fresh start.
    if (!s.running) {
        nubra_file_stream_close(s.stream);
        s.stream = nullptr;
        s.resync = false;
        s.dropped = 0;
    }
    return read;
}

void cs_file_stream_proc() {
    demo_name_thread("cs_file_stream_proc");
    printf("%s thread begin!\n", "cs_file_stream_proc");
    while (g_upload_run.load()) {
        // Asked once per pass so that the four channels act on the same state.
        const bool online = sys_get_online_status() == 1;
        bool any = false;
        for (int c = 0; c < 4; c++) any |= upload_slot(c, online);
        // Offline with nothing to read, the loop slows to 200 ms. If frames still come, it keeps
        // the fast pace so that the files advance in real time while their frames are dropped.
        if (!online && !any) {
            sleep_ms(200);
            continue;
        }
        sleep_ms(any ? 1 : 2);
    }
    printf("%s thread end!\n", "cs_file_stream_proc");
}

}  // namespace

// Collects the channel formats, then starts the script thread, the recorder and the upload thread
// in that order. Uploading comes last because it calls into the recorder, which must be
// initialised by then.
int cloud_storage_init() {
    std::array<ek_cs_channel_params_s, 2> params{};
    for (int i = 0; i < 2; i++) {
        ek_cs_channel_params_s &p = params[size_t(i)];
        // Channel ids begin at 1 while the array begins at 0.
        p.channel_id = ek_cs_chn_e(i + 1);
        const int r = ek_config_get_av_param(i + 1, 1, &p.av_fmt);
        if (r != 0) {
            Log_e("get file stream format failed:%d", r);
            return -1;
        }
        if (p.av_fmt.eAudioType == EK_CM_AENC_TYPE_AAC) p.av_fmt.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
        p.u32MaxGopSize = 0x80000;
        p.cs_fmt = EK_CS_FORMAT_TS;
        p.event_report_opt = CS_EVENT_VIDEO_REQ;
    }
    g_event_run = true;
    // std::thread reports a failed creation by throwing; it is turned into the error code -1 here
    // so that no exception reaches the caller.
    try {
        g_event_thread = std::thread(cs_event_proc);
    } catch (...) {
        g_event_run = false;
        Log_e("failed to create the cs_event_proc pthread.\n");
        Log_e("nubra_cs_stream_init failed:%d", -1);
        return -1;
    }
    Log_i("%s success!\n", "nubra_cs_event_init");
    ek_cs_init_parm_s init{};
    init.channel_num = 2;
    init.ch_params = params.data();
    init.func_cb.ek_cs_push_stream_start_cb = nubra_cs_stream_start;
    init.func_cb.ek_cs_push_stream_stop_cb = nubra_cs_stream_stop;
    init.func_cb.ek_cs_ai_service_notify_cb = cs_ai_service_notify;
    init.func_cb.ek_cs_event_capture_picture_cb = cloudStorage_image;
    init.func_cb.ek_cs_event_picture_result_cb = cs_event_picture_result;
    init.func_cb.ek_cs_event_report_result_cb = cs_event_report_result;
    init.func_cb.ek_cs_notify_cb = cs_notify;
    const int r = ek_cs_init(&init);
    if (r < 0) {
        Log_e("ek_cs_init error:%d", r);
        return r;
    }
    g_upload_run = true;
    try {
        g_upload_thread = std::thread(cs_file_stream_proc);
    } catch (...) {
        g_upload_run = false;
        Log_e("failed to create the cs_file_stream_proc pthread.\n");
        Log_e("nubra_cs_file_stream_init failed:%d", -1);
        return -1;
    }
    Log_i("%s success!\n", "nubra_cs_file_stream_init");
    return 0;
}

// Also copes with a start that failed halfway: a thread that was never created is not joinable and
// is passed over.
int cloud_storage_exit() {
    // The upload thread must be gone before the streams are closed, because it reads them without
    // the lock.
    g_upload_run = false;
    if (g_upload_thread.joinable()) {
        g_upload_thread.join();
        Log_i("%s success!\n", "nubra_cs_file_stream_exit");
    }
    // The script thread calls the recorder's event functions, so it is joined before ek_cs_exit.
    // Clearing the flag also ends a long script_wait early.
    g_event_run = false;
    if (g_event_thread.joinable()) g_event_thread.join();
    const int r = ek_cs_exit();
    // Taken after ek_cs_exit, because a stop callback from the recorder needs this lock and would
    // block if it were already held here.
    std::lock_guard<std::mutex> guard(g_slot_lock);
    for (auto &s : g_slots) {
        nubra_file_stream_close(s.stream);
        s = cloud_slot_s{};
    }
    return r;
}
