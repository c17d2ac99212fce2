// Light JSON helpers: lookups by key path, conversions and array walks.
#include "utils_json.h"

#include <stdio.h>
#include <string.h>

#include "json_scan.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"

namespace {

// Nested objects deeper than this are listed but not descended into.
constexpr int kMaxKeyDepth = 32;

// Returns a terminated copy that the caller frees with HAL_Free. The length limit keeps n + 1 from
// wrapping to 0 in 32 bits.
char *heap_copy(const char *p, size_t n) {
    if (n >= UINT32_MAX) return nullptr;
    auto *out = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(n) + 1));
    if (!out) return nullptr;
    memcpy(out, p, n);
    out[n] = '\0';
    return out;
}

// Each path segment is searched from the value found so far to the end of the
// document, so a nested object cut short by a bracket inside one of its
// strings still yields its later members.
bool lookup(const char *path, const char *src, json_scan::Value *v) {
    if (!path || !src) return false;
    const char *doc_end = src + strlen(src);
    const char *cur = src;
    for (;;) {
        // For "a.b" the first round finds a, and the second looks for b from the start of a's
        // value.
        const char *dot = strchr(path, '.');
        const size_t seg_len = dot ? static_cast<size_t>(dot - path) : strlen(path);
        // The scanner takes the length as an int, so a longer remainder is refused instead of
        // being cut by the cast.
        if (doc_end - cur > INT32_MAX) return false;
        if (!json_scan::find_member(cur, static_cast<int>(doc_end - cur), path, seg_len, v)) return false;
        if (!dot) return true;
        cur = v->ptr;
        path = dot + 1;
    }
}

// fmt must match T, because sscanf writes through value unchecked by type. Text after the number
// is ignored, so "12abc" reads as 12; text with no leading number fails.
template <typename T>
int scan_number(T *value, const char *src, const char *fmt) {
    POINTER_SANITY_CHECK(value, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(src, NUBRA_ERR_INVAL);
    return sscanf(src, fmt, value) == 1 ? 0 : NUBRA_ERR_FAILURE;
}

// Walks the elements of the array text; f(element, position in arr) returns false to stop.
template <typename F>
void walk_array(char *arr, F &&f) {
    const char *end = arr + strlen(arr);
    const char *p = json_get_object(JSARRAY_SCAN, arr, end);
    if (!p) return;
    ++p;
    json_scan::Value v;
    const char *key = nullptr;
    int key_len = 0;
    while ((p = json_get_next_object(JSARRAY_SCAN, p, end, &key, &key_len, &v.ptr, &v.len, &v.type))) {
        // Rebuilds the scanner's position as a pointer into arr, which callers may write through.
        if (!f(v, arr + (v.ptr - arr))) break;
    }
}

// Terminates the element in place for the duration of f and puts the character back.
template <typename F>
auto with_terminated(char *elem, int len, F &&f) {
    // The character after the element is normally the separator the walk still has to read, so it
    // must be back before the next step. It also means the array text has to be writable.
    const char saved = elem[len];
    elem[len] = '\0';
    auto r = f(elem);
    elem[len] = saved;
    return r;
}

// What on_key needs from its walk: the list to append to, the path in front of each key and the
// nesting level. The prefix is borrowed and must last until the walk returns.
struct KeyWalk {
    List *list;
    const char *prefix;
    int depth;
};

// Declared ahead because it and on_key call each other, once per nesting level.
void collect_keys(const char *src, int len, const char *prefix, int depth);

// Appends the full path of one member, then descends if it is an object: {"net":{"ip":1}} lists
// "net" and then "net.ip". Running out of memory stops the walk at this level and leaves the keys
// listed so far in place.
int on_key(const char *key, int key_len, const char *val, int val_len, int val_type, void *context) {
    auto *w = static_cast<KeyWalk *>(context);
    char *name = LITE_format_string("%s%.*s", w->prefix, key_len, key);
    if (!name) return JSON_PARSE_STOP;
    // Once pushed, the name belongs to the list and empty_key_list frees it; until then it must be
    // freed here.
    if (!list_rpush(w->list, list_node_new(name))) {
        HAL_Free(name);
        return JSON_PARSE_STOP;
    }
    if (val_type == JSOBJECT && w->depth < kMaxKeyDepth) {
        char *nested = LITE_format_string("%s.", name);
        if (!nested) return JSON_PARSE_STOP;
        collect_keys(val, val_len, nested, w->depth + 1);
        HAL_Free(nested);
    }
    return 0;
}

// The single list behind LITE_json_keys_of, kept between calls and reused. Nothing locks it, so
// two key walks must not run at the same time.
List *g_key_list = nullptr;

void collect_keys(const char *src, int len, const char *prefix, int depth) {
    KeyWalk w{g_key_list, prefix, depth};
    json_parse_name_value(src, len, on_key, &w);
}

// Frees the nodes and their key strings but keeps the list itself, ready to be filled again.
void empty_key_list(List *list) {
    while (ListNode *node = list_lpop(list)) {
        HAL_Free(node->val);
        HAL_Free(node);
    }
}

}  // namespace

extern "C" {

// The type is reported only once the copy exists, so kind stays JSNONE whenever nullptr is
// returned. The caller frees the copy with HAL_Free.
char *LITE_json_value_of_ex(const char *key, const char *src, JSONTYPE *kind) {
    if (kind) *kind = JSNONE;
    json_scan::Value v;
    if (!lookup(key, src, &v)) return nullptr;
    char *out = heap_copy(v.ptr, static_cast<size_t>(v.len));
    if (out && kind) *kind = static_cast<JSONTYPE>(v.type);
    return out;
}

char *LITE_json_value_of(const char *key, const char *src) {
    return LITE_json_value_of_ex(key, src, nullptr);
}

// The copy is edited in place and handed on, so the caller frees it as with LITE_json_value_of.
char *LITE_json_string_value_strip_transfer(const char *key, const char *src) {
    char *value = LITE_json_value_of(key, src);
    LITE_string_strip_char(value, '\\');
    return value;
}

// With a non-empty prefix the keys are added to the current list and the result is nullptr even on
// success. Otherwise the shared list is emptied and refilled, which invalidates the keys of an
// earlier result.
List *LITE_json_keys_of(const char *src, const char *prefix) {
    if (prefix && *prefix) {  // a nested call: append to the current list
        if (g_key_list && src) collect_keys(src, static_cast<int>(strnlen(src, INT32_MAX)), prefix, 1);
        return nullptr;
    }
    if (g_key_list) {
        empty_key_list(g_key_list);
    } else if (!(g_key_list = list_new())) {
        return nullptr;
    }
    if (src) collect_keys(src, static_cast<int>(strnlen(src, INT32_MAX)), "", 0);
    list_rpush(g_key_list, list_node_new(nullptr));  // the entry without key ends the list
    return g_key_list;
}

void LITE_json_keys_release(List *keylist) {
    if (!keylist) return;
    empty_key_list(keylist);
    list_destroy(keylist);
    // Forgetting the shared list makes the next LITE_json_keys_of create a new one instead of
    // using freed memory.
    if (keylist == g_key_list) g_key_list = nullptr;
}

int LITE_get_int32(int32_t *value, const char *src) {
    // The %i conversion also takes other bases: "0x1F" reads as 31 and "010" as 8. The unsigned
    // readers use %u and read decimal only.
    return scan_number(value, src, "%i");
}
int LITE_get_int16(int16_t *value, const char *src) {
    return scan_number(value, src, "%hi");
}
int LITE_get_int8(int8_t *value, const char *src) {
    return scan_number(value, src, "%hhi");
}
int LITE_get_uint32(uint32_t *value, const char *src) {
    return scan_number(value, src, "%u");
}
int LITE_get_uint16(uint16_t *value, const char *src) {
    return scan_number(value, src, "%hu");
}
int LITE_get_uint8(uint8_t *value, const char *src) {
    return scan_number(value, src, "%hhu");
}
int LITE_get_float(float *value, const char *src) {
    return scan_number(value, src, "%f");
}
int LITE_get_double(double *value, const char *src) {
    return scan_number(value, src, "%lf");
}

// Only the exact text "false" gives false; "0", "False" and an empty text all give true.
int LITE_get_boolean(bool *value, const char *src) {
    POINTER_SANITY_CHECK(value, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(src, NUBRA_ERR_INVAL);
    *value = strcmp(src, "false") != 0;
    return 0;
}

int LITE_get_string(char *value, const char *src, uint16_t capacity) {
    POINTER_SANITY_CHECK(value, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(src, NUBRA_ERR_INVAL);
    if (capacity == 0) return NUBRA_ERR_FAILURE;
    // One byte is held back for the terminator, so a capacity of 8 copies at most 7 characters and
    // cuts the rest without an error.
    const size_t n = strnlen(src, capacity - 1u);
    memcpy(value, src, n);
    value[n] = '\0';
    return 0;
}

// Packs the array's numbers into out, 4 bytes each, and returns how many were stored. Other
// elements are skipped without leaving a gap: [1,"x",2] into 8 bytes stores 1 and 2 and returns 2.
int LITE_dt_parse_primitive_array(void *out, int out_bytes, char *arr, JsonDataType type) {
    POINTER_SANITY_CHECK(out, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(arr, NUBRA_ERR_INVAL);
    if (type != JINT32 && type != JFLOAT) {
        Log_e("type %d not supported", type);
        return NUBRA_ERR_FAILURE;
    }
    auto *slot = static_cast<unsigned char *>(out);
    int left = out_bytes;
    int count = 0;
    walk_array(arr, [&](const json_scan::Value &v, char *elem) {
        // Returning false ends the walk once no whole value fits; returning true goes on to the
        // next element.
        if (left < 4) return false;
        if (v.type != JSNUMBER) return true;
        const int rc = with_terminated(elem, v.len, [&](const char *text) {
            if (type == JINT32) {
                int32_t x;
                if (LITE_get_int32(&x, text) != 0) return -1;
                // Copied bytewise, so out needs no particular alignment.
                memcpy(slot, &x, 4);
            } else {
                float x;
                if (LITE_get_float(&x, text) != 0) return -1;
                memcpy(slot, &x, 4);
            }
            return 0;
        });
        if (rc == 0) {
            slot += 4;
            left -= 4;
            ++count;
        }
        return true;
    });
    return count;
}

// Treats out as count rows of text_size bytes and fills them from the front, skipping elements
// that are not strings. Rows beyond the returned number are left as they were.
int LITE_dt_parse_str_array(char *out, int count, int text_size, char *arr) {
    POINTER_SANITY_CHECK(out, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(arr, NUBRA_ERR_INVAL);
    if (text_size <= 0) return 0;
    int stored = 0;
    walk_array(arr, [&](const json_scan::Value &v, char *) {
        if (stored >= count) return false;
        if (v.type != JSSTRING) return true;
        char *dst = out + static_cast<size_t>(stored) * static_cast<size_t>(text_size);
        // Longer text is cut to leave room for the terminator: with a text_size of 4, "hello" is
        // stored as "hel".
        const size_t n = v.len < text_size ? static_cast<size_t>(v.len) : static_cast<size_t>(text_size - 1);
        memcpy(dst, v.ptr, n);
        dst[n] = '\0';
        ++stored;
        return true;
    });
    return stored;
}

// Hands each object to parse as terminated text, together with the next elem_size bytes of out to
// fill.
int LITE_dt_parse_obj_array(void *out, int out_bytes, int elem_size, char *arr, json_object_parse_t parse) {
    POINTER_SANITY_CHECK(out, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(arr, NUBRA_ERR_INVAL);
    if (!parse) {
        Log_e("Parsing function unavailable");
        return NUBRA_ERR_FAILURE;
    }
    if (elem_size <= 0) return 0;
    auto *slot = static_cast<unsigned char *>(out);
    int left = out_bytes;
    int count = 0;
    walk_array(arr, [&](const json_scan::Value &v, char *elem) {
        if (left < elem_size) return false;
        if (v.type != JSOBJECT) return true;
        const int rc = with_terminated(elem, v.len, [&](const char *text) {
            return parse(text, static_cast<size_t>(v.len), slot, static_cast<size_t>(elem_size));
        });
        // A failed parse still uses up its slot and is counted, so slot numbers stay in step with
        // the objects in the array. The return value therefore does not show how many were parsed
        // well.
        if (rc != 0) Log_e("parse object element %d failed, ret %d", count, rc);
        slot += elem_size;
        left -= elem_size;
        ++count;
        return true;
    });
    return count;
}

int LITE_dt_format_primitive_array(char *out, int size, const void *values, int values_bytes,
                                   JsonDataType type) {
    POINTER_SANITY_CHECK(out, NUBRA_ERR_INVAL);
    if (type != JINT32 && type != JFLOAT) {
        Log_e("type %d not supported", type);
        return NUBRA_ERR_FAILURE;
    }
    // Both supported types take 4 bytes, and a remainder is ignored: 10 bytes give 2 values.
    const int n = values_bytes > 0 && values ? values_bytes / 4 : 0;
    // The shortest result, "[]" with its terminator, takes 3 bytes.
    if (size < 3) return NUBRA_ERR_JSON;
    if (n == 0) {
        memcpy(out, "[]", 3);
        return 0;
    }
    out[0] = '[';
    out[1] = '\0';
    int used = 1;
    const auto *p = static_cast<const unsigned char *>(values);
    for (int i = 0; i < n; ++i, p += 4) {
        // The last value brings the closing bracket in place of a comma, so 1 and 2 become "[1,2]"
        // with no step after the loop.
        const char sep = i + 1 < n ? ',' : ']';
        int w;
        if (type == JINT32) {
            int32_t x;
            memcpy(&x, p, 4);
            w = HAL_Snprintf(out + used, size - used, "%d%c", x, sep);
        } else {
            float x;
            memcpy(&x, p, 4);
            w = HAL_Snprintf(out + used, size - used, "%f%c", static_cast<double>(x), sep);
        }
        // A result as long as the space left means the text was cut. The call then fails, with the
        // incomplete array still in out.
        if (w <= 0 || w >= size - used) return NUBRA_ERR_JSON;
        used += w;
    }
    return 0;
}

// Joins texts that must already be valid JSON, since nothing is quoted or escaped: two "{}"
// entries give "[{}, {}]".
int LITE_dt_format_strobj_array(char *out, int size, const char *const *texts, int count) {
    POINTER_SANITY_CHECK(out, NUBRA_ERR_INVAL);
    if (size < 3) return NUBRA_ERR_FAILURE;
    if (count <= 0 || !texts) {
        memcpy(out, "[]", 3);
        return 0;
    }
    out[0] = '[';
    out[1] = '\0';
    int used = 1;
    for (int i = 0; i < count; ++i) {
        const int w = HAL_Snprintf(out + used, size - used, "%s%s", texts[i] ? texts[i] : "",
                                   i + 1 < count ? ", " : "]");
        // Stopping here also keeps used below size, so the next write position stays inside out.
        if (w < 0 || w >= size - used) return NUBRA_ERR_FAILURE;
        used += w;
    }
    return 0;
}

}  // extern "C"
