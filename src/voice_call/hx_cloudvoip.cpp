// Voice-call client: identity file, registration, login and call.
#include "hx_cloudvoip.h"

#include <algorithm>
#include <array>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hx_crypto.h"
#include "hx_escape.h"
#include "hx_https.h"
#include "hx_json.h"
#include "hxvoip_hal.h"
#include "voice_call_settings.h"

namespace {

// Characters in a device key, without the terminator. The registration reply must carry exactly
// this many, a deciphered key with fewer is refused, and finding the full length in memory is what
// marks a key as loaded.
constexpr size_t kDeviceKeyLen = 32;
// The limits ending in Max count characters without a terminator, so the arrays built from them
// add one. A key_version of "999" fits this limit, "1000" is refused.
constexpr size_t kKeyVersionMax = 3;
constexpr size_t kEncryptTypeMax = 31;
constexpr size_t kTimestampMax = 15;
constexpr size_t kNonceLen = 16;
constexpr size_t kMacLen = 6;
// The service's answer to a login whose timestamp is too far from its clock.
constexpr char kClockSkewCode[] = "9800019";

// A text from the OS table, freed when it goes out of scope.
struct Text {
    // Owned by this object; c_str() only lends it. Functions that allocate a text get the address
    // of this pointer, and callers test for null afterwards to notice a failure.
    char *p = nullptr;
    Text() = default;
    explicit Text(char *owned) : p(owned) {}
    // Emptying the source leaves one owner, so the two destructors can't free the same text.
    // Copying is deleted for the same reason.
    Text(Text &&other) noexcept : p(other.p) { other.p = nullptr; }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { hx_strfree(&p); }
    const char *c_str() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Holds copies made by hx_init, in plain pointers without a destructor. They must be freed before
// the struct is overwritten, as release_all does, or the assignment would lose them.
struct VoipDeviceConfig {
    char *data_dir = nullptr;
    char *device_id = nullptr;
    char *model_id = nullptr;
    char *hxa_appid = nullptr;
    int flavor = HX_HXA_FLAVOR_RELEASE;
    int log_level = HX_VOIPSDK_DEBUG_ERROR;
};

// Fixed arrays and no pointers, so a set of values can be filled aside, taken over in one
// assignment and wiped as raw bytes.
struct DeviceLoginInfo {
    std::array<char, kDeviceKeyLen + 1> device_key{};
    std::array<char, kKeyVersionMax + 1> key_version{};
    std::array<char, kEncryptTypeMax + 1> encrypt_type{};
};

// Filled by hx_init before the identity file is read. The mac has two uses: it is reported in
// "ctx", and it is the cipher key for the stored device key, so the same bytes are needed to read
// the file back.
struct DeviceTagInfo {
    std::array<uint8_t, kMacLen> mac{};
    size_t mem_size = 0;
    size_t disk_size = 0;
};

struct DeviceTokenInfo {
    char *device_token = nullptr;
    uint32_t requested_at = 0;
    int64_t expires_in = 0;
};

using Timestamp = std::array<char, kTimestampMax + 1>;

// Set by hx_init once the configuration and key path exist, cleared by release_all. Registration,
// its query and the call refuse to run while it is false, because they use those strings.
bool initialised = false;
VoipDeviceConfig voip_device_config;
DeviceLoginInfo device_login_info;
DeviceTagInfo device_tag_info;
DeviceTokenInfo device_token_info;
char *device_key_path = nullptr;

void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) {
    // Progress messages depend on the configured level. Failure messages go straight to
    // HXVOIP_HAL_Printf and ignore it.
    if (voip_device_config.log_level < HX_VOIPSDK_DEBUG_INFO) return;
    va_list args;
    va_start(args, fmt);
    HXVOIP_HAL_VPrintf(fmt, args);
    va_end(args);
}

void wipe(void *p, size_t len) {
    // Stores through a volatile pointer must be carried out. A plain memset on memory that is
    // about to go out of scope could be dropped by the compiler.
    volatile auto *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < len; ++i) v[i] = 0;
}

// Needs no flag of its own: a wiped or fresh struct is all zeros and measures 0, a loaded key
// measures 32. The bound of 33 keeps strnlen inside the array.
bool key_loaded() {
    return strnlen(device_login_info.device_key.data(), kDeviceKeyLen + 1) == kDeviceKeyLen;
}

// A member of a JSON text, as hx_json_search reports it.
struct Member {
    // Points into the searched text, which must outlive this object. The value has no terminator
    // at n, so it must be read by length.
    const char *p = nullptr;
    size_t n = 0;

    bool find(const char *text, const char *key) {
        return hx_json_search(text, strlen(text), key, strlen(key), &p, &n) == 1;
    }
    // Lengths are compared first, so "abc" doesn't match "abcd" and memcmp stays inside the value.
    bool equals(const char *s) const { return s && strlen(s) == n && memcmp(p, s, n) == 0; }
    bool starts_with(const char *s) const { return n >= strlen(s) && memcmp(p, s, strlen(s)) == 0; }
    // A string's value starts just past its opening quote; any other value right after ':' or space.
    bool is_string() const { return p && p[-1] == '"'; }

    // An empty value, a sign, a point or a blank fails. With max 3, "12" passes while "-1", "1.5"
    // and "1234" don't. Callers also rely on it as the length check before copy_to.
    bool digits(size_t max) const {
        if (n == 0 || n > max) return false;
        return std::all_of(p, p + n, [](char c) { return c >= '0' && c <= '9'; });
    }

    // An integer that can be negated as an int.
    bool to_int(int *out) const {
        // The index of the first digit, used again at the end as the sign flag. For "-12" it is 1
        // and the result is -12; a lone "-" leaves no digits and fails.
        size_t i = n > 0 && p[0] == '-' ? 1 : 0;
        // Ten digits keep v at 9999999999 or less, which a long long holds, so the range can be
        // checked after the loop.
        if (i == n || n - i > 10) return false;
        long long v = 0;
        for (size_t k = i; k < n; ++k) {
            if (p[k] < '0' || p[k] > '9') return false;
            v = v * 10 + (p[k] - '0');
        }
        // The limit applies before the sign, so INT_MIN is refused too. That is what lets
        // server_error negate the result without overflow.
        if (v > INT_MAX) return false;
        *out = static_cast<int>(i ? -v : v);
        return true;
    }

    template <size_t N>
    void copy_to(std::array<char, N> *dst) const {
        // There is no bounds check here: n must be at most N - 1, to leave room for the
        // terminator. Each caller tests n before copying.
        memcpy(dst->data(), p, n);
        (*dst)[n] = '\0';
    }
};

// A JSON reply with an integer "errcode": 0 and *errcode, or HXERROR_RESPONSE.
hx_error_t read_errcode(const char *reply, int *errcode) {
    Member m;
    // A cut-off or non-JSON reply is refused before it is searched. On failure *errcode keeps its
    // old value, since to_int writes only when it succeeds.
    if (hx_json_validate(reply, strlen(reply)) != 1) return HXERROR_RESPONSE;
    if (!m.find(reply, "errcode") || !m.to_int(errcode)) return HXERROR_RESPONSE;
    return HXERROR_OK;
}

// The service's error code as the client returns it.
hx_error_t server_error(int errcode) {
    // Zero stays zero, so success passes through unchanged; an errcode of 41001 comes back as
    // -41001.
    return -errcode;
}

Text json_escaped(const char *s) {
    Text t;
    hx_json_escape(&t.p, s);
    return t;
}

// The "ctx" object of every request.
Text build_ctx() {
    // The platform name is the one value here that comes as free text, so it alone is escaped. If
    // that yields nothing, ctx stays null and the callers build no request.
    Text platform = json_escaped(HXVOIP_HAL_GetPlatform());
    Text ctx;
    if (!platform) return ctx;
    const auto &m = device_tag_info.mac;
    hx_sprintf(&ctx.p,
               "{\"client_version\":3,\"platform\":\"%s\",\"sdk_type\":2,\"platform_info\":"
               "\"mac:%02x%02x%02x%02x%02x%02x;devauth:file;mem:%zu;disksize:%zu;benchmark:%d;emmc:%s\"}",
               platform.c_str(), m[0], m[1], m[2], m[3], m[4], m[5], device_tag_info.mem_size,
               device_tag_info.disk_size, 0, "none");
    return ctx;
}

// POSTs body; on success *reply holds the reply text.
hx_error_t post(const char *path, const char *body, Text *reply) {
    // Whatever went wrong in the transport is reported as a timeout; the original code is not
    // passed on.
    if (https_post_with_resp(VC_SET_API_HOST, path, body, &reply->p) != HXERROR_OK) return HXERROR_TIMEOUT;
    return *reply ? HXERROR_OK : HXERROR_RESOURCE_EXHAUSTED;
}

// The failures are kept apart because callers act on them differently. Only kNotReadable lets
// hx_device_register ask the service for a key. kForeign means the file names another device or
// model; kMalformed covers bad JSON, unusable fields and a key that doesn't decipher to its full
// length.
enum class Identity { kLoaded, kNotReadable, kForeign, kMalformed };

// An id of the identity file is the configured one, compared whole, as it was written.
bool same_id(const Member &stored, const char *configured) {
    // store_registration escapes the ids before writing them, so the configured id gets the same
    // treatment here. An id containing a quote or backslash then still matches its stored form.
    Text escaped = json_escaped(configured);
    return escaped && stored.equals(escaped.c_str());
}

// The ids are checked first, so a file of another device is reported as foreign before its key is
// deciphered. The fields of *info are filled one after another and are complete only when the
// result is kLoaded.
Identity check_identity(const char *text, size_t len, DeviceLoginInfo *info) {
    if (hx_json_validate(text, len) != 1) {
        HXVOIP_HAL_Printf("local id file is invalid\n");
        return Identity::kMalformed;
    }
    Member m;
    if (!m.find(text, "device_id")) {
        HXVOIP_HAL_Printf("local id file missing device_id\n");
        return Identity::kMalformed;
    }
    if (!same_id(m, voip_device_config.device_id)) {
        HXVOIP_HAL_Printf("invalid device_id\n");
        return Identity::kForeign;
    }
    if (!m.find(text, "model_id")) {
        HXVOIP_HAL_Printf("local id file missing model_id\n");
        return Identity::kMalformed;
    }
    if (!same_id(m, voip_device_config.model_id)) {
        HXVOIP_HAL_Printf("invalid model_id\n");
        return Identity::kForeign;
    }
    // The version goes into requests as a bare number.
    if (!m.find(text, "key_version") || !m.digits(kKeyVersionMax)) {
        HXVOIP_HAL_Printf("local id file missing key_version\n");
        return Identity::kMalformed;
    }
    m.copy_to(&info->key_version);
    if (!m.find(text, "encrypt_type") || m.n > kEncryptTypeMax) {
        HXVOIP_HAL_Printf("local id file missing encrypt_type\n");
        return Identity::kMalformed;
    }
    m.copy_to(&info->encrypt_type);
    // The value inside the file text has no terminator of its own, and device_key_decrypt measures
    // its input with strlen, so it needs a separate copy.
    Text sealed;
    if (!m.find(text, "device_key") || !hx_strncpy(&sealed.p, m.p, m.n)) {
        HXVOIP_HAL_Printf("local id file missing device_key\n");
        return Identity::kMalformed;
    }
    char *key = device_key_decrypt(device_tag_info.mac.data(), kMacLen, sealed.c_str());
    // The deciphered bytes end with a terminator, so a short key is seen before its end.
    bool whole = key && strnlen(key, kDeviceKeyLen) == kDeviceKeyLen;
    // Copies the 32 characters only; the terminator is the last element of the zero-filled array
    // in info.
    if (whole) memcpy(info->device_key.data(), key, kDeviceKeyLen);
    // The deciphered copy is wiped before it is freed, whether or not it was accepted.
    if (key) {
        wipe(key, strlen(key));
        HXVOIP_HAL_Free(key);
    }
    if (!whole) {
        HXVOIP_HAL_Printf("decrypt local device_key fail\n");
        return Identity::kMalformed;
    }
    return Identity::kLoaded;
}

Identity load_identity() {
    // A failed open has no branch of its own: len stays 0, which ends in kNotReadable just like an
    // empty file.
    int fd = HXVOIP_HAL_CreateFile(device_key_path);
    // device_login builds its signature text in this same buffer, so the file text lasts only
    // until then. check_identity copies out what has to be kept.
    char *buf = userbuffer_get();
    size_t cap = userbuffer_size() - 1;  // room for a terminator
    size_t len = 0;
    if (fd > 0) {
        // One read may return less than was asked for, so reading goes on until the end, an error
        // or a full buffer. The min keeps len within cap even if a larger count is reported.
        while (len < cap) {
            int n = HXVOIP_HAL_ReadFile(fd, buf + len, cap - len);
            if (n <= 0) break;
            len += std::min(static_cast<size_t>(n), cap - len);
        }
        HXVOIP_HAL_CloseFile(fd);
    }
    if (len == 0) {
        HXVOIP_HAL_Printf("can not read local id\n");
        return Identity::kNotReadable;
    }
    buf[len] = '\0';
    DeviceLoginInfo info;
    Identity outcome = check_identity(buf, len, &info);
    // The shared login data changes only after a complete check, so a rejected file can't leave a
    // partly filled key behind. The local copy is wiped on either outcome.
    if (outcome == Identity::kLoaded) device_login_info = info;
    wipe(&info, sizeof(info));
    return outcome;
}

// Also cleans up after a setup that hx_init could not finish, so it doesn't look at the
// initialised flag. Strings are freed before their structs are reset, as the reset would drop the
// pointers. Wiping the login data makes key_loaded false, so the next hx_init starts from the
// identity file again.
void release_all() {
    hx_strfree(&voip_device_config.data_dir);
    hx_strfree(&voip_device_config.device_id);
    hx_strfree(&voip_device_config.model_id);
    hx_strfree(&voip_device_config.hxa_appid);
    voip_device_config = VoipDeviceConfig{};
    hx_strfree(&device_key_path);
    hx_strfree(&device_token_info.device_token);
    device_token_info = DeviceTokenInfo{};
    wipe(&device_login_info, sizeof(device_login_info));
    https_destory_net_stack();
    initialised = false;
}

// Checks the registration reply and keeps the key it carries in the identity file.
hx_error_t store_registration(const char *reply) {
    int errcode = 0;
    hx_error_t rc = read_errcode(reply, &errcode);
    if (rc != HXERROR_OK) return rc;
    if (errcode != 0) return server_error(errcode);
    Member m;
    DeviceLoginInfo info;
    // The exact length test also makes the copy fit, and it gives key_loaded the 32 characters it
    // looks for.
    if (!m.find(reply, "device_key") || m.n != kDeviceKeyLen) return HXERROR_RESPONSE;
    m.copy_to(&info.device_key);
    if (!m.find(reply, "key_version") || !m.digits(kKeyVersionMax)) return HXERROR_RESPONSE;
    m.copy_to(&info.key_version);
    // Kept as it stands in the reply, between quotes in the identity file: only a string's
    // text stays valid there (an object or array would leave a file that no longer loads).
    if (!m.find(reply, "encrypt_type") || !m.is_string() || m.n > kEncryptTypeMax) return HXERROR_RESPONSE;
    m.copy_to(&info.encrypt_type);

    // The key is sealed with the device's mac before it is written. The result is base64, which
    // has no character that JSON needs escaped, so it goes into the file as it is.
    Text sealed(device_key_encrypt(device_tag_info.mac.data(), kMacLen, info.device_key.data()));
    if (!sealed) {
        wipe(&info, sizeof(info));
        return HXERROR_IO;
    }
    // These ids are what check_identity compares on the next start, to tell whether the file
    // belongs to the configured device.
    Text device_id = json_escaped(voip_device_config.device_id);
    Text model_id = json_escaped(voip_device_config.model_id);
    Text appid = json_escaped(voip_device_config.hxa_appid);
    Text file;
    if (device_id && model_id && appid) {
        hx_sprintf(&file.p,
                   "{\"device_id\":\"%s\",\"model_id\":\"%s\",\"appid\":\"%s\",\"device_key\":\"%s\","
                   "\"key_version\":%s,\"encrypt_type\":\"%s\"}",
                   device_id.c_str(), model_id.c_str(), appid.c_str(), sealed.c_str(),
                   info.key_version.data(), info.encrypt_type.data());
    }
    rc = HXERROR_RESOURCE_EXHAUSTED;
    if (file) {
        size_t len = strlen(file.c_str());
        // A short write counts as a failure as much as an error code does, so both the sign and
        // the length are checked.
        int written = HXVOIP_HAL_SaveFile(device_key_path, file.c_str(), len);
        if (written < 0) {
            HXVOIP_HAL_Printf("create %s fail\n", device_key_path);
            rc = HXERROR_IO;
        } else if (static_cast<size_t>(written) != len) {
            HXVOIP_HAL_Printf("save %s fail\n", device_key_path);
            rc = HXERROR_IO;
        } else {
            // The key is taken into use only after the whole file was written. Otherwise the
            // device would act as registered until a restart and then have no key to load.
            device_login_info = info;
            rc = HXERROR_OK;
        }
    }
    wipe(&info, sizeof(info));
    return rc;
}

// Reads a login reply: a device token, or the service's clock in *server_ts.
hx_error_t read_login_reply(const char *reply, Timestamp *server_ts) {
    Member m;
    if (hx_json_validate(reply, strlen(reply)) != 1 || !m.find(reply, "errcode")) return HXERROR_RESPONSE;
    // Tested on the raw characters before the general errcode handling, because this answer is not
    // treated as an error: it leads to a second login.
    if (m.starts_with(kClockSkewCode)) {
        // It becomes the next login's timestamp, a bare number.
        if (!m.find(reply, "svr_timestamp") || !m.digits(kTimestampMax)) return HXERROR_RESPONSE;
        // HXERROR_OK here doesn't mean a token was received. A filled server_ts is the signal on
        // which obtain_token logs in again.
        m.copy_to(server_ts);
        return HXERROR_OK;
    }
    int errcode = 0;
    if (!m.to_int(&errcode)) return HXERROR_RESPONSE;
    if (errcode != 0) return server_error(errcode);
    // Both members are checked before the token is stored, so an incomplete reply leaves
    // device_token_info as it was.
    Member token, expires;
    if (!token.find(reply, "device_token")) return HXERROR_RESPONSE;
    if (!expires.find(reply, "expires_in") || !expires.digits(18)) return HXERROR_RESPONSE;
    if (!hx_strncpy(&device_token_info.device_token, token.p, token.n)) return HXERROR_RESOURCE_EXHAUSTED;
    device_token_info.requested_at = HXVOIP_HAL_GetTimeSeconds();
    device_token_info.expires_in = strtoll(expires.p, nullptr, 10);  // up to 18 digits on every CPU
    return HXERROR_OK;
}

// Logs in with the given timestamp; a clock-skew answer leaves the service's clock in *server_ts.
hx_error_t device_login(const char *timestamp, Timestamp *server_ts) {
    (*server_ts)[0] = '\0';
    if (!key_loaded()) return HXERROR_FAILED_PRECONDITION;
    // Sixteen decimal digits, with the extra element as terminator. A negative random number ends
    // the login, so r % 10 lies between 0 and 9.
    std::array<char, kNonceLen + 1> nonce{};
    for (size_t i = 0; i < kNonceLen; ++i) {
        int r = HXVOIP_HAL_Random();
        if (r < 0) {
            HXVOIP_HAL_Printf("no random numbers for the nonce\n");
            return HXERROR_INTERNAL;
        }
        nonce[i] = static_cast<char>('0' + r % 10);
    }
    // The signature covers the raw ids, while the body carries them JSON-escaped. The nonce,
    // timestamp and key version are signed exactly as they are sent.
    std::array<const char *, 5> parts = {voip_device_config.model_id, voip_device_config.device_id,
                                         device_login_info.key_version.data(), nonce.data(), timestamp};
    // Ordered by bytes, not by numeric value, and then joined without separators: "7", "12" and
    // "ab" become "127ab". Another order would give another signature.
    std::sort(parts.begin(), parts.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    char *text = userbuffer_get();
    size_t cap = userbuffer_size();
    size_t len = 0;
    for (const char *part : parts) {
        size_t n = strlen(part);
        // len never exceeds cap, so the subtraction can't wrap. The joined text gets no
        // terminator, because the HMAC takes its length.
        if (n > cap - len) {
            HXVOIP_HAL_Printf("signature text longer than %zu bytes\n", cap);
            return HXERROR_RESOURCE_EXHAUSTED;
        }
        memcpy(text + len, part, n);
        len += n;
    }
    uint8_t mac[HX_SHA256_DIGEST_LEN];
    hx_hmac_sha256(reinterpret_cast<const uint8_t *>(device_login_info.device_key.data()), kDeviceKeyLen,
                   reinterpret_cast<const uint8_t *>(text), len, mac, sizeof(mac));
    Text signature;
    size_t signature_len = 0;
    // The 32 bytes of the MAC become 44 base64 characters, which can stand in the JSON body
    // without escaping.
    hx_error_t rc = hx_base64_encode(mac, sizeof(mac), &signature.p, &signature_len);
    if (rc != HXERROR_OK) return rc;

    Text model_id = json_escaped(voip_device_config.model_id);
    Text sn = json_escaped(voip_device_config.device_id);
    Text ctx = build_ctx();
    Text body;
    if (model_id && sn && ctx) {
        hx_sprintf(
            &body.p,
            "{\"model_id\":\"%s\",\"sn\":\"%s\",\"nonce_str\":\"%s\",\"signature\":\"%s\",\"timestamp\":%s,"
            "\"key_version\":%s,\"ctx\":%s}",
            model_id.c_str(), sn.c_str(), nonce.data(), signature.c_str(), timestamp,
            device_login_info.key_version.data(), ctx.c_str());
    }
    if (!body) return HXERROR_RESOURCE_EXHAUSTED;
    log_info("start device token obtain\n");
    Text reply;
    rc = post("/device/login", body.c_str(), &reply);
    if (rc != HXERROR_OK) return rc;
    rc = read_login_reply(reply.c_str(), server_ts);
    Member token;
    // A refused reply is printed for diagnosis, but not if it contains a device_token, which keeps
    // the token out of the log.
    if (rc != HXERROR_OK && !token.find(reply.c_str(), "device_token")) {
        HXVOIP_HAL_Printf("%s\n", reply.c_str());
    }
    return rc;
}

// A fresh device token, logging in a second time with the service's clock when it asks for it.
bool obtain_token() {
    // Dropped before the login, so that a failure can't leave an earlier token to be taken for a
    // new one.
    hx_strfree(&device_token_info.device_token);
    Timestamp now{};
    snprintf(now.data(), now.size(), "%lu", static_cast<unsigned long>(HXVOIP_HAL_GetTimeSeconds()));
    Timestamp server_ts{};
    hx_error_t rc = device_login(now.data(), &server_ts);
    if (rc == HXERROR_OK && server_ts[0] != '\0') {
        // There are at most two logins. If the second is also answered with a clock, that lands in
        // a variable nobody reads, no token is stored, and the check below fails.
        Timestamp again{};
        rc = device_login(server_ts.data(), &again);
    }
    if (rc != HXERROR_OK || !device_token_info.device_token) {
        HXVOIP_HAL_Printf("device token get fail\n");
        return false;
    }
    return true;
}

}  // namespace

// May be called again: the previous state is released first, while the OS table it was allocated
// with is still installed. An identity file of another device gives HXERROR_INVALID_DEVICEID but
// leaves the client initialised. A file that can't be read or is malformed still gives HXERROR_OK,
// as an unregistered device is a normal start.
hx_error_t hx_init(hxvoip_network_impl_t *net, hxvoip_os_impl_t *os, hx_cloudvoip_config_t *config) {
    if (!net || !os || !config) return HXERROR_INVALID_ARGUMENT;
    if (initialised) release_all();
    hxvoip_hal_init(os);
    hx_error_t rc = https_init_net_stack(net);
    if (rc != HXERROR_OK) return rc == HXERROR_INVALID_ARGUMENT ? rc : HXERROR_RESOURCE_EXHAUSTED;
    // Must come before load_identity, which deciphers the stored key with these bytes.
    HXVOIP_HAL_GetMac(device_tag_info.mac.data(), kMacLen);
    device_tag_info.disk_size = HXVOIP_HAL_GetDiskSize();
    device_tag_info.mem_size = HXVOIP_HAL_GetMemSize();
    auto &c = voip_device_config;
    // The chain stops at the first copy that fails, and release_all then frees those already made.
    bool copied = hx_strdup(&c.data_dir, config->data_dir) && hx_strdup(&c.device_id, config->device_id) &&
                  hx_strdup(&c.model_id, config->model_id) && hx_strdup(&c.hxa_appid, config->hxa_appid);
    if (copied) hx_sprintf(&device_key_path, "%s%s", c.data_dir, "/device_key");
    if (!copied || !device_key_path) {
        release_all();
        return HXERROR_RESOURCE_EXHAUSTED;
    }
    c.flavor = config->hxa_flavor;
    c.log_level = config->log_level;
    initialised = true;
    return load_identity() == Identity::kForeign ? HXERROR_INVALID_DEVICEID : HXERROR_OK;
}

void hx_destory(void) {
    release_all();
}

// A key in memory answers at once; otherwise the identity file is read again on each call. For a
// malformed file the result is HXERROR_UNKNOWN and *is_registered is not written, so the return
// code must be checked before the flag.
hx_error_t hx_device_is_registered(int *is_registered) {
    if (!is_registered) {
        HXVOIP_HAL_Printf("is_registered_out cannot be null\n");
        return HXERROR_INVALID_ARGUMENT;
    }
    if (!initialised) return HXERROR_FAILED_PRECONDITION;
    if (key_loaded()) {
        *is_registered = 1;
        return HXERROR_OK;
    }
    switch (load_identity()) {
        case Identity::kLoaded:
            *is_registered = 1;
            return HXERROR_OK;
        case Identity::kNotReadable:
            *is_registered = 0;
            return HXERROR_OK;
        case Identity::kForeign:
            *is_registered = 0;
            return HXERROR_INVALID_DEVICEID;
        case Identity::kMalformed:
            break;
    }
    return HXERROR_UNKNOWN;
}

// Repeating it is harmless: a key in memory or in the file ends it without a request. The service
// is asked only when no file could be read. A foreign or malformed file stops the registration, so
// it is not overwritten here.
hx_error_t hx_device_register(const char *sn_ticket) {
    if (!initialised) return HXERROR_FAILED_PRECONDITION;
    if (!sn_ticket) return HXERROR_INVALID_ARGUMENT;
    if (key_loaded()) return HXERROR_OK;
    switch (load_identity()) {
        case Identity::kLoaded:
            return HXERROR_OK;
        case Identity::kForeign:
        case Identity::kMalformed:
            return HXERROR_UNKNOWN;
        case Identity::kNotReadable:
            break;
    }
    Text model_id = json_escaped(voip_device_config.model_id);
    Text sn = json_escaped(voip_device_config.device_id);
    Text ticket = json_escaped(sn_ticket);
    Text ctx = build_ctx();
    Text body;
    if (model_id && sn && ticket && ctx) {
        hx_sprintf(&body.p, "{\"model_id\":\"%s\",\"sn\":\"%s\",\"sn_ticket\":\"%s\",\"ctx\":%s}",
                   model_id.c_str(), sn.c_str(), ticket.c_str(), ctx.c_str());
    }
    if (!body) return HXERROR_RESOURCE_EXHAUSTED;
    log_info("start device register\n");
    Text reply;
    hx_error_t rc = post("/device/key/get", body.c_str(), &reply);
    if (rc != HXERROR_OK) return rc;
    rc = store_registration(reply.c_str());
    Member key;
    // As with the login, the reply is printed only if it holds no key.
    if (rc != HXERROR_OK && !key.find(reply.c_str(), "device_key")) HXVOIP_HAL_Printf("%s\n", reply.c_str());
    return rc;
}

// Logs in for a new device token on each call, then sends one request that describes the call
// twice: as JSON members and as a query string inside the JSON.
hx_error_t hx_cloudvoip_client_call(hx_cloudvoip_session_type_t type, hx_cloudvoip_member_t *caller,
                                    hx_cloudvoip_member_t *listener, const char *custom_query,
                                    const char *payload) {
    if (!initialised) return HXERROR_FAILED_PRECONDITION;
    if (!caller || !listener || !caller->id || !listener->id) return HXERROR_INVALID_ARGUMENT;
    // The cause of a failed login is not passed on; callers see this one code for a missing key, a
    // network error or a refusal.
    if (!obtain_token()) return HXERROR_FAILED_PRECONDITION;

    // Anything other than the audio type is sent as video.
    const char *room_type = type == HX_CLOUDVOIP_SESSION_AUDIO ? "voice" : "video";
    Text caller_id, listener_id, extra;
    // The listener's id is needed in two codings: query-escaped here, JSON-escaped for "openid"
    // below. The custom query is escaped with the other flag value, since it is a query part of
    // its own and not a single value.
    hx_query_escape(&caller_id.p, caller->id, false);
    hx_query_escape(&listener_id.p, listener->id, false);
    hx_query_escape(&extra.p, custom_query, true);
    Text query;
    if (caller_id && listener_id && extra) {
        hx_sprintf(
            &query.p,
            "businessType=1&roomType=%s&callerId=%s&listenerId=%s&listenerCamera=%d&callerCamera=%d&%s",
            room_type, caller_id.c_str(), listener_id.c_str(), static_cast<int>(listener->camera_status),
            static_cast<int>(caller->camera_status), extra.c_str());
    }
    // The query holds nothing that needs escaping inside a JSON string.
    Text openid = json_escaped(listener->id);
    Text text = json_escaped(payload);
    Text ctx = build_ctx();
    Text body;
    if (query && openid && text && ctx) {
        hx_sprintf(
            &body.p,
            "{\"room_type\":\"%s\",\"device_token\":\"%s\",\"version_type\":%d,\"openid\":\"%s\","
            "\"listener_camera_status\":%d,\"caller_camera_status\":%d,\"payload\":\"%s\",\"query\":\"%s\","
            "\"ctx\":%s}",
            room_type, device_token_info.device_token, voip_device_config.flavor, openid.c_str(),
            static_cast<int>(listener->camera_status), static_cast<int>(caller->camera_status), text.c_str(),
            query.c_str(), ctx.c_str());
    }
    if (!body) return HXERROR_RESOURCE_EXHAUSTED;
    log_info("start device call\n");
    Text reply;
    hx_error_t rc = post("/device/call", body.c_str(), &reply);
    if (rc != HXERROR_OK) return rc;
    int errcode = 0;
    rc = read_errcode(reply.c_str(), &errcode);
    // An errcode of 0 comes back as 0; others come back negated.
    return rc != HXERROR_OK ? rc : server_error(errcode);
}
