/*
 * Holds an IPv4 or IPv6 endpoint in one socket address storage, converts it from and to text,
 * classifies it and orders it for use as a map key. The family field decides which view of the
 * storage is read, and an address without a family counts as invalid with length 0. Ports and
 * addresses stay in network order inside and are converted at the accessors. The last functions
 * turn NAT property bits into a single type and its name.
 */
#include "net/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace p2p {
namespace net {

const Address kEmptyAddr;

namespace {

struct Prefix {
    std::array<uint8_t, 4> network;
    uint8_t length;
};

constexpr std::array<Prefix, 17> kReserved{{
    {{0, 0, 0, 0}, 8},
    {{10, 0, 0, 0}, 8},
    {{100, 64, 0, 0}, 10},
    {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},
    {{172, 16, 0, 0}, 12},
    {{172, 168, 0, 0}, 13},
    {{192, 0, 0, 0}, 24},
    {{192, 0, 2, 0}, 24},
    {{192, 88, 99, 0}, 24},
    {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15},
    {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 4},
    {{240, 0, 0, 0}, 4},
    {{255, 255, 255, 255}, 32},
}};

// A decimal port of 1 to 5 digits up to 65535, and nothing after it.
bool parsePort(const char *text, uint16_t *port) {
    size_t n = strspn(text, "0123456789");
    // Counting digits first refuses the signs and leading spaces strtoul would accept, and five
    // digits (at most 99999) cannot overflow it.
    if (n == 0 || n > 5 || text[n] != '\0') return false;
    unsigned long v = strtoul(text, nullptr, 10);
    if (v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

// A null pointer, another family or a length beyond the storage leaves the address all zero.
Address::Address(const sockaddr *sa, socklen_t len) : sa_{} {
    if (sa && len <= static_cast<socklen_t>(sizeof sa_) &&
        (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
        memcpy(&sa_, sa, len);
    }
}

// Returns 0 on success and 1 on failure; the old value is lost either way, and after a failure
// isValid is false. In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters
// from index 1 and the port starts at index 6.
int Address::parseFrom(const std::string &text) {
    sa_ = {};
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close - 1 > 49 || close + 1 >= text.size() ||
            text[close + 1] != ':')
            return 1;
        const std::string host = text.substr(1, close - 1);
        uint16_t port;
        in6_addr a;
        if (!parsePort(text.c_str() + close + 2, &port) || inet_pton(AF_INET6, host.c_str(), &a) != 1)
            return 1;
        sa_.v6.sin6_family = AF_INET6;
        sa_.v6.sin6_addr = a;
        sa_.v6.sin6_port = htons(port);
        return 0;
    }
    sa_.v4.sin_family = AF_INET;
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 15) return 1;
    const std::string host = text.substr(0, colon);
    // Host names are refused here; nothing is looked up.
    if (host.find_first_not_of("0123456789.") != std::string::npos) return 1;
    uint16_t port;
    in_addr a;
    if (!parsePort(text.c_str() + colon + 1, &port) || inet_pton(AF_INET, host.c_str(), &a) != 1) return 1;
    sa_.v4.sin_addr = a;
    sa_.v4.sin_port = htons(port);
    return 0;
}

// Without a family the result is empty. IPv6 comes out without brackets: ::1 with port 80 reads
// "::1:80".
std::string Address::toString() const {
    char host[INET6_ADDRSTRLEN];
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &sa_.v4.sin_addr, host, sizeof host);
    } else if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &sa_.v6.sin6_addr, host, sizeof host);
    } else {
        return {};
    }
    return std::string(host) + ":" + std::to_string(port());
}

bool Address::isValid() const {
    if (port() == 0) return false;
    if (family() == AF_INET) return sa_.v4.sin_addr.s_addr != 0;
    if (family() == AF_INET6) return !IN6_IS_ADDR_UNSPECIFIED(&sa_.v6.sin6_addr);
    return false;
}

bool Address::isReserved() const {
    if (family() != AF_INET) return false;
    const uint32_t host = ntohl(sa_.v4.sin_addr.s_addr);
    for (const Prefix &p : kReserved) {
        const uint32_t net = (uint32_t{p.network[0]} << 24) | (uint32_t{p.network[1]} << 16) |
                             (uint32_t{p.network[2]} << 8) | p.network[3];
        const uint32_t mask = p.length == 0 ? 0 : ~uint32_t{0} << (32 - p.length);
        if ((host & mask) == net) return true;
    }
    return false;
}

bool Address::isMulticast() const {
    if (family() == AF_INET6) return false;
    // Network order puts the first octet at the lowest address, so no byte swap is needed.
    const auto first = reinterpret_cast<const uint8_t *>(&sa_.v4.sin_addr)[0];
    return first >= 224 && first <= 239;
}

// Ports are ignored, so two endpoints on one host compare as the same.
bool Address::areSameIP(const Address &other) const {
    if (family() != other.family()) return false;
    if (family() == AF_INET) return sa_.v4.sin_addr.s_addr == other.sa_.v4.sin_addr.s_addr;
    return memcmp(&sa_.v6.sin6_addr, &other.sa_.v6.sin6_addr, 16) == 0;
}

// Orders by family, then port, then address. The IPv6 scope and flow fields take no part, so
// endpoints differing just in those are one key in a map.
bool Address::operator<(const Address &other) const {
    if (family() != other.family()) return family() < other.family();
    // The port as stored (network order): any fixed order serves the maps.
    if (sa_.v4.sin_port != other.sa_.v4.sin_port) return sa_.v4.sin_port < other.sa_.v4.sin_port;
    if (family() == AF_INET) return sa_.v4.sin_addr.s_addr < other.sa_.v4.sin_addr.s_addr;
    return memcmp(&sa_.v6.sin6_addr, &other.sa_.v6.sin6_addr, 16) < 0;
}

Address Address::unmapV4(const Address &address) {
    if (address.family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&address.sa_.v6.sin6_addr)) return address;
    Address out;
    out.sa_.v4.sin_family = AF_INET;
    out.sa_.v4.sin_port = address.sa_.v6.sin6_port;
    memcpy(&out.sa_.v4.sin_addr, address.sa_.v6.sin6_addr.s6_addr + 12, 4);
    return out;
}

uint16_t Address::port() const {
    // The port lies at the same offset in the IPv4 and IPv6 structures, so the v4 view serves both
    // families here and in setPort.
    return ntohs(sa_.v4.sin_port);
}

void Address::setPort(uint16_t port) {
    sa_.v4.sin_port = htons(port);
}

socklen_t Address::length() const {
    if (family() == AF_INET) return sizeof(sockaddr_in);
    if (family() == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

// The order of the tests is the rule: the first that applies wins. Without the address filter bit
// the result is FullCone, whatever the dynamic and port filter bits say, so bits of 0 give
// FullCone too.
NatType_ toNatType(uint8_t bits) {
    if (bits & kNatUnknown) return Unknown;
    if (bits & kNatBlocked) return Blocked;
    if (bits & kNatSymmetric) return Symmetric;
    if (!(bits & kNatFilterAddress)) return FullCone;
    if (bits & kNatDynamic) return Dynamic;
    if (bits & kNatFilterPort) return PortRestrictedCone;
    return RestrictedCone;
}

const char *strNatType(uint8_t type) {
    // natTypeName passes the enum value as the index, so the names must stay in the order of the
    // NatType_ values; 7 and above read as "Unknown".
    static constexpr const char *kNames[] = {
        "Unknown", "Blocked", "FullCone", "RestrictedCone", "PortRestrictedCone", "Dynamic", "Symmetric"};
    return type < 7 ? kNames[type] : "Unknown";
}

const char *natTypeName(uint8_t bits) {
    return strNatType(toNatType(bits));
}

}  // namespace net
}  // namespace p2p
