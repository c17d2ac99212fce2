// Peers: the base-62 name and its byte layout, name validation, characters
// and the records they fill, and the outer-address text other threads read.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/utils.h"
#include "net/peer.h"
#include "net_test_support.h"
#include "p2p_test_support.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;

namespace {

// The caller gives the byte count because the text itself does not show leading zero bytes. A
// failed decode marks the test as failed but still returns the hex of whatever the buffer holds.
std::string hexOfName(const std::string &name, size_t n) {
    std::vector<uint8_t> b(n);
    EXPECT_EQ(fromBase62(name, b.data(), n), 0) << name;
    return conv::toHex(b.data(), n);
}

// Turns each pair of hex digits into one byte, so a name can be written out field by field,
// including names that no Peer would produce. An odd last digit is dropped by the loop condition.
std::string nameOf(const std::string &hex) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return toBase62(b.data(), b.size());
}

// The caller owns the peer. Kind is 0 for UDP and 1 for TCP, and both addresses get the same one;
// the family follows from the address text.
std::unique_ptr<Peer> peerWith(const std::string &outer, const std::string &agent, uint8_t kind = 0) {
    std::unique_ptr<Peer> p(Peer::create());
    p->addAddress(addr(outer), kLevelOuter, kind);
    p->addAddress(addr(agent), kLevelAgent, kind);
    return p;
}

}  // namespace

TEST(P2pPeer, Base62) {
    struct Case {
        std::string hex;
        std::string text;
    };
    // Digits run 0-9, a-z, A-Z. For example ffff is 65535 = 17*62*62 + 3*62 + 1, which reads h31,
    // and 00ff is 255 = 4*62 + 7, which reads 47. Leading zero bytes vanish from the text, so
    // decoding must be told the width to restore them.
    const Case cases[] = {
        {"0000", "0"}, {"01", "1"}, {"3d", "Z"}, {"3e", "10"}, {"00ff", "47"}, {"ffff", "h31"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nameOf(c.hex), c.text) << c.hex;
        std::vector<uint8_t> back(c.hex.size() / 2);
        ASSERT_EQ(fromBase62(c.text, back.data(), back.size()), 0);
        EXPECT_EQ(conv::toHex(back.data(), back.size()), c.hex);
    }
    // The largest 14-byte value fits; one more digit of value does not.
    const std::string max14 = nameOf(std::string(28, 'f'));
    std::array<uint8_t, 14> out{};
    EXPECT_EQ(fromBase62(max14, out.data(), out.size()), 0);
    // 01 followed by 28 zeros is 15 bytes with the value 2^112, exactly one above max14, so it is
    // the smallest value that has to be refused.
    EXPECT_EQ(fromBase62(nameOf("01" + std::string(28, '0')), out.data(), out.size()), 1);
    EXPECT_EQ(fromBase62("1-", out.data(), out.size()), 0);  // unknown characters count as 0
    // The value is right-aligned, most significant byte first: "1-" is 1*62 + 0, which lands in
    // the last of the 14 bytes.
    EXPECT_EQ(out[13], 62);
    p2p_test::LogCapture log;
    EXPECT_EQ(fromBase62("1", nullptr, 4), 1);
    EXPECT_TRUE(log.contains("W:invalid output!"));
}

TEST(P2pPeer, NameLayoutAndRoundTrip) {
    auto p = peerWith("1.2.3.4:5000", "5.6.7.8:6000");
    const std::string name = p->name();
    EXPECT_LE(name.size(), 30u);
    // The 14 bytes are kind 00, family flag 00, agent port 1770 (6000), agent address 05060708,
    // outer port 1388 (5000) and outer address 01020304. The agent comes before the outer address,
    // and ports are big-endian.
    EXPECT_EQ(hexOfName(name, 14), "0000177005060708138801020304");
    EXPECT_TRUE(Peer::isValidName(name));

    std::unique_ptr<Peer> q(Peer::create());
    int events = 0;
    // The handler has to be in place before setName, which adds the outer and the agent character
    // and raises one event for each, hence the count of 2 below.
    q->on(
        "new_character", [&](Peer *) { ++events; }, q.get());
    q->setName(name);
    EXPECT_EQ(q->name(), name);
    EXPECT_EQ(q->outer(), addr("1.2.3.4:5000"));
    EXPECT_EQ(q->agent(), addr("5.6.7.8:6000"));
    ASSERT_NE(q->characterOf(kLevelOuter, 0, 0), nullptr);
    EXPECT_EQ(q->characterOf(kLevelOuter, 0, 0)->address, addr("1.2.3.4:5000"));
    ASSERT_NE(q->characterOf(kLevelAgent, 0, 0), nullptr);
    EXPECT_EQ(q->characterOf(kLevelAgent, 0, 0)->address, addr("5.6.7.8:6000"));
    EXPECT_EQ(events, 2);
    // The text is shared by the whole process and not tied to a peer. It holds the outer address
    // of the last name set, without port, and for IPv6 also without brackets.
    EXPECT_EQ(getPeerOuterNetInfo(), "1.2.3.4");

    // IPv6 and TCP.
    auto v6 = peerWith("[2001:db8::7]:443", "[2001:db8::9]:3478", 1);
    const std::string name6 = v6->name();
    // The length tells the two layouts apart. 14 bytes need at most 19 digits, while 38 bytes
    // starting with 01 need about 50, so a limit of 30 characters separates them.
    EXPECT_GT(name6.size(), 30u);
    EXPECT_TRUE(Peer::isValidName(name6));
    // Same field order as for IPv4 with 16-byte addresses: 2 + 2 + 16 + 2 + 16 = 38 bytes. Port
    // 0d96 is 3478 and 01bb is 443.
    EXPECT_EQ(hexOfName(name6, 38),
              "0101"
              "0d96"
              "20010db8000000000000000000000009"
              "01bb"
              "20010db8000000000000000000000007");
    std::unique_ptr<Peer> q6(Peer::create());
    q6->setName(name6);
    EXPECT_EQ(q6->outer(), addr("[2001:db8::7]:443"));
    EXPECT_EQ(q6->getInfo().kind, 1);
    // characterOf takes level, family, kind, whereas information takes kind, then family. Here
    // both are 1, so a swap would go unnoticed.
    EXPECT_NE(q6->characterOf(kLevelAgent, 1, 1), nullptr);
    EXPECT_EQ(getPeerOuterNetInfo(), "2001:db8::7");
}

TEST(P2pPeer, NameValidation) {
    const std::string good = peerWith("1.2.3.4:5000", "5.6.7.8:6000")->name();
    struct Case {
        std::string name;
        bool valid;
    };
    // The hex cases up to the outer address each spoil one rule of the good name's layout, so a
    // wrong result points at the check concerned. The padded case keeps the good digits and
    // changes the length alone, which moves it from the 14-byte to the 38-byte reading.
    const Case cases[] = {
        {good, true},
        {nameOf("0200177005060708138801020304"), false},     // kind 2
        {nameOf("0002177005060708138801020304"), false},     // family flag 2
        {nameOf("0001177005060708138801020304"), false},     // IPv4 length, IPv6 flag
        {nameOf("0100" + std::string(72, '1')), false},      // IPv6 length, IPv4 flag
        {nameOf("0000000005060708138801020304"), false},     // agent port 0
        {nameOf("0000177005060708000001020304"), false},     // outer port 0
        {nameOf("0000177000000000138801020304"), false},     // agent address 0
        {good + std::string(31 - good.size(), '0'), false},  // 31 characters: read as IPv6, wrong layout
        {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", false},           // more than 14 bytes of value
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(Peer::isValidName(c.name), c.valid) << c.name;
}

// A name's layout must agree with its length: an IPv4-length name that claims
// IPv6 would be read past its 14 bytes.
TEST(P2pPeer, SetNameRefusesMismatchedLayout) {
    p2p_test::LogCapture log;
    const std::string names[] = {
        nameOf("0001177005060708138801020304"),  // short name, IPv6 flag
        nameOf("0100" + std::string(72, '1')),   // long name, IPv4 flag
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",        // does not decode
    };
    for (const std::string &n : names) {
        std::unique_ptr<Peer> p(Peer::create());
        p->setName(n);
        // A refused name leaves the peer without characters. lastCharacter then still returns an
        // object that can be dereferenced, recognisable by its null owner.
        EXPECT_EQ(p->lastCharacter()->owner, nullptr) << n;
        EXPECT_FALSE(p->outer().isValid()) << n;
        // The capture collects over all rounds, so the name is part of the text searched for.
        EXPECT_TRUE(log.contains("W:invalid peer name:" + n));
    }
}

TEST(P2pPeer, Characters) {
    p2p_test::LogCapture log;
    std::unique_ptr<Peer> p(Peer::create());
    int events = 0;
    p->on(
        "new_character", [&](Peer *) { ++events; }, p.get());
    // NAT bits and hops are set before any address is added, because a character takes its values
    // from the record at the moment it is added.
    p->information(0, 0).nat = kNatFilterPort | kNatFilterAddress;
    p->setGatewayHops(3);
    p->addAddress(addr("192.168.1.2:7000"), kLevelInner, 0);
    p->addAddress(addr("1.2.3.4:5000"), kLevelOuter, 0);
    p->addAddress(addr("5.6.7.8:6000"), kLevelAgent, 0);
    EXPECT_EQ(events, 3);
    Character *outer = p->characterOf(kLevelOuter, 0, 0);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->nat, kNatFilterPort | kNatFilterAddress);  // the record's bits
    EXPECT_EQ(outer->owner, p.get());
    EXPECT_EQ(outer->hops, 3);
    EXPECT_EQ(outer->inner, addr("192.168.1.2:7000"));
    EXPECT_EQ(outer->agent, kEmptyAddr);  // copied when added: the agent came later
    // The inner character does not carry the record's port filter bit.
    EXPECT_EQ(p->characterOf(kLevelInner, 0, 0)->nat, kNatFilterAddress);
    EXPECT_EQ(p->inner(), addr("192.168.1.2:7000"));

    // A second outer address updates the character in place, without an event.
    p->information(0, 0).nat = kNatSymmetric;
    // Level, family and kind identify a character, so the same triple reuses the existing object.
    // Pointers to it stay valid, while its address and NAT bits are refreshed from the call and
    // the record.
    p->addAddress(addr("1.2.3.4:5001"), kLevelOuter, 0);
    EXPECT_EQ(events, 3);
    EXPECT_EQ(p->characterOf(kLevelOuter, 0, 0), outer);
    EXPECT_EQ(outer->address, addr("1.2.3.4:5001"));
    EXPECT_EQ(outer->nat, kNatSymmetric);
    // An update counts as the latest change too: the agent was the last one added, yet the outer
    // character is now returned.
    EXPECT_EQ(p->lastCharacter(), outer);
    EXPECT_EQ(p->outer(), addr("1.2.3.4:5000"));  // the record keeps its first outer address

    // Ordered by level, highest first.
    std::vector<int> levels;
    for (const Character *c : p->information(0, 0).characters) levels.push_back(c->level);
    EXPECT_EQ(levels, (std::vector<int>{63, 62, 0}));

    EXPECT_EQ(p->characterOf(addr("5.6.7.8:6000"), 0)->level, kLevelAgent);
    // The two lookups report a miss differently: by address they return the empty character with a
    // null owner, by level they return nullptr.
    EXPECT_EQ(p->characterOf(addr("5.6.7.8:6001"), 0)->owner, nullptr);  // the empty one
    EXPECT_EQ(p->characterOf(addr("5.6.7.8:6000"), 1)->owner, nullptr);
    EXPECT_EQ(p->characterOf(kLevelAgent, 1, 0), nullptr);

    p->addAddress(kEmptyAddr, kLevelOuter, 0);
    EXPECT_EQ(events, 3);
    EXPECT_TRUE(log.contains(" add character address invalid"));

    // This is a global read while the address is being added, so it is put back at once to keep it
    // from reaching other tests. The IPv6 record has NAT bits of its own, so the symmetric value
    // checked below does not come from the IPv4 record changed earlier.
    SpecialNicType = 1;
    p->addAddress(addr("[2001:db8::1]:9"), kLevelInner, 0);
    SpecialNicType = 0;
    EXPECT_EQ(p->characterOf(kLevelInner, 1, 0)->nat, kNatSymmetric);
    EXPECT_TRUE(log.contains("I:set character "));

    // destroy empties the peer but does not free it; the unique_ptr still does that, and lookups
    // in between find nothing.
    p->destroy();
    EXPECT_EQ(p->characterOf(kLevelOuter, 0, 0), nullptr);
    EXPECT_EQ(p->name(), "");
}

TEST(P2pPeer, GetInfoPrefersUdpIpv4) {
    p2p_test::LogCapture log;
    std::unique_ptr<Peer> p(Peer::create());
    // With no address at all, getInfo falls back to the UDP IPv4 record and logs a warning, so
    // callers get a valid reference in this case too.
    EXPECT_EQ(&p->getInfo(), &p->information(0, 0));
    EXPECT_TRUE(log.contains("W:peer "));
    EXPECT_TRUE(log.contains(" info empty"));
    EXPECT_EQ(p->name(), "");
    EXPECT_TRUE(log.contains(" address empty "));

    // The addresses are added from least to most preferred, so each better record has to displace
    // one that was already chosen.
    p->addAddress(addr("[2001:db8::5]:80"), kLevelOuter, 1);
    EXPECT_EQ(p->getInfo().kind, 1);
    EXPECT_EQ(p->getInfo().family, 1);
    p->addAddress(addr("[2001:db8::6]:80"), kLevelOuter, 0);
    EXPECT_EQ(p->getInfo().kind, 0);
    EXPECT_EQ(p->getInfo().family, 1);
    p->addAddress(addr("9.9.9.9:80"), kLevelOuter, 1);
    EXPECT_EQ(p->getInfo().family, 1);  // UDP IPv6 before TCP IPv4
    p->addAddress(addr("8.8.8.8:80"), kLevelOuter, 0);
    EXPECT_EQ(p->outer(), addr("8.8.8.8:80"));
}

// Engine threads name peers while the SDK's threads read the outer address.
TEST(P2pPeer, OuterTextReadWhileWritten) {
    const std::string a = peerWith("1.2.3.4:5000", "5.6.7.8:6000")->name();
    const std::string b = peerWith("[2001:db8::1234:5678]:5000", "[2001:db8::9]:6000")->name();
    // Sets the text before the writer starts, so the reader cannot meet an empty text or one left
    // by an earlier test. The peer is gone after this statement, but the text stays.
    std::unique_ptr<Peer>(Peer::create())->setName(a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            std::unique_ptr<Peer> p(Peer::create());
            // The two texts have 7 and 19 characters, so a mixture of old and new content would
            // match neither of the values the reader accepts.
            p->setName(i % 2 ? a : b);
        }
        stop = true;
    });
    while (!stop) {
        const std::string text = getPeerOuterNetInfo();
        ASSERT_TRUE(text == "1.2.3.4" || text == "2001:db8::1234:5678") << text;
    }
    writer.join();
}
