// Service plan: queries, the cache of answers, and the periodic step.
#include "cs_balance.h"

#include <cJSON.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_err.h"
#include "utils_timer.h"

// The device model's plan trigger (standard properties of the connection core).
int nubra_ek_dm_is_cs_balance_changed(void);

namespace {

// The refresh period is in seconds for countdown(), the retry wait in milliseconds for
// countdown_ms(): one hour and 30 seconds. Moving a value from one call to the other would change
// it by a factor of 1000.
constexpr uint32_t kRefreshSec = 3600;
constexpr uint32_t kRetryMs = 30000;
// Up to four list queries are tracked at once. A further one is still sent by _cs_request_balance,
// but without a node its answer refreshes the cache and flags no channel.
constexpr int kMsgNum = 4;
constexpr int32_t kStatusBuf = 4096;
constexpr int32_t kStatusListBuf = 2048;

// One list query waiting for its answer or for the periodic step. The answer is matched by token,
// its callback moves the state to RESP_OK, and cs_balance_http_loop takes the node off the list.
// The node is cleared with memset, so its members have to stay plain data.
struct cs_balance_msg {
    char token[CS_TOKEN_LEN];
    cs_balance_sync_type_e sync_type;
    cs_balance_msg_state_e state;
    int32_t retry_count;
    Timer retry_timer;
};

// The cached plan of one channel. An answer moves the current plan to cs_balance_http_old before
// it replaces cs_balance_http_new, so the pair shows what the last answer changed.
struct cs_balance_item_s {
    uint8_t chl_id;
    uint8_t chl_is_enabled;
    // Cleared before a query for this channel goes out and set when an answer is stored. The
    // blocking wait in cs_get_balance_http polls it, and cached readers get no plan while it is 0.
    int32_t cs_balance_http_is_valid;
    // Raised by the periodic step and cleared by cs_get_balance_http_local when it hands the flag
    // out, so a change is acted on once.
    int32_t cs_need_update;
    cs_balance_info cs_balance_http_old;
    cs_balance_info cs_balance_http_new;
};

// The lock guards chl_balance_list, which the reply callbacks, the periodic step and the readers
// share.
struct cs_balance_context {
    std::mutex lock;
    sta_list cs_balance_msg_list;
    Timer balance_update_timer;
    cs_balance_item_s chl_balance_list[CS_CHANNEL_MAX];
    // Set last in init and cleared first in deinit. The code that uses the message list or the
    // refresh timer tests it first; the channel table works without it.
    std::atomic<bool> ready{false};
};

cs_balance_context sg_cs_balance_ctx;

// The salt is pasted into the JSON bodies without escaping, so it must not contain a quote or a
// backslash.
std::string salt_text() {
    char s[32] = {};
    nubar_ek_create_salt(s);
    return s;
}

// Lets the periodic step ignore a timer refresh that brought the same plan again.
bool differs(const cs_balance_info &a, const cs_balance_info &b) {
    return a.cs_switch != b.cs_switch || a.cs_days != b.cs_days || a.cs_type != b.cs_type;
}

// A number beyond int32_t names no plan or channel: refused, not converted into another one.
bool int_of(const cJSON *obj, const char *key, int32_t *out) {
    // A missing key gives a null item, which neither type test accepts, so the function returns
    // false and leaves *out as it was.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (cJSON_IsNumber(v)) {
        const double d = v->valuedouble;
        // The negated form also refuses NaN, for which both comparisons are false. The bounds lie
        // one beyond the range because the cast drops the fraction: 2147483647.5 passes and
        // becomes 2147483647, while 2147483648 is refused.
        if (!(d > static_cast<double>(INT32_MIN) - 1 && d < static_cast<double>(INT32_MAX) + 1)) return false;
        *out = static_cast<int32_t>(d);
        return true;
    }
    if (cJSON_IsString(v)) {
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
        // otherwise refuse a good number.
        errno = 0;
        long n = strtol(v->valuestring, &end, 10);
        // No digits at all leave end at the start of the text. Trailing text is accepted: "7d"
        // gives 7. The comparisons with the int32_t limits matter where long has 64 bits:
        // "3000000000" converts without ERANGE there and is refused here.
        if (end == v->valuestring || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
        *out = static_cast<int32_t>(n);
        return true;
    }
    return false;
}

// "Days", "Status" and "Type" of one plan; false with the missing key logged.
bool plan_of(const cJSON *obj, cs_balance_info *out) {
    int32_t days = 0, status = 0, type = 0;
    if (!int_of(obj, "Days", &days)) {
        Log_e("Fail to parse Days");
        return false;
    }
    if (!int_of(obj, "Status", &status)) {
        Log_e("Fail to parse Status");
        return false;
    }
    if (!int_of(obj, "Type", &type)) {
        Log_e("Fail to parse Type");
        return false;
    }
    // Written after the three keys have parsed, so a failed call leaves *out unchanged.
    out->cs_days = days;
    out->cs_switch = status;
    out->cs_type = type;
    return true;
}

// Unpacks a gateway answer into buf and its request token into rid. len goes in as the capacity
// and comes back as the length, and an empty result counts as a failure. The size of rid is not
// passed on, so callers give it 64 bytes.
bool decode(char *body, char *buf, int32_t cap, char *rid) {
    if (body == nullptr) return false;
    int32_t len = cap;
    return nubra_ek_http_response_process(nubra_ek_cs_comm_handle(), body, rid, 0, buf, &len) ==
               EK_COMM_HTTP_OK &&
           len > 0;
}

// Stores an answer for the channel; the caller holds the lock.
void apply_answer(uint8_t ch, const cs_balance_info &plan) {
    // ch indexes the table unchecked here; both callers test it against CS_CHANNEL_MAX beforehand.
    cs_balance_item_s &it = sg_cs_balance_ctx.chl_balance_list[ch];
    it.chl_is_enabled = 1;
    it.cs_balance_http_is_valid = 1;
    // The shift must come before the store. With 7 days cached and an answer of 30, old becomes 7
    // and new 30; on the first answer after init, old is all zeros.
    it.cs_balance_http_old = it.cs_balance_http_new;
    it.cs_balance_http_new = plan;
}

}  // namespace

extern "C" {

int32_t nubra_cs_balance_init(void) {
    cs_balance_context &c = sg_cs_balance_ctx;
    if (c.ready) return 0;
    if (sta_list_init(&c.cs_balance_msg_list, kMsgNum, sizeof(cs_balance_msg), nullptr) != LIST_OK) {
        Log_e("cs balance msg list init fail");
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    {
        std::lock_guard<std::mutex> g(c.lock);
        for (int i = 0; i < CS_CHANNEL_MAX; ++i) {
            // Plans of an earlier run are wiped here. This zeroes chl_id too, so the id is written
            // afterwards.
            c.chl_balance_list[i] = cs_balance_item_s{};
            c.chl_balance_list[i].chl_id = static_cast<uint8_t>(i);
        }
    }
    InitTimer(&c.balance_update_timer);
    // The first timed refresh comes an hour after init; until then plans arrive through a model
    // change or an explicit request.
    countdown(&c.balance_update_timer, kRefreshSec);
    // Last, once the list, the table and the timer can be used.
    c.ready = true;
    return 0;
}

int32_t nubra_cs_balance_deinit(void) {
    cs_balance_context &c = sg_cs_balance_ctx;
    if (!c.ready) return 0;
    // Cleared before the list is destroyed, so that later calls pass it by. The cached plans are
    // left in place and stay readable until the next init.
    c.ready = false;
    if (sta_list_destroy(&c.cs_balance_msg_list) != LIST_OK) Log_e("destroy cs balance msg list error");
    return 0;
}

// Asks for one channel and waits for the reply in this call, without a list node or a callback.
// The plan is returned through out and also becomes the cached one.
int32_t cs_get_balance_http_sync(uint8_t channel, cs_balance_info *out) {
    void *handle = nubra_ek_cs_comm_handle();
    if (out == nullptr || channel >= CS_CHANNEL_MAX) return 1;
    std::string body = "{\"s\":\"" + salt_text() + "\",\"ChannelID\":" + std::to_string(channel) + "}";
    char token[48] = {};
    nubar_ek_create_client_token(token);
    char reply[kStatusBuf] = {};
    int32_t len = sizeof(reply);
    // Without a handle the call takes the same path as a failed request and returns 1.
    int32_t rc = handle ? nubra_ek_comm_http_send_sync(
                              handle, &body[0], const_cast<char *>("/v1/cs/status"), token,
                              static_cast<ek_comm_http_handle *>(handle)->timeout_ms, 1, reply, &len)
                        : static_cast<int32_t>(EK_COMM_HTTP_PARAM_NULL_PTR);
    if (rc != EK_COMM_HTTP_OK) {
        Log_w("channel:%d get cs balance fail(%d)", channel, rc);
        return 1;
    }
    cJSON *root = cJSON_Parse(reply);
    cs_balance_info plan{};
    const bool ok = root != nullptr && plan_of(root, &plan);
    // plan holds plain copies by now, so the tree can go before the result is looked at;
    // cJSON_Delete accepts null.
    cJSON_Delete(root);
    if (!ok) {
        Log_e("channel:%d cs balance answer incomplete", channel);
        return 2;
    }
    *out = plan;
    std::lock_guard<std::mutex> g(sg_cs_balance_ctx.lock);
    cs_balance_item_s &it = sg_cs_balance_ctx.chl_balance_list[channel];
    it.cs_balance_http_new = plan;
    // Old and new are made equal and the update flag is cleared: the caller already holds this
    // plan, and the periodic step should not present it as a change.
    it.cs_balance_http_old = plan;
    it.cs_balance_http_is_valid = 1;
    it.cs_need_update = 0;
    it.chl_is_enabled = 1;
    return 0;
}

int32_t cs_get_balance_http(uint8_t channel, uint32_t timeout_ms, int32_t block) {
    void *handle = nubra_ek_cs_comm_handle();
    if (handle == nullptr) {
        Log_e("http_comm_handle not init");
        return EK_ERR_CS_APPLY_NO_SERVICE;
    }
    if (channel >= CS_CHANNEL_MAX) return EK_COMM_HTTP_PARAM_INVALID;
    {
        std::lock_guard<std::mutex> g(sg_cs_balance_ctx.lock);
        // Cleared before the request goes out. Done after the send, it could wipe out an answer
        // that had already arrived, and a blocking caller would wait in vain.
        sg_cs_balance_ctx.chl_balance_list[channel].cs_balance_http_is_valid = 0;
    }
    std::string body = "{\"s\":\"" + salt_text() + "\",\"ChannelID\":" + std::to_string(channel) + "}";
    char token[48] = {};
    nubar_ek_create_client_token(token);
    http_msg_info info{
        &body[0], token, const_cast<char *>("/v1/cs/status"), static_cast<uint32_t>(body.size()), 0, 0};
    // The channel number itself travels as the user pointer, so there is nothing to allocate or
    // free; _cs_status_reply_cb turns it back into a number.
    int32_t rc =
        nubra_ek_comm_http_send_async(static_cast<ek_comm_http_handle *>(handle), &info, _cs_status_reply_cb,
                                      reinterpret_cast<void *>(static_cast<uintptr_t>(channel)));
    if (rc != EK_COMM_HTTP_OK) {
        Log_e("channel:%d send topic CS_MSG_GET_BALANCE failed", channel);
        return rc;
    }
    if (!block) return 0;
    // One look every 100 ms: a time-out of 1000 gives 11 looks, and a time-out of 0 still gives
    // one. The lock is released before the sleep so that the callback can store its answer.
    for (uint32_t i = 0; i < timeout_ms / 100 + 1; ++i) {
        {
            std::lock_guard<std::mutex> g(sg_cs_balance_ctx.lock);
            if (sg_cs_balance_ctx.chl_balance_list[channel].cs_balance_http_is_valid) return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An answer that comes after this is still stored by the callback and serves later readers of
    // the cache.
    return EK_ERR_CS_QUERY_SERVICE_TIMEOUT;
}

void _cs_status_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    (void)length;
    const uintptr_t ch = reinterpret_cast<uintptr_t>(usr);
    if (result != EK_EV_RESP_CB_OK) {
        Log_e("msg response failed, err_code %d", result);
        return;
    }
    char buf[kStatusBuf] = {};
    char rid[64] = {};
    // The channel is checked before the body is decoded, since it is used as a table index below.
    if (ch >= CS_CHANNEL_MAX || !decode(body, buf, sizeof(buf), rid)) {
        Log_e("parse response failed");
        return;
    }
    Log_i("cloud Storage StatusReply success, reply:%s token:%s", buf, rid);
    cJSON *root = cJSON_Parse(buf);
    cs_balance_info plan{};
    const bool ok = root != nullptr && plan_of(root, &plan);
    cJSON_Delete(root);
    // The validity flag stays 0 after a failed answer, so a blocking caller finds out through its
    // time-out.
    if (!ok) return;
    std::lock_guard<std::mutex> g(sg_cs_balance_ctx.lock);
    apply_answer(static_cast<uint8_t>(ch), plan);
}

// Asks for the plans of the whole device. The node is queued before the request is sent, so that
// even a quick answer finds its token in the list.
int32_t _cs_request_balance(cs_balance_sync_type_e sync_type) {
    void *handle = nubra_ek_cs_comm_handle();
    if (handle == nullptr) {
        Log_e("http_comm_handle not init");
        return EK_ERR_CS_APPLY_NO_SERVICE;
    }
    cs_balance_context &c = sg_cs_balance_ctx;
    char token[CS_TOKEN_LEN] = {};
    nubar_ek_create_client_token(token);
    void *data = nullptr;
    // Without a free node, or before init, the query goes out untracked: its answer updates the
    // cache, but nothing resends it if it is lost.
    sta_node_index idx = c.ready ? sta_list_node_new(&c.cs_balance_msg_list, &data) : -1;
    if (idx >= 0) {
        auto *m = static_cast<cs_balance_msg *>(data);
        memset(m, 0, sizeof(*m));
        memcpy(m->token, token, sizeof(m->token));
        m->sync_type = sync_type;
        m->state = CS_BALANCE_MSG_STATE_WAIT_RESP;
        InitTimer(&m->retry_timer);
        countdown_ms(&m->retry_timer, kRetryMs);
        // Added at the tail, so the head is the oldest query; the periodic step and
        // cs_balance_due_ms rely on that order.
        sta_list_tail_push(&c.cs_balance_msg_list, idx);
    } else {
        Log_e("cs balance msg list is full");
    }
    std::string body = "{\"s\":\"" + salt_text() + "\"}";
    http_msg_info info{
        &body[0], token, const_cast<char *>("/v1/nvr/status"), static_cast<uint32_t>(body.size()), 0, 0};
    int32_t rc = nubra_ek_comm_http_send_async(static_cast<ek_comm_http_handle *>(handle), &info,
                                               _cs_status_list_reply_cb, nullptr);
    if (rc != EK_COMM_HTTP_OK) {
        // No answer will match a request that was not sent, and its node would hold up the head of
        // the list until its retry time.
        if (idx >= 0) sta_list_pop_node(&c.cs_balance_msg_list, idx);
        Log_e("send topic METHOD_URI_NVR_STATUS failed");
        return rc;
    }
    return 0;
}

void _cs_status_list_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    (void)usr;
    (void)length;
    if (result != EK_EV_RESP_CB_OK) {
        Log_e("cloud Storage StatusReply err");
        return;
    }
    char buf[kStatusListBuf] = {};
    char rid[64] = {};
    // A failed decode, bad JSON and a missing "Data" all end up as a null item, which
    // cJSON_IsArray refuses, so one test covers them.
    cJSON *root = decode(body, buf, sizeof(buf), rid) ? cJSON_Parse(buf) : nullptr;
    const cJSON *data = root ? cJSON_GetObjectItemCaseSensitive(root, "Data") : nullptr;
    if (!cJSON_IsArray(data)) {
        Log_e("parse response failed");
        cJSON_Delete(root);
        return;
    }
    Log_i("cloud Storage StatuslistReply success, reply:%s token:%s", buf, rid);
    // Elements that fail to parse are skipped: an empty record must not become channel 0's plan.
    struct Item {
        int32_t channel;
        cs_balance_info plan;
    } items[CS_CHANNEL_MAX] = {};
    // seen counts the elements looked at and n those kept. n cannot pass seen, and seen is held to
    // CS_CHANNEL_MAX, which keeps items within its bounds.
    int n = 0, seen = 0;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, data) {
        if (seen++ >= CS_CHANNEL_MAX) break;
        int32_t ch = -1;
        if (!int_of(el, "ChannelID", &ch)) {
            Log_e("Fail to parse ChannelID");
            continue;
        }
        cs_balance_info plan{};
        if (!plan_of(el, &plan) || ch < 0 || ch >= CS_CHANNEL_MAX) continue;
        Log_d("channel:%d day:%d, status:%d, type:%d", ch, plan.cs_days, plan.cs_switch, plan.cs_type);
        items[n++] = Item{ch, plan};
    }
    cJSON_Delete(root);
    // An answer without a usable element leaves the cache alone instead of switching channels off.
    // Its query stays in the waiting state and is sent again after kRetryMs.
    if (n == 0) {
        Log_w("_cs_status_list_reply_cb parse obj fail");
        return;
    }
    cs_balance_context &c = sg_cs_balance_ctx;
    if (c.ready) {
        void *d = nullptr;
        for (sta_node_index i = sta_list_head_read(&c.cs_balance_msg_list, &d); i >= 0 && d;
             i = sta_list_read_next(&c.cs_balance_msg_list, &d, i)) {
            auto *m = static_cast<cs_balance_msg *>(d);
            // A resent query has a new token, so a late answer to its first sending matches no
            // node; its plans are stored all the same.
            if (strncmp(m->token, rid, CS_TOKEN_LEN) == 0) {
                m->state = CS_BALANCE_MSG_STATE_RESP_OK;
                break;
            }
        }
    }
    std::lock_guard<std::mutex> g(c.lock);
    for (int ch = 0; ch < CS_CHANNEL_MAX; ++ch) {
        bool present = false;
        for (int i = 0; i < n; ++i) {
            if (items[i].channel != ch) continue;
            // The search goes on after a match: if a channel appears twice, both plans are applied
            // in order and the later one stays current.
            present = true;
            apply_answer(static_cast<uint8_t>(ch), items[i].plan);
            Log_d("channel:%d update balance success[%d][%d][%d]", ch, items[i].plan.cs_type,
                  items[i].plan.cs_switch, items[i].plan.cs_days);
        }
        cs_balance_item_s &it = c.chl_balance_list[ch];
        // A channel that had a plan and is absent from the list counts as switched off, with type
        // and days kept. If it stays absent, the next answer makes old and new equal again, so a
        // timer refresh reports the switch-off once.
        if (!present && it.chl_is_enabled) {
            it.cs_balance_http_old = it.cs_balance_http_new;
            it.cs_balance_http_new.cs_switch = 0;
            Log_d("channel:%d reset balance", ch);
        }
    }
}

int32_t cs_balance_http_loop(void) {
    cs_balance_context &c = sg_cs_balance_ctx;
    if (!c.ready) return 0;
    if (nubra_ek_dm_is_cs_balance_changed()) _cs_request_balance(CS_BALANCE_SYNC_MQTT);
    if (expired(&c.balance_update_timer)) {
        _cs_request_balance(CS_BALANCE_SYNC_TIMER);
        // Restarted whether or not the request went out, so a failing send is not repeated on each
        // step.
        countdown(&c.balance_update_timer, kRefreshSec);
    }
    // Handles answered queries from the head and stops at the first one still waiting; an answered
    // query behind it waits for its turn.
    for (;;) {
        void *d = nullptr;
        sta_node_index i = sta_list_head_read(&c.cs_balance_msg_list, &d);
        if (i < 0 || d == nullptr) break;
        auto *m = static_cast<cs_balance_msg *>(d);
        if (m->state == CS_BALANCE_MSG_STATE_RESP_OK) {
            std::lock_guard<std::mutex> g(c.lock);
            for (cs_balance_item_s &it : c.chl_balance_list) {
                if (!it.chl_is_enabled) continue;
                // A change of the device model flags the answered channels without comparing, a
                // timer refresh flags those whose plan differs, and the INIT and USER types flag
                // none.
                if (m->sync_type == CS_BALANCE_SYNC_MQTT ||
                    (m->sync_type == CS_BALANCE_SYNC_TIMER &&
                     differs(it.cs_balance_http_old, it.cs_balance_http_new)))
                    it.cs_need_update = 1;
            }
            sta_list_pop_node(&c.cs_balance_msg_list, i);
            continue;
        }
        if (!expired(&m->retry_timer)) break;
        const cs_balance_sync_type_e type = m->sync_type;
        // Removed first, so that the new query finds a free node.
        sta_list_pop_node(&c.cs_balance_msg_list, i);
        _cs_request_balance(type);
        // At most one query is resent per step.
        break;
    }
    return 0;
}

uint32_t cs_balance_due_ms(void) {
    cs_balance_context &c = sg_cs_balance_ctx;
    if (!c.ready) return UINT32_MAX;
    // The nearer of two times wins: with 1200000 ms to the refresh and 12000 ms to the retry, the
    // result is 12000.
    uint32_t due = left_ms(&c.balance_update_timer);
    void *d = nullptr;
    // The step looks at the oldest query only: answered, it is handled now; else its retry.
    if (sta_list_head_read(&c.cs_balance_msg_list, &d) >= 0 && d != nullptr) {
        auto *m = static_cast<cs_balance_msg *>(d);
        const uint32_t retry = m->state == CS_BALANCE_MSG_STATE_RESP_OK ? 0 : left_ms(&m->retry_timer);
        if (retry < due) due = retry;
    }
    return due;
}

int32_t cs_balance_pending_num(void) {
    return sg_cs_balance_ctx.ready ? sta_list_used_num(&sg_cs_balance_ctx.cs_balance_msg_list) : 0;
}

int32_t cs_get_balance_http_local(uint8_t channel, cs_balance_info *old_info, cs_balance_info *new_info,
                                  int32_t *need_update) {
    if (channel >= CS_CHANNEL_MAX) return 1;
    std::lock_guard<std::mutex> g(sg_cs_balance_ctx.lock);
    cs_balance_item_s &it = sg_cs_balance_ctx.chl_balance_list[channel];
    // The outputs and the update flag stay untouched while no answer is stored.
    if (!it.cs_balance_http_is_valid) return 1;
    if (old_info) *old_info = it.cs_balance_http_old;
    if (new_info) *new_info = it.cs_balance_http_new;
    if (need_update) *need_update = it.cs_need_update;
    it.cs_need_update = 0;
    return 0;
}

int32_t nubra_ek_cs_get_balance_info(uint8_t channel, ek_cs_balance_info_s *info, uint32_t timeout_s) {
    if (info == nullptr || channel >= CS_CHANNEL_MAX) return EK_ERR_CS_INIT_PRM_NULL;
    // A time-out of 0 reads the cache alone; otherwise a fresh query must be answered first, and
    // an older cached plan is not used in its place.
    if (timeout_s > 0) {
        if (cs_get_balance_http(channel, timeout_s * 1000, 1) != 0) return EK_ERR_CS_QUERY_SERVICE_TIMEOUT;
    }
    std::lock_guard<std::mutex> g(sg_cs_balance_ctx.lock);
    cs_balance_item_s &it = sg_cs_balance_ctx.chl_balance_list[channel];
    if (!it.cs_balance_http_is_valid)
        return timeout_s > 0 ? EK_ERR_CS_QUERY_SERVICE_TIMEOUT : EK_ERR_CS_NO_BALANCE;
    info->cs_switch = it.cs_balance_http_new.cs_switch;
    info->cs_days = it.cs_balance_http_new.cs_days;
    const int type = it.cs_balance_http_new.cs_type;
    // A type outside the known range leaves info->cs_type as the caller set it, although the
    // switch and the days have already been written.
    if (type >= CS_TYPE_NONE && type <= CS_TYPE_EVENT) info->cs_type = static_cast<ek_cs_type_e>(type);
    return 0;
}

void cs_detect_user_balance_change(uint8_t channel, cs_global_manage_s *manage) {
    if (manage == nullptr || manage->func_cb.ek_cs_get_balance_cb == nullptr) return;
    static std::mutex last_lock;
    static ek_cs_balance_info_s last{};
    int8_t valid = 0;
    ek_cs_balance_info_s plan{};
    manage->func_cb.ek_cs_get_balance_cb(channel, &valid, &plan, 0);
    // valid starts at 0, so a callback that writes nothing ends the check here.
    if (!valid) return;
    {
        std::lock_guard<std::mutex> g(last_lock);
        if (plan.cs_days == last.cs_days && plan.cs_switch == last.cs_switch && plan.cs_type == last.cs_type)
            return;
        last = plan;
    }
    Log_d("channel:%d cs balance update, days: %d, switch: %d, type: %d", channel, plan.cs_days,
          plan.cs_switch, plan.cs_type);
    // Sent after last_lock has been released. The type makes the periodic step flag the channels
    // without comparing plans.
    _cs_request_balance(CS_BALANCE_SYNC_MQTT);
}

}  // extern "C"
