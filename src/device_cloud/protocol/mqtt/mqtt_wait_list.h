#ifndef NUBRA_MQTT_WAIT_LIST_H_
#define NUBRA_MQTT_WAIT_LIST_H_

// The MQTT client's wait lists: packets sent and not yet acknowledged, QoS 1
// PUBLISH on one list (until PUBACK), SUBSCRIBE/UNSUBSCRIBE on the other (until
// SUBACK/UNSUBACK). Each entry is one block: the record, then a copy of the
// packet as sent. An acknowledged entry is marked and leaves at the next sweep;
// a sweep also hands out the entries whose time ran out. Every call expects
// the caller to hold the list's lock.

#include <stddef.h>
#include <stdint.h>

#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_import.h"
#include "protocol/mqtt/mqtt_packet.h"
#include "utils_list.h"

constexpr int MAX_SUB_WAIT_ACK = 10;  // SUBSCRIBE/UNSUBSCRIBE awaiting their ack
constexpr int MAX_REPUB_NUM = 20;     // QoS 1 PUBLISH awaiting PUBACK

struct SubTopicHandle {
    const char *topic_filter;  // heap copy owned by the slot (or the wait entry)
    OnMessageHandler message_handler;
    OnSubEventHandler sub_event_handler;
    void *handler_user_data;
    QoS qos;
};

enum MQTTNodeState { MQTT_NODE_STATE_NORMANL = 0, MQTT_NODE_STATE_INVALID = 1 };

struct NubraIotPubInfo {
    Timer pub_start_time;
    MQTTNodeState node_state;
    uint16_t msg_id;
    uint32_t len;
    unsigned char *buf;
};

struct NubraIotSubInfo {
    MessageTypes type;  // SUBSCRIBE or UNSUBSCRIBE
    uint16_t msg_id;
    Timer sub_start_time;
    MQTTNodeState node_state;
    SubTopicHandle handler;
    uint32_t len;
    unsigned char *buf;
};

// A sub-list entry whose time ran out, as a sweep hands it out.
struct MqttSubTimeout {
    MessageTypes type;
    uint16_t id;
    OnSubEventHandler handler;
    void *user_data;
};

// An empty list whose entries are freed with HAL_Free; none when memory ran out.
List *mqtt_wait_list_new(void);
// Frees the list and its entries; entries of the sub-list still own their filter copies.
void mqtt_wait_list_free_pub(List *list);
void mqtt_wait_list_free_sub(List *list);

// Records packet[0..len) for id, due in timeout_ms; *node is its link.
// Acknowledged entries leave first when the list is full. NUBRA_RET_SUCCESS,
// or NUBRA_ERR_FAILURE when MAX_REPUB_NUM wait or memory ran out.
int mqtt_wait_push_pub(List *list, const unsigned char *packet, uint32_t len, uint16_t id,
                       uint32_t timeout_ms, ListNode **node);
// As above for a SUBSCRIBE or UNSUBSCRIBE; the entry takes a copy of *handler
// (its filter copy belongs to the entry from now on). NUBRA_RET_SUCCESS,
// NUBRA_ERR_MQTT_MAX_SUBSCRIPTIONS when MAX_SUB_WAIT_ACK wait, NUBRA_ERR_FAILURE
// when memory ran out.
int mqtt_wait_push_sub(List *list, const unsigned char *packet, uint32_t len, uint16_t id, MessageTypes type,
                       const SubTopicHandle *handler, uint32_t timeout_ms, ListNode **node);

// Unlinks and frees node when it is still in the list; false when it had already gone.
bool mqtt_wait_remove(List *list, ListNode *node);

// A PUBACK for id: marks every entry of that id acknowledged.
void mqtt_wait_ack_pub(List *list, uint16_t id);
// A SUBACK/UNSUBACK for id: copies out the handle of the waiting entry (its
// filter copy now the caller's) and marks it acknowledged. False when no entry waits for id.
bool mqtt_wait_ack_sub(List *list, uint16_t id, SubTopicHandle *out);

// Drops the acknowledged entries and, while connected, those whose time ran
// out, storing the ids of the latter (at most cap). The count stored, or -1
// when the list could not be walked.
int mqtt_wait_sweep_pub(List *list, bool connected, uint16_t *timed_out, int cap);
// As above for the sub-list; the filter copies of timed-out entries are freed.
int mqtt_wait_sweep_sub(List *list, bool connected, MqttSubTimeout *timed_out, int cap);

#endif  // NUBRA_MQTT_WAIT_LIST_H_
