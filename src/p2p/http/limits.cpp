/*
 * Keeps the process-wide limits, built with their defaults on first use, and a monotonic clock for
 * time-outs.
 */
#include "http/limits.h"

#include <chrono>

namespace p2p {
namespace http {

Limits &limits() {
    static Limits l;
    return l;
}

uint64_t steadyMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace http
}  // namespace p2p
