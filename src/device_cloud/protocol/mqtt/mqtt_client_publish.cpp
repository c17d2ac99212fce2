// PUBLISH, with the wait list of QoS 1 packets awaiting their PUBACK.
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"
#include "utils_timer.h"

namespace {

// Sends one PUBLISH and, for QoS 1, records a wait entry for its PUBACK. nubra_iot_mqtt_publish
// holds lock_write_buf from taking the id to the end of sending, because the packet is built in
// the shared write_buf and push_pub_info_to queues it from there. lock_list_pub is taken inside
// that lock, and only around the list calls.
int push_pub_info_to(Nubra_IoT_Client *c, int len, uint16_t msg_id, ListNode **node) {
    if (len < 0 || static_cast<size_t>(len) > c->write_buf_size) {
        Log_e("the param of len is error!");
        return NUBRA_ERR_FAILURE;
    }
    HalMutexGuard lock(c->lock_list_pub);
    return mqtt_wait_push_pub(c->list_pub_wait_ack, c->write_buf, static_cast<uint32_t>(len), msg_id,
                              c->command_timeout_ms, node);
}

}  // namespace

// For QoS 1 the new id is written to params->id and returned, which means sent, not yet
// acknowledged. For QoS 0 the caller's own params->id comes back unchanged.
int nubra_iot_mqtt_publish(Nubra_IoT_Client *c, const char *topic, PublishParams *params) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    STRING_PTR_SANITY_CHECK(topic, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    if (strlen(topic) > MAX_SIZE_OF_CLOUD_TOPIC) return NUBRA_ERR_MAX_TOPIC_LENGTH;
    if (params->qos == QOS2) {
        Log_e("QoS2 is not supported currently");
        return NUBRA_ERR_MQTT_QOS_NOT_SUPPORT;
    }
    if (!get_client_conn_state(c)) return NUBRA_ERR_MQTT_NO_CONN;
    POINTER_SANITY_CHECK(params->payload, NUBRA_ERR_INVAL);

    Timer timer;
    InitTimer(&timer);
    countdown_ms(&timer, c->command_timeout_ms);

    HalMutexGuard lock(c->lock_write_buf);
    // Asked again because mqtt_close_network clears the state under this lock, perhaps while this
    // thread was waiting for it.
    if (!get_client_conn_state(c)) return NUBRA_ERR_MQTT_NO_CONN;
    if (params->qos == QOS1) {
        params->id = get_next_packet_id(c);
        Log_d("publish topic seq=%d|topicName=%s", params->id, topic);
    } else {
        Log_d("publish packetID=%d|topicName=%s", params->id, topic);
    }
    uint32_t len = 0;
    int rc = serialize_publish_packet(c->write_buf, c->write_buf_size, 0, params->qos, params->retained,
                                      params->id, topic, static_cast<const unsigned char *>(params->payload),
                                      params->payload_len, &len);
    if (rc != NUBRA_RET_SUCCESS) return rc;

    ListNode *node = nullptr;
    // Queued before sending, so that a PUBACK read at once by another thread finds its entry.
    if (params->qos == QOS1 &&
        push_pub_info_to(c, static_cast<int>(len), params->id, &node) != NUBRA_RET_SUCCESS) {
        Log_e("push publish into to pubInfolist failed!");
        return NUBRA_ERR_FAILURE;
    }
    if (node) mqtt_wake_yield_if_idle(c);  // its time-out is the yield thread's to watch
    rc = send_mqtt_packet(c, len, &timer);
    if (rc != NUBRA_RET_SUCCESS) {
        if (node) {
            HalMutexGuard list_lock(c->lock_list_pub);
            // The result can be ignored: unlike in mqtt_send_filter_request, no filter copy is
            // left to free.
            mqtt_wait_remove(c->list_pub_wait_ack, node);
        }
        return rc;
    }
    return params->id;
}
