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
#include "ipc.h"

ipc_options_s g_ipc_opts;

namespace {
constexpr const char *kRegistrationPlaceholder = "ZLYP_SHYAWA_RHYWTN";
std::atomic<uint8_t> g_online{0};
}  // namespace

uint8_t sys_get_online_status() {
    return g_online.load();
}

bool ipc_private_dir(const char *path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        Log_e("can not create %s", path);
        return false;
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        Log_e("%s is not a folder of ours", path);
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(path, 0700) != 0) return false;
    return true;
}

bool ipc_parse_options(int argc, char **argv, ipc_options_s *opts) {
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "d:p:")) != -1) {
        switch (c) {
            case 'd':
                opts->dev_info_path = optarg;
                break;
            case 'p':
                opts->p2p_log_level = atoi(optarg);
                break;
            default:
                printf("usage:\n%s\n", "./ekora_demo -d [device_info_file] -p [p2p log level]");
                return false;
        }
    }
    return true;
}

void device_online(uint64_t time_ms) {
    Log_d("online time:%lldms", (long long)time_ms);
    g_online = 1;
    if (time_ms > 0) {
        struct timeval tv {};
        tv.tv_sec = time_t(time_ms / 1000);
        tv.tv_usec = suseconds_t((time_ms % 1000) * 1000);
        if (settimeofday(&tv, nullptr) != 0) Log_w("update local time failed");
    }
}

void device_offline(ek_sys_offline_status_type_e status) {
    Log_d("offline %d", status);
    g_online = status == EK_SYS_DISCONNECT_STATUS ? 2 : 0;
}

int sys_init() {
    DeviceInfo info{};
    int r = HAL_GetDevInfoFromFile(g_ipc_opts.dev_info_path, &info);
    if (r != 0) {
        Log_e("read device information faile");
        return r;
    }
    if (strcmp(info.device_secret, kRegistrationPlaceholder) != 0) {
        Log_i("dev psk exist");
    } else {
        Log_d("dev psk not exist!");
        ek_sys_device_info reg{};
        reg.product_id = info.product_id;
        reg.device_name = info.device_name;
        reg.product_secret = info.product_secret;
        char psk[64] = {0};
        r = ek_sys_dyn_reg_device(&reg, psk, sizeof psk);
        if (r < 0) {
            Log_e("dynamic register dev fail:%d", r);
            return r;
        }
        snprintf(info.device_secret, sizeof info.device_secret, "%.*s", int(sizeof psk), psk);
        memset(psk, 0, sizeof psk);
        r = HAL_SetDevInfoFile(g_ipc_opts.dev_info_path);
        if (r == 0) r = HAL_SetDevInfo(&info);
        if (r != 0) {
            Log_e("devices info save fail");
            return r;
        }
        Log_i("dynamic register success, productID: %s, devName: %s", info.product_id, info.device_name);
    }
    ek_sys_set_log_level(EK_eLOG_DEBUG);
    ek_sys_init_parm_s p{};
    snprintf(p.sys_store_path, sizeof p.sys_store_path, "%s", kIpcDataDir);
    p.dev_info_path = const_cast<char *>(g_ipc_opts.dev_info_path);
    p.command_timeout = 10000;
    p.keep_alive_ms = 60000;
    p.auto_connect_enable = 1;
    p.max_channel_num = 3;
    p.ek_sys_online_cb = device_online;
    p.ek_sys_offline_cb = device_offline;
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
