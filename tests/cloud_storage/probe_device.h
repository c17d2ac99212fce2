// What the cloud-storage probes share: the device brought up against the gateway stand-in.
#pragma once

#include <string.h>

#include <string>

#include "ekora/video_sdk/ek_sys.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace ek_probe {

inline void on_online(uint64_t) {}
inline void on_offline(ek_sys_offline_status_type_e) {}

// "<product>/<device>", its secret and a store folder; 0 or the failing call's result.
inline int start_device(const char *client, const char *secret, const char *store_dir) {
    static std::string product, device;
    const std::string c = client;
    product = c.substr(0, c.find('/'));
    device = c.substr(c.find('/') + 1);
    static ek_sys_device_info info{};
    info.product_id = product.c_str();
    info.device_name = device.c_str();
    info.region = "china";
    info.device_key = secret;
    ek_sys_init_parm_s parm{};
    snprintf(parm.sys_store_path, sizeof(parm.sys_store_path), "%s", store_dir);
    parm.device_info = &info;
    parm.ek_sys_online_cb = on_online;
    parm.ek_sys_offline_cb = on_offline;
    ek_sys_set_log_level(EK_eLOG_WARN);
    const int rc = ek_sys_init(&parm);
    if (rc != 0) return rc;
    return nubra_ek_tm_init(3600);
}

}  // namespace ek_probe
