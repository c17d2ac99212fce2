// UNSUBSCRIBE: the local subscriptions go first, then the request to the broker.
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"

// Clears the matching slots of c->sub_handles under lock_generic, then tells their handlers, and
// last sends UNSUBSCRIBE. A wildcard filter clears every held slot, any other only those with the
// same text. The local removal is not undone when the connection is down or the request fails.
int nubra_iot_mqtt_unsubscribe(Nubra_IoT_Client *c, const char *topic_filter) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    STRING_PTR_SANITY_CHECK(topic_filter, NUBRA_ERR_INVAL);
    if (strlen(topic_filter) > MAX_SIZE_OF_CLOUD_TOPIC) return NUBRA_ERR_MAX_TOPIC_LENGTH;

    struct Dropped {
        OnSubEventHandler handler;
        void *user_data;
    } dropped[MAX_MESSAGE_HANDLERS];
    int n = 0;
    {
        HalMutexGuard lock(c->lock_generic);
        const bool all = mqtt_is_wildcard_filter(topic_filter);
        for (SubTopicHandle &h : c->sub_handles) {
            if (!h.topic_filter || (!all && strcmp(h.topic_filter, topic_filter) != 0)) continue;
            // The handler and its user data are saved before the slot is wiped, because the calls
            // come later, with the lock released.
            dropped[n++] = {h.sub_event_handler, h.handler_user_data};
            HAL_Free(const_cast<char *>(h.topic_filter));
            h = SubTopicHandle{};
        }
    }
    for (int i = 0; i < n; i++)
        if (dropped[i].handler) dropped[i].handler(c, MQTT_EVENT_UNSUBSCRIBE, dropped[i].user_data);
    if (n == 0) {
        Log_e("subscription does not exists: %s", topic_filter);
        return NUBRA_ERR_MQTT_UNSUB_FAIL;
    }
    if (!get_client_conn_state(c)) return NUBRA_ERR_MQTT_NO_CONN;

    char *filter = mqtt_copy_text(topic_filter);
    if (!filter) {
        Log_e("malloc failed");
        return NUBRA_ERR_FAILURE;
    }
    // No callbacks go with the request, since the handlers have been told already.
    SubTopicHandle handle = {filter, nullptr, nullptr, nullptr, QOS0};
    return mqtt_send_filter_request(c, UNSUBSCRIBE, &handle);
}
