/*
 * Writes and reads the punch messages and builds the prefixes that the buses use. A message is a
 * 4-byte header of type and length, followed by attributes that have the same type-length-value
 * shape; build() and parse() are mirror images and have to change together. Reader does the bounds
 * checks for parse(), so a short value turns into a failure flag instead of a read past the end.
 * The header and feature functions at the end come in pairs: what one side sends must match what
 * the other side registered.
 */
#include "net/punch_message.h"

#include "net/net_log.h"

#include <event2/buffer.h>

#include <cstring>

#include "core/logger.h"
#include "core/utils.h"
#include "net/peer.h"

namespace p2p {
namespace net {

// --- Reader --------------------------------------------------------------------

bool Reader::take(size_t n) {
    // Compares with what is left rather than adding n to pos_, so a large n cannot wrap. Failure
    // sticks: the position jumps to the end, later reads give 0, and the warning appears once per
    // reader. Callers may thus read a run of fields and test failed() once.
    if (failed_ || n > end_ - pos_) {
        if (!failed_) logger::warn("access error");
        failed_ = true;
        pos_ = end_;
        return false;
    }
    return true;
}

uint8_t Reader::rb8() {
    if (!take(1)) return 0;
    return data_[pos_++];
}

uint16_t Reader::rb16() {
    if (!take(2)) return 0;
    const uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t Reader::rb32() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += 4;
    return v;
}

// Keeps the bytes in memory order, as sin_port wants them, where rb16 gives the host value. For
// bytes 0x1F 0x90 rb16 returns 8080; this returns 0x901F on a little-endian machine.
uint16_t Reader::net_rb16() {
    if (!take(2)) return 0;
    uint16_t v;
    memcpy(&v, data_ + pos_, 2);
    pos_ += 2;
    return v;
}

// The six bytes are claimed at once, so a short input yields an empty Address and no half-read
// one.
Address Reader::ripv4() {
    if (!take(6)) return Address();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_port, data_ + pos_, 2);
    memcpy(&sa.sin_addr, data_ + pos_ + 2, 4);
    pos_ += 6;
    return Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

Address Reader::ripv6() {
    if (!take(18)) return Address();
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    memcpy(&sa.sin6_port, data_ + pos_, 2);
    memcpy(&sa.sin6_addr, data_ + pos_ + 2, 16);
    pos_ += 18;
    return Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

// Writes what ripv4 and ripv6 read: 6 bytes for IPv4, 18 for IPv6. An address of another family
// adds nothing, which shortens whatever is being built.
void appendAddress(std::string &out, const Address &address) {
    const uint16_t port = htons(address.port());
    if (address.family() == AF_INET) {
        out.append(reinterpret_cast<const char *>(&port), 2);
        out.append(reinterpret_cast<const char *>(&address.v4().sin_addr), 4);
    } else if (address.family() == AF_INET6) {
        out.append(reinterpret_cast<const char *>(&port), 2);
        out.append(reinterpret_cast<const char *>(&address.v6().sin6_addr), 16);
    }
}

namespace punch {

namespace {

void put16(std::string &out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

// The length counts the value without these four bytes, and must fit 16 bits. A level attribute
// takes 5 bytes and states length 1.
void attribute(std::string &out, uint16_t type, const std::string &value) {
    put16(out, type);
    put16(out, static_cast<uint16_t>(value.size()));
    out += value;
}

std::string addressValue(const Address &a) {
    std::string v;
    appendAddress(v, a);
    return v;
}

}  // namespace

void appendHeader(evbuffer *out, uint16_t type, uint16_t length) {
    const uint8_t h[4] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type & 0xff),
                          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff)};
    evbuffer_add(out, h, sizeof h);
}

// The attributes are gathered first because the header in front needs their total size. A message
// with a token (4 + 4) and a level (4 + 1) states 13 and is 17 bytes long.
void build(evbuffer *out, const Message &m) {
    std::string attrs;
    if (m.hasToken) {
        std::string v;
        // High half first, which makes the four big-endian bytes that rb32 reads.
        put16(v, static_cast<uint16_t>(m.token >> 16));
        put16(v, static_cast<uint16_t>(m.token & 0xffff));
        attribute(attrs, kAttrToken, v);
    }
    if (m.hasNat)
        attribute(attrs, kAttrNatTypes,
                  std::string{static_cast<char>(m.senderNat), static_cast<char>(m.receiverNat)});
    if (m.hasAim) attribute(attrs, kAttrAim, addressValue(m.aim));
    if (m.hasLevel) attribute(attrs, kAttrLevel, std::string(1, static_cast<char>(m.level)));
    if (m.hasAgent) attribute(attrs, kAttrAgent, addressValue(m.agent));
    if (m.hasOuter) attribute(attrs, kAttrOuter, addressValue(m.outer));
    if (m.hasInner) attribute(attrs, kAttrInner, addressValue(m.inner));
    if (m.hasPrediction) {
        std::string v(1, static_cast<char>(m.prediction.flag));
        put16(v, m.prediction.step);
        put16(v, m.prediction.start);
        put16(v, m.prediction.number);
        attribute(attrs, kAttrPrediction, v);
    }
    for (const CharacterRecord &c : m.characters) {
        // The family byte tells parse() the width of both addresses, so address and agent must
        // both be of that family. An IPv4 record is 4 + 6 + 6 = 16 bytes.
        std::string v{static_cast<char>(c.kind), static_cast<char>(c.family), static_cast<char>(c.nat),
                      static_cast<char>(c.level)};
        v += addressValue(c.address);
        v += addressValue(c.agent);
        attribute(attrs, kAttrCharacter, v);
    }
    appendHeader(out, m.type, static_cast<uint16_t>(attrs.size()));
    evbuffer_add(out, attrs.data(), attrs.size());
}

// Returns the message type, or 0 when refused, in which case *out is untouched; out may be null.
// v6 sets the width of the addresses outside character records, as those attributes carry no
// family of their own.
uint16_t parse(const uint8_t *data, size_t length, bool v6, Message *out) {
    Message m;
    Reader r(data, length);
    m.type = r.rb16();
    const uint16_t total = r.rb16();
    if (r.failed()) return 0;
    // A message cut short is no message; bytes past the declared length are not part of it.
    if (total > r.left()) return 0;
    size_t left = total;
    const uint8_t *p = data + 4;
    while (left > 0) {
        Reader head(p, left);
        const uint16_t type = head.rb16();
        const uint16_t n = head.rb16();
        // The order matters: with fewer than 4 bytes left head has failed, and left - 4 would wrap
        // around.
        if (head.failed() || n > left - 4) {
            P2P_LOG_LIMITED(error, "unknown attribute type:%u, str:%s", type, hexHead(data, length).c_str());
            return 0;
        }
        const uint8_t *value = p + 4;
        p += 4 + n;
        left -= 4 + n;
        // An empty attribute is skipped before its type is looked at, so it sets no has-flag.
        if (n == 0) continue;
        // Bounded to this value, so a short one fails instead of running into the next attribute.
        // Surplus bytes within the value are ignored.
        Reader v(value, n);
        switch (type) {
            case kAttrToken:
                m.token = v.rb32();
                m.hasToken = true;
                break;
            case kAttrNatTypes:
                m.senderNat = v.rb8();
                m.receiverNat = v.rb8();
                m.hasNat = true;
                break;
            case kAttrAim:
                m.aim = v.raddr(v6);
                m.hasAim = true;
                break;
            case kAttrLevel:
                m.level = static_cast<int8_t>(v.rb8());
                m.hasLevel = true;
                break;
            case kAttrAgent:
                m.agent = v.raddr(v6);
                m.hasAgent = true;
                break;
            case kAttrOuter:
                m.outer = v.raddr(v6);
                m.hasOuter = true;
                break;
            case kAttrInner:
                m.inner = v.raddr(v6);
                m.hasInner = true;
                break;
            case kAttrPrediction:
                m.prediction.flag = v.rb8();
                m.prediction.step = v.rb16();
                m.prediction.start = v.rb16();
                m.prediction.number = v.rb16();
                m.hasPrediction = true;
                break;
            case kAttrCharacter: {
                CharacterRecord c;
                c.kind = v.rb8();
                c.family = v.rb8();
                c.nat = v.rb8();
                c.level = static_cast<int8_t>(v.rb8());
                // The record's own family decides here, not v6, so one message can list candidates
                // of both families.
                c.address = v.raddr(c.family != 0);
                c.agent = v.raddr(c.family != 0);
                m.characters.push_back(c);
                break;
            }
            default:
                P2P_LOG_LIMITED(error, "unknown attribute type:%u, str:%s", type,
                                hexHead(data, length).c_str());
                // One unknown type refuses the whole message, so both sides must know a new
                // attribute before it is sent.
                return 0;
        }
        // A value shorter than what its type holds is no message of a peer of ours.
        if (v.failed()) return 0;
    }
    const uint16_t type = m.type;
    if (out) *out = std::move(m);
    return type;
}

}  // namespace punch

// --- bus headers -------------------------------------------------------------------

namespace {

char kindByte(const Character &c) {
    return c.kind == 1 ? 7 : 6;
}

// The family flag comes from the agent alone, and anything but IPv4 counts as 1.
void source(std::string &h, const Character &c) {
    h.push_back(static_cast<char>(c.kind));
    h.push_back(c.agent.family() != AF_INET ? 1 : 0);
    appendAddress(h, c.agent);
    appendAddress(h, c.outer);
}

}  // namespace

// The receiver's directFeature, with local and remote swapped, must give these same bytes. With
// IPv4 addresses that is 2 + 6 + 14 = 22 bytes.
std::string directHeader(const Character &local, const Character &remote) {
    std::string h{kindByte(remote), static_cast<char>(0xFC)};
    appendAddress(h, remote.address);
    source(h, local);
    return h;
}

// Like directHeader with remote.outer put in front of the address. Without those bytes it equals
// the feature the peer's ForwardBus registers.
std::string forwardHeader(const Character &local, const Character &remote) {
    std::string h{kindByte(remote), static_cast<char>(0xFC)};
    appendAddress(h, remote.outer);
    appendAddress(h, remote.address);
    source(h, local);
    return h;
}

// The peer's directHeader seen from this side: local is the target and remote the source. A change
// of layout in one must be made in the other.
std::string directFeature(const Character &local, const Character &remote) {
    std::string h{kindByte(local), static_cast<char>(0xFC)};
    appendAddress(h, local.address);
    source(h, remote);
    return h;
}

// The peer's turnFeature is this without remote.outer: with IPv4 addresses, 20 bytes here and 14
// there.
std::string turnHeader(const Character &local, const Character &remote) {
    std::string h{kindByte(remote), static_cast<char>(0xFB)};
    appendAddress(h, remote.outer);
    appendAddress(h, local.agent);
    appendAddress(h, local.outer);
    return h;
}

// Names the sender by agent and outer address, and holds none of the local addresses.
std::string turnFeature(const Character &local, const Character &remote) {
    std::string h{kindByte(local), static_cast<char>(0xFB)};
    appendAddress(h, remote.agent);
    appendAddress(h, remote.outer);
    return h;
}

}  // namespace net
}  // namespace p2p
