#ifndef NUBRA_MQTT_PACKET_H_
#define NUBRA_MQTT_PACKET_H_

// MQTT 3.1.1 wire coding: pure builders and parsers over caller buffers.
//
// Every packet starts with a fixed header:
//
//   byte 0      | type (7..4) | DUP (3) | QoS (2..1) | RETAIN (0) |
//   byte 1..4   remaining length, 7 bits per byte, least significant group
//               first, bit 7 set on every byte but the last (at most 4 bytes)
//
// Texts are a big-endian 16-bit length followed by the bytes, no terminator.
//
//   CONNECT     0x10 | "MQTT" level 4 (or "MQIsdp" level 3) | flags | keep-alive(16)
//                    | client id | [user name]
//   CONNACK     0x20 | rem 2 | session-present flags | return code
//   PUBLISH     0x30|QoS<<1|RETAIN | topic | [packet id(16), QoS > 0] | payload
//   PUBACK      0x40 | rem 2 | packet id      PUBREC 0x50, PUBREL 0x62, PUBCOMP 0x70
//   SUBSCRIBE   0x82 | packet id | filter | requested QoS
//   SUBACK      0x90 | packet id | one return code per filter (0x80 = refused)
//   UNSUBSCRIBE 0xA2 | packet id | filter
//   UNSUBACK    0xB0 | rem 2 | packet id
//   PINGREQ 0xC0, PINGRESP 0xD0, DISCONNECT 0xE0: rem 0

#include <stddef.h>
#include <stdint.h>

#include "nubra_iot_export_mqtt.h"

enum MessageTypes {
    RESERVED = 0,
    CONNECT = 1,
    CONNACK = 2,
    PUBLISH = 3,
    PUBACK = 4,
    PUBREC = 5,
    PUBREL = 6,
    PUBCOMP = 7,
    SUBSCRIBE = 8,
    SUBACK = 9,
    UNSUBSCRIBE = 10,
    UNSUBACK = 11,
    PINGREQ = 12,
    PINGRESP = 13,
    DISCONNECT = 14
};

// Largest value four remaining-length bytes can carry.
constexpr uint32_t MQTT_MAX_REMAINING_LENGTH = 268435455u;

// Cursor helpers: each advances *pptr past what it wrote or read. The readers
// do no bounds check; callers check the room first.
void mqtt_write_char(unsigned char **pptr, unsigned char c);
void mqtt_write_uint_16(unsigned char **pptr, uint16_t value);
void mqtt_write_utf8_string(unsigned char **pptr, const char *string);
unsigned char mqtt_read_char(unsigned char **pptr);
uint16_t mqtt_read_uint16_t(unsigned char **pptr);

// Writes the remaining-length field; returns the bytes written (1..4).
int mqtt_write_packet_rem_len(unsigned char *buf, uint32_t length);
// Reads a remaining-length field from at most buf_len bytes: 0, or NUBRA_ERR_MQTT_PACKET_READ for a
// fifth continuation byte or a field cut short by the end of the buffer.
int mqtt_read_packet_rem_len_form_buf(const unsigned char *buf, size_t buf_len, uint32_t *value,
                                      uint32_t *read_bytes);
// Room a packet of this remaining length needs (header byte and length field
// counted from rem_len + 1, so one byte generous at each boundary).
uint32_t get_mqtt_packet_len(uint32_t rem_len);
// Fixed header byte; NUBRA_ERR_INVAL for a null header, NUBRA_ERR_MQTT_UNKNOWN for a type outside 1..14.
int mqtt_init_packet_header(unsigned char *header, int type, QoS qos, uint8_t dup, uint8_t retain);

// Builders: 0 and the packet length, NUBRA_ERR_INVAL for null arguments, NUBRA_ERR_BUF_TOO_SHORT when
// the buffer is too small.
int serialize_packet_with_zero_payload(unsigned char *buf, size_t buf_len, int type,
                                       uint32_t *serialized_len);
int serialize_pub_ack_packet(unsigned char *buf, size_t buf_len, int type, uint8_t dup, uint16_t packet_id,
                             uint32_t *serialized_len);

struct MQTTConnectFields {
    uint8_t mqtt_version;  // 4 (3.1.1) or 3 (3.1)
    const char *client_id;
    const char *username;  // or none
    uint16_t keep_alive_interval;
    uint8_t clean_session;
};
// Remaining length of the CONNECT these fields make.
uint32_t mqtt_connect_rem_len(const MQTTConnectFields *fields);
int serialize_connect_packet(unsigned char *buf, size_t buf_len, const MQTTConnectFields *fields,
                             uint32_t *serialized_len);
int serialize_publish_packet(unsigned char *buf, size_t buf_len, uint8_t dup, QoS qos, uint8_t retained,
                             uint16_t packet_id, const char *topic, const unsigned char *payload,
                             size_t payload_len, uint32_t *serialized_len);
int serialize_subscribe_packet(unsigned char *buf, size_t buf_len, uint16_t packet_id, const char *filter,
                               QoS qos, uint32_t *serialized_len);
int serialize_unsubscribe_packet(unsigned char *buf, size_t buf_len, uint16_t packet_id, const char *filter,
                                 uint32_t *serialized_len);

// Parsers of complete packets held in buf[0..buf_len). None reads outside the
// buffer or past the packet's remaining length.
// CONNACK: 0 and the return code byte, NUBRA_ERR_FAILURE when malformed.
int deserialize_connack_packet(uint8_t *session_present, uint8_t *connack_rc, const unsigned char *buf,
                               size_t buf_len);
// PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: NUBRA_ERR_BUF_TOO_SHORT under 4 bytes, NUBRA_ERR_FAILURE when
// malformed or carrying a non-zero return code.
int deserialize_ack_packet(uint8_t *packet_type, uint8_t *dup, uint16_t *packet_id, const unsigned char *buf,
                           size_t buf_len);
// SUBACK: stores at most max_count return codes; more is NUBRA_ERR_FAILURE.
int deserialize_suback_packet(uint16_t *packet_id, uint32_t max_count, uint32_t *count, int *granted_qos,
                              const unsigned char *buf, size_t buf_len);
int deserialize_unsuback_packet(uint16_t *packet_id, const unsigned char *buf, size_t buf_len);
// PUBLISH: topic and payload point into buf (no copy).
int deserialize_publish_packet(uint8_t *dup, QoS *qos, uint8_t *retained, uint16_t *packet_id,
                               const char **topic, uint16_t *topic_len, const unsigned char **payload,
                               size_t *payload_len, const unsigned char *buf, size_t buf_len);

// MQTT 3.1.1 topic matching of filter against topic[0..topic_len): level by
// level, '+' one whole level, '#' last and matching its parent and every level
// below; filters starting with a wildcard never match topics starting with '$'.
bool mqtt_topic_matches(const char *filter, const char *topic, size_t topic_len);

#endif  // NUBRA_MQTT_PACKET_H_
