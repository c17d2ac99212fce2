/*
 * Keeps a hold count per thread, and logs and counts waits that start while it is above zero,
 * without stopping them.
 */
#include "utils_wait_check.h"

#include <atomic>

#include "nubra_iot_export_log.h"

namespace {

thread_local unsigned t_holds = 0;
std::atomic<uint64_t> g_violations{0};

}  // namespace

void nubra_wait_hold_enter(void) {
    t_holds++;
}

void nubra_wait_hold_leave(void) {
    // An unmatched leave stays at 0; wrapping below it would make later waits look held.
    if (t_holds > 0) t_holds--;
}

void nubra_wait_check(const char *what, uint32_t ms) {
    if (t_holds == 0) return;
    g_violations.fetch_add(1);
    Log_e_limited("%s waits up to %u ms while this thread holds the MQTT client", what ? what : "a wait",
                  static_cast<unsigned>(ms));
}

uint64_t nubra_wait_violations(void) {
    return g_violations.load();
}
