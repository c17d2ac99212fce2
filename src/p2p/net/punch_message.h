// The punch messages of hole punching and the headers of the buses they travel
// on. A message is type (u16), length (u16) and attribute records of type
// (u16), length (u16) and value; integers big-endian, addresses as port
// (network order) and 4 or 16 address bytes.
#ifndef P2P_NET_PUNCH_MESSAGE_H_
#define P2P_NET_PUNCH_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/address.h"

struct evbuffer;

namespace p2p {
namespace net {

struct Character;

// A bounded big-endian reader; reading past the end warns "access error" and gives 0.
class Reader {
  public:
    Reader(const uint8_t *data, size_t length) : data_(data), end_(length) {}
    uint8_t rb8();
    uint16_t rb16();
    uint32_t rb32();
    // Two bytes kept in network order.
    uint16_t net_rb16();
    // Port then address; an empty address when short.
    Address ripv4();
    Address ripv6();
    Address raddr(bool v6) { return v6 ? ripv6() : ripv4(); }
    size_t left() const { return end_ - pos_; }
    bool failed() const { return failed_; }

  private:
    bool take(size_t n);
    const uint8_t *data_;
    size_t end_;
    size_t pos_ = 0;
    bool failed_ = false;
};

namespace punch {

enum MessageType : uint16_t {
    kSyn = 0x0401,
    kEcho = 0x0402,
    kConfirm = 0x0403,
    kInform = 0x0404,
    kKnock = 0x0405,
    kAttack = 0x0422,
    kWait = 0x0423,
    kProbe = 0x0424,
    kReflect = 0x0425,
    kHit = 0x0430,
    kTEcho = 0x0431,
    kTConfirm = 0x0432,
    kInit = 0x04FF,
};

enum AttributeType : uint16_t {
    kAttrNatTypes = 0x0400,
    kAttrAim = 0x0442,
    kAttrLevel = 0x0443,
    kAttrOuter = 0x0444,
    kAttrAgent = 0x0445,
    kAttrInner = 0x0446,
    kAttrPrediction = 0x0448,
    kAttrCharacter = 0x0450,
    kAttrToken = 0x0451,
};

struct Prediction {
    uint8_t flag = 0;
    uint16_t step = 0;
    uint16_t start = 0;
    uint16_t number = 0;
};

// One character of the sender as the 0x0450 attribute carries it.
struct CharacterRecord {
    uint8_t kind = 0;
    uint8_t family = 0;  // 0 IPv4, 1 IPv6
    uint8_t nat = 0;
    int8_t level = 0;
    Address address;
    Address agent;
};

// What a message said; each has_ flag tells the attribute was there.
struct Message {
    uint16_t type = 0;
    bool hasToken = false, hasNat = false, hasAim = false, hasLevel = false, hasAgent = false,
         hasOuter = false, hasInner = false, hasPrediction = false;
    uint32_t token = 0;
    uint8_t senderNat = 0, receiverNat = 0;
    Address aim, agent, outer, inner;
    int8_t level = 0;
    Prediction prediction;
    std::vector<CharacterRecord> characters;
};

// Header-only message.
void appendHeader(evbuffer *out, uint16_t type, uint16_t length = 0);
// The full message with every attribute whose has_ flag is set, in the order
// token, NAT types, aim, level, agent, outer, inner, prediction, characters.
void build(evbuffer *out, const Message &message);
// The message type, or 0 when the header is short, an attribute runs past the
// end or is shorter than its value, or its type is unknown (logged with the
// message in hex). Addresses are read as IPv6 when v6, else IPv4.
uint16_t parse(const uint8_t *data, size_t length, bool v6, Message *out);

}  // namespace punch

// Bus headers (at most 100 bytes). The source part (kind, agent-not-IPv4
// flag, agent, outer) equals the sender's peer-name bytes.
// DirectBus: 6|7, 0xFC, remote address, local kind, flag, local agent, local outer.
std::string directHeader(const Character &local, const Character &remote);
// ForwardBus: as DirectBus with the remote outer address in front of the remote address.
std::string forwardHeader(const Character &local, const Character &remote);
// What both expect in front of a received datagram.
std::string directFeature(const Character &local, const Character &remote);
// TURNBus: 6|7, 0xFB, remote outer, local agent, local outer; expects 6|7, 0xFB, remote agent, remote outer.
std::string turnHeader(const Character &local, const Character &remote);
std::string turnFeature(const Character &local, const Character &remote);

// Port and address bytes of an address (6 or 18; nothing for another family).
void appendAddress(std::string &out, const Address &address);

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_PUNCH_MESSAGE_H_
