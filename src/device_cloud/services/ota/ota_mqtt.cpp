// OTA signal channel: the "$ota/update" subscription and the "$ota/report" publications.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_import.h"
#include "protocol/mqtt/mqtt_client.h"
#include "services/ota/ota_internal.h"

namespace {

// Channel records still alive. The MQTT client may outlive a record (a
// subscription acknowledged after the channel gave up waiting, a message in
// flight while it closes): its handlers only reach records listed here.
std::mutex s_live_lock;
std::vector<OTA_MQTT_Struct_t *> s_live;

bool is_live_locked(OTA_MQTT_Struct_t *h) {
    return std::find(s_live.begin(), s_live.end(), h) != s_live.end();
}

void set_live(OTA_MQTT_Struct_t *h, bool live) {
    std::lock_guard<std::mutex> lock(s_live_lock);
    auto it = std::find(s_live.begin(), s_live.end(), h);
    if (live && it == s_live.end()) s_live.push_back(h);
    if (!live && it != s_live.end()) s_live.erase(it);
}

int format_topic(char *out, const char *kind, const char *product_id, const char *device_name) {
    const int n = HAL_Snprintf(out, OTA_TOPIC_SIZE, "$ota/%s/%s/%s", kind, product_id ? product_id : "null",
                               device_name ? device_name : "null");
    return n < 0 || static_cast<size_t>(n) >= OTA_TOPIC_SIZE ? -1 : 0;
}

void on_ota_message(void *pClient, MQTTMessage *message, void *pUserData) {
    (void)pClient;
    auto *h = static_cast<OTA_MQTT_Struct_t *>(pUserData);
    std::lock_guard<std::mutex> lock(s_live_lock);
    if (!is_live_locked(h)) return;
    OTA_CLOUD_LOG(Log_d, "topic=%.*s", static_cast<int>(message->topic_len), message->ptopic);
    // The message carries the firmware URL and its credentials: its length only.
    OTA_CLOUD_LOG(Log_i, "len=%u", static_cast<unsigned>(message->payload_len));
    if (!h->msg_callback) return;
    auto *text = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(message->payload_len + 1)));
    if (!text) return;
    memcpy(text, message->payload, message->payload_len);
    text[message->payload_len] = '\0';
    h->msg_callback(h->context, text, static_cast<uint32_t>(message->payload_len));
    HAL_Free(text);
}

void on_ota_sub_event(void *pClient, MQTTEventType event_type, void *pUserData) {
    (void)pClient;
    auto *h = static_cast<OTA_MQTT_Struct_t *>(pUserData);
    std::lock_guard<std::mutex> lock(s_live_lock);
    if (!is_live_locked(h)) return;
    const int ready = mqtt_log_sub_event(event_type, "OTA");
    if (ready == 1) {
        const int n = h->acks.load();
        h->acks = n == INT_MAX ? 1 : n + 1;
        h->held = true;
    }
    // A refused renewal leaves the held subscription in place; these take it away.
    if (event_type == MQTT_EVENT_UNSUBSCRIBE || event_type == MQTT_EVENT_CLIENT_DESTROY) h->held = false;
    if (ready >= 0) h->topic_ready = ready == 1;
    if (event_type == MQTT_EVENT_CLIENT_DESTROY) {
        // Waits for a report that is being published on it.
        std::lock_guard<std::mutex> client_lock(h->mqtt_lock);
        h->mqtt = nullptr;
    }
}

void release(OTA_MQTT_Struct_t *h, bool subscribed) {
    {
        std::lock_guard<std::mutex> client_lock(h->mqtt_lock);
        // Only a held subscription is the client's to take back; without one the client may be
        // gone without having told the channel.
        if (subscribed && h->mqtt && h->held) IOT_MQTT_Unsubscribe(h->mqtt, h->topic_upgrade);
        h->mqtt = nullptr;
    }
    set_live(h, false);
    h->~OTA_MQTT_Struct_t();
    HAL_Free(h);
}

int publish_report(OTA_MQTT_Struct_t *h, QoS qos, const char *msg) {
    char topic[OTA_TOPIC_SIZE];
    if (format_topic(topic, "report", h->product_id, h->device_name) != 0) {
        Log_e("generate topic name of info failed");
        return IOT_OTA_ERR_FAIL;
    }
    PublishParams pub{};
    pub.qos = qos;
    pub.payload = const_cast<char *>(msg);
    pub.payload_len = strlen(msg);
    std::lock_guard<std::mutex> client_lock(h->mqtt_lock);
    if (!h->mqtt || !h->held) {
        Log_e("publish to topic: %s failed: its mqtt client is gone or holds no subscription", topic);
        return IOT_OTA_ERR_OSC_FAILED;
    }
    const int rc = IOT_MQTT_Publish(h->mqtt, topic, &pub);
    if (rc < 0) {
        Log_e("publish to topic: %s failed", topic);
        return IOT_OTA_ERR_OSC_FAILED;
    }
    return rc;
}

}  // namespace

OTA_MQTT_Struct_t *nubra_osc_init(const char *product_id, const char *device_name, void *mqtt,
                                  OnOTAMessageCallback callback, void *context) {
    void *mem = HAL_Malloc(sizeof(OTA_MQTT_Struct_t));
    if (!mem) {
        Log_e("allocate for h_osc failed");
        return nullptr;
    }
    auto *h = new (mem) OTA_MQTT_Struct_t();
    h->mqtt = mqtt;
    h->product_id = product_id;
    h->device_name = device_name;
    h->msg_callback = callback;
    h->context = context;
    if (format_topic(h->topic_upgrade, "update", product_id, device_name) != 0) {
        Log_e("generate topic name of upgrade failed");
        release(h, false);
        return nullptr;
    }
    set_live(h, true);
    // The acknowledgement is not waited for here: the caller may hold the client for this
    // call only, and asks nubra_osc_ready later.
    if (nubra_osc_subscribe(h) < 0) {
        release(h, false);
        return nullptr;
    }
    return h;
}

int nubra_osc_subscribe(OTA_MQTT_Struct_t *h) {
    SubscribeParams params{QOS1, on_ota_message, on_ota_sub_event, h};
    std::lock_guard<std::mutex> client_lock(h->mqtt_lock);
    const int rc = h->mqtt ? IOT_MQTT_Subscribe(h->mqtt, h->topic_upgrade, &params) : IOT_OTA_ERR_OSC_FAILED;
    if (rc < 0) Log_e("ota mqtt subscribe failed!");
    return rc;
}

int nubra_osc_ready(OTA_MQTT_Struct_t *h) {
    return h->topic_ready ? h->acks.load() : 0;
}

int nubra_osc_deinit(OTA_MQTT_Struct_t *h) {
    if (h) release(h, true);
    return 0;
}

int nubra_osc_report_version(OTA_MQTT_Struct_t *h, const char *msg) {
    return publish_report(h, QOS1, msg);
}

int nubra_osc_report_progress(OTA_MQTT_Struct_t *h, const char *msg) {
    return publish_report(h, QOS0, msg);
}

int nubra_osc_report_upgrade_result(OTA_MQTT_Struct_t *h, const char *msg) {
    return publish_report(h, QOS1, msg);
}
