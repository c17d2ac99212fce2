/*
 * Passes the auto-configuration calls straight to the camera library, keeping no state.
 */
#include "core/ek_avt_p2p.h"

int ek_avt_p2p_set_auto_info(p2p_auto_info_t info, bool valid) {
    return camera_p2p_set_auto_info(info, valid);
}

int ek_avt_p2p_auto_info_is_valid(void) {
    return camera_p2p_auto_info_is_valid();
}
