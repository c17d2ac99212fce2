// URL handling of the HTTP client on any text (URLs come from the cloud: firmware and
// upload addresses). What it keeps must be terminated, within its slots, and a piece of the
// URL as written; the request head it writes from the URL (to a fake network) must be one
// request line and one Host line: nothing of the URL may cut them or add a line.
// Input: the URL text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "protocol/http/http_url.h"
#include "protocol/http/httpc_internal.h"
#include "../fuzz_check.h"

namespace {

std::string sg_head;

int capture(Network *, unsigned char *data, size_t len, uint32_t, size_t *written) {
    sg_head.append(reinterpret_cast<const char *>(data), len);
    *written = len;
    return 0;
}

size_t count(const std::string &s, char c) {
    size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

void check_head(const char *url) {
    HTTPClient c;
    memset(&c, 0, sizeof(c));
    c.network_stack.write = capture;
    c.network_stack.handle = 1;
    sg_head.clear();
    if (nubra_http::send_header(&c, url, HTTP_GET, nullptr) != 0) return;
    nubra_http::UrlParts u;
    CHECK(nubra_http::parse_url(url, &u) == 0);
    CHECK(sg_head == std::string("GET ") + u.path + " HTTP/1.1\r\nHost: " + u.host + "\r\n\r\n");
    CHECK(count(sg_head, '\n') == 3 && count(sg_head, '\r') == 3 && count(sg_head, ' ') == 3);
}

}  // namespace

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
    check_head(url);
    return 0;
}
