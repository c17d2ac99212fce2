// Flat JSON scanner, bounded by an end pointer; it never writes into the text.
#include "json_parser.h"

#include <string.h>

#include "json_scan.h"
#include "nubra_iot_export_log.h"

namespace {

// Finds keys and values in JSON text and returns pointers into that same text, so a result lasts
// only as long as the caller's buffer and has no terminator of its own. next_value takes each
// step: json_get_next_object exposes a single one, while walk_members repeats it over an object's
// members for find_member and json_parse_name_value. json_get_value_by_name is a find_member call
// with the null case added. A nested object or array comes back whole, and the caller descends by
// scanning that span again.
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A start at or past end gives null, so the subtraction never turns negative and wraps to a huge
// size. next_value relies on this when it searches from one past a quote that was the last byte.
const char *find_char(const char *p, const char *end, char c) {
    return p < end ? static_cast<const char *>(memchr(p, c, static_cast<size_t>(end - p))) : nullptr;
}

// Both spellings must have the same length, since n comes from lower alone. "True" matches
// neither.
bool literal_at(const char *p, const char *end, const char *lower, const char *upper) {
    const size_t n = strlen(lower);
    if (static_cast<size_t>(end - p) < n) return false;
    return memcmp(p, lower, n) == 0 || memcmp(p, upper, n) == 0;
}

// End (one past) of the string whose content starts at p: the next quote not after a backslash.
const char *string_end(const char *p, const char *end) {
    // An empty string ends at once: q equals p, and the byte before the content is not consulted.
    for (const char *q = p; (q = find_char(q, end, '"')); ++q)
        if (q == p || q[-1] != '\\') return q;
    return nullptr;
}

// One past the bracket that balances the one at p (brackets of its own kind only).
const char *bracket_end(const char *p, const char *end) {
    const char open = *p;
    const char close = open == '{' ? '}' : ']';
    // For {"a":{}} the depth runs 1, 2, 1, 0, and the position after the last bracket is returned.
    long depth = 0;
    for (const char *q = p; q < end; ++q) {
        if (*q == open) {
            ++depth;
        } else if (*q == close && --depth == 0) {
            return q + 1;
        }
    }
    return nullptr;
}

// Takes one step from p and returns where the next one starts. With {"a":12} an object scan gives
// key a and value 12 of length 2, and returns the position of the closing brace; the next step
// finds no quote there and gives null.
const char *next_value(int scan, const char *p, const char *end, const char **key, int *key_len,
                       json_scan::Value *v) {
    if (scan == JSOBJECT_SCAN) {
        const char *kq = find_char(p, end, '"');
        if (!kq) return nullptr;
        const char *ke = find_char(kq + 1, end, '"');
        if (!ke) return nullptr;
        const char *colon = find_char(ke + 1, end, ':');
        if (!colon) return nullptr;
        *key = kq + 1;
        *key_len = static_cast<int>(ke - kq - 1);
        p = colon + 1;
    }
    // An array scan comes here directly, so a p still on the '[' would yield the whole array as
    // one element.
    for (; p < end; ++p) {
        const char c = *p;
        const char *vend = nullptr;
        int type = JSNONE;
        if (c == '"') {
            vend = string_end(p + 1, end);
            if (!vend) return nullptr;
            v->ptr = p + 1;
            v->len = static_cast<int>(vend - p - 1);
            v->type = JSSTRING;
            return vend + 1;
        } else if (c == '{' || c == '[') {
            vend = bracket_end(p, end);
            if (!vend) return nullptr;
            type = c == '{' ? JSOBJECT : JSARRAY;
        } else if (c == '-' || is_digit(c)) {
            vend = p + 1;
            while (vend < end && (is_digit(*vend) || *vend == '.')) ++vend;
            type = JSNUMBER;
        } else if (c == 't' || c == 'T' || c == 'f' || c == 'F') {
            // Without a match vend stays at p, which makes the length 0; walk_members then passes
            // over the member.
            vend = literal_at(p, end, "true", "TRUE")     ? p + 4
                   : literal_at(p, end, "false", "FALSE") ? p + 5
                                                          : p;
            type = JSBOOLEAN;
        } else if (c == 'n' || c == 'N') {
            vend = literal_at(p, end, "null", "NULL") ? p + 4 : p;
            type = JSNULL;
        } else {
            continue;
        }
        v->ptr = p;
        v->len = static_cast<int>(vend - p);
        v->type = type;
        // An unrecognised literal (length 0) still moves the walk on.
        return vend > p ? vend : p + 1;
    }
    return nullptr;
}

// End of the first len bytes of text, or of the text when it ends before them.
const char *bounded_end(const char *text, int len) {
    // The cast needs a len that is not negative, which walk_members checks first. A terminator
    // before len shortens the range.
    const size_t n = strnlen(text, static_cast<size_t>(len));
    if (n != static_cast<size_t>(len)) Log_w("Backup last_char since %d != %d", len, static_cast<int>(n));
    return text + n;
}

// Members with an empty key or value, such as "a":"", are not handed over and do not count towards
// the result. Null text, a len of 0 or less, and text that does not open with '{' give false.
template <typename F>
bool walk_members(const char *text, int len, F &&on_member) {
    if (!text || len <= 0) return false;
    const char *end = bounded_end(text, len);
    const char *p = json_get_object(JSOBJECT_SCAN, text, end);
    if (!p) return false;
    bool any = false;
    const char *key = nullptr;
    int key_len = 0;
    json_scan::Value v;
    while ((p = next_value(JSOBJECT_SCAN, p, end, &key, &key_len, &v))) {
        if (key && key_len > 0 && v.ptr && v.len > 0) {
            // Set before the callback runs, so a walk stopped at its first member still reports
            // success.
            any = true;
            if (on_member(key, key_len, v) == JSON_PARSE_STOP) break;
        }
        v = json_scan::Value{};
    }
    return any;
}

}  // namespace

namespace json_scan {

// With duplicate keys the first one wins, because the match stops the walk. *out is written only
// on a match.
bool find_member(const char *text, int len, const char *key, size_t key_len, Value *out) {
    bool found = false;
    walk_members(text, len, [&](const char *k, int klen, const Value &v) {
        // Lengths are compared first, so "ab" cannot match "a" and memcmp stays inside both keys.
        // Returning 0 goes on to the next member.
        if (static_cast<size_t>(klen) != key_len || memcmp(k, key, key_len) != 0) return 0;
        *out = v;
        found = true;
        return JSON_PARSE_STOP;
    });
    return found;
}

}  // namespace json_scan

extern "C" {

// A type other than JSOBJECT_SCAN is taken as a search for '['.
const char *json_get_object(int type, const char *str, const char *str_end) {
    if (!str) return nullptr;
    const char *end = str_end ? str_end : str + strlen(str);
    const char want = type == JSOBJECT_SCAN ? '{' : '[';
    while (str < end && *str == ' ') ++str;
    return str < end && *str == want ? str : nullptr;
}

const char *json_get_next_object(int type, const char *str, const char *str_end, const char **key,
                                 int *key_len, const char **val, int *val_len, int *val_type) {
    if (val) *val = nullptr;
    if (val_len) *val_len = 0;
    if (val_type) *val_type = JSNONE;
    if (!str) return nullptr;
    const char *end = str_end ? str_end : str + strlen(str);
    // The step writes to locals, so one that fails after finding a key leaves *key and *key_len as
    // they were; the value outputs were already reset above.
    const char *k = nullptr;
    int klen = 0;
    json_scan::Value v;
    const char *next = next_value(type, str, end, &k, &klen, &v);
    if (!next) return nullptr;
    if (key) *key = k;
    if (key_len) *key_len = klen;
    if (val) *val = v.ptr;
    if (val_len) *val_len = v.len;
    if (val_type) *val_type = v.type;
    return next;
}

int json_parse_name_value(const char *text, int len, json_parse_cb cb, void *context) {
    if (!cb) return -1;
    // The callback gets pointers with lengths, not terminated strings, and string values arrive
    // without their quotes.
    const bool any = walk_members(text, len, [&](const char *k, int klen, const json_scan::Value &v) {
        return cb(k, klen, v.ptr, v.len, v.type, context);
    });
    return any ? 0 : -1;
}

// A member holding an empty string looks the same as a missing one: null, with length 0 and
// JSNONE.
const char *json_get_value_by_name(const char *text, int len, const char *name, int *val_len, int *val_type) {
    if (val_len) *val_len = 0;
    if (val_type) *val_type = JSNONE;
    if (!name) return nullptr;
    json_scan::Value v;
    if (!json_scan::find_member(text, len, name, strlen(name), &v)) return nullptr;
    if (val_len) *val_len = v.len;
    if (val_type) {
        *val_type = v.type;
        // Without val_type the caller gets a pointer to the four characters of the null literal
        // instead. *val_len is 4 in both cases.
        if (v.type == JSNULL) return nullptr;
    }
    return v.ptr;
}

}  // extern "C"
