// A stand-in for the P2P library's camera API, linked into the AV transport tests instead of
// the library: it keeps the callback table and init parameters it was given, so a test can
// play the library's part (open sessions, fetch, stop, deliver talk-back, raise events)
// one call at a time, and it answers the other calls as the test sets up.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ekora/p2p/camera_p2p.h"

namespace fake_p2p {

struct Feedback {
    std::string peer;
    std::string body;
    unsigned long timeout_us;
    size_t reply_capacity;
};

struct State {
    ipc_p2p_cb_t cb{};
    ipc_p2p_init_params_t params{};
    std::string product_id, device_name, device_secret;
    bool running = false;
    int init_calls = 0, destroy_calls = 0;
    int init_result = 0;       // what camera_p2p_init answers
    int watermark_result = 0;  // what camera_p2p_set_buf_watermark answers
    size_t marks[3] = {};
    int watermark_calls = 0;
    int feedback_result = 0;  // what camera_send_feedback_sync answers
    std::string feedback_reply;
    std::vector<Feedback> feedbacks;
    std::vector<void *> send_buf_queries;
    const char *zelp_info = nullptr;
    std::vector<std::pair<std::string, int>> lan_infos;  // set_zelp_local_info calls
    camera_p2p_host_fn host_hook = nullptr;
    ipc_p2p_send_queue_t send_queue{};  // as the SDK set it
    std::string learned_host;           // what the hook gave for the P2P module at the last init
};

// The state, under its lock (taken by the camera calls too).
State &state();
std::mutex &lock();
void reset();

}  // namespace fake_p2p
