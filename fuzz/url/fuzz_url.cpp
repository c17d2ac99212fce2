// URL splitting of the HTTP client on any text (URLs come from the cloud: firmware
// and upload addresses). What it keeps must be terminated, within its slots, and
// a piece of the URL as written. Input: the URL text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "protocol/http/http_url.h"
#include "../fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *url = text.c_str();  // cut at the first NUL, as a C caller's text would be
    nubra_http::UrlParts u;
    if (nubra_http::parse_url(url, &u) == 0) {
        CHECK(strnlen(u.scheme, sizeof(u.scheme)) < sizeof(u.scheme));
        CHECK(strnlen(u.path, sizeof(u.path)) < sizeof(u.path));
        CHECK(u.path[0] == '/');
        const std::string front = std::string(u.scheme) + "://" + u.host;
        CHECK(strncmp(url, front.c_str(), front.size()) == 0);
        CHECK(strchr(u.path, '#') == nullptr);
    }
    nubra_http::UrlParts h;
    if (nubra_http::split_host(url, &h, true) == 0) {
        CHECK(strnlen(h.host, sizeof(h.host)) < sizeof(h.host));
        CHECK(strnlen(h.name, sizeof(h.name)) < sizeof(h.name));
        CHECK(h.name[0] != '\0' && strchr(h.host, '/') == nullptr);
        CHECK(h.port >= 0 && h.port <= 65535);
        CHECK(strstr(h.host, h.name) != nullptr);
    }
    return 0;
}
