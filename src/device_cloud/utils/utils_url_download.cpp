#include "utils_url_download.h"

#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "utils/url_transfer.h"

extern "C" {

void *nubra_url_download_init(const char *url, uint32_t offset, uint32_t size) {
    POINTER_SANITY_CHECK(url, nullptr);
    NUMBERIC_SANITY_CHECK(size, nullptr);
    auto *h = static_cast<HTTPUrlDownloadHandle *>(HAL_Malloc(sizeof(HTTPUrlDownloadHandle)));
    if (!h) {
        Log_e("allocate for url download handle failed!");
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    h->http.header = nubra_url::new_header(
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Encoding: gzip, deflate\r\nRange: bytes=%u-%u\r\n",
        offset, size);
    if (!h->http.header) {
        HAL_Free(h);
        return nullptr;
    }
    h->url = url;
    return h;
}

int nubra_url_download_connect(void *handle, int https_enabled) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlDownloadHandle *>(handle);
    int port;
    const char *ca;
    nubra_url::endpoint(https_enabled && nubra_url::is_https(h->url), &port, &ca);
    return nubra_http_client_common(&h->http, h->url, port, ca, HTTP_GET, &h->http_data);
}

int nubra_url_download_fetch(void *handle, char *buf, uint32_t bufLen, uint32_t timeout_s) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlDownloadHandle *>(handle);
    h->http_data.response_buf = buf;
    h->http_data.response_buf_len = static_cast<int>(std::min<uint32_t>(bufLen, INT32_MAX));
    const int before = h->http_data.is_more ? h->http_data.response_content_len - h->http_data.retrieve_len : 0;
    const uint32_t timeout_ms = timeout_s > UINT32_MAX / 1000 ? UINT32_MAX : timeout_s * 1000;
    int rc = nubra_http_recv_data(&h->http, timeout_ms, &h->http_data);
    if (rc < 0) return rc;
    return h->http_data.response_content_len - h->http_data.retrieve_len - before;
}

int nubra_url_download_deinit(void *handle) {
    if (!handle) return 0;
    auto *h = static_cast<HTTPUrlDownloadHandle *>(handle);
    nubra_url::release(h, &h->http);
    return 0;
}

}  // extern "C"
