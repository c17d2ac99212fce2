// Endpoint parsing and printing, the reserved-prefix table and NAT naming.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

#include "net/address.h"

using p2p::net::Address;

namespace {

// Turns text into an endpoint for the other tests. The check does not abort on failure: the bad
// text is reported and the half-made record is still returned, because a fatal gtest assertion
// cannot be used in a function that returns a value.
Address parsed(const std::string &text) {
    Address a;
    EXPECT_EQ(a.parseFrom(text), 0) << text;
    return a;
}

}  // namespace

TEST(P2pAddress, ParseTable) {
    struct Case {
        const char *text;
        int rc;
        int family;
        uint16_t port;
        const char *printed;
    } cases[] = {
        {"1.2.3.4:80", 0, AF_INET, 80, "1.2.3.4:80"},
        {"255.255.255.255:65535", 0, AF_INET, 65535, "255.255.255.255:65535"},
        {"0.0.0.0:0", 0, AF_INET, 0, "0.0.0.0:0"},
        {"[::1]:8080", 0, AF_INET6, 8080, "::1:8080"},
        {"[2001:db8::1]:443", 0, AF_INET6, 443, "2001:db8::1:443"},
        {"[::ffff:1.2.3.4]:9", 0, AF_INET6, 9, "::ffff:1.2.3.4:9"},
        // IPv4 failures leave an empty IPv4 record behind.
        {"1.2.3.4:80x", 1, AF_INET, 0, "0.0.0.0:0"},
        {"1.2.3.4", 1, AF_INET, 0, "0.0.0.0:0"},
        {"1.2.3.4:", 1, AF_INET, 0, "0.0.0.0:0"},
        {"1.2.3.4:65536", 1, AF_INET, 0, "0.0.0.0:0"},
        {"1.2.3.4:-1", 1, AF_INET, 0, "0.0.0.0:0"},
        {"1.2.3.4: 80", 1, AF_INET, 0, "0.0.0.0:0"},
        {"256.1.1.1:80", 1, AF_INET, 0, "0.0.0.0:0"},
        {"host.example:80", 1, AF_INET, 0, "0.0.0.0:0"},
        {"1111.2222.3333.4444:80", 1, AF_INET, 0, "0.0.0.0:0"},
        {"", 1, AF_INET, 0, "0.0.0.0:0"},
        // IPv6 failures leave the record empty.
        {"[::1]", 1, 0, 0, ""},
        {"[::1]8080", 1, 0, 0, ""},
        {"[::1]:", 1, 0, 0, ""},
        {"[zz::1]:80", 1, 0, 0, ""},
        {"[::1:80", 1, 0, 0, ""},
        {"[]:80", 1, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Address a = parsed("9.9.9.9:9");  // parseFrom starts from a clean record
        // The old family, address and port 9 must all be gone, even when the call returns 1.
        EXPECT_EQ(a.parseFrom(c.text), c.rc);
        EXPECT_EQ(a.family(), c.family);
        EXPECT_EQ(a.port(), c.port);
        EXPECT_EQ(a.toString(), c.printed);
    }
}

TEST(P2pAddress, Validity) {
    struct Case {
        const char *text;
        bool valid;
    } cases[] = {
        {"1.2.3.4:80", true}, {"1.2.3.4:0", false}, {"0.0.0.0:80", false},
        {"[::]:80", false},   {"[::1]:80", true},   {"[::1]:0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed(c.text).isValid(), c.valid);
    }
    EXPECT_FALSE(Address().isValid());
    EXPECT_EQ(Address().toString(), "");
    EXPECT_EQ(p2p::net::kEmptyAddr.family(), 0);
}

TEST(P2pAddress, ReservedAndMulticast) {
    struct Case {
        const char *ip;
        bool reserved, multicast;
    } cases[] = {
        {"0.1.2.3", true, false},         {"10.255.0.1", true, false},       {"100.64.0.1", true, false},
        {"100.127.255.255", true, false}, {"100.128.0.1", false, false},     {"127.0.0.1", true, false},
        {"169.254.9.9", true, false},     {"169.255.0.1", false, false},     {"172.16.0.1", true, false},
        {"172.20.1.1", true, false},      {"172.31.255.255", true, false},   {"172.32.0.1", false, false},
        {"172.168.0.1", true, false},     {"172.170.0.1", true, false},      {"172.175.255.255", true, false},
        {"172.176.0.1", false, false},    {"192.0.0.7", true, false},        {"192.0.1.1", false, false},
        {"192.0.2.1", true, false},       {"192.88.99.1", true, false},      {"192.168.1.1", true, false},
        {"198.18.0.1", true, false},      {"198.19.255.1", true, false},     {"198.20.0.1", false, false},
        {"198.51.100.1", true, false},    {"203.0.113.9", true, false},      {"224.0.0.1", true, true},
        {"239.255.255.255", true, true},  {"240.0.0.1", true, false},        {"255.255.255.255", true, false},
        {"8.8.8.8", false, false},        {"223.255.255.255", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        // The parser refuses an address without a port, so a dummy one is added.
        const Address a = parsed(std::string(c.ip) + ":1");
        EXPECT_EQ(a.isReserved(), c.reserved);
        EXPECT_EQ(a.isMulticast(), c.multicast);
    }
    EXPECT_FALSE(parsed("[2001:db8::1]:1").isReserved());
    EXPECT_FALSE(parsed("[::1]:1").isReserved());
    EXPECT_FALSE(parsed("[ff02::1]:1").isMulticast());
}

TEST(P2pAddress, EqualityOrderAndUnmapping) {
    const Address v4 = parsed("1.2.3.4:80");
    const Address mapped = parsed("[::ffff:1.2.3.4]:80");
    EXPECT_NE(v4, mapped);
    EXPECT_FALSE(v4.areSameIP(mapped));
    // Unmapping changes the family from AF_INET6 to AF_INET and keeps the port, which is why the
    // result equals the plain IPv4 endpoint. Other addresses come back unchanged.
    const Address unmapped = Address::unmapV4(mapped);
    EXPECT_EQ(unmapped.family(), AF_INET);
    EXPECT_EQ(unmapped, v4);
    EXPECT_EQ(Address::unmapV4(v4), v4);
    const Address v6 = parsed("[::1]:80");
    EXPECT_EQ(Address::unmapV4(v6), v6);

    // Comparing IPs ignores the port, while equality includes it.
    EXPECT_TRUE(v4.areSameIP(parsed("1.2.3.4:81")));
    EXPECT_NE(v4, parsed("1.2.3.4:81"));

    // A map keyed by Address tells every endpoint apart and finds each again.
    const char *texts[] = {"1.2.3.4:80", "1.2.3.4:81", "1.2.3.5:80", "[::1]:80", "[::2]:80", "[::1]:81"};
    std::map<Address, int> m;
    for (int i = 0; i < 6; ++i) m[parsed(texts[i])] = i;
    ASSERT_EQ(m.size(), 6u);
    // Each key is parsed afresh, so lookup depends on the value alone.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.at(parsed(texts[i])), i) << texts[i];
    EXPECT_TRUE(v4 < v6);  // IPv4 family sorts first
    // std::map needs a strict ordering, in which no key is less than itself.
    EXPECT_FALSE(v4 < v4);

    // Built from what a socket call returns.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Socket structures hold the port in network byte order; without the swap, a little-endian
    // host would not match the parsed port 80.
    sin.sin_port = htons(80);
    inet_pton(AF_INET, "1.2.3.4", &sin.sin_addr);
    const Address fromOs(reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    EXPECT_EQ(fromOs, v4);
    EXPECT_EQ(fromOs.length(), sizeof(sockaddr_in));
}

TEST(P2pAddress, NatTypes) {
    using namespace p2p::net;
    // The rows fix which bit wins when several are set: 0x80 beats 0x40 (0xC0 is Unknown), 0x40
    // beats 0x10 (0x50 is Blocked), 0x10 beats 0x04 (0x14 is Symmetric), and 0x01 beats 0x04 (0x05
    // is Dynamic). Bit 0x02 matters only beside 0x04: alone it stays FullCone, while 0x06 is
    // PortRestrictedCone.
    struct Case {
        uint8_t bits;
        NatType_ type;
        const char *name;
    } cases[] = {
        {0x00, FullCone, "FullCone"},
        {0x04, RestrictedCone, "RestrictedCone"},
        {0x06, PortRestrictedCone, "PortRestrictedCone"},
        {0x05, Dynamic, "Dynamic"},
        {0x07, Dynamic, "Dynamic"},
        {0x10, Symmetric, "Symmetric"},
        {0x14, Symmetric, "Symmetric"},
        {0x50, Blocked, "Blocked"},
        {0x80, Unknown, "Unknown"},
        {0xC0, Unknown, "Unknown"},
        {0x02, FullCone, "FullCone"},
    };
    for (const auto &c : cases) {
        // Without the cast the byte would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.bits));
        EXPECT_EQ(toNatType(c.bits), c.type);
        EXPECT_STREQ(natTypeName(c.bits), c.name);
    }
    // This function takes the enum value, not the raw bits: 7 is out of range here and gives
    // "Unknown", whereas natTypeName(0x07) gives "Dynamic".
    EXPECT_STREQ(strNatType(7), "Unknown");
    EXPECT_STREQ(strNatType(255), "Unknown");
    EXPECT_STREQ(strNatType(PortRestrictedCone), "PortRestrictedCone");
}
