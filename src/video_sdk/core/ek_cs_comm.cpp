// Service messaging on the video service topics.
#include <cinttypes>
#include "core/ek_cs_comm.h"

#include <cJSON.h>
#include <mbedtls/sha1.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/device_cloud/nubra_iot_export_error.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_export_mqtt.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace {

// Part of the text a token is hashed from, so that two tokens made in the same millisecond differ.
std::atomic<uint32_t> sg_cs_token_counter{0};
constexpr uint32_t kSubscribeWaitMs = 10000;

// Indexed by the numeric value of MQTTEventType, so the order must follow that enum. Entry 0 also
// serves values outside the table.
constexpr const char *kSubEventText[] = {
    "undefine mqtt event",    "mqtt disconnect",      "mqtt reconnect",          "mqtt subcribe success",
    "mqtt subcribe timeout",  "mqtt subcribe nack",   "mqtt unsubcribe success", "mqtt unsubcribe timeout",
    "mqtt unsubcribe nack",   "mqtt publish success", "mqtt publish timeout",    "mqtt publish nack",
    "mqtt publish recveived", "mqtt client destroy",  "mqtt unsubscribe"};

// Locks for the length of a scope, so the many early returns below cannot leave a mutex held. It
// cannot be copied, since a copy would unlock a second time.
class MutexGuard {
  public:
    explicit MutexGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexGuard() { pthread_mutex_unlock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    pthread_mutex_t *m_;
};

// Guards msg_token_list, which the sending thread, the message handler and the time-out loop all
// change.
struct TokenGuard : MutexGuard {
    explicit TokenGuard(cs_comm_handle *h) : MutexGuard(&h->token_lock) {}
};

// Guards the tables of registered methods. A lookup copies its entry out and releases the lock
// before the callback runs, so a callback may itself register or unregister.
struct TableGuard : MutexGuard {
    explicit TableGuard(cs_comm_handle *h) : MutexGuard(&h->table_lock) {}
};

// A reply names its request by the whole token; an empty token names none.
int32_t token_match(void *value, void *node_data) {
    // The list calls this with the token searched for and a stored node; nonzero means a match.
    // "abc" does not match a stored "abcd".
    const char *token = static_cast<const char *>(value);
    const token_info *node = static_cast<const token_info *>(node_data);
    return token[0] != '\0' && strcmp(node->token, token) == 0;
}

// An empty name is refused as well as one that is too long.
bool method_len_ok(const char *text) {
    size_t n = strlen(text);
    return n >= 1 && n <= CS_COMM_MAX_METHOD_LEN;
}

// Gives "$video/up/service/<product>/<device>" for dir "up". The result is the length the full
// topic needs, so a caller detects a cut topic by a value at or above the buffer size.
int topic_of(char *buf, size_t size, const char *dir, const DeviceInfo *dev) {
    return snprintf(buf, size, "$video/%s/service/%s/%s", dir, dev->product_id, dev->device_name);
}

// The pointer leads into the tree and is valid until root is deleted. A member of another type
// counts as missing.
const char *string_member(cJSON *root, const char *name) {
    cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Publishes on the client that delivered the push, not on h->mqtt_client, and so does without
// client_lock. When a check fails, the push is logged and left unanswered.
void answer_push(void *client, cs_comm_handle *h, const recv_msg_info &entry, const char *token, int code) {
    if (strlen(entry.reply) > CS_COMM_MAX_METHOD_LEN) {
        Log_e("method_reply length(%d) > MAX_METHOD_LEN(%d)!", static_cast<int>(strlen(entry.reply)),
              CS_COMM_MAX_METHOD_LEN);
        return;
    }
    if (strlen(token) > CS_COMM_MAX_TOKEN_LEN) {
        Log_e("token length(%d) > MAX_MSG_TOKEN_LEN(%d)!", static_cast<int>(strlen(token)),
              CS_COMM_MAX_TOKEN_LEN);
        return;
    }
    if (h->dev_info == nullptr) {
        Log_e("devive info error!");
        return;
    }
    char topic[CS_COMM_MAX_TOPIC_LEN + 1];
    int n = topic_of(topic, sizeof(topic), "up", h->dev_info);
    if (n < 0 || n >= static_cast<int>(sizeof(topic))) {
        Log_e("buf size(%d) < topic length(%d)!", static_cast<int>(sizeof(topic)), n);
        return;
    }
    if (client == nullptr || !IOT_MQTT_IsConnected(client)) {
        Log_e("device is offline, please check network connect!");
        return;
    }
    // Built by the JSON writer: the token comes from the network and is escaped, never pasted.
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "method", entry.reply);
    cJSON_AddStringToObject(root, "clientToken", token);
    cJSON_AddNumberToObject(root, "timestamp", static_cast<double>(HAL_Timer_current_sec()));
    cJSON_AddObjectToObject(root, "params");
    // Sent as an unsigned 32-bit number: a code of -1 appears in the JSON as 4294967295.
    cJSON_AddNumberToObject(root, "code", static_cast<double>(static_cast<uint32_t>(code)));
    cJSON_AddStringToObject(root, "status", "");
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    // Null when there was no memory to print into; no answer goes out then.
    if (text == nullptr) return;
    PublishParams pub{};
    pub.qos = QOS0;
    pub.payload = text;
    pub.payload_len = strlen(text);
    int rc = IOT_MQTT_Publish(client, topic, &pub);
    if (rc < 0) Log_e("publish topic(%s) message(%s) failed, return %d", topic, text, rc);
    cJSON_free(text);
}

// Settles a request in two steps: the token proves that it is still open, then the reply's method
// name finds the callback. Each step uses its own lock, and neither is held while the callback
// runs.
void handle_reply(cs_comm_handle *h, cJSON *root, const char *method, const char *token, char *payload,
                  int32_t length) {
    // Checked before the token is taken, so a reply without a numeric code leaves the request open
    // until it times out.
    cJSON *code = cJSON_GetObjectItemCaseSensitive(root, "code");
    if (!cJSON_IsNumber(code)) {
        Log_e_limited("Fail to parse code");
        return;
    }
    msg_err_code result = CS_COMM_MSG_OK;
    // An error code does not stop the reply: the callback still gets the payload, with
    // CS_COMM_MSG_FAILED as the result.
    if (code->valuedouble != 0) {
        Log_w_limited("return code is %d, something wrong with message(token=%s)", code->valueint, token);
        result = CS_COMM_MSG_FAILED;
    }
    {
        TokenGuard guard(h);
        void *data = nullptr;
        sta_node_index idx = sta_list_find_node(&h->msg_token_list, &data, const_cast<char *>(token));
        if (idx < 0) {
            Log_e_limited("not find message which token is %s", token);
            return;
        }
        // Taking the token off settles who reports the request. A second copy of the reply, or the
        // time-out loop, no longer finds it, so the callback does not run twice for one request.
        sta_list_pop_node(&h->msg_token_list, idx);
    }
    msg_info entry{};
    bool found = false;
    {
        TableGuard guard(h);
        for (int i = 0; i < h->msg_num && !found; ++i) {
            // Compared with the registered reply name, not the request's method name. If two
            // registrations share a reply name, the first in the table is used.
            if (strncmp(h->msg_info_list[i].reply, method, CS_COMM_MAX_METHOD_LEN) != 0) continue;
            entry = h->msg_info_list[i];
            found = true;
        }
    }
    if (!found) {
        Log_w_limited("not find match method(%s)", method);
        return;
    }
    // Called with no lock held, so the callback can send its next request. The token and payload
    // belong to the message being handled and must be copied if they are needed after the callback
    // returns.
    entry.reply_cb(entry.user_args, const_cast<char *>(token), payload, length, result);
}

// Routes an incoming message: a method registered for pushes goes to its callback and is answered,
// and any other is treated as the reply to a request. The push table is searched first, so a name
// in both tables counts as a push.
void on_message(void *client, MQTTMessage *message, void *user_data) {
    auto **slot = static_cast<cs_comm_handle **>(user_data);
    // user_data is the address of the caller's handle variable, since the subscription exists
    // before the handle does. A message that arrives before init has finished, or after exit,
    // reads null here and is dropped.
    cs_comm_handle *h = slot ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : nullptr;
    if (h == nullptr || message == nullptr) return;
    // A payload as long as the buffer is refused too, because one byte is needed for the
    // terminator.
    if (message->payload_len >= CS_COMM_MSG_BUF_SIZE) {
        Log_e_limited("message(size:%d) larger than buf(size:%d)", static_cast<int>(message->payload_len),
                      CS_COMM_MSG_BUF_SIZE);
        return;
    }
    char buf[CS_COMM_MSG_BUF_SIZE];
    // The parser needs a terminated string, while an MQTT payload comes with a length only. The
    // callbacks get this copy on the stack, which ends with this call.
    memcpy(buf, message->payload, message->payload_len);
    buf[message->payload_len] = '\0';
    const int32_t length = static_cast<int32_t>(message->payload_len);
    cJSON *root = cJSON_Parse(buf);
    // The parsed tree has its own strings, so method and token stay valid even if a callback
    // writes into buf.
    const char *method = root ? string_member(root, "method") : nullptr;
    const char *token = root ? string_member(root, "clientToken") : nullptr;
    if (method == nullptr) {
        Log_e_limited("Fail to parse method");
    } else if (token == nullptr) {
        Log_e_limited("Fail to parse token");
    } else {
        recv_msg_info entry{};
        bool pushed = false;
        {
            TableGuard guard(h);
            for (int i = 0; i < h->recv_msg_num && !pushed; ++i) {
                if (strncmp(h->recv_msg_info_list[i].method, method, CS_COMM_MAX_METHOD_LEN) != 0) continue;
                entry = h->recv_msg_info_list[i];
                pushed = true;
            }
        }
        if (pushed) {
            // What goes out as the answer's code if the callback leaves it alone.
            int code = CS_COMM_PUSH_CODE_UNSET;
            entry.recv_cb(const_cast<char *>(token), buf, length, &code);
            answer_push(client, h, entry, token, code);
        } else {
            handle_reply(h, root, method, token, buf, length);
        }
    }
    // Must come after the callback and the answer, both of which use the token inside the tree.
    cJSON_Delete(root);
}

void on_sub_event(void *, MQTTEventType event_type, void *) {
    int i = static_cast<int>(event_type);
    // A value outside the table is logged with the text of entry 0.
    if (i < 0 || i >= static_cast<int>(sizeof(kSubEventText) / sizeof(kSubEventText[0]))) i = 0;
    Log_i("%s", kSubEventText[i]);
}

}  // namespace

// Subscribes to the "down" topic, waits for the acknowledgement and only then builds the handle.
// The address in handle is given to the subscription, so the variable must stay in place for as
// long as messages can arrive. Returns 0, 1 for a null argument, -1001 for a topic that does not
// fit, a negative MQTT code, or -603 when the subscription is not confirmed or the handle cannot
// be built.
int nubra_cs_comm_init(void **handle, void *mqtt_client, DeviceInfo *dev_info) {
    if (handle == nullptr || mqtt_client == nullptr || dev_info == nullptr) {
        Log_e("param error, handle %p", static_cast<void *>(handle));
        return 1;
    }
    // Cleared before subscribing, so an early message finds null and not what the variable held
    // before.
    __atomic_store_n(handle, nullptr, __ATOMIC_RELEASE);
    char topic[CS_COMM_MAX_TOPIC_LEN + 1];
    int n = topic_of(topic, sizeof(topic), "down", dev_info);
    if (n < 0 || n >= static_cast<int>(sizeof(topic))) {
        Log_e("topic content length not enough! content size:%d  buf size:%d", n,
              static_cast<int>(sizeof(topic)));
        return -1001;
    }
    SubscribeParams sub{};
    sub.qos = QOS0;
    sub.on_message_handler = on_message;
    sub.on_sub_event_handler = on_sub_event;
    sub.user_data = handle;
    int rc = IOT_MQTT_Subscribe(mqtt_client, topic, &sub);
    if (rc < 0) {
        Log_e("MQTT subscribe FAILED: %d", rc);
        return rc;
    }
    // Over with the SUBACK; 10 s bound it.
    struct Ready {
        // What the wait callback needs. The callback has to be a plain function pointer, so the
        // lambda captures nothing and gets these through its argument.
        void *client;
        char *topic;
    } wait{mqtt_client, topic};
    rc = IOT_MQTT_Wait(
        mqtt_client, kSubscribeWaitMs,
        [](void *arg) {
            auto *r = static_cast<Ready *>(arg);
            return IOT_MQTT_IsSubReady(r->client, r->topic);
        },
        &wait);
    // A time-out is not returned as an error here; the readiness check below decides, so an
    // acknowledgement that came at the last moment still counts.
    if (rc < 0 && rc != NUBRA_ERR_MQTT_REQUEST_TIMEOUT) {
        Log_e("MQTT error: %d", rc);
        return rc;
    }
    const bool ready = IOT_MQTT_IsSubReady(mqtt_client, topic);
    cs_comm_handle *h = nullptr;
    do {
        if (!ready) {
            Log_e("wait for subscribe result timeout!");
            break;
        }
        h = static_cast<cs_comm_handle *>(HAL_Malloc(sizeof(cs_comm_handle)));
        if (h == nullptr) {
            Log_e("malloc cs_comm_handle error");
            break;
        }
        // Zeroing sets both table counts to 0, so the handle starts with no registrations.
        memset(h, 0, sizeof(*h));
        // Only the pointer is kept, so the device information must outlive the handle: the topics
        // and tokens are built from it later.
        h->dev_info = dev_info;
        h->mqtt_client = mqtt_client;
        pthread_mutex_init(&h->token_lock, nullptr);
        pthread_mutex_init(&h->client_lock, nullptr);
        pthread_mutex_init(&h->table_lock, nullptr);
        // CS_COMM_TOKEN_NUM sizes the list of requests that can await a reply at the same time.
        int32_t lrc = sta_list_init(&h->msg_token_list, CS_COMM_TOKEN_NUM, sizeof(token_info), token_match);
        if (lrc != LIST_OK) {
            Log_e("init msg_tokne_list error, return %d", lrc);
            pthread_mutex_destroy(&h->token_lock);
            pthread_mutex_destroy(&h->client_lock);
            pthread_mutex_destroy(&h->table_lock);
            HAL_Free(h);
            h = nullptr;
            break;
        }
        // Comes last because it makes the handle visible to on_message. The release store pairs
        // with the acquire load there, so the handler finds the locks and the token list already
        // set up.
        __atomic_store_n(handle, static_cast<void *>(h), __ATOMIC_RELEASE);
        return 0;
    } while (false);
    // Reached when the acknowledgement did not come or the handle could not be built: the topic is
    // given up, so no message goes on arriving for a handle that does not exist.
    IOT_MQTT_Unsubscribe(mqtt_client, topic);
    __atomic_store_n(handle, nullptr, __ATOMIC_RELEASE);
    Log_d("ekora communication module initialize failed!");
    return -603;
}

// Cuts the handle off from its client while registrations and open tokens stay. Later sends return
// 1, and nubra_cs_comm_loop can still time out what is open.
void nubra_cs_comm_detach(void *handle) {
    auto *h = static_cast<cs_comm_handle *>(handle);
    if (h == nullptr) return;
    // nubra_cs_comm_send holds this lock through its publish, so when this function returns, no
    // send is still using the client.
    MutexGuard guard(&h->client_lock);
    h->mqtt_client = nullptr;
}

// Takes the address of the handle variable, the same one that was given to init. The locks and the
// memory go away here, so no other thread may still be inside a call on this handle.
int nubra_cs_comm_exit(void **handle) {
    if (handle == nullptr || *handle == nullptr) {
        Log_e("param error, *handle %p", handle ? *handle : nullptr);
        return 1;
    }
    auto *h = static_cast<cs_comm_handle *>(*handle);
    // The message handler reads the handle through this variable: it sees null from here on.
    __atomic_store_n(handle, nullptr, __ATOMIC_RELEASE);
    // Requests still open are dropped without a callback.
    int32_t rc = sta_list_destroy(&h->msg_token_list);
    if (rc != LIST_OK) Log_e("destroy msg_token_list error, return %d", rc);
    pthread_mutex_destroy(&h->token_lock);
    pthread_mutex_destroy(&h->client_lock);
    pthread_mutex_destroy(&h->table_lock);
    HAL_Free(h);
    Log_i("ekora communication module exit success");
    return 0;
}

// Ties a request's method to the name its reply carries and to the callback for both outcomes:
// handle_reply finds the entry by reply, the time-out loop by method. Returns 0, or 1 when
// refused.
int nubra_cs_comm_reg(void *handle, const char *method, const char *reply, method_reply_cb reply_cb,
                      void *user_args) {
    auto *h = static_cast<cs_comm_handle *>(handle);
    if (h == nullptr || method == nullptr || reply == nullptr || reply_cb == nullptr) {
        Log_e("param error, handle %p, method %p, reply %p, reply_cb %p", handle,
              static_cast<const void *>(method), static_cast<const void *>(reply),
              reinterpret_cast<void *>(reply_cb));
        return 1;
    }
    if (!method_len_ok(method)) {
        Log_e("method (%s) larger than %d", method, CS_COMM_MAX_METHOD_LEN);
        return 1;
    }
    if (!method_len_ok(reply)) {
        Log_e("reply (%s) larger than %d", reply, CS_COMM_MAX_METHOD_LEN);
        return 1;
    }
    TableGuard guard(h);
    // One entry for a method, so that a timed-out request has one callback.
    for (int i = 0; i < h->msg_num; ++i) {
        if (strcmp(h->msg_info_list[i].method, method) == 0) {
            Log_e("method(%s) has been registered", method);
            return 1;
        }
    }
    if (h->msg_num >= CS_COMM_MSG_INFO_NUM) {
        Log_e("comm msg_info_list is full");
        return 1;
    }
    msg_info &entry = h->msg_info_list[h->msg_num];
    snprintf(entry.method, sizeof(entry.method), "%s", method);
    snprintf(entry.reply, sizeof(entry.reply), "%s", reply);
    entry.reply_cb = reply_cb;
    entry.user_args = user_args;
    h->msg_num++;
    return 0;
}

// Has three results: 1 registered, 0 not registered, 0xFF for a bad argument. Compare with 1,
// since 0xFF is also true as a condition.
uint8_t nubra_cs_comm_is_reg(void *handle, const char *method) {
    auto *h = static_cast<cs_comm_handle *>(handle);
    if (h == nullptr || method == nullptr) {
        Log_e("param error, handle %p, method %p,", handle, static_cast<const void *>(method));
        return 0xFF;
    }
    if (!method_len_ok(method)) {
        Log_e("method (%s) larger than %d", method, CS_COMM_MAX_METHOD_LEN);
        return 0xFF;
    }
    TableGuard guard(h);
    for (int i = 0; i < h->msg_num; ++i)
        if (strcmp(h->msg_info_list[i].method, method) == 0) return 1;
    return 0;
}

namespace {

// The removal shared by both tables. Takes no lock itself: the callers hold the table lock when
// there is a handle.
template <typename Entry>
int unreg_from(Entry *list, int32_t *num, void *handle, const char *method, const char *empty_text) {
    // Must come before num is read, because for a null handle the callers pass null for the list
    // and the count too.
    if (handle == nullptr || method == nullptr) {
        Log_e("param error, handle %p, method %p", handle, static_cast<const void *>(method));
        return 1;
    }
    if (*num <= 0) {
        Log_e("%s", empty_text);
        return 1;
    }
    if (!method_len_ok(method)) {
        Log_e("method (%s) larger than %d", method, CS_COMM_MAX_METHOD_LEN);
        return 1;
    }
    // Removing the first of A, B, C leaves C, B, so the order of registration is not kept and an
    // index must not be remembered across a removal.
    for (int i = 0; i < *num; ++i) {
        if (strcmp(list[i].method, method) != 0) continue;
        // The last entry takes the freed place.
        list[i] = list[*num - 1];
        // Clears the slot that is now unused. When the removed entry was the last one, the copy
        // above changes nothing and this clears it.
        memset(&list[*num - 1], 0, sizeof(Entry));
        (*num)--;
        return 0;
    }
    Log_e("not find method(%s), unregister failed", method);
    return 1;
}

}  // namespace

int nubra_cs_comm_unreg(void *handle, const char *method) {
    auto *h = static_cast<cs_comm_handle *>(handle);
    // Answered before the guard, which would read the lock through the null handle. The entry type
    // is spelled out because it cannot be deduced from a null list.
    if (h == nullptr) return unreg_from<msg_info>(nullptr, nullptr, nullptr, method, "");
    TableGuard guard(h);
    return unreg_from(h->msg_info_list, &h->msg_num, handle, method, "comm msg_info_list is empty");
}

// Registers a callback for messages the cloud starts by itself; reply is the method name that
// answer_push puts into the answer. Unlike nubra_cs_comm_reg it does not look for an earlier entry
// of the same method, and on_message uses the first one it finds.
int nubra_cs_comm_recv_msg_reg(void *handle, const char *method, const char *reply, method_revc_cb recv_cb) {
    auto *h = static_cast<cs_comm_handle *>(handle);
    if (h == nullptr || method == nullptr || reply == nullptr || recv_cb == nullptr) {
        Log_e("param error, handle %p, method %p, reply %p, recv_cb %p", handle,
              static_cast<const void *>(method), static_cast<const void *>(reply),
              reinterpret_cast<void *>(recv_cb));
        return 1;
    }
    if (!method_len_ok(method)) {
        Log_e("method (%s) larger than %d", method, CS_COMM_MAX_METHOD_LEN);
        return 1;
    }
    if (!method_len_ok(reply)) {
        Log_e("reply (%s) larger than %d", reply, CS_COMM_MAX_METHOD_LEN);
        return 1;
    }
    TableGuard guard(h);
    if (h->recv_msg_num >= CS_COMM_RECV_INFO_NUM) {
        Log_e("comm recv_msg_info_list is full");
        return 1;
    }
    recv_msg_info &entry = h->recv_msg_info_list[h->recv_msg_num];
    snprintf(entry.method, sizeof(entry.method), "%s", method);
    snprintf(entry.reply, sizeof(entry.reply), "%s", reply);
    entry.recv_cb = recv_cb;
    h->recv_msg_num++;
    return 0;
}

int nubra_cs_comm_recv_unreg(void *handle, const char *method) {
    auto *h = static_cast<cs_comm_handle *>(handle);
    // As in nubra_cs_comm_unreg, a null handle must not reach the guard.
    if (h == nullptr) return unreg_from<recv_msg_info>(nullptr, nullptr, nullptr, method, "");
    TableGuard guard(h);
    return unreg_from(h->recv_msg_info_list, &h->recv_msg_num, handle, method,
                      "comm recv_msg_info_list is empty");
}

// Publishes msg and remembers its token, so that a reply or a time-out can be tied to it. The
// message is not read: the caller must have put the same token into it as "clientToken". Returns 0
// once published, 1 when refused beforehand, or the negative publish code. A 0 says nothing about
// the reply, which comes through the callback registered for the method.
int nubra_cs_comm_send(void *handle, char *msg, char *method, char *token) {
    auto *h = static_cast<cs_comm_handle *>(handle);
    if (h == nullptr || msg == nullptr || method == nullptr || token == nullptr) {
        Log_e("param error, handle %p, msg %p, method %p, token %p", handle, static_cast<void *>(msg),
              static_cast<void *>(method), static_cast<void *>(token));
        return 1;
    }
    if (h->dev_info == nullptr) {
        Log_e("devive info error!");
        return 1;
    }
    if (strlen(method) > CS_COMM_MAX_METHOD_LEN) {
        Log_e("method length(%d) > MAX_METHOD_LEN(%d)!", static_cast<int>(strlen(method)),
              CS_COMM_MAX_METHOD_LEN);
        return 1;
    }
    if (strlen(token) > CS_COMM_MAX_TOKEN_LEN) {
        Log_e("token length(%d) > MAX_MSG_TOKEN_LEN(%d)!", static_cast<int>(strlen(token)),
              CS_COMM_MAX_TOKEN_LEN);
        return 1;
    }
    char topic[CS_COMM_MAX_TOPIC_LEN + 1];
    int n = topic_of(topic, sizeof(topic), "up", h->dev_info);
    if (n < 0 || n >= static_cast<int>(sizeof(topic))) {
        Log_e("buf size(%d) < topic length(%d)!", static_cast<int>(sizeof(topic)), n);
        return 1;
    }
    // Held until the function returns, so nubra_cs_comm_detach cannot take the client away in
    // mid-publish. The token lock is taken inside this one, so code that needs both must keep that
    // order.
    MutexGuard client_guard(&h->client_lock);
    void *client = h->mqtt_client;
    if (client == nullptr || !IOT_MQTT_IsConnected(client)) {
        Log_e("device is offline, please check network connect!");
        return 1;
    }
    // The token is kept before the request goes out: its reply can arrive (and be handled on
    // the yield thread) before the publish call has returned.
    sta_node_index idx;
    {
        TokenGuard guard(h);
        void *data = nullptr;
        idx = sta_list_node_new(&h->msg_token_list, &data);
        if (idx < 0) {
            Log_e("prepare save token failed");
            return 1;
        }
        auto *info = static_cast<token_info *>(data);
        // nubra_cs_comm_loop looks up the callback by this name when no reply comes.
        snprintf(info->method, sizeof(info->method), "%s", method);
        snprintf(info->token, sizeof(info->token), "%s", token);
        // The start of the time-out period, in the same ms clock that nubra_cs_comm_loop reads.
        info->time = nubra_ek_tm_get_current_time_ms();
        int32_t lrc = sta_list_tail_push(&h->msg_token_list, idx);
        if (lrc != LIST_OK) {
            Log_e("save token info failed, return %d", lrc);
            return 1;
        }
    }
    PublishParams pub{};
    pub.qos = QOS0;
    pub.payload = msg;
    pub.payload_len = strlen(msg);
    int rc = IOT_MQTT_Publish(client, topic, &pub);
    if (rc < 0) {
        Log_e("publish topic(%s) message(%s) failed, return %d", topic, msg, rc);
        // Looked up again: a slow failure may have let the time-out take it already.
        TokenGuard guard(h);
        void *data = nullptr;
        // The earlier index may belong to another request by now, so the node is searched by
        // token. With the token gone, the caller learns of the failure from the return value and
        // gets no time-out callback later.
        idx = sta_list_find_node(&h->msg_token_list, &data, token);
        if (idx >= 0) sta_list_pop_node(&h->msg_token_list, idx);
        return rc;
    }
    return 0;
}

// Writes 40 hex digits and a terminator, so the buffer needs at least 41 bytes. A null handle is
// accepted and leaves the product and device names empty in the hashed text.
void nubar_cs_comm_create_token(void *handle, char *token) {
    if (token == nullptr) return;
    auto *h = static_cast<cs_comm_handle *>(handle);
    const DeviceInfo *dev = h ? h->dev_info : nullptr;
    char text[160];
    // The counter stands first, so it is kept even if long names make the text exceed the buffer
    // and lose its end.
    snprintf(text, sizeof(text), "%d,%s,%s,%" PRIu64 ".%lu",
             static_cast<int>(sg_cs_token_counter.fetch_add(1)), dev ? dev->product_id : "",
             dev ? dev->device_name : "", nubra_ek_tm_get_current_time_sec(),
             static_cast<unsigned long>(HAL_GetTimeMs()));
    unsigned char digest[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(text), strlen(text), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each of the 20 SHA-1 bytes becomes two digits, high half first: 0x3f gives '3' and 'f'.
    for (int i = 0; i < 20; ++i) {
        token[2 * i] = kDigits[digest[i] >> 4];
        token[2 * i + 1] = kDigits[digest[i] & 15];
    }
    token[40] = '\0';
}

// Has to be called again and again, as it is what ends requests that get no reply. One call
// handles at most one expired token, so several that are due take as many calls. Returns 1 for a
// null handle, otherwise 0 whether or not something expired.
int nubra_cs_comm_loop(void *handle) {
    auto *h = static_cast<cs_comm_handle *>(handle);
    if (h == nullptr) {
        Log_w("param error, handle %p", handle);
        return 1;
    }
    token_info expired{};
    bool found = false;
    {
        TokenGuard guard(h);
        const uint64_t now = nubra_ek_tm_get_current_time_ms();
        void *data = nullptr;
        for (sta_node_index idx = sta_list_head_read(&h->msg_token_list, &data); idx >= 0;
             idx = sta_list_read_next(&h->msg_token_list, &data, idx)) {
            auto *info = static_cast<token_info *>(data);
            // The first comparison protects the unsigned subtraction: if the clock was set back,
            // from 1000 to 900 say, the difference would wrap to a huge value and expire the
            // request at once. A token exactly at the limit is kept for now.
            if (now > info->time && now - info->time > CS_COMM_TOKEN_TIMEOUT_MS) {
                // Copied before the node is taken off, because the callback and the log line need
                // the method and token afterwards.
                expired = *info;
                sta_list_pop_node(&h->msg_token_list, idx);
                found = true;
                // The walk stops here, since it would otherwise continue from a node that has left
                // the list.
                break;
            }
        }
    }
    if (!found) return 0;
    // Callbacks run outside the token lock: they may send the next request.
    for (int i = 0; i < h->msg_num; ++i) {
        msg_info &entry = h->msg_info_list[i];
        // The callback gets a null payload of length 0 and has to check the result before reading
        // it. A reply arriving after this finds no token and is dropped by handle_reply.
        if (strcmp(entry.method, expired.method) == 0)
            entry.reply_cb(entry.user_args, expired.token, nullptr, 0, CS_COMM_MSG_TIMEOUT);
    }
    Log_w("message method(%s), token(%s) timeout, cleanup!", expired.method, expired.token);
    return 0;
}
