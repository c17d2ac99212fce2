#ifndef EK_AVT_P2P_API_H_
#define EK_AVT_P2P_API_H_

// The raw P2P API's side of the P2P library's callback table.

#include <cstddef>

#include "ek_av_p2p.h"
#include "ekora/p2p/camera_p2p.h"

extern "C" {

// The application's next piece of the stream; an empty record without a send-get callback.
data_frame_t ek_zelp_get_video(void *handle);
// The application's reply to a command; an empty reply without a command callback.
data_frame_t ek_zelp_handle_command(const char *command, size_t length, const char *peer);
// The library's events as the application sees them (some also ask for a restart).
void ek_zelp_p2p_notify(ipc_p2p_event_t event, void *handle);

// The table handed to the P2P library (tests).
const ipc_p2p_cb_t *ek_avt_p2p_get_cb_table(void);

}  // extern "C"

#endif  // EK_AVT_P2P_API_H_
