// Data-template client: construction, the downstream property dispatch, the
// requests waiting for their replies, and the sync wrappers.
#include "services/data_template/data_template_client.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "hal_mutex_guard.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "protocol/mqtt/mqtt_client.h"
#include "services/data_template/data_template_json.h"
#include "utils_timer.h"

namespace {

// Longest single slice of a wait. The wait itself ends as soon as its condition holds, so the
// slice mainly sets how often expired requests and events are looked at.
constexpr uint32_t kSubscribeWaitYieldMs = 100;
constexpr uint32_t kSyncYieldMs = 200;
// Room for the member that send_template_request inserts. The longest names have 13 characters,
// which gives 10 + 13 + 3 = 26 characters and a terminator.
constexpr size_t kMethodMemberSize = 64;

// Indexed by the numeric value of Method in template_method_name, so the order here must follow
// that enum.
constexpr const char *kMethodNames[] = {"get_status", "report", "report_info", "control_reply",
                                        "clear_control"};

// The client token of the last control data: written on the yield thread,
// read by whoever sends the control reply.
std::mutex s_control_token_lock;
// One token for the whole process, shared by all templates; each new control message or get_status
// reply with control data overwrites the one before.
char s_control_token[MAX_SIZE_OF_CLIENT_TOKEN];

// Walks list (the caller holds the template mutex); visit(node, value) returns
// true to remove the node. A visit may also ask to stop the walk.
template <typename T, typename Visit>
void walk_list(List *list, Visit visit) {
    // Leaves before the iterator is allocated, which keeps the frequent expiry checks cheap when
    // nothing is waiting.
    if (!list || list->len == 0) return;
    ListIterator *it = list_iterator_new(list, NB_LIST_HEAD_E);
    if (!it) {
        Log_e("new list failed");
        return;
    }
    while (ListNode *node = list_iterator_next(it)) {
        if (!node->val) {
            Log_e("node's value is invalid!");
            continue;
        }
        bool stop = false;
        // Removal frees the value too, so a visit must be done with its entry when it returns
        // true. The stop request is looked at afterwards, so one visit can remove its node and end
        // the walk.
        if (visit(static_cast<T *>(node->val), &stop)) list_remove(list, node);
        if (stop) break;
    }
    list_iterator_destroy(it);
}

// Keeps the last four outcomes in a ring, so an acknowledgement that arrives before anyone waits
// for it is not lost. The index runs 0, 1, 2, 3, 0, and a fifth outcome replaces the oldest.
void record_sub_outcome(Nubra_IoT_Template *t, int32_t id, int32_t outcome) {
    TemplateInnerData &d = t->inner_data;
    std::lock_guard<std::mutex> g(d.sub_outcome_lock);
    d.sub_outcome_id[d.sub_outcome_next] = id;
    d.sub_outcome[d.sub_outcome_next] = outcome;
    d.sub_outcome_next = (d.sub_outcome_next + 1) % 4;
}

// Whether the outcome of the subscription `id` came (into *outcome when given, which also
// empties its entry).
bool take_sub_outcome(Nubra_IoT_Template *t, int32_t id, int32_t *outcome) {
    TemplateInnerData &d = t->inner_data;
    std::lock_guard<std::mutex> g(d.sub_outcome_lock);
    for (unsigned i = 0; i < 4; i++) {
        // Id 0 marks an empty entry, so it must not match; MQTT does not use 0 as a packet id.
        if (id == 0 || d.sub_outcome_id[i] != id) continue;
        if (outcome) {
            *outcome = d.sub_outcome[i];
            // Packet ids are 16 bits wide and come round again. Emptying the entry keeps this
            // outcome from settling a later subscription with the same id.
            d.sub_outcome_id[i] = 0;
        }
        return true;
    }
    return false;
}

void template_event_handler(void *pclient, void *handle_context, MQTTEventMsg *msg) {
    Nubra_IoT_Template *t = as_template(handle_context);
    if (!t) {
        Log_e("Invalid argument, %s = %p", "handle_context", handle_context);
        return;
    }
    // While IOT_MQTT_Construct is still running, t->mqtt is null, so events from that phase stop
    // here and are not forwarded either.
    if (pclient != t->mqtt) return;
    // For the subscription events msg->msg carries the packet id in the pointer itself; for a
    // received publish it is a real MQTTMessage pointer and this number goes unused.
    const uintptr_t packet_id = reinterpret_cast<uintptr_t>(msg->msg);
    int32_t awaited = static_cast<int32_t>(packet_id);
    switch (msg->event_type) {
        case MQTT_EVENT_SUBCRIBE_SUCCESS:
            Log_d("template subscribed successfully, packet-id=%u", static_cast<unsigned>(packet_id));
            // Recorded before the exchange, because a failed exchange overwrites awaited with the
            // current status. The exchange changes sync_status only if it holds this very packet
            // id, so the event or action subscription cannot settle the property one.
            record_sub_outcome(t, awaited, 0);
            t->inner_data.sync_status.compare_exchange_strong(awaited, 0);
            break;
        case MQTT_EVENT_SUBCRIBE_TIMEOUT:
            Log_i("template subscribed ack timeout, packet-id=%u", static_cast<unsigned>(packet_id));
            // A time-out and a refusal both store -1. A negative sync_status is what makes
            // template_check_connected_and_resubscribe try the property topic again.
            record_sub_outcome(t, awaited, -1);
            t->inner_data.sync_status.compare_exchange_strong(awaited, -1);
            break;
        case MQTT_EVENT_SUBCRIBE_NACK:
            Log_i("template subscribed nack, packet-id=%u", static_cast<unsigned>(packet_id));
            record_sub_outcome(t, awaited, -1);
            t->inner_data.sync_status.compare_exchange_strong(awaited, -1);
            break;
        case MQTT_EVENT_PUBLISH_RECVEIVED: {
            auto *m = static_cast<MQTTMessage *>(msg->msg);
            Log_d(
                "template topic message arrived but without any related pClient: topic=%.*s, topic_msg=%.*s",
                static_cast<int>(m->topic_len), m->ptopic, static_cast<int>(m->payload_len),
                static_cast<const char *>(m->payload));
            break;
        }
        default:
            break;
    }
    // The application sees each event after the template has handled it, and gets the template as
    // the client, not the MQTT client underneath.
    if (t->event_handle.h_fp) t->event_handle.h_fp(t, t->event_handle.context, msg);
}

// Control data (from a control message or a get_status reply); the caller holds the template mutex.
void dispatch_control(Nubra_IoT_Template *t, const char *token, const char *control, eControlType type) {
    // Stored before the handler runs, so a control reply sent from inside the handler already
    // carries the token of this control. An application handler takes the place of
    // _handle_control; the two are not both called.
    template_set_control_token(token);
    if (t->usr_control_handle) {
        t->usr_control_handle(t, control, type);
    } else {
        _handle_control(t, control);
    }
}

// A reply of the cloud to one of our requests; the caller holds the template mutex.
void handle_reply(Nubra_IoT_Template *t, const char *method, const char *token) {
    bool clear_control = false;
    char clear_token[MAX_SIZE_OF_CLIENT_TOKEN];
    // Finds the waiting request by its client token. A reply that matches none, such as one
    // arriving after its request timed out, falls through without effect.
    walk_list<Request>(t->inner_data.reply_list, [&](Request *r, bool *stop) {
        if (strcmp(r->client_token, token) != 0) return false;
        *stop = true;
        int32_t code = 0;
        if (!parse_code_return(t->pRecvbuffer, &code)) {
            Log_e_limited("parse template operation result code failed.");
            return true;
        }
        // Any code other than 0 is a rejection; the callback can read the details in the JSON it
        // is given.
        const ReplyAck ack = code == 0 ? ACK_ACCEPTED : ACK_REJECTED;
        // An accepted get_status reply can carry control data that is still pending. It is
        // dispatched before the request's own callback, and the cloud is asked to clear it once
        // the walk is over.
        if (code == 0 && strcmp(method, "get_status_reply") == 0) {
            HeapText control(parse_template_get_control(t->pRecvbuffer));
            if (control) {
                Log_d("control data from get_status_reply");
                dispatch_control(t, r->client_token, control.get(), eGET_CTL);
                clear_control = true;
                // The request is freed when this visit returns true, so the token is copied out
                // for the clear_control sent after the walk.
                memcpy(clear_token, r->client_token, sizeof(clear_token));
            }
        }
        // The callback runs with the mutex held and before the node is removed, so the Request
        // pointer is good for the length of the call and must not be kept.
        if (r->callback) r->callback(t, r->method, ack, t->pRecvbuffer, r);
        return true;
    });
    // Sent without a reply callback, so it needs no lock of the lists.
    if (clear_control) IOT_Template_ClearControl(t, clear_token, nullptr, CLEAR_CONTROL_TIMEOUT_MS);
}

// Entry point for the property topic: copies the payload into pRecvbuffer, parses method and
// token, then treats "control" as control data and everything else as the reply to a waiting
// request.
void on_template_downstream(void *pClient, MQTTMessage *message, void *pUserData) {
    Nubra_IoT_Template *t = as_template(pUserData);
    if (!pClient || !t || !message) {
        Log_e("Invalid argument, %s = %p", !message ? "message" : "pClient", !message ? nullptr : pClient);
        return;
    }
    if (!message->ptopic || message->topic_len == 0) return;
    // Dropped whole: a cut document would be read wrongly.
    if (message->payload_len >= t->recv_max_size) {
        Log_e_limited("The length of the received message exceeds the specified length!");
        return;
    }
    {
        HalMutexGuard lock(t->mutex);
        // The length test above leaves room for the terminator: with recv_max_size 2049, a payload
        // of 2048 bytes passes and the terminator goes to index 2048.
        memcpy(t->pRecvbuffer, message->payload, message->payload_len);
        t->pRecvbuffer[message->payload_len] = '\0';
    }
    // Only this thread writes the buffer: reading it without the lock is safe here.
    HeapText method(parse_template_method_type(t->pRecvbuffer));
    if (!method) {
        Log_e_limited("Fail to parse method!");
        return;
    }
    HeapText token(parse_client_token(t->pRecvbuffer));
    if (!token) {
        Log_e_limited("Fail to parse client token! Json=%s", t->pRecvbuffer);
        return;
    }
    // Taken again for the dispatch, since handle_reply edits reply_list and dispatch_control
    // expects the lock to be held.
    HalMutexGuard lock(t->mutex);
    if (strcmp(method.get(), "control") == 0) {
        // A control message without params is dropped, and the stored control token stays as it
        // was.
        HeapText params(parse_template_cmd_control(t->pRecvbuffer));
        if (params) dispatch_control(t, token.get(), params.get(), eOPERATION_CTL);
        return;
    }
    handle_reply(t, method.get(), token.get());
}

// Ends every request whose timer has run out, not just the first. The JSON passed along is
// whatever message arrived last, so with ACK_TIMEOUT a callback must not read it as an answer.
void handle_template_expired_reply(Nubra_IoT_Template *t) {
    HalMutexGuard lock(t->mutex);
    walk_list<Request>(t->inner_data.reply_list, [&](Request *r, bool *) {
        if (!expired(&r->timer)) return false;
        if (r->callback) r->callback(t, r->method, ACK_TIMEOUT, t->pRecvbuffer, r);
        return true;
    });
}

struct SubscribeWait {
    Nubra_IoT_Template *t;
    int32_t id;
};

// Only looks, because a null outcome pointer leaves the entry in place. The loop in
// template_check_subscribe then takes it; consuming it here would leave that loop waiting.
bool subscribe_settled(void *arg) {
    auto *w = static_cast<SubscribeWait *>(arg);
    return take_sub_outcome(w->t, w->id, nullptr);
}

// Waits for the acknowledgement of the subscription whose packet id is rc: the wait ends with
// the SUBACK (or the refusal), not a slice later. It goes in slices, between which expired
// requests are settled; a subscription nobody answers is settled by the wait list's time-out.
int template_check_subscribe(Nubra_IoT_Template *t, int rc) {
    // A non-negative status is the packet id still awaited, 0 means subscribed and a negative
    // value failed.
    t->inner_data.sync_status = rc;
    SubscribeWait w{t, rc};
    auto *client = static_cast<Nubra_IoT_Client *>(t->mqtt);
    // The outcome is looked up by packet id, so one that came before this wait began counts.
    int32_t outcome = -1;
    while (!take_sub_outcome(t, rc, &outcome)) {
        handle_template_expired_reply(t);
        handle_template_expired_event(t);
        const int r = nubra_iot_mqtt_wait(client, kSubscribeWaitYieldMs, subscribe_settled, &w);
        // A slice that merely ran out is normal and the loop goes on; any other error ends the
        // wait.
        if (r < 0 && r != NUBRA_ERR_MQTT_REQUEST_TIMEOUT) break;
    }
    int32_t awaited = rc;
    // Covers an acknowledgement that came before the status was set. With packet id 7 the event
    // handler found no 7 to exchange, so the status would stay 7; here it becomes 0. If the
    // handler has already settled it, nothing changes.
    t->inner_data.sync_status.compare_exchange_strong(awaited, outcome);
    if (outcome != 0) {
        Log_e("Sync device data failed");
        return NUBRA_ERR_MQTT_SUB;
    }
    Log_i("Sync device data successfully");
    return 0;
}

void list_destroy_and_clear(List **l) {
    if (*l) list_destroy(*l);
    *l = nullptr;
}

// Also serves a template whose init failed halfway: lists that were not created are null and are
// skipped. Destroying a list frees the records in it as well.
void nubra_iot_template_reset(Nubra_IoT_Template *t) {
    HAL_Free(t->pRecvbuffer);
    t->pRecvbuffer = nullptr;
    list_destroy_and_clear(&t->inner_data.property_handle_list);
    list_destroy_and_clear(&t->inner_data.reply_list);
    list_destroy_and_clear(&t->inner_data.event_list);
    list_destroy_and_clear(&t->inner_data.action_handle_list);
}

// Removing a node or destroying such a list releases the value with HAL_Free, so whatever is
// pushed must come from HAL_Malloc.
List *new_owned_list() {
    List *l = list_new();
    if (l) l->free = HAL_Free;
    return l;
}

int nubra_iot_template_init(Nubra_IoT_Template *t) {
    // One byte more than the MQTT read buffer, so a payload that fills it can still be terminated.
    // This reads the MQTT client, which therefore must be set before init.
    t->recv_max_size = static_cast<uint32_t>(static_cast<Nubra_IoT_Client *>(t->mqtt)->read_buf_size) + 1;
    t->pRecvbuffer = static_cast<char *>(HAL_Malloc(t->recv_max_size));
    if (!t->pRecvbuffer) {
        Log_e("malloc template recv buf failed, size[%u]", t->recv_max_size);
        return NUBRA_ERR_FAILURE;
    }
    t->pRecvbuffer[0] = '\0';
    if (!(t->mutex = HAL_MutexCreate())) return NUBRA_ERR_FAILURE;
    struct {
        List **list;
        const char *oom;
    } const lists[] = {
        {&t->inner_data.property_handle_list, "no memory to allocate property_handle_list"},
        {&t->inner_data.reply_list, "no memory to allocate reply_list"},
        {&t->inner_data.event_list, "no memory to allocate event_list"},
        {&t->inner_data.action_handle_list, "no memory to allocate action_handle_list"},
    };
    // Returns at the first failure and leaves what was already made in place;
    // IOT_Template_Construct then calls IOT_Template_Destroy, which releases it.
    for (const auto &l : lists) {
        if (!(*l.list = new_owned_list())) {
            Log_e("%s", l.oom);
            return NUBRA_ERR_FAILURE;
        }
    }
    return 0;
}

void release_record(Nubra_IoT_Template *t) {
    // The record was built with placement new in HAL memory, so its members are destroyed by hand
    // before the block is freed; delete would use the wrong allocator.
    t->~Nubra_IoT_Template();
    HAL_Free(t);
}

// Does not touch the MQTT client. Callers must first destroy it or detach it from this record,
// since its callbacks carry the record's address.
void template_destroy_common(Nubra_IoT_Template *t) {
    nubra_iot_template_reset(t);
    if (t->mutex) HAL_MutexDestroy(t->mutex);
    HAL_Free(t->inner_data.downstream_topic);
    release_record(t);
}

// Async start of a sync wrapper; the reply callback stores the outcome in the atomic.
void sync_reply_callback(void *, Method, ReplyAck replyAck, const char *json, Request *req) {
    // This store releases the waiting thread, after which run_sync may return and the atomic on
    // its stack is gone. Nothing below it may use user_context.
    static_cast<std::atomic<int> *>(req->user_context)->store(replyAck);
    Log_d("replyAck=%d", replyAck);
    if (json) {
        Log_d("Received Json Document=%s", json);
    } else {
        Log_d("Received Json Document is NULL");
    }
}

bool ack_came(void *arg) {
    return static_cast<std::atomic<int> *>(arg)->load() != ACK_NONE;
}

// Turns an asynchronous request into a blocking call: start sends it with the atomic as user
// context, sync_reply_callback fills the atomic, and the answer is mapped to a return code.
template <typename Start>
int run_sync(Nubra_IoT_Template *t, Start start, int timeout_code, int rejected_code) {
    if (template_check_connected(t) != 0) return NUBRA_ERR_MQTT_NO_CONN;
    std::atomic<int> ack{ACK_NONE};
    int rc = start(&ack);
    // When start fails the error is returned at once, without waiting for an acknowledgement.
    if (rc != 0) return rc;
    // Ends with the reply; its time-out is settled between the slices.
    while (ack == ACK_NONE) {
        handle_template_expired_reply(t);
        handle_template_expired_event(t);
        const int r =
            nubra_iot_mqtt_wait(static_cast<Nubra_IoT_Client *>(t->mqtt), kSyncYieldMs, ack_came, &ack);
        // An error does not end the wait, because the pending request still points at ack on this
        // stack; its own timer brings ACK_TIMEOUT. The sleep keeps the loop from spinning when the
        // wait returns at once.
        if (r < 0 && r != NUBRA_ERR_MQTT_REQUEST_TIMEOUT) HAL_SleepMs(kSyncYieldMs);
    }
    switch (ack.load()) {
        case ACK_ACCEPTED:
            return 0;
        case ACK_TIMEOUT:
            return timeout_code;
        default:
            return rejected_code;
    }
}

// A report (report or report_info) sent and its reply awaited.
int report_sync(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, uint32_t timeout_ms,
                int (*report)(void *, char *, size_t, OnReplyCallback, void *, uint32_t)) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pJsonDoc, NUBRA_ERR_INVAL);
    NUMERIC_SANITY_CHECK(timeout_ms, NUBRA_ERR_INVAL);
    // The atomic is handed over as the request's user context, which is where sync_reply_callback
    // looks for it.
    return run_sync(
        as_template(pClient),
        [&](std::atomic<int> *ack) {
            return report(pClient, pJsonDoc, sizeOfBuffer, sync_reply_callback, ack, timeout_ms);
        },
        NUBRA_ERR_REPORT_TIMEOUT, NUBRA_ERR_REPORT_REJECTED);
}

}  // namespace

const char *template_method_name(Method m) {
    // The cast turns a negative value into a large one, so a single comparison covers both ends.
    // With five names, 3 gives "control_reply" and 5 gives null.
    const unsigned i = static_cast<unsigned>(m);
    return i < sizeof(kMethodNames) / sizeof(kMethodNames[0]) ? kMethodNames[i] : nullptr;
}

void template_set_control_token(const char *token) {
    std::lock_guard<std::mutex> lock(s_control_token_lock);
    // A null token is stored as empty text, and one that is too long is cut to fit and still
    // terminated.
    snprintf(s_control_token, sizeof(s_control_token), "%s", token ? token : "");
}

// Copies the whole array, so out needs MAX_SIZE_OF_CLIENT_TOKEN bytes however short the token is.
void template_copy_control_token(char *out) {
    std::lock_guard<std::mutex> lock(s_control_token_lock);
    memcpy(out, s_control_token, MAX_SIZE_OF_CLIENT_TOKEN);
}

// Takes over val in either case: on success the list owns it, on failure it is freed here, so the
// caller must not free or use it after an error.
int template_list_push(List *list, void *val) {
    ListNode *node = list_node_new(val);
    if (!node) {
        Log_e("run list_node_new is error!");
        HAL_Free(val);
        return NUBRA_ERR_FAILURE;
    }
    list_rpush(list, node);
    return 0;
}

// The copy is shallow: pointers inside the record still refer to the caller's objects.
int template_list_push_copy(List *list, const void *record, size_t size) {
    void *copy = HAL_Malloc(static_cast<uint32_t>(size));
    if (!copy) {
        Log_e("run memory malloc is error!");
        return NUBRA_ERR_FAILURE;
    }
    memcpy(copy, record, size);
    return template_list_push(list, copy);
}

int template_format_topic(const Nubra_IoT_Template *t, const char *dir, const char *kind, char *out) {
    // With dir "down", kind "property", product "P1" and device "dev1" this gives
    // $thing/down/property/P1/dev1.
    const int n = HAL_Snprintf(out, TEMPLATE_TOPIC_SIZE, "$thing/%s/%s/%s/%s", dir, kind,
                               t->device_info.product_id, t->device_info.device_name);
    // The result is the length the full text needs, so a value equal to the buffer size already
    // means the last character was cut.
    if (n >= 0 && static_cast<size_t>(n) < TEMPLATE_TOPIC_SIZE) return 0;
    if (strcmp(kind, "property") == 0) {
        Log_e("buf size < topic length!");
    } else {
        Log_e("topic content length not enough! content size:%d  buf size:%d", n,
              static_cast<int>(TEMPLATE_TOPIC_SIZE));
    }
    return NUBRA_ERR_FAILURE;
}

// Formats the topic on the first call and keeps it in the record, so a later resubscription reuses
// it. Returns the packet id or a negative error, like the other subscribe functions used by
// IOT_Template_Construct.
int subscribe_template_downstream_topic(Nubra_IoT_Template *t) {
    if (!t->inner_data.downstream_topic) {
        char *topic = static_cast<char *>(HAL_Malloc(TEMPLATE_TOPIC_SIZE));
        if (!topic) return NUBRA_ERR_FAILURE;
        // The topic is stored in the record only once it is complete, so after a failure the next
        // call starts afresh.
        if (template_format_topic(t, "down", "property", topic) != 0) {
            HAL_Free(topic);
            return NUBRA_ERR_FAILURE;
        }
        t->inner_data.downstream_topic = topic;
    }
    SubscribeParams params{QOS0, on_template_downstream, nullptr, t};
    const int rc = IOT_MQTT_Subscribe(t->mqtt, t->inner_data.downstream_topic, &params);
    if (rc < 0) Log_e("subscribe topic: %s failed: %d.", t->inner_data.downstream_topic, rc);
    return rc;
}

int template_publish_up(Nubra_IoT_Template *t, const char *kind, QoS qos, char *doc) {
    char topic[TEMPLATE_TOPIC_SIZE];
    if (template_format_topic(t, "up", kind, topic) != 0) return NUBRA_ERR_FAILURE;
    PublishParams pub{};
    pub.qos = qos;
    pub.payload = doc;
    // The document must be a terminated string; the terminator is not sent.
    pub.payload_len = strlen(doc);
    return IOT_MQTT_Publish(t->mqtt, topic, &pub);
}

// The caller owns the returned text, which comes from HAL_Malloc; null means a missing argument or
// no memory.
char *template_message_text(const Nubra_IoT_Template *t, const MQTTMessage *message) {
    if (!message || !t) {
        Log_e("Invalid argument, %s = %p", "message", static_cast<const void *>(message));
        return nullptr;
    }
    Log_d("recv:%.*s", static_cast<int>(message->payload_len), static_cast<const char *>(message->payload));
    // The payload is not terminated: read a copy.
    auto *text = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(message->payload_len + 1)));
    if (!text) return nullptr;
    memcpy(text, message->payload, message->payload_len);
    text[message->payload_len] = '\0';
    return text;
}

int template_check_connected(Nubra_IoT_Template *t) {
    if (!IOT_MQTT_IsConnected(t->mqtt)) {
        Log_e("template is disconnected");
        return NUBRA_ERR_MQTT_NO_CONN;
    }
    return 0;
}

int template_check_connected_and_resubscribe(Nubra_IoT_Template *t) {
    if (template_check_connected(t) != 0) return NUBRA_ERR_MQTT_NO_CONN;
    // A negative status means the last property subscription failed or was refused. A failed new
    // attempt is logged but does not stop the caller, which gets 0 as long as the connection is
    // up.
    if (t->inner_data.sync_status < 0) {
        const int rc = subscribe_template_downstream_topic(t);
        if (rc < 0) {
            Log_e("Subcribe $thing/down/property fail!");
        } else {
            // The acknowledgement of this subscription settles the status.
            int32_t failed = t->inner_data.sync_status.load();
            // Puts the new packet id in place of the failure, so template_event_handler recognises
            // the acknowledgement. The exchange gives way if the status has changed since it was
            // read.
            if (failed < 0) t->inner_data.sync_status.compare_exchange_strong(failed, rc);
        }
    }
    return 0;
}

// Expects a document that already has its clientToken and adds the method itself:
// {"clientToken":"a-1"} sent as a report becomes {"method":"report", "clientToken":"a-1"}. The
// token is what handle_reply later matches the answer by.
int send_template_request(Nubra_IoT_Template *t, RequestParams *params, char *pJsonDoc, size_t sizeOfBuffer) {
    POINTER_SANITY_CHECK(t, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(pJsonDoc, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    HeapText token(parse_client_token(pJsonDoc));
    if (!token) {
        Log_e("fail to parse client token!");
        return NUBRA_ERR_INVAL;
    }
    const char *method = template_method_name(params->method);
    if (!method) {
        Log_e("unexpected method!");
        return NUBRA_ERR_INVAL;
    }
    char member[kMethodMemberSize];
    const int mlen = HAL_Snprintf(member, sizeof(member), "\"method\":\"%s\", ", method);
    const size_t len = strnlen(pJsonDoc, sizeOfBuffer);
    // For that example the document has 21 characters and the member 19, so a buffer of 42 bytes
    // passes and one of 41 is refused. Testing for a size below 2 first keeps the subtraction from
    // wrapping at 0.
    if (mlen < 0 || pJsonDoc[0] != '{' || sizeOfBuffer < 2 ||
        len + static_cast<size_t>(mlen) >= sizeOfBuffer - 1)
        return NUBRA_ERR_INVAL;
    // Index 1 is just behind the opening brace, which is why the document was required to start
    // with one. The caller's buffer is changed in place.
    insert_str(pJsonDoc, member, 1);

    // With no callback there is nothing to record, so neither the list nor the mutex is used, and
    // a packet id from the publish is turned into 0.
    if (!params->request_callback) {
        const int rc = template_publish_up(t, "property", QOS0, pJsonDoc);
        return rc < 0 ? rc : 0;
    }

    // The request is waited for before it goes out: the reply can come back and
    // be handled on the yield thread before the publish call returns here.
    Request *r = nullptr;
    int kept = 0;
    {
        HalMutexGuard lock(t->mutex);
        List *replies = t->inner_data.reply_list;
        // A full list does not stop the publish below: the request still goes out, but its reply
        // will find no entry, and the caller learns this from the return value.
        if (replies->len >= static_cast<unsigned>(MAX_APPENDING_REQUEST_AT_ANY_GIVEN_TIME)) {
            kept = NUBRA_ERR_MAX_APPENDING_REQUEST;
        } else if (!(r = static_cast<Request *>(HAL_Malloc(sizeof(Request))))) {
            Log_e("run memory malloc is error!");
            kept = NUBRA_ERR_FAILURE;
        } else {
            memset(r, 0, sizeof(*r));
            snprintf(r->client_token, sizeof(r->client_token), "%s", token.get());
            r->method = params->method;
            r->user_context = params->user_context;
            r->callback = params->request_callback;
            InitTimer(&r->timer);
            // The time starts here, before the publish, so time spent sending counts against the
            // request.
            countdown(&r->timer, params->timeout_sec);
            kept = template_list_push(replies, r);
            if (kept != 0) r = nullptr;  // freed by the push
        }
    }
    // Published after the mutex is released, so the yield thread can take it and deliver a quick
    // reply.
    const int rc = template_publish_up(t, "property", QOS0, pJsonDoc);
    if (rc < 0 && r) {
        // Not sent: nothing will answer it, and its caller hears the failure now.
        HalMutexGuard lock(t->mutex);
        // The entry is looked up, not freed directly, because the yield thread may have expired
        // and freed it in the meantime; r serves here only as a value to compare.
        if (ListNode *node = list_find(t->inner_data.reply_list, r))
            list_remove(t->inner_data.reply_list, node);
    }
    // A failed publish outranks a failed recording; otherwise kept is 0 or the reason why no
    // callback will come.
    return rc < 0 ? rc : kept;
}

extern "C" {

void *IOT_Template_Construct(TemplateInitParams *pParams, void *pMqttClient) {
    POINTER_SANITY_CHECK(pParams, nullptr);
    void *mem = HAL_Malloc(sizeof(Nubra_IoT_Template));
    if (!mem) {
        Log_e("memory not enough to malloc TemplateClient");
        return nullptr;
    }
    auto *t = new (mem) Nubra_IoT_Template();
    int rc = iot_device_info_set(&t->device_info, pParams->product_id, pParams->device_name);
    if (rc != 0) {
        Log_e("failed to set device info: %d", rc);
        // Nothing but the record exists yet, so it is released directly without the full destroy.
        release_record(t);
        return nullptr;
    }
    const MQTTEventHandler own_handler{template_event_handler, t};
    if (pMqttClient) {
        t->mqtt = pMqttClient;
        // Replaces the handler the passed client had; subscription events must reach
        // template_event_handler or the waits below would miss their outcomes.
        IOT_MQTT_SetEventHandler(pMqttClient, own_handler);
    } else {
        MQTTInitParams mp{};
        mp.region = pParams->region;
        mp.product_id = pParams->product_id;
        mp.device_name = pParams->device_name;
        mp.device_secret = pParams->device_secret;
        mp.command_timeout = pParams->command_timeout;
        mp.keep_alive_interval_ms = pParams->keep_alive_interval_ms;
        mp.mqtt_send_ping_interval_ms = pParams->mqtt_ping_interval_ms;
        mp.recv_buf_max_size = pParams->recv_buf_max_size;
        mp.write_buf_max_size = pParams->write_buf_max_size;
        mp.clean_session = pParams->clean_session;
        mp.auto_connect_enable = pParams->auto_connect_enable;
        mp.event_handle = own_handler;
        mp.host_fmt = pParams->host_fmt;
        // Events of the connect reach the handler before the client is stored: it ignores them.
        t->mqtt = IOT_MQTT_Construct(&mp);
        if (!t->mqtt) {
            release_record(t);
            return nullptr;
        }
    }
    t->event_handle = pParams->event_handle;
    t->usr_control_handle = pParams->usr_control_handle;

    // Must follow the MQTT client and precede the subscriptions, whose callbacks use the buffer,
    // mutex and lists made here.
    rc = nubra_iot_template_init(t);
    if (rc != 0) {
        Log_e("iot template init failed: %d", rc);
        IOT_Template_Destroy(t);
        return nullptr;
    }
    // The property, event and action subscriptions, each acknowledged before the next.
    struct Subscription {
        int (*subscribe)(Nubra_IoT_Template *);
        const char *name;  // logged on failure; the property one logs itself
    };
    constexpr Subscription subscriptions[] = {{subscribe_template_downstream_topic, nullptr},
                                              {IOT_Event_Init, "event"},
                                              {IOT_Action_Init, "action"}};
    for (const Subscription &s : subscriptions) {
        rc = s.subscribe(t);
        if (rc < 0 && s.name) Log_e("%s init failed: %d", s.name, rc);
        // A non-negative result is just the packet id of a sent SUBSCRIBE; the wait turns it into
        // success or failure. Any failure undoes the whole construction.
        if (rc >= 0) rc = template_check_subscribe(t, rc);
        if (rc < 0) {
            IOT_Template_Destroy(t);
            return nullptr;
        }
    }
    return t;
}

// Destroys the MQTT client along with the template, including one that was passed to
// IOT_Template_Construct. It goes first because its subscriptions and event handler point at the
// record freed next.
int IOT_Template_Destroy(void *pClient) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    void *mqtt = t->mqtt;
    if (mqtt) IOT_MQTT_Destroy(&mqtt);
    template_destroy_common(t);
    return 0;
}

int IOT_Template_Destroy_Except_MQTT(void *pClient) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    // Called while the record is still whole, so the callback can use the template and its data
    // pointer.
    if (t->DataTemplateDestroyCb) t->DataTemplateDestroyCb(t);
    // The MQTT client lives on: nothing of it may lead back to this record.
    char topic[TEMPLATE_TOPIC_SIZE];
    for (const char *kind : {"property", "event", "action"}) {
        if (template_format_topic(t, "down", kind, topic) == 0) IOT_MQTT_Unsubscribe(t->mqtt, topic);
    }
    // From here events go straight to the application's handler, with the template no longer in
    // between.
    IOT_MQTT_SetEventHandler(t->mqtt, t->event_handle);
    template_destroy_common(t);
    return 0;
}

// The pointer is kept as given and stays the caller's; cb is where it can be cleaned up and may be
// null.
int IOT_Template_Set_DataTemplate(void *pClient, void *data_template, DataTemplateDestroyCb cb) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(data_template, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    t->pDataTemplate = data_template;
    t->DataTemplateDestroyCb = cb;
    return 0;
}

void *IOT_Template_Get_DataTemplate(void *pClient) {
    return pClient ? as_template(pClient)->pDataTemplate : nullptr;
}

void *IOT_Template_Get_MQTT_Client(void *pClient) {
    return pClient ? as_template(pClient)->mqtt : nullptr;
}

bool IOT_Template_IsConnected(void *pClient) {
    POINTER_SANITY_CHECK(pClient, false);
    return IOT_MQTT_IsConnected(as_template(pClient)->mqtt);
}

// This call and the two below hand the topic on unchanged, without the $thing prefix the
// template's own topics get.
int IOT_Template_Publish(void *pClient, char *topicName, PublishParams *pParams) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    return IOT_MQTT_Publish(as_template(pClient)->mqtt, topicName, pParams);
}

int IOT_Template_Subscribe(void *pClient, char *topicFilter, SubscribeParams *pParams) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    return IOT_MQTT_Subscribe(as_template(pClient)->mqtt, topicFilter, pParams);
}

int IOT_Template_Unsubscribe(void *pClient, char *topicFilter) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    return IOT_MQTT_Unsubscribe(as_template(pClient)->mqtt, topicFilter);
}

int IOT_Template_Yield(void *pClient, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    // Expiry is settled before anything is read, so a reply still unread when its request's time
    // has run out comes too late: the callback has already had ACK_TIMEOUT.
    handle_template_expired_reply(t);
    handle_template_expired_event(t);
    return IOT_MQTT_Yield(t->mqtt, timeout_ms);
}

int IOT_Template_Start_Yield_Thread(void *pClient) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    Nubra_IoT_Template *t = as_template(pClient);
    const int rc = IOT_MQTT_StartLoop(t->mqtt);
    // Set only when the loop started, since IOT_Template_Stop_Yield_Thread does nothing while the
    // flag is false.
    if (rc == 0) t->yield_thread_running = true;
    return rc;
}

void IOT_Template_Stop_Yield_Thread(void *pClient) {
    POINTER_SANITY_CHECK_RTN(pClient);
    Nubra_IoT_Template *t = as_template(pClient);
    if (!t->yield_thread_running) return;
    // The stop returns once the thread has ended (or after its own bound): nothing is left to wait for.
    IOT_MQTT_StopLoop(t->mqtt);
    t->yield_thread_running = false;
}

bool IOT_Template_Get_Yield_Status(void *pClient, int *exit_code) {
    POINTER_SANITY_CHECK(pClient, false);
    Nubra_IoT_Template *t = as_template(pClient);
    int code = 0;
    const bool running = IOT_MQTT_GetLoopStatus(t->mqtt, &code);
    t->yield_thread_exit_code = code;
    if (exit_code) *exit_code = code;
    // Brings the flag in line with the real state of the loop: if it ended by itself, a later stop
    // call finds false and returns at once.
    t->yield_thread_running = running;
    return running;
}

const char *get_control_clientToken(void) {
    return s_control_token;
}

int IOT_Template_Report_Sync(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, uint32_t timeout_ms) {
    return report_sync(pClient, pJsonDoc, sizeOfBuffer, timeout_ms, IOT_Template_Report);
}

int IOT_Template_Report_SysInfo_Sync(void *pClient, char *pJsonDoc, size_t sizeOfBuffer,
                                     uint32_t timeout_ms) {
    return report_sync(pClient, pJsonDoc, sizeOfBuffer, timeout_ms, IOT_Template_Report_SysInfo);
}

int IOT_Template_GetStatus_sync(void *pClient, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    NUMERIC_SANITY_CHECK(timeout_ms, NUBRA_ERR_INVAL);
    // Calls run_sync directly because this request takes no document from the caller and has its
    // own time-out and rejection codes.
    return run_sync(
        as_template(pClient),
        [&](std::atomic<int> *ack) {
            return IOT_Template_GetStatus(pClient, sync_reply_callback, ack, timeout_ms);
        },
        NUBRA_ERR_GET_TIMEOUT, NUBRA_ERR_GET_REJECTED);
}

}  // extern "C"
