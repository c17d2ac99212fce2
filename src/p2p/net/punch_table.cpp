/*
 * Answers the punch state machine's table questions. The two raw NAT types are first folded into
 * classes 0 to 4, and the pair of classes then picks a cell, own class as row and the peer's as
 * column. The tie-break for crossing attempts uses addresses instead. Nothing here keeps state, so
 * both sides can work out matching answers from the same data.
 */
#include "net/punch_table.h"

#include "net/peer.h"
#include "net/punch_message.h"

namespace p2p {
namespace net {
namespace punch {

namespace {

// Indexed by the State value, so the order must follow the enum.
constexpr const char *kNames[kStateCount] = {"InitState",    "AwakeState",     "InfromState",  "ReflectState",
                                             "AttackState",  "CollisionState", "PredictState", "BlindState",
                                             "BetState",     "SynState",       "EchoState",    "TEchoState",
                                             "ConfirmState", "TConfirmState",  "AckedState",   "TAckedState",
                                             "WaitState",    "BetWaitState",   "ProbeState"};

// Unknown, Blocked, FullCone, RestrictedCone, PortRestrictedCone, Dynamic, Symmetric.
constexpr int kIndex[7] = {1, 1, 0, 1, 2, 3, 4};

// Row: own class, column: the peer's.
constexpr State kDestState[5][5] = {
    {SynState, SynState, SynState, ReflectState, ReflectState},
    {SynState, SynState, SynState, ReflectState, ReflectState},
    {SynState, SynState, SynState, ReflectState, ProbeState},
    {SynState, SynState, PredictState, PredictState, PredictState},
    {SynState, SynState, WaitState, WaitState, BetWaitState},
};

constexpr Step kE{EchoState, kSyn};
// Own Symmetric (class 4) against PortRestrictedCone (class 2) gives WaitState on kProbe.
constexpr Step kInformDest[5][5] = {
    {kE, kE, kE, kE, kE},
    {kE, kE, kE, kE, kE},
    {kE, kE, kE, {ReflectState, kInform}, {ProbeState, kWait}},
    {{SynState, kReflect}, {SynState, kReflect}, {PredictState, 0}, {PredictState, 0}, {PredictState, 0}},
    {{SynState, kReflect},
     {SynState, kReflect},
     {WaitState, kProbe},
     {WaitState, kInform},
     {BetWaitState, kWait}},
};

// Needs only operator<; 0 means neither address sorts before the other.
int order(const Address &a, const Address &b) {
    if (a < b) return -1;
    if (b < a) return 1;
    return 0;
}

}  // namespace

const char *stateName(int state) {
    return state >= 0 && state < kStateCount ? kNames[state] : nullptr;
}

// Type 6 gives class 4; type 9 is out of range, reads entry 0 and gives class 1.
int natClass(uint8_t type) {
    return kIndex[type < 7 ? type : 0];
}

State initDestination(uint8_t mine, uint8_t his) {
    return kDestState[natClass(mine)][natClass(his)];
}

Step informDestination(uint8_t mine, uint8_t his) {
    return kInformDest[natClass(mine)][natClass(his)];
}

// Compares raw types, not classes: Dynamic against Symmetric skips InfromState, Dynamic against
// FullCone does not.
State awakeDestination(uint8_t mine, uint8_t his) {
    const bool hard = his == PortRestrictedCone || his == Dynamic || his == Symmetric;
    if (mine == Dynamic && hard) return PredictState;
    return InfromState;
}

// Swapping the arguments never yields true twice, so at most one side gives way.
bool yieldsTo(const Character &local, const Character &remote) {
    int o = order(local.agent, remote.agent);
    if (o == 0) o = order(local.address, remote.address);
    // One relay for both and the relay's own address as the path: only the
    // sides' outer addresses still tell them apart.
    if (o == 0) o = order(local.outer, remote.outer);
    return o < 0;
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
