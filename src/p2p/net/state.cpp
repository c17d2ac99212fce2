/*
 * Defines the net layer's per-thread state, so each thread starts with its own empty copy.
 */
#include "net/state.h"

namespace p2p {
namespace net {

thread_local std::array<uint64_t, 16> kStat{};
thread_local std::set<Bus *> kWaitBuses;
thread_local std::map<std::string, uint32_t> kTokens;
thread_local Peer *kMyself = nullptr;
thread_local Socket *kMaster = nullptr;

}  // namespace net
}  // namespace p2p
