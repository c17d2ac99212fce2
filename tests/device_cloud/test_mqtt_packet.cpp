// Wire coding of MQTT packets against byte tables written from the MQTT 3.1.1 layouts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nubra_iot_export_error.h"
#include "protocol/mqtt/mqtt_packet.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<unsigned char>(x));
    return b;
}

// Appends by the string's own length, so embedded zero bytes survive, but only if the caller built
// the string with an explicit size; a bare literal ends at its first zero.
Bytes concat(Bytes a, const std::string &s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

TEST(MqttRemainingLength, EncodesAndDecodesAtEveryBoundary) {
    struct Case {
        uint32_t value;
        Bytes wire;
    };
    // The rows sit on both sides of the points where the field grows by a byte. A byte carries
    // seven bits, lowest group first, and its top bit says that another follows: 128 is 0x80 0x01,
    // or 0 + 1 * 128, and 16383 is 0xFF 0x7F, or 127 + 127 * 128.
    const Case cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x01})},
        {16383, bytes({0xFF, 0x7F})},
        {16384, bytes({0x80, 0x80, 0x01})},
        {2097151, bytes({0xFF, 0xFF, 0x7F})},
        {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
        {MQTT_MAX_REMAINING_LENGTH, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (const Case &c : cases) {
        unsigned char buf[8] = {0};
        int n = mqtt_write_packet_rem_len(buf, c.value);
        EXPECT_EQ(Bytes(buf, buf + n), c.wire) << c.value;
        uint32_t v = 0, used = 0;
        ASSERT_EQ(mqtt_read_packet_rem_len_form_buf(c.wire.data(), c.wire.size(), &v, &used), 0);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(used, c.wire.size());
    }
}

TEST(MqttRemainingLength, FifthByteAndCutFieldAreRefused) {
    // The fourth byte still has its top bit set and MQTT allows no fifth, so the reader gives up
    // even though 0x01 would end the chain.
    const Bytes five = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    uint32_t v = 0, used = 0;
    EXPECT_EQ(mqtt_read_packet_rem_len_form_buf(five.data(), five.size(), &v, &used),
              NUBRA_ERR_MQTT_PACKET_READ);
    // Both bytes announce a successor, so the size argument has to stop the reader here.
    const Bytes cut = bytes({0x80, 0x80});
    EXPECT_EQ(mqtt_read_packet_rem_len_form_buf(cut.data(), cut.size(), &v, &used),
              NUBRA_ERR_MQTT_PACKET_READ);
}

// The figure is the room to ask for, which can exceed the bytes sent. It is one type byte, the
// remaining length, and a length field sized from a higher value: 126 gives 1 + 1 + 126 = 128,
// while 127 is sized like 128 and gives 1 + 2 + 127 = 130, though the wire needs 129. In the last
// row the length field already counts as four bytes.
TEST(MqttPacketLen, CountsFromRemainingLengthPlusOne) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 2},         {126, 128},         {127, 130},         {16382, 16385},
        {16383, 16387}, {2097149, 2097153}, {2097150, 2097155},
    };
    for (auto [rem, total] : cases) EXPECT_EQ(get_mqtt_packet_len(rem), total) << rem;
}

TEST(MqttHeader, TypeRangeAndFlagBits) {
    unsigned char h = 0;
    EXPECT_EQ(mqtt_init_packet_header(&h, 0, QOS0, 0, 0), NUBRA_ERR_MQTT_UNKNOWN);
    EXPECT_EQ(mqtt_init_packet_header(&h, 15, QOS0, 0, 0), NUBRA_ERR_MQTT_UNKNOWN);
    EXPECT_EQ(mqtt_init_packet_header(nullptr, PUBLISH, QOS0, 0, 0), NUBRA_ERR_INVAL);
    ASSERT_EQ(mqtt_init_packet_header(&h, PUBLISH, QOS2, 1, 1), 0);
    // PUBLISH is type 3 in the high nibble, 0x30; DUP adds 0x08, QoS 2 shifted left by one adds
    // 0x04, and RETAIN adds 0x01.
    EXPECT_EQ(h, 0x3D);
    ASSERT_EQ(mqtt_init_packet_header(&h, PUBLISH, static_cast<QoS>(3), 0, 0), 0);
    EXPECT_EQ(h, 0x30);  // an unknown QoS goes out as 0
}

TEST(MqttBuilders, WritePacketsByteForByte) {
    unsigned char buf[256];
    uint32_t len = 0;
    // All builders share buf and len, so a packet must be copied out before the next one is built.
    // The call passed as rc has finished when this body reads len, and the entries of a braced
    // list are evaluated in order, so the table below can build its packets while it is being
    // initialised. A failed builder yields an empty vector.
    auto out = [&](int rc) {
        EXPECT_EQ(rc, 0);
        return Bytes(buf, buf + (rc == 0 ? len : 0));
    };
    const unsigned char payload[] = {'h', 'i'};
    // The c4 packet has a remaining length of 10 fixed bytes + 2 + 7 for the client id + 2 + 3 for
    // the user name = 24. Its flags are 0x80 for the user name and 0x02 for the clean session, so
    // 0x82, and a keep-alive of 240 goes out as 0x00 0xF0.
    MQTTConnectFields c4 = {4, "PID1dev", "u;1", 240, 1};
    MQTTConnectFields c3 = {3, "ab", nullptr, 60, 0};
    struct Case {
        const char *name;
        Bytes got;
        Bytes expect;
    };
    // PUBREL, SUBSCRIBE and UNSUBSCRIBE have a low nibble of 2, which MQTT fixes for these types,
    // hence 0x62, 0x82 and 0xA2. The subscribe length is 2 for the packet id + 2 + 3 for the
    // filter + 1 for the QoS = 8; unsubscribe has no QoS byte and comes to 7.
    const Case cases[] = {
        {"connect 3.1.1, user name, clean session", out(serialize_connect_packet(buf, sizeof buf, &c4, &len)),
         concat(bytes({0x10, 24, 0, 4}), std::string("MQTT\x04\x82\x00\xF0\x00\x07", 10) + "PID1dev" +
                                             std::string("\x00\x03", 2) + "u;1")},
        {"connect 3.1, no user name", out(serialize_connect_packet(buf, sizeof buf, &c3, &len)),
         concat(bytes({0x10, 16, 0, 6}), std::string("MQIsdp\x03\x00\x00\x3C\x00\x02", 12) + "ab")},
        // DUP is never set; QoS 0 carries no packet id.
        {"publish QoS 0 retained",
         out(serialize_publish_packet(buf, sizeof buf, 1, QOS0, 1, 77, "a/b", payload, 2, &len)),
         concat(bytes({0x31, 7, 0, 3}), "a/bhi")},
        {"publish QoS 1",
         out(serialize_publish_packet(buf, sizeof buf, 0, QOS1, 0, 0x1234, "a/b", payload, 2, &len)),
         concat(bytes({0x32, 9, 0, 3}), std::string("a/b\x12\x34hi", 7))},
        {"puback", out(serialize_pub_ack_packet(buf, sizeof buf, PUBACK, 0, 0xBEEF, &len)),
         bytes({0x40, 2, 0xBE, 0xEF})},
        {"pubrec", out(serialize_pub_ack_packet(buf, sizeof buf, PUBREC, 0, 3, &len)),
         bytes({0x50, 2, 0, 3})},
        {"pubrel", out(serialize_pub_ack_packet(buf, sizeof buf, PUBREL, 0, 5, &len)),
         bytes({0x62, 2, 0, 5})},
        {"subscribe", out(serialize_subscribe_packet(buf, sizeof buf, 10, "t/#", QOS1, &len)),
         concat(bytes({0x82, 8, 0, 10, 0, 3}), std::string("t/#\x01", 4))},
        {"unsubscribe", out(serialize_unsubscribe_packet(buf, sizeof buf, 11, "t/#", &len)),
         concat(bytes({0xA2, 7, 0, 11, 0, 3}), "t/#")},
        {"pingreq", out(serialize_packet_with_zero_payload(buf, sizeof buf, PINGREQ, &len)),
         bytes({0xC0, 0})},
        {"disconnect", out(serialize_packet_with_zero_payload(buf, sizeof buf, DISCONNECT, &len)),
         bytes({0xE0, 0})},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expect) << c.name;
}

TEST(MqttBuilders, LongPublishUsesMultiByteLengthAndRefusesShortBuffers) {
    std::vector<unsigned char> payload(200, 'x');
    std::vector<unsigned char> buf(512);
    uint32_t len = 0;
    ASSERT_EQ(serialize_publish_packet(buf.data(), buf.size(), 0, QOS0, 0, 0, "t", payload.data(),
                                       payload.size(), &len),
              0);
    // rem = 2 + 1 + 200 = 203 = 0xCB 0x01
    EXPECT_EQ(len, 1u + 2u + 203u);
    EXPECT_EQ(buf[1], 0xCB);
    EXPECT_EQ(buf[2], 0x01);

    // Each builder refuses a buffer one byte under the room it asks for.
    const uint32_t need_pub = get_mqtt_packet_len(203);
    // 203 + 1 type byte + 2 length bytes is 206, so 205 bytes are refused and 206 suffice.
    EXPECT_EQ(serialize_publish_packet(buf.data(), need_pub - 1, 0, QOS0, 0, 0, "t", payload.data(),
                                       payload.size(), &len),
              NUBRA_ERR_BUF_TOO_SHORT);
    EXPECT_EQ(serialize_publish_packet(buf.data(), need_pub, 0, QOS0, 0, 0, "t", payload.data(),
                                       payload.size(), &len),
              0);
    EXPECT_EQ(serialize_subscribe_packet(buf.data(), get_mqtt_packet_len(8) - 1, 1, "t/#", QOS0, &len),
              NUBRA_ERR_BUF_TOO_SHORT);
    EXPECT_EQ(serialize_unsubscribe_packet(buf.data(), get_mqtt_packet_len(7) - 1, 1, "t/#", &len),
              NUBRA_ERR_BUF_TOO_SHORT);
    MQTTConnectFields c = {4, "id", nullptr, 1, 1};
    EXPECT_EQ(
        serialize_connect_packet(buf.data(), get_mqtt_packet_len(mqtt_connect_rem_len(&c)) - 1, &c, &len),
        NUBRA_ERR_BUF_TOO_SHORT);
    // A PINGREQ is two bytes long, yet a buffer of three is refused: callers must offer more room
    // than the packet fills.
    EXPECT_EQ(serialize_packet_with_zero_payload(buf.data(), 3, PINGREQ, &len), NUBRA_ERR_BUF_TOO_SHORT);
    EXPECT_EQ(serialize_pub_ack_packet(buf.data(), 3, PUBACK, 0, 1, &len), NUBRA_ERR_BUF_TOO_SHORT);
    EXPECT_EQ(serialize_packet_with_zero_payload(buf.data(), 4, 0, &len), NUBRA_ERR_MQTT_UNKNOWN);
}

TEST(MqttParsers, Connack) {
    struct Case {
        Bytes in;
        int rc;
        uint8_t code;
    };
    // The low nibble of the first byte is ignored, so 0x2F passes. A result of 0 only means that
    // the packet was readable; whether the broker accepted the connection is in the return code, 5
    // in the second row.
    const Case cases[] = {
        {bytes({0x20, 2, 0, 0}), 0, 0},
        {bytes({0x20, 2, 1, 5}), 0, 5},
        {bytes({0x2F, 2, 0, 3}), 0, 3},
        {bytes({0x30, 2, 0, 0}), NUBRA_ERR_FAILURE, 0},  // not a CONNACK
        {bytes({0x20, 3, 0, 0, 0}), NUBRA_ERR_FAILURE, 0},
        {bytes({0x20, 2, 0}), NUBRA_ERR_FAILURE, 0},  // cut
    };
    for (const Case &c : cases) {
        uint8_t sp = 9, code = 9;
        int rc = deserialize_connack_packet(&sp, &code, c.in.data(), c.in.size());
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(code, c.code);
        }
    }
}

TEST(MqttParsers, AcksAndUnsuback) {
    struct Case {
        Bytes in;
        int rc;
        uint8_t type;
        uint16_t id;
    };
    // A buffer under four bytes gives the too-short error; one that is long enough but disagrees
    // with its own length field gives the general failure.
    const Case cases[] = {
        {bytes({0x40, 2, 0x12, 0x34}), 0, PUBACK, 0x1234},
        {bytes({0x50, 2, 0, 1}), 0, PUBREC, 1},
        {bytes({0x70, 3, 0, 1, 0}), 0, PUBCOMP, 1},  // a zero return code is accepted
        {bytes({0x40, 3, 0, 1, 0x80}), NUBRA_ERR_FAILURE, 0, 0},
        {bytes({0x40, 1, 0, 0}), NUBRA_ERR_FAILURE, 0, 0},
        {bytes({0x40, 2, 0}), NUBRA_ERR_BUF_TOO_SHORT, 0, 0},
        {bytes({0x40, 9, 0, 1}), NUBRA_ERR_FAILURE, 0, 0},  // claims more than the buffer holds
        {bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF}), NUBRA_ERR_FAILURE, 0, 0},
    };
    for (const Case &c : cases) {
        uint8_t type = 0, dup = 0;
        uint16_t id = 0;
        int rc = deserialize_ack_packet(&type, &dup, &id, c.in.data(), c.in.size());
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(id, c.id);
        }
    }
    uint16_t id = 0;
    const Bytes unsuback = bytes({0xB0, 2, 0, 42});
    EXPECT_EQ(deserialize_unsuback_packet(&id, unsuback.data(), unsuback.size()), 0);
    EXPECT_EQ(id, 42);
    // Well formed as an acknowledgement, so it is the packet type alone that gets it refused.
    const Bytes puback = bytes({0x40, 2, 0, 42});
    EXPECT_EQ(deserialize_unsuback_packet(&id, puback.data(), puback.size()), NUBRA_ERR_FAILURE);
}

TEST(MqttParsers, SubackStoresNoMoreCodesThanRoom) {
    struct Case {
        Bytes in;
        uint32_t max;
        int rc;
        uint32_t count;
        int first;
    };
    // The number of codes is the remaining length less two for the packet id, so 4 gives two. 0x80
    // is the broker's refusal of a filter, and the parser still returns 0 for it: callers have to
    // look at the codes.
    const Case cases[] = {
        {bytes({0x90, 3, 0, 7, 1}), 1, 0, 1, 1},
        {bytes({0x90, 3, 0, 7, 0x80}), 1, 0, 1, 0x80},
        {bytes({0x90, 4, 0, 7, 1, 0}), 1, NUBRA_ERR_FAILURE, 0, 0},  // two codes, room for one
        {bytes({0x90, 4, 0, 7, 1, 0}), 2, 0, 2, 1},
        {bytes({0x80, 3, 0, 7, 1}), 1, NUBRA_ERR_FAILURE, 0, 0},
        {bytes({0x90, 3, 0, 7}), 1, NUBRA_ERR_BUF_TOO_SHORT, 0, 0},
        {bytes({0x90, 5, 0, 7, 1}), 1, NUBRA_ERR_FAILURE, 0, 0},
    };
    for (const Case &c : cases) {
        // No byte on the wire can give -1, so the second slot shows whether the parser wrote past
        // max.
        int codes[2] = {-1, -1};
        uint16_t id = 0;
        uint32_t count = 0;
        int rc = deserialize_suback_packet(&id, c.max, &count, codes, c.in.data(), c.in.size());
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(id, 7);
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(codes[0], c.first);
        }
        if (c.max == 1) {
            EXPECT_EQ(codes[1], -1);
        }
    }
}

TEST(MqttParsers, PublishPointsIntoTheBufferAndStaysInsideThePacket) {
    struct Case {
        Bytes in;
        int rc;
        QoS qos = QOS0;
        uint16_t id = 0;
        std::string topic = "";
        std::string payload = "";
    };
    // The payload takes what the remaining length leaves: in the second row 7 - 2 for the topic
    // length - 1 for the topic - 2 for the packet id = 2, the "xy". Its header 0x3B is PUBLISH
    // with DUP, QoS 1 and RETAIN.
    const Case cases[] = {
        {concat(bytes({0x30, 6, 0, 1}), "tabc"), 0, QOS0, 0, "t", "abc"},
        {concat(bytes({0x3B, 7, 0, 1}), std::string("t\x00\x09xy", 5)), 0, QOS1, 9, "t", "xy"},
        {concat(bytes({0x34, 5, 0, 1}), std::string("t\x00\x02", 3)), 0, QOS2, 2, "t", ""},
        {concat(bytes({0x30, 2, 0, 0}), ""), 0, QOS0, 0, "", ""},
        {concat(bytes({0x30, 3, 0, 5}), "t"), NUBRA_ERR_FAILURE},  // topic past the packet
        {concat(bytes({0x32, 3, 0, 1}), "t"), NUBRA_ERR_FAILURE},  // packet id missing
        {concat(bytes({0x36, 5, 0, 1}), std::string("t\x00\x01", 3)), NUBRA_ERR_FAILURE},  // QoS 3
        {concat(bytes({0x30, 200, 1, 0, 1}), "t"), NUBRA_ERR_FAILURE},     // longer than the buffer
        {concat(bytes({0x30, 5, 0xFF, 0xFF}), "abc"), NUBRA_ERR_FAILURE},  // topic longer than the buffer
        {concat(bytes({0x40, 2, 0, 1}), ""), NUBRA_ERR_FAILURE},
        {bytes({0x30, 1, 0}), NUBRA_ERR_BUF_TOO_SHORT},
    };
    for (const Case &c : cases) {
        uint8_t dup = 0, retained = 0;
        QoS qos = QOS0;
        uint16_t id = 0, tlen = 0;
        const char *topic = nullptr;
        const unsigned char *payload = nullptr;
        size_t plen = 0;
        int rc = deserialize_publish_packet(&dup, &qos, &retained, &id, &topic, &tlen, &payload, &plen,
                                            c.in.data(), c.in.size());
        EXPECT_EQ(rc, c.rc) << c.topic;
        if (rc != 0) continue;
        EXPECT_EQ(qos, c.qos);
        EXPECT_EQ(id, c.id);
        // The topic is not terminated inside the packet, so it can be read only together with
        // tlen, and only as long as the buffer lives.
        EXPECT_EQ(std::string(topic, tlen), c.topic);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(payload), plen), c.payload);
        EXPECT_GE(reinterpret_cast<const unsigned char *>(topic), c.in.data());
        EXPECT_LE(payload + plen, c.in.data() + c.in.size());
    }
}

TEST(MqttTopicMatch, FollowsTopicLevels) {
    struct Case {
        const char *filter;
        const char *topic;
        bool match;
    };
    // A '+' takes exactly one level, which may be empty; '#' takes the rest, including none, so
    // a/# covers a itself, and it works only at the end of a filter. A leading wildcard does not
    // reach topics that start with $, which keeps system topics away from a catch-all filter. An
    // empty filter matches nothing, not even an empty topic.
    const Case cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/+/c", "a/b/c", true},
        {"a/+/c", "a//c", true},
        {"a/+/c", "a/b/d", false},
        {"a/+/c", "a/b/c/d", false},
        {"a/#", "a/b/c", true},
        {"a/#", "a", true},
        {"a/#", "a/", true},
        {"a/#", "ab", false},
        {"a/#", "ab/c", false},
        {"a/+", "a/", true},
        {"a/+", "a", false},
        {"a/+", "a/b/c", false},
        {"+", "a", true},
        {"+", "/a", false},
        {"+/+", "/a", true},
        {"#", "a/b", true},
        {"#", "$sys/operation/result/p/d", false},
        {"+/operation/#", "$sys/operation/x", false},
        {"$sys/operation/result/+/+", "$sys/operation/result/p/d", true},
        {"$thing/down/service/p/d", "$thing/down/service/p/d", true},
        {"a/#/b", "a/x/b", false},
        {"a/b", "a/b/", false},
        {"a", "ab", false},
        {"ab", "a", false},
        {"", "", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mqtt_topic_matches(c.filter, c.topic, strlen(c.topic)), c.match)
            << c.filter << " vs " << c.topic;
    // The topic length bounds the match: the text behind it is not looked at.
    EXPECT_TRUE(mqtt_topic_matches("a/b", "a/bXYZ", 3));
}

}  // namespace
