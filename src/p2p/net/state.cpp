#include "net/state.h"

namespace p2p {
namespace net {

thread_local std::array<uint64_t, 16> kStat{};
thread_local std::set<Bus *> kWaitBuses;

}  // namespace net
}  // namespace p2p
