// Data-template actions: requests of the cloud dispatched to the handlers
// registered for their action id, and the replies.
#include <string.h>

#include "hal_mutex_guard.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "services/data_template/data_template_client.h"
#include "services/data_template/data_template_json.h"
#include "utils_json.h"
#include "utils_json_escape.h"

namespace {

Nubra_IoT_Template *as_template(void *p) {
    return static_cast<Nubra_IoT_Template *>(p);
}

// Stores one input from params; false (logged) abandons the handler.
bool store_input(const char *params, DeviceProperty *in) {
    JSONTYPE kind = JSNONE;
    HeapText value(params && in->key ? LITE_json_value_of_ex(in->key, params, &kind) : nullptr);
    if (!value || !in->data) {
        Log_e("action input data [%s] not found!", in->key ? in->key : "null");
        return false;
    }
    char *v = value.get();
    int rc = NUBRA_ERR_FAILURE;
    switch (in->type) {
        case JINT32:
            rc = LITE_get_int32(static_cast<int32_t *>(in->data), v);
            break;
        case JINT16:
            rc = LITE_get_int16(static_cast<int16_t *>(in->data), v);
            break;
        case JINT8:
            rc = LITE_get_int8(static_cast<int8_t *>(in->data), v);
            break;
        case JUINT32:
            rc = LITE_get_uint32(static_cast<uint32_t *>(in->data), v);
            break;
        case JUINT16:
            rc = LITE_get_uint16(static_cast<uint16_t *>(in->data), v);
            break;
        case JUINT8:
            rc = LITE_get_uint8(static_cast<uint8_t *>(in->data), v);
            break;
        case JFLOAT:
            rc = LITE_get_float(static_cast<float *>(in->data), v);
            break;
        case JBOOL: {
            // Booleans of the cloud come as true/false or as numbers.
            bool b = false;
            if (kind == JSNUMBER) {
                double d = 0;
                rc = LITE_get_double(&d, v);
                b = d != 0;
            } else {
                rc = LITE_get_boolean(&b, v);
            }
            *static_cast<uint8_t *>(in->data) = b ? 1 : 0;
            break;
        }
        case JSTRING:
            Log_d("property data_buff_len %d", in->data_buff_len);
            if (kind == JSSTRING && utils_json_unescape(v) != 0) break;
            rc = LITE_get_string(static_cast<char *>(in->data), v, in->data_buff_len);
            break;
        default:
            Log_e("type %d not supported", in->type);
            return false;
    }
    return rc >= 0;
}

void on_action_request(void *pClient, MQTTMessage *message, void *pUserData) {
    (void)pClient;
    Nubra_IoT_Template *t = as_template(pUserData);
    if (!message || !t) {
        Log_e("Invalid argument, %s = %p", "message", static_cast<void *>(message));
        return;
    }
    Log_d("recv:%.*s", static_cast<int>(message->payload_len), static_cast<const char *>(message->payload));
    HeapText text(static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(message->payload_len + 1))));
    if (!text) return;
    memcpy(text.get(), message->payload, message->payload_len);
    text.get()[message->payload_len] = '\0';

    HeapText method(parse_template_method_type(text.get()));
    if (!method) {
        Log_e("Fail to parse method!");
        return;
    }
    if (strcmp(method.get(), "action") != 0) return;
    HeapText token(parse_client_token(text.get()));
    if (!token) {
        Log_e("fail to parse client token!");
        return;
    }
    HeapText id(parse_action_id(text.get()));
    if (!id) {
        Log_e("fail to parse action id!");
        return;
    }
    uint32_t timestamp = 0;
    if (!parse_time_stamp(text.get(), &timestamp)) {
        Log_e("fail to parse timestamp!");
        return;
    }
    HeapText params(parse_action_input(text.get()));
    if (!params) Log_i("fail to parse action input!");

    HalMutexGuard lock(t->mutex);
    List *handlers = t->inner_data.action_handle_list;
    for (ListNode *n = handlers ? handlers->head : nullptr; n; n = n->next) {
        auto *h = static_cast<ActionHandler *>(n->val);
        if (!h) {
            Log_e("node's value is invalid!");
            continue;
        }
        DeviceAction *a = h->action;
        if (!h->callback || !a->pActionId || strcmp(a->pActionId, id.get()) != 0) continue;
        bool all = true;
        for (uint8_t i = 0; all && i < a->input_num; ++i) {
            all = a->pInput && store_input(params.get(), &a->pInput[i]);
        }
        if (!all) continue;
        a->timestamp = timestamp;
        h->callback(t, token.get(), a);
    }
}

// The handler node holding action, or none; the caller holds the template mutex.
ListNode *find_action_node(Nubra_IoT_Template *t, DeviceAction *a) {
    for (ListNode *n = t->inner_data.action_handle_list->head; n; n = n->next) {
        auto *h = static_cast<ActionHandler *>(n->val);
        if (h && h->action == a) return n;
    }
    return nullptr;
}

}  // namespace

int IOT_Action_Init(Nubra_IoT_Template *t) {
    static char s_down_topic[TEMPLATE_TOPIC_SIZE];
    if (template_format_topic(t, "down", "action", s_down_topic) != 0) return NUBRA_ERR_FAILURE;
    SubscribeParams params{QOS0, on_action_request, nullptr, t};
    return IOT_MQTT_Subscribe(t->mqtt, s_down_topic, &params);
}

extern "C" {

int IOT_Action_Register(void *pClient, DeviceAction *pAction, OnActionHandleCallback callback) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(callback, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pAction, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    HalMutexGuard lock(t->mutex);
    if (find_action_node(t, pAction)) return NUBRA_ERR_ACTION_EXIST;
    auto *h = static_cast<ActionHandler *>(HAL_Malloc(sizeof(ActionHandler)));
    if (!h) {
        Log_e("run memory malloc is error!");
        return NUBRA_ERR_FAILURE;
    }
    h->action = pAction;
    h->callback = callback;
    ListNode *node = list_node_new(h);
    if (!node) {
        Log_e("run list_node_new is error!");
        HAL_Free(h);
        return NUBRA_ERR_FAILURE;
    }
    list_rpush(t->inner_data.action_handle_list, node);
    return 0;
}

int IOT_Action_Remove(void *pClient, DeviceAction *pAction) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pAction, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    HalMutexGuard lock(t->mutex);
    ListNode *node = find_action_node(t, pAction);
    if (!node) {
        Log_e("Try to remove a non-existent action.");
        return NUBRA_ERR_NOT_ACTION_EXIST;
    }
    list_remove(t->inner_data.action_handle_list, node);
    return 0;
}

int IOT_Template_Register_Action(void *pClient, DeviceAction *pAction, OnActionHandleCallback callback) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    if (!IOT_MQTT_IsConnected(as_template(pClient)->mqtt)) {
        Log_e("template is disconnected");
        return NUBRA_ERR_MQTT_NO_CONN;
    }
    return IOT_Action_Register(pClient, pAction, callback);
}

int IOT_Template_UnRegister_Action(void *pClient, DeviceAction *pAction) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    if (!IOT_MQTT_IsConnected(as_template(pClient)->mqtt)) {
        Log_e("template is disconnected");
        return NUBRA_ERR_MQTT_NO_CONN;
    }
    return IOT_Action_Remove(pClient, pAction);
}

int IOT_Action_Reply(void *pClient, const char *pClientToken, char *pJsonDoc, size_t sizeOfBuffer,
                     DeviceAction *pAction, sReplyPara *replyPara) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pJsonDoc, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pClientToken, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pAction, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(replyPara, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    char status[MAX_CONTROL_REPLY_STATUS_LEN + 1];
    memcpy(status, replyPara->status_msg, MAX_CONTROL_REPLY_STATUS_LEN);
    status[MAX_CONTROL_REPLY_STATUS_LEN] = '\0';
    memset(pJsonDoc, 0, sizeOfBuffer);
    int rc =
        template_json_append(pJsonDoc, sizeOfBuffer, "{\"method\":\"%s\", \"clientToken\":", "action_reply");
    if (rc == 0) rc = template_json_append_string(pJsonDoc, sizeOfBuffer, pClientToken);
    if (rc == 0)
        rc = template_json_append(pJsonDoc, sizeOfBuffer, ", \"code\":%d, \"status\":", replyPara->code);
    if (rc == 0) rc = template_json_append_string(pJsonDoc, sizeOfBuffer, status);
    if (rc == 0) rc = template_json_append(pJsonDoc, sizeOfBuffer, ", \"response\":{");
    if (rc == 0 && pAction->output_num && !pAction->pOutput) {
        Log_e("%dth/%d null event property data", 0, pAction->output_num);
        rc = NUBRA_ERR_INVAL;
    }
    for (uint8_t i = 0; rc == 0 && i < pAction->output_num; ++i) {
        const DeviceProperty &p = pAction->pOutput[i];
        if (!p.key) {
            Log_e("%dth/%d null event property data", i, pAction->output_num);
            rc = NUBRA_ERR_INVAL;
            break;
        }
        rc = template_put_json_node(pJsonDoc, sizeOfBuffer, p.key, p.data, p.type);
    }
    if (rc == 0) {
        rc = pAction->output_num ? template_json_close(pJsonDoc, sizeOfBuffer, "}")
                                 : template_json_append(pJsonDoc, sizeOfBuffer, "}");
    }
    if (rc == 0) rc = template_json_append(pJsonDoc, sizeOfBuffer, "}");
    if (rc) {
        Log_e("construct action json fail, %d", rc);
        return rc;
    }
    char topic[TEMPLATE_TOPIC_SIZE];
    if (template_format_topic(t, "up", "action", topic) != 0) return NUBRA_ERR_FAILURE;
    PublishParams pub{};
    pub.qos = QOS1;
    pub.payload = pJsonDoc;
    pub.payload_len = strlen(pJsonDoc);
    rc = IOT_MQTT_Publish(t->mqtt, topic, &pub);
    if (rc < 0) Log_e("publish action to cloud fail, %d", rc);
    return rc;
}

}  // extern "C"
