// MQTT 3.1.1 packet coding (layouts in mqtt_packet.h).
#include "protocol/mqtt/mqtt_packet.h"

#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"

namespace {

// Turns MQTT requests into bytes and received bytes into fields, using only the caller's buffers
// and keeping no state between calls. Each serializer checks the room first, then writes the fixed
// header and moves a pointer through the body. Each parser goes through read_fixed_header, which
// proves that the whole packet lies in the buffer, and then checks the remaining length before it
// reads the body. Topic matching stands apart and compares a filter with a topic level by level.
// The limit here is the largest length a two-byte text prefix can hold.
constexpr size_t kMaxText = 65535;

// Effective QoS on the wire: anything but 1 and 2 is written as 0.
int wire_qos(QoS qos) {
    return (qos == QOS1 || qos == QOS2) ? static_cast<int>(qos) : 0;
}

// Header byte and length field of a packet of rem_len into buf; the caller
// has checked the room with get_mqtt_packet_len.
unsigned char *write_fixed_header(unsigned char *buf, unsigned char header, uint32_t rem_len) {
    buf[0] = header;
    return buf + 1 + mqtt_write_packet_rem_len(buf + 1, rem_len);
}

// Common prelude of every parser: header byte, remaining length, and the
// check that the whole packet lies inside the buffer. *body points behind the
// length field.
int read_fixed_header(const unsigned char *buf, size_t buf_len, unsigned char *header, uint32_t *rem_len,
                      const unsigned char **body) {
    uint32_t len_bytes = 0;
    *header = buf[0];
    // An empty buffer would make buf_len - 1 wrap round, so the parsers refuse short input before
    // they come here.
    if (mqtt_read_packet_rem_len_form_buf(buf + 1, buf_len - 1, rem_len, &len_bytes) != 0)
        return NUBRA_ERR_FAILURE;
    // Bytes behind the packet are allowed, missing ones are not: with one length byte and a
    // remaining length of 10, buf_len must be at least 12.
    if (static_cast<size_t>(1 + len_bytes) + *rem_len > buf_len) return NUBRA_ERR_FAILURE;
    *body = buf + 1 + len_bytes;
    return NUBRA_RET_SUCCESS;
}

// MQTT numbers are big-endian: the bytes 0x12 0x34 give 0x1234.
uint16_t read_u16(const unsigned char *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

void mqtt_write_char(unsigned char **pptr, unsigned char c) {
    **pptr = c;
    (*pptr)++;
}

void mqtt_write_uint_16(unsigned char **pptr, uint16_t value) {
    mqtt_write_char(pptr, static_cast<unsigned char>(value >> 8));
    mqtt_write_char(pptr, static_cast<unsigned char>(value & 0xFF));
}

// Writes a two-byte length and then the text without its terminator. The prefix is cut to 16 bits
// while the copy is not, so callers must first hold the text to kMaxText and check the room.
void mqtt_write_utf8_string(unsigned char **pptr, const char *string) {
    size_t len = strlen(string);
    mqtt_write_uint_16(pptr, static_cast<uint16_t>(len));
    memcpy(*pptr, string, len);
    *pptr += len;
}

unsigned char mqtt_read_char(unsigned char **pptr) {
    unsigned char c = **pptr;
    (*pptr)++;
    return c;
}

uint16_t mqtt_read_uint16_t(unsigned char **pptr) {
    uint16_t v = read_u16(*pptr);
    *pptr += 2;
    return v;
}

// Seven bits go into each byte, lowest group first, and the top bit says that another byte
// follows. 321 is 2 * 128 + 65, so it becomes 0xC1 0x02. Returns the number of bytes written,
// which is 1 even for length 0.
int mqtt_write_packet_rem_len(unsigned char *buf, uint32_t length) {
    int n = 0;
    do {
        unsigned char d = length % 128;
        length /= 128;
        if (length > 0) d |= 0x80;
        buf[n++] = d;
    } while (length > 0 && n < 4);
    return n;
}

// Reverses mqtt_write_packet_rem_len: 0xC1 0x02 gives 65 + 2 * 128 = 321. The two outputs are set
// only on success.
int mqtt_read_packet_rem_len_form_buf(const unsigned char *buf, size_t buf_len, uint32_t *value,
                                      uint32_t *read_bytes) {
    uint32_t multiplier = 1;
    uint32_t v = 0;
    uint32_t n = 0;
    unsigned char c;
    do {
        // Both limits are tested before the read: a fifth length byte is malformed, and a length
        // cut off by the end of the buffer is refused too.
        if (n == 4 || n >= buf_len) return NUBRA_ERR_MQTT_PACKET_READ;
        c = buf[n++];
        v += (c & 127u) * multiplier;
        multiplier *= 128;
    } while (c & 128);
    *value = v;
    *read_bytes = n;
    return NUBRA_RET_SUCCESS;
}

// Total packet size for the room checks: the header byte, the length field and rem_len. Near a
// step it may be one more than what is written, so 126 gives 128, but 127 gives 130 where 129
// bytes are used.
uint32_t get_mqtt_packet_len(uint32_t rem_len) {
    uint64_t r = rem_len;
    if (r + 1 < 128) return static_cast<uint32_t>(r + 2);
    if (r + 1 < 16384) return static_cast<uint32_t>(r + 3);
    if (r + 1 < 2097151) return static_cast<uint32_t>(r + 4);
    // The sum is made in 64 bits and capped, so a huge rem_len cannot wrap to a small size and
    // pass a room check.
    return r + 5 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(r + 5);
}

// Packs the type into the high four bits, then DUP in bit 3, QoS in bits 2 and 1, and RETAIN in
// bit 0. A PUBLISH with QoS 1 and retain gives 0x30 | 0x02 | 0x01 = 0x33.
int mqtt_init_packet_header(unsigned char *header, int type, QoS qos, uint8_t dup, uint8_t retain) {
    POINTER_SANITY_CHECK(header, NUBRA_ERR_INVAL);
    if (type < CONNECT || type > DISCONNECT) return NUBRA_ERR_MQTT_UNKNOWN;
    *header = static_cast<unsigned char>((type << 4) | ((dup ? 1 : 0) << 3) | (wire_qos(qos) << 1) |
                                         (retain ? 1 : 0));
    return NUBRA_RET_SUCCESS;
}

// Builds packets that are only a fixed header, such as PINGREQ. Two bytes are written, though a
// buffer under four is refused.
int serialize_packet_with_zero_payload(unsigned char *buf, size_t buf_len, int type,
                                       uint32_t *serialized_len) {
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(serialized_len, NUBRA_ERR_INVAL);
    if (buf_len < 4) return NUBRA_ERR_BUF_TOO_SHORT;
    unsigned char header;
    int rc = mqtt_init_packet_header(&header, type, QOS0, 0, 0);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    unsigned char *end = write_fixed_header(buf, header, 0);
    *serialized_len = static_cast<uint32_t>(end - buf);
    return NUBRA_RET_SUCCESS;
}

int serialize_pub_ack_packet(unsigned char *buf, size_t buf_len, int type, uint8_t dup, uint16_t packet_id,
                             uint32_t *serialized_len) {
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(serialized_len, NUBRA_ERR_INVAL);
    if (buf_len < 4) return NUBRA_ERR_BUF_TOO_SHORT;
    unsigned char header;
    // PUBREL must carry 0010 in its low header bits, which is what QoS 1 yields here; the other
    // acknowledgements carry zero.
    int rc = mqtt_init_packet_header(&header, type, type == PUBREL ? QOS1 : QOS0, dup, 0);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    unsigned char *ptr = write_fixed_header(buf, header, 2);
    mqtt_write_uint_16(&ptr, packet_id);
    *serialized_len = static_cast<uint32_t>(ptr - buf);
    return NUBRA_RET_SUCCESS;
}

// Counts what serialize_connect_packet writes behind the fixed header, so the two must change
// together. The fixed part is the protocol name with its prefix, level, flags and keep-alive: 6 +
// 1 + 1 + 2 = 10, or 12 with the longer version 3 name. Client id "abc" without a username gives
// 10 + 2 + 3 = 15. A length over the limit comes back as one above it.
uint32_t mqtt_connect_rem_len(const MQTTConnectFields *f) {
    size_t len = (f->mqtt_version == 3 ? 12 : 10) + 2 + strlen(f->client_id);
    if (f->username) len += 2 + strlen(f->username);
    return len > MQTT_MAX_REMAINING_LENGTH ? MQTT_MAX_REMAINING_LENGTH + 1 : static_cast<uint32_t>(len);
}

int serialize_connect_packet(unsigned char *buf, size_t buf_len, const MQTTConnectFields *f,
                             uint32_t *serialized_len) {
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(f, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(f->client_id, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(serialized_len, NUBRA_ERR_INVAL);
    if (strlen(f->client_id) > kMaxText || (f->username && strlen(f->username) > kMaxText))
        return NUBRA_ERR_BUF_TOO_SHORT;
    uint32_t rem_len = mqtt_connect_rem_len(f);
    if (get_mqtt_packet_len(rem_len) > buf_len) return NUBRA_ERR_BUF_TOO_SHORT;

    unsigned char header;
    int rc = mqtt_init_packet_header(&header, CONNECT, QOS0, 0, 0);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    unsigned char *ptr = write_fixed_header(buf, header, rem_len);
    if (f->mqtt_version == 3) {
        mqtt_write_utf8_string(&ptr, "MQIsdp");
        mqtt_write_char(&ptr, 3);
    } else {
        mqtt_write_utf8_string(&ptr, "MQTT");
        mqtt_write_char(&ptr, 4);
    }
    unsigned char flags = 0;
    // This flag announces the username field, so it must be set under the same condition that
    // writes the field below.
    if (f->username) flags |= 0x80;
    if (f->clean_session) flags |= 0x02;
    mqtt_write_char(&ptr, flags);
    mqtt_write_uint_16(&ptr, f->keep_alive_interval);
    mqtt_write_utf8_string(&ptr, f->client_id);
    // The order is fixed by the protocol: the client id comes first in the payload and the
    // username after it.
    if (f->username) mqtt_write_utf8_string(&ptr, f->username);
    *serialized_len = static_cast<uint32_t>(ptr - buf);
    return NUBRA_RET_SUCCESS;
}

// Layout: fixed header, topic with its prefix, packet id for QoS 1 and 2 only, then the payload,
// which has no length of its own and runs to the end of the packet. Topic "a/b" with QoS 1 and 5
// payload bytes has a remaining length of 2 + 3 + 2 + 5 = 12.
int serialize_publish_packet(unsigned char *buf, size_t buf_len, uint8_t dup, QoS qos, uint8_t retained,
                             uint16_t packet_id, const char *topic, const unsigned char *payload,
                             size_t payload_len, uint32_t *serialized_len) {
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(topic, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(serialized_len, NUBRA_ERR_INVAL);
    if (payload_len > 0) POINTER_SANITY_CHECK(payload, NUBRA_ERR_INVAL);
    size_t topic_len = strlen(topic);
    if (topic_len > kMaxText) return NUBRA_ERR_BUF_TOO_SHORT;
    int q = wire_qos(qos);
    size_t rem = 2 + topic_len + (q > 0 ? 2 : 0);
    // Subtracting from the limit, rather than adding to payload_len, keeps a huge payload_len from
    // wrapping past the check.
    if (payload_len > MQTT_MAX_REMAINING_LENGTH - rem) return NUBRA_ERR_BUF_TOO_SHORT;
    uint32_t rem_len = static_cast<uint32_t>(rem + payload_len);
    if (get_mqtt_packet_len(rem_len) > buf_len) return NUBRA_ERR_BUF_TOO_SHORT;

    unsigned char header;
    // DUP is never set: the client does not re-send.
    (void)dup;
    int rc = mqtt_init_packet_header(&header, PUBLISH, qos, 0, retained);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    unsigned char *ptr = write_fixed_header(buf, header, rem_len);
    mqtt_write_utf8_string(&ptr, topic);
    if (q > 0) mqtt_write_uint_16(&ptr, packet_id);
    if (payload_len > 0) memcpy(ptr, payload, payload_len);
    ptr += payload_len;
    *serialized_len = static_cast<uint32_t>(ptr - buf);
    return NUBRA_RET_SUCCESS;
}

namespace {

// Shared body of SUBSCRIBE and UNSUBSCRIBE, for one filter per packet. A non-null qos adds the
// requested QoS byte, which only SUBSCRIBE has, and the same pointer decides the length, so the
// two agree. Filter "a/b" gives a remaining length of 8 with it and 7 without.
int serialize_filter_packet(unsigned char *buf, size_t buf_len, int type, uint16_t packet_id,
                            const char *filter, const QoS *qos, uint32_t *serialized_len) {
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(filter, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(serialized_len, NUBRA_ERR_INVAL);
    size_t filter_len = strlen(filter);
    if (filter_len > kMaxText) return NUBRA_ERR_BUF_TOO_SHORT;
    uint32_t rem_len = static_cast<uint32_t>(2 + 2 + filter_len + (qos ? 1 : 0));
    if (get_mqtt_packet_len(rem_len) > buf_len) return NUBRA_ERR_BUF_TOO_SHORT;
    unsigned char header;
    // QOS1 here is not a delivery level: the protocol demands the low header bits 0010 for both
    // packet types.
    int rc = mqtt_init_packet_header(&header, type, QOS1, 0, 0);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    unsigned char *ptr = write_fixed_header(buf, header, rem_len);
    mqtt_write_uint_16(&ptr, packet_id);
    mqtt_write_utf8_string(&ptr, filter);
    if (qos) mqtt_write_char(&ptr, static_cast<unsigned char>(*qos));
    *serialized_len = static_cast<uint32_t>(ptr - buf);
    return NUBRA_RET_SUCCESS;
}

}  // namespace

int serialize_subscribe_packet(unsigned char *buf, size_t buf_len, uint16_t packet_id, const char *filter,
                               QoS qos, uint32_t *serialized_len) {
    return serialize_filter_packet(buf, buf_len, SUBSCRIBE, packet_id, filter, &qos, serialized_len);
}

int serialize_unsubscribe_packet(unsigned char *buf, size_t buf_len, uint16_t packet_id, const char *filter,
                                 uint32_t *serialized_len) {
    return serialize_filter_packet(buf, buf_len, UNSUBSCRIBE, packet_id, filter, nullptr, serialized_len);
}

// Reads the broker's answer to CONNECT. Success means only that the packet is well formed: a
// refusal by the broker is found in connack_rc, which the caller must check.
int deserialize_connack_packet(uint8_t *session_present, uint8_t *connack_rc, const unsigned char *buf,
                               size_t buf_len) {
    POINTER_SANITY_CHECK(session_present, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(connack_rc, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    if (buf_len < 4) return NUBRA_ERR_FAILURE;
    unsigned char header;
    uint32_t rem_len;
    const unsigned char *body;
    if (read_fixed_header(buf, buf_len, &header, &rem_len, &body) != 0) return NUBRA_ERR_FAILURE;
    if ((header >> 4) != CONNACK || rem_len != 2) return NUBRA_ERR_FAILURE;
    *session_present = body[0] & 0x01;
    *connack_rc = body[1];
    return NUBRA_RET_SUCCESS;
}

// Reads an acknowledgement of any type and reports that type, so the caller has to compare it. The
// outputs are already filled when a non-zero code further down turns the result into a failure.
int deserialize_ack_packet(uint8_t *packet_type, uint8_t *dup, uint16_t *packet_id, const unsigned char *buf,
                           size_t buf_len) {
    POINTER_SANITY_CHECK(packet_type, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(dup, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(packet_id, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    if (buf_len < 4) return NUBRA_ERR_BUF_TOO_SHORT;
    unsigned char header;
    uint32_t rem_len;
    const unsigned char *body;
    if (read_fixed_header(buf, buf_len, &header, &rem_len, &body) != 0) return NUBRA_ERR_FAILURE;
    if (rem_len < 2) return NUBRA_ERR_FAILURE;
    *packet_type = header >> 4;
    *dup = (header >> 3) & 0x01;
    *packet_id = read_u16(body);
    // A third body byte is optional; when it is there, anything but zero counts as a failure.
    if (rem_len > 2 && body[2] != 0) {
        Log_e("deserialize_ack_packet failure! ack_code = 0x%02x", body[2]);
        return NUBRA_ERR_FAILURE;
    }
    return NUBRA_RET_SUCCESS;
}

// Gives the packet id and one code per filter. The codes are passed on unjudged, so a filter the
// broker refused shows up as 0x80 (128) in granted_qos while the call still succeeds.
int deserialize_suback_packet(uint16_t *packet_id, uint32_t max_count, uint32_t *count, int *granted_qos,
                              const unsigned char *buf, size_t buf_len) {
    POINTER_SANITY_CHECK(packet_id, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(count, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(granted_qos, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    if (buf_len < 5) return NUBRA_ERR_BUF_TOO_SHORT;
    unsigned char header;
    uint32_t rem_len;
    const unsigned char *body;
    if (read_fixed_header(buf, buf_len, &header, &rem_len, &body) != 0) return NUBRA_ERR_FAILURE;
    if ((header >> 4) != SUBACK || rem_len < 2) return NUBRA_ERR_FAILURE;
    *packet_id = read_u16(body);
    // The first two body bytes are the packet id: a remaining length of 3 leaves one code, and 2
    // leaves none, with count set to 0.
    uint32_t codes = rem_len - 2;
    // One return code per requested filter: more than the caller has room for is malformed.
    if (codes > max_count) return NUBRA_ERR_FAILURE;
    for (uint32_t i = 0; i < codes; i++) granted_qos[i] = body[2 + i];
    *count = codes;
    return NUBRA_RET_SUCCESS;
}

int deserialize_unsuback_packet(uint16_t *packet_id, const unsigned char *buf, size_t buf_len) {
    POINTER_SANITY_CHECK(packet_id, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    uint8_t type = 0, dup = 0;
    int rc = deserialize_ack_packet(&type, &dup, packet_id, buf, buf_len);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    return type == UNSUBACK ? NUBRA_RET_SUCCESS : NUBRA_ERR_FAILURE;
}

// Splits a received PUBLISH without copying: topic and payload point into buf, so they last only
// as long as its contents. The topic has no terminator and must be used with topic_len. The
// outputs are written only after every check has passed.
int deserialize_publish_packet(uint8_t *dup, QoS *qos, uint8_t *retained, uint16_t *packet_id,
                               const char **topic, uint16_t *topic_len, const unsigned char **payload,
                               size_t *payload_len, const unsigned char *buf, size_t buf_len) {
    POINTER_SANITY_CHECK(dup, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(qos, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(retained, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(packet_id, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(topic, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(topic_len, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(payload, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(payload_len, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(buf, NUBRA_ERR_INVAL);
    if (buf_len < 4) return NUBRA_ERR_BUF_TOO_SHORT;
    unsigned char header;
    uint32_t rem_len;
    const unsigned char *body;
    if (read_fixed_header(buf, buf_len, &header, &rem_len, &body) != 0) return NUBRA_ERR_FAILURE;
    if ((header >> 4) != PUBLISH || rem_len < 2) return NUBRA_ERR_FAILURE;
    int q = (header >> 1) & 0x03;
    if (q == 3) return NUBRA_ERR_FAILURE;  // both QoS bits set is malformed
    uint16_t tlen = read_u16(body);
    if (tlen > buf_len) {
        Log_e("stringLen exceed buf_max_len:%d", static_cast<int>(buf_len));
        return NUBRA_ERR_FAILURE;
    }
    // Counts the body bytes taken so far; what is left of rem_len at the end is the payload, which
    // may be empty. With rem_len 12, a 3-byte topic and QoS 1, used goes from 5 to 7 and the
    // payload is 5 bytes.
    uint32_t used = 2u + tlen;
    if (used > rem_len) return NUBRA_ERR_FAILURE;
    uint16_t id = 0;
    if (q > 0) {
        // The packet id must lie inside this packet, not merely inside the buffer, which may hold
        // more bytes behind it.
        if (used + 2 > rem_len) return NUBRA_ERR_FAILURE;
        id = read_u16(body + used);
        used += 2;
    }
    *dup = (header >> 3) & 0x01;
    *qos = static_cast<QoS>(q);
    *retained = header & 0x01;
    *packet_id = id;
    *topic = reinterpret_cast<const char *>(body + 2);
    *topic_len = tlen;
    *payload = body + used;
    *payload_len = rem_len - used;
    return NUBRA_RET_SUCCESS;
}

// Walks both texts one level at a time, with f at the filter level and ti at the topic level.
// "a/+/c" matches "a/b/c" but not "a/b/d". The topic is bounded by topic_len and needs no
// terminator, while the filter does.
bool mqtt_topic_matches(const char *filter, const char *topic, size_t topic_len) {
    if (!filter || !topic || filter[0] == '\0') return false;
    // A leading wildcard does not reach topics that start with '$', so "#" leaves out "$SYS/x",
    // while "$SYS/#" still matches it.
    if ((filter[0] == '+' || filter[0] == '#') && topic_len > 0 && topic[0] == '$') return false;
    const char *f = filter;
    size_t ti = 0;
    bool topic_has_level = true;
    for (;;) {
        const char *slash = strchr(f, '/');
        size_t flen = slash ? static_cast<size_t>(slash - f) : strlen(f);
        // This comes before the check for a missing topic level, so "a/#" also matches "a" itself.
        if (flen == 1 && f[0] == '#') return slash == nullptr;  // '#' only as the last level
        if (!topic_has_level) return false;
        size_t te = ti;
        while (te < topic_len && topic[te] != '/') te++;
        bool plus = flen == 1 && f[0] == '+';
        // The lengths are compared first, so memcmp stays inside both levels. A '+' accepts an
        // empty level too: "a/+" matches "a/".
        if (!plus && (flen != te - ti || memcmp(f, topic + ti, flen) != 0)) return false;
        bool topic_continues = te < topic_len;
        // The filter ends here, so the topic must end as well: "a" does not match "a/b".
        if (!slash) return !topic_continues;
        f = slash + 1;
        // When the topic has run out, ti now points past its end; topic_has_level turns false and
        // stops the next round before ti is used.
        ti = te + 1;
        topic_has_level = topic_continues;
    }
}
