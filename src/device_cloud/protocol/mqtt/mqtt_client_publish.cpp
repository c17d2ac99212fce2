// PUBLISH, with the wait list of QoS 1 packets awaiting their PUBACK.
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"
#include "utils_timer.h"

namespace {

// The caller holds lock_list_pub.
void drop_acknowledged(List *list) {
    ListIterator *iter = list_iterator_new(list, NB_LIST_HEAD_E);
    if (!iter) return;
    while (ListNode *node = list_iterator_next(iter)) {
        auto *info = static_cast<NubraIotPubInfo *>(node->val);
        if (info && info->node_state == MQTT_NODE_STATE_INVALID) list_remove(list, node);
    }
    list_iterator_destroy(iter);
}

int push_pub_info_to(Nubra_IoT_Client *c, int len, uint16_t msg_id, ListNode **node) {
    if (len < 0 || static_cast<size_t>(len) > c->write_buf_size) {
        Log_e("the param of len is error!");
        return NUBRA_ERR_FAILURE;
    }
    HalMutexGuard lock(c->lock_list_pub);
    List *list = c->list_pub_wait_ack;
    // Entries already acknowledged wait for nothing: they leave before the
    // count is taken (a handler of the acknowledgement may publish again
    // before the yield has swept them out).
    if (list->len >= static_cast<unsigned>(MAX_REPUB_NUM)) drop_acknowledged(list);
    if (list->len >= static_cast<unsigned>(MAX_REPUB_NUM)) {
        Log_e("more than %u elements in republish list. List overflow!", static_cast<unsigned>(list->len));
        return NUBRA_ERR_FAILURE;
    }
    auto *info = mqtt_push_wait_entry<NubraIotPubInfo>(c, list, static_cast<uint32_t>(len),
                                                       "memory malloc failed!", node);
    if (!info) return NUBRA_ERR_FAILURE;
    info->msg_id = msg_id;
    InitTimer(&info->pub_start_time);
    countdown_ms(&info->pub_start_time, c->command_timeout_ms);
    return NUBRA_RET_SUCCESS;
}

}  // namespace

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
    if (params->qos == QOS1 &&
        push_pub_info_to(c, static_cast<int>(len), params->id, &node) != NUBRA_RET_SUCCESS) {
        Log_e("push publish into to pubInfolist failed!");
        return NUBRA_ERR_FAILURE;
    }
    rc = send_mqtt_packet(c, len, &timer);
    if (rc != NUBRA_RET_SUCCESS) {
        if (node) {
            HalMutexGuard list_lock(c->lock_list_pub);
            mqtt_list_remove_node(c->list_pub_wait_ack, node);
        }
        return rc;
    }
    return params->id;
}
