// IP endpoint value of the whole P2P library, the NAT-type vocabulary, and the
// reserved IPv4 prefixes that decide whether an address is public.
#ifndef P2P_NET_ADDRESS_H_
#define P2P_NET_ADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace p2p {
namespace net {

// Stored as the socket calls take it:
//   IPv4: family(2) | port (network order) | 32-bit address (network order)
//   IPv6: family(10) | port (network order) | flow info | 16 address bytes | scope id
// family 0 is the empty address.
class Address {
  public:
    Address() : sa_{} {}
    explicit Address(const sockaddr *sa, socklen_t len);

    // 0 on success, 1 on failure. "a.b.c.d:port" or "[v6]:port".
    int parseFrom(const std::string &text);
    std::string toString() const;

    bool isValid() const;
    bool isReserved() const;
    bool isMulticast() const;
    bool areSameIP(const Address &other) const;

    bool operator==(const Address &other) const { return port() == other.port() && areSameIP(other); }
    bool operator!=(const Address &other) const { return !(*this == other); }
    bool operator<(const Address &other) const;

    // ::ffff:a.b.c.d becomes a.b.c.d with the same port; anything else is returned as it is.
    static Address unmapV4(const Address &address);

    sa_family_t family() const { return sa_.any.sa_family; }
    uint16_t port() const;  // host order
    void setPort(uint16_t port);
    const sockaddr *data() const { return &sa_.any; }
    sockaddr *data() { return &sa_.any; }
    socklen_t length() const;
    const sockaddr_in &v4() const { return sa_.v4; }
    const sockaddr_in6 &v6() const { return sa_.v6; }

  private:
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } sa_;
};

extern const Address kEmptyAddr;
constexpr int kDefaultTTL = 64;

enum NatType_ : uint8_t {
    Unknown = 0,
    Blocked = 1,
    FullCone = 2,
    RestrictedCone = 3,
    PortRestrictedCone = 4,
    Dynamic = 5,
    Symmetric = 6,
};

// NAT feature bits as the detector reports them.
constexpr uint8_t kNatUnknown = 0x80;
constexpr uint8_t kNatBlocked = 0x40;
constexpr uint8_t kNatSymmetric = 0x10;
constexpr uint8_t kNatFilterAddress = 0x04;
constexpr uint8_t kNatFilterPort = 0x02;
constexpr uint8_t kNatDynamic = 0x01;

NatType_ toNatType(uint8_t bits);
const char *strNatType(uint8_t type);
const char *natTypeName(uint8_t bits);

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_ADDRESS_H_
