/* Command line, system start-up, online status and the private folder of ekora_demo. */
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demo.h"
#include "demo_common.h"
#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_dm.h"
#include "ekora/video_sdk/ek_ota.h"

// Handles the command line, the exit signals, the system start and the online status that main
// polls. Options are parsed into g_opts first, because sys_init and the online callback read them
// later. The signal handler and the SDK callbacks do no more than leave flags and set the clock;
// main reacts to them in its one-second loops.
demo_options_s g_opts;

namespace {

constexpr const char *kRegistrationPlaceholder = "XCFK_CIWGHR_YWCEFEC";
constexpr const char *kSynopsis =
    "-c [config_file] -d [device_info_file] -p [p2p log level] -i [netif_name] -a [proxy_addr] -s [p2p "
    "sender "
    "interval] -t -k";

std::atomic<uint8_t> g_online{0};
// volatile sig_atomic_t is the type a signal handler may write portably, so these two are not
// std::atomic like g_online.
volatile sig_atomic_t g_exit = 0;
volatile sig_atomic_t g_exit_signal = 0;
char g_cache_dir[96];

void vIpcExit(int sig) {
    /* Only async-signal-safe work here; main prints the line. */
    g_exit_signal = sig;
    // Set after the signal number, so that once main sees the exit flag demo_exit_signal already
    // has its value.
    g_exit = 1;
}

}  // namespace

// Clears an earlier exit request, so it has to run before anything polls demo_exit_requested; main
// calls it first.
void demo_install_signals() {
    g_exit = 0;
    struct sigaction sa {};
    sa.sa_handler = vIpcExit;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

int demo_exit_signal() {
    return int(g_exit_signal);
}

bool demo_exit_requested() {
    return g_exit != 0;
}
uint8_t sys_get_online_status() {
    return g_online.load();
}

// Splits at the first colon: "proxy:8080" gives host "proxy" and port 8080. The fields are cleared
// before any check, so a bad -a also cancels a good one given earlier.
bool demo_parse_proxy(const char *text, demo_options_s *opts) {
    char kept[32];
    snprintf(kept, sizeof kept, "%s", text ? text : "");
    opts->use_proxy = false;
    opts->proxy_host[0] = '\0';
    opts->proxy_port = 0;
    char *colon = strchr(kept, ':');
    if (!colon || colon == kept) {
        Log_e("proxy address %s is not host:port, no proxy used", kept);
        return false;
    }
    *colon = '\0';
    char *end = nullptr;
    const long port = strtol(colon + 1, &end, 10);
    // Rejects an empty port, trailing characters as in "80x", and numbers out of range; strtol
    // caps an overflowing number at the limit of long, which fails the upper bound too.
    if (end == colon + 1 || *end != '\0' || port < 1 || port > 65535) {
        Log_e("proxy port of %s:%s is invalid, no proxy used", kept, colon + 1);
        return false;
    }
    snprintf(opts->proxy_host, sizeof opts->proxy_host, "%s", kept);
    opts->proxy_port = uint32_t(port);
    opts->use_proxy = true;
    return true;
}

// The text options keep pointers into argv, not copies, so argv must outlive opts.
demo_cmdline demo_parse_options(int argc, char **argv, demo_options_s *opts) {
    static const char *const options[] = {
        "-c FILE  the INI file of the channels and their media files (default "
        "./demo_media/demo_media_cfg.ini)",
        "-d FILE  the device information file (default ./device_info.json)",
        "-p N     P2P log level, 0 none to 5 verbose (default 3)",
        "-i NAME  network interface (accepted, not used)",
        "-a HOST:PORT  proxy for the P2P connections",
        "-s MS    P2P sender interval (default 10)",
        "-x N     thread priority of the P2P engine with -a",
        "-t       accepted, not used",
        "-k       keep the system clock (by default it is set to the cloud time once online)",
        "-r       print a line per frame handed to cloud recording, with its timestamp and result",
        "-h       this text",
        nullptr};
    static const demo_usage_s usage{kSynopsis, options};
    int c;
    // getopt keeps its position in a global; resetting it lets the function parse another argument
    // list from the start.
    optind = 1;
    opterr = 1;
    while ((c = getopt(argc, argv, "c:d:p:i:a:s:x:tkrh")) != -1) {
        switch (c) {
            case 'c':
                opts->config_path = optarg;
                break;
            case 'd':
                opts->dev_info_path = optarg;
                break;
            case 'p':
                opts->p2p_log_level = atoi(optarg);
                break;
            case 'i':
                opts->netif = optarg;
                break;
            case 'a':
                // The result is ignored on purpose of the flow: a bad proxy text is logged and
                // parsing goes on with use_proxy false.
                demo_parse_proxy(optarg, opts);
                break;
            case 's':
                opts->sender_interval_ms = uint32_t(atoi(optarg));
                break;
            case 'x':
                opts->thread_priority = atoi(optarg);
                break;
            case 't':
                opts->t_flag = true;
                break;
            case 'k':
                opts->keep_clock = true;
                break;
            case 'r':
                opts->trace_pushes = true;
                break;
            default:
                return demo_cmdline_other(c, argv, usage);
        }
    }
    return demo_cmdline_rest(argc, argv, usage);
}

void device_online(uint64_t time_ms) {
    Log_d("online time:%lldms", (long long)time_ms);
    // The clock step comes before the flag, since main starts cloud storage as soon as it reads 1.
    demo_set_clock(time_ms, g_opts.keep_clock);
    g_online = 1;
}

void device_offline(ek_sys_offline_status_type_e status) {
    Log_d("offline %d", status);
    // Both 0 and 2 keep main's start-up loop waiting, as it tests for exactly 1.
    g_online = status == EK_SYS_DISCONNECT_STATUS ? 2 : 0;
}

// Needs g_opts filled in and kDemoDataDir created, both done by main beforehand. If demo_identity
// fails, its code is returned and the SDK is not started.
int sys_init() {
    int r = demo_identity(g_opts.dev_info_path, kRegistrationPlaceholder);
    if (r != 0) return r;
    ek_sys_set_log_level(EK_eLOG_DEBUG);
    snprintf(g_cache_dir, sizeof g_cache_dir, "%s/video_cache", kDemoDataDir);
    demo_private_dir(g_cache_dir);
    ek_sys_init_parm_s p;
    demo_sys_parm(&p, g_cache_dir, kDemoDataDir, g_opts.dev_info_path, device_online, device_offline);
    // Set after demo_sys_parm has worked on the struct and before ek_sys_init receives it.
    p.p2p_use_proxy = g_opts.use_proxy ? 1 : 0;
    r = ek_sys_init(&p);
    if (r < 0) Log_e("ek_sys_init error:%d", r);
    g_online = 0;
    return r;
}
