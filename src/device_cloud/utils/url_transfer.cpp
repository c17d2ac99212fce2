#include "utils/url_transfer.h"

#include <stdarg.h>
#include <strings.h>

#include "device_cloud_settings.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"

namespace nubra_url {

namespace {
constexpr int kHeaderLen = 256;
}

bool is_https(const char *url) { return strncasecmp(url, "https://", 8) == 0; }

void endpoint(bool use_tls, int *port, const char **ca) {
    *port = use_tls ? HTTPS_PORT : HTTP_PORT;
    *ca = use_tls ? DC_SET_ROOT_CA_PEM : nullptr;
}

char *new_header(const char *fmt, ...) {
    char *header = static_cast<char *>(HAL_Malloc(kHeaderLen));
    if (!header) {
        Log_e("allocate for http header failed!");
        return nullptr;
    }
    va_list ap;
    va_start(ap, fmt);
    int len = HAL_Vsnprintf(header, kHeaderLen, fmt, ap);
    va_end(ap);
    if (len < 0 || len >= kHeaderLen) {
        Log_e("http header too long");
        HAL_Free(header);
        return nullptr;
    }
    Log_d("head_content:%s", header);
    return header;
}

void release(void *handle, HTTPClient *http) {
    nubra_http_client_close(http);
    HAL_Free(const_cast<char *>(http->header));
    HAL_Free(handle);
}

}  // namespace nubra_url
