// What a remote peer may make the HTTP servers of the library hold: connections, time,
// bytes. Process-wide settings, read by every engine thread as it goes.
#ifndef P2P_HTTP_LIMITS_H_
#define P2P_HTTP_LIMITS_H_

#include <atomic>
#include <cstdint>

namespace p2p {
namespace http {

struct Limits {
    // Connections the TCP listener holds; beyond it the one that moved least goes, or the new one.
    std::atomic<uint32_t> maxConnections{kDefaultMaxConnections};
    // Connections of one source address; beyond it that host's least moving one goes.
    std::atomic<uint32_t> maxPerHost{kDefaultMaxPerHost};
    // Time from the start of a request to the end of its head.
    std::atomic<uint32_t> headTimeoutMs{kDefaultHeadTimeoutMs};
    // A connection without a request, or a request body without a byte, for this long ends.
    std::atomic<uint32_t> idleTimeoutMs{kDefaultIdleTimeoutMs};
    // A request body past this is refused (413) unless its route streams it.
    std::atomic<uint32_t> maxBody{kDefaultMaxBody};
    // Bytes read ahead of a request whose answer is still open (pipelining), and bytes of
    // answers waiting for a peer that does not read them.
    std::atomic<uint32_t> maxHeld{kDefaultMaxHeld};
    // How long the listener stops accepting when the process runs out of descriptors.
    std::atomic<uint32_t> acceptPauseMs{kDefaultAcceptPauseMs};
    // Channels one peer may have open on its reliable-UDP connection.
    std::atomic<uint32_t> maxChannels{kDefaultMaxChannels};
    // Whether a P2P viewer asking for the cipher off ("_crypto=off") is refused.
    std::atomic<bool> refuseCryptoOff{false};

    static constexpr uint32_t kDefaultMaxConnections = 64;
    static constexpr uint32_t kDefaultMaxPerHost = 16;
    static constexpr uint32_t kDefaultHeadTimeoutMs = 10000;
    static constexpr uint32_t kDefaultIdleTimeoutMs = 60000;
    static constexpr uint32_t kDefaultMaxBody = 1 << 20;
    static constexpr uint32_t kDefaultMaxHeld = 64 << 10;
    static constexpr uint32_t kDefaultAcceptPauseMs = 1000;
    static constexpr uint32_t kDefaultMaxChannels = 32;
};

Limits &limits();

// A clock for time-outs: milliseconds that only go forward.
uint64_t steadyMs();

}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_LIMITS_H_
