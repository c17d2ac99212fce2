// The connection core's shared records that exist before it runs: the device identity filled
// by the system API and the application's system record.
#include <atomic>

#include "ekora/video_sdk/ek_dm_core.h"

namespace {
DeviceInfo sg_devInfo{};
std::atomic<ek_sys_init_parm_s *> sg_sys_parm{nullptr};
}  // namespace

extern "C" {

DeviceInfo *nubra_ek_dm_get_DeviceInfo2(void) {
    return &sg_devInfo;
}

void nubra_ek_dm_set_sys_callback(ek_sys_init_parm_s *parm) {
    sg_sys_parm.store(parm);
}

ek_sys_init_parm_s *nubra_ek_dm_get_sys_callback(void) {
    return sg_sys_parm.load();
}

// No MQTT client runs until the connection core is started.
int nubra_ek_mqtt_disconnect(void) {
    return 0;
}

}  // extern "C"
