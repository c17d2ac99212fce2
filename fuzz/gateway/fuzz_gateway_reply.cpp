// The gateway reply decoder on arbitrary replies, for both transports (over HTTP the payload
// is deciphered) and for small and large reply buffers. The first byte picks what the rest
// is: even, the reply text as it came; odd, the document inside it, which the target wraps
// (and enciphers) as the gateway does, so the decoder's deciphering path sees any text too.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "../fuzz_check.h"
#include "../gateway_wrap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static DeviceInfo dev = fuzz_gateway::device();
    const char *doc = reinterpret_cast<const char *>(data + 1);
    for (uint32_t https = 0; https < 2; ++https) {
        const std::string reply =
            data[0] % 2 == 0 ? std::string(doc, size - 1) : fuzz_gateway::reply(https, "abc", doc, size - 1);
        ek_comm_http_handle h{};
        h.use_https = https;
        h.device_info = &dev;
        for (int32_t cap : {16, 1024}) {
            std::string buf(static_cast<size_t>(cap), '\0');
            char token[44] = {};
            int32_t len = cap;
            int32_t rc = nubra_ek_http_response_process(&h, const_cast<char *>(reply.c_str()), token, https,
                                                        buf.data(), &len);
            // A decoded payload always leaves room for its terminator; the request id fits its buffer.
            if (rc == EK_COMM_HTTP_OK) CHECK(len >= 0 && len < cap && buf[static_cast<size_t>(len)] == '\0');
            CHECK(strnlen(token, sizeof(token)) < sizeof(token));
        }
    }
    return 0;
}
