// The MQTT client's incoming side: framing one packet off the network,
// dispatching it (acknowledgements, delivery to subscriptions) and waiting for a type.
#include <stdlib.h>
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"
#include "utils_timer.h"

namespace {

// Turns the incoming byte stream into packets and acts on each. cycle_for_read has
// read_mqtt_packet put one packet into read_buf, passes it to the handler for its type, then
// updates the ping state and signals progress; wait_for_read repeats this until a wanted type
// arrives. Handlers still use read_buf after lock_read is released, so calls to cycle_for_read
// must not overlap. Answers such as PUBACK go out through write_buf under lock_write_buf, and
// application callbacks run with no list or generic lock held.
constexpr uint32_t kByteReadGraceMs = 2000;  // allowance for the rest of a packet once it has begun

// Keeps an expired timer from passing a wait of 0 to the network when looking for a first byte.
uint32_t at_least_1(uint32_t ms) {
    return ms ? ms : 1;
}

// Read result of the network for the rest of a packet that has begun: a lost
// connection stays what it is; anything else leaves the stream out of step.
int mid_packet_error(int rc) {
    // A "nothing to read" code passed on from here would look like a quiet line, and the next read
    // would take the middle of this packet for a header.
    return mqtt_is_connection_lost(rc) ? rc : NUBRA_ERR_MQTT_PACKET_READ;
}

int net_read(Nubra_IoT_Client *c, unsigned char *buf, size_t len, uint32_t timeout_ms) {
    size_t got = 0;
    int rc = c->network_stack.read(&c->network_stack, buf, len, timeout_ms, &got);
    // A short read reported as success is turned into an error, so callers can rely on having all
    // len bytes.
    if (rc == NUBRA_RET_SUCCESS && got != len) rc = NUBRA_ERR_MQTT_PACKET_READ;
    return rc;
}

// Reads and throws away len bytes so that the stream stays in step.
int drain(Nubra_IoT_Client *c, uint32_t len, Timer *timer) {
    while (len > 0) {
        // read_buf serves as the scratch area, so its old content is lost. With a 1000-byte
        // buffer, 2500 bytes go in pieces of 1000, 1000 and 500.
        size_t piece = len < c->read_buf_size ? len : c->read_buf_size;
        int rc = net_read(c, c->read_buf, piece, left_ms(timer) + kByteReadGraceMs);
        if (rc != NUBRA_RET_SUCCESS) return mid_packet_error(rc);
        len -= static_cast<uint32_t>(piece);
    }
    return NUBRA_RET_SUCCESS;
}

// One whole packet into read_buf; *packet_len is its size (header included).
// NUBRA_ERR_MQTT_NOTHING_TO_READ when no packet began within the timer.
int read_mqtt_packet(Nubra_IoT_Client *c, Timer *timer, size_t *packet_len) {
    // Held for the whole packet, so that mqtt_close_network cannot take the socket away between
    // header and body.
    HalMutexGuard read_lock(c->lock_read);
    // A network closed by another thread (under lock_read) is not read.
    if (c->network_stack.handle == 0) return NUBRA_ERR_MQTT_NO_CONN;

    // Only the caller's timer applies here, without the grace time: until a first byte arrives,
    // silence is normal.
    int rc = net_read(c, c->read_buf, 1, at_least_1(left_ms(timer)));
    if (rc == NUBRA_ERR_SSL_NOTHING_TO_READ || rc == NUBRA_ERR_TCP_NOTHING_TO_READ ||
        rc == NUBRA_ERR_MQTT_NOTHING_TO_READ)
        return NUBRA_ERR_MQTT_NOTHING_TO_READ;
    if (rc != NUBRA_RET_SUCCESS) return rc;

    // The remaining length comes in 7-bit groups, lowest first, and the top bit says that another
    // byte follows. Bytes 0xC1 0x02 give 65 * 1 + 2 * 128 = 321.
    uint32_t rem_len = 0;
    uint32_t multiplier = 1;
    size_t len = 1;
    unsigned char byte;
    do {
        // len starts at 1 for the type byte, so 5 means four length bytes are already in. Four is
        // the MQTT limit and keeps rem_len at or below 268435455, well within 32 bits.
        if (len == 5) return NUBRA_ERR_MQTT_PACKET_READ;  // a fifth length byte
        rc = net_read(c, &byte, 1, left_ms(timer) + kByteReadGraceMs + (left_ms(timer) ? 0 : 1));
        if (rc != NUBRA_RET_SUCCESS) return mid_packet_error(rc);
        // A length byte that does not fit is still counted in len, which leads to the skip below.
        if (len < c->read_buf_size) c->read_buf[len] = byte;
        len++;
        rem_len += (byte & 127u) * multiplier;
        multiplier *= 128;
    } while (byte & 128);

    // Header and body must fit together: with a 1024-byte buffer and a 3-byte header, a body of
    // 1021 bytes is the largest accepted. A bigger packet is read off the network, so the next one
    // still starts at its header.
    if (len + rem_len > c->read_buf_size) {
        // Skipped as fast as it comes: the cloud decides how many it sends, so one line a
        // burst says how many went.
        rc = drain(c, rem_len, timer);
        if (rc != NUBRA_RET_SUCCESS) return rc;
        Log_e_limited("MQTT Recv buffer not enough: %d < %d", static_cast<int>(c->read_buf_size),
                      static_cast<int>(rem_len));
        return NUBRA_ERR_BUF_TOO_SHORT;
    }
    if (rem_len > 0) {
        rc = net_read(c, c->read_buf + len, rem_len, left_ms(timer) + kByteReadGraceMs);
        if (rc != NUBRA_RET_SUCCESS) return mid_packet_error(rc);
    }
    *packet_len = len + rem_len;
    return NUBRA_RET_SUCCESS;
}

// Sends a packet built by fn into write_buf, under lock_write_buf, while connected.
template <typename Build>
int send_locked(Nubra_IoT_Client *c, Timer *timer, Build fn) {
    // Covers both building and sending, since another sender would otherwise overwrite write_buf
    // in between.
    HalMutexGuard lock(c->lock_write_buf);
    if (!get_client_conn_state(c)) return NUBRA_ERR_MQTT_NO_CONN;
    uint32_t len = 0;
    int rc = fn(&len);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    // Reading may have used up the timer, and send_mqtt_packet writes nothing on an expired one.
    // The extra 100 ms go onto the caller's own timer.
    if (expired(timer)) countdown_ms(timer, 100);
    return send_mqtt_packet(c, len, timer);
}

bool is_repeated_packet_id(const Nubra_IoT_Client *c, uint16_t id) {
    for (uint16_t seen : c->repeat_packet_id_buf)
        if (seen == id) return true;
    return false;
}

void add_packet_id_to_repeat_buf(Nubra_IoT_Client *c, uint16_t id) {
    c->repeat_packet_id_buf[c->current_packet_id_cnt] = id;
    // The buffer is a ring: once full, each new id replaces the oldest, so an id is remembered
    // until MQTT_MAX_REPEAT_BUF_LEN newer ones have been stored.
    c->current_packet_id_cnt = (c->current_packet_id_cnt + 1) % MQTT_MAX_REPEAT_BUF_LEN;
}

// The first matching slot in table order gets the message, and later matches are not called. The
// handler is copied under lock_generic and run after its release. The topic lives on the stack of
// handle_publish, so a handler must copy it to keep it.
int deliver_message(Nubra_IoT_Client *c, char *topic, MQTTMessage *msg) {
    msg->ptopic = topic;
    msg->topic_len = strlen(topic);
    OnMessageHandler handler = nullptr;
    void *user_data = nullptr;
    {
        HalMutexGuard lock(c->lock_generic);
        for (const SubTopicHandle &h : c->sub_handles) {
            if (!h.topic_filter || !h.message_handler) continue;
            if (strcmp(h.topic_filter, topic) == 0 ||
                mqtt_topic_matches(h.topic_filter, topic, msg->topic_len)) {
                handler = h.message_handler;
                user_data = h.handler_user_data;
                break;
            }
        }
    }
    if (handler) {
        handler(c, msg, user_data);
        return NUBRA_RET_SUCCESS;
    }
    Log_d("no matching any topic, call default handle function");
    mqtt_raise_event(c, MQTT_EVENT_PUBLISH_RECVEIVED, msg);
    return NUBRA_RET_SUCCESS;
}

int handle_publish(Nubra_IoT_Client *c, size_t packet_len, Timer *timer) {
    MQTTMessage msg{};
    const char *topic = nullptr;
    uint16_t topic_len = 0;
    const unsigned char *payload = nullptr;
    int rc = deserialize_publish_packet(&msg.dup, &msg.qos, &msg.retained, &msg.id, &topic, &topic_len,
                                        &payload, &msg.payload_len, c->read_buf, packet_len);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    msg.payload = const_cast<unsigned char *>(payload);

    // Zero-filled, and at most MAX_SIZE_OF_CLOUD_TOPIC - 1 characters are copied in, so the text
    // stays terminated. The topic inside the packet carries a length and no terminator. A longer
    // topic is matched in its shortened form.
    char topic_name[MAX_SIZE_OF_CLOUD_TOPIC] = {0};
    size_t copy = topic_len;
    if (copy > MAX_SIZE_OF_CLOUD_TOPIC - 1) {
        Log_e_limited("topic len exceed buffer len");
        copy = MAX_SIZE_OF_CLOUD_TOPIC - 1;
    }
    memcpy(topic_name, topic, copy);

    if (msg.qos == QOS0) return deliver_message(c, topic_name, &msg);

    // A duplicate is not delivered but is still acknowledged below; it may have been resent
    // because the first acknowledgement was lost.
    if (is_repeated_packet_id(c, msg.id)) {
        Log_d("duplicate packet id %u, not delivered again", msg.id);
    } else {
        rc = deliver_message(c, topic_name, &msg);
        if (rc != NUBRA_RET_SUCCESS) return rc;
        // Stored before the acknowledgement is sent, so if that send fails, a resent copy is
        // recognised.
        add_packet_id_to_repeat_buf(c, msg.id);
    }
    const int ack = msg.qos == QOS1 ? PUBACK : PUBREC;
    const uint16_t id = msg.id;
    return send_locked(c, timer, [&](uint32_t *len) {
        return serialize_pub_ack_packet(c->write_buf, c->write_buf_size, ack, 0, id, len);
    });
}

// Raises the event even when no entry waits for the id. The event's msg holds the id itself cast
// to a pointer and must not be dereferenced.
int handle_puback(Nubra_IoT_Client *c, size_t packet_len) {
    uint8_t type = 0, dup = 0;
    uint16_t id = 0;
    int rc = deserialize_ack_packet(&type, &dup, &id, c->read_buf, packet_len);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    {
        HalMutexGuard lock(c->lock_list_pub);
        mqtt_wait_ack_pub(c->list_pub_wait_ack, id);
    }
    mqtt_raise_event(c, MQTT_EVENT_PUBLISH_SUCCESS, reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
    return NUBRA_RET_SUCCESS;
}

// Answers with a PUBREL of the same id and touches no wait list, since nubra_iot_mqtt_publish
// refuses QoS 2.
int handle_pubrec(Nubra_IoT_Client *c, size_t packet_len, Timer *timer) {
    uint8_t type = 0, dup = 0;
    uint16_t id = 0;
    int rc = deserialize_ack_packet(&type, &dup, &id, c->read_buf, packet_len);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    return send_locked(c, timer, [&](uint32_t *len) {
        return serialize_pub_ack_packet(c->write_buf, c->write_buf_size, PUBREL, 0, id, len);
    });
}

// The caller holds lock_generic; lock_list_sub is taken here. Copies out the
// handle of the entry waiting for this id (its filter copy now the caller's)
// and marks the entry acknowledged. False when no entry waits for the id.
bool mask_sub_info_from(Nubra_IoT_Client *c, uint16_t id, SubTopicHandle *out) {
    HalMutexGuard lock(c->lock_list_sub);
    return mqtt_wait_ack_sub(c->list_sub_wait_ack, id, out);
}

// Moves a subscription from its wait entry into sub_handles. The filter copy taken from the entry
// ends in a table slot or is freed: after a refusal, for an identical subscription, or when the
// table is full.
int handle_suback(Nubra_IoT_Client *c, size_t packet_len) {
    uint16_t id = 0;
    uint32_t count = 0;
    int granted = 0;
    // One filter per SUBSCRIBE, so one return code.
    int rc = deserialize_suback_packet(&id, 1, &count, &granted, c->read_buf, packet_len);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    if (count != 1) return NUBRA_ERR_FAILURE;
    // 0x80 is the SUBACK return code by which an MQTT broker refuses a filter.
    const bool refused = granted == 0x80;
    const void *id_msg = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    // Raised before the wait list is searched, so a refusal with an unknown id is reported too.
    if (refused) mqtt_raise_event(c, MQTT_EVENT_SUBCRIBE_NACK, const_cast<void *>(id_msg));

    SubTopicHandle h{};
    bool found;
    bool installed = false;
    {
        HalMutexGuard lock(c->lock_generic);
        found = mask_sub_info_from(c, id, &h);
        if (!found) return NUBRA_RET_SUCCESS;  // an unknown id changes nothing
        if (!h.topic_filter) {
            Log_e("sub_handle is illegal, topic is null");
            return NUBRA_ERR_MQTT_SUB;
        }
        if (refused) {
            Log_e("MQTT SUBSCRIBE failed, packet_id: %u topic: %s", id, h.topic_filter);
        } else {
            SubTopicHandle *same = nullptr;
            SubTopicHandle *empty = nullptr;
            // The scan goes on past an empty slot, because an identical entry may follow: with
            // slot 0 empty and slot 1 identical, slot 1 is updated and slot 0 stays empty.
            for (SubTopicHandle &slot : c->sub_handles) {
                if (!slot.topic_filter) {
                    if (!empty) empty = &slot;
                    continue;
                }
                // User data and QoS are not part of the comparison; a repeat subscription that
                // differs only there updates the slot.
                if (strcmp(slot.topic_filter, h.topic_filter) == 0 &&
                    slot.message_handler == h.message_handler &&
                    slot.sub_event_handler == h.sub_event_handler) {
                    same = &slot;
                    break;
                }
            }
            if (same) {
                Log_w("Identical topic found: %s", h.topic_filter);
                if (same->handler_user_data != h.handler_user_data) {
                    Log_w("Update handler_user_data %p -> %p!", same->handler_user_data, h.handler_user_data);
                    same->handler_user_data = h.handler_user_data;
                }
                same->qos = h.qos;
                // The slot keeps its own copy of the filter. h.topic_filter must not be used after
                // this; the success path below reads only the handler and user data.
                HAL_Free(const_cast<char *>(h.topic_filter));
                installed = true;
            } else if (empty) {
                *empty = h;
                installed = true;
            } else {
                Log_e("NO more @sub_handles space!");
            }
        }
    }
    // Callbacks wait until lock_generic is released, so that they can subscribe or publish
    // themselves.
    if (refused) {
        if (h.sub_event_handler) h.sub_event_handler(c, MQTT_EVENT_SUBCRIBE_NACK, h.handler_user_data);
        HAL_Free(const_cast<char *>(h.topic_filter));
        return NUBRA_ERR_MQTT_SUB;
    }
    // The broker accepted the filter but no slot was free, so no success event is raised.
    if (!installed) {
        HAL_Free(const_cast<char *>(h.topic_filter));
        return NUBRA_ERR_FAILURE;
    }
    mqtt_raise_event(c, MQTT_EVENT_SUBCRIBE_SUCCESS, const_cast<void *>(id_msg));
    if (h.sub_event_handler) h.sub_event_handler(c, MQTT_EVENT_SUBCRIBE_SUCCESS, h.handler_user_data);
    return NUBRA_RET_SUCCESS;
}

// Frees the filter copy held by the UNSUBSCRIBE wait entry; sub_handles is not changed here. An
// unknown id raises no event.
int handle_unsuback(Nubra_IoT_Client *c, size_t packet_len) {
    uint16_t id = 0;
    int rc = deserialize_unsuback_packet(&id, c->read_buf, packet_len);
    if (rc != NUBRA_RET_SUCCESS) return rc;
    SubTopicHandle h{};
    bool found;
    {
        HalMutexGuard lock(c->lock_generic);
        found = mask_sub_info_from(c, id, &h);
    }
    if (!found) return NUBRA_RET_SUCCESS;
    HAL_Free(const_cast<char *>(h.topic_filter));
    mqtt_raise_event(c, MQTT_EVENT_UNSUBCRIBE_SUCCESS, reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
    return NUBRA_RET_SUCCESS;
}

}  // namespace

int cycle_for_read(Nubra_IoT_Client *c, Timer *timer, uint8_t *packet_type, QoS qos) {
    (void)qos;
    *packet_type = 0;
    size_t packet_len = 0;
    int rc = read_mqtt_packet(c, timer, &packet_len);
    // Success with *packet_type still 0 tells the caller that nothing arrived in time.
    if (rc == NUBRA_ERR_MQTT_NOTHING_TO_READ) return NUBRA_RET_SUCCESS;
    if (rc != NUBRA_RET_SUCCESS) return rc;

    // The packet type is the upper half of the first byte: 0x90 >> 4 is 9, a SUBACK.
    const uint8_t type = c->read_buf[0] >> 4;
    *packet_type = type;
    if (type < CONNACK || type > PINGRESP) return NUBRA_ERR_RX_MESSAGE_INVAL;

    switch (type) {
        case CONNACK:
        case PUBCOMP:
        case PINGRESP:
            break;
        case PUBLISH:
            rc = handle_publish(c, packet_len, timer);
            break;
        case PUBACK:
            rc = handle_puback(c, packet_len);
            break;
        case PUBREC:
            rc = handle_pubrec(c, packet_len, timer);
            break;
        case PUBREL:
            Log_e("Packet type PUBREL is currently NOT handled!");
            break;
        case SUBACK:
            rc = handle_suback(c, packet_len);
            break;
        case UNSUBACK:
            rc = handle_unsuback(c, packet_len);
            break;
        default:
            // SUBSCRIBE, UNSUBSCRIBE and PINGREQ are never sent by a broker.
            rc = NUBRA_ERR_RX_MESSAGE_INVAL;
            break;
    }

    // All these packets show that the broker is alive, so an outstanding ping is settled even if
    // the handler failed. Only the acknowledgements restart the ping timer: they answer something
    // this client sent, and MQTT keep-alive measures the client's sending, about which an incoming
    // PUBLISH says nothing.
    if (type == PUBACK || type == SUBACK || type == UNSUBACK || type == PINGRESP) {
        HalMutexGuard lock(c->lock_generic);
        c->is_ping_outstanding = 0;
        mqtt_restart_ping_timer_locked(c);
    } else if (type == PUBLISH) {
        HalMutexGuard lock(c->lock_generic);
        c->is_ping_outstanding = 0;
    }
    mqtt_note_progress(c);
    return rc;
}

// Other packets that arrive meanwhile are handled as usual: a PUBLISH that comes before the wanted
// SUBACK is delivered, and the loop goes on. An error from any of them ends the wait. The timer is
// checked before each read, so a wanted packet that comes in just as time runs out still counts as
// success.
int wait_for_read(Nubra_IoT_Client *c, uint8_t packet_type, Timer *timer, QoS qos) {
    uint8_t got = 0;
    do {
        if (expired(timer)) return NUBRA_ERR_MQTT_REQUEST_TIMEOUT;
        int rc = cycle_for_read(c, timer, &got, qos);
        if (rc != NUBRA_RET_SUCCESS) return rc;
    } while (got != packet_type);
    return NUBRA_RET_SUCCESS;
}
