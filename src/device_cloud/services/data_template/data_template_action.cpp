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

// Stores one input from params; false (logged) abandons the handler.
bool store_input(const char *params, DeviceProperty *in) {
    // kind receives the JSON type of the value found; the string branch needs it to decide whether
    // there are escapes to undo. With params null the lookup is skipped and the input counts as
    // missing.
    JSONTYPE kind = JSNONE;
    HeapText value(params && in->key ? LITE_json_value_of_ex(in->key, params, &kind) : nullptr);
    if (!value || !in->data) {
        Log_e_limited("action input data [%s] not found!", in->key ? in->key : "null");
        return false;
    }
    char *v = value.get();
    int rc = NUBRA_ERR_FAILURE;
    // A true result means the type was dealt with there and rc tells how the store went; false
    // leaves the type to the switch below.
    if (template_store_scalar(in->type, in->data, v, kind, &rc)) return rc >= 0;
    switch (in->type) {
        case JSTRING:
            Log_d("property data_buff_len %d", in->data_buff_len);
            // Escapes are undone in place before the copy into the property. When that fails, rc
            // still holds NUBRA_ERR_FAILURE, so the break reports a failed input and in->data is
            // left alone.
            if (kind == JSSTRING && utils_json_unescape(v) != 0) break;
            rc = LITE_get_string(static_cast<char *>(in->data), v, in->data_buff_len);
            break;
        default:
            Log_e_limited("type %d not supported", in->type);
            return false;
    }
    return rc >= 0;
}

// Works in two stages: the message is copied and parsed without the lock, then the handler list is
// searched under the template mutex. A message that lacks a method, token, action id or timestamp
// is dropped before any handler data is touched.
void on_action_request(void *pClient, MQTTMessage *message, void *pUserData) {
    (void)pClient;
    Nubra_IoT_Template *t = as_template(pUserData);
    HeapText text(template_message_text(t, message));
    if (!text) return;

    HeapText method(parse_template_method_type(text.get()));
    if (!method) {
        Log_e_limited("Fail to parse method!");
        return;
    }
    // Other methods on this topic end here without a log line.
    if (strcmp(method.get(), "action") != 0) return;
    HeapText token(parse_client_token(text.get()));
    if (!token) {
        Log_e_limited("fail to parse client token!");
        return;
    }
    HeapText id(parse_action_id(text.get()));
    if (!id) {
        Log_e_limited("fail to parse action id!");
        return;
    }
    uint32_t timestamp = 0;
    if (!parse_time_stamp(text.get(), &timestamp)) {
        Log_e_limited("fail to parse timestamp!");
        return;
    }
    // Missing params are not fatal, because an action with input_num 0 needs none. For an action
    // with inputs, store_input then fails on the first one and the callback is not run.
    HeapText params(parse_action_input(text.get()));
    if (!params) Log_i_limited("fail to parse action input!");

    // Held through the callbacks as well, so another thread can neither unlink a handler nor write
    // the same DeviceAction while it is in use.
    HalMutexGuard lock(t->mutex);
    List *handlers = t->inner_data.action_handle_list;
    for (ListNode *n = handlers ? handlers->head : nullptr; n; n = n->next) {
        auto *h = static_cast<ActionHandler *>(n->val);
        if (!h) {
            Log_e("node's value is invalid!");
            continue;
        }
        DeviceAction *a = h->action;
        // The walk goes on after a match, so several registered actions with the same id each get
        // the request.
        if (!h->callback || !a->pActionId || strcmp(a->pActionId, id.get()) != 0) continue;
        bool all = true;
        // Stops at the first input that cannot be stored. With three inputs and the second
        // missing, the first already holds its new value, the third keeps its old one, and the
        // callback is skipped.
        for (uint8_t i = 0; all && i < a->input_num; ++i) {
            all = a->pInput && store_input(params.get(), &a->pInput[i]);
        }
        if (!all) continue;
        a->timestamp = timestamp;
        h->callback(t, token.get(), a);
    }
}

}  // namespace

// Returns a negative error or the packet id of the SUBSCRIBE, which IOT_Template_Construct passes
// to template_check_subscribe to await the acknowledgement.
int IOT_Action_Init(Nubra_IoT_Template *t) {
    static char s_down_topic[TEMPLATE_TOPIC_SIZE];
    if (template_format_topic(t, "down", "action", s_down_topic) != 0) return NUBRA_ERR_FAILURE;
    // The template travels as user data and comes back as pUserData in on_action_request.
    SubscribeParams params{QOS0, on_action_request, nullptr, t};
    return IOT_MQTT_Subscribe(t->mqtt, s_down_topic, &params);
}

extern "C" {

// Keeps the pAction pointer, not a copy of the action. The caller's DeviceAction and its input
// buffers must stay valid until IOT_Action_Remove, since each matching request writes into them.
int IOT_Action_Register(void *pClient, DeviceAction *pAction, OnActionHandleCallback callback) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(callback, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pAction, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    HalMutexGuard lock(t->mutex);
    List *handlers = t->inner_data.action_handle_list;
    if (template_find_handler(handlers, &ActionHandler::action, pAction)) return NUBRA_ERR_ACTION_EXIST;
    const ActionHandler h{pAction, callback};
    return template_list_push_copy(handlers, &h, sizeof(h));
}

// list_remove frees the small ActionHandler record through the list's free function; the
// DeviceAction itself stays with the caller. Taking the mutex makes a removal from another thread
// wait until a running dispatch has finished.
int IOT_Action_Remove(void *pClient, DeviceAction *pAction) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pAction, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    HalMutexGuard lock(t->mutex);
    List *handlers = t->inner_data.action_handle_list;
    ListNode *node = template_find_handler(handlers, &ActionHandler::action, pAction);
    if (!node) {
        Log_e("Try to remove a non-existent action.");
        return NUBRA_ERR_NOT_ACTION_EXIST;
    }
    list_remove(handlers, node);
    return 0;
}

// Adds a connection check to IOT_Action_Register. The null check has to come first here because
// the connection check already reads the template.
int IOT_Template_Register_Action(void *pClient, DeviceAction *pAction, OnActionHandleCallback callback) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    if (template_check_connected(as_template(pClient)) != 0) return NUBRA_ERR_MQTT_NO_CONN;
    return IOT_Action_Register(pClient, pAction, callback);
}

int IOT_Template_UnRegister_Action(void *pClient, DeviceAction *pAction) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    if (template_check_connected(as_template(pClient)) != 0) return NUBRA_ERR_MQTT_NO_CONN;
    return IOT_Action_Remove(pClient, pAction);
}

// Builds the reply in the caller's buffer and publishes it. Each step runs only while rc is 0, so
// the first error is the one returned and a half-built document is not sent.
int IOT_Action_Reply(void *pClient, const char *pClientToken, char *pJsonDoc, size_t sizeOfBuffer,
                     DeviceAction *pAction, sReplyPara *replyPara) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pJsonDoc, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pClientToken, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pAction, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(replyPara, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    char status[MAX_CONTROL_REPLY_STATUS_LEN + 1];
    // Copies the full fixed length whatever the text's own length, then terminates it, so a status
    // that fills the whole field still ends properly.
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
    // Checked before the loop because the loop indexes pOutput; a null array is accepted as long
    // as output_num is 0.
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
    // An empty response object is closed with a plain brace, as no property was written after its
    // opening one; after properties, template_json_close does the closing. The append that follows
    // ends the outer object.
    if (rc == 0) {
        rc = pAction->output_num ? template_json_close(pJsonDoc, sizeOfBuffer, "}")
                                 : template_json_append(pJsonDoc, sizeOfBuffer, "}");
    }
    if (rc == 0) rc = template_json_append(pJsonDoc, sizeOfBuffer, "}");
    if (rc) {
        Log_e("construct action json fail, %d", rc);
        return rc;
    }
    // QoS 1 keeps the reply on the MQTT client's wait list until its PUBACK. The publish result is
    // returned unchanged, so callers should test for a negative value, not for non-zero.
    rc = template_publish_up(t, "action", QOS1, pJsonDoc);
    if (rc < 0) Log_e("publish action to cloud fail, %d", rc);
    return rc;
}

}  // extern "C"
