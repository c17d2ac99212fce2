/*
 * Computes randomized, doubling waits for version reports, subscriptions and firmware fetches.
 * Reports and subscriptions each keep their own counter, while the fetch state belongs to one
 * version at a time and starts over when a recording call names another. Nothing sleeps here:
 * callers pass in the clock and act on the returned milliseconds.
 */
#include "core/ek_ota_retry.h"

#include <stdio.h>
#include <string.h>

// A zero seed is replaced because xorshift would stay at zero forever.
EkOtaRetry::EkOtaRetry(const char *running_version, uint32_t seed) : rng_(seed ? seed : 0x9e3779b9u) {
    snprintf(running_, sizeof(running_), "%s", running_version ? running_version : "");
    version_[0] = '\0';
}

bool EkOtaRetry::is(const char *version) const {
    return version && version_[0] && strcmp(version, version_) == 0;
}

// Another version starts with a clean slate.
void EkOtaRetry::take(const char *version) {
    if (is(version)) return;
    snprintf(version_, sizeof(version_), "%s", version ? version : "");
    failures_ = 0;
    holds_ = 0;
    not_before_ms_ = 0;
    handed_ = false;
}

uint64_t EkOtaRetry::draw(uint64_t first, unsigned doublings, uint64_t cap) {
    uint64_t step = first;
    // Three doublings turn 2000 into 16000, giving a result in 8000..16000; stopping at the cap
    // also prevents overflow.
    for (unsigned i = 0; i < doublings && step < cap; ++i) step *= 2;
    if (step > cap) step = cap;
    // xorshift32: spread, not secrecy.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    const uint64_t half = step / 2;
    return half + rng_ % (step - half + 1);
}

uint64_t EkOtaRetry::report_refused() {
    const uint64_t wait = draw(kFirstMs, refusals_, kReportCapMs);
    if (refusals_ < 32) ++refusals_;
    return wait;
}

uint64_t EkOtaRetry::subscribe_failed() {
    const uint64_t wait = draw(kFirstMs, subscribe_failures_, kReportCapMs);
    if (subscribe_failures_ < 32) ++subscribe_failures_;
    return wait;
}

bool EkOtaRetry::may_fetch(const char *version, uint64_t now_ms) const {
    if (!is(version)) return true;
    return !handed_ && now_ms >= not_before_ms_;
}

uint64_t EkOtaRetry::held_off(const char *version, uint64_t now_ms) {
    take(version);
    // Without a handover only the rest of the fetch back-off counts, 0 once it has passed.
    if (!handed_) return not_before_ms_ > now_ms ? not_before_ms_ - now_ms : 0;
    const uint64_t wait = draw(kFirstMs, holds_, kMd5CapMs);
    if (holds_ < 32) ++holds_;
    return wait;
}

uint64_t EkOtaRetry::failed(const char *version, Failure why, bool progressed, uint64_t now_ms) {
    take(version);
    // A digest mismatch keeps its count even when bytes came, so its waits go on growing.
    if (progressed && why == Failure::kTransfer) failures_ = 0;
    const uint64_t wait = draw(kFirstMs, failures_, why == Failure::kMd5 ? kMd5CapMs : kTransferCapMs);
    if (failures_ < 32) ++failures_;
    not_before_ms_ = now_ms + wait;
    return wait;
}

void EkOtaRetry::handed(const char *version) {
    take(version);
    handed_ = true;
    failures_ = 0;
    holds_ = 0;
}

void EkOtaRetry::install_failed(const char *version, uint64_t now_ms) {
    if (!is(version) || !handed_) return;
    handed_ = false;
    // handed() zeroed failures_, so this wait normally falls in 1000..2000 ms.
    failed(version, Failure::kTransfer, false, now_ms);
}
