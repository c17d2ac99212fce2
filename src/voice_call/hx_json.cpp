// A bounded recursive-descent scanner over a caller's text.
#include "hx_json.h"

#include <string.h>

namespace {

// Cursor over [p, end). A method that returns true leaves p just after what it read; after false,
// p stays where scanning stopped, so callers give up instead of trying another rule. Reads are
// checked against end, so the text needs no terminator.
struct Scanner {
    const char *p;
    const char *end;

    bool at(char c) const { return p < end && *p == c; }

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }

    static bool is_hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // At the opening quote; leaves p after the closing one. The content is [*start, *start + *len).
    bool string(const char **start, size_t *len) {
        if (!at('"')) return false;
        const char *s = ++p;
        while (p < end) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                *start = s;
                *len = static_cast<size_t>(p - s);
                ++p;
                return true;
            }
            // Raw control characters must be escaped in JSON. Bytes from 0x80 up pass through
            // without a UTF-8 check.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++p >= end) return false;
                switch (*p) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        ++p;
                        break;
                    case 'u':
                        // p is at the 'u', so five characters must remain: the 'u' and four hex
                        // digits. Surrogate halves are not checked for a partner.
                        if (end - p < 5) return false;
                        for (int i = 1; i <= 4; ++i) {
                            if (!is_hex(p[i])) return false;
                        }
                        p += 5;
                        break;
                    default:
                        return false;
                }
                continue;
            }
            ++p;
        }
        return false;
    }

    bool digits() {
        if (p >= end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
        return true;
    }

    bool number() {
        if (at('-')) ++p;
        // A leading zero ends the integer part. For "012" this reads "0" and leaves p at "12",
        // which the caller then refuses because it expects a separator or the end.
        if (at('0')) {
            ++p;
        } else if (!digits()) {
            return false;
        }
        if (at('.')) {
            ++p;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++p;
            if (at('+') || at('-')) ++p;
            if (!digits()) return false;
        }
        return true;
    }

    bool literal(const char *word) {
        size_t n = strlen(word);
        // The length is compared first so that memcmp cannot read past end. Text following the
        // word, as in "trueish", is left for the caller to refuse.
        if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }

    // One value without surrounding white space; leaves p after it.
    bool value(int depth) {
        if (p >= end) return false;
        const char *s;
        size_t n;
        switch (*p) {
            case '"':
                return string(&s, &n);
            case '{':
                // The null key makes members check a nested object without matching names, so a
                // search sees only the outer object's own members.
                return members(depth + 1, nullptr, 0, nullptr, nullptr);
            case '[':
                return elements(depth + 1);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            // Whatever starts no other value is tried as a number, which fails on a character such
            // as ']' or ','.
            default:
                return number();
        }
    }

    bool elements(int depth) {
        // Bounds the recursion and so the stack use. From hx_json_validate the outermost array has
        // depth 1, so 32 nested arrays pass and a 33rd is refused.
        if (depth > HX_JSON_MAX_DEPTH) return false;
        ++p;  // '['
        skip_ws();
        if (at(']')) {
            ++p;
            return true;
        }
        for (;;) {
            skip_ws();
            // A value is required after each comma, so "[1,]" fails here at the ']'.
            if (!value(depth)) return false;
            skip_ws();
            if (at(']')) {
                ++p;
                return true;
            }
            if (!at(',')) return false;
            ++p;
        }
    }

    // At '{'. With a key, stops at the first member of that name and reports its value span.
    bool members(int depth, const char *key, size_t key_len, const char **found, size_t *found_len) {
        if (depth > HX_JSON_MAX_DEPTH) return false;
        ++p;  // '{'
        skip_ws();
        if (at('}')) {
            ++p;
            return true;
        }
        for (;;) {
            skip_ws();
            const char *name;
            size_t name_len;
            if (!string(&name, &name_len)) return false;
            skip_ws();
            if (!at(':')) return false;
            ++p;
            skip_ws();
            // Kept so that the value's span can be measured once value() has moved p past it.
            const char *v = p;
            if (!value(depth)) return false;
            if (key && name_len == key_len && memcmp(name, key, key_len) == 0) {
                // The span of a string includes both quotes: for "ab" p - v is 4, and the reported
                // length is 2. An empty string gives length 0 with a non-null pointer, so it still
                // counts as found.
                if (*v == '"') {
                    *found = v + 1;
                    *found_len = static_cast<size_t>(p - v) - 2;
                } else {
                    *found = v;
                    *found_len = static_cast<size_t>(p - v);
                }
                // Stops at the match with the rest unread, so a syntax error further on goes
                // unnoticed. Use hx_json_validate when the whole text must be well formed.
                return true;
            }
            skip_ws();
            if (at('}')) {
                ++p;
                return true;
            }
            if (!at(',')) return false;
            ++p;
        }
    }
};

}  // namespace

int hx_json_validate(const char *text, size_t len) {
    if (!text) return 0;
    Scanner s{text, text + len};
    s.skip_ws();
    if (!s.value(0)) return 0;
    s.skip_ws();
    // Anything left after the value, such as a second value, makes the text invalid.
    return s.p == s.end ? 1 : 0;
}

int hx_json_search(const char *text, size_t len, const char *key, size_t key_len, const char **value,
                   size_t *value_len) {
    if (!text || !key || !value || !value_len) return 0;
    Scanner s{text, text + len};
    s.skip_ws();
    if (!s.at('{')) return 0;
    const char *found = nullptr;
    size_t found_len = 0;
    // members also returns true when it reaches '}' without a match; a null found tells that
    // apart. The caller's outputs stay untouched unless the result is 1.
    if (!s.members(0, key, key_len, &found, &found_len) || !found) return 0;
    *value = found;
    *value_len = found_len;
    return 1;
}
