// One party of the P2P network and what is known of its network position:
// per transport (0 UDP, 1 TCP) and family (0 IPv4, 1 IPv6) its inner, outer
// and agent addresses, NAT feature bits and candidate addresses (characters).
//
// The peer name is the base-62 text of a big-endian byte string:
//   IPv4 (14 bytes)  IPv6 (38 bytes)  content
//   0                0                kind: 0 UDP, 1 TCP
//   1                1                family flag: 0 IPv4, 1 IPv6
//   2-3              2-3              agent port, network order
//   4-7              4-19             agent address
//   8-9              20-21            outer port, network order
//   10-13            22-37            outer address
// A text of at most 30 characters is an IPv4 name, a longer one an IPv6 name.
#ifndef P2P_NET_PEER_H_
#define P2P_NET_PEER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "core/object.h"
#include "net/address.h"

namespace p2p {
namespace net {

class Peer;

// Set once by the camera server's init from its NIC-type parameter.
extern std::atomic<int> SpecialNicType;

enum Level : int8_t { kLevelInner = 0, kLevelOuter = 62, kLevelAgent = 63 };

// One candidate address of a peer.
struct Character {
    Peer *owner = nullptr;
    Address address;
    uint8_t nat = 0;
    uint32_t step = 0;  // filled by the punch states
    uint8_t family = 0;
    uint8_t kind = 0;
    int8_t level = 0;
    uint8_t hops = 0;
    Address agent;
    Address outer;
    Address inner;
};

// Bytes as one big-endian number in base 62; the input buffer is consumed.
std::string toBase62(uint8_t *bytes, size_t n);
// 0, or 1 when the value does not fit in n bytes (or there is no output).
int fromBase62(const std::string &text, uint8_t *out, size_t n);

class Peer : public MultiObservable<Peer> {
  public:
    struct ByLevel {
        bool operator()(const Character *a, const Character *b) const {
            if (a->level != b->level) return a->level > b->level;
            return a->family > b->family;
        }
    };
    struct Information {
        uint8_t kind = 0;
        uint8_t family = 0;
        Address agent;
        Address outer;
        Address inner;
        uint8_t nat = kNatUnknown;
        std::set<Character *, ByLevel> characters;  // owned
    };

    static Peer *create();
    ~Peer() override;
    int init() override;
    int destroy() override;

    static bool isValidName(const std::string &text);
    std::string name();
    void setName(const std::string &text);

    Peer *addAddress(const Address &address, int8_t level, uint8_t kind);
    // Takes ownership of the character.
    Peer *addCharacter(Character *character);
    Character *characterOf(int8_t level, uint8_t family, uint8_t kind);
    // The empty character when none has that address.
    Character *characterOf(const Address &address, uint8_t kind);

    Information &getInfo();
    // Created on demand.
    Information &information(uint8_t kind, uint8_t family);
    Address outer() { return getInfo().outer; }
    Address inner() { return getInfo().inner; }
    Address agent() { return getInfo().agent; }
    uint8_t netType() { return getInfo().nat; }

    Character *lastCharacter() const { return last_; }
    uint8_t gatewayHops() const { return gatewayHops_; }
    void setGatewayHops(uint8_t hops) { gatewayHops_ = hops; }
    std::list<Address> &gateways() { return gateways_; }

  private:
    Peer() { initialised(Peer::init(), "Peer"); }
    void reset();

    std::string peerName_;
    std::map<uint8_t, std::map<uint8_t, Information>> info_;
    Character *last_;
    uint8_t gatewayHops_ = 255;
    std::list<Address> gateways_;
};

// A copy of the outer IP text of the last peer named (empty before any);
// copied under a lock, so any thread may ask.
std::string getPeerOuterNetInfo();

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_PEER_H_
