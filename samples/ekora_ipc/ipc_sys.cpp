/* Command line, system start-up and online status of ekora_ipc. */
#include <getopt.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_dm.h"
#include "demo_common.h"
#include "ipc.h"

// Holds the options and the online state that the rest of the program reads. ipc_parse_options has
// to fill the options before sys_init uses the device file path from them. After that the system
// library reports connection changes through two callbacks, which store them in one atomic value
// for the main loop and the event thread to poll.
ipc_options_s g_ipc_opts;

namespace {
constexpr const char *kRegistrationPlaceholder = "ZLYP_SHYAWA_RHYWTN";
// 1 means online, 2 a lost connection and 0 any other offline state. Callers compare with 1, since
// 2 is also non-zero.
std::atomic<uint8_t> g_online{0};
}  // namespace

uint8_t sys_get_online_status() {
    return g_online.load();
}

demo_cmdline ipc_parse_options(int argc, char **argv, ipc_options_s *opts) {
    static const char *const options[] = {
        "-d FILE  the device information file (default ./device_info.json)",
        "-p N     P2P log level, 0 none to 5 verbose (default 3)",
        "-k       keep the system clock (by default it is set to the cloud time once online)",
        "-h       this text", nullptr};
    static const demo_usage_s usage{"-d [device_info_file] -p [p2p log level] -k", options};
    int c;
    // Makes getopt begin at the first argument again, so the function can be called more than once
    // in a process.
    optind = 1;
    opterr = 1;
    while ((c = getopt(argc, argv, "d:p:kh")) != -1) {
        switch (c) {
            case 'd':
                opts->dev_info_path = optarg;
                break;
            case 'p':
                // Text that is not a number gives 0, and the range is not checked here.
                opts->p2p_log_level = atoi(optarg);
                break;
            case 'k':
                opts->keep_clock = true;
                break;
            default:
                return demo_cmdline_other(c, argv, usage);
        }
    }
    return demo_cmdline_rest(argc, argv, usage);
}

void device_online(uint64_t time_ms) {
    Log_d("online time:%lldms", (long long)time_ms);
    g_online = 1;
    demo_set_clock(time_ms, g_ipc_opts.keep_clock);
}

void device_offline(ek_sys_offline_status_type_e status) {
    Log_d("offline %d", status);
    g_online = status == EK_SYS_DISCONNECT_STATUS ? 2 : 0;
}

// Checks the identity first; if that fails, the library is not started and nothing has to be
// undone. The two callbacks are handed over with the start parameters.
int sys_init() {
    int r = demo_identity(g_ipc_opts.dev_info_path, kRegistrationPlaceholder);
    if (r != 0) return r;
    ek_sys_set_log_level(EK_eLOG_DEBUG);
    ek_sys_init_parm_s p;
    demo_sys_parm(&p, "", kIpcDataDir, g_ipc_opts.dev_info_path, device_online, device_offline);
    r = ek_sys_init(&p);
    if (r < 0) Log_e("ek_sys_init error:%d", r);
    g_online = 0;
    return r;
}

int dm_init() {
    ek_dm_init_parm_s p{};
    const int r = ek_dm_init(&p);
    if (r != 0) Log_e("model init failed!");
    return r;
}
