// Thread-local state of the net layer that the sockets and buses touch. The net
// module resets it when it starts and stops; until then it is simply zero/empty.
#ifndef P2P_NET_STATE_H_
#define P2P_NET_STATE_H_

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace p2p {
namespace net {

class Bus;
class Peer;
class Socket;

// Net statistics, sixteen slots: bytes received on reliable-UDP (0), relay (1)
// and direct or forward (2) buses.
enum StatSlot { kStatTrelBytes = 0, kStatRelayBytes = 1, kStatDirectBytes = 2 };
extern thread_local std::array<uint64_t, 16> kStat;

// Every live wait bus of the thread; a new registration on a wait bus's route deletes it.
extern thread_local std::set<Bus *> kWaitBuses;

// The device itself and its master socket; set while the net module runs.
extern thread_local Peer *kMyself;
extern thread_local Socket *kMaster;

// Peer name -> the token of the connection's current handshake.
extern thread_local std::map<std::string, uint32_t> kTokens;

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_STATE_H_
