// Data-template properties: the upstream documents (report, report_info,
// get_status, clear_control, control_reply), storing control values into the
// registered properties, and the property handler list.
#include <stdio.h>
#include <math.h>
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

// Whole seconds of a time-out; 32 bits, so that long time-outs stay long.
uint32_t timeout_seconds(uint32_t timeout_ms) {
    // The remainder is dropped: 2500 ms gives 2 seconds.
    return timeout_ms / 1000;
}

int make_token_prefix(const Nubra_IoT_Template *t, char *prefix) {
    const int n = HAL_Snprintf(prefix, MAX_SIZE_OF_REQUEST_TOKEN_PREFIX, "%s-%s", t->device_info.product_id,
                               t->device_info.device_name);
    // A product id and device name too long for the prefix become an error here, so no request
    // goes out with a shortened token.
    return check_snprintf_return(n, MAX_SIZE_OF_REQUEST_TOKEN_PREFIX);
}

// {"clientToken":"<pid>-<name>-<n>", "params":{ at the start of buf.
int open_params_document(Nubra_IoT_Template *t, char *buf, size_t size) {
    char prefix[MAX_SIZE_OF_REQUEST_TOKEN_PREFIX];
    int rc = make_token_prefix(t, prefix);
    if (rc == 0) rc = build_empty_json(&t->inner_data.token_num, buf, size, prefix);
    // The new text replaces the closing brace of the token document: {"clientToken":"P-D-7"}
    // becomes {"clientToken":"P-D-7", "params":{. Two objects are then open, and the caller has to
    // close both.
    if (rc == 0) rc = template_json_close(buf, size, ", \"params\":{");
    return rc;
}

// Prints the entries of a table ended by an entry without key; *printed tells whether any was.
int put_keyed_table(char *buf, size_t size, DeviceProperty *table, bool *printed) {
    *printed = false;
    // A null table prints nothing and is no error. Each printed entry ends with a comma, so
    // *printed tells the caller whether the last character may be overwritten when closing.
    for (DeviceProperty *p = table; p && p->key; ++p) {
        const int rc = put_json_node(buf, size, p);
        if (rc) return rc;
        *printed = true;
    }
    return 0;
}

// The preamble of every request: the client and a non-zero time-out given,
// the session connected and its topics subscribed. 0 with *t set, or the error.
int open_request(void *pClient, uint32_t timeout_ms, Nubra_IoT_Template **t) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    NUMERIC_SANITY_CHECK(timeout_ms, NUBRA_ERR_INVAL);
    *t = as_template(pClient);
    // *t is already set when this check fails, so callers must go by the returned code and not by
    // *t.
    return template_check_connected_and_resubscribe(*t);
}

int send_property_request(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, Method method,
                          OnReplyCallback callback, void *userContext, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(pJsonDoc, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = nullptr;
    int rc = open_request(pClient, timeout_ms, &t);
    if (rc) return rc;
    RequestParams params{method, timeout_seconds(timeout_ms), callback, userContext};
    // The document is passed on as the caller built it; only the method, time-out and callback are
    // added here.
    return send_template_request(t, &params, pJsonDoc, sizeOfBuffer);
}

}  // namespace

bool update_value_if_key_match(const char *json, DeviceProperty *p) {
    // A property without a key can match nothing, so it is reported as not taken.
    if (!json || !p || !p->key) return false;
    JSONTYPE kind = JSNONE;
    HeapText value(LITE_json_value_of_ex(p->key, json, &kind));
    // Only the literal null: a string "null" is a value like any other.
    if (!value || kind == JSNULL) return false;
    char *v = value.get();
    // A property without storage still counts as taken once its key is present with a value other
    // than null; there is just nothing to store.
    if (!p->data) return true;
    int rc = 0;
    // Integers, floats and booleans end in this branch. JDOUBLE, strings, arrays and objects make
    // the call return false and go on to the switch below.
    if (template_store_scalar(p->type, p->data, v, kind, &rc)) {
        // A value the property cannot hold is not taken: its storage and its handler are left alone.
        if (rc != 0) Log_e_limited("value of %s does not fit its type %d: %.32s", p->key, p->type, v);
        return rc == 0;
    }
    switch (p->type) {
        case JDOUBLE: {
            double d = 0;
            // A number in quotes is accepted as well, as for the other numeric types; true, arrays
            // and objects are not.
            if (kind != JSNUMBER && kind != JSSTRING) return false;
            if (LITE_get_double(&d, v) != 0 || !isfinite(d)) {
                Log_e_limited("value of %s does not fit its type %d: %.32s", p->key, p->type, v);
                return false;
            }
            // The atomic store matches the atomic load in append_number, which may run on another
            // thread.
            template_scalar_store<double>(p->data, d);
            break;
        }
        case JSTRING:
            // The application gets the text itself, not its JSON spelling.
            if (kind == JSSTRING && utils_json_unescape(v) != 0) return false;
            // data_buff_len is the limit handed to the copy, so it must match the real size of the
            // buffer behind data. The unescaping above worked on the heap copy, so a broken escape
            // leaves the property's text unchanged.
            LITE_get_string(static_cast<char *>(p->data), v, p->data_buff_len);
            break;
        case JARRAY:
            // An array stays JSON text and is not unescaped, because append_ready_json later
            // writes the same text back as it stands.
            LITE_get_string(static_cast<char *>(p->data), v, p->data_buff_len);
            break;
        case JOBJECT: {
            auto *members = static_cast<sDataPoint *>(p->data);
            // Members are looked up in v, the text of this object alone, so an equal key elsewhere
            // in the control does not match. Their results are ignored: the object counts as taken
            // even if a member is absent or refused.
            for (uint16_t i = 0; i < p->struct_obj_num; ++i)
                if (members[i].data_property.key) update_value_if_key_match(v, &members[i].data_property);
            break;
        }
        default:
            Log_e("pProperty type unknow,%d", p->type);
            break;
    }
    return true;
}

// Offers one control text to each registered property in turn. A property whose key is absent from
// the text, or whose value is refused, is passed over without calling its handler.
void _handle_control(Nubra_IoT_Template *t, const char *control) {
    List *handlers = t->inner_data.property_handle_list;
    if (!handlers || handlers->len == 0) return;
    ListIterator *it = list_iterator_new(handlers, NB_LIST_HEAD_E);
    if (!it) return;
    const uint32_t len = static_cast<uint32_t>(strlen(control));
    while (ListNode *node = list_iterator_next(it)) {
        auto *h = static_cast<PropertyHandler *>(node->val);
        if (!h) {
            Log_e("node's value is invalid!");
            // An empty node is skipped so that the handlers behind it still get their values.
            continue;
        }
        bool taken;
        {
            // The lock covers the store only and is released before the callback runs. A callback
            // may build a report with IOT_Template_JSON_ConstructReportArray, which takes
            // values_lock itself; std::mutex is not recursive, so holding it across the callback
            // would deadlock.
            std::lock_guard<std::mutex> values(t->values_lock);
            taken = update_value_if_key_match(control, h->property);
        }
        // The handler gets the whole control text and its length, not only its own value; that
        // value is already in h->property.
        if (taken && h->callback) h->callback(t, control, len, h->property);
    }
    // The loop has no early return, so the iterator is released on every path that created it.
    list_iterator_destroy(it);
}

bool template_common_check_property_existence(Nubra_IoT_Template *t, DeviceProperty *p) {
    HalMutexGuard lock(t->mutex);
    // The lookup goes by the DeviceProperty pointer kept in each handler, not by the text of the
    // key.
    return template_find_handler(t->inner_data.property_handle_list, &PropertyHandler::property, p) !=
           nullptr;
}

int template_common_register_property_on_delta(Nubra_IoT_Template *t, DeviceProperty *pProperty,
                                               OnPropRegCallback callback) {
    POINTER_SANITY_CHECK(t, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(callback, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pProperty, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pProperty->key, NUBRA_ERR_INVAL);
    // Storage is required at registration, although update_value_if_key_match accepts a property
    // without it.
    POINTER_SANITY_CHECK(pProperty->data, NUBRA_ERR_INVAL);
    HalMutexGuard lock(t->mutex);
    // The handler holds only the pointer to the property, so the descriptor and its data must stay
    // valid until the property is removed. h itself is a local, passed by address and size for the
    // list to copy.
    const PropertyHandler h{pProperty, callback};
    return template_list_push_copy(t->inner_data.property_handle_list, &h, sizeof(h));
}

int template_common_remove_property(Nubra_IoT_Template *t, DeviceProperty *pProperty) {
    // The mutex is held over both the lookup and the removal, so the node found cannot be removed
    // by another caller in between.
    HalMutexGuard lock(t->mutex);
    List *handlers = t->inner_data.property_handle_list;
    ListNode *node = template_find_handler(handlers, &PropertyHandler::property, pProperty);
    if (!node) {
        Log_e("Try to remove a non-existent property.");
        return NUBRA_ERR_NOT_PROPERTY_EXIST;
    }
    list_remove(handlers, node);
    return 0;
}

extern "C" {

int IOT_Template_Register_Property(void *pClient, DeviceProperty *pProperty, OnPropRegCallback callback) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    // Whatever code the check returned, the caller sees NUBRA_ERR_MQTT_NO_CONN.
    if (template_check_connected(t) != 0) return NUBRA_ERR_MQTT_NO_CONN;
    // A null pProperty skips the lookup and is refused by the argument checks of the registering
    // function.
    if (pProperty && template_common_check_property_existence(t, pProperty)) return NUBRA_ERR_PROPERTY_EXIST;
    return template_common_register_property_on_delta(t, pProperty, callback);
}

int IOT_Template_UnRegister_Property(void *pClient, DeviceProperty *pProperty) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pProperty, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    if (template_check_connected(t) != 0) return NUBRA_ERR_MQTT_NO_CONN;
    return template_common_remove_property(t, pProperty);
}

// Builds a report from the current property values. With one property temp of 5, the open document
// ends in "params":{"temp":5, and the last step turns that comma into the two closing braces, for
// "params" and for the document.
int IOT_Template_JSON_ConstructReportArray(void *pClient, char *jsonBuffer, size_t sizeOfBuffer,
                                           uint8_t count, DeviceProperty *pDeviceProperties[]) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(jsonBuffer, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pDeviceProperties, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    int rc = open_params_document(t, jsonBuffer, sizeOfBuffer);
    // Held over the whole loop, so that _handle_control cannot change a string halfway through
    // printing and all values belong to one state. It has to be the same lock as there.
    std::lock_guard<std::mutex> values(t->values_lock);
    for (uint8_t i = 0; rc == 0 && i < count; ++i) {
        DeviceProperty *p = pDeviceProperties[i];
        if (!p || !p->key) {
            // One null entry or missing key refuses the whole report, unlike an object's members
            // without key, which put_json_node skips.
            rc = NUBRA_ERR_INVAL;
            break;
        }
        rc = put_json_node(jsonBuffer, sizeOfBuffer, p);
    }
    if (rc == 0) {
        // With nothing printed the opening brace of "params" is last: keep it.
        rc = count ? template_json_close(jsonBuffer, sizeOfBuffer, "}}")
                   : template_json_append(jsonBuffer, sizeOfBuffer, "}}");
    }
    if (rc) Log_e("construct datatemplate report array failed: %d", rc);
    return rc;
}

// Builds the device information from two tables, each ended by an entry without key. Platform
// member a and own member b give "params":{"a":1, "device_label":{"b":2}} inside the document.
// Both branches below end with a comma after "params", which the last close turns into the
// document's brace.
int IOT_Template_JSON_ConstructSysInfo(void *pClient, char *jsonBuffer, size_t sizeOfBuffer,
                                       DeviceProperty *pPlatInfo, DeviceProperty *pSelfInfo) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(jsonBuffer, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pPlatInfo, NUBRA_ERR_INVAL);
    int rc = open_params_document(as_template(pClient), jsonBuffer, sizeOfBuffer);
    bool plat = false, self = false;
    if (rc == 0) rc = put_keyed_table(jsonBuffer, sizeOfBuffer, pPlatInfo, &plat);
    if (rc == 0) {
        // A table whose first entry has no key counts as absent, so no empty "device_label" is
        // written.
        const bool has_self = pSelfInfo && pSelfInfo->key;
        if (has_self) {
            // "device_label" is the last member inside "params", after the platform members' comma.
            rc = template_json_append(jsonBuffer, sizeOfBuffer,
                                      plat ? " \"device_label\":{" : "\"device_label\":{");
            // has_self has already seen a first key, so at least one member is printed on success.
            // The close below can therefore overwrite its comma without testing self.
            if (rc == 0) rc = put_keyed_table(jsonBuffer, sizeOfBuffer, pSelfInfo, &self);
            if (rc == 0) rc = template_json_close(jsonBuffer, sizeOfBuffer, "}},");
        } else {
            Log_d("No self define info");
            // Only a printed platform member leaves a comma to replace. With an empty table the
            // opening brace of "params" is last and must stay, giving "params":{}.
            rc = plat ? template_json_close(jsonBuffer, sizeOfBuffer, "},")
                      : template_json_append(jsonBuffer, sizeOfBuffer, "},");
        }
    }
    // Replaces the comma left by either branch, so both must end in one.
    if (rc == 0) rc = template_json_close(jsonBuffer, sizeOfBuffer, "}");
    return rc;
}

int IOT_Template_Report(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, OnReplyCallback callback,
                        void *userContext, uint32_t timeout_ms) {
    // Expects a finished document, such as the one IOT_Template_JSON_ConstructReportArray builds.
    return send_property_request(pClient, pJsonDoc, sizeOfBuffer, REPORT, callback, userContext, timeout_ms);
}

int IOT_Template_Report_SysInfo(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, OnReplyCallback callback,
                                void *userContext, uint32_t timeout_ms) {
    return send_property_request(pClient, pJsonDoc, sizeOfBuffer, RINFO, callback, userContext, timeout_ms);
}

int IOT_Template_GetStatus(void *pClient, OnReplyCallback callback, void *userContext, uint32_t timeout_ms) {
    // A null callback is refused here, whereas the two report requests pass it on unchecked.
    POINTER_SANITY_CHECK(callback, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = nullptr;
    int rc = open_request(pClient, timeout_ms, &t);
    if (rc) return rc;
    char doc[MAX_SIZE_OF_GET_STATUS_DOC];
    char prefix[MAX_SIZE_OF_REQUEST_TOKEN_PREFIX];
    rc = make_token_prefix(t, prefix);
    // The token is the whole document, such as {"clientToken":"P-D-3"}; the method GET in the
    // parameters says what is asked.
    if (rc == 0) rc = build_empty_json(&t->inner_data.token_num, doc, sizeof(doc), prefix);
    if (rc) return rc;
    RequestParams params{GET, timeout_seconds(timeout_ms), callback, userContext};
    return send_template_request(t, &params, doc, sizeof(doc));
}

int IOT_Template_ClearControl(void *pClient, char *pClientToken, OnReplyCallback callback,
                              uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(pClientToken, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = nullptr;
    int rc = open_request(pClient, timeout_ms, &t);
    if (rc) return rc;
    // The zeroed array is an empty terminated text, which the first append needs to find its
    // start.
    char doc[MAX_SIZE_OF_CLEAR_CONTROL_DOC] = {0};
    rc = template_json_append(doc, sizeof(doc), "{\"clientToken\":");
    // The caller's token is sent, escaped and quoted, instead of a new one made from the counter.
    if (rc == 0) rc = template_json_append_string(doc, sizeof(doc), pClientToken);
    if (rc == 0) rc = template_json_append(doc, sizeof(doc), "}");
    if (rc) return rc;
    RequestParams params{CLEAR, timeout_seconds(timeout_ms), callback, nullptr};
    return send_template_request(t, &params, doc, sizeof(doc));
}

int IOT_Template_ControlReply(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, sReplyPara *replyPara) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pJsonDoc, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(replyPara, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    int rc = template_check_connected_and_resubscribe(t);
    if (rc) return rc;
    // Must come before the first byte of the buffer is cleared below, which needs at least one
    // byte.
    if (sizeOfBuffer == 0) return NUBRA_ERR_JSON_BUFFER_TOO_SMALL;
    char token[MAX_SIZE_OF_CLIENT_TOKEN];
    template_copy_control_token(token);
    // The status text ends at its field, terminated or not.
    char status[MAX_CONTROL_REPLY_STATUS_LEN + 1];
    // The full field length is copied whatever it holds, and the extra byte in status guarantees a
    // terminator even when the message fills the field.
    memcpy(status, replyPara->status_msg, MAX_CONTROL_REPLY_STATUS_LEN);
    status[MAX_CONTROL_REPLY_STATUS_LEN] = '\0';
    pJsonDoc[0] = '\0';
    rc = template_json_append(pJsonDoc, sizeOfBuffer, "{\"code\":%d, \"clientToken\":", replyPara->code);
    if (rc == 0) rc = template_json_append_string(pJsonDoc, sizeOfBuffer, token);
    if (rc == 0) rc = template_json_append(pJsonDoc, sizeOfBuffer, ",");
    // The comma just written suits both cases. A status follows it as a further member; without
    // one, the close in the other branch replaces it, giving for example {"code":0,
    // "clientToken":"t"}.
    if (rc == 0 && status[0]) {
        rc = template_json_append(pJsonDoc, sizeOfBuffer, "\"status\":");
        if (rc == 0) rc = template_json_append_string(pJsonDoc, sizeOfBuffer, status);
        if (rc == 0) rc = template_json_append(pJsonDoc, sizeOfBuffer, "}");
    } else if (rc == 0) {
        rc = template_json_close(pJsonDoc, sizeOfBuffer, "}");
    }
    if (rc) {
        Log_e("Construct ControlReply fail,rc=%d", rc);
        // After an error the buffer may hold a partial document, so it is not sent.
        return rc;
    }
    Log_d("Report Document: %s", pJsonDoc);
    // The reply is sent without a callback or user context, so the caller learns only the result
    // of sending.
    RequestParams params{REPLY, timeout_seconds(replyPara->timeout_ms), nullptr, nullptr};
    return send_template_request(t, &params, pJsonDoc, sizeOfBuffer);
}

}  // extern "C"
