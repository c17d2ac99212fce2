// Process-wide state of the camera API that the camera server reads on the engine thread.
#ifndef P2P_CAMERA_STATE_H_
#define P2P_CAMERA_STATE_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "ekora/p2p/camera_p2p.h"

namespace p2p {
namespace camera {

struct Marks {
    std::atomic<bool> on{true};
    std::atomic<size_t> low{131072};
    std::atomic<size_t> warn{409600};
    std::atomic<size_t> high{524288};
};
extern Marks kMarks;

// Automatic mode: 0 undecided, 1 UDP confirmed, 2 TCP chosen.
extern std::atomic<int> kProtocolStatus;

// The callbacks as copied by the init; engine thread only.
extern ipc_p2p_cb_t kCallbacks;

// The sender's queue in front of the live streams (camera_p2p_set_send_queue).
struct SendQueue {
    std::atomic<size_t (*)(void *)> queued{nullptr};
    std::atomic<void (*)(void *)> shed{nullptr};
    std::atomic<void (*)(void *, size_t)> trim{nullptr};
};
extern SendQueue kSendQueue;

p2p_auto_info_t autoInfo();
std::string plainInfo();
std::string lanInfo();
// The server's virtual host.
const char *virtualHost();

// Passes an event to notify_event when set (engine thread).
void raise(ipc_p2p_event_t event, void *data);

}  // namespace camera
}  // namespace p2p

#endif  // P2P_CAMERA_STATE_H_
