/*
 * Keeps what is known of one party and converts it to and from its name. setName turns the text
 * into bytes, fills the slot of the kind and family it names, then hands the outer and agent
 * address to addAddress, which wraps them as characters for addCharacter to merge or insert.
 * name() goes the other way: it encodes the first slot with a valid outer address and caches the
 * text. The slots own their characters and reset() frees them. The outer host of the last name set
 * is also kept as text behind a mutex for other threads.
 */
#include "net/peer.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <mutex>

#include "net/net_log.h"

namespace p2p {
namespace net {

std::atomic<int> SpecialNicType{0};

namespace {

// The position of a character is its digit value, so digitOf must keep the same order: digits,
// lower case, upper case.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kNameV4 = 14, kNameV6 = 38;
// The length alone tells the families apart. 14 bytes need at most 19 digits, while an IPv6 name
// has a 1 in byte 1 and so needs at least 49; 30 lies between them.
constexpr size_t kLongestV4Name = 30;

// Written on the engine thread when a peer is named, read by the SDK's threads.
std::mutex outerMutex;
char outerText[64];

// Stands in for "no character" so that callers get no null. It is shared by the peers and owned by
// none: don't write to it, delete it or insert it into a set.
Character &emptyCharacter() {
    static Character empty;
    return empty;
}

// 'a' gives 10 and 'Z' gives 61. A character outside the alphabet counts as 0.
int digitOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
    return 0;
}

// port (2 bytes, network order) then 4 or 16 address bytes.
Address readAddress(const uint8_t *p, bool v6) {
    // The port and address are copied as they lie, since both the name and the sockaddr hold them
    // in network order.
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_port, p, 2);
        memcpy(&sa.sin6_addr, p + 2, 16);
        return Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_port, p, 2);
    memcpy(&sa.sin_addr, p + 2, 4);
    return Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

// The inverse of readAddress. When no family fits, the address bytes stay untouched, so callers
// pass a zeroed buffer.
void writeAddress(uint8_t *p, const Address &a, bool v6) {
    const uint16_t port = htons(a.port());
    memcpy(p, &port, 2);
    if (v6) {
        if (a.family() == AF_INET6) {
            memcpy(p + 2, &a.v6().sin6_addr, 16);
        } else if (a.family() == AF_INET) {  // as ::ffff:a.b.c.d
            memset(p + 2, 0, 10);
            p[12] = p[13] = 0xff;
            memcpy(p + 14, &a.v4().sin_addr, 4);
        }
        return;
    }
    const Address v4 = Address::unmapV4(a);
    if (v4.family() == AF_INET) memcpy(p + 2, &v4.v4().sin_addr, 4);
}

size_t nameBytes(const std::string &text) {
    return text.size() > kLongestV4Name ? kNameV6 : kNameV4;
}

}  // namespace

// Long division by 62, with the quotient written back over the input. The remainder of a pass is
// the next lowest digit, hence the insertion at the front. Bytes {1, 0} are 256: the first pass
// leaves {0, 4} and remainder 8, the second leaves zero and remainder 4, giving "48".
std::string toBase62(uint8_t *bytes, size_t n) {
    std::string out;
    for (;;) {
        unsigned remainder = 0;
        bool nonzero = false;
        for (size_t i = 0; i < n; ++i) {
            // The remainder is at most 61, so v is at most 15871 and v / 62 at most 255: the
            // quotient fits its byte.
            const unsigned v = (remainder << 8) | bytes[i];
            bytes[i] = static_cast<uint8_t>(v / 62);
            remainder = v % 62;
            nonzero = nonzero || bytes[i] != 0;
        }
        out.insert(out.begin(), kDigits[remainder]);
        // Tested after the digit is written, so an all-zero input gives "0" and not an empty text.
        if (!nonzero) break;
    }
    return out;
}

// For each digit the whole number is multiplied by 62 and the digit added, from the last byte up.
// "48" into two bytes gives {0, 4}, then 4 * 62 + 8 = 256, which is {1, 0}. An empty text gives
// zeros and succeeds.
int fromBase62(const std::string &text, uint8_t *out, size_t n) {
    if (!out || n == 0) {
        logger::warn("invalid output!");
        return 1;
    }
    memset(out, 0, n);
    for (char c : text) {
        unsigned carry = static_cast<unsigned>(digitOf(c));
        for (size_t i = n; i-- > 0;) {
            const unsigned v = out[i] * 62u + carry;
            out[i] = static_cast<uint8_t>(v & 0xff);
            carry = v >> 8;
        }
        // A carry out of the top byte means the value needs more than n bytes; out then holds a
        // partial result.
        if (carry) return 1;
    }
    return 0;
}

Peer *Peer::create() {
    return named(new Peer, "Peer");
}

Peer::~Peer() {
    reset();
}

int Peer::init() {
    reset();
    return 0;
}

int Peer::destroy() {
    reset();
    return 0;
}

// Ends the life of the characters and of references got from information(). The gateway hops and
// list are kept.
void Peer::reset() {
    for (auto &kind : info_)
        for (auto &family : kind.second)
            for (Character *c : family.second.characters) delete c;
    info_.clear();
    for (uint8_t kind = 0; kind < 2; ++kind)
        for (uint8_t family = 0; family < 2; ++family) information(kind, family);
    peerName_.clear();
    // last_ may point to a character deleted above.
    last_ = &emptyCharacter();
}

Peer::Information &Peer::information(uint8_t kind, uint8_t family) {
    auto &byFamily = info_[kind];
    auto it = byFamily.find(family);
    if (it == byFamily.end()) {
        it = byFamily.emplace(family, Information{}).first;
        it->second.kind = kind;
        it->second.family = family;
    }
    return it->second;
}

bool Peer::isValidName(const std::string &text) {
    std::array<uint8_t, kNameV6> b{};
    const size_t n = nameBytes(text);
    if (fromBase62(text, b.data(), n) != 0) {
        logger::debug("invalid peer name:%s", text.c_str());
        return false;
    }
    const bool v6 = n == kNameV6;
    const Address agent = readAddress(&b[2], v6);
    // The outer address follows two flag bytes and the agent: 2 + 6 = 8 for IPv4, 2 + 18 = 20 for
    // IPv6.
    const Address outer = readAddress(&b[v6 ? 20 : 8], v6);
    // The family flag must agree with the length, or setName could not read it.
    if (b[0] < 2 && b[1] == (v6 ? 1 : 0) && agent.isValid() && outer.isValid()) return true;
    logger::debug("invalid peer name:%s, outer:%s, agent:%s", text.c_str(), outer.toString().c_str(),
                  agent.toString().c_str());
    return false;
}

// Once cached, the text no longer follows changes of the addresses until reset() or setName(). A
// failure caches nothing, so a later call can succeed.
std::string Peer::name() {
    if (!peerName_.empty()) return peerName_;
    const Information &info = getInfo();
    if (!info.outer.isValid()) {
        logger::warn("peer address empty %p", static_cast<void *>(this));
        return {};
    }
    if (info.family > 1) {
        logger::warn("invalid family");
        return {};
    }
    const bool v6 = info.family == 1;
    std::array<uint8_t, kNameV6> b{};
    b[0] = info.kind;
    b[1] = info.family;
    writeAddress(&b[2], info.agent, v6);
    writeAddress(&b[v6 ? 20 : 8], info.outer, v6);
    peerName_ = toBase62(b.data(), v6 ? kNameV6 : kNameV4);
    return peerName_;
}

// A refused text leaves the peer as it was. A peer that has a name already gets a warning, and the
// new name still replaces it.
void Peer::setName(const std::string &text) {
    if (!peerName_.empty()) logger::warn("peer has name %s", peerName_.c_str());
    std::array<uint8_t, kNameV6> b{};
    const size_t n = nameBytes(text);
    // The name comes from the other side: its layout must agree with its length.
    if (fromBase62(text, b.data(), n) != 0 || b[0] > 1 || b[1] != (n == kNameV6 ? 1 : 0)) {
        logger::warn("invalid peer name:%s", text.c_str());
        return;
    }
    Information &info = information(b[0], b[1]);
    const bool v6 = info.family == 1;
    info.agent = readAddress(&b[2], v6);
    info.outer = readAddress(&b[v6 ? 20 : 8], v6);
    P2P_NET_DEBUG("[NET]peer set name agent %s, outer %s netType %d", info.agent.toString().c_str(),
                  info.outer.toString().c_str(), info.nat);
    {
        char host[INET6_ADDRSTRLEN] = "";
        if (v6) {
            inet_ntop(AF_INET6, &info.outer.v6().sin6_addr, host, sizeof host);
        } else {
            inet_ntop(AF_INET, &info.outer.v4().sin_addr, host, sizeof host);
        }
        // The host is formatted before locking, so the lock covers just the copy.
        std::lock_guard<std::mutex> lock(outerMutex);
        snprintf(outerText, sizeof outerText, "%.63s", host);
    }
    // Copies, because addCharacter may write to the very slot these values come from.
    const Address outer = info.outer, agent = info.agent;
    const uint8_t kind = info.kind;
    addAddress(outer, kLevelOuter, kind);
    addAddress(agent, kLevelAgent, kind);
    peerName_ = text;
}

Peer *Peer::addAddress(const Address &address, int8_t level, uint8_t kind) {
    if (!address.isValid()) {
        logger::warn("peer %p add character address invalid ", static_cast<void *>(this));
        return this;
    }
    auto *c = new Character;
    c->address = address;
    c->level = level;
    c->kind = kind;
    c->family = address.family() == AF_INET6 ? 1 : 0;
    if (level == kLevelOuter) {
        // The outer address takes the NAT type stored in its slot, which is kNatUnknown until
        // someone sets it.
        c->nat = information(kind, c->family).nat;
    } else {
        c->nat = SpecialNicType == 1 ? kNatSymmetric : kNatFilterAddress;
        logger::info("set character %p netType to %s", static_cast<void *>(c), natTypeName(c->nat));
    }
    return addCharacter(c);
}

// A slot holds one character per level and family. A second one updates the first and is deleted,
// so existing pointers stay good but the caller must not use c afterwards; lastCharacter() gives
// the survivor. Without this merge the set would refuse the duplicate and c would leak.
Peer *Peer::addCharacter(Character *c) {
    Information &info = information(c->kind, c->family);
    for (Character *old : info.characters) {
        if (old->level != c->level || old->family != c->family) continue;
        old->address = c->address;
        old->nat = c->nat;
        last_ = old;
        logger::debug("peer %p delete character:%p aim addr %s", static_cast<void *>(this),
                      static_cast<void *>(c), c->address.toString().c_str());
        delete c;
        return this;
    }
    if (c->level == kLevelOuter && !info.outer.isValid()) {
        info.outer = c->address;
    } else if (c->level == kLevelInner && !info.inner.isValid()) {
        info.inner = c->address;
    } else if (c->level == kLevelAgent && !info.agent.isValid()) {
        info.agent = c->address;
    }
    c->hops = gatewayHops_;
    // Snapshots: later changes of the slot don't reach them. setName fills the slot first, so the
    // outer character, though added before the agent's, carries the agent too.
    c->agent = info.agent;
    c->outer = info.outer;
    c->inner = info.inner;
    c->owner = this;
    logger::debug("%p addAddr dest:%s level:%d", static_cast<void *>(this), c->address.toString().c_str(),
                  c->level);
    logger::debug("peer %p insert character %p", static_cast<void *>(this), static_cast<void *>(c));
    // Level and family are the sort key and must not change while the character is in the set.
    // Iteration starts at the highest level, the agent's.
    info.characters.insert(c);
    last_ = c;
    trigger("new_character");
    return this;
}

// Null when there is none; the lookup creates no slot.
Character *Peer::characterOf(int8_t level, uint8_t family, uint8_t kind) {
    auto k = info_.find(kind);
    if (k == info_.end()) return nullptr;
    auto f = k->second.find(family);
    if (f == k->second.end()) return nullptr;
    for (Character *c : f->second.characters)
        if (c->level == level && c->family == family) return c;
    return nullptr;
}

Character *Peer::characterOf(const Address &address, uint8_t kind) {
    const uint8_t family = address.family() == AF_INET6 ? 1 : 0;
    auto k = info_.find(kind);
    if (k != info_.end()) {
        auto f = k->second.find(family);
        if (f != k->second.end())
            for (Character *c : f->second.characters)
                if (c->address == address) return c;
    }
    return &emptyCharacter();
}

// Preference order: UDP IPv4, UDP IPv6, TCP IPv4, TCP IPv6. Without a valid outer address the UDP
// IPv4 slot is returned, so callers must test outer, as name() does.
Peer::Information &Peer::getInfo() {
    for (uint8_t kind = 0; kind < 2; ++kind)
        for (uint8_t family = 0; family < 2; ++family) {
            Information &info = information(kind, family);
            if (info.outer.isValid()) return info;
        }
    logger::warn("peer %p info empty", static_cast<void *>(this));
    return information(0, 0);
}

std::string getPeerOuterNetInfo() {
    std::lock_guard<std::mutex> lock(outerMutex);
    return outerText;
}

}  // namespace net
}  // namespace p2p
