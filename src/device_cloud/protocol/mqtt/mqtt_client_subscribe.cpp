// SUBSCRIBE, re-subscription after a reconnect, and the subscription-ready query.
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"
#include "utils_timer.h"

// Asks the broker for a topic filter, asks again for every held filter after a reconnect, and
// tells whether a filter is held. The c->sub_handles table, guarded by lock_generic, is what the
// last two read. Subscribing only checks its input and the connection, then passes a private copy
// of the filter with the callbacks to mqtt_send_filter_request; resubscribing runs each saved
// entry through that same path.
int nubra_iot_mqtt_subscribe(Nubra_IoT_Client *c, const char *topic_filter, SubscribeParams *params) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    STRING_PTR_SANITY_CHECK(topic_filter, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    if (strlen(topic_filter) > MAX_SIZE_OF_CLOUD_TOPIC) return NUBRA_ERR_MAX_TOPIC_LENGTH;
    if (params->qos == QOS2) {
        Log_e("QoS2 is not supported currently");
        return NUBRA_ERR_MQTT_QOS_NOT_SUPPORT;
    }
    if (!get_client_conn_state(c)) return NUBRA_ERR_MQTT_NO_CONN;

    char *filter = mqtt_copy_text(topic_filter);
    if (!filter) {
        Log_e("malloc failed");
        return NUBRA_ERR_FAILURE;
    }
    SubTopicHandle handle = {filter, params->on_message_handler, params->on_sub_event_handler,
                             params->user_data, params->qos};
    return mqtt_send_filter_request(c, SUBSCRIBE, &handle);
}

int nubra_iot_mqtt_resubscribe(Nubra_IoT_Client *c) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    if (!get_client_conn_state(c)) return NUBRA_ERR_MQTT_NO_CONN;
    // A snapshot, so an application unsubscribing meanwhile frees nothing used here.
    struct Held {
        char filter[MAX_SIZE_OF_CLOUD_TOPIC + 1];
        SubscribeParams params;
    } held[MAX_MESSAGE_HANDLERS];
    int n = 0;
    {
        HalMutexGuard lock(c->lock_generic);
        for (const SubTopicHandle &h : c->sub_handles) {
            if (!h.topic_filter) continue;
            // strncpy adds no terminator when the filter fills the whole limit, so the last byte
            // is set by hand on the next line.
            strncpy(held[n].filter, h.topic_filter, MAX_SIZE_OF_CLOUD_TOPIC);
            held[n].filter[MAX_SIZE_OF_CLOUD_TOPIC] = '\0';
            held[n].params = {h.qos, h.message_handler, h.sub_event_handler, h.handler_user_data};
            n++;
        }
    }
    // The first failure ends the loop: with three held filters and an error on the second, the
    // third is not requested in this call.
    for (int i = 0; i < n; i++) {
        int rc = nubra_iot_mqtt_subscribe(c, held[i].filter, &held[i].params);
        if (rc < 0) {
            Log_e("resubscribe failed %d, topic: %s", rc, held[i].filter);
            return rc;
        }
    }
    return NUBRA_RET_SUCCESS;
}

bool nubra_iot_mqtt_is_sub_ready(Nubra_IoT_Client *c, const char *topic_filter) {
    POINTER_SANITY_CHECK(c, false);
    STRING_PTR_SANITY_CHECK(topic_filter, false);
    if (strlen(topic_filter) > MAX_SIZE_OF_CLOUD_TOPIC) return false;
    // Wildcard filters always count as ready.
    if (mqtt_is_wildcard_filter(topic_filter)) return true;
    HalMutexGuard lock(c->lock_generic);
    // The comparison is of the exact filter text, so holding "a/+" does not make "a/b" ready.
    for (const SubTopicHandle &h : c->sub_handles)
        if (h.topic_filter && strcmp(h.topic_filter, topic_filter) == 0) return true;
    return false;
}
