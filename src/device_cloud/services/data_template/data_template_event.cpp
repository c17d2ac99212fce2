// Data-template events: posts on the event upstream topic, the posts waiting
// for their reply (5 s), and the event flag word.
#include <stdio.h>
#include <string.h>

#include "hal_mutex_guard.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "services/data_template/data_template_client.h"
#include "services/data_template/data_template_json.h"
#include "utils_timer.h"

namespace {

// Matches a reply to the waiting post by its client token, calls that post's callback and drops
// the entry. A reply whose token or code can't be parsed is ignored, so its entry stays until
// handle_template_expired_event removes it.
void on_event_reply(void *pClient, MQTTMessage *message, void *pUserData) {
    (void)pClient;
    Nubra_IoT_Template *t = as_template(pUserData);
    HeapText text(template_message_text(t, message));
    if (!text) return;

    HeapText token(parse_client_token(text.get()));
    if (!token) {
        Log_e_limited("fail to parse client token!");
        return;
    }
    // The code is required and logged but does not decide whether the callback runs: the callback
    // gets the whole message and has to read the outcome from it.
    int32_t code = 0;
    if (!parse_code_return(text.get(), &code)) {
        Log_e_limited("fail to parse code");
        return;
    }
    HeapText status(parse_status_return(text.get()));
    Log_d("eventToken:%s code:%d  ", token.get(), code);

    // Held across the callback below. The mutex is not recursive, so a callback must not post
    // another event or call anything else that takes it.
    HalMutexGuard lock(t->mutex);
    List *events = t->inner_data.event_list;
    for (ListNode *n = events ? events->head : nullptr; n; n = n->next) {
        auto *e = static_cast<sEventReply *>(n->val);
        // Entries posted without a callback are passed over even when the token matches; they
        // leave the list by time-out.
        if (!e || strcmp(e->client_token, token.get()) != 0 || !e->callback) continue;
        e->callback(t, message);
        Log_d("eventToken[%s] released", e->client_token);
        // Removal frees e, so the callback and the log line have to come first. A repeated reply
        // with the same token then finds no entry.
        list_remove(events, n);
        break;
    }
}

// Takes a place on the wait list and writes the opening of the document; the caller's
// buffer is untouched when no place could be taken.
int open_event_post(Nubra_IoT_Template *t, char *buf, size_t size, const char *method,
                    OnEventReplyCallback cb) {
    char token[MAX_SIZE_OF_EVENT_TOKEN];
    {
        // Checking the length and adding the entry share one lock, so concurrent posts can't
        // exceed the limit. The entry is listed before anything is published, so even an immediate
        // reply finds it.
        HalMutexGuard lock(t->mutex);
        List *events = t->inner_data.event_list;
        // Unlike the reply and expiry paths, this one needs event_list to exist already. With 10
        // entries waiting, the next post is refused until a reply or time-out frees a place.
        if (events->len >= static_cast<unsigned>(MAX_EVENT_WAIT_REPLY)) {
            Log_e("Too many event wait for reply");
            Log_e("create event failed");
            return NUBRA_ERR_FAILURE;
        }
        auto *e = static_cast<sEventReply *>(HAL_Malloc(sizeof(sEventReply)));
        if (!e) {
            Log_e("run memory malloc is error!");
            Log_e("create event failed");
            return NUBRA_ERR_FAILURE;
        }
        memset(e, 0, sizeof(*e));
        e->user_context = t;
        e->callback = cb;
        InitTimer(&e->timer);
        countdown_ms(&e->timer, EVENT_REPLY_TIMEOUT_MS);
        // Product id "ABC" with the counter at 7 gives "ABC-7" and leaves the counter at 8.
        // Requests draw on the same counter, so their numbers and those of events don't repeat
        // each other.
        HAL_Snprintf(e->client_token, sizeof(e->client_token), "%s-%u", t->device_info.product_id,
                     t->inner_data.token_num.fetch_add(1));
        // On failure the push has already freed e, so it must not be freed again here.
        if (template_list_push(events, e) != 0) {
            Log_e("create event failed");
            return NUBRA_ERR_FAILURE;
        }
        // Copied while locked: once the mutex is released, a reply or time-out on another thread
        // may free e.
        memcpy(token, e->client_token, sizeof(token));
    }
    // The append helpers take no offset and continue after the text already in buf, so it has to
    // start as an empty string.
    memset(buf, 0, size);
    int rc = template_json_append(buf, size, "{\"method\":\"%s\", \"clientToken\":", method);
    if (rc == 0) rc = template_json_append_string(buf, size, token);
    if (rc == 0) rc = template_json_append(buf, size, ", ");
    if (rc) {
        Log_e("create event failed");
        return NUBRA_ERR_FAILURE;
    }
    return 0;
}

// "eventId":..., "type":..., "timestamp":..., "params":{...}
int put_event_body(char *buf, size_t size, const sEvent *ev, int index, int count) {
    int rc = template_json_append(buf, size, "\"eventId\":");
    if (rc == 0) rc = template_json_append_string(buf, size, ev->event_name);
    if (rc == 0) rc = template_json_append(buf, size, ", \"type\":");
    if (rc == 0) rc = template_json_append_string(buf, size, ev->type);
    if (rc == 0) {
        // Seconds on the device, milliseconds for the cloud.
        rc = ev->timestamp
                 ? template_json_append(buf, size, ", \"timestamp\":%u000, \"params\":{", ev->timestamp)
                 : template_json_append(buf, size, ", \"timestamp\":0, \"params\":{");
    }
    if (rc) return rc;
    // A null array is accepted only with a count of zero, which yields an empty "params" object.
    if (ev->eventDataNum && !ev->pEventData) {
        Log_e("%dth/%d null event property data", index, count);
        return NUBRA_ERR_INVAL;
    }
    for (uint8_t i = 0; i < ev->eventDataNum; ++i) {
        const DeviceProperty &p = ev->pEventData[i];
        if (!p.key) {
            Log_e("%dth/%d null event property data", index, count);
            return NUBRA_ERR_INVAL;
        }
        // Each node leaves a trailing comma, which the closing step after the loop replaces with
        // the brace. The event's own outer brace is left for the caller to add.
        if ((rc = template_put_json_node(buf, size, p.key, p.data, p.type))) return rc;
    }
    // Without parameters the opening brace of "params" is last: keep it.
    return ev->eventDataNum ? template_json_close(buf, size, "}") : template_json_append(buf, size, "}");
}

}  // namespace

// Passes t as the subscription's user data, which is how on_event_reply finds its template.
// Returns the subscribe result, or NUBRA_ERR_FAILURE when the topic can't be formatted.
int IOT_Event_Init(Nubra_IoT_Template *t) {
    static char s_down_topic[TEMPLATE_TOPIC_SIZE];
    if (template_format_topic(t, "down", "event", s_down_topic) != 0) return NUBRA_ERR_FAILURE;
    SubscribeParams params{QOS0, on_event_reply, nullptr, t};
    return IOT_MQTT_Subscribe(t->mqtt, s_down_topic, &params);
}

// Drops posts whose 5 s wait has run out, without calling their callbacks. It takes the template
// mutex itself, so the caller must not hold it.
void handle_template_expired_event(Nubra_IoT_Template *t) {
    HalMutexGuard lock(t->mutex);
    List *events = t->inner_data.event_list;
    if (!events) return;
    for (ListNode *n = events->head; n;) {
        // Read before the removal, which frees the node.
        ListNode *next = n->next;
        auto *e = static_cast<sEventReply *>(n->val);
        if (e && expired(&e->timer)) {
            Log_e("eventToken[%s] timeout", e->client_token);
            list_remove(events, n);
        }
        n = next;
    }
}

extern "C" {

// Builds the document in the caller's buffer and publishes it. One event goes directly into the
// top-level object as "event_post"; two or more go into an "events" array as "events_post".
int IOT_Post_Event(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, uint8_t event_count,
                   sEvent *pEventArry[], OnEventReplyCallback replyCb) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pJsonDoc, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pEventArry, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    int rc =
        open_event_post(t, pJsonDoc, sizeOfBuffer, event_count > 1 ? "events_post" : "event_post", replyCb);
    if (rc) {
        Log_e("event json init failed: %d", rc);
        return rc;
    }
    // A count of 0 is handled like 1, so pEventArry[0] is read in both cases.
    if (event_count <= 1) {
        if (!pEventArry[0]) {
            Log_e("%dth/%d null event", 0, event_count);
            rc = NUBRA_ERR_INVAL;
        } else {
            rc = put_event_body(pJsonDoc, sizeOfBuffer, pEventArry[0], 0, event_count);
            if (rc == 0) rc = template_json_append(pJsonDoc, sizeOfBuffer, "}");
        }
    } else {
        rc = template_json_append(pJsonDoc, sizeOfBuffer, "\"events\":[");
        for (int i = 0; rc == 0 && i < event_count; ++i) {
            if (!pEventArry[i]) {
                Log_e("%dth/%d null event", i, event_count);
                rc = NUBRA_ERR_INVAL;
                break;
            }
            rc = template_json_append(pJsonDoc, sizeOfBuffer, "{");
            if (rc == 0) rc = put_event_body(pJsonDoc, sizeOfBuffer, pEventArry[i], i, event_count);
            if (rc == 0) rc = template_json_append(pJsonDoc, sizeOfBuffer, "},");
        }
        // Every event ends in "},", so two events leave {...},{...}, and the last comma becomes
        // the closing bracket.
        if (rc == 0) rc = template_json_close(pJsonDoc, sizeOfBuffer, "]");
        if (rc == 0) rc = template_json_append(pJsonDoc, sizeOfBuffer, "}");
    }
    if (rc) {
        Log_e("construct event json fail, %d", rc);
        return rc;
    }
    rc = template_publish_up(t, "event", QOS1, pJsonDoc);
    // Only negative results are failures; other values are handed to the caller unchanged.
    if (rc < 0) Log_e("publish event to cloud fail, %d", rc);
    return rc;
}

// Sends event text prepared by the caller, using the array form even for a single event.
int IOT_Post_Event_Raw(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, char *pEventMsg,
                       OnEventReplyCallback replyCb) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pJsonDoc, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pEventMsg, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    int rc = open_event_post(t, pJsonDoc, sizeOfBuffer, "events_post", replyCb);
    if (rc) {
        Log_e("event json init failed: %d", rc);
        return rc;
    }
    // pEventMsg is inserted as it stands, so it must be one or more comma-separated JSON objects
    // without the surrounding brackets.
    rc = template_json_append(pJsonDoc, sizeOfBuffer, "\"events\":[%s]}", pEventMsg);
    if (rc) {
        Log_e("construct event json fail, %d", rc);
        return rc;
    }
    Log_d("JsonDoc:%s", pJsonDoc);
    rc = template_publish_up(t, "event", QOS1, pJsonDoc);
    if (rc < 0) Log_e("publish event raw to cloud fail, %d", rc);
    return rc;
}

// An atomic OR: bits already set stay set, and concurrent changes to other bits aren't lost. A
// null client is ignored.
void IOT_Event_setFlag(void *client, uint32_t flag) {
    if (client) as_template(client)->inner_data.eventflags |= flag;
}

void IOT_Event_clearFlag(void *client, uint32_t flag) {
    // Clears just the given bits: flags 7 with flag 2 leaves 5.
    if (client) as_template(client)->inner_data.eventflags &= ~flag;
}

// Returns 0 for a null client, the same as for a client with no flags set.
uint32_t IOT_Event_getFlag(void *client) {
    return client ? as_template(client)->inner_data.eventflags.load() : 0;
}

}  // extern "C"
