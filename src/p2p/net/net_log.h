// The net layer's chatty lines ("[NET]...") appear only while the "net" tag is on.
#ifndef P2P_NET_NET_LOG_H_
#define P2P_NET_NET_LOG_H_

#include "core/logger.h"

#define P2P_NET_DEBUG(...)                                                   \
    do {                                                                     \
        if (::p2p::logger::canLog("net")) ::p2p::logger::debug(__VA_ARGS__); \
    } while (0)

#endif  // P2P_NET_NET_LOG_H_
