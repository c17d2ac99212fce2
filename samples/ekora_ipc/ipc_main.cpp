/* Entry of ekora_ipc: start-up and shut-down order. */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/video_sdk/ek_dm.h"
#include "demo_common.h"
#include "ipc.h"

namespace {

// Brings the parts of the camera up in order, waits for the device to come online, starts cloud
// recording and then idles until a signal ends it. The signal handlers only set flags; the main
// loop looks at them about once a second and does the real work. Shutdown runs from the users of a
// part towards the part itself, with the system library last.
volatile sig_atomic_t g_exit = 0;
volatile sig_atomic_t g_exit_signal = 0;
volatile sig_atomic_t g_trigger = 0;

void vIpcExit(int sig) {
    g_exit_signal = sig;
    g_exit = 1;
}

/* MQTT is no work for a signal handler: the main loop sends the notice. */
void trigger_test_msg(int) {
    g_trigger = 1;
}

void send_test_msg() {
    if (sys_get_online_status() != 1) {
        printf("device off line\n");
        return;
    }
    printf("trigger msg send\n");
    ek_msg_send_notice(6, uint64_t(time(nullptr)));
    printf("trigger cs event test\n");
}

int cs_push(int channel, ek_cm_stream_type_e type, void *pack) {
    return ek_cs_push_stream(ek_cs_chn_e(channel), type, pack);
}

}  // namespace

int main(int argc, char **argv) {
    // Zeroed, so SA_RESTART is not set. A signal also cuts sleep short, and the loops below see
    // the flag at once.
    struct sigaction sa {};
    sa.sa_handler = vIpcExit;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = trigger_test_msg;
    sigaction(SIGUSR1, &sa, nullptr);
    // Line buffering keeps the output current even when stdout is a file or a pipe, which would
    // otherwise be buffered in blocks.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int status;
    if (demo_cmdline_ends(ipc_parse_options(argc, argv, &g_ipc_opts), &status)) return status;
    if (!demo_private_dir(kIpcDataDir)) return kDemoExitStartup;
    if (sys_init() < 0) {
        printf("sys_init failed\n");
        return kDemoExitStartup;
    }
    if (dm_init() < 0) {
        ek_sys_exit();
        printf("dm_init failed\n");
        return kDemoExitStartup;
    }
    // Functions left null here are skipped by the sender, so cloud recording can work without the
    // live transport.
    ipc_sink_s sink{};
    if (av_talk_init() == 0) {
        sink.send = ek_avt_send_stream;
        sink.finish = ek_avt_send_finish_stream;
        sink.stats = ek_avt_get_send_stream_status;
        sink.buf = ek_avt_get_send_stream_buf;
    } else {
        printf("no live view, talk-back or downloads: the AV transport did not start\n");
    }
    sink.push = cs_push;
    // Set before the sender thread starts, because that thread reads the sink without any
    // protection against a later change.
    nubra_virtual_ipc_set_sink(sink);
    nubra_virtual_ipc_init();

    /* A signal before the device is online ends the program as well. */
    while (sys_get_online_status() != 1 && !g_exit) {
        printf("wait for device online status...\n");
        if (g_trigger) {
            // Cleared before sending, so a signal that arrives during the send is kept for the
            // next pass.
            g_trigger = 0;
            send_test_msg();
        }
        sleep(1);
    }
    if (!g_exit) cloud_storage_init();
    while (!g_exit) {
        if (g_trigger) {
            g_trigger = 0;
            send_test_msg();
        }
        sleep(1);
    }
    printf("vIpcExit by signal:%d\n", int(g_exit_signal));
    cloud_storage_exit();
    /* The sender stops before the transport it sends into. */
    nubra_virtual_ipc_exit();
    av_talk_exit();
    ek_dm_exit();
    ek_sys_exit();
    printf("ekora_ipc exit\n");
    return kDemoExitOk;
}
