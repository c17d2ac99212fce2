// Service topic: messages from the cloud dispatched by their "method".
#include "service_mqtt.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <mutex>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_import.h"
#include "protocol/mqtt/mqtt_client.h"
#include "utils_json.h"

namespace {

// Connects the device to its service topic pair and routes each incoming message to the callback
// registered for its "method". Subscribing builds both topic names into shared buffers; readiness,
// posting and deinit later work on copies of them, so a subscribe has to come first. An incoming
// payload is copied, its method looked up in kMethods, and the event found there selects the entry
// in s_events. One lock guards the topics and the registrations, and it is released before the
// client or a callback is called.
constexpr size_t kTopicSize = 128;  // up to 127 characters
// Must stay one above the highest event used in kMethods, since the event value is the index into
// s_events; eSERVICE_DEFAULT (255) lies outside and cannot be registered.
constexpr int kEventCount = 6;
// Multiplied by kSubReadyYieldMs to give the longest wait for the acknowledgement: 10 * 1000 =
// 10000 ms.
constexpr int kSubReadyYields = 10;
constexpr uint32_t kSubReadyYieldMs = 1000;

struct Service_Event_Struct_t {
    eServiceEvent eventid;
    OnServiceMessageCallback callback;
    void *context;
};

struct MethodEvent {
    const char *method;
    eServiceEvent event;
};

// Several methods may lead to one event; its callback gets the full message and can tell them
// apart by "method". A new row needs an event below kEventCount.
constexpr MethodEvent kMethods[] = {
    {"report_version_rsp", eSERVICE_RESOURCE},
    {"update_resource", eSERVICE_RESOURCE},
    {"del_resource", eSERVICE_RESOURCE},
    {"request_url_resp", eSERVICE_RESOURCE},
    {"call_service_reply", eSERVICE_FACE_AI},
    {"bind_device", eSERVICE_BIND_DEV_NOTIFY},
    {"unbind_device", eSERVICE_UNBIND_DEV_NOTIFY},
    {"unbind_device_reply", eSERVICE_UNBIND_DEV_REPLY},
    {"app_bind_token_reply", eSERVICE_APP_BIND_TOKEN_REPLY},
};

// Registrations come from the application's threads, messages from the yield
// thread: both go through this lock.
std::mutex s_lock;
// Starts zeroed, so an event nobody registered has a null callback and its messages are dropped.
std::array<Service_Event_Struct_t, kEventCount> s_events{};
char s_up_topic[kTopicSize];
char s_down_topic[kTopicSize];

void service_mqtt_cb(void *client, MQTTMessage *message, void *user_data) {
    (void)client;
    (void)user_data;
    Log_d("topic=%.*s", static_cast<int>(message->topic_len), message->ptopic);
    // The payload comes with a length and no promise of a terminator, while the JSON reader and
    // the callbacks expect a C string; hence the extra byte.
    char *text = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(message->payload_len + 1)));
    if (!text) {
        Log_e("malloc %dbytes mem fail", static_cast<int>(message->payload_len + 1));
        return;
    }
    memcpy(text, message->payload, message->payload_len);
    text[message->payload_len] = '\0';

    char *method = LITE_json_value_of("method", text);
    if (!method) {
        Log_e_limited("no method found");
        HAL_Free(text);
        return;
    }
    const MethodEvent *found = nullptr;
    for (const MethodEvent &m : kMethods)
        if (strcmp(m.method, method) == 0) found = &m;
    if (!found) {
        Log_i_limited("not support service method %s", method);
    } else {
        // The entry is copied under the lock and called without it, so a callback may itself
        // register events without a deadlock. In return, a callback just replaced can still be
        // running, or start once more, after the registration returned: its context must live that
        // long.
        Service_Event_Struct_t entry;
        {
            std::lock_guard<std::mutex> lock(s_lock);
            entry = s_events[found->event];
        }
        if (entry.callback) entry.callback(entry.context, text, static_cast<uint32_t>(message->payload_len));
    }
    HAL_Free(method);
    HAL_Free(text);
}

void service_mqtt_sub_event_handler(void *client, MQTTEventType event_type, void *user_data) {
    (void)client;
    (void)user_data;
    // The result is not needed here: readiness is asked from the client by
    // nubra_service_mqtt_is_ready, not kept in a flag.
    mqtt_log_sub_event(event_type, "resource");
}

}  // namespace

extern "C" {

int nubra_service_mqtt_subscribe(const char *productId, const char *deviceName, void *mqtt_client) {
    POINTER_SANITY_CHECK(mqtt_client, NUBRA_ERR_INVAL);
    const char *pid = productId ? productId : "null";
    const char *name = deviceName ? deviceName : "null";
    char down[kTopicSize];
    {
        // Both names are written under one lock, so no reader sees a half-written topic.
        std::lock_guard<std::mutex> lock(s_lock);
        int up_len = snprintf(s_up_topic, sizeof(s_up_topic), "$thing/up/service/%s/%s", pid, name);
        int down_len = snprintf(s_down_topic, sizeof(s_down_topic), "$thing/down/service/%s/%s", pid, name);
        if (up_len < 0 || down_len < 0 || static_cast<size_t>(up_len) >= kTopicSize ||
            static_cast<size_t>(down_len) >= kTopicSize) {
            Log_e("gen service topic fail");
            // Empty topics mark "nothing subscribed": nubra_service_mqtt_is_ready then answers
            // false and deinit does nothing.
            s_up_topic[0] = s_down_topic[0] = '\0';
            return NUBRA_ERR_FAILURE;
        }
        // From here on the local copy is used, which keeps the lock out of the calls into the
        // client.
        memcpy(down, s_down_topic, sizeof(down));
    }
    if (IOT_MQTT_IsSubReady(mqtt_client, down)) {
        Log_d("%s has been already subscribed", down);
        return NUBRA_RET_SUCCESS;
    }
    SubscribeParams params = {QOS1, service_mqtt_cb, service_mqtt_sub_event_handler, nullptr};
    if (IOT_MQTT_Subscribe(mqtt_client, down, &params) < 0) {
        Log_e("service topic subscribe failed!");
        return NUBRA_ERR_FAILURE;
    }
    return 1;
}

bool nubra_service_mqtt_is_ready(void *mqtt_client) {
    if (!mqtt_client) return false;
    char down[kTopicSize];
    {
        std::lock_guard<std::mutex> lock(s_lock);
        memcpy(down, s_down_topic, sizeof(down));
    }
    return down[0] && IOT_MQTT_IsSubReady(mqtt_client, down);
}

int nubra_service_mqtt_init(const char *productId, const char *deviceName, void *mqtt_client) {
    int rc = nubra_service_mqtt_subscribe(productId, deviceName, mqtt_client);
    // Only 1, a SUBSCRIBE just sent, goes on to wait; 0 means already subscribed and an error is
    // passed through.
    if (rc <= 0) return rc;
    // Over with the SUBACK; the yields' time is the bound.
    rc = IOT_MQTT_Wait(
        mqtt_client, kSubReadyYields * kSubReadyYieldMs,
        [](void *client) { return nubra_service_mqtt_is_ready(client); }, mqtt_client);
    // A time-out is not returned as such: the readiness check below decides, so an acknowledgement
    // that came at the last moment still counts.
    if (rc != NUBRA_RET_SUCCESS && rc != NUBRA_ERR_MQTT_REQUEST_TIMEOUT) {
        Log_e("mqtt yield error: %d", rc);
        return rc;
    }
    if (!nubra_service_mqtt_is_ready(mqtt_client)) {
        Log_e("service topic subscribe timeout!");
        return NUBRA_ERR_FAILURE;
    }
    return NUBRA_RET_SUCCESS;
}

void nubra_service_mqtt_deinit(void *mqtt_client) {
    if (!mqtt_client) return;
    // The registered callbacks and the stored topics stay as they are, so a later subscribe needs
    // no new registration.
    char down[kTopicSize];
    {
        std::lock_guard<std::mutex> lock(s_lock);
        memcpy(down, s_down_topic, sizeof(down));
    }
    if (down[0]) IOT_MQTT_Unsubscribe(mqtt_client, down);
}

int nubra_service_mqtt_post_msg(void *mqtt_client, const char *msg, int qos) {
    POINTER_SANITY_CHECK(mqtt_client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(msg, NUBRA_ERR_INVAL);
    char up[kTopicSize];
    {
        std::lock_guard<std::mutex> lock(s_lock);
        memcpy(up, s_up_topic, sizeof(up));
    }
    PublishParams params{};
    params.qos = qos ? QOS1 : QOS0;
    params.payload = const_cast<char *>(msg);
    params.payload_len = strlen(msg);
    int rc = IOT_MQTT_Publish(mqtt_client, up, &params);
    if (rc < 0) Log_e("publish to topic: %s failed", up);
    return rc;
}

int nubra_service_mqtt_event_register(eServiceEvent eEvent, OnServiceMessageCallback callback,
                                      void *context) {
    // The enum arrives from C callers and may hold other numbers; checked as an int on both sides
    // because it becomes an array index. A null callback is accepted and switches the event off.
    if (static_cast<int>(eEvent) < 0 || static_cast<int>(eEvent) >= kEventCount) return NUBRA_ERR_INVAL;
    std::lock_guard<std::mutex> lock(s_lock);
    s_events[eEvent] = Service_Event_Struct_t{eEvent, callback, context};
    return NUBRA_RET_SUCCESS;
}

}  // extern "C"
