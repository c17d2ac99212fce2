// The gateway reply decoder on arbitrary reply bodies, for both transports (over HTTP the
// payload is deciphered) and for small and large reply buffers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ekora/video_sdk/ek_comm_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static DeviceInfo dev = [] {
        DeviceInfo d{};
        strcpy(d.device_secret, "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw");
        strcpy(d.region, "china");
        return d;
    }();
    std::string reply(reinterpret_cast<const char *>(data), size);
    for (uint32_t https = 0; https < 2; ++https) {
        ek_comm_http_handle h{};
        h.use_https = https;
        h.device_info = &dev;
        for (int32_t cap : {16, 1024}) {
            std::string buf(static_cast<size_t>(cap), '\0');
            char token[44] = {};
            int32_t len = cap;
            int32_t rc = nubra_ek_http_response_process(&h, reply.data(), token, https, buf.data(), &len);
            // A decoded payload always leaves room for its terminator; the request id fits its buffer.
            if (rc == EK_COMM_HTTP_OK && (len < 0 || len >= cap || buf[static_cast<size_t>(len)] != '\0'))
                __builtin_trap();
            if (strlen(token) > 43) __builtin_trap();
        }
    }
    return 0;
}
