/*
 * Turns the text of a viewer's command into a call of the application's callback, and the outcome
 * into reply text. An inner command is looked up by the value of its "cmd" key in a table of
 * handlers; the handler parses its own parameters, calls the callback through Command and builds a
 * JSON reply. An outer command passes the user's text to the callback and returns the bytes it
 * supplies. The parsers return pointers into the caller's NUL-terminated text, while replies are
 * heap copies that carry their own free function. Buffers handed over by the callback must be read
 * before they are released.
 */
#include "av/ek_avt_command.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "av/ek_avt_chn_mgmt.h"
#include "ek_err.h"
#include "ek_sys.h"
#include "ekora/device_cloud/nubra_iot_export.h"

extern "C" size_t utils_json_escaped_len(const char *src);
extern "C" int utils_json_escape(char *out, size_t out_size, const char *src);

namespace {

// Limits on the length of the text, not on the number: leading zeros are allowed up to here, and
// the range is checked while parsing.
constexpr int kInt32Digits = 63;
constexpr int kUint64Digits = 127;
constexpr int kNameCut = 32;  // characters of a channel name in the channel list
// One below kOpenEnd, so a begin time that is kept still lies before an open end.
constexpr uint64_t kMaxBegin = 2147483646;
constexpr uint64_t kOpenEnd = 2147483647;

// Resolutions handed to the command callback with the commands.
constexpr int kResPlayback = 3;
constexpr int kResCommand = 4;

// The value of key as its own terminated text; false when missing or longer than max.
enum class Value { ok, missing, bad };

Value value_text(const char *text, const char *key, int max, std::string *out) {
    int len = 0;
    const char *v = nubra_avt_url_string_parse(text, key, &len);
    if (!v) return Value::missing;
    // "start_time=&end_time=5" gives length 0 and is bad rather than missing, so callers that
    // tolerate an absent key still refuse an empty one.
    if (len <= 0 || len > max) return Value::bad;
    out->assign(v, static_cast<size_t>(len));
    return Value::ok;
}

// Takes plain decimal digits only, without sign or spaces; an empty text fails at the end because
// the loop never ran. *out is written only after every digit has passed.
bool parse_u64(const std::string &s, uint64_t *out) {
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a digit 5 still
        // fits and gives UINT64_MAX, while a digit 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return !s.empty();
}

// Strips one optional sign and lets parse_u64 do the rest, so "+5" is 5, while "-" alone and "+-5"
// fail.
bool parse_i32(const std::string &s, int *out) {
    const bool neg = !s.empty() && (s[0] == '-' || s[0] == '+');
    uint64_t v = 0;
    if (!parse_u64(neg ? s.substr(1) : s, &v)) return false;
    // s cannot be empty here, as parse_u64 has refused an empty text above.
    if (s[0] == '-') {
        // The negative side reaches one further: "-2147483648" passes and "2147483648" does not.
        // The negation is done in 64 bits because that magnitude does not fit an int.
        if (v > 2147483648ull) return false;
        *out = static_cast<int>(-static_cast<int64_t>(v));
    } else {
        if (v > 2147483647ull) return false;
        *out = static_cast<int>(v);
    }
    return true;
}

// The number behind key: 0, -1 when the key is missing, or the codes of the public parsers.
template <class T>
int parse_number(const char *text, const char *key, int max, bool (*parse)(const std::string &, T *),
                 T *out) {
    if (!text || !key || !out) return EK_ERR_AVT_INIT_PRM_NULL;
    std::string s;
    const Value v = value_text(text, key, max, &s);
    if (v == Value::missing) return -1;
    // Parsing goes into a local, so on any failure *out keeps the default the caller put there.
    T n{};
    if (v == Value::bad || !parse(s, &n)) return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    *out = n;
    return 0;
}

// Reply buffers. The P2P library enciphers a reply in place before sending it, so each is a
// writable heap copy.
void set_reply(data_frame_t *reply, const char *text, size_t size) {
    // Whatever the reply held before is overwritten without being freed, so it must not own a
    // buffer on entry. Size 0 or a failed allocation leaves it in this empty state.
    reply->frame_buf = nullptr;
    reply->frame_size = 0;
    reply->buf_free_fn = nullptr;
    if (size == 0) return;
    auto *buf = static_cast<uint8_t *>(HAL_Malloc(static_cast<uint32_t>(size + 1)));
    if (!buf) {
        Log_e("malloc buffer failed!");
        return;
    }
    std::memcpy(buf, text, size);
    // The terminator is extra room for readers of the text; frame_size does not count it.
    buf[size] = '\0';
    reply->frame_buf = buf;
    reply->frame_size = size;
    reply->buf_free_fn = nubra_avt_free;
}

void set_reply(data_frame_t *reply, const std::string &text) {
    set_reply(reply, text.data(), text.size());
}

void empty_reply(data_frame_t *reply) {
    set_reply(reply, nullptr, 0);
}

std::string decimal(int64_t v) {
    return std::to_string(v);
}

std::string status_text(int result) {
    return "{\"status\":\"" + decimal(result) + "\"}";
}

// The callback's result as the viewer sees it.
int shown(int result) {
    // Negative callback codes are folded into one error for the viewer; zero and positive results
    // pass unchanged.
    return result < 0 ? DEVICE_PROCESS_ERROR : result;
}

// A JSON string holding len bytes of text (cut at a NUL), escaped; bytes that are not UTF-8
// become U+FFFD.
std::string json_string(const char *text, size_t len) {
    // strnlen bounds the read, so a fixed-size field without a terminator can be passed with its
    // size as len. A null text becomes the empty string "".
    std::string raw(text ? text : "", text ? strnlen(text, len) : 0);
    std::string out(utils_json_escaped_len(raw.c_str()) + 1, '\0');
    const int n = utils_json_escape(&out[0], out.size(), raw.c_str());
    // Drops the room reserved for the terminator; a negative result from the escaper yields an
    // empty JSON string, so the reply around it stays well formed.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return "\"" + out + "\"";
}

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
size_t utf8_cut(const char *text, size_t len, size_t max) {
    if (len <= max) return len;
    // text[n] is the first byte left out, and n backs up while that is a continuation byte. With
    // max 32 and a three-byte character at offsets 31 to 33, n goes from 32 to 31 and the whole
    // character is dropped.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

void release(ek_cm_memory_s *m) {
    // Without a free function the buffer is left alone and merely forgotten here. Clearing buf
    // makes a second release of the same struct do nothing.
    if (m->buf_free_fn && m->buf) m->buf_free_fn(m->buf, m->size);
    m->buf = nullptr;
    m->size = 0;
}

// One parsed request as the handlers see it. It borrows params and init, so it must not outlive
// the processing call that built it.
struct Command {
    uint32_t visitor;
    uint32_t channel;
    const char *params;  // the text behind the action value
    ek_avt_init_parm_s *init;

    bool has_cb() const { return init && init->ek_avt_recv_command_cb; }
    // Calls the callback without checking for it, so has_cb() must have been true.
    int call(ek_avt_command_type_e type, int res, void *arg) const {
        return init->ek_avt_recv_command_cb(type, visitor, channel, static_cast<ek_avt_video_res_type_e>(res),
                                            arg);
    }
};

// Refused parameters are answered in the connect_state array form, not as the plain status object
// that a failed callback gives.
void bad_param(data_frame_t *reply) {
    nubra_avt_abnormal_command_process(reply, DONOT_SUPPORT_COMMAND);
}

void day_list(const Command &c, data_frame_t *reply) {
    ek_cm_query_rd_by_day_s q;
    // The zeroed struct supplies the defaults: a time key missing from the request stays 0 for the
    // time parser, and rd_array and free_fn stay null when the callback does not set them.
    std::memset(&q, 0, sizeof q);
    if (nubra_avt_url_parse_time_frag(c.params, &q.time_fragment) != 0) return bad_param(reply);
    const int result = c.has_cb() ? c.call(EK_AVT_COMMAND_PLAYBACK_QUERY_DAY, kResPlayback, &q) : 0;
    if (result < 0) {
        // A negative result wins over any array the callback filled in. Zero or a positive result
        // with entries sends the list, and without entries sends just the status.
        set_reply(reply, status_text(DEVICE_PROCESS_ERROR));
    } else if (q.rd_array && q.rd_array->count > 0) {
        const ek_cm_pb_list_s *list = q.rd_array;
        Log_d("record index size %d", static_cast<int>((list->count + 1) * 128u));
        std::string json = "{\"video_list\":[";
        for (uint32_t i = 0; i < list->count; ++i) {
            const ek_cm_time_fragment_s &f = list->fragments[i];
            if (i) json += ',';
            json += "{\"type\":\"" + decimal(static_cast<int32_t>(f.type)) + "\",\"start_time\":\"" +
                    decimal(static_cast<int32_t>(f.begin_time_s)) + "\",\"end_time\":\"" +
                    decimal(static_cast<int32_t>(f.end_time_s)) + "\"}";
        }
        json += "]}";
        set_reply(reply, json);
    } else {
        set_reply(reply, status_text(result));
    }
    // Runs on every path past the parameter check, errors included, and only after the JSON has
    // been built, because the loop above reads straight from the array.
    if (q.free_fn) q.free_fn(q.rd_array);
}

void month(const Command &c, data_frame_t *reply) {
    int len = 0;
    const char *t = nubra_avt_url_string_parse(c.params, "time", &len);
    // The value must be exactly six digits, year then month: "202407" becomes year 2024 and month
    // 7. The digit check has to come first, since the arithmetic below subtracts '0' blindly.
    bool digits = t && len == 6;
    for (int i = 0; digits && i < len; ++i) digits = t[i] >= '0' && t[i] <= '9';
    if (!digits) {
        Log_e("invalid parameter %.*s and len %d", t ? len : 0, t ? t : "", t ? len : 0);
        return bad_param(reply);
    }
    Log_d("parameter %.*s and length %d", len, t, len);
    ek_cm_query_rd_by_month_s q;
    std::memset(&q, 0, sizeof q);
    for (int i = 0; i < 4; ++i) q.year = q.year * 10 + static_cast<uint32_t>(t[i] - '0');
    q.month = static_cast<uint32_t>((t[4] - '0') * 10 + (t[5] - '0'));
    const int result = c.has_cb() ? c.call(EK_AVT_COMMAND_PLAYBACK_QUERY_MONTH, kResPlayback, &q) : 0;
    if (result == 0)
        set_reply(reply, "{\"video_list\":\"" + decimal(q.day) + "\"}");
    else
        set_reply(reply, status_text(shown(result)));
}

void status_only(const Command &c, ek_avt_command_type_e type, int res, void *arg, data_frame_t *reply) {
    // Without a callback the command counts as done and the viewer gets status 0.
    const int result = c.has_cb() ? c.call(type, res, arg) : 0;
    set_reply(reply, status_text(shown(result)));
}

// Parses the named number behind the action; a missing or malformed one is refused.
template <class T, class Parse>
bool required(const Command &c, const char *key, T *out, Parse parse) {
    // Any nonzero code refuses the command, so here a missing key (-1) is an error, unlike in
    // nubra_avt_url_parse_time_frag, which falls back to a default.
    return parse(c.params, key, out) == 0;
}

void seek(const Command &c, data_frame_t *reply) {
    ek_cm_pb_seek_s a{};
    if (!required(c, "progress", &a.seek_time_ms, nubra_avt_url_uint64_parse)) return bad_param(reply);
    status_only(c, EK_AVT_COMMAND_PLAYBACK_SEEK, kResPlayback, &a, reply);
}

bool speed_value(const Command &c, uint32_t *out) {
    int v = 0;
    // Read as signed so that a negative value is recognised and refused; what remains is 0 to
    // 2147483647 and fits the unsigned field.
    if (!required(c, "speed", &v, nubra_avt_url_int32_parse) || v < 0) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void fast_forward(const Command &c, data_frame_t *reply) {
    ek_cm_pb_ff_s a{};
    if (!speed_value(c, &a.speed)) return bad_param(reply);
    status_only(c, EK_AVT_COMMAND_PLAYBACK_FF, kResPlayback, &a, reply);
}

void speed(const Command &c, data_frame_t *reply) {
    ek_cm_pb_speed_s a{};
    if (!speed_value(c, &a.time_ms)) return bad_param(reply);
    status_only(c, EK_AVT_COMMAND_PLAYBACK_SPEED, kResPlayback, &a, reply);
}

void rewind(const Command &c, data_frame_t *reply) {
    ek_cm_time_fragment_s f{};
    if (nubra_avt_url_parse_time_frag(c.params, &f) != 0) return bad_param(reply);
    // Only the two times are carried over from the parsed fragment; keys left out of the request
    // arrive as 0 and 2147483647.
    ek_cm_pb_rewind_s a{};
    a.begin_time_s = f.begin_time_s;
    a.end_time_s = f.end_time_s;
    status_only(c, EK_AVT_COMMAND_PLAYBACK_REWIND, kResPlayback, &a, reply);
}

std::string connect_state(int status) {
    return "[{\"status\":\"" + decimal(status) + "\",\"appConnectNum\":\"" +
           decimal(nubra_ek_avt_get_app_connect_num()) + "\",\"maxConnectNum\":\"" +
           decimal(nubra_ek_avt_get_max_connect_num()) + "\"}]";
}

void device_state(const Command &c, data_frame_t *reply) {
    ek_avt_req_stream_param_s a;
    std::memset(&a, 0, sizeof a);
    // The resolution used when the type is not "ipc", or when "quality" is missing or not
    // recognised; 1 is also what "high" parses to.
    uint32_t res = 1;
    int len = 0;
    const char *type = nubra_avt_url_string_parse(c.params, "type", &len);
    if (type && nubra_avt_url_name_match(type, len, "voice")) {
        a.request_type = EK_AVT_REQUEST_RECV_STREAM;
    } else {
        a.request_type = EK_AVT_REQUEST_SEND_STREAM;
        if (type && nubra_avt_url_name_match(type, len, "ipc")) {
            int qlen = 0;
            const char *q = nubra_avt_url_string_parse(c.params, "quality", &qlen);
            if (q && nubra_avt_url_parse_quality(q, qlen, &res) != 0) res = 1;
        }
    }
    const int result = c.has_cb() ? c.call(EK_AVT_COMMAND_REQ_STREAM, static_cast<int>(res), &a) : 0;
    // The callback answers through request_result, and its return value matters only when
    // negative. With no callback the zeroed struct reports 0.
    set_reply(reply, connect_state(result < 0 ? DEVICE_PROCESS_ERROR : static_cast<int>(a.request_result)));
}

void channel_list(const Command &c, data_frame_t *reply) {
    const uint32_t max = nubra_ek_sys_get_max_chn_num();
    if (max == 0) {
        Log_e("device is not NVR or Multiple cameras device!");
        return bad_param(reply);
    }
    std::string json = "[";
    // Channels are numbered from 1 to max inclusive. Without a callback the loop never runs and
    // the reply is an empty array.
    for (uint32_t ch = 1; c.has_cb() && ch <= max; ++ch) {
        ek_avt_chn_name_param_s a;
        std::memset(&a, 0, sizeof a);
        Command per = c;
        per.channel = ch;
        const int result = per.call(EK_AVT_COMMAND_CHN_NAME, kResCommand, &a);
        if (result == 0) {
            const char *name = reinterpret_cast<const char *>(a.name.buf);
            const size_t len = name ? strnlen(name, a.name.size) : 0;
            // The opening bracket alone has size 1, so a longer text means an entry is already
            // there and needs a comma.
            if (json.size() > 1) json += ',';
            json += "{\"Channel\":\"" + decimal(ch) + "\",\"Online\":\"" + decimal(a.is_online) +
                    "\",\"DeviceName\":" + json_string(name, utf8_cut(name, len, kNameCut)) + "}";
        }
        // Released on failure too, and before the break, because the callback may have set a
        // buffer even then. The first nonzero result ends the list but keeps the channels
        // collected so far.
        release(&a.name);
        if (result != 0) break;
    }
    json += "]";
    set_reply(reply, json);
}

void progress(const Command &c, data_frame_t *reply) {
    uint64_t position = 0;
    const int result = c.has_cb() ? c.call(EK_AVT_COMMAND_PLAYBACK_PROGRESS, kResPlayback, &position) : 0;
    // Unlike the status replies, this carries both fields even on failure; position is 0 unless
    // the callback wrote it.
    const std::string json =
        "{\"status\":\"" + decimal(shown(result)) + "\",\"progress\":\"" + std::to_string(position) + "\"}";
    Log_d("result:%s", json.c_str());
    set_reply(reply, json);
}

// Strict JSON (what every viewer's parser takes): one value, RFC 8259 numbers, complete
// escapes, no raw control characters, UTF-8, bounded nesting.
class StrictJson {
  public:
    // A recursive-descent checker that only moves p_ forward and builds nothing. After a rule
    // fails p_ is not restored, so an object is good for one document() call.
    StrictJson(const char *text, size_t len) : p_(text), end_(text + len) {}
    bool document() {
        ws();
        if (!value(0)) return false;
        ws();
        // Reaching the end is part of the check: "nullx" or "01" begins with a valid value but
        // leaves a character over and is refused here.
        return p_ == end_;
    }

  private:
    static constexpr int kMaxDepth = 64;
    const char *p_;
    const char *end_;

    // Bytes come back as 0 to 255 and the end as -1, which equals no character, so the rules below
    // need no end check of their own.
    int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
    bool eat(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++p_;
        return true;
    }
    void ws() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++p_;
    }
    bool word(const char *w) {
        const size_t n = std::strlen(w);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool digits() {
        const char *start = p_;
        while (peek() >= '0' && peek() <= '9') ++p_;
        return p_ > start;
    }
    bool number() {
        eat('-');
        // A leading 0 must stand alone, so digits() is tried only when the number does not start
        // with one.
        if (!eat('0') && !digits()) return false;
        if (eat('.') && !digits()) return false;
        if (eat('e') || eat('E')) {
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }
    // One UTF-8 sequence of a lead byte c already taken (no overlongs, surrogates or values
    // above U+10FFFF).
    bool utf8(int c) {
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        // Leads below 0xC2 are stray continuation bytes or overlong two-byte forms; those above
        // 0xF4 would exceed U+10FFFF.
        if (c < 0xC2 || c > 0xF4) return false;
        const int second = peek();
        // These four leads narrow the range of the second byte: E0 and F0 to shut out overlongs,
        // ED surrogates, F4 values past the limit. "ED A0 80" (U+D800) fails as A0 is above 9F.
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second > 0x8F))
            return false;
        for (; more > 0; --more, ++p_)
            if ((peek() & 0xC0) != 0x80) return false;
        return true;
    }
    bool string() {
        if (!eat('"')) return false;
        for (;;) {
            const int c = peek();
            if (c < 0x20) return false;  // the end of the text too
            ++p_;
            if (c == '"') return true;
            if (c == '\\') {
                // A zero byte needs its own test below, because strchr would find the terminator
                // of the escape list and accept it.
                const int e = peek();
                ++p_;
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i, ++p_)
                        if (!std::isxdigit(peek())) return false;
                } else if (!e || !std::strchr("\"\\/bfnrt", e)) {
                    return false;
                }
            } else if (c >= 0x80 && !utf8(c)) {
                return false;
            }
        }
    }
    bool value(int depth) {
        // Bounds the recursion, so deeply nested text cannot exhaust the stack. The outermost
        // value has depth 0 and each container adds one.
        if (depth > kMaxDepth) return false;
        const int c = peek();
        if (c == '"') return string();
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        if (c != '{' && c != '[') return number();
        const char close = c == '{' ? '}' : ']';
        ++p_;
        ws();
        // Empty containers are accepted only here; after a comma the loop demands another value,
        // so "[1,]" is refused.
        if (eat(close)) return true;
        do {
            ws();
            if (c == '{') {
                if (!string()) return false;
                ws();
                if (!eat(':')) return false;
                ws();
            }
            // Members of an object and elements of an array share this step; for an object the key
            // and colon have just been consumed.
            if (!value(depth + 1)) return false;
            ws();
        } while (eat(','));
        return eat(close);
    }
};

// An application's JSON value goes in as it is; anything else would break the reply, so it
// goes in as a string.
std::string json_value(const ek_cm_memory_s &m) {
    // m.buf must not be null, which the caller checks. The text ends at the first NUL or at
    // m.size, whichever comes first.
    const char *text = reinterpret_cast<const char *>(m.buf);
    const size_t len = strnlen(text, m.size);
    if (StrictJson(text, len).document()) return std::string(text, len);
    Log_w("extra_info is no JSON value, sent as text");
    return json_string(text, len);
}

void file_list(const Command &c, data_frame_t *reply) {
    // Two layers of memory come back from the callback: the array, freed through free_fn, and one
    // extra_info buffer per file, freed through release. The buffers hang off the array, so they
    // must go first.
    ek_cm_query_file_list_s q;
    std::memset(&q, 0, sizeof q);
    if (nubra_avt_url_parse_time_frag(c.params, &q.time_fragment) != 0) return bad_param(reply);
    const int result = c.has_cb() ? c.call(EK_AVT_COMMAND_QUERY_FILE_LIST, kResCommand, &q) : 0;
    std::string json;
    if (result < 0) {
        json = status_text(DEVICE_PROCESS_ERROR);
        // The texts are ours to release whether they are used or not.
        for (uint32_t i = 0; q.file_array && i < q.file_array->count; ++i)
            release(&q.file_array->files[i].extra_info);
    } else if (q.file_array && q.file_array->count > 0) {
        ek_cm_file_list_s *list = q.file_array;
        size_t extra = 0;
        for (uint32_t i = 0; i < list->count; ++i) extra += list->files[i].extra_info.size;
        Log_d("file list size %d", static_cast<int>(extra + list->count * 256u + 128u));
        json = "{\"file_list\":[";
        for (uint32_t i = 0; i < list->count; ++i) {
            ek_cm_file_info_s &f = list->files[i];
            if (i) json += ',';
            json += "{\"file_type\":\"" + decimal(f.file_type) +
                    "\",\"file_name\":" + json_string(f.file_name, sizeof f.file_name) + ",\"file_size\":\"" +
                    decimal(f.file_size) + "\",\"start_time\":\"" + decimal(f.begin_time_s) +
                    "\",\"end_time\":\"" + decimal(f.end_time_s) + "\"";
            if (f.extra_info.buf && f.extra_info.size > 0)
                json += ",\"extra_info\":" + json_value(f.extra_info);
            // Done for every file, including those whose extra_info was empty and not sent; json
            // already holds its own copy.
            release(&f.extra_info);
            json += "}";
        }
        json += "]}";
    } else {
        json = status_text(result);
    }
    Log_d("buf:%s", json.c_str());
    set_reply(reply, json);
    // Last, since the entries and their free functions are read from this array until here.
    if (q.free_fn) q.free_fn(q.file_array);
}

using Handler = void (*)(const Command &, data_frame_t *);

// Makes a handler for a command without parameters; the type is a template argument so that the
// result is a plain function pointer that fits the table. playback_command differs only in the
// resolution it passes.
template <ek_avt_command_type_e Type>
void call_command(const Command &c, data_frame_t *reply) {
    status_only(c, Type, kResCommand, nullptr, reply);
}
template <ek_avt_command_type_e Type>
void playback_command(const Command &c, data_frame_t *reply) {
    status_only(c, Type, kResPlayback, nullptr, reply);
}

struct InnerCommand {
    const char *name;
    Handler handler;
};

// Tried in this order; the first name the value matches wins.
constexpr InnerCommand kInner[] = {
    {"get_record_index", day_list},
    {"get_month_record", month},
    {"playback_pause", playback_command<EK_AVT_COMMAND_PLAYBACK_PAUSE>},
    {"playback_resume", playback_command<EK_AVT_COMMAND_PLAYBACK_RESUME>},
    {"playback_seek", seek},
    {"playback_ff", fast_forward},
    {"playback_speed", speed},
    {"playback_rewind", rewind},
    {"get_device_st", device_state},
    {"get_nvr_list", channel_list},
    {"playback_progress", progress},
    {"get_file_list", file_list},
    {"call_answer", call_command<EK_AVT_COMMAND_CALL_ANSWER>},
    {"call_hang_up", call_command<EK_AVT_COMMAND_CALL_HANG_UP>},
    {"call_reject", call_command<EK_AVT_COMMAND_CALL_REJECT>},
    {"call_cancel", call_command<EK_AVT_COMMAND_CALL_CANCEL>},
    {"call_busy", call_command<EK_AVT_COMMAND_CALL_BUSY>},
    {"call_timeout", call_command<EK_AVT_COMMAND_CALL_TIMEOUT>},
};

}  // namespace

extern "C" {

// True when the value is a prefix of name, not just when they are equal. "playback_s" matches
// "playback_seek" and "playback_speed", so the order of the table decides; "playback_seekx"
// matches neither. A length of 0 matches any name.
int nubra_avt_url_name_match(const char *value, int len, const char *name) {
    if (!value || !name || len < 0) return 0;
    const size_t n = static_cast<size_t>(len);
    return n <= std::strlen(name) && std::memcmp(value, name, n) == 0;
}

// Returns a pointer into text, not terminated at the value's end, so it must be used together with
// *len. In "cmd=playback_seek&progress=1500" the key "progress" gives "1500" with length 4. *len
// is written only on success.
const char *nubra_avt_url_string_parse(const char *text, const char *key, int *len) {
    if (!text || !key || !len) return nullptr;
    const char *k = std::strstr(text, key);
    if (!k) {
        Log_w("find key %s failed from %s", key, text);
        return nullptr;
    }
    // The '=' need not follow the key directly. In "cmd=playback_speed&speed=2000" the first
    // "speed" found is the tail of the command name, and the next '=' still leads to 2000.
    const char *eq = std::strchr(k + std::strlen(key), '=');
    if (!eq) {
        Log_w("find key %s value failed from %s", key, text);
        return nullptr;
    }
    const char *value = eq + 1;
    // A key whose '=' ends the text counts as missing, whereas "key=&" returns a value of length
    // 0.
    if (*value == '\0') return nullptr;
    const char *amp = std::strchr(value, '&');
    *len = static_cast<int>(amp ? amp - value : static_cast<ptrdiff_t>(std::strlen(value)));
    return value;
}

int nubra_avt_url_int32_parse(const char *text, const char *key, int *out) {
    return parse_number(text, key, kInt32Digits, parse_i32, out);
}

int nubra_avt_url_uint64_parse(const char *text, const char *key, uint64_t *out) {
    return parse_number(text, key, kUint64Digits, parse_u64, out);
}

int nubra_avt_url_parse_time_frag(const char *text, ek_cm_time_fragment_s *frag) {
    if (!text || !frag) return EK_ERR_AVT_INIT_PRM_NULL;
    uint64_t begin = frag->begin_time_s;
    uint64_t end = frag->end_time_s;
    // -1 means the key is missing and keeps the value frag came in with; only codes below that
    // refuse the request. With a zeroed frag and neither key, the result is 0 to 2147483647.
    if (nubra_avt_url_uint64_parse(text, "start_time", &begin) < -1 ||
        nubra_avt_url_uint64_parse(text, "end_time", &end) < -1)
        return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    if (begin > kMaxBegin) {
        Log_w("invalid begin time %" PRIu64, begin);
        begin = 0;
    }
    if (end == 0) {
        Log_w("invalid end time %" PRIu64, end);
        end = kOpenEnd;
    }
    frag->begin_time_s = begin;
    frag->end_time_s = end;
    return 0;
}

int nubra_avt_url_parse_download_param(const char *text, ek_cm_download_param_s *param) {
    if (!text || !param) return EK_ERR_AVT_INIT_PRM_NULL;
    std::string name;
    // The name is mandatory, while a missing offset keeps the one already in param. Both are
    // parsed before anything is written, so param is unchanged on failure.
    if (value_text(text, "file_name", EK_CM_FILE_NAME_LEN, &name) != Value::ok) {
        Log_e("invalid file_name in %s", text);
        return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    }
    int offset = param->file_offset;
    if (nubra_avt_url_int32_parse(text, "offset", &offset) < -1) return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    // Copies the terminator too, so file_name needs room for EK_CM_FILE_NAME_LEN characters plus
    // one.
    std::memcpy(param->file_name, name.c_str(), name.size() + 1);
    param->file_offset = offset;
    return 0;
}

// The result is the index of the name: "standard" 0, "high" 1, "super" 2. On -1 *res is untouched.
int nubra_avt_url_parse_quality(const char *value, int len, uint32_t *res) {
    if (!value || !res || len < 0) return -1;
    Log_d("quality value:%.*s, len:%d", len, value, len);
    static constexpr const char *kNames[] = {"standard", "high", "super"};
    for (uint32_t i = 0; i < 3; ++i)
        if (nubra_avt_url_name_match(value, len, kNames[i])) {
            *res = i;
            return 0;
        }
    return -1;
}

int nubra_avt_url_parse_request_sei(const char *value, int len) {
    // Length 0 has to be refused here, because the prefix match below would take it for "on". The
    // result is 0 for on, 1 for any other value and -1 for none.
    if (!value || len <= 0) return -1;
    Log_d("sei value: %.*s, len: %d", len, value, len);
    return nubra_avt_url_name_match(value, len, "on") ? 0 : 1;
}

int nubra_avt_inner_command_process(uint32_t visitor, uint32_t channel, const char *action, int len,
                                    data_frame_t *reply, ek_avt_init_parm_s *init) {
    if (!reply) return -1;
    // action is searched as a terminated string and len is only checked for its sign. From here on
    // the function returns 0, and the outcome, errors included, is in the reply.
    if (!action || len < 0 || !init) {
        nubra_avt_abnormal_command_process(reply, DONOT_SUPPORT_COMMAND);
        return 0;
    }
    int cmd_len = 0;
    const char *cmd = nubra_avt_url_string_parse(action, "cmd", &cmd_len);
    if (cmd) {
        // Only the name: the text behind it may carry the viewer's parameters.
        Log_d("command:%.*s, len:%d", cmd_len, cmd, cmd_len);
        // The whole action text serves as params, so the handlers search for their keys from its
        // start, with "cmd" included.
        const Command c{visitor, channel, action, init};
        for (const InnerCommand &ic : kInner)
            if (nubra_avt_url_name_match(cmd, cmd_len, ic.name)) {
                ic.handler(c, reply);
                return 0;
            }
    }
    nubra_avt_abnormal_command_process(reply, ERROR_REQUEST_MESSAGE);
    return 0;
}

int nubra_avt_outer_command_process(uint32_t visitor, uint32_t channel, const char *action, int len,
                                    data_frame_t *reply, ek_avt_init_parm_s *init) {
    if (!reply) return -1;
    if (!action || len < 0 || !init) {
        nubra_avt_abnormal_command_process(reply, DONOT_SUPPORT_COMMAND);
        return 0;
    }
    // Makes the reply valid before the early returns: without a "cmd" value or a callback the
    // caller gets 0 and an empty reply.
    empty_reply(reply);
    int cmd_len = 0;
    const char *cmd = nubra_avt_url_string_parse(action, "cmd", &cmd_len);
    const Command c{visitor, channel, action, init};
    if (!cmd || !c.has_cb()) return 0;
    ek_avt_usr_data_parm_s a;
    std::memset(&a, 0, sizeof a);
    a.src = cmd;
    // Runs to the end of the text rather than to the next '&', so user data may itself contain
    // '&'; cmd_len is not used for it.
    a.src_len = static_cast<uint32_t>(std::strlen(cmd));
    // The user's text itself is not logged: it is the application's and may hold anything.
    Log_d("user command of %u bytes", static_cast<unsigned>(a.src_len));
    c.call(EK_AVT_COMMAND_USR_DATA, kResCommand, &a);
    // Only dst decides the reply; the callback's return value is ignored. The bytes are copied, so
    // dst can be released right after.
    if (a.dst.buf && a.dst.size > 0) set_reply(reply, reinterpret_cast<const char *>(a.dst.buf), a.dst.size);
    release(&a.dst);
    return 0;
}

int nubra_avt_abnormal_command_process(data_frame_t *reply, int code) {
    if (!reply) return -1;
    set_reply(reply, connect_state(code));
    return 0;
}

// Counterpart of the HAL_Malloc in set_reply, in the shape buf_free_fn expects; the size is not
// needed.
void nubra_avt_free(uint8_t *buf, size_t) {
    HAL_Free(buf);
}

}  // extern "C"
