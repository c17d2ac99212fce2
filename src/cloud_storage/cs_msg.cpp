// Cloud-recording requests to the gateway and the handling of their answers.
#include "cs_msg.h"

#include <cJSON.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "cs_lock.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace {

// Builds the cloud-recording requests as small JSON bodies, sends them to the gateway and writes
// the answers into the channels' records. An asynchronous request hands its reply callback the
// record or message it concerns; the callback enters the reply gate, decodes and parses the
// payload without a record lock, and takes the lock only to store. Credential answers end in one
// of the store overloads, while report and terminate answers are matched to a queued message by
// token in status_answer, which then wakes the communication thread. The synchronous requests wait
// for the gateway instead, and a running exit shortens that wait through g_exit_by_ms.
constexpr int32_t kSingleCredBuf = 4096;
constexpr int32_t kInitCredBuf = 2048;
constexpr int32_t kListBuf = 6144;
constexpr int32_t kReportBuf = 1024;
constexpr int32_t kSyncBuf = 512;
// Bounds both the elements read from a list answer and the arrays the list callbacks allocate, so
// the two must keep using the same constant.
constexpr int kListMax = 4;

enum class CredKind { kVideo, kInitMp4, kImage, kSimpleImage };

// Every credential record holds these; the video one adds session key and stream name.
struct Cred {
    // Kept as strings until the answer has passed its checks; parse_cred may leave them partly
    // filled when it fails, so a failed Cred must be dropped, not stored.
    std::string bucket, region, path, secret_id, secret_key, token, session_key, stream_name, url;
    uint64_t expires = 0;
};

std::string salt() {
    char s[32] = {};
    nubar_ek_create_salt(s);
    return s;
}

// A quoted JSON string: values from the cloud may hold anything.
std::string quoted(const char *text) {
    cJSON *s = cJSON_CreateString(text ? text : "");
    char *p = s ? cJSON_PrintUnformatted(s) : nullptr;
    // If cJSON runs out of memory the value falls back to a quoted empty string, so the body
    // around it remains valid JSON.
    std::string out = p ? p : "\"\"";
    cJSON_free(p);
    cJSON_Delete(s);
    return out;
}

// to_string promotes the uint8_t to int, so channel 2 is written as the number 2 and not as a
// character with that code.
std::string channel_body(uint8_t channel) {
    return "{\"s\":" + quoted(salt().c_str()) + ",\"ChannelID\":" + std::to_string(channel) + "}";
}

std::string salt_body() {
    return "{\"s\":" + quoted(salt().c_str()) + "}";
}

// Keeps a reported span from running backwards: start 1000 with stop 990 is sent as 1000 to 1010,
// while a stop equal to the start goes out unchanged.
int64_t end_time_of(int64_t start, int64_t stop) {
    return stop < start ? start + 10 : stop;
}

// Held for the whole of a reply that writes into a channel's record.
class ReplyScope {
  public:
    // Declare it first in a callback: it is then destroyed last, after locks and buffers are
    // released, so cs_replies_close cannot return while the reply still touches a record.
    ReplyScope() : open_(cs_reply_enter() != 0) {}
    ~ReplyScope() {
        // Only a successful enter raised the busy count; leaving after a refused one would take
        // the count below zero and upset the wait in cs_replies_close.
        if (open_) cs_reply_leave();
    }
    ReplyScope(const ReplyScope &) = delete;
    ReplyScope &operator=(const ReplyScope &) = delete;
    bool open() const { return open_; }

  private:
    bool open_;
};

// Returns the parameter error without sending when handle or token is null. usr comes back as the
// callback's first argument, so it must point at something that lives as long as an answer can
// pass the reply gate.
int32_t send_async(void *handle, const std::string &body, const char *uri, char *token, http_resp_cb cb,
                   void *usr) {
    if (handle == nullptr || token == nullptr) return EK_COMM_HTTP_PARAM_NULL_PTR;
    // The message struct takes non-const pointers, so the body is copied into a string of its own,
    // which lives until this function returns.
    std::string b = body;
    http_msg_info info{&b[0], token, const_cast<char *>(uri), static_cast<uint32_t>(b.size()), 0, 0};
    return nubra_ek_comm_http_send_async(static_cast<ek_comm_http_handle *>(handle), &info, cb, usr);
}

// Steady-clock milliseconds by which the exit wants its waits over; 0 while none runs.
std::atomic<int64_t> g_exit_by_ms{0};
// What a request made about that point still gets (an answering gateway answers within it);
// none waits past the deadline and this.
constexpr int64_t kExitGraceMs = 3000;

// Monotonic, so setting the wall clock neither stretches nor cuts an exit that is under way.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A wait for the gateway ends by the exit's deadline, or one made near or after it gets the
// grace, up to the deadline and the grace at the latest (a wait of 1 ms past that).
uint32_t within_exit(uint32_t timeout_ms) {
    const int64_t by = g_exit_by_ms.load(std::memory_order_acquire);
    // With no exit running the timeout passes through as it is, zero included.
    if (by == 0) return timeout_ms;
    const int64_t now = steady_ms();
    // With a deadline of 10000 and the grace of 3000: at 4000 the wait may last until 10000, at
    // 9000 until 12000, and at 12000 only until 13000, because the outer min caps the sum.
    const int64_t end = std::min(std::max(by, now + kExitGraceMs), by + kExitGraceMs);
    // Past deadline and grace the difference is zero or negative; 1 keeps it from becoming zero or
    // a huge unsigned timeout.
    const int64_t left = std::max<int64_t>(end - now, 1);
    // During an exit a timeout of zero sets no bound of its own and is replaced by the time left;
    // a shorter non-zero timeout is kept.
    return timeout_ms != 0 && timeout_ms < left ? timeout_ms : static_cast<uint32_t>(left);
}

// Blocks the calling thread until the answer or the timeout. The reply text lands in a local
// buffer and is dropped, so callers learn only the result code.
int32_t send_sync(void *handle, const std::string &body, const char *uri, uint32_t timeout_ms) {
    if (handle == nullptr) return EK_COMM_HTTP_PARAM_NULL_PTR;
    timeout_ms = within_exit(timeout_ms);
    std::string b = body;
    char token[48] = {};
    nubar_ek_create_client_token(token);
    char reply[kSyncBuf] = {};
    int32_t len = sizeof(reply);
    return nubra_ek_comm_http_send_sync(handle, &b[0], const_cast<char *>(uri), token, timeout_ms, 1, reply,
                                        &len);
}

// The zero for a null handle is never waited on, since send_sync refuses a null handle first.
uint32_t handle_timeout(void *handle) {
    return handle ? static_cast<ek_comm_http_handle *>(handle)->timeout_ms : 0;
}

// The answer's payload into buf; the request id into rid. False when it does not decode.
bool decode(char *body, char *buf, int32_t cap, char *rid) {
    // rid is left untouched here; the callers zero it beforehand, so an empty rid later means that
    // the answer named no request.
    if (body == nullptr) return false;
    int32_t len = cap;
    void *handle = nubra_ek_cs_comm_handle();
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    // The connection core's handle is preferred; the one saved in the controller record serves
    // when the core gives none.
    if (handle == nullptr && m != nullptr) handle = m->comm_handle;
    // len goes in as the capacity of buf, and a call that succeeds but leaves no payload still
    // counts as a failure.
    return nubra_ek_http_response_process(handle, body, rid, 0, buf, &len) == EK_COMM_HTTP_OK && len > 0;
}

// A member read as text: strings as they are, numbers as integers.
bool text_of(const cJSON *obj, const char *key, std::string *out) {
    // An absent key gives null, which both type checks below reject, so a missing member, a JSON
    // null and a boolean all return false with *out unchanged.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (cJSON_IsString(v)) {
        *out = v->valuestring;
        return true;
    }
    if (cJSON_IsNumber(v)) {
        char num[32];
        // Without a fraction or exponent, 1700000000 comes out as those ten digits, so strtoull
        // and strtol can read a number and a quoted number alike.
        snprintf(num, sizeof(num), "%.0f", v->valuedouble);
        *out = num;
        return true;
    }
    return false;
}

// One row of the parsing tables: the pointer to member lets a single loop fill different fields of
// Cred. limit repeats the size of the destination array in the duro_upload_* records, so a change
// to either needs the other.
struct FieldRule {
    const char *key;
    std::string Cred::*field;
    size_t limit; /* characters, exclusive */
    const char *missing;
    const char *too_long;
};

// Fills *out field by field and returns false at the first missing, oversized or unusable value.
// The order of the rules decides which failure is logged when several fields are bad.
bool parse_cred(const cJSON *obj, CredKind kind, Cred *out) {
    const bool video = kind == CredKind::kVideo;
    const bool image = kind == CredKind::kImage || kind == CredKind::kSimpleImage;
    const FieldRule rules[] = {
        {"StorageBucket", &Cred::bucket, 128, "Fail to parse storageBucket",
         "storageBucket is large than %d"},
        {"StorageRegion", &Cred::region, 32, "Fail to parse storageRegion", "storageRegion is large than %d"},
        {"StoragePath", &Cred::path, 128, "Fail to parse storagePath", "storagePath is large than %d"},
        {"SecretId", &Cred::secret_id, 128, "Fail to parse secretId", "secretId is large than %d"},
        {"SecretKey", &Cred::secret_key, 128, "Fail to parse secretKey", "secretKey is large than %d"},
        {"Token", &Cred::token, kind == CredKind::kInitMp4 ? 768u : 1536u, "Fail to parse token",
         image ? "token is large than %d" : "duro_token is large than %d"},
    };
    for (const FieldRule &r : rules) {
        std::string v;
        if (!text_of(obj, r.key, &v)) {
            Log_e("%s", r.missing);
            return false;
        }
        // The limit includes the terminating NUL: for a 128-byte array 127 characters pass and 128
        // are refused. A cut key or token would be useless, so the whole answer is rejected
        // instead.
        if (v.size() >= r.limit) {
            Log_e(r.too_long, static_cast<int>(r.limit));
            return false;
        }
        out->*r.field = v;
    }
    std::string exp;
    if (!text_of(obj, "ExpiredTime", &exp)) {
        Log_e("Fail to parse expiredTime");
        return false;
    }
    // Text that does not start with a number converts to 0 and is refused on the next line, so no
    // record is stored with a zero expiry.
    out->expires = strtoull(exp.c_str(), nullptr, 10);
    if (out->expires == 0) return false;
    // Only the video record has fields for these two; for a video answer they are as mandatory as
    // the others.
    if (video) {
        const FieldRule more[] = {
            {"SessionKey", &Cred::session_key, 768, "Fail to parse sessionKey",
             "sessionKey is large than %d"},
            {"StreamName", &Cred::stream_name, 128, "Fail to parse streamName",
             "streamName is large than %d"},
        };
        for (const FieldRule &r : more) {
            std::string v;
            if (!text_of(obj, r.key, &v)) {
                Log_e("%s", r.missing);
                return false;
            }
            if (v.size() >= r.limit) {
                Log_e(r.too_long, static_cast<int>(r.limit));
                return false;
            }
            out->*r.field = v;
        }
    }
    // Built here and not at upload time, so that a bucket or region that cannot form a host name
    // refuses the answer before it replaces working credentials. The size matches the url arrays
    // of the records.
    char url[256];
    if (cs_fill_duro_url(out->bucket.c_str(), out->region.c_str(), url, sizeof(url)) != 0) return false;
    out->url = url;
    // Only the storage place and the expiry go to the log; the secret id and key, the tokens and
    // the session key are left out.
    Log_d("storage_bucket = %s", out->bucket.c_str());
    Log_d("storage_region = %s", out->region.c_str());
    Log_d("storage_path   = %s", out->path.c_str());
    if (kind == CredKind::kSimpleImage)
        Log_d("expired time   = %lu", static_cast<unsigned long>(out->expires));
    else
        Log_d("expires_time   = %lu", static_cast<unsigned long>(out->expires));
    return true;
}

// N is deduced from the destination, so only a real array compiles and the bound cannot disagree
// with it. parse_cred has already checked the lengths, so nothing is cut.
template <size_t N>
void put(char (&dst)[N], const std::string &src) {
    snprintf(dst, N, "%s", src.c_str());
}

// The callers hold the record's lock; `useable` is set last.
void store(duro_upload_video_info_s *d, const Cred &c) {
    // Clearing the whole record is possible because its mutex lives outside it, in
    // cs_video_manage_s; it also removes the tail of a longer earlier secret.
    memset(d, 0, sizeof(*d));
    put(d->storage_bucket, c.bucket);
    put(d->storage_region, c.region);
    put(d->storage_path, c.path);
    put(d->secret_id, c.secret_id);
    put(d->secret_key, c.secret_key);
    put(d->token, c.token);
    put(d->session_key, c.session_key);
    put(d->stream_name, c.stream_name);
    put(d->url, c.url);
    d->expires_utc = c.expires;
    d->useable = 1;
}

void store(duro_upload_init_mp4_info_s *d, const Cred &c) {
    // The mutex of this record is outside it too, duro_init_mp4_lock, so the full clear does not
    // touch a lock.
    memset(d, 0, sizeof(*d));
    put(d->storage_bucket, c.bucket);
    put(d->storage_region, c.region);
    put(d->storage_path, c.path);
    put(d->secret_id, c.secret_id);
    put(d->secret_key, c.secret_key);
    put(d->token, c.token);
    put(d->url, c.url);
    d->expires_utc = c.expires;
    d->useable = 1;
}

void store(duro_upload_image_info_s *d, const Cred &c) {
    d->useable = 0;
    // This record contains its own mutex, which the caller holds at this moment. The clear
    // therefore starts at storage_bucket and runs to the end of the struct; a memset of the whole
    // would wipe a locked mutex. useable lies before that point and is reset separately above.
    memset(d->storage_bucket, 0, sizeof(*d) - offsetof(duro_upload_image_info_s, storage_bucket));
    put(d->storage_bucket, c.bucket);
    put(d->storage_region, c.region);
    put(d->storage_path, c.path);
    put(d->secret_id, c.secret_id);
    put(d->secret_key, c.secret_key);
    put(d->token, c.token);
    put(d->url, c.url);
    d->expires_utc = c.expires;
    d->useable = 1;
}

// The enabled channel other than `channel` whose segment credentials, still valid, name the
// same bucket and storage path, or -1. Segments are named by their times alone, so two channels
// writing there at once would overwrite each other's objects (and temporary objects).
int path_taken_by(cs_global_manage_s *m, int channel, const Cred &c) {
    // Takes the other channels' duro_video_lock one at a time, so the caller must hold none of
    // them.
    if (m == nullptr) return -1;
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    for (int d = 0; d < CS_CHANNEL_MAX; ++d) {
        // The channel's own record is passed over, because renewing credentials for the same path
        // is the normal case.
        if (d == channel || !__atomic_load_n(&m->vc[d].is_enabled, __ATOMIC_ACQUIRE)) continue;
        cs_video_manage_s *vm = &m->vc[d].video_manage;
        pthread_mutex_lock(&vm->duro_video_lock);
        const duro_upload_video_info_s &o = vm->duro_video_info;
        // The url stands for bucket and region together. An expired holder does not block: with an
        // expiry of 2000 the path is taken at 1999 and free at 2000.
        const bool same =
            o.storage_path[0] && o.expires_utc > now && c.path == o.storage_path && c.url == o.url;
        pthread_mutex_unlock(&vm->duro_video_lock);
        if (same) return d;
    }
    return -1;
}

// Segment credentials for `channel`, unless another channel records into the same place.
bool store_segment_cred(cs_global_manage_s *m, int channel, cs_video_manage_s *vm, const Cred &c) {
    // The check and the store below lock separately; this relies on replies running one after
    // another on the event loop's thread, so that two channels cannot both pass the check for one
    // path.
    const int other = path_taken_by(m, channel, c);
    if (other >= 0) {
        Log_e(
            "channel:%d storage path is that of channel:%d, credentials refused: their segments would "
            "overwrite each other",
            channel, other);
        // The channel keeps whatever credentials it had before, since its record has not been
        // touched.
        return false;
    }
    pthread_mutex_lock(&vm->duro_video_lock);
    store(&vm->duro_video_info, c);
    pthread_mutex_unlock(&vm->duro_video_lock);
    return true;
}

// Compares addresses only, to turn a callback's user argument back into a channel number. With -1,
// path_taken_by excludes no channel from its check.
int channel_of(cs_global_manage_s *m, const cs_video_manage_s *vm) {
    for (int ch = 0; m != nullptr && ch < CS_CHANNEL_MAX; ++ch)
        if (&m->vc[ch].video_manage == vm) return ch;
    return -1;
}

struct JsonDel {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDel>;

// One credential answer: parsed whole before the record is touched.
bool single_answer(char *body, int32_t cap, CredKind kind, const char *decode_fail, Cred *cred, char *rid) {
    // Zeroed so that a payload shorter than the buffer is followed by a NUL, which cJSON_Parse
    // needs to find the end.
    std::unique_ptr<char[]> buf(new char[cap]());
    if (!decode(body, buf.get(), cap, rid)) {
        Log_e("%s", decode_fail);
        return false;
    }
    Json root(cJSON_Parse(buf.get()));
    if (!root) {
        Log_e("%s", decode_fail);
        return false;
    }
    return parse_cred(root.get(), kind, cred);
}

struct ListItem {
    int channel = -1;
    Cred cred;
};

// Elements that fail to parse are skipped: an empty record must not reach channel 0.
int list_answer(char *body, CredKind kind, const char *alloc_fail, const char *decode_fail, ListItem *items,
                char *rid) {
    // An allocation failure is logged and reported as zero items, which the list callbacks treat
    // like an answer that did not parse.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kListBuf]());
    if (!buf) {
        Log_e("%s", alloc_fail);
        return 0;
    }
    if (!decode(body, buf.get(), kListBuf, rid)) {
        Log_e("%s", decode_fail);
        return 0;
    }
    Json root(cJSON_Parse(buf.get()));
    // A payload that is not JSON leaves data null, so the array check below covers that case
    // together with a missing or wrongly typed member.
    const cJSON *data = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "Data") : nullptr;
    if (!cJSON_IsArray(data)) {
        Log_e("parse response failed");
        return 0;
    }
    int parsed = 0;
    int seen = 0;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, data) {
        // Counts elements looked at, not elements accepted: of five elements the fifth is never
        // read, even if an earlier one was skipped. This also keeps parsed within the caller's
        // array.
        if (seen++ >= kListMax) break;
        std::string id;
        if (!text_of(el, "ChannelID", &id)) {
            Log_e("Fail to parse channel_id");
            continue;
        }
        char *end = nullptr;
        const long ch = strtol(id.c_str(), &end, 10);
        Log_d("channel = %d", static_cast<int>(ch));
        // Without the end check, text with no digits would convert to 0 and its credentials would
        // go to channel 0. The range check protects the later indexing of vc.
        if (end == id.c_str() || ch < 0 || ch >= CS_CHANNEL_MAX) continue;
        ListItem item;
        item.channel = static_cast<int>(ch);
        if (!parse_cred(el, kind, &item.cred)) continue;
        // Accepted items are packed at the front without gaps. A channel named twice appears
        // twice, and the callbacks store the items in this order.
        items[parsed++] = item;
    }
    return parsed;
}

// The list must be held under msg_lock. A token field may fill all 44 bytes without a terminator,
// so the comparison is bounded to CS_TOKEN_LEN and a longer request id matches on that prefix.
template <typename Msg>
Msg *find_by_token(sta_list *list, const char *token) {
    void *data = nullptr;
    for (sta_node_index i = sta_list_head_read(list, &data); i >= 0 && data;
         i = sta_list_read_next(list, &data, i)) {
        Msg *m = static_cast<Msg *>(data);
        if (strncmp(m->token, token, CS_TOKEN_LEN) == 0) return m;
    }
    return nullptr;
}

// Compares addresses, not contents; it tells whether the message is still queued, and needs
// msg_lock like the search by token.
template <typename Msg>
bool on_list(sta_list *list, const Msg *msg) {
    void *data = nullptr;
    for (sta_node_index i = sta_list_head_read(list, &data); i >= 0 && data;
         i = sta_list_read_next(list, &data, i))
        if (data == msg) return true;
    return false;
}

template <typename Msg>
void set_state(Msg *m, cs_msg_state_e s) {
    // Paired with an acquire load, so that a thread which sees the new state also sees what was
    // written before it.
    __atomic_store_n(&m->state, s, __ATOMIC_RELEASE);
}

// Shared by the report and terminate answers. An answer that failed without any text names
// no request: the message it was sent for is marked, so that it is sent again.
template <typename Msg>
void status_answer(Msg *usr, char *body, int32_t result, bool report) {
    if (usr == nullptr) return;
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    // The message carries its channel number, which is range-checked before it selects the record
    // and its lists.
    const int ch = usr->chl_index;
    if (m == nullptr || ch < 0 || ch >= CS_CHANNEL_MAX) return;
    cs_video_manage_s *vm = &m->vc[ch].video_manage;
    sta_list *list = report ? &vm->cs_report_msg_list : &vm->cs_terminate_msg_list;
    bool error = result != EK_EV_RESP_CB_OK;
    char buf[kReportBuf] = {};
    char rid[64] = {};
    if (!decode(body, buf, sizeof(buf), rid)) {
        // An answer that failed has no body to parse: its failure was told where it was read.
        if (!error && report)
            Log_e_limited("parse cs report response failed");
        else if (!error)
            Log_w_limited("parse cs terminate response failed");
        // An undecodable answer is a failure even if the transport succeeded: nothing in it
        // confirms that the gateway took the request.
        error = true;
    }
    // What is logged is copied while the message cannot be renewed or reused: once its state
    // is set, the communication thread may send it again under a new token.
    char token[CS_TOKEN_LEN + 1] = {};
    unsigned long start = 0, end = 0;
    {
        CsLock g(&vm->msg_lock);
        Msg *msg = nullptr;
        // A named token decides, not usr: the message may have been renewed since, and a late
        // answer to its old token must not settle the new request. Without a token only a failure
        // is accepted, and only while usr is still queued and waiting.
        if (rid[0] != '\0')
            msg = find_by_token<Msg>(list, rid);
        else if (error && on_list(list, usr) &&
                 __atomic_load_n(&usr->state, __ATOMIC_ACQUIRE) == CS_MSG_STATE_WAIT_RESP)
            msg = usr;
        // A stale or unmatched answer changes no state and wakes nobody.
        if (msg == nullptr) return;
        // The local array is one byte longer than the field and zeroed, so it is terminated for
        // the log even when the token fills the field.
        memcpy(token, msg->token, CS_TOKEN_LEN);
        start = static_cast<unsigned long>(msg->start);
        end = static_cast<unsigned long>(msg->stop);
        // Every failure, not only a timeout, is recorded as RESP_TIMEOUT.
        set_state(msg, error ? CS_MSG_STATE_RESP_TIMEOUT : CS_MSG_STATE_RESP_OK);
    }
    if (error) {
        if (report)
            Log_e_limited("channel:%d cloud Storage ReportReply error, token:%s, start:%lu, end:%lu", ch,
                          token, start, end);
        else
            Log_e_limited("channel:%d TerminateReply error, token:%s, start:%lu, end:%lu", ch, token, start,
                          end);
    } else {
        if (report)
            Log_i("channel:%d cloud Storage ReportReply success, token:%s, start:%lu, end:%lu", ch, token,
                  start, end);
        else
            Log_i("channel:%d TerminateReply success, token:%s, start:%lu, end:%lu", ch, token, start, end);
    }
    // Comes after the state is set and msg_lock is released, so the woken communication thread
    // finds the result and need not wait for the lock.
    cs_wake_one(&m->comm_wake);
}

// The answers that carry one credential record differ only in these: where the record goes
// (the user argument), the payload's size, its keys, and what is logged.
struct SingleReply {
    CredKind kind;
    int32_t payload;
    const char *reply_err;
    const char *parse_err;
    const char *success;
};

// The reply callbacks below pick their row by index, so rows may be appended but not reordered.
constexpr SingleReply kSingleReplies[] = {
    {CredKind::kVideo, kSingleCredBuf, "create upload reply err", "parse create upload response failed",
     "cloud Storage CreateUploadReply success, token:%s"},
    {CredKind::kInitMp4, kInitCredBuf, "create init.mp4 info reply err",
     "parse init.mp4 info response failed", "cloud Storage init.mp4 UploadReply success, token:%s"},
    {CredKind::kImage, kSingleCredBuf, "create image upload reply err",
     "parse create image upload response failed", "cloud Storage CreateImageUploadReply success, token:%s"},
    {CredKind::kSimpleImage, kSingleCredBuf, "create simple image upload reply err",
     "parse create simple image upload response failed",
     "cloud Storage CreateSimpleImageUploadReply success, token:%s"},
};

void single_reply(const SingleReply &r, void *usr, char *body, int32_t length, int32_t result) {
    ReplyScope scope;
    if (!scope.open()) return;
    (void)length;
    if (result != EK_EV_RESP_CB_OK || usr == nullptr) {
        Log_e("%s", r.reply_err);
        return;
    }
    Cred c;
    char rid[64] = {};
    // Parsing takes no lock and writes only the local Cred, so a bad answer leaves the stored
    // credentials in use.
    if (!single_answer(body, r.payload, r.kind, r.parse_err, &c, rid)) return;
    // The kind also fixes the real type behind usr: the channel's video record for the first two
    // kinds, the image record itself for the others. A request must pass the pointer that matches
    // its callback's row.
    if (r.kind == CredKind::kVideo) {
        auto *vm = static_cast<cs_video_manage_s *>(usr);
        cs_global_manage_s *m = nubra_ek_cs_get_manage();
        if (!store_segment_cred(m, channel_of(m, vm), vm, c)) return;
    } else if (r.kind == CredKind::kInitMp4) {
        auto *vm = static_cast<cs_video_manage_s *>(usr);
        CsLock g(&vm->duro_init_mp4_lock);
        store(&vm->duro_init_mp4_info, c);
    } else {
        auto *info = static_cast<duro_upload_image_info_s *>(usr);
        CsLock g(&info->lock);
        store(info, c);
    }
    // Each success text holds exactly one %s, which takes the request id.
    Log_i(r.success, rid);
}

}  // namespace

extern "C" {

// The time is absolute, on the clock of cs_msg_steady_ms; 0 lifts the deadline. It affects
// synchronous requests started afterwards, as a wait already under way has its timeout fixed.
void cs_msg_set_exit_deadline(int64_t steady_ms_by) {
    g_exit_by_ms.store(steady_ms_by, std::memory_order_release);
}

int64_t cs_msg_steady_ms(void) {
    return steady_ms();
}

int32_t nubra_ek_cs_upload_create_video(uint8_t channel, void *handle, char *token) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    // The channel is checked before it indexes vc, since the uint8_t can hold values far above
    // CS_CHANNEL_MAX.
    if (m == nullptr || channel >= CS_CHANNEL_MAX) return EK_COMM_HTTP_PARAM_INVALID;
    int32_t rc = send_async(handle, channel_body(channel), "/v1/cs/upload", token, _cs_create_upload_reply_cb,
                            &m->vc[channel].video_manage);
    if (rc != EK_COMM_HTTP_OK) Log_e("channel:%d send topic CS_MSG_CREATE_VIDEO failed", channel);
    return rc;
}

// One request for all channels, so the user argument is the whole controller record. A null record
// is passed along and refused by the callback.
int32_t nubra_ek_cs_create_video_list(void *handle, char *token) {
    int32_t rc = send_async(handle, salt_body(), "/v1/nvr/upload", token, _create_upload_list_reply_cb,
                            nubra_ek_cs_get_manage());
    if (rc != EK_COMM_HTTP_OK) Log_e("send topic METHOD_URI_NVR_UPLOAD failed");
    return rc;
}

int32_t nubra_ek_cs_create_init_mp4(uint8_t channel, void *handle, char *token) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (m == nullptr || channel >= CS_CHANNEL_MAX) return EK_COMM_HTTP_PARAM_INVALID;
    int32_t rc = send_async(handle, channel_body(channel), "/v1/cs/init/upload", token, _cs_init_mp4_reply_cb,
                            &m->vc[channel].video_manage);
    if (rc != EK_COMM_HTTP_OK) Log_e("channel:%d send topic CS_MSG_CREATE_INIT_MP4 failed", channel);
    return rc;
}

int32_t nubra_ek_cs_create_init_mp4_list(void *handle, char *token) {
    int32_t rc = send_async(handle, salt_body(), "/v1/nvr/init/upload", token, _cs_init_mp4_list_reply_cb,
                            nubra_ek_cs_get_manage());
    if (rc != EK_COMM_HTTP_OK) Log_e("send topic CS_MSG_CREATE_INIT_MP4_LIST failed");
    return rc;
}

// info returns as the callback's user argument and is where the credentials are stored, under its
// own lock; its mutex must be initialised before the request.
int32_t nubra_ek_cs_create_image(uint8_t channel, void *handle, duro_upload_image_info_s *info, char *token) {
    if (info == nullptr) return EK_COMM_HTTP_PARAM_NULL_PTR;
    int32_t rc =
        send_async(handle, channel_body(channel), "/v1/cs/image/upload", token, _create_image_reply_cb, info);
    if (rc != EK_COMM_HTTP_OK) Log_e("channel:%d send topic CS_MSG_CREATE_IMAGE failed", channel);
    return rc;
}

int32_t nubra_ek_cs_create_simple_image(uint8_t channel, void *handle, duro_upload_image_info_s *info,
                                        char *token) {
    if (info == nullptr) return EK_COMM_HTTP_PARAM_NULL_PTR;
    int32_t rc = send_async(handle, channel_body(channel), "/v1/simple/image/upload", token,
                            _create_simple_image_reply_cb, info);
    if (rc != EK_COMM_HTTP_OK) Log_e("channel:%d send topic CS_MSG_CREATE_SIMPLE_IMAGE failed", channel);
    return rc;
}

// When the token belongs to a queued report or terminate message, the caller holds that channel's
// msg_lock, because answers search by token on another thread.
void cs_msg_new_token(char *token) {
    nubar_ek_create_client_token(token);
}

int32_t nubra_ek_cs_upload_report(uint8_t channel, void *handle, char *token, int64_t start, int64_t stop,
                                  cs_report_msg *msg) {
    // A zero means that the span is not known. The result 1 says that nothing was sent, so no
    // callback will come for msg.
    if (start == 0 || stop == 0) {
        Log_w("invalid start time %ld and stop time %ld", static_cast<long>(start), static_cast<long>(stop));
        return 1;
    }
    const std::string body = "{\"s\":" + quoted(salt().c_str()) +
                             ",\"ChannelID\":" + std::to_string(channel) +
                             ",\"startTime\":" + std::to_string(start) +
                             ",\"endTime\":" + std::to_string(end_time_of(start, stop)) + "}";
    // msg is needed beside the token: status_answer falls back to it when a failed answer names no
    // request.
    int32_t rc = send_async(handle, body, "/v1/cs/report", token, _cs_report_reply_cb, msg);
    if (rc != EK_COMM_HTTP_OK) Log_e("send topic CS_MSG_REPORT failed");
    return rc;
}

int32_t nubra_ek_cs_upload_terminate(uint8_t channel, void *handle, char *token, const char *session_key,
                                     int64_t start, int64_t stop, cs_ternimate_msg *msg) {
    // As for the report, 1 means that nothing was sent and no answer will follow.
    if (start == 0 || stop == 0) return 1;
    const std::string body =
        "{\"s\":" + quoted(salt().c_str()) + ",\"ChannelID\":" + std::to_string(channel) +
        ",\"sessionKey\":" + quoted(session_key) + ",\"startTime\":" + std::to_string(start) +
        ",\"endTime\":" + std::to_string(end_time_of(start, stop)) + "}";
    int32_t rc = send_async(handle, body, "/v1/cs/terminate", token, _cs_terminate_upload_reply_cb, msg);
    if (rc != EK_COMM_HTTP_OK) Log_e("channel:%d send topic CS_MSG_TERMINATE failed", channel);
    return rc;
}

// Closes the span held in terminal_start and terminal_end and waits for the result, without a
// queued message or a callback. The wait is the handle's own timeout, shortened by within_exit.
int32_t nubra_ek_cs_upload_terminate_sync(uint8_t channel, cs_global_manage_s *manage) {
    if (manage == nullptr || channel >= CS_CHANNEL_MAX) return 1;
    cs_video_manage_s *vm = &manage->vc[channel].video_manage;
    const int64_t start = static_cast<int64_t>(vm->terminal_start);
    const int64_t stop = static_cast<int64_t>(vm->terminal_end);
    if (start == 0 || stop == 0) return 1;
    std::string session;
    // The session key is copied and the lock released before the blocking send; held through it,
    // the lock would stall the event loop's thread as soon as a credential answer wanted to store.
    pthread_mutex_lock(&vm->duro_video_lock);
    session = vm->duro_video_info.session_key;
    pthread_mutex_unlock(&vm->duro_video_lock);
    const std::string body =
        "{\"s\":" + quoted(salt().c_str()) + ",\"ChannelID\":" + std::to_string(channel) +
        ",\"sessionKey\":" + quoted(session.c_str()) + ",\"startTime\":" + std::to_string(start) +
        ",\"endTime\":" + std::to_string(end_time_of(start, stop)) + "}";
    int32_t rc =
        send_sync(manage->comm_handle, body, "/v1/cs/terminate", handle_timeout(manage->comm_handle));
    if (rc != EK_COMM_HTTP_OK) Log_e("channel:%d send topic CS_MSG_TERMINATE failed", channel);
    return rc;
}

int32_t nubra_ek_cs_event_report(uint8_t channel, void *handle, cs_event_info_s *event) {
    if (event == nullptr) return EK_COMM_HTTP_PARAM_NULL_PTR;
    char event_id[32];
    // Event 7 becomes _sys_id7_data.
    snprintf(event_id, sizeof(event_id), "_sys_id%d_data", static_cast<int>(event->id));
    char pic_name[sizeof(event->pic_name) + 1];
    // The precision stops reading at the end of the field, so a pic_name that fills its array
    // without a terminator is still copied correctly.
    snprintf(pic_name, sizeof(pic_name), "%.*s", static_cast<int>(sizeof(event->pic_name)), event->pic_name);
    const std::string body =
        "{\"s\":" + quoted(salt().c_str()) + ",\"ChannelID\":" + std::to_string(channel) +
        ",\"eventId\": " + quoted(event_id) + ",\"startTime\": " + std::to_string(event->start_time) +
        ",\"endTime\": " + std::to_string(event->stop_time) + ",\"thumbnail\": " + quoted(pic_name) + "}";
    int32_t rc = send_sync(handle, body, "/v1/cs/event/report", handle_timeout(handle));
    if (rc != EK_COMM_HTTP_OK) Log_e("channel:%d send event report failed", channel);
    return rc;
}

// Any send failure, not only a timeout, is returned as the one service-timeout code; the actual
// code appears in the log alone.
int32_t nubar_ek_cs_destroy(uint32_t timeout_ms) {
    int32_t rc = send_sync(nubra_ek_cs_comm_handle(), salt_body(), "/v1/cs/destroy", timeout_ms);
    if (rc != EK_COMM_HTTP_OK) {
        Log_w("send cs destroy fail(%d)", rc);
        return EK_ERR_CS_QUERY_SERVICE_TIMEOUT;
    }
    return 0;
}

void _cs_create_upload_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    single_reply(kSingleReplies[0], usr, body, length, result);
}

void _cs_init_mp4_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    single_reply(kSingleReplies[1], usr, body, length, result);
}

void _create_image_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    single_reply(kSingleReplies[2], usr, body, length, result);
}

void _create_simple_image_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    single_reply(kSingleReplies[3], usr, body, length, result);
}

void _create_upload_list_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    ReplyScope scope;
    if (!scope.open()) return;
    (void)length;
    auto *m = static_cast<cs_global_manage_s *>(usr);
    if (result != EK_EV_RESP_CB_OK || m == nullptr) {
        Log_e("create upload list reply err");
        return;
    }
    std::unique_ptr<ListItem[]> items(new ListItem[kListMax]);
    char rid[64] = {};
    const int n = list_answer(body, CredKind::kVideo, "cs memory not enough",
                              "parse create upload list response failed", items.get(), rid);
    if (n == 0) {
        Log_w("_create_upload_list_reply_cb parse filed");
        return;
    }
    Log_i("cloud Storage list CreateUploadListReply success, token:%s", rid);
    for (int i = 0; i < n; ++i) {
        cs_video_channel_s *vc = &m->vc[items[i].channel];
        // The answer may name channels that are not recording here; their records are left as they
        // are.
        if (!vc->is_enabled || vc->chl_id != items[i].channel) continue;
        cs_video_manage_s *vm = &vc->video_manage;
        // A refusal concerns this channel alone, and the remaining items are still stored.
        if (!store_segment_cred(m, items[i].channel, vm, items[i].cred)) continue;
        // Follows the store, so that a connection closed and reopened because of the mark finds
        // the new credentials. The video lock is already released when the connection locks are
        // taken.
        nubra_ek_cs_http_reset(vm);
        Log_i("channel:%d update upload duro", items[i].channel);
    }
    pthread_mutex_lock(&m->vc_lock);
    // Says that a list with at least one parsed element has arrived; whether a given channel got
    // credentials is told by useable in its own record.
    m->chl_video_upload_vaild = 1;
    pthread_mutex_unlock(&m->vc_lock);
}

void _cs_init_mp4_list_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    ReplyScope scope;
    if (!scope.open()) return;
    (void)length;
    auto *m = static_cast<cs_global_manage_s *>(usr);
    if (result != EK_EV_RESP_CB_OK || m == nullptr) {
        Log_e("create init.mp4 info list reply err");
        return;
    }
    std::unique_ptr<ListItem[]> items(new ListItem[kListMax]);
    char rid[64] = {};
    const int n = list_answer(body, CredKind::kInitMp4, "fail to malloc buffer",
                              "parse init.mp4 info list response failed", items.get(), rid);
    // Nothing parsed means that neither the records nor the valid flag change, so earlier init.mp4
    // credentials stay in force.
    if (n == 0) {
        Log_w("_cs_init_mp4_list_reply_cb parse filed");
        return;
    }
    Log_i("cloud Storage init.mp4 UploadReplyList success, token:%s", rid);
    for (int i = 0; i < n; ++i) {
        cs_video_channel_s *vc = &m->vc[items[i].channel];
        if (!vc->is_enabled || vc->chl_id != items[i].channel) continue;
        cs_video_manage_s *vm = &vc->video_manage;
        pthread_mutex_lock(&vm->duro_init_mp4_lock);
        // Stored without the shared-path check, which applies to segment credentials only, and
        // without marking connections for renewal.
        store(&vm->duro_init_mp4_info, items[i].cred);
        pthread_mutex_unlock(&vm->duro_init_mp4_lock);
        Log_i("channel:%d update duro init mp4", items[i].channel);
    }
    pthread_mutex_lock(&m->vc_lock);
    m->chl_init_mp4_vaild = 1;
    pthread_mutex_unlock(&m->vc_lock);
}

void _cs_report_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    ReplyScope scope;
    if (!scope.open()) return;
    (void)length;
    auto *msg = static_cast<cs_report_msg *>(usr);
    // A failed result is logged but not returned on: status_answer must still run to mark the
    // message.
    if (result != EK_EV_RESP_CB_OK)
        Log_e_limited("channel:%d report msg response failed, err_code %d", msg ? msg->chl_index : -1,
                      result);
    status_answer(msg, body, result, true);
}

void _cs_terminate_upload_reply_cb(void *usr, char *body, int32_t length, int32_t result) {
    ReplyScope scope;
    if (!scope.open()) return;
    (void)length;
    auto *msg = static_cast<cs_ternimate_msg *>(usr);
    if (result != EK_EV_RESP_CB_OK)
        Log_e("channel:%d terminate msg response failed, err_code %d", msg ? msg->chl_index : -1, result);
    // The false selects the terminate list; it has to agree with the message type, because list
    // nodes are read as that type.
    status_answer(msg, body, result, false);
}

}  // extern "C"
