// Punch messages and bus headers: byte layouts, round trips, what a malformed
// message counts as, and that the relay's rewrite of a header gives the bytes
// the receiving bus listens for.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/peer.h"
#include "net/punch_message.h"
#include "net_test_support.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;

namespace {

// Empties the buffer, so a second call on it returns an empty string.
std::string drain(evbuffer *b) {
    std::string s(evbuffer_get_length(b), '\0');
    evbuffer_remove(b, &s[0], s.size());
    return s;
}

// build appends to a buffer that stays ours, so it is freed here once the bytes have been copied
// out.
std::string built(const punch::Message &m) {
    evbuffer *b = evbuffer_new();
    punch::build(b, m);
    std::string s = drain(b);
    evbuffer_free(b);
    return s;
}

std::string hex(const std::string &bytes) {
    static const char *d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would give negative
    // indexes into the digit table.
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// An odd last digit is dropped. The short header case relies on it: "040" becomes the single byte
// 04.
std::string unhex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Returns the message type, or 0 if the message is malformed. Addresses are read as IPv4, and m
// may be left out when only the type is of interest.
uint16_t parseHex(const std::string &text, punch::Message *m = nullptr) {
    const std::string b = unhex(text);
    return punch::parse(reinterpret_cast<const uint8_t *>(b.data()), b.size(), false, m);
}

// Mind the order of the arguments: the agent comes before the outer address. Level and NAT bits
// keep their defaults, as the headers tested here do not depend on them.
Character character(const char *address, const char *agent, const char *outer, uint8_t kind = 0) {
    Character c;
    c.address = addr(address);
    c.agent = addr(agent);
    c.outer = addr(outer);
    c.kind = kind;
    return c;
}

}  // namespace

TEST(P2pPunchMessage, LayoutOfHeaderAndAttributes) {
    evbuffer *b = evbuffer_new();
    punch::appendHeader(b, punch::kKnock);
    EXPECT_EQ(hex(drain(b)), "04050000");
    evbuffer_free(b);

    // The length in the header leaves out the header's own 4 bytes. Each attribute adds 4 bytes of
    // type and length: (4+4) + (4+6) + (4+1) = 23, which is 0017. Port 4660 is 1234 in hex.
    punch::Message m;
    m.type = punch::kInit;
    m.hasToken = true;
    m.token = 0xAABBCCDD;
    m.hasAim = true;
    m.aim = addr("11.0.0.11:4660");
    m.hasLevel = true;
    m.level = kLevelOuter;
    // token, aim (port then address), level
    EXPECT_EQ(hex(built(m)),
              "04ff0017"
              "04510004aabbccdd"
              "04420006"
              "12340b00000b"
              "04430001"
              "3e");
}

TEST(P2pPunchMessage, FullMessageRoundTrips) {
    punch::Message m;
    m.type = punch::kInform;
    // Optional fields are written only if their flag is set; a value without its flag would not
    // survive the round trip.
    m.hasToken = m.hasNat = m.hasAim = m.hasLevel = m.hasAgent = m.hasOuter = m.hasInner = m.hasPrediction =
        true;
    m.token = 7;
    m.senderNat = 0x26;
    m.receiverNat = 0x80;
    m.aim = addr("11.0.0.11:4000");
    m.level = kLevelOuter;
    m.agent = addr("11.0.0.1:3478");
    m.outer = addr("11.0.0.11:4000");
    m.inner = addr("192.168.1.2:4000");
    m.prediction = {1, 2, 40002, 10};
    punch::CharacterRecord c;
    c.kind = 0;
    c.family = 0;
    c.nat = 0x26;
    c.level = kLevelInner;
    c.address = addr("192.168.1.2:4000");
    c.agent = addr("11.0.0.1:3478");
    // Two records that differ only in level show that the list keeps its order and that one record
    // ends where the next begins.
    m.characters = {c, c};
    m.characters[1].level = kLevelAgent;

    const std::string bytes = built(m);
    punch::Message got;
    ASSERT_EQ(punch::parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), false, &got),
              punch::kInform);
    EXPECT_EQ(got.token, 7u);
    EXPECT_EQ(got.senderNat, 0x26);
    EXPECT_EQ(got.receiverNat, 0x80);
    EXPECT_EQ(got.aim, m.aim);
    EXPECT_EQ(got.level, kLevelOuter);
    EXPECT_EQ(got.agent, m.agent);
    EXPECT_EQ(got.outer, m.outer);
    EXPECT_EQ(got.inner, m.inner);
    EXPECT_EQ(got.prediction.step, 2);
    EXPECT_EQ(got.prediction.start, 40002);
    EXPECT_EQ(got.prediction.number, 10);
    ASSERT_EQ(got.characters.size(), 2u);
    EXPECT_EQ(got.characters[0].address, c.address);
    EXPECT_EQ(got.characters[1].level, kLevelAgent);
    EXPECT_EQ(got.characters[1].agent, c.agent);

    // IPv6 addresses of an IPv6 path.
    punch::Message v6;
    v6.type = punch::kInit;
    v6.hasAim = true;
    v6.aim = addr("[2001:db8::5]:9000");
    const std::string b6 = built(v6);
    // 4 bytes of message header, 4 of attribute header, then 2 for the port and 16 for the
    // address.
    EXPECT_EQ(b6.size(), 4u + 4 + 18);
    // The flag says that addresses are IPv6. The message does not state this itself, so the reader
    // must know it from the path.
    ASSERT_EQ(punch::parse(reinterpret_cast<const uint8_t *>(b6.data()), b6.size(), true, &got),
              punch::kInit);
    EXPECT_EQ(got.aim, v6.aim);
}

TEST(P2pPunchMessage, MalformedMessagesCountAsTypeZero) {
    struct Case {
        const char *what;
        const char *bytes;
        uint16_t type;
    };
    // Type 0 is the result for anything malformed, and one bad attribute spoils the whole message
    // even after a good one. In the overrun case the body has 8 bytes: the attribute header uses
    // 4, so a declared value of 8 finds only 4 left.
    const std::vector<Case> cases = {
        {"header only", "04010000", punch::kSyn},
        {"a value-less attribute is skipped", "04ff000404510000", punch::kInit},
        {"bytes past the declared length are not read", "04020000ffff", punch::kEcho},
        {"short header", "040", 0},
        {"unknown attribute type",
         "04ff0008"
         "0499000400000000",
         0},
        {"unknown attribute after a good one",
         "04ff0010"
         "04510004aabbccdd"
         "0499000400000000",
         0},
        {"declared length past the end",
         "04ff0010"
         "04510004aabbccdd",
         0},
        {"attribute running past the message",
         "04ff0008"
         "04510008aabbccdd",
         0},
        {"address shorter than port and address",
         "04ff0008"
         "04420004"
         "12340b00",
         0},
        {"attribute header cut",
         "04ff0002"
         "0451",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseHex(c.bytes), c.type);
    }
}

TEST(P2pPunchMessage, ReaderStopsAtTheEnd) {
    const uint8_t data[] = {0x01, 0x02, 0x03};
    Reader r(data, sizeof data);
    EXPECT_EQ(r.rb16(), 0x0102);
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.rb16(), 0);  // one byte left
    EXPECT_TRUE(r.failed());
    // A failed read is final: byte 03 is still unread, but every read after the failure gives 0. A
    // caller can therefore read several fields and check failed once at the end.
    EXPECT_EQ(r.rb8(), 0);
    Reader n(data, sizeof data);
    // Leaves the two bytes in network order, unlike rb16, which converts to host order.
    EXPECT_EQ(n.net_rb16(), htons(0x0102));
    // One byte is too few for an address, so the result has family 0 and counts as empty.
    EXPECT_EQ(n.ripv4().family(), 0);
}

// The source part of the direct and forward headers is the sender's name bytes;
// the relay takes the destination's outer address out of a forward or TURN
// header, which leaves exactly what the receiver's bus listens for.
TEST(P2pPunchMessage, RelayedHeadersMatchTheReceiversFeature) {
    const Character cam = character("11.0.0.11:4000", "11.0.0.1:3478", "11.0.0.11:4000");
    const Character viewer = character("11.0.0.12:5000", "11.0.0.1:3478", "11.0.0.12:5000");

    // The expected name bytes come from a real Peer, which ties the header layout to the name
    // layout: a change to one without the other fails here.
    std::unique_ptr<Peer> me(Peer::create());
    auto &info = me->information(0, 0);
    info.agent = cam.agent;
    info.outer = cam.outer;
    uint8_t name[14];
    ASSERT_EQ(fromBase62(me->name(), name, sizeof name), 0);

    const std::string direct = directHeader(cam, viewer);
    // 2 leading bytes, 6 for the viewer's port and address, 14 for the camera's name.
    ASSERT_EQ(direct.size(), 2u + 6 + 14);
    EXPECT_EQ(hex(direct.substr(0, 8)),
              "06fc"
              "13880b00000c");
    EXPECT_EQ(direct.substr(8), std::string(reinterpret_cast<char *>(name), sizeof name));
    // The feature takes the receiver first and the sender second, the reverse of the header's
    // order.
    EXPECT_EQ(direct, directFeature(viewer, cam));

    const std::string forward = forwardHeader(cam, viewer);
    ASSERT_EQ(forward.size(), direct.size() + 6);
    // Cutting out bytes 2 to 7 does what the relay does: it drops the destination's outer port and
    // address, so 28 bytes become the 22 of a direct header.
    const std::string relayed = forward.substr(0, 2) + forward.substr(8);
    EXPECT_EQ(relayed, directFeature(viewer, cam));

    const std::string turn = turnHeader(cam, viewer);
    EXPECT_EQ(turn.size(), 2u + 18);
    // The same cut leaves 14 of the 20 bytes here.
    EXPECT_EQ(turn.substr(0, 2) + turn.substr(8), turnFeature(viewer, cam));

    // The first byte tells the far side's kind, the flag an agent that is not IPv4.
    const Character tcpViewer = character("11.0.0.12:5000", "[2001:db8::1]:3478", "11.0.0.12:5000", 1);
    // The first byte is 6 plus the kind of the far side, so a TCP viewer gives 7 and, further
    // down, a UDP camera gives 6 although the sender is TCP.
    EXPECT_EQ(directHeader(cam, tcpViewer)[0], 7);
    const std::string fromV6Agent = directHeader(tcpViewer, cam);
    EXPECT_EQ(fromV6Agent[0], 6);
    EXPECT_EQ(fromV6Agent[8], 1);  // kind
    EXPECT_EQ(fromV6Agent[9], 1);  // agent not IPv4
    // The agent takes 18 bytes as IPv6 while the outer address stays at 6. The sizes of the two
    // are independent, and the flag at offset 9 describes the agent alone.
    EXPECT_EQ(fromV6Agent.size(), 2u + 6 + 2 + 18 + 6);
}
