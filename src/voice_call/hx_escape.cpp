/*
 * Turns text into JSON string content or percent-encoded query text, stored in a new terminated
 * allocation. Both public functions pass escape_into a lambda that counts bytes when given null
 * and writes them otherwise. The two passes must take the same branches, since the first alone
 * sets the allocation size.
 */
#include "hx_escape.h"

#include <string.h>

#include "hxvoip_hal.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// RFC 3986 query characters besides the unreserved ones and '%'.
bool is_query_char(unsigned char c) {
    // strchr also matches the terminating zero of its list, so zero is ruled out first.
    return c != 0 && strchr("!$&'()*+,;=:@/?", c) != nullptr;
}

// Two passes over one writer: the first measures, the second fills.
template <typename Emit>
char *escape_into(char **p, Emit emit) {
    // Freed before src is read, so src must not point into the text *p holds.
    hx_strfree(p);
    size_t len = emit(nullptr);
    auto *out = static_cast<char *>(HXVOIP_HAL_Malloc(len + 1));
    if (!out) return nullptr;
    emit(out);
    out[len] = '\0';
    *p = out;
    return out;
}

}  // namespace

char *hx_json_escape(char **p, const char *src) {
    if (!src) src = "";
    return escape_into(p, [src](char *out) {
        size_t n = 0;
        auto put = [&](char c) {
            if (out) out[n] = c;
            ++n;
        };
        for (const char *s = src; *s; ++s) {
            auto c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                put('\\');
                put(static_cast<char>(c));
            } else if (c < 0x20) {
                put('\\');
                put('u');
                put('0');
                put('0');
                put(kHex[c >> 4]);
                put(kHex[c & 0xf]);
            } else {
                put(static_cast<char>(c));
            }
        }
        return n;
    });
}

char *hx_query_escape(char **p, const char *src, bool pairs) {
    if (!src) src = "";
    return escape_into(p, [src, pairs](char *out) {
        size_t n = 0;
        for (const char *s = src; *s; ++s) {
            auto c = static_cast<unsigned char>(*s);
            // With pairs, "%2F" stays whole, while the '%' of a trailing "%2" becomes "%25". The
            // checks run left to right, so s[2] is not read when s[1] is already the terminator.
            bool keep = is_unreserved(c) ||
                        (pairs && (is_query_char(c) || (c == '%' && is_hex(s[1]) && is_hex(s[2]))));
            if (keep) {
                if (out) out[n] = static_cast<char>(c);
                ++n;
            } else {
                if (out) {
                    out[n] = '%';
                    out[n + 1] = kHex[c >> 4];
                    out[n + 2] = kHex[c & 0xf];
                }
                n += 3;
            }
        }
        return n;
    });
}
