// Small text helpers.
#include "lite_utils.h"

extern "C" {

void LITE_hexbuf_convert(const unsigned char *digest, char *out, int len, int uppercase) {
    if (!digest || !out) return;
    const char *digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
        *out++ = digits[digest[i] >> 4];
        *out++ = digits[digest[i] & 0x0F];
    }
}

}  // extern "C"
