// The net layer's chatty lines ("[NET]...") appear only while the "net" tag is on.
#ifndef P2P_NET_NET_LOG_H_
#define P2P_NET_NET_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logger.h"
#include "core/utils.h"

#define P2P_NET_DEBUG(...)                                                   \
    do {                                                                     \
        if (::p2p::logger::canLog("net")) ::p2p::logger::debug(__VA_ARGS__); \
    } while (0)

// A "[NET]" line at its own level, only while the tag is on.
#define P2P_NET_LOG(level, ...)                                              \
    do {                                                                     \
        if (::p2p::logger::canLog("net")) ::p2p::logger::level(__VA_ARGS__); \
    } while (0)

// A net line that a datagram from anyone can cause: behind the tag, and one a second.
#define P2P_NET_LIMITED(...)                                                   \
    do {                                                                       \
        if (::p2p::logger::canLog("net")) P2P_LOG_LIMITED(debug, __VA_ARGS__); \
    } while (0)

namespace p2p {
namespace net {

// The first bytes of a datagram in hex, enough to tell its kind; a whole one from anyone
// would fill the log.
inline std::string hexHead(const uint8_t *data, size_t length, size_t shown = 32) {
    if (!data) return std::string();
    std::string out = conv::toHex(data, length < shown ? length : shown);
    if (length > shown) out += "...(" + std::to_string(length) + " bytes)";
    return out;
}

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_NET_LOG_H_
