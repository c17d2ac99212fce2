// Writes the seeds of fuzz_p2p_punching with the library's own encoders: a viewer's punch
// messages (every attribute its first messages carry) behind the bus headers it puts in
// front, as they reach the device straight from the viewer or through the relay (which
// takes the device's outer address off a forward header). One seed per pair of NAT types:
// the viewer opens, then answers with every message type a state waits for.
//
// usage: punching_seeds OUT_DIR
#include <event2/buffer.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/peer.h"
#include "net/punch_message.h"
#include "punching_addresses.h"

using namespace p2p::net;

namespace {

Address address(const char *text) {
    Address a;
    a.parseFrom(text);
    return a;
}

Character character(const char *at, int8_t level, uint8_t nat, const char *agent, const char *outer) {
    Character c;
    c.address = address(at);
    c.level = level;
    c.nat = nat;
    c.agent = address(agent);
    c.outer = address(outer);
    return c;
}

std::string message(uint16_t type, bool full, const Character &viewer, const Character &device) {
    punch::Message m;
    m.type = type;
    if (full) {
        m.hasToken = true;
        m.token = 0x5eed1234;
        m.hasNat = true;
        m.senderNat = viewer.nat;
        m.receiverNat = device.nat;
        m.hasAim = m.hasLevel = m.hasAgent = m.hasOuter = m.hasInner = m.hasPrediction = true;
        m.aim = viewer.address;
        m.level = viewer.level;
        m.agent = viewer.agent;
        m.outer = viewer.outer;
        m.inner = address(punching::kPeerInner);
        m.prediction = punch::Prediction{0, 2, 50002, 10};
        for (const char *at : {punching::kPeerOuter, punching::kPeerInner}) {
            punch::CharacterRecord r;
            r.nat = viewer.nat;
            r.level = at == punching::kPeerOuter ? kLevelOuter : kLevelInner;
            r.address = address(at);
            r.agent = viewer.agent;
            m.characters.push_back(r);
        }
    }
    evbuffer *b = evbuffer_new();
    if (full)
        punch::build(b, m);
    else
        punch::appendHeader(b, type);
    std::string s(evbuffer_get_length(b), '\0');
    evbuffer_remove(b, &s[0], s.size());
    evbuffer_free(b);
    return s;
}

// One record of the target's input: control (sender, local address, timer rounds), length, datagram.
std::string record(int sender, int local, int rounds, const std::string &datagram) {
    std::string d = datagram.substr(0, 255);
    return std::string{char(sender | local << 2 | rounds << 4), char(d.size())} + d;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    struct Nat {
        const char *name;
        uint8_t bits;
    };
    const Nat nats[] = {{"fullcone", 0x00}, {"restricted", 0x04}, {"portrestricted", 0x06},
                        {"dynamic", 0x05},  {"symmetric", 0x10},  {"unknown", 0x80}};
    const uint16_t answers[] = {punch::kInform,  punch::kWait,  punch::kProbe,    punch::kAttack,
                                punch::kReflect, punch::kHit,   punch::kSyn,      punch::kEcho,
                                punch::kConfirm, punch::kTEcho, punch::kTConfirm, punch::kKnock};
    int written = 0;
    for (const Nat &mine : nats) {
        for (const Nat &his : nats) {
            const Character viewer = character(punching::kPeerOuter, kLevelOuter, his.bits, punching::kAgent,
                                               punching::kPeerOuter);
            const Character viewerAgent =
                character(punching::kAgent, kLevelAgent, his.bits, punching::kAgent, punching::kPeerOuter);
            const Character device =
                character(punching::kOuter, kLevelOuter, mine.bits, punching::kAgent, punching::kOuter);
            const Character deviceAgent =
                character(punching::kAgent, kLevelAgent, mine.bits, punching::kAgent, punching::kOuter);
            // Straight from the viewer to the device's outer address (sender 1, local 1).
            const std::string direct = directHeader(viewer, device);
            // Through the relay: the forward header without the device's outer address (sender 0, local 0).
            std::string relayed = forwardHeader(viewerAgent, deviceAgent);
            relayed.erase(2, 6);
            std::string dialogue = record(1, 1, 1, direct + message(punch::kInit, true, viewer, device));
            for (uint16_t type : answers)
                dialogue += record(1, 1, 1, direct + message(type, type == punch::kInform, viewer, device));
            dialogue += record(0, 0, 1, relayed + message(punch::kTEcho, true, viewerAgent, deviceAgent));
            dialogue += record(0, 0, 2, relayed + message(punch::kTConfirm, false, viewerAgent, deviceAgent));
            // The viewer opens (the device answers), or the device opened first (it punches).
            for (const bool opens : {true, false}) {
                const std::string seed = std::string{char(mine.bits), char(opens ? 3 : 0x83)} + dialogue;
                const std::string path =
                    dir + "/" + mine.name + "_vs_" + his.name + (opens ? "" : "_device_opens");
                FILE *f = fopen(path.c_str(), "wb");
                if (!f || fwrite(seed.data(), 1, seed.size(), f) != seed.size() || fclose(f) != 0) {
                    fprintf(stderr, "cannot write %s\n", path.c_str());
                    return 1;
                }
                ++written;
            }
        }
    }
    printf("%d seeds\n", written);
    return 0;
}
