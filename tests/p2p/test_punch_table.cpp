// The NAT-type choices of the punch states, and which of two crossing active
// attempts turns passive, including two peers that share one relay.
#include <gtest/gtest.h>

#include <vector>

#include "net/peer.h"
#include "net/punch_message.h"
#include "net/punch_table.h"
#include "net_test_support.h"

using namespace p2p::net;
using namespace p2p::net::punch;
using p2p_test::addr;

TEST(P2pPunchTable, ActiveAndPassiveSidesAgreeOnThePlan) {
    struct Case {
        uint8_t active, passive;
        State activeNext;  // after the passive side's inform
        Step passiveStep;  // what the passive side waits for, and where it goes
    };
    const std::vector<Case> cases = {
        // The port-restricted side probes a waiting symmetric peer.
        {PortRestrictedCone, Symmetric, ProbeState, {WaitState, kProbe}},
        // A full cone side asks a symmetric peer to reflect.
        {FullCone, Symmetric, ReflectState, {SynState, kReflect}},
        // Two symmetric sides both queue for a bet.
        {Symmetric, Symmetric, BetWaitState, {BetWaitState, kWait}},
        // Easy pairs go straight to the handshake.
        {FullCone, FullCone, SynState, {EchoState, kSyn}},
        {RestrictedCone, PortRestrictedCone, SynState, {EchoState, kSyn}},
        {Unknown, Symmetric, ReflectState, {SynState, kReflect}},
        // Dynamic mappings predict.
        {Dynamic, PortRestrictedCone, PredictState, {ReflectState, kInform}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strNatType(c.active)) + " -> " + strNatType(c.passive));
        EXPECT_EQ(initDestination(c.active, c.passive), c.activeNext);
        const Step s = informDestination(c.passive, c.active);
        EXPECT_EQ(s.state, c.passiveStep.state);
        EXPECT_EQ(s.expect, c.passiveStep.expect);
    }
    // A passive port-restricted side facing a symmetric peer waits for its wait message.
    EXPECT_EQ(informDestination(PortRestrictedCone, Symmetric).state, ProbeState);
    EXPECT_EQ(informDestination(PortRestrictedCone, Symmetric).expect, kWait);
    EXPECT_EQ(awakeDestination(Dynamic, Symmetric), PredictState);
    EXPECT_EQ(awakeDestination(Dynamic, FullCone), InfromState);
    EXPECT_EQ(awakeDestination(Symmetric, Symmetric), InfromState);
    EXPECT_EQ(natClass(200), natClass(Unknown));
    EXPECT_STREQ(stateName(InfromState), "InfromState");
    EXPECT_STREQ(stateName(ProbeState), "ProbeState");
    EXPECT_EQ(stateName(19), nullptr);
}

TEST(P2pPunchTable, ExactlyOneOfTwoCrossingAttemptsTurnsPassive) {
    auto side = [](const char *address, const char *agent, const char *outer) {
        Character c;
        c.address = addr(address);
        c.agent = addr(agent);
        c.outer = addr(outer);
        return c;
    };
    struct Case {
        const char *what;
        Character a, b;
    };
    const std::vector<Case> cases = {
        {"different relays", side("11.0.0.11:4000", "11.0.0.1:3478", "11.0.0.11:4000"),
         side("11.0.0.12:5000", "11.0.0.2:3478", "11.0.0.12:5000")},
        {"one relay, own addresses differ", side("11.0.0.12:5000", "11.0.0.1:3478", "11.0.0.12:5000"),
         side("11.0.0.11:4000", "11.0.0.1:3478", "11.0.0.11:4000")},
        // The relayed path: both characters are the relay's address itself.
        {"one relay, relayed path", side("11.0.0.1:3478", "11.0.0.1:3478", "11.0.0.11:4000"),
         side("11.0.0.1:3478", "11.0.0.1:3478", "11.0.0.12:5000")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each side decides alone; the two decisions must differ.
        EXPECT_NE(yieldsTo(c.a, c.b), yieldsTo(c.b, c.a));
    }
}
