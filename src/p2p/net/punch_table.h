// The choices of the punch state machine that depend only on the two sides'
// NAT types, and which of two crossing active attempts gives way.
#ifndef P2P_NET_PUNCH_TABLE_H_
#define P2P_NET_PUNCH_TABLE_H_

#include <cstdint>

#include "net/address.h"

namespace p2p {
namespace net {

struct Character;

namespace punch {

enum State : int {
    InitState = 0,
    AwakeState = 1,
    InfromState = 2,
    ReflectState = 3,
    AttackState = 4,
    CollisionState = 5,
    PredictState = 6,
    BlindState = 7,
    BetState = 8,
    SynState = 9,
    EchoState = 10,
    TEchoState = 11,
    ConfirmState = 12,
    TConfirmState = 13,
    AckedState = 14,
    TAckedState = 15,
    WaitState = 16,
    BetWaitState = 17,
    ProbeState = 18,
};
constexpr int kStateCount = 19;

// The class name of a state; null for an unknown value.
const char *stateName(int state);

// The NAT class (0 to 4) of a NatType_ value; unknown values count as Unknown.
int natClass(uint8_t type);

// The active side's next state once the peer's inform arrived.
State initDestination(uint8_t mine, uint8_t his);

// The passive side's next state from its inform state, and the message type
// that moves it there (0: none, it goes on at once).
struct Step {
    State state;
    uint16_t expect;
};
Step informDestination(uint8_t mine, uint8_t his);

// The passive side's first state after the peer's initial request.
State awakeDestination(uint8_t mine, uint8_t his);

// Two active attempts crossed: true when the local side is the one to turn
// passive. Agents decide first, then the sides' own addresses, then their
// outer addresses, so that two peers behind one relay still settle it.
bool yieldsTo(const Character &local, const Character &remote);

}  // namespace punch
}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_PUNCH_TABLE_H_
