// Until the SDK is bound to the P2P library's camera API there is no library to configure:
// say so rather than pretend the configuration took effect.
#include "core/ek_avt_p2p.h"

#include "ekora/device_cloud/nubra_iot_export_log.h"

int ek_avt_p2p_set_auto_info(p2p_auto_info_t info, bool valid) {
    Log_w("p2p library not available: auto config mtu %d protocol %d check %d valid %d not applied", info.mtu,
          info.protocol, info.check_mtu_block, valid ? 1 : 0);
    return EK_AVT_P2P_NOT_AVAILABLE;
}

int ek_avt_p2p_auto_info_is_valid(void) {
    return EK_AVT_P2P_NOT_AVAILABLE;
}
