// JSON string bodies: escaping for output, unescaping what was read.
#include "utils_json_escape.h"

#include <stdint.h>
#include <string.h>

#include "nubra_iot_import.h"
#include "utils_json.h"

namespace {

// Three bytes, the length escape_walk passes with it, so one bad input byte grows to three on
// output.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when it is not one.
size_t utf8_sequence(const unsigned char *s) {
    // The checks run left to right and stop at the first mismatch. A terminator fails both the
    // second-byte range and the continuation test, so a sequence cut off by the end of the text
    // gives 0 without reading beyond it.
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // For example, E0 80 is refused because 80 is below A0, and ED A0 because A0 is above 9F.
    if (s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if ((s[i] & 0xC0) != 0x80) return 0;
    return n;
}

// Walks src and hands each output piece to put(piece, length); false when put refused.
template <typename Put>
bool escape_walk(const char *src, Put put) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p;) {
        const unsigned char c = *p;
        char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
        size_t esc_len = 2;
        switch (c) {
            case '"':
                esc[1] = '"';
                break;
            case '\\':
                esc[1] = '\\';
                break;
            case '\b':
                esc[1] = 'b';
                break;
            case '\f':
                esc[1] = 'f';
                break;
            case '\n':
                esc[1] = 'n';
                break;
            case '\r':
                esc[1] = 'r';
                break;
            case '\t':
                esc[1] = 't';
                break;
            default:
                if (c < 0x20) {
                    memcpy(esc + 1, "u00", 3);
                    esc[4] = kHex[c >> 4];
                    esc[5] = kHex[c & 0x0F];
                    esc_len = 6;
                } else {
                    esc_len = 0;
                }
        }
        if (esc_len) {
            if (!put(esc, esc_len)) return false;
            ++p;
            continue;
        }
        const size_t n = utf8_sequence(p);
        if (n == 0) {
            if (!put(kReplacement, 3)) return false;
            // Only one byte is skipped, so a valid character right after a broken sequence
            // survives: E2 82 followed by a quote gives two replacements and then an escaped
            // quote.
            ++p;
        } else {
            if (!put(reinterpret_cast<const char *>(p), n)) return false;
            p += n;
        }
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits at p as a code unit, or -1.
long read_u16(const char *p) {
    // The result is a long so that -1 stays distinct from all code units, FFFF included. "00e9"
    // gives 233.
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_value(p[i]);  // stops at the terminator: it is no digit
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Returns the new end of the output and adds no terminator. E9 becomes the two bytes C3 A9.
char *put_utf8(char *out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Checks the whole text first, so that a refused text is left untouched.
bool escapes_valid(const char *p) {
    for (; *p; ++p) {
        if (*p != '\\') continue;
        ++p;
        if (*p == 'u') {
            if (read_u16(p + 1) < 0) return false;
            // This stops on the last digit; the loop's own increment steps past it.
            p += 4;
        } else if (!*p || !strchr("\"\\/bfnrt", *p)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

int utils_json_escape(char *out, size_t out_size, const char *src) {
    if (!out || out_size == 0) return -1;
    size_t len = 0;
    const bool fits = escape_walk(src ? src : "", [&](const char *piece, size_t n) {
        // Using >= keeps one byte back for the terminator, and since len stays below out_size the
        // subtraction can't wrap. With out_size 4, the text ab" stores a and b, then refuses the
        // two-byte escape because 2 >= 2; out_size 5 takes it.
        if (n >= out_size - len) return false;
        memcpy(out + len, piece, n);
        len += n;
        return true;
    });
    if (!fits) {
        out[0] = '\0';
        return -1;
    }
    out[len] = '\0';
    return static_cast<int>(len);
}

// Runs the same walk as utils_json_escape, so the two agree on each piece. A buffer needs one byte
// more than this: a"b gives 4 and fits in 5.
size_t utils_json_escaped_len(const char *src) {
    size_t len = 0;
    escape_walk(src ? src : "", [&](const char *, size_t n) {
        len += n;
        return true;
    });
    return len;
}

int utils_json_unescape(char *text) {
    if (!text) return -1;
    if (!escapes_valid(text)) return -1;
    char *out = text;
    for (const char *p = text; *p;) {
        if (*p != '\\') {
            *out++ = *p++;
            continue;
        }
        const char e = p[1];
        p += 2;
        switch (e) {
            case 'b':
                *out++ = '\b';
                break;
            case 'f':
                *out++ = '\f';
                break;
            case 'n':
                *out++ = '\n';
                break;
            case 'r':
                *out++ = '\r';
                break;
            case 't':
                *out++ = '\t';
                break;
            case 'u': {
                // The cast can't hide a -1 here, because escapes_valid has already checked the
                // four digits.
                uint32_t cp = static_cast<uint32_t>(read_u16(p));
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
                    const long low = read_u16(p + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                        p += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone half
                out = put_utf8(out, cp);
                break;
            }
            default:
                *out++ = e;  // '"', '\\' or '/'
        }
    }
    *out = '\0';
    return 0;
}

char *utils_json_value_unescaped(const char *key, const char *json) {
    if (!key || !json) return nullptr;
    JSONTYPE kind = JSNONE;
    char *v = LITE_json_value_of_ex(key, json, &kind);
    // Only strings are unescaped. An object or array comes back as raw JSON text, whose inner
    // escapes must stay for it to parse later.
    if (v && kind == JSSTRING && utils_json_unescape(v) != 0) {
        HAL_Free(v);
        return nullptr;
    }
    return v;
}

}  // extern "C"
