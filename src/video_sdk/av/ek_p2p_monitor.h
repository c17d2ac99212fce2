#ifndef EK_P2P_MONITOR_H_
#define EK_P2P_MONITOR_H_

// The thread "p2p_monitor": restarts the whole P2P library when the MQTT connection came
// back while no viewer watches, when the device has been offline for a while, or when a
// P2P failure event asked for it.

#include "ek_av.h"

extern "C" {

typedef int (*ek_p2p_restart_fn)(void);

/* -1 for a NULL record or function, the thread's creation result when it fails, else 0. */
int ek_p2p_monitor_init(p2p_keep_alive_s *keep_alive, local_net_info_s *net_info, ek_p2p_restart_fn restart);
/* Stops the thread: waits up to 30 × 500 ms, then destroys it. 0. */
int ek_p2p_monitor_deinit(void);
void ek_avt_zelp_set_restart_flag(int flag);
/* The restart flag as the next round will read it. */
int ek_avt_zelp_get_restart_flag(void);

/* Rounds in a row without a data-template client after which the library restarts. */
#define EK_P2P_MONITOR_OFFLINE_ROUNDS 30
#define EK_P2P_MONITOR_ROUND_MS 500

}  // extern "C"

#endif  // EK_P2P_MONITOR_H_
