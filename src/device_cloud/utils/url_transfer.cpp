/*
 * Runs the shared steps of a URL transfer on one heap-allocated handle. The handle is made first
 * with its formatted header, connect then sends the request over it, and receive can be called
 * repeatedly because the exchange state stays in the handle's http_data. The release step ends the
 * sequence and is the one place that frees a handle once new_handle has returned it.
 */
#include "utils/url_transfer.h"

#include <stdarg.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "device_cloud_settings.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"

namespace nubra_url {

namespace {
constexpr int kHeaderLen = 256;
}

HTTPUrlHandle *new_handle(const char *url, const char *fmt, ...) {
    auto *h = static_cast<HTTPUrlHandle *>(HAL_Malloc(sizeof(HTTPUrlHandle)));
    if (!h) {
        Log_e("allocate for url download handle failed!");
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    char *header = static_cast<char *>(HAL_Malloc(kHeaderLen));
    if (!header) {
        Log_e("allocate for http header failed!");
        HAL_Free(h);
        return nullptr;
    }
    va_list ap;
    va_start(ap, fmt);
    int len = HAL_Vsnprintf(header, kHeaderLen, fmt, ap);
    va_end(ap);
    // A result of 256 or more means the text was cut, so at most 255 characters fit beside the
    // terminator.
    if (len < 0 || len >= kHeaderLen) {
        Log_e("http header too long");
        HAL_Free(header);
        HAL_Free(h);
        return nullptr;
    }
    Log_d("head_content:%s", header);
    // Only the pointer is kept, so the caller's URL string must outlive the handle's use.
    h->url = url;
    h->http.header = header;
    return h;
}

int connect(HTTPUrlHandle *h, bool use_tls, HttpMethod method) {
    return nubra_http_client_common(&h->http, h->url, use_tls ? HTTPS_PORT : HTTP_PORT,
                                    use_tls ? DC_SET_ROOT_CA_PEM : nullptr, method, &h->http_data);
}

bool is_https(const char *url) {
    return strncasecmp(url, "https://", 8) == 0;
}

int receive(HTTPUrlHandle *h, char *buf, uint32_t len, uint32_t timeout_ms) {
    h->http_data.response_buf = buf;
    // The length field is an int, so larger sizes are clamped rather than turning negative.
    h->http_data.response_buf_len = static_cast<int>(std::min<uint32_t>(len, INT32_MAX));
    return nubra_http_recv_data(&h->http, timeout_ms, &h->http_data);
}

void release(void *handle) {
    if (!handle) return;
    auto *h = static_cast<HTTPUrlHandle *>(handle);
    // The connection state lives inside the handle, so closing comes before the frees.
    nubra_http_client_close(&h->http);
    HAL_Free(const_cast<char *>(h->http.header));
    HAL_Free(h);
}

}  // namespace nubra_url
