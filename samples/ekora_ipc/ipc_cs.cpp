/* Cloud recording of the simulated camera: two channels from its SD media, driven by a
 * built-in event run once the device has a usable plan. */
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "event_script.h"
#include "demo_common.h"
#include "ipc.h"

namespace {

// Two events on one channel: the second starts its media again from time 0.
const char *const kEventRun[] = {"start,1,1", "sleep,5", "stop,1,1", "sleep,2",
                                 "start,2,1", "sleep,3", "stop,2,1", "end"};

// Asks the event thread to go on. Clearing it ends both its main loop and its waits; the thread
// also clears it itself when the run is over.
std::atomic<bool> g_run{false};
// True while no event run is in progress. It lets a new start tell a thread that has finished but
// is not yet joined from one that is still working.
std::atomic<bool> g_ended{true};
std::thread g_thread;

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* Waits in 100 ms steps; stopping the run ends the wait. */
void run_wait_ms(long ms) {
    // The division drops the remainder: 2000 ms gives 20 steps, and anything below 100 ms does not
    // wait at all. A stop is noticed after one step at the latest.
    for (long steps = ms / 100; steps > 0 && g_run.load(); steps--) sleep_ms(100);
}

void print_cloud_time() {
    uint64_t ms = 0;
    if (ek_sys_get_time(&ms) != 0) {
        printf("sys get system time failed!\n");
        return;
    }
    // Split into whole seconds for the calendar and a remainder for the last field: 1500 ms is
    // second 1 and 500 ms.
    const time_t s = time_t(ms / 1000);
    struct tm tm {};
    localtime_r(&s, &tm);
    printf("sys get system time is [%04d%02d%02d %02d:%02d:%02d:%03d]\n", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
}

int cloud_storage_stream_start(int channel) {
    printf("channel[%d] cloud storage start\n", channel);
    print_cloud_time();
    // The cloud side counts channels from 1 and the camera's table counts from 0. Channel 1
    // becomes index 0, and the sender adds the 1 again when it pushes frames.
    nubra_cs_stream_start(channel - 1, EK_AVT_VIDEO_RES_SD);
    return 0;
}

int cloud_storage_stream_stop(int channel) {
    printf("channel[%d] cloud storage stop\n", channel);
    nubra_cs_stream_stop(channel - 1, EK_AVT_VIDEO_RES_SD);
    return 0;
}

// Reads the picture for an event into a buffer that the caller then owns. The buffer comes back
// through nubra_cs_release_image, which uses free, so it has to be a malloc'ed block.
int nubra_cs_fetch_image(int32_t event_id, uint8_t **picture, int32_t *size) {
    Log_e("cloudStorage_image ----%d---4", event_id);
    if (demo_read_picture(event_id, picture, size) != 0) return -1;
    Log_d("cloud storage get event image %p", static_cast<void *>(*picture));
    return 0;
}

// Callback for the picture of an event. Both outputs are cleared first, so a refused id leaves a
// null picture of size 0. Ids from 1 to 32 are accepted; 0 and 33 are not.
int cloudStorage_image(int, int32_t event_id, uint8_t **picture, int32_t *size) {
    *picture = nullptr;
    *size = 0;
    Log_e("cloudStorage_image ----%d", event_id);
    if (event_id < 1 || event_id > 32) {
        printf("event_id(%d) invalid\n", event_id);
        return -1;
    }
    Log_e("cloudStorage_image ----%d--", event_id);
    return nubra_cs_fetch_image(event_id, picture, size);
}

void nubra_cs_release_image(uint8_t *picture) {
    Log_d("cloud storage release event image %p", static_cast<void *>(picture));
    free(picture);
}

// Counterpart of cloudStorage_image: frees the picture once its result is known. The pointer is
// set to null afterwards, so a second call with the same pointer frees nothing.
int cs_event_picture_result(int, uint8_t **picture, int32_t) {
    if (picture) {
        nubra_cs_release_image(*picture);
        *picture = nullptr;
    }
    return 0;
}

int cs_notify(int channel, ek_cs_notify_msg_type_e type, ek_cs_notify_msg_data *data) {
    printf("channel[%d] cloud storage notify msg type:%d\n", channel, type);
    // Only the upload state message is read as carrying slice results, and both pointers are
    // checked because either may be null.
    if (type == EK_CS_AV_UPLOAD_STATE_MSG && data && data->av_result_info) {
        demo_print_slices(data->av_result_info);
    }
    return 0;
}

// Plays kEventRun line by line on its own thread. Before each line it checks that the device is
// online and that the plan is switched on. If not, it waits and tries again without moving on, so
// no line is lost during an outage.
void cs_event_proc() {
    demo_name_thread("_cs_event_proc");
    printf("%s thread begin!\n", "cs_event_proc");
    g_ended = false;
    size_t line = 0;
    int invalid = 0;
    while (g_run.load()) {
        if (sys_get_online_status() != 1) {
            run_wait_ms(500);
            continue;
        }
        ek_cs_balance_info_s info{};
        if (ek_cs_get_balance_info(ek_cs_chn_e(1), &info, 0) != 0) {
            printf("get cs balance info failed!\n");
            run_wait_ms(2000);
            continue;
        }
        if (info.cs_switch == 0) {
            // Limits the message to one in 52 checks in a row without a plan. The checks are about
            // a second apart, so it appears a little less than once a minute.
            if (++invalid > 51) {
                printf("cs balance is invalid!\n");
                invalid = 0;
            }
            run_wait_ms(1000);
            continue;
        }
        // Ends the run when the lines are used up, even without an end line, and keeps the index
        // inside the table.
        if (line >= sizeof kEventRun / sizeof kEventRun[0]) {
            printf("end of event test script\n");
            break;
        }
        // The index moves on before the command runs, so a reset can set it to 0 and the next pass
        // begins with the first line.
        const script_line_s l = parse_script_line(kEventRun[line++]);
        bool done = false;
        switch (l.cmd) {
            case script_cmd::start:
                printf("event(%d) start\n", l.arg[0]);
                ek_cs_event_start(ek_cs_chn_e(l.arg[1]), l.arg[0]);
                break;
            case script_cmd::stop:
                printf("event(%d) stop\n", l.arg[0]);
                ek_cs_event_stop(ek_cs_chn_e(l.arg[1]), l.arg[0]);
                break;
            case script_cmd::sleep:
                printf("event sleep %d second\n", l.arg[0]);
                // The script counts in seconds: "sleep,5" becomes 5000 ms, or 50 steps that a stop
                // can cut short.
                run_wait_ms(long(l.arg[0]) * 1000);
                break;
            case script_cmd::reset:
                printf("event test reset\n");
                line = 0;
                break;
            case script_cmd::end:
                printf("event test stop\n");
                done = true;
                break;
            default:
                break;
        }
        // The break inside the switch leaves only the switch, so a flag is needed to leave the
        // loop.
        if (done) break;
        sleep_ms(40);
    }
    g_ended = true;
    g_run = false;
    printf("%s thread end!\n", "cs_event_proc");
}

}  // namespace

// Starts the event run, or refuses while one is in progress. A run that has ended by itself can be
// started again.
int cloud_storage_start_event_test() {
    if (g_thread.joinable() && !g_ended.load()) {
        printf("event test is running\n");
        return -1;
    }
    // A finished thread still has to be joined, since assigning to a joinable std::thread ends the
    // program. The join also makes sure that the old thread has done its last write to g_run
    // before it is set to true below.
    if (g_thread.joinable()) g_thread.join();
    g_run = true;
    g_ended = false;
    try {
        g_thread = std::thread(cs_event_proc);
    } catch (...) {
        // No thread exists here, so both flags go back to the idle state; otherwise a run would
        // seem to be in progress.
        g_run = false;
        g_ended = true;
        printf("failed to create the cs_event_proc thread.\n");
        return -1;
    }
    printf("%s success!\n", "cloud_storage_start_event_test");
    return 0;
}

// The flag is cleared before the join, otherwise the thread would play its script to the end
// first. It must not be called from the event thread, which cannot join itself.
void cloud_storage_stop_event_test() {
    g_run = false;
    if (g_thread.joinable()) {
        g_thread.join();
        printf("%s success!\n", "cloud_storage_stop_event_test");
    }
}

// Describes channels 1 and 2 with the same SD format, registers the callbacks, and starts the
// event run after a pause of two seconds that blocks the caller. A negative result can also mean
// that only the event thread failed to start.
int cloud_storage_init() {
    ek_cs_channel_params_s params[2]{};
    for (int i = 0; i < 2; i++) {
        params[i].channel_id = ek_cs_chn_e(i + 1);
        if (ipc_get_av_info(EK_AVT_VIDEO_RES_SD, &params[i].av_fmt) != 0) {
            printf("get av enc format failed\n");
            return -1;
        }
        params[i].u32MaxGopSize = 0x80000;
        params[i].cs_fmt = EK_CS_FORMAT_TS;
        params[i].event_report_opt = CS_EVENT_VIDEO_REQ;
    }
    ek_cs_init_parm_s init{};
    init.channel_num = 2;
    init.ch_params = params;
    init.func_cb.ek_cs_push_stream_start_cb = cloud_storage_stream_start;
    init.func_cb.ek_cs_push_stream_stop_cb = cloud_storage_stream_stop;
    init.func_cb.ek_cs_event_capture_picture_cb = cloudStorage_image;
    init.func_cb.ek_cs_event_picture_result_cb = cs_event_picture_result;
    init.func_cb.ek_cs_notify_cb = cs_notify;
    const int r = ek_cs_init(&init);
    if (r < 0) {
        printf("ek_cs_init error:%d\n", r);
        return r;
    }
    sleep_ms(2000);
    return cloud_storage_start_event_test();
}

int cloud_storage_exit() {
    // The event thread calls into the cloud library, so it is joined before the library is shut
    // down.
    cloud_storage_stop_event_test();
    return ek_cs_exit();
}
