// The data-template client record and what its modules (client, properties,
// events, actions, JSON) share. Private to the library.
#ifndef NUBRA_DATA_TEMPLATE_CLIENT_H_
#define NUBRA_DATA_TEMPLATE_CLIENT_H_

#include <atomic>
#include <mutex>
#include <stddef.h>
#include <stdint.h>

#include "nubra_iot_device.h"
#include "nubra_iot_export_data_template.h"
#include "utils_list.h"

constexpr int MAX_APPENDING_REQUEST_AT_ANY_GIVEN_TIME = 10;
constexpr int MAX_EVENT_WAIT_REPLY = 10;
constexpr uint32_t EVENT_REPLY_TIMEOUT_MS = 5000;
constexpr size_t TEMPLATE_TOPIC_SIZE = 128;
constexpr size_t MAX_SIZE_OF_REQUEST_TOKEN_PREFIX = 64;
constexpr size_t MAX_SIZE_OF_EVENT_TOKEN = 32;
constexpr size_t MAX_SIZE_OF_GET_STATUS_DOC = 110;
constexpr size_t MAX_SIZE_OF_CLEAR_CONTROL_DOC = 256;
constexpr uint32_t CLEAR_CONTROL_TIMEOUT_MS = 5000;

struct TemplateInnerData {
    std::atomic<uint32_t> token_num{0};  // shared by requests and events, used post-incremented
    // Packet id of a subscription being awaited, 0 after success, -1 after a refusal or time-out.
    std::atomic<int32_t> sync_status{0};
    // Outcomes of the last subscriptions by packet id (0 granted, -1 refused or timed out), as
    // the event handler saw them: with the yield thread running the SUBACK can come before the
    // subscriber knows its packet id. An id of 0 is an empty entry.
    std::mutex sub_outcome_lock;
    int32_t sub_outcome_id[4] = {};
    int32_t sub_outcome[4] = {};
    unsigned sub_outcome_next = 0;
    std::atomic<uint32_t> eventflags{0};
    List *event_list = nullptr;            // sEventReply, under the template mutex
    List *reply_list = nullptr;            // Request, under the template mutex
    List *action_handle_list = nullptr;    // ActionHandler, under the template mutex
    List *property_handle_list = nullptr;  // PropertyHandler, under the template mutex
    char *upstream_topic = nullptr;        // never filled
    char *downstream_topic = nullptr;      // property downstream topic, built on first subscription
};

struct Nubra_IoT_Template {
    void *mqtt = nullptr;
    void *mutex = nullptr;  // not recursive
    // Held only while registered properties' values are written from a control or read into a
    // report, never across a callback: a handler may build a report of its own.
    std::mutex values_lock;
    void *pDataTemplate = nullptr;
    char *pRecvbuffer = nullptr;  // last downstream property message; written under the mutex
    uint32_t recv_max_size = 0;
    DeviceInfo device_info{};
    MQTTEventHandler event_handle{};
    TemplateInnerData inner_data;
    ::DataTemplateDestroyCb DataTemplateDestroyCb = nullptr;
    ControlMsgCb usr_control_handle = nullptr;
    std::atomic<bool> yield_thread_running{false};
    int yield_thread_exit_code = 0;
};

struct PropertyHandler {
    DeviceProperty *property;
    OnPropRegCallback callback;
};

struct ActionHandler {
    DeviceAction *action;
    OnActionHandleCallback callback;
};

struct sEventReply {
    char client_token[MAX_SIZE_OF_EVENT_TOKEN];
    void *user_context;  // the template client
    Timer timer;
    OnEventReplyCallback callback;
};

struct RequestParams {
    Method method;
    uint32_t timeout_sec;  // whole seconds; 32 bits, so long time-outs are kept
    OnReplyCallback request_callback;
    void *user_context;
};

inline Nubra_IoT_Template *as_template(void *p) {
    return static_cast<Nubra_IoT_Template *>(p);
}

// --- client (data_template_client.cpp) ------------------------------------------------

// Publishes pJsonDoc (with the method member inserted first) on the property
// upstream topic and, when a callback is given, waits for the reply on reply_list.
int send_template_request(Nubra_IoT_Template *t, RequestParams *params, char *pJsonDoc, size_t sizeOfBuffer);
// Packet id of the property downstream subscription, or a negative code.
int subscribe_template_downstream_topic(Nubra_IoT_Template *t);
// 0, or NUBRA_ERR_MQTT_NO_CONN (logged) while the MQTT client is not connected.
int template_check_connected(Nubra_IoT_Template *t);
// The checks every sending operation makes: 0, or NUBRA_ERR_MQTT_NO_CONN.
int template_check_connected_and_resubscribe(Nubra_IoT_Template *t);
// Formats "$thing/<dir>/<kind>/<product id>/<device name>" into out[0..TEMPLATE_TOPIC_SIZE).
int template_format_topic(const Nubra_IoT_Template *t, const char *dir, const char *kind, char *out);
// Publishes doc on "$thing/up/<kind>/...": the publish result, or NUBRA_ERR_FAILURE
// when the topic does not fit.
int template_publish_up(Nubra_IoT_Template *t, const char *kind, QoS qos, char *doc);
// A terminated heap copy (HAL_Free) of the payload of a message for the
// template t; none (logged) when either is missing or memory ran out.
char *template_message_text(const Nubra_IoT_Template *t, const MQTTMessage *message);
// Stores the control client token (bounded copy).
void template_set_control_token(const char *token);
// Copies the control client token into out[0..MAX_SIZE_OF_CLIENT_TOKEN).
void template_copy_control_token(char *out);
// Method name sent for a request method, or none for a method outside the table.
const char *template_method_name(Method m);
// Links val (HAL_Malloc'd; the template's lists free their values) at the tail
// of list; frees it and fails (logged) when no node could be made.
int template_list_push(List *list, void *val);
// Links a heap copy of record[0..size) at the tail of list.
int template_list_push_copy(List *list, const void *record, size_t size);
// The node of a handler list (PropertyHandler or ActionHandler) whose member
// is subject, or none; the caller holds the template mutex.
template <typename H, typename S>
ListNode *template_find_handler(List *list, S *H::*member, const S *subject) {
    for (ListNode *n = list->head; n; n = n->next) {
        auto *h = static_cast<H *>(n->val);
        if (h && h->*member == subject) return n;
    }
    return nullptr;
}

// --- properties (data_template_property.cpp) ----------------------------------------

// Runs every registered property's handler whose property received a value
// from control; the caller holds the template mutex.
void _handle_control(Nubra_IoT_Template *t, const char *control);
// Stores the value of the property's key in json into its storage; true when
// the key carried a value other than the literal null.
bool update_value_if_key_match(const char *json, DeviceProperty *pProperty);
bool template_common_check_property_existence(Nubra_IoT_Template *t, DeviceProperty *pProperty);
int template_common_register_property_on_delta(Nubra_IoT_Template *t, DeviceProperty *pProperty,
                                               OnPropRegCallback callback);
int template_common_remove_property(Nubra_IoT_Template *t, DeviceProperty *pProperty);

// --- events and actions -----------------------------------------------------------------

int IOT_Event_Init(Nubra_IoT_Template *t);
void handle_template_expired_event(Nubra_IoT_Template *t);
int IOT_Action_Init(Nubra_IoT_Template *t);

#endif  // NUBRA_DATA_TEMPLATE_CLIENT_H_
