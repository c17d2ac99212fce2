/* Entry of ekora_demo: the order in which the SDK's parts start and stop. */
#include <unistd.h>

#include <cstdio>

#include "demo.h"
#include "ekora/video_sdk/ek_dm.h"
#include "ekora/video_sdk/ek_ota.h"

int main(int argc, char **argv) {
    demo_install_signals();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    demo_parse_options(argc, argv, &g_opts);
    if (ek_config_init(g_opts.config_path) != 0) return -1;
    if (!demo_private_dir(kDemoDataDir)) return -1;

    sys_init();
    dm_init();
    av_talk_init();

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
    return 0;
}
