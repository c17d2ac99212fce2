#ifndef EK_AVT_P2P_H_
#define EK_AVT_P2P_H_

// The P2P library's auto-configuration entry points as the SDK reaches them.

#include "ekora/p2p/camera_p2p.h"

// Hands the configuration to the P2P library: 0.
int ek_avt_p2p_set_auto_info(p2p_auto_info_t info, bool valid);
// 1 when the library holds a configuration given as valid, else 0.
int ek_avt_p2p_auto_info_is_valid(void);

#endif  // EK_AVT_P2P_H_
