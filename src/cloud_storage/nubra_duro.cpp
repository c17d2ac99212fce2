// Object-storage client. Values handed out by the cloud (host, path, token,
// key id) are checked before anything is built from them, and every text is
// built whole or refused: a signature over a cut text would never match.
#include "nubra_duro.h"

#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>

#include "cloud_storage_settings.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "mbedtls_hash.h"
#include "utils_hmac.h"

namespace {

constexpr uint32_t kDefaultTransferMs = 3000;
constexpr uint32_t kFileReplyMs = 3000;  // the whole PUT waits this long whatever the reply time-out
// The limit applies to url, obj_key and object name together, terminator included, so 255
// characters still pass. send_request tests it before the query text is appended, so an upload id
// does not count towards it.
constexpr size_t kUrlMax = 256;          // url + obj_key + object name
constexpr size_t kHeaderTextMax = 4096;
constexpr size_t kAuthMax = 4095;
constexpr size_t kAnswerBuf = 1024;
constexpr size_t kCopyAnswerBuf = 4096;
// Bounds the XML list of parts. With a 32-character ETag, a part takes 84 characters (85 from part
// 10 on) and the outer element 51, so 23 parts come to 1997 characters and a 24th no longer fits.
constexpr size_t kFinishBodyMax = 2048;
// Longest ETag kept, without its terminator. duro_upload_part_tail passes kEtagMax + 1 as the
// capacity of an etag_list entry instead of taking the field's size, so the entries must hold at
// least 64 bytes.
constexpr size_t kEtagMax = 63;
// Length of the window a signature is made for: signed at second 1000, a request carries
// "1000;4600".
constexpr uint64_t kSignValidSec = 3600;

// Atomic because the setter may run while another thread is uploading. Functions that also log the
// time-out load it once into a local, so the logged value is the one that was used.
std::atomic<uint32_t> g_upload_timeout{kDefaultTransferMs};
std::atomic<uint32_t> g_reply_timeout{kDefaultTransferMs};

const char kHttps[] = "https://";
const char kHttp[] = "http://";

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Terminated within its field.
template <size_t N>
bool terminated(const char (&field)[N]) {
    // memchr stops at the field's size, so a field without a terminator is detected without
    // reading past it. This has to come before any strlen, strchr or std::string made from the
    // field.
    return memchr(field, '\0', N) != nullptr;
}

// Plain range comparisons keep the result independent of the locale, which isalnum would not.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Host name with an optional ":port": labels of letters, digits and '-' joined by '.'.
bool valid_host(const char *h) {
    const char *colon = strchr(h, ':');
    size_t len = colon ? static_cast<size_t>(colon - h) : strlen(h);
    if (len == 0 || h[0] == '.' || h[len - 1] == '.' || h[0] == '-') return false;
    // Only the part before the colon is scanned. Reading h[i + 1] stays in bounds at the last
    // character too, because the colon or the terminator follows it.
    for (size_t i = 0; i < len; ++i) {
        char c = h[i];
        if (!is_alnum(c) && c != '-' && c != '.') return false;
        if (c == '.' && h[i + 1] == '.') return false;
    }
    if (!colon) return true;
    const char *p = colon + 1;
    // At most five digits reach the loop, so port cannot exceed 99999 and cannot overflow before
    // the range test below.
    if (*p == '\0' || strlen(p) > 5) return false;
    long port = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        port = port * 10 + (*p - '0');
    }
    return port > 0 && port <= 65535;
}

// Characters a path segment may hold as they are (no '%': nothing arrives pre-encoded).
bool path_char(char c) {
    // strchr also finds the terminator of its string, so '\0' has to be excluded or it would count
    // as a path character.
    return is_alnum(c) || (c != '\0' && strchr("-._~/!$&'()*+,;=:@", c) != nullptr);
}

// A path that means what it says: path characters only and no "." or ".." segments.
bool valid_path(const char *p) {
    for (const char *s = p; *s; ++s)
        if (!path_char(*s)) return false;
    // Compares whole segments, so "a/../b" is refused while "a..b" passes. Empty segments and an
    // empty path pass as well; callers that need a name test for emptiness themselves.
    for (const char *seg = p; seg;) {
        const char *end = strchr(seg, '/');
        size_t len = end ? static_cast<size_t>(end - seg) : strlen(seg);
        if ((len == 1 && seg[0] == '.') || (len == 2 && seg[0] == '.' && seg[1] == '.')) return false;
        seg = end ? end + 1 : nullptr;
    }
    return true;
}

// Visible ASCII only: nothing that ends a header line or splits a field.
bool visible_text(const char *s, const char *refused = "") {
    // An empty text passes, so callers that need a value test the first character too. The loop
    // ends before the terminator, so strchr is never asked for '\0', which it would find in any
    // refused set.
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x21 || c > 0x7e || strchr(refused, *s)) return false;
    }
    return true;
}

// A header value: printable ASCII and spaces.
bool header_value(const char *s) {
    // Refusing control characters keeps CR and LF out, so a value cannot end its header line and
    // begin another. Unlike visible_text, this lets spaces through.
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

template <size_t N>
bool meta_value(const char (&field)[N]) {
    // The order matters: header_value walks to the terminator, so the field must be known to have
    // one.
    return terminated(field) && header_value(field);
}

const char *host_of(const char *url) {
    // Needs a url that contains "://", since a null from strstr would be offset by 3. Callers run
    // duro_check_params or the test in host_or_empty first.
    return strstr(url, "://") + 3;
}

// The Host value of a request; checked later with the rest of the parameters.
const char *host_or_empty(const nubra_duro_params *p) {
    // Header tables are filled before send_request validates the parameters, so null or malformed
    // ones must be tolerated here. The empty host is not sent: a url without "://" fails
    // duro_check_params.
    return p && terminated(p->url) && strstr(p->url, "://") ? host_of(p->url) : "";
}

std::string lower(const char *s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string encode(const char *v) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // A null value gives an empty text, which is how a parameter without value is signed. Example:
    // "a/b c" becomes "a%2Fb%20c". The unsigned cast keeps c >> 4 within 0 to 15 for bytes above
    // 0x7f.
    for (; v && *v; ++v) {
        unsigned char c = static_cast<unsigned char>(*v);
        if (is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += "%20";
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// "a;b;c" of the lowercased names and "a=v&b=v" of names and encoded values.
void name_lists(const kvp *items, int count, std::string *list, std::string *text) {
    // Keeps the order of the items and does not sort. The tables in this file are written in
    // ascending order of the lowercased names, and a new entry should keep to that. Example:
    // partNumber=2 and uploadId=x give "partnumber;uploadid" and "partnumber=2&uploadid=x".
    for (int i = 0; i < count; ++i) {
        std::string name = lower(items[i].key);
        if (i) {
            *list += ';';
            *text += '&';
        }
        *list += name;
        *text += name + "=" + encode(items[i].val);
    }
}

std::string hex_sha1(const std::string &s) {
    unsigned char raw[dc_hash::Sha1::kSize];
    dc_hash::Sha1 h;
    h.update(s.data(), s.size());
    h.finish(raw);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// 40 lowercase hex digits, or empty when the key cannot be used.
std::string hmac_sha1(const std::string &key, const std::string &msg) {
    // The empty string is the failure signal, and duro_calc_auth relies on it to refuse a secret
    // key it cannot sign with. The zero-filled buffer of 40 digits and a terminator makes the
    // length test below meaningful even if nothing was written.
    if (key.empty() || key.size() > UTILS_HMAC_KEY_MAX_LEN) return std::string();
    char out[41] = {0};
    utils_hmac_sha1(msg.data(), static_cast<int>(msg.size()), out, key.data(), static_cast<int>(key.size()));
    return strlen(out) == 40 ? std::string(out) : std::string();
}

// Close the connection and forget everything of it, so the next request starts afresh.
void close_and_clear(HTTPClient *c) {
    // Close comes first because memset erases the handle it needs. Afterwards the zero handle
    // makes write_all answer NUBRA_ERR_HTTP_CLOSED until a new head has been sent.
    nubra_http_client_close(c);
    memset(c, 0, sizeof(*c));
}

// Writes all of len bytes on the open connection.
int write_all(HTTPClient *c, const char *data, size_t len, uint32_t timeout_ms) {
    if (c->network_stack.handle == 0 || !c->network_stack.write) return NUBRA_ERR_HTTP_CLOSED;
    size_t written = 0;
    int rc =
        c->network_stack.write(&c->network_stack, reinterpret_cast<unsigned char *>(const_cast<char *>(data)),
                               len, timeout_ms, &written);
    if (rc != 0) return rc;
    // The stack can report success and still write less than asked. Nothing written counts as a
    // closed connection, a part of it (3 of 5 bytes, say) as a connection error; either way the
    // caller must not go on with the body.
    if (written != len) return written == 0 ? NUBRA_ERR_HTTP_CLOSED : NUBRA_ERR_HTTP_CONN;
    return 0;
}

// Initialised by position, so the order of the members matters: {HTTP_PUT, "put", headers, 4}
// leaves the request without parameters or query. It only borrows its pointers; the arrays and
// strings behind them must live until send_request returns.
struct Request {
    HttpMethod method;
    const char *sign_method;  // "put", "post" or "delete"
    const kvp *headers;
    int header_count;
    const kvp *params = nullptr;
    int param_count = 0;
    bool query = false;  // the encoded parameter text goes into the URL
    // Written into the URL instead of that text: a parameter without value is signed as
    // "name=" but asked for as the bare name.
    const char *query_text = nullptr;
};

// Checks, signs and sends the head of a request (and data's body when it has one).
// 0, NUBRA_ERR_INVAL, or NUBRA_ERR_HTTP_CONN after "Failed to connect http %d".
int send_request(HTTPClient *c, const nubra_duro_params *p, const char *name, const Request &r,
                 HTTPClientData *data) {
    // Each request passes this check before a string is built from the fields, which also proves
    // that they are terminated. Callers can therefore hand over a table made from unchecked
    // parameters.
    if (duro_check_params(p) != 0) return NUBRA_ERR_INVAL;
    if (!name || !*name || !valid_path(name)) {
        Log_e("object name refused");
        return NUBRA_ERR_INVAL;
    }
    std::string url = std::string(p->url) + p->obj_key + name;
    if (url.size() >= kUrlMax) {
        Log_e("object url longer than %d", static_cast<int>(kUrlMax - 1));
        return NUBRA_ERR_INVAL;
    }
    // With a query the same parameters are both signed and written into the URL. They are listed
    // twice, here and inside duro_calc_auth, from the same array, so the two texts agree.
    if (r.query) {
        std::string list, text;
        name_lists(r.params, r.param_count, &list, &text);
        url += "?" + (r.query_text ? std::string(r.query_text) : text);
    }
    char auth[kAuthMax + 1];
    int rc = duro_calc_auth(p, r.sign_method, name, r.params, r.param_count, r.headers, r.header_count,
                            nubra_ek_tm_get_current_time_sec(), auth, sizeof(auth));
    if (rc != 0) return rc;
    std::string head;
    for (int i = 0; i < r.header_count; ++i) {
        // Host is left out of the text but stays in the signed list, so the value in the table has
        // to equal the one taken from the URL. That is why it comes from host_of.
        if (strcasecmp(r.headers[i].key, "Host") == 0) continue;  // the HTTP client writes it from the URL
        head += std::string(r.headers[i].key) + ": " + (r.headers[i].val ? r.headers[i].val : "") + "\r\n";
    }
    head += std::string(auth) + "\r\n";
    if (head.size() >= kHeaderTextMax) {
        Log_e("request header text longer than %d", static_cast<int>(kHeaderTextMax - 1));
        return NUBRA_ERR_INVAL;
    }
    const bool tls = starts_with(p->url, kHttps);
    c->header = head.c_str();
    // The scheme decides both the port constant and whether a root certificate is handed over;
    // plain http gets none.
    rc = nubra_http_client_common(c, url.c_str(), tls ? HTTPS_PORT : HTTP_PORT,
                                  tls ? duro_https_ca_get() : nullptr, r.method, data);
    // The client outlives this call while head does not, so the borrowed pointer must be dropped
    // before head is wiped and freed.
    c->header = nullptr;
    memset(&head[0], 0, head.size());  // it carries the token
    if (rc != 0) {
        Log_e("Failed to connect http %d", rc);
        // Connection errors are folded into one code, distinct from NUBRA_ERR_INVAL. Callers that
        // keep a connection open rely on this: after NUBRA_ERR_INVAL nothing was sent and the
        // connection is left alone, after this code they clear it.
        return NUBRA_ERR_HTTP_CONN;
    }
    return 0;
}

// The answer of the request just sent, head and body, into buf.
int read_answer(HTTPClient *c, char *buf, size_t cap, uint32_t timeout_ms) {
    HTTPClientData d{};
    d.response_buf = buf;
    d.response_buf_len = static_cast<int>(cap);
    return nubra_http_recv_duro_response(c, timeout_ms, &d);
}

// A one-shot request on its own client: sent, answered into buf, closed.
// 0, the sending error, or NUBRA_ERR_HTTP_CONN after "Failed to recv response %d".
int one_shot(const nubra_duro_params *p, const char *name, const Request &r, HTTPClientData *d, char *buf,
             size_t cap, uint32_t reply_ms) {
    HTTPClient client{};
    int rc = send_request(&client, p, name, r, d);
    if (rc == 0) {
        rc = read_answer(&client, buf, cap, reply_ms);
        if (rc != 0) {
            Log_e("Failed to recv response %d", rc);
            rc = NUBRA_ERR_HTTP_CONN;
        }
    }
    // Runs after a refused or failed request too; the client was zero-initialised, and rc keeps
    // the earlier result.
    nubra_http_client_close(&client);
    return rc;
}

// Text of the first <tag>..</tag> into out; false when absent or too long for it.
bool xml_text(const char *doc, const char *tag, char *out, size_t cap) {
    // Matches the bare tag only, so an element written with attributes is not found. Nothing is
    // written to out on failure, so callers clear it beforehand if they read it regardless.
    std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    const char *s = strstr(doc, open.c_str());
    if (!s) return false;
    s += open.size();
    const char *e = strstr(s, close.c_str());
    if (!e || static_cast<size_t>(e - s) >= cap) return false;
    memcpy(out, s, static_cast<size_t>(e - s));
    out[e - s] = '\0';
    return true;
}

// The quoted value of the ETag header of an answer head, its case kept.
bool find_etag(const char *answer, char *out, size_t cap) {
    const char *end = strstr(answer, "\r\n\r\n");
    // Starting at the first CRLF skips the status line, and stopping at the blank line keeps the
    // body out of the search. Without a blank line the whole text is searched.
    for (const char *line = strstr(answer, "\r\n"); line && (!end || line < end);
         line = strstr(line + 2, "\r\n")) {
        const char *s = line + 2;
        if (strncasecmp(s, "etag:", 5) != 0) continue;
        s += 5;
        while (*s == ' ' || *s == '\t') ++s;
        // Only a quoted value is taken, so a weak tag such as W/"abc" gives false. The closing
        // quote must be on the same line, and an empty value or one that does not fit is refused
        // as a whole.
        if (*s != '"') return false;
        const char *q = strchr(++s, '"');
        const char *eol = strstr(s, "\r\n");
        if (!q || (eol && eol < q) || static_cast<size_t>(q - s) >= cap || q == s) return false;
        memcpy(out, s, static_cast<size_t>(q - s));
        out[q - s] = '\0';
        return true;
    }
    return false;
}

// The ETag of a copy's result document, without the quotes around it (written as they are
// or as the entity &quot;).
bool copy_result_etag(const char *doc, char *out, size_t cap) {
    // Larger than the ETag limit to leave room for the quoting: 63 characters between two &quot;
    // entities take 75.
    char raw[128];
    if (!xml_text(doc, "ETag", raw, sizeof(raw))) return false;
    std::string v = raw;
    for (const char *q : {"&quot;", "\""}) {
        const size_t n = strlen(q);
        // The size test stops a lone quote from serving as both the opening and the closing one.
        // Example: &quot;abc&quot; has 15 characters, so 3 are kept from offset 6.
        if (v.size() >= 2 * n && v.compare(0, n, q) == 0 && v.compare(v.size() - n, n, q) == 0)
            v = v.substr(n, v.size() - 2 * n);
    }
    if (v.empty() || v.size() >= cap) return false;
    memcpy(out, v.c_str(), v.size() + 1);
    return true;
}

bool part_number_ok(int n) {
    // Parts count from 1 while etag_list counts from 0, so users of a checked number index with n
    // - 1.
    return n >= 1 && n <= DURO_MULTIPART_MAX;
}

}  // namespace

extern "C" {

// Returns the length without the terminator, or -1 with out untouched when the text does not fit.
// A null input gives an empty text and 0.
int duro_encode_value(const char *in, char *out, size_t cap) {
    if (!out || cap == 0) return -1;
    std::string e = encode(in);
    if (e.size() >= cap) return -1;
    memcpy(out, e.c_str(), e.size() + 1);
    return static_cast<int>(e.size());
}

// Signs in two steps: the secret key over the time window gives a derived key, and that key over
// the digest of the request gives the signature. The fields of p must be terminated; send_request
// has duro_check_params confirm this before calling, and other callers need to do the same.
int duro_calc_auth(const nubra_duro_params *p, const char *method, const char *file_name,
                   const kvp *url_params, int url_param_count, const kvp *headers, int header_count,
                   uint64_t now_sec, char *out, size_t cap) {
    if (!p || !method || !file_name || !out || (url_param_count > 0 && !url_params) ||
        (header_count > 0 && !headers))
        return NUBRA_ERR_INVAL;
    char key_time[48];
    HAL_Snprintf(key_time, sizeof(key_time), "%lu;%lu", static_cast<unsigned long>(now_sec),
                 static_cast<unsigned long>(now_sec + kSignValidSec));
    std::string sign_key = hmac_sha1(p->secret_key, key_time);
    if (sign_key.empty()) {
        // Only the length of the key goes to the log. strnlen bounds the count by the field.
        Log_e("secret key of %d bytes cannot sign",
              static_cast<int>(strnlen(p->secret_key, sizeof(p->secret_key))));
        return NUBRA_ERR_INVAL;
    }
    std::string param_list, param_text, header_list, header_text;
    name_lists(url_params, url_param_count, &param_list, &param_text);
    name_lists(headers, header_count, &header_list, &header_text);
    // Four lines: method, path without host, parameters, headers. A request without parameters
    // keeps its empty third line. Values are encoded here but sent raw in the header, so a host
    // "h:80" is signed as "h%3A80".
    std::string http_string =
        lower(method) + "\n" + p->obj_key + file_name + "\n" + param_text + "\n" + header_text + "\n";
    std::string to_sign = std::string("sha1\n") + key_time + "\n" + hex_sha1(http_string) + "\n";
    std::string signature = hmac_sha1(sign_key, to_sign);
    // The same window serves as sign time and key time. The two lists name what was signed, in the
    // order it was signed, so the receiving side can rebuild the same text.
    std::string line = std::string("Authorization: n-sign-algorithm=sha1&n-ak=") + p->secret_id +
                       "&n-sign-time=" + key_time + "&n-key-time=" + key_time +
                       "&n-header-list=" + header_list + "&n-url-param-list=" + param_list +
                       "&n-signature=" + signature;
    if (line.size() > kAuthMax || line.size() >= cap) {
        Log_e("authorization header longer than %d", static_cast<int>(kAuthMax));
        return NUBRA_ERR_INVAL;
    }
    memcpy(out, line.c_str(), line.size() + 1);
    return 0;
}

int duro_check_params(const nubra_duro_params *p) {
    POINTER_SANITY_CHECK(p, NUBRA_ERR_INVAL);
    // Comes first because the checks below walk the fields up to their terminator.
    if (!terminated(p->secret_id) || !terminated(p->secret_key) || !terminated(p->token) ||
        !terminated(p->obj_key) || !terminated(p->url)) {
        Log_e("object-storage parameters not terminated");
        return NUBRA_ERR_INVAL;
    }
    const bool tls = starts_with(p->url, kHttps);
    if (!tls && !starts_with(p->url, kHttp)) {
        Log_e("duro url should begin with http:// or https://!");
        return NUBRA_ERR_INVAL;
    }
    if (!tls && !CS_SET_DURO_ALLOW_HTTP) {
        Log_e("duro url refused: the credentials go over https only");
        return NUBRA_ERR_INVAL;
    }
    // Everything after the scheme has to be host and optional port, so even a trailing slash is
    // refused. The path comes from obj_key alone.
    if (!valid_host(host_of(p->url))) {
        Log_e("duro url host refused");
        return NUBRA_ERR_INVAL;
    }
    // obj_key is appended directly to the host, so without its leading slash it would become part
    // of the host name.
    if (p->obj_key[0] != '/' || !valid_path(p->obj_key)) {
        Log_e("storage path refused");
        return NUBRA_ERR_INVAL;
    }
    if (!p->token[0] || !visible_text(p->token)) {
        Log_e("security token refused");
        return NUBRA_ERR_INVAL;
    }
    // '&' separates the fields of the Authorization line, so an id holding one would split into a
    // further field.
    if (!p->secret_id[0] || !visible_text(p->secret_id, "&")) {
        Log_e("secret id refused");
        return NUBRA_ERR_INVAL;
    }
    if (!p->secret_key[0]) {
        Log_e("secret key empty");
        return NUBRA_ERR_INVAL;
    }
    return 0;
}

int duro_fill_host(const char *tmpl, const char *bucket, const char *region, char *out, size_t cap) {
    if (!tmpl || !bucket || !region || !out || cap == 0) return NUBRA_ERR_INVAL;
    // valid_host accepts an optional port, hence the extra test for a colon: a port in the bucket
    // or region would end up in the middle of the host.
    for (const char *label : {bucket, region}) {
        if (!*label || !valid_host(label) || strchr(label, ':')) {
            Log_e("bucket or region refused");
            return NUBRA_ERR_INVAL;
        }
    }
    std::string r;
    int filled = 0;
    for (const char *s = tmpl; *s; ++s) {
        if (*s != '%') {
            r += *s;
            continue;
        }
        // The template is expanded by hand and never used as a format string, so any '%' other
        // than two "%s" is refused. The first takes the bucket and the second the region:
        // "%s.store.%s" with b1 and r1 gives "b1.store.r1".
        if (s[1] != 's' || filled == 2) {
            Log_e("object-storage host template refused");
            return NUBRA_ERR_INVAL;
        }
        r += filled++ == 0 ? bucket : region;
        ++s;
    }
    if (filled != 2) {
        Log_e("object-storage host template refused");
        return NUBRA_ERR_INVAL;
    }
    if (r.size() >= cap) return NUBRA_ERR_INVAL;
    memcpy(out, r.c_str(), r.size() + 1);
    return 0;
}

// Tests a template before bucket and region are known by putting "b" in each place and checking
// the resulting host. "%s.a.%s" becomes "b.a.b" and passes; "-%s.%s" becomes "-b.b" and fails. A
// template with a scheme fails as well, since what follows its colon is no port.
int duro_host_template_ok(const char *host_tmpl) {
    if (host_tmpl == nullptr) return NUBRA_ERR_INVAL;
    std::string host;
    int filled = 0;
    for (const char *s = host_tmpl; *s; ++s) {
        if (*s != '%') {
            host += *s;
            continue;
        }
        if (s[1] != 's' || filled == 2) return NUBRA_ERR_INVAL;
        host += "b";
        ++filled;
        ++s;
    }
    return filled == 2 && valid_host(host.c_str()) ? 0 : NUBRA_ERR_INVAL;
}

void nubra_set_duro_transfer_time(uint32_t upload_timeout_ms, uint32_t reply_timeout_ms) {
    // One zero resets both values: 5000 and 0 give 3000 and 3000.
    if (upload_timeout_ms == 0 || reply_timeout_ms == 0)
        upload_timeout_ms = reply_timeout_ms = kDefaultTransferMs;
    g_upload_timeout = upload_timeout_ms;
    g_reply_timeout = reply_timeout_ms;
}

const char *duro_https_ca_get(void) {
    return CS_SET_DURO_ROOT_CA_PEM;
}

// Sends the head only. The caller then passes exactly len bytes through duro_upload_slice and
// finishes with duro_upload_end. The client must be zeroed or previously used, because whatever
// connection it holds is closed first.
int duro_upload_head(HTTPClient *client, const nubra_duro_params *params, const char *file_name, int len) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    if (len < 0) return NUBRA_ERR_INVAL;
    close_and_clear(client);
    char length[16];
    HAL_Snprintf(length, sizeof(length), "%d", len);
    const char *host = host_or_empty(params);
    const kvp headers[] = {{"Content-Length", length},
                           {"Content-Type", "image/jpeg"},
                           {"Host", host},
                           {"x-duro-security-token", params ? params->token : nullptr}};
    HTTPClientData d{};
    return send_request(client, params, file_name, Request{HTTP_PUT, "put", headers, 4}, &d);
}

int duro_upload_slice(HTTPClient *client, const char *data, int len) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(data, NUBRA_ERR_INVAL);
    HTTPClientData d{};
    // Goes out without framing of its own, so the slices together must match the Content-Length
    // announced by duro_upload_head.
    d.post_buf = data;
    d.post_buf_len = len;
    return nubra_http_send_data(client, HTTP_PUT, g_upload_timeout, &d);
}

int duro_upload_end(HTTPClient *client) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    char buf[kAnswerBuf];
    const uint32_t timeout = g_reply_timeout;
    int rc = read_answer(client, buf, sizeof(buf), timeout);
    // Closed on success too, so an upload with a fixed length uses its connection once, unlike the
    // chunked one.
    nubra_http_client_close(client);
    if (rc != 0) {
        Log_e("Failed to recv response, timeout %d, return %d", static_cast<int>(timeout), rc);
        return NUBRA_ERR_HTTP_CONN;
    }
    return 0;
}

// Does not close the client first, and duro_upload_end_chunked leaves it open after success, so
// one client can carry several uploads in a row.
int duro_upload_head_chunked(HTTPClient *client, const nubra_duro_params *params, const char *file_name) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    const char *host = host_or_empty(params);
    const kvp headers[] = {{"Content-Type", "video/mpg"},
                           {"Host", host},
                           {"Transfer-Encoding", "chunked"},
                           {"x-duro-security-token", params ? params->token : nullptr}};
    HTTPClientData d{};
    int rc = send_request(client, params, file_name, Request{HTTP_PUT, "put", headers, 4}, &d);
    if (rc == NUBRA_ERR_HTTP_CONN) close_and_clear(client);
    return rc;
}

int duro_upload_slice_chunked(HTTPClient *client, const char *data, int len) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    if (len <= 0 || !data) return NUBRA_ERR_INVAL;  // a zero-length chunk would end the body
    const uint32_t timeout = g_upload_timeout;
    char size_line[16];
    // A chunk is its length in hex, CRLF, the data, CRLF; 4096 bytes start with "1000". Eight
    // digits, CRLF and the terminator need 11 of the 16 bytes.
    int n = HAL_Snprintf(size_line, sizeof(size_line), "%x\r\n", static_cast<unsigned>(len));
    int rc = write_all(client, size_line, static_cast<size_t>(n), timeout);
    const char *what = "upload chunked head error, timeout %d, return %d";
    if (rc == 0) {
        rc = write_all(client, data, static_cast<size_t>(len), timeout);
        what = "upload chunked data error, timeout %d, return %d";
    }
    if (rc == 0) {
        rc = write_all(client, "\r\n", 2, timeout);
        what = "upload chunked end error, timeout %d, return %d";
    }
    if (rc != 0) {
        Log_e(what, static_cast<int>(timeout), rc);
        // A chunk that broke off leaves the body without valid framing, so the connection cannot
        // be continued. Once cleared, further slices fail with NUBRA_ERR_HTTP_CLOSED until a new
        // head is sent.
        close_and_clear(client);
    }
    return rc;
}

int duro_upload_end_chunked(HTTPClient *client) {
    return duro_upload_end_chunked_etag(client, nullptr, 0);
}

int duro_upload_end_chunked_etag(HTTPClient *client, char *etag, size_t cap) {
    // Cleared before anything can fail, so the caller finds an empty ETag on each error path.
    if (etag && cap) etag[0] = '\0';
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    const uint32_t up = g_upload_timeout, reply = g_reply_timeout;
    // The zero-length chunk and the blank line end the body; the storage can only answer after
    // them.
    int rc = write_all(client, "0\r\n\r\n", 5, up);
    if (rc != 0) {
        Log_e("upload chunked end error, timeout %d, return %d", static_cast<int>(up), rc);
        close_and_clear(client);
        return rc;
    }
    char buf[kAnswerBuf];
    rc = read_answer(client, buf, sizeof(buf), reply);
    if (rc != 0) {
        Log_e("Failed to recv response, timeout %d, return %d", static_cast<int>(reply), rc);
        close_and_clear(client);
        return NUBRA_ERR_HTTP_CONN;
    }
    // A missing ETag is no failure, as the upload itself was answered. The caller gets an empty
    // text, and duro_copy_checked skips its comparison for that.
    if (etag && cap && !find_etag(buf, etag, cap)) etag[0] = '\0';
    return 0;
}

// For data held whole in memory: it uses a client of its own, so a chunked upload open elsewhere
// is not disturbed. Empty data is refused.
int duro_upload_file(const nubra_duro_params *params, const char *file_name, const char *data, int len) {
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(file_name, NUBRA_ERR_INVAL);
    if (!data || len <= 0) {
        Log_e("Invalid file argument");
        return NUBRA_ERR_INVAL;
    }
    const char *host = host_or_empty(params);
    const kvp headers[] = {
        {"Content-Type", "image/jpeg"}, {"Host", host}, {"x-duro-security-token", params->token}};
    HTTPClientData d{};
    d.post_buf = data;
    d.post_buf_len = len;
    char buf[kAnswerBuf];
    int rc =
        one_shot(params, file_name, Request{HTTP_PUT, "put", headers, 3}, &d, buf, sizeof(buf), kFileReplyMs);
    if (rc == 0) Log_d("send file(%s) to duro success", file_name);
    return rc;
}

int duro_copy(HTTPClient *client, const nubra_duro_params *params, const duro_meta_info *meta_info,
              const char *dst, const char *src) {
    return duro_copy_checked(client, params, meta_info, dst, src, nullptr);
}

// Null arguments give 1, refused values NUBRA_ERR_INVAL with the connection untouched, and
// transport errors NUBRA_ERR_HTTP_CONN with the client cleared. An answer without a usable result,
// or with another ETag, leaves the connection open.
int duro_copy_checked(HTTPClient *client, const nubra_duro_params *params, const duro_meta_info *meta_info,
                      const char *dst, const char *src, const char *src_etag) {
    if (!client || !params || !meta_info || !dst || !src) {
        Log_e("param error, meta_info = %p, dst = %p, src = %p", static_cast<const void *>(meta_info),
              static_cast<const void *>(dst), static_cast<const void *>(src));
        return 1;
    }
    // send_request checks again, but host_of and the source text below already need a valid url
    // and obj_key.
    if (duro_check_params(params) != 0) return NUBRA_ERR_INVAL;
    if (!*src || !valid_path(src)) {
        Log_e("copy source refused");
        return NUBRA_ERR_INVAL;
    }
    const duro_meta_info &m = *meta_info;
    const bool meta_ok = meta_value(m.x_duro_meta_bizid) && meta_value(m.x_duro_meta_duration) &&
                         meta_value(m.x_duro_meta_ext_x_map) && meta_value(m.x_duro_meta_seq) &&
                         meta_value(m.x_duro_meta_shiftduration) && meta_value(m.x_duro_meta_streamname) &&
                         meta_value(m.x_duro_meta_type);
    if (!meta_ok) {
        Log_e("copy metadata refused");
        return NUBRA_ERR_INVAL;
    }
    const char *host = host_of(params->url);
    // Host and path without a scheme. The source lies under the same obj_key as the destination,
    // and the string must live until the request is sent because the table only points to it.
    std::string source = std::string(host) + params->obj_key + src;
    // Exactly filled when the ext-x-map value is present, so another header needs a larger array.
    // The entries are in ascending order of name, and name_lists signs them in this order.
    kvp headers[12];
    int n = 0;
    headers[n++] = {"Content-Type", "video/mpg"};
    headers[n++] = {"Host", host};
    headers[n++] = {"x-duro-copy-source", source.c_str()};
    headers[n++] = {"x-duro-meta-bizid", m.x_duro_meta_bizid};
    headers[n++] = {"x-duro-meta-duration", m.x_duro_meta_duration};
    // An empty value drops the header altogether, from the signature as well as from the request,
    // leaving 11 entries.
    if (m.x_duro_meta_ext_x_map[0]) headers[n++] = {"x-duro-meta-ext-x-map", m.x_duro_meta_ext_x_map};
    headers[n++] = {"x-duro-meta-seq", m.x_duro_meta_seq};
    headers[n++] = {"x-duro-meta-shiftduration", m.x_duro_meta_shiftduration};
    headers[n++] = {"x-duro-meta-streamname", m.x_duro_meta_streamname};
    headers[n++] = {"x-duro-meta-type", m.x_duro_meta_type};
    headers[n++] = {"x-duro-metadata-directive", "Replaced"};
    headers[n++] = {"x-duro-security-token", params->token};
    HTTPClientData d{};
    int rc = send_request(client, params, dst, Request{HTTP_PUT, "put", headers, n}, &d);
    if (rc == NUBRA_ERR_INVAL) return rc;
    if (rc != 0) {
        close_and_clear(client);
        return NUBRA_ERR_HTTP_CONN;
    }
    // A copy's answer carries the storage's own headers and its result document.
    char buf[kCopyAnswerBuf];
    const uint32_t timeout = g_reply_timeout;
    rc = read_answer(client, buf, sizeof(buf), timeout);
    if (rc != 0) {
        Log_e("Failed to recv response time %d, return %d", static_cast<int>(timeout), rc);
        close_and_clear(client);
        return NUBRA_ERR_HTTP_CONN;
    }
    rc = duro_parse_copy_answer(buf);
    if (rc != 0) {
        // The connection stays usable: the answer was read whole.
        Log_e("copy to %s answered without its result, not stored", dst);
        Log_d("copy answer:\n%s", buf);
        return rc;
    }
    char copied[kEtagMax + 1];
    const char *body = strstr(buf, "\r\n\r\n");
    // Compared only when the caller has an ETag and the answer carries one; if either is missing
    // the copy counts as good. The storage has already made the copy at this point, so the
    // separate code tells the caller that dst exists with other content.
    if (src_etag && *src_etag && body && copy_result_etag(body, copied, sizeof(copied)) &&
        strcasecmp(copied, src_etag) != 0) {
        Log_e("copy to %s is of another object than the one uploaded as %s (ETag %s, not %s)", dst, src,
              copied, src_etag);
        return DURO_COPY_OTHER_SOURCE;
    }
    return 0;
}

int duro_parse_copy_answer(const char *answer) {
    if (answer == nullptr) return NUBRA_ERR_HTTP;
    const char *body = strstr(answer, "\r\n\r\n");
    if (body == nullptr) return NUBRA_ERR_HTTP;
    body += 4;
    // A storage may answer 200 and report the failure in the body (an error found while the
    // copy ran); an empty body from it or from something in between stored nothing either.
    if (strstr(body, "<Error>") != nullptr || strstr(body, "<Error ") != nullptr) return NUBRA_ERR_HTTP;
    // The tag is matched without its '>' because the element may carry attributes such as a
    // namespace.
    return strstr(body, "<CopyObjectResult") != nullptr ? 0 : NUBRA_ERR_HTTP;
}

int duro_delete(const nubra_duro_params *params, const char *file_name) {
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    const char *host = host_or_empty(params);
    // Temporary credentials are refused without their token, on a delete too.
    const kvp headers[] = {{"Host", host}, {"x-duro-security-token", params->token}};
    HTTPClientData d{};
    char buf[kAnswerBuf];
    return one_shot(params, file_name, Request{HTTP_DELETE, "delete", headers, 2}, &d, buf, sizeof(buf),
                    g_reply_timeout);
}

// First step of a multipart upload: it yields the upload id. Each part then goes through
// duro_upload_part_head, its data and duro_upload_part_tail, and duro_upload_part_finish joins
// them.
int duro_upload_part_init(const nubra_duro_params *params, multipart_info *info, const char *file_name) {
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(info, NUBRA_ERR_INVAL);
    const char *host = host_or_empty(params);
    const kvp headers[] = {{"Host", host}, {"x-duro-security-token", params->token}};
    const kvp query[] = {{"uploads", nullptr}};
    HTTPClientData d{};
    char buf[kAnswerBuf];
    int rc = one_shot(params, file_name, Request{HTTP_POST, "post", headers, 2, query, 1, true, "uploads"},
                      &d, buf, sizeof(buf), g_reply_timeout);
    if (rc != 0) return rc;
    return duro_parse_upload_init(buf, info);
}

int duro_parse_upload_init(const char *answer, multipart_info *info) {
    POINTER_SANITY_CHECK(answer, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(info, NUBRA_ERR_INVAL);
    // Also drops the ETags collected so far, so info must not be reused while another upload still
    // needs it. Bucket and Key may be absent and then stay empty; only the upload id is required.
    memset(info, 0, sizeof(*info));
    xml_text(answer, "Bucket", info->bucket, sizeof(info->bucket));
    xml_text(answer, "Key", info->key, sizeof(info->key));
    if (!xml_text(answer, "UploadId", info->upload_id, sizeof(info->upload_id)) || !info->upload_id[0]) {
        Log_e("can not get UploadId");
        return 1;
    }
    return 0;
}

int duro_upload_part_head(HTTPClient *client, const nubra_duro_params *params, const multipart_info *info,
                          const char *file_name, int part_number, int len) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(info, NUBRA_ERR_INVAL);
    if (!part_number_ok(part_number) || len < 0 || !terminated(info->upload_id)) return NUBRA_ERR_INVAL;
    // Each part gets a fresh connection, matching duro_upload_part_tail, which closes it after the
    // answer. The checks above come first, so a refused call leaves the client as it was.
    close_and_clear(client);
    char length[16], number[8];
    HAL_Snprintf(length, sizeof(length), "%d", len);
    HAL_Snprintf(number, sizeof(number), "%d", part_number);
    const char *host = host_or_empty(params);
    const kvp headers[] = {
        {"Content-Length", length}, {"Host", host}, {"x-duro-security-token", params->token}};
    const kvp query[] = {{"partNumber", number}, {"uploadId", info->upload_id}};
    HTTPClientData d{};
    return send_request(client, params, file_name, Request{HTTP_PUT, "put", headers, 3, query, 2, true}, &d);
}

int duro_upload_part_tail(HTTPClient *client, const nubra_duro_params *params, multipart_info *info,
                          int part_number) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(info, NUBRA_ERR_INVAL);
    if (!part_number_ok(part_number)) {
        nubra_http_client_close(client);
        return NUBRA_ERR_INVAL;
    }
    char buf[kAnswerBuf];
    int rc = read_answer(client, buf, sizeof(buf), g_reply_timeout);
    nubra_http_client_close(client);
    if (rc != 0) {
        Log_e("Failed to recv response %d", rc);
        return NUBRA_ERR_HTTP_CONN;
    }
    // Part 3 is stored at index 2. On failure the entry is emptied, so a value from an earlier
    // attempt at the same part cannot slip into duro_upload_part_finish.
    char *etag = info->etag_list[part_number - 1];
    if (!find_etag(buf, etag, kEtagMax + 1)) {
        etag[0] = '\0';
        Log_e("not find ETag");
        return 1;
    }
    return 0;
}

int duro_upload_part_finish(const nubra_duro_params *params, const multipart_info *info,
                            const char *file_name, int part_count) {
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(info, NUBRA_ERR_INVAL);
    if (!part_number_ok(part_count) || !terminated(info->upload_id)) return NUBRA_ERR_INVAL;
    std::string body = "<CompleteMultipartUpload>";
    // Needs an ETag for each part from 1 to part_count; one gap refuses the request before
    // anything is sent. The characters refused below would break the XML the value is pasted into.
    for (int i = 1; i <= part_count; ++i) {
        const char *etag = info->etag_list[i - 1];
        if (!memchr(etag, '\0', sizeof(info->etag_list[0])) || !etag[0] || !visible_text(etag, "<>&\"")) {
            Log_e("ETag of part %d missing", i);
            return NUBRA_ERR_INVAL;
        }
        body += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    if (body.size() >= kFinishBodyMax) return NUBRA_ERR_INVAL;
    char length[16];
    HAL_Snprintf(length, sizeof(length), "%d", static_cast<int>(body.size()));
    // Has to pass before host_of reads the url.
    if (duro_check_params(params) != 0) return NUBRA_ERR_INVAL;
    const char *host = host_of(params->url);
    const kvp headers[] = {{"Content-Length", length},
                           {"Content-Type", "application/xml"},
                           {"Host", host},
                           {"x-duro-security-token", params->token}};
    const kvp query[] = {{"uploadId", info->upload_id}};
    HTTPClient client{};
    HTTPClientData d{};
    int rc =
        send_request(&client, params, file_name, Request{HTTP_POST, "post", headers, 4, query, 1, true}, &d);
    if (rc == 0) {
        const uint32_t up = g_upload_timeout;
        // The body is attached only after the head has gone out, so it is sent separately under
        // the upload time-out. Its size was fixed above as Content-Length, so body must not change
        // in between.
        d.post_buf = body.c_str();
        d.post_buf_len = static_cast<int>(body.size());
        rc = nubra_http_send_data(&client, HTTP_POST, up, &d);
        if (rc != 0) {
            Log_e("Failed to send post, put data time %d, return %d", static_cast<int>(up), rc);
            rc = NUBRA_ERR_HTTP_CONN;
        }
    }
    if (rc == 0) {
        char buf[kAnswerBuf];
        const uint32_t reply = g_reply_timeout;
        rc = read_answer(&client, buf, sizeof(buf), reply);
        if (rc != 0) {
            Log_e("Failed to recv response, timeout %d, return %d", static_cast<int>(reply), rc);
            rc = NUBRA_ERR_HTTP_CONN;
        }
    }
    // Reached after each failure of the three steps as well, so the local client does not leave a
    // connection behind.
    nubra_http_client_close(&client);
    return rc;
}

}  // extern "C"
