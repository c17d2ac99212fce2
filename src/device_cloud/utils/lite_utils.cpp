// Small text helpers.
#include "lite_utils.h"

#include <stdarg.h>
#include <stdio.h>

#include "nubra_iot_import.h"

extern "C" {

// Three independent helpers that share no state: hex digits written to the caller's buffer, a
// formatted string on the heap, and removal of a character in place.
void LITE_hexbuf_convert(const unsigned char *digest, char *out, int len, int uppercase) {
    if (!digest || !out) return;
    const char *digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
        *out++ = digits[digest[i] >> 4];
        *out++ = digits[digest[i] & 0x0F];
    }
}

// Formats twice, first to measure and then to fill. The first pass uses up ap, so the second needs
// its own copy.
char *LITE_format_string(const char *fmt, ...) {
    if (!fmt) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *out = nullptr;
    if (n >= 0 && static_cast<unsigned>(n) < UINT32_MAX) {
        out = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(n) + 1));
        if (out) vsnprintf(out, static_cast<size_t>(n) + 1, fmt, again);
    }
    va_end(again);
    return out;
}

// dst never gets ahead of src, so no unread character is overwritten.
void LITE_string_strip_char(char *src, char ch) {
    if (!src) return;
    char *dst = src;
    for (; *src; ++src)
        if (*src != ch) *dst++ = *src;
    *dst = '\0';
}

}  // extern "C"
