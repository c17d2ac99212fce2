// OTA message helpers: the running MD5, the fields of downstream messages and
// the texts of the reports.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "services/ota/ota_internal.h"
#include "utils_json_escape.h"
#include "utils_md5.h"

namespace {

// Supports the OTA code with a gate that thins out repeated log lines, wrappers around the MD5
// helpers, and the reading and writing of the JSON messages. Incoming commands are taken apart key
// by key into heap texts, which pass to the caller only when the whole command is good. Outgoing
// reports escape the version, format into the caller's buffer and end in check_message, which
// turns a text cut short into an error. The gate's slot table is the one state the calls share,
// under s_gate_lock; an MD5 context goes from init through update and finalize to deinit.
struct GateSlot {
    const char *kind;
    uint64_t last_ms;
    uint32_t held;
};
constexpr size_t kGateSlots = 32;
std::mutex s_gate_lock;
GateSlot s_gate[kGateSlots];

// A steady clock, so that a change of the wall clock (which the time sync can cause) neither opens
// the gate early nor keeps it shut.
uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The version escaped for a JSON string, "null" for none; a heap text or none.
char *escaped_version(const char *version) {
    if (!version) version = "null";
    // Escaping can lengthen the text, so the size is measured first; the 1 added is for the
    // terminator.
    const size_t n = utils_json_escaped_len(version) + 1;
    auto *out = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(n)));
    if (out) utils_json_escape(out, n, version);
    return out;
}

int check_message(int rc, size_t len) {
    if (rc < 0) {
        Log_e("HAL_Snprintf failed");
        return IOT_OTA_ERR_FAIL;
    }
    // The formatter returns the length the whole text needs without its terminator, so a result
    // equal to the buffer size is already cut: 256 characters do not fit into 256 bytes, 255 do.
    if (static_cast<size_t>(rc) >= len) {
        Log_e("msg is too long");
        return IOT_OTA_ERR_STR_TOO_LONG;
    }
    return 0;
}

// A variable-length value: a heap text, logged when missing.
char *read_text(const char *json, const char *key, const char *missing) {
    char *v = utils_json_value_unescaped(key, json);
    if (!v && ota_log_gate(missing)) {
        Log_e("%s", missing);
        Log_e("Not '%s' key in json doc of OTA", key);
    }
    return v;
}

// A fixed-length value into field[0..max]; false (logged) when missing or too long.
bool read_fixed(const char *json, const char *key, const char *missing, char *field, size_t max) {
    char *v = utils_json_value_unescaped(key, json);
    if (!v) {
        if (ota_log_gate(missing)) {
            Log_e("%s", missing);
            Log_e("Not '%s' key in json doc of OTA", key);
        }
        return false;
    }
    const size_t n = strlen(v);
    // The copy below takes the terminator along, so field must have room for max + 1 bytes; a
    // value of exactly max characters still fits.
    const bool fits = n <= max;
    if (fits) {
        memcpy(field, v, n + 1);
    } else {
        OTA_CLOUD_LOG(Log_e, "value length of the key is too long");
    }
    HAL_Free(v);
    return fits;
}

}  // namespace

bool ota_log_gate(const char *kind) {
    const uint64_t now = steady_ms();
    uint32_t held = 0;
    {
        std::lock_guard<std::mutex> lock(s_gate_lock);
        // Slots fill from the front and are emptied only all together by the reset, so the first
        // empty slot proves that the kind has not been seen yet.
        GateSlot *slot = nullptr;
        for (GateSlot &g : s_gate) {
            // Compares the pointer, not the text: kind must outlive the call, as a string literal
            // does, and a text rebuilt in a buffer would not be told apart from its predecessor.
            if (g.kind == kind || g.kind == nullptr) {
                slot = &g;
                break;
            }
        }
        // A kind that finds another one in this shared slot passes at once and takes the slot
        // over; the count held for the former kind is dropped.
        if (slot == nullptr) slot = &s_gate[kGateSlots - 1];  // more kinds than slots: the last ones share
        // With a gap of 10000 ms, a line passed at 1000 holds back one at 9000, and one at 11000
        // passes again. last_ms stays put while lines are held, so a steady flood still gets one
        // line through per gap.
        if (slot->kind == kind && now - slot->last_ms < kOtaLogGapMs) {
            slot->held++;
            return false;
        }
        held = slot->kind == kind ? slot->held : 0;
        *slot = GateSlot{kind, now, 0};
    }
    // Logged after the lock is released, so a slow log output does not stall other threads at the
    // gate.
    if (held) Log_i("%u OTA log lines like \"%s\" were held back", static_cast<unsigned>(held), kind);
    return true;
}

void ota_log_gate_reset(void) {
    std::lock_guard<std::mutex> lock(s_gate_lock);
    for (GateSlot &g : s_gate) g = GateSlot{};
}

void *nubra_otalib_md5_init(void) {
    return utils_md5_create();
}

void nubra_otalib_md5_update(void *md5, const char *buf, size_t buf_len) {
    utils_md5_update(md5, reinterpret_cast<const unsigned char *>(buf), static_cast<unsigned int>(buf_len));
}

void nubra_otalib_md5_finalize(void *md5, char *output_str) {
    utils_md5_finish_str(md5, output_str);
}

void nubra_otalib_md5_deinit(void *md5) {
    utils_md5_delete(md5);
}

char *nubra_otalib_get_firmware_type(const char *json) {
    return utils_json_value_unescaped("type", json);
}

int nubra_otalib_get_report_version_result(const char *json) {
    // A missing code counts as a failure, and the comparison is with text: "00" is not a success
    // either.
    char *code = utils_json_value_unescaped("result_code", json);
    const int rc = code && strcmp(code, "0") == 0 ? 0 : IOT_OTA_ERR_FAIL;
    HAL_Free(code);
    return rc;
}

int nubra_otalib_get_params(const char *json, char **type, char **url, char **url2, char **version, char *md5,
                            uint32_t *fileSize) {
    // Each read depends on the one before, so the first missing key ends the chain and the log
    // names that key alone. All results stay in locals until every check has passed; the out
    // parameters are untouched on failure.
    char *t = read_text(json, "type", "get value of type key failed");
    char *ver = t ? read_text(json, "version", "get value of version key failed") : nullptr;
    char *u = ver ? read_text(json, "url", "get value of url key failed") : nullptr;
    char *u2 = nullptr;
    char md5_text[OTA_MD5_TEXT_LEN + 1] = {0};
    char size_text[OTA_FILE_SIZE_TEXT_LEN + 1] = {0};
    bool ok = u != nullptr;
    if (ok) {
        // The second URL is optional: without it *url2 becomes null and the command is still
        // accepted.
        u2 = utils_json_value_unescaped("url2", json);
        if (!u2) OTA_CLOUD_LOG(Log_i, "get value of url2 key failed");
        ok = read_fixed(json, "md5sum", "get value of md5 key failed", md5_text, OTA_MD5_TEXT_LEN);
    }
    unsigned long size = 0;
    if (ok) {
        ok = read_fixed(json, "file_size", "get value of size key failed", size_text, OTA_FILE_SIZE_TEXT_LEN);
        if (ok) {
            // A size of nothing, or of more than 32 bits, cannot be downloaded.
            char *end = nullptr;
            // strtoul sets errno on overflow but does not clear it on success, so an older error
            // would otherwise spoil a good size.
            errno = 0;
            size = strtoul(size_text, &end, 10);
            // Refuses a text without digits, trailing characters as in "12kB", and 0. Where long
            // has 64 bits, "4294967296" falls to the UINT32_MAX test; where it has 32, errno
            // catches it. The minus sign needs its own test because strtoul negates instead of
            // failing: "-1" would come out as 4294967295 with a 32-bit long.
            ok = end != size_text && *end == '\0' && errno == 0 && size > 0 && size <= UINT32_MAX &&
                 size_text[0] != '-';
            if (!ok) OTA_CLOUD_LOG(Log_e, "get value of size key failed");
        }
    }
    if (!ok) {
        HAL_Free(t);
        HAL_Free(ver);
        HAL_Free(u);
        HAL_Free(u2);
        return NUBRA_ERR_FAILURE;
    }
    *type = t;
    *version = ver;
    *url = u;
    *url2 = u2;
    // Copies the whole 33-byte array, whatever the length of the digest text, so md5 must point to
    // at least that many bytes.
    memcpy(md5, md5_text, sizeof(md5_text));
    *fileSize = static_cast<uint32_t>(size);
    return 0;
}

int nubra_otalib_gen_info_msg(char *buf, size_t bufLen, uint32_t id, const char *version) {
    (void)id;
    // Its own heap copy, freed before the result is checked so that no return path leaks it.
    char *v = escaped_version(version);
    if (!v) return IOT_OTA_ERR_NOMEM;
    const int rc =
        HAL_Snprintf(buf, static_cast<int>(bufLen),
                     "{\"type\": \"report_version\", \"report\":{\"version\":\"%s\",\"ability\":\"%d\"}}", v,
                     OTA_VERSION_ABILITY);
    HAL_Free(v);
    return check_message(rc, bufLen);
}

// Picks the text by reportType; progress is used for IOT_OTAR_DOWNLOADING alone. A type without a
// case gives IOT_OTA_ERR_FAIL and leaves buf unwritten.
int nubra_otalib_gen_report_msg(char *buf, size_t bufLen, uint32_t id, const char *version, int progress,
                                IOT_OTAReportType reportType) {
    (void)id;
    char *v = escaped_version(version);
    if (!v) return IOT_OTA_ERR_NOMEM;
    const int len = static_cast<int>(bufLen);
    int rc;
    switch (reportType) {
        case IOT_OTAR_DOWNLOAD_BEGIN:
            rc = HAL_Snprintf(
                buf, len,
                "{\"type\": \"report_progress\", \"report\": {\"progress\": {\"state\":\"downloading\", "
                "\"percent\":\"0\", \"result_code\":\"0\", \"result_msg\":\"\"}, \"version\": \"%s\"}}",
                v);
            break;
        case IOT_OTAR_DOWNLOADING:
            rc = HAL_Snprintf(
                buf, len,
                "{\"type\": \"report_progress\", \"report\": {\"progress\": {\"state\":\"downloading\", "
                "\"percent\":\"%d\", \"result_code\":\"0\", \"result_msg\":\"\"}, \"version\": \"%s\"}}",
                progress, v);
            break;
        case IOT_OTAR_UPGRADE_BEGIN:
            rc = HAL_Snprintf(
                buf, len,
                "{\"type\": \"report_progress\", \"report\":{\"progress\":{\"state\":\"burning\", "
                "\"result_code\":\"0\", \"result_msg\":\"\"}, \"version\":\"%s\"}}",
                v);
            break;
        case IOT_OTAR_UPGRADE_SUCCESS:
            rc = HAL_Snprintf(buf, len,
                              "{\"type\": \"report_progress\", \"report\":{\"progress\":{\"state\":\"done\", "
                              "\"result_code\":\"0\", \"result_msg\":\"\"}, \"version\":\"%s\"}}",
                              v);
            break;
        // The failure types share one text and differ in result_code, which is the number of the
        // enum value itself; renumbering the enum would change what the cloud receives.
        case IOT_OTAR_DOWNLOAD_TIMEOUT:
        case IOT_OTAR_FILE_NOT_EXIST:
        case IOT_OTAR_AUTH_FAIL:
        case IOT_OTAR_MD5_NOT_MATCH:
        case IOT_OTAR_UPGRADE_FAIL:
            rc = HAL_Snprintf(
                buf, len,
                "{\"type\": \"report_progress\", \"report\": {\"progress\": {\"state\":\"fail\", "
                "\"result_code\":\"%d\", \"result_msg\":\"time_out\"}, \"version\": \"%s\"}}",
                static_cast<int>(reportType), v);
            break;
        default:
            // This path leaves before the common free below, so it releases the escaped version
            // itself.
            HAL_Free(v);
            return IOT_OTA_ERR_FAIL;
    }
    HAL_Free(v);
    return check_message(rc, bufLen);
}
