#ifndef EK_AVT_P2P_H_
#define EK_AVT_P2P_H_

// The P2P library's auto-configuration entry points as the SDK reaches them. The video SDK is
// not bound to the P2P library's camera API yet: until it is, both calls answer
// EK_AVT_P2P_NOT_AVAILABLE and nothing is applied.

#include <stdint.h>

// The server-pushed P2P configuration, as the P2P library keeps it.
typedef struct {
    int mtu;              // 0: none
    int protocol;         // 0 UDP, 1 TCP, 2 automatic
    int check_mtu_block;  // 0 off, 1 on
    uint8_t zelp_valid;
} p2p_auto_info_t;

#define EK_AVT_P2P_NOT_AVAILABLE (-1)

// Hands the configuration to the P2P library: 0, or EK_AVT_P2P_NOT_AVAILABLE.
int ek_avt_p2p_set_auto_info(p2p_auto_info_t info, bool valid);
// 1 when the library holds a configuration given as valid, 0 when not, or
// EK_AVT_P2P_NOT_AVAILABLE.
int ek_avt_p2p_auto_info_is_valid(void);

#endif  // EK_AVT_P2P_H_
