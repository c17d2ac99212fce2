/*
 * Computes jittered waits between connection attempts and holds the hook that tells a connection
 * in progress to stop. A NubraBackoff carries the undithered wait from call to call, while
 * nubra_backoff_after derives its wait from a failure count alone.
 */
#include "utils_backoff.h"

#include <atomic>
#include <random>

#include "nubra_iot_import.h"

namespace {

// Both bounds can be drawn.
uint32_t draw(uint32_t lo, uint32_t hi) {
    // One generator per thread, seeded apart: rand() is shared and seeded by the clock.
    thread_local std::minstd_rand gen(static_cast<uint32_t>(HAL_GetTimeMs()) ^
                                      static_cast<uint32_t>(std::random_device{}()));
    return std::uniform_int_distribution<uint32_t>(lo, hi)(gen);
}

// Atomic, so one thread can replace the hook while another asks.
std::atomic<bool (*)(void)> g_aborted{nullptr};

}  // namespace

void nubra_connect_set_abort(bool (*aborted)(void)) {
    g_aborted.store(aborted);
}

bool nubra_connect_aborted(void) {
    bool (*aborted)(void) = g_aborted.load();
    return aborted != nullptr && aborted();
}

uint32_t nubra_backoff_first(NubraBackoff *b) {
    b->nominal_ms = 1000 + 10 * draw(0, 99);
    return b->nominal_ms;
}

uint32_t nubra_backoff_next(NubraBackoff *b) {
    if (b->nominal_ms == 0) return nubra_backoff_first(b);
    const uint64_t doubled = static_cast<uint64_t>(b->nominal_ms) * 2;
    b->nominal_ms = doubled > NUBRA_BACKOFF_CAP_MS ? NUBRA_BACKOFF_CAP_MS : static_cast<uint32_t>(doubled);
    // The stored wait stays unjittered: a nominal 2000 returns 1500 to 2000, and the next doubling
    // starts from 2000.
    return draw(b->nominal_ms - b->nominal_ms / 4, b->nominal_ms);
}

uint32_t nubra_backoff_after(uint32_t first_ms, uint32_t cap_ms, int32_t failures) {
    uint64_t full = first_ms;
    // Stopping at the cap keeps a large failure count from overflowing. With 1000, a cap of 60000
    // and 3 failures, full is 4000 and the draw 2000 to 4000.
    for (int32_t k = 1; k < failures && full < cap_ms; ++k) full *= 2;
    const uint32_t cap = full < cap_ms ? static_cast<uint32_t>(full) : cap_ms;
    return draw(cap / 2, cap);
}
