// JSON writing and field reading of the data-template messages.
#include "services/data_template/data_template_json.h"

#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "utils_json.h"
#include "utils_json_escape.h"

// Builds the JSON text of data-template messages in buffers the caller owns, and turns values
// received from the cloud back into typed data. The writers share no state except the text in buf:
// each finds its terminator, appends there and returns 0 or an error, so calls are chained by
// testing rc. The buffer must therefore hold a terminated text before the first append. Member
// writers leave a trailing comma, which a closing call overwrites. HeapText owns the pointer it is
// given and frees it with HAL_Free.
HeapText::~HeapText() {
    HAL_Free(p_);
}

int check_snprintf_return(int rc, size_t max) {
    // The length excludes the terminator, so a length equal to max has already lost a character:
    // with max 8, a result of 7 fits and 8 is cut.
    if (rc < 0 || static_cast<size_t>(rc) >= max) return NUBRA_ERR_JSON_BUFFER_TRUNCATED;
    return 0;
}

namespace {

// Room left behind the text in buf, and the end of the text.
size_t room_left(char *buf, size_t size, char **end) {
    // The bounded search keeps an unterminated buffer from being read past size; it then gives a
    // room of 0. With size 16 and 10 characters of text the room is 6, terminator included.
    const size_t len = strnlen(buf, size);
    *end = buf + len;
    return len < size ? size - len : 0;
}

int append_v(char *buf, size_t size, const char *fmt, va_list ap) {
    char *end;
    const size_t room = room_left(buf, size, &end);
    // A room of 1 is taken up by the terminator alone, so no character could be added.
    if (room <= 1) return NUBRA_ERR_JSON_BUFFER_TOO_SMALL;
    return check_snprintf_return(vsnprintf(end, room, fmt, ap), room);
}

// The type decides how many bytes are read from data, so it must match the variable really stored
// there.
int append_number(char *buf, size_t size, const void *data, JsonDataType type) {
    switch (type) {
        case JINT32:
            return template_json_append(buf, size, "%i,", template_scalar_load<int32_t>(data));
        case JINT16:
            return template_json_append(buf, size, "%i,", template_scalar_load<int16_t>(data));
        case JINT8:
            return template_json_append(buf, size, "%i,", template_scalar_load<int8_t>(data));
        case JUINT32:
            return template_json_append(buf, size, "%u,", template_scalar_load<uint32_t>(data));
        case JUINT16:
            return template_json_append(buf, size, "%u,", template_scalar_load<uint16_t>(data));
        case JUINT8:
            return template_json_append(buf, size, "%u,", template_scalar_load<uint8_t>(data));
        case JFLOAT:
        case JDOUBLE: {
            // Each type is loaded at its own width before widening to double. %f prints six
            // decimals, so 0.1234567 is written as 0.123457.
            const double v = type == JFLOAT ? static_cast<double>(template_scalar_load<float>(data))
                                            : template_scalar_load<double>(data);
            // JSON has no spelling for NaN or infinity.
            return isfinite(v) ? template_json_append(buf, size, "%f,", v)
                               : template_json_append(buf, size, "null,");
        }
        default:
            return NUBRA_ERR_INVAL;
    }
}

bool is_number_type(JsonDataType t) {
    // This relies on the enum order: the numeric types must lie between JINT32 and JDOUBLE. A type
    // in that range without a case in append_number ends in NUBRA_ERR_INVAL.
    return t >= JINT32 && t <= JDOUBLE;
}

// Ready JSON text of the application (an array or object), or null when empty.
int append_ready_json(char *buf, size_t size, const void *data) {
    const char *text = static_cast<const char *>(data);
    // The text is copied without escaping, so it must already be valid JSON. An empty text would
    // leave a key with no value after the colon, hence the null.
    return template_json_append(buf, size, "%s,", *text ? text : "null");
}

int append_key(char *buf, size_t size, const char *key) {
    // Callers replace a null key by the text "null" first, because a null pointer would be written
    // here without quotes.
    int rc = template_json_append_string(buf, size, key);
    return rc ? rc : template_json_append(buf, size, ":");
}

int append_string_member_value(char *buf, size_t size, const void *data) {
    int rc = template_json_append_string(buf, size, static_cast<const char *>(data));
    return rc ? rc : template_json_append(buf, size, ",");
}

}  // namespace

int template_json_append(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // When the text is cut, the part that fitted stays in buf, terminated, so a document must not
    // be used after an error.
    const int rc = append_v(buf, size, fmt, ap);
    va_end(ap);
    return rc;
}

int template_json_append_escaped(char *buf, size_t size, const char *text) {
    char *end;
    const size_t room = room_left(buf, size, &end);
    if (room <= 1) return NUBRA_ERR_JSON_BUFFER_TOO_SMALL;
    // Measuring first means that nothing is written when the escaped text does not fit, unlike a
    // formatted append. Equality also fails, since the terminator needs a byte of the room.
    if (utils_json_escaped_len(text) >= room) return NUBRA_ERR_JSON_BUFFER_TRUNCATED;
    utils_json_escape(end, room, text);
    return 0;
}

int template_json_append_string(char *buf, size_t size, const char *text) {
    if (!text) return template_json_append(buf, size, "null");
    int rc = template_json_append(buf, size, "\"");
    if (rc == 0) rc = template_json_append_escaped(buf, size, text);
    // The closing quote is written only if everything before it succeeded; after an error the
    // opening quote may remain in buf.
    return rc ? rc : template_json_append(buf, size, "\"");
}

int template_json_close(char *buf, size_t size, const char *text) {
    const size_t len = strnlen(buf, size);
    // There must be a last character to replace, and a terminator within size.
    if (len == 0 || len >= size) return NUBRA_ERR_JSON;
    // Whatever stands last is dropped without a look at it, so the caller must know that it is a
    // comma or brace to be replaced. Closing {"a":1, with } gives {"a":1}.
    buf[len - 1] = '\0';
    return template_json_append(buf, size, "%s", text);
}

int build_empty_json(std::atomic<uint32_t> *token_num, char *buf, size_t size, const char *prefix) {
    if (!buf || size == 0) return NUBRA_ERR_INVAL;
    buf[0] = '\0';
    // The atomic increment returns the previous value, so concurrent requests get different
    // numbers until the counter wraps. The number is used up even if the document then fails to
    // fit.
    const uint32_t n = token_num->fetch_add(1);
    int rc = template_json_append(buf, size, "{\"clientToken\":\"");
    if (rc == 0) rc = template_json_append_escaped(buf, size, prefix ? prefix : "null");
    // Prefix P-D and counter 7 give {"clientToken":"P-D-7"}. The closing brace is last, so a
    // caller can overwrite it to add more members.
    if (rc == 0) rc = template_json_append(buf, size, "-%u\"}", n);
    return rc;
}

// Calls itself for the members of an object, so the depth follows the nesting of the descriptors.
// The first error ends all levels and leaves a partial document.
int put_json_node(char *buf, size_t size, const DeviceProperty *node) {
    int rc = append_key(buf, size, node->key ? node->key : "null");
    if (rc) return rc;
    if (!node->data) return template_json_append(buf, size, "null,");
    if (is_number_type(node->type)) return append_number(buf, size, node->data, node->type);
    switch (node->type) {
        case JBOOL:
            return template_json_append(buf, size, "%s,",
                                        template_scalar_load<uint8_t>(node->data) ? "true" : "false");
        case JSTRING:
            return append_string_member_value(buf, size, node->data);
        case JARRAY:
            return append_ready_json(buf, size, node->data);
        case JOBJECT: {
            if ((rc = template_json_append(buf, size, "{"))) return rc;
            const auto *members = static_cast<const sDataPoint *>(node->data);
            bool any = false;
            for (uint16_t i = 0; i < node->struct_obj_num; ++i) {
                const DeviceProperty &m = members[i].data_property;
                // A member without a key is skipped and does not end the loop, so later members
                // are still printed.
                if (!m.key) continue;
                if ((rc = put_json_node(buf, size, &m))) return rc;
                any = true;
            }
            // After a printed member the last character is its comma, which is replaced:
            // "o":{"a":1}, as a result. With none printed it is the opening brace, which must
            // stay, giving "o":{},.
            return any ? template_json_close(buf, size, "},") : template_json_append(buf, size, "},");
        }
        default:
            return template_json_append(buf, size, "null,");
    }
}

int template_put_json_node(char *buf, size_t size, const char *key, const void *data, JsonDataType type) {
    int rc = append_key(buf, size, key ? key : "null");
    if (rc) return rc;
    if (!data) return template_json_append(buf, size, "null,");
    if (is_number_type(type)) return append_number(buf, size, data, type);
    switch (type) {
        case JBOOL:
            return template_json_append(buf, size, "%u,", template_scalar_load<uint8_t>(data) ? 1u : 0u);
        case JSTRING:
            return append_string_member_value(buf, size, data);
        case JOBJECT:
        case JARRAY:
            // An object is JSON text here, whereas put_json_node expects an array of sDataPoint;
            // passing one form to the other writer would misread the memory.
            return append_ready_json(buf, size, data);
        default:
            return template_json_append(buf, size, "null,");
    }
}

void insert_str(char *dest, const char *src, size_t pos) {
    const size_t n = strlen(src);
    // The tail moves first, terminator included, and memmove is needed because the ranges may
    // overlap. Inserting "cd" at 2 into "abef" gives "abcdef". pos must not lie beyond the end of
    // dest.
    memmove(dest + pos + n, dest + pos, strlen(dest + pos) + 1);
    memcpy(dest + pos, src, n);
}

char *parse_client_token(const char *json) {
    return utils_json_value_unescaped("clientToken", json);
}
char *parse_template_method_type(const char *json) {
    return utils_json_value_unescaped("method", json);
}
char *parse_status_return(const char *json) {
    return utils_json_value_unescaped("status", json);
}
char *parse_template_get_control(const char *json) {
    return utils_json_value_unescaped("data.control", json);
}
char *parse_template_cmd_control(const char *json) {
    return utils_json_value_unescaped("params", json);
}
char *parse_action_id(const char *json) {
    return utils_json_value_unescaped("actionId", json);
}
char *parse_action_input(const char *json) {
    return utils_json_value_unescaped("params", json);
}

bool parse_code_return(const char *json, int32_t *code) {
    HeapText v(LITE_json_value_of("code", json));
    // A missing key and a value that is no integer fail alike; v frees the copy on both return
    // paths.
    if (!v || LITE_get_int32(code, v.get()) != 0) {
        Log_e("parse code failed, errCode: %d", NUBRA_ERR_JSON_PARSE);
        return false;
    }
    return true;
}

bool parse_time_stamp(const char *json, uint32_t *timestamp) {
    HeapText v(LITE_json_value_of("timestamp", json));
    if (!v || LITE_get_uint32(timestamp, v.get()) != 0) {
        Log_e("parse code failed, errCode: %d", NUBRA_ERR_JSON_PARSE);
        return false;
    }
    return true;
}

namespace {

// The value of a number the cloud sent (a JSON number, or a string holding one, as the
// readers of old took it); false for anything else: text, hexadecimal, infinities.
bool number_of(const char *text, JSONTYPE kind, double *out) {
    if (kind != JSNUMBER && kind != JSSTRING) return false;
    // strtod would accept hexadecimal, so 0x10 has to be refused beforehand.
    if (strpbrk(text, "xX") != nullptr) return false;
    char *end = nullptr;
    const double v = strtod(text, &end);
    // Nothing was converted, as with an empty string.
    if (end == text) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    // Leftover text such as the "abc" of "12abc" is refused. A number too large for a double, such
    // as 1e999, becomes infinite and fails here too.
    if (*end != '\0' || !isfinite(v)) return false;
    *out = v;
    return true;
}

// Stores a whole number within [lo, hi] as T; *rc NUBRA_ERR_FAILURE (nothing stored) otherwise,
// so a value that does not fit its property never reaches its storage cut or wrapped.
template <typename T>
void store_whole(void *data, const char *text, JSONTYPE kind, double lo, double hi, int *rc) {
    double v = 0;
    // The check goes by value, not spelling: 1e3 passes as 1000, 12.5 fails, and 300 fails for
    // uint8_t with hi 255. A double holds every 32-bit integer exactly, so the limits are exact.
    if (!number_of(text, kind, &v) || v != floor(v) || v < lo || v > hi) {
        *rc = NUBRA_ERR_FAILURE;
        return;
    }
    // The cast is defined only because the range was checked above; converting an out-of-range
    // double to an integer is undefined behaviour.
    template_scalar_store<T>(data, static_cast<T>(v));
    *rc = 0;
}

}  // namespace

// The return value tells whether the type is handled here, and *rc the outcome. Test the return
// value first: for other types, JDOUBLE among them, *rc is left unset.
bool template_store_scalar(JsonDataType type, void *data, const char *text, JSONTYPE kind, int *rc) {
    switch (type) {
        case JINT32:
            store_whole<int32_t>(data, text, kind, INT32_MIN, INT32_MAX, rc);
            return true;
        case JINT16:
            store_whole<int16_t>(data, text, kind, INT16_MIN, INT16_MAX, rc);
            return true;
        case JINT8:
            store_whole<int8_t>(data, text, kind, INT8_MIN, INT8_MAX, rc);
            return true;
        case JUINT32:
            store_whole<uint32_t>(data, text, kind, 0, UINT32_MAX, rc);
            return true;
        case JUINT16:
            store_whole<uint16_t>(data, text, kind, 0, UINT16_MAX, rc);
            return true;
        case JUINT8:
            store_whole<uint8_t>(data, text, kind, 0, UINT8_MAX, rc);
            return true;
        case JFLOAT: {
            double v = 0;
            // The magnitude is compared as a double before narrowing, so 1e39 is refused and not
            // turned into an infinite float.
            if (!number_of(text, kind, &v) || fabs(v) > FLT_MAX) {
                *rc = NUBRA_ERR_FAILURE;
                return true;
            }
            template_scalar_store<float>(data, static_cast<float>(v));
            *rc = 0;
            return true;
        }
        case JBOOL: {
            // Booleans of the cloud come as true/false or as numbers.
            bool b = false;
            if (kind == JSNUMBER) {
                double d = 0;
                if (!number_of(text, kind, &d)) {
                    *rc = NUBRA_ERR_FAILURE;
                    return true;
                }
                // Any non-zero number counts as true, 0.5 included.
                b = d != 0;
            } else if (kind == JSBOOLEAN || kind == JSSTRING) {
                *rc = LITE_get_boolean(&b, text);
            } else {
                *rc = NUBRA_ERR_FAILURE;
                return true;
            }
            template_scalar_store<uint8_t>(data, b ? 1 : 0);
            *rc = 0;
            return true;
        }
        default:
            return false;
    }
}
