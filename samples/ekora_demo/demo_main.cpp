/* Entry of ekora_demo: the order in which the SDK's parts start and stop. */
#include <unistd.h>

#include <cstdio>

#include "demo.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_dm.h"
#include "ekora/video_sdk/ek_ota.h"

int main(int argc, char **argv) {
    demo_install_signals();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int status;
    if (demo_cmdline_ends(demo_parse_options(argc, argv, &g_opts), &status)) return status;
    if (ek_config_init(g_opts.config_path) != 0) return kDemoExitStartup;
    if (!demo_private_dir(kDemoDataDir)) return kDemoExitStartup;

    /* Without the system or the device model the device never comes online: waiting for it
     * would wait for ever. */
    if (sys_init() < 0) {
        printf("sys_init failed\n");
        ek_config_exit();
        return kDemoExitStartup;
    }
    if (dm_init() < 0) {
        ek_sys_exit();
        ek_config_exit();
        printf("dm_init failed\n");
        return kDemoExitStartup;
    }
    if (av_talk_init() != 0) Log_w("no live view, talk-back or downloads: the AV transport did not start");

    /* A signal before the device is online ends the program as well. */
    while (sys_get_online_status() != 1 && !demo_exit_requested()) sleep(1);
    if (!demo_exit_requested()) {
        upgrade_init();
        if (sys_get_online_status() == 1) cloud_storage_init();
    }
    while (!demo_exit_requested()) sleep(1);
    printf("vIpcExit by signal:%d\n", demo_exit_signal());

    ek_ota_exit();
    cloud_storage_exit();
    av_talk_exit();
    ek_dm_exit();
    ek_sys_exit();
    ek_config_exit();
    printf("ekora_demo exit\n");
    return kDemoExitOk;
}
