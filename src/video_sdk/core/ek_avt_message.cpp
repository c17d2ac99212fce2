// The camera's P2P information reported to the gateway, and the P2P configuration from the cloud.
#include "core/ek_avt_message.h"

#include <cJSON.h>
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/ek_avt_p2p.h"
#include "core/ek_cs_comm.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_sys.h"

// The wait in ms after a failed report, indexed by retry_count: failures one to ten wait 200 ms,
// the eleventh 1000 ms, and from there a step is about 1.28 times the one before. Once the count
// has passed the table, the last entry, 108890 ms, repeats.
const uint32_t kAvtReportTimerTableMs[EK_AVT_REPORT_RETRY_NUM] = {
    200,  200,  200,  200,  200,  200,   200,   200,   200,   200,   1000,  1280,  1638,  2097,  2684,
    3435, 4398, 5629, 7205, 9223, 11805, 15111, 19342, 24758, 31691, 40564, 51922, 66461, 85070, 108890};

namespace {

constexpr size_t kReplyBufSize = 1024;
constexpr const char *kPushMethod = "configureP2P";
constexpr const char *kPushReply = "configureP2PReply";

// The single report slot. A new text overwrites the one before it, so a retry sends the newest
// text and not a queue of older ones.
struct PeerName {
    char peername[EK_AVT_PEERNAME_MAX + 1];
    char client_token[44];
    // Reports still owed: a save adds one, a successful report takes one off. Two saves before a
    // report lead to two reports, both with the later text.
    int p2p_change_count;
    // Failures since the last save; the index into the retry table.
    int retry_count;
    Timer retry_timer;
    void *lock;
    uint32_t generation;  // bumped by every change: a report of an older text does not set the pace
};

PeerName sg_peer_name{};
// Signalled when the library gives its information.
std::mutex sg_peer_wait_lock;
// Waited on under sg_peer_wait_lock, while the count it stands for is kept under the slot's own
// HAL lock.
std::condition_variable sg_peer_cv;
std::atomic<void (*)()> sg_peer_notify{nullptr};

// Holds the slot's HAL lock for a scope. Before init or after exit there is no lock, and the guard
// then does nothing.
struct Guard {
    Guard() {
        if (sg_peer_name.lock) HAL_MutexLock(sg_peer_name.lock);
    }
    ~Guard() {
        if (sg_peer_name.lock) HAL_MutexUnlock(sg_peer_name.lock);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// A JSON string literal of the text: the information comes from the network layer.
std::string json_string(const char *text) {
    // cJSON adds the quotes and the escapes, so a quote or backslash in the text cannot end the
    // literal early. Without memory the result is an empty literal, which keeps the surrounding
    // body valid JSON.
    cJSON *s = cJSON_CreateString(text);
    char *printed = s ? cJSON_PrintUnformatted(s) : nullptr;
    std::string out = printed ? printed : "\"\"";
    cJSON_free(printed);
    cJSON_Delete(s);
    return out;
}

// The member's value as text: a string's content or a number's decimal form; null when absent.
bool member_text(cJSON *root, const char *name, std::string *out) {
    cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (cJSON_IsString(item)) {
        *out = item->valuestring;
        return true;
    }
    // Lets the cloud give a value as 1400 or as "1400"; a fraction is rounded away by the format.
    if (cJSON_IsNumber(item)) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%.0f", item->valuedouble);
        *out = buf;
        return true;
    }
    return false;
}

// Kept apart from 0 and -1, the results of nubra_avt_apply_p2p_config.
constexpr int kNoMember = -2;

// Applies the document's member as a valid configuration: the result of applying it, or
// kNoMember when the document has no such member.
int apply_member(const char *doc, const char *name) {
    // Printing the member gives a writable text of its own, so the tree can be freed before the
    // text is used and the lower-casing further on leaves doc as it was. A document that does not
    // parse also ends as kNoMember.
    cJSON *root = cJSON_Parse(doc);
    cJSON *member = root ? cJSON_GetObjectItemCaseSensitive(root, name) : nullptr;
    char *text = member ? cJSON_PrintUnformatted(member) : nullptr;
    cJSON_Delete(root);
    if (text == nullptr) return kNoMember;
    const int rc = nubra_avt_apply_p2p_config(text, 1);
    cJSON_free(text);
    return rc;
}

// Runs from the messaging module's on_message; the code set here goes out in the
// "configureP2PReply" answer. A missing "params" and a malformed one both give -1.
void on_push(char *token, char *payload, int32_t, int *code) {
    Log_i("token is %s", token);
    // A configuration that could not be read is not answered as taken.
    *code = apply_member(payload, "params") == 0 ? 0 : -1;
}

}  // namespace

// Reply of the "getP2PConfig" request; nothing registers it.
void nubra_avt_zelp_config_reply(void *, char *token, char *payload, int32_t, msg_err_code err) {
    // A request that timed out arrives here with a null payload and an error other than
    // CS_COMM_MSG_OK.
    if (err != CS_COMM_MSG_OK || payload == nullptr) {
        Log_e_limited("zelp config Report Reply err");
        return;
    }
    Log_i("token is %s", token);
    if (apply_member(payload, "params") == kNoMember) Log_e_limited("zelp config Report Reply err");
}

// Starts with nothing owed. The notify function lies outside the slot, so one set earlier stays in
// place.
int nubra_avt_message_init(void) {
    sg_peer_name = PeerName{};
    sg_peer_name.lock = HAL_MutexCreate();
    if (sg_peer_name.lock == nullptr) return EK_ERR_AVT_FAILED;
    return 0;
}

// The lock is destroyed without being taken, so no other thread may still be using the slot.
void nubra_avt_message_exit(void) {
    if (sg_peer_name.lock) HAL_MutexDestroy(sg_peer_name.lock);
    sg_peer_name = PeerName{};
}

// Stores the text, makes it due now and then wakes both kinds of listener: the waiter on the
// condition variable and the notify function. A null text changes nothing.
int nubra_avt_save_p2p_peername(char *text) {
    if (text == nullptr) return 0;
    {
        Guard g;
        sg_peer_name.p2p_change_count++;
        sg_peer_name.retry_count = 0;
        sg_peer_name.generation++;
        HAL_Timer_countdown_ms(&sg_peer_name.retry_timer, 0);
        snprintf(sg_peer_name.peername, sizeof(sg_peer_name.peername), "%s", text);
    }
    {
        // The slot's lock is released before this one is taken, because the waiter takes them in
        // the opposite order. Taking this lock after the count has changed means a waiter either
        // sees the new count or is already asleep and gets the signal.
        std::lock_guard<std::mutex> w(sg_peer_wait_lock);
        sg_peer_cv.notify_all();
    }
    // Called with neither lock held, so the function may ask nubra_avt_p2p_peername_due_ms at
    // once.
    void (*notify)() = sg_peer_notify.load();
    if (notify) notify();
    return 0;
}

uint32_t nubra_avt_p2p_peername_due_ms(void) {
    Guard g;
    // An empty text is never sent (the step waits for the next one).
    if (sg_peer_name.p2p_change_count <= 0 || sg_peer_name.peername[0] == '\0') return UINT32_MAX;
    return HAL_Timer_left_ms(&sg_peer_name.retry_timer);
}

void nubra_avt_set_peername_notify(void (*fn)(void)) {
    sg_peer_notify.store(fn);
}

bool nubra_avt_wait_p2p_peername(uint32_t ms) {
    // Returns at once when a report is owed already. An empty text counts as owed here, although
    // the report step does not send it.
    auto owed = [] {
        Guard g;
        return sg_peer_name.p2p_change_count > 0;
    };
    std::unique_lock<std::mutex> lk(sg_peer_wait_lock);
    return sg_peer_cv.wait_for(lk, std::chrono::milliseconds(ms), owed);
}

// Works in three parts: copy the slot under the lock, send without it, then lock again to record
// the outcome. A save can therefore come in during a slow request, and the generation tells
// whether one did.
int nubra_avt_send_p2p_peername_check(void *comm_handle) {
    char salt[16];
    char peername[EK_AVT_PEERNAME_MAX + 1];
    char token[44];
    uint32_t generation;
    {
        Guard g;
        if (sg_peer_name.p2p_change_count <= 0) return 1;
        // Also 0 while the retry delay runs, so a return of 0 does not mean that something was
        // sent.
        if (!HAL_Timer_expired(&sg_peer_name.retry_timer) || sg_peer_name.peername[0] == '\0') return 0;
        nubar_ek_create_salt(salt);
        memcpy(peername, sg_peer_name.peername, sizeof(peername));
        generation = sg_peer_name.generation;
        nubar_ek_create_client_token(sg_peer_name.client_token);
        memcpy(token, sg_peer_name.client_token, sizeof(token));
    }
    std::string body = std::string("{\"s\":\"") + salt + "\",\"P2PInfo\": " + json_string(peername) + "}";
    auto *h = static_cast<ek_comm_http_handle *>(comm_handle);
    char reply[kReplyBufSize];
    int32_t reply_len = sizeof(reply);
    // Only the result code decides success; the reply's content is not looked at. A null handle
    // counts as a failed try and moves the retry schedule on.
    int32_t rc = h ? nubra_ek_comm_http_send_sync(h, &body[0], const_cast<char *>("/v1/p2p/report"), token, 0,
                                                  h->use_https, reply, &reply_len)
                   : EK_COMM_HTTP_PARAM_NULL_PTR;
    Guard g;
    if (rc != EK_COMM_HTTP_OK) {
        // A newer text arrived during the request: it goes at once, on a fresh schedule.
        if (generation == sg_peer_name.generation) {
            // With retry_count 0 the wait is 200 ms, with 10 it is 1000 ms, and from 29 on the
            // index stays at 29.
            const int idx = sg_peer_name.retry_count > EK_AVT_REPORT_RETRY_NUM - 1
                                ? EK_AVT_REPORT_RETRY_NUM - 1
                                : sg_peer_name.retry_count;
            HAL_Timer_countdown_ms(&sg_peer_name.retry_timer, kAvtReportTimerTableMs[idx]);
            sg_peer_name.retry_count++;
        }
        Log_w("send p2p_info:%s retry", peername);
    } else {
        // Takes off one instead of clearing the count: if a save during the request raised it from
        // 1 to 2, it drops to 1 and the newer text is still sent.
        sg_peer_name.p2p_change_count--;
        Log_d("send p2p_info:%s success", peername);
    }
    return 0;
}

// The keys and values are compared in lower case, so the text must have been lowered first. When a
// value is unknown the result is -1, but info has been reset by then and may be partly filled.
int nubra_avt_parse_p2p_config(const char *text, p2p_auto_info_t *info) {
    if (text == nullptr || info == nullptr) return -1;
    cJSON *root = cJSON_Parse(text);
    std::string mtu, protocol, check;
    bool ok = false;
    // A loop that runs once, so that each missing key leaves by break and the tree is freed in one
    // place. The values are copied out as strings and outlive it.
    do {
        if (!member_text(root, "mtu", &mtu)) {
            Log_e_limited("Fail to parse MTU");
            break;
        }
        if (!member_text(root, "protocol", &protocol)) {
            Log_e_limited("Fail to parse Protocol");
            break;
        }
        if (!member_text(root, "mtucheckbyresend", &check)) {
            Log_e_limited("Fail to parse MTUCheckByResend");
            break;
        }
        ok = true;
    } while (false);
    cJSON_Delete(root);
    if (!ok) return -1;
    *info = p2p_auto_info_t{};
    if (protocol == "udp") {
        info->protocol = 0;
    } else if (protocol == "tcp") {
        info->protocol = 1;
    } else if (protocol == "auto") {
        info->protocol = 2;
    } else {
        Log_e_limited("Protocol value no exist");
        return -1;
    }
    if (check == "on") {
        info->check_mtu_block = 1;
    } else if (check == "off") {
        info->check_mtu_block = 0;
    } else {
        Log_e_limited("MTUCheckByResend value no exist");
        return -1;
    }
    // As atoi reads it, but an out-of-range number is held at the bounds instead of overflowing.
    const long value = strtol(mtu.c_str(), nullptr, 10);
    // "1400" gives 1400, a text without leading digits gives 0, and "3000000000" gives INT_MAX.
    info->mtu = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    return 0;
}

// Parses first, so a malformed text reaches neither the library nor the stored configuration.
// After that the result is 0 even if the library or the saving fails.
int nubra_avt_apply_p2p_config(char *text, int valid) {
    if (text == nullptr) return -1;
    Log_d("set_p2p config str:%s", text);
    // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
    for (char *p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    p2p_auto_info_t info;
    if (nubra_avt_parse_p2p_config(text, &info) != 0) return -1;
    ek_avt_p2p_set_auto_info(info, valid != 0);
    // Kept even while the library cannot take it: the next start applies it.
    const char *stored = ek_sys_cfg_get_p2p_auto_config();
    // The file is written only when the text differs, so a configuration the cloud repeats causes
    // no further write. The comparison is by text: the same values in another key order count as
    // new.
    if (stored == nullptr || strcmp(stored, text) != 0) {
        Log_i("flush p2p_auto_config");
        if (ek_sys_cfg_set_p2p_auto_config(text) == 0) ek_sys_cfg_file_update();
    }
    return 0;
}

// For callers that need no outcome: a malformed text also gives 0.
int nubra_avt_set_p2p_config(char *text, int valid) {
    nubra_avt_apply_p2p_config(text, valid);
    return 0;
}

int nubra_avt_zelp_config_is_valid(void) {
    return ek_avt_p2p_auto_info_is_valid() == 1 ? 1 : 0;
}

// Blocks until the HTTP request ends. The return value speaks of the request alone: it is 1 even
// if the reply holds no usable "Config". A negative timeout is passed on as 0.
int nubra_avt_zelp_get_config_sync(void *comm_handle, int timeout_ms) {
    auto *h = static_cast<ek_comm_http_handle *>(comm_handle);
    if (h == nullptr) {
        Log_e("time manage param invaild");
        return -205;
    }
    char salt[16];
    char token[44];
    nubar_ek_create_salt(salt);
    nubar_ek_create_client_token(token);
    std::string body = std::string("{\"s\":\"") + salt + "\"}";
    char reply[kReplyBufSize];
    int32_t reply_len = sizeof(reply);
    int32_t rc = nubra_ek_comm_http_send_sync(h, &body[0], const_cast<char *>("/v1/config/p2p"), token,
                                              timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 0,
                                              h->use_https, reply, &reply_len);
    if (rc != EK_COMM_HTTP_OK) {
        Log_e("send msg ZELP_GET_CONFIG_MSG_HTTP failed");
        return rc;
    }
    Log_i("token is %s", token);
    // Keeps the parser inside the buffer when the reply fills all of it.
    reply[sizeof(reply) - 1] = '\0';
    apply_member(reply, "Config");
    return 1;
}

// Only sends; the configuration would come in a later reply that carries this token. A null handle
// still yields a token, and nubra_cs_comm_send then refuses it with 1.
int nubra_avt_zelp_get_config_by_mqtt(void *mqtt_comm_handle) {
    char token[44];
    nubar_cs_comm_create_token(mqtt_comm_handle, token);
    std::string msg = std::string("{\"version\":\"1.0\",\"method\":\"getP2PConfig\",\"clientToken\":\"") +
                      token + "\",\"timestamp\":" + std::to_string(static_cast<long>(time(nullptr))) +
                      ",\"params\":{}}";
    return nubra_cs_comm_send(mqtt_comm_handle, &msg[0], const_cast<char *>("getP2PConfig"), token);
}

// From here on a "configureP2P" message on the service topic reaches on_push. The messaging
// module's failure code is turned into -1.
int nubra_ek_zelp_auto_cfg_mqtt_reg(void *mqtt_comm_handle) {
    int rc = nubra_cs_comm_recv_msg_reg(mqtt_comm_handle, kPushMethod, kPushReply, on_push);
    if (rc != 0) {
        Log_e("reg method(%s) err, return %d", kPushMethod, rc);
        return -1;
    }
    return 0;
}

int nubra_ek_zelp_auto_cfg_mqtt_unreg(void *mqtt_comm_handle) {
    int rc = nubra_cs_comm_recv_unreg(mqtt_comm_handle, kPushMethod);
    if (rc != 0) {
        Log_e("unreg method(%s) err, return %d", kPushMethod, rc);
        return -1;
    }
    return 0;
}
