// Thread-local state of the net layer that the sockets and buses touch. The net
// module resets it when it starts and stops; until then it is simply zero/empty.
#ifndef P2P_NET_STATE_H_
#define P2P_NET_STATE_H_

#include <array>
#include <cstdint>
#include <set>

namespace p2p {
namespace net {

class Bus;

// Net statistics, sixteen slots; slot 0 counts bytes received on reliable-UDP buses.
enum StatSlot { kStatTrelBytes = 0 };
extern thread_local std::array<uint64_t, 16> kStat;

// Every live wait bus of the thread; a new registration on a wait bus's route deletes it.
extern thread_local std::set<Bus *> kWaitBuses;

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_STATE_H_
