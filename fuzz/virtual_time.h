// Virtual time for fuzz targets on the engine loop: every pending timer fires at once, as if
// its time had come, so retransmissions, pacing and time-outs run without waiting for them.
#pragma once

#include <event2/event.h>

#include <vector>

namespace fuzz_time {

// Fires every timer now pending on `base` once, then runs what became ready.
inline void advance(event_base *base) {
    std::vector<event *> all;
    // The walk holds the loop's lock: what is pending is asked after it.
    event_base_foreach_event(
        base,
        [](const event_base *, const event *ev, void *arg) {
            static_cast<std::vector<event *> *>(arg)->push_back(const_cast<event *>(ev));
            return 0;
        },
        &all);
    // A callback may free events activated after it: libevent takes them off the active queue.
    for (event *ev : all)
        if (event_pending(ev, EV_TIMEOUT, nullptr)) event_active(ev, EV_TIMEOUT, 0);
    event_base_loop(base, EVLOOP_NONBLOCK);
}

// Runs what is ready now, without firing timers.
inline void settle(event_base *base) {
    event_base_loop(base, EVLOOP_NONBLOCK);
}

}  // namespace fuzz_time
