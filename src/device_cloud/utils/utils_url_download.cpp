#include "utils_url_download.h"

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "utils/url_transfer.h"

extern "C" {

void *nubra_url_download_init(const char *url, uint32_t offset, uint32_t size) {
    POINTER_SANITY_CHECK(url, nullptr);
    NUMBERIC_SANITY_CHECK(size, nullptr);
    return nubra_url::new_handle(url,
                                 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                                 "Accept-Encoding: gzip, deflate\r\nRange: bytes=%u-%u\r\n",
                                 offset, size);
}

int nubra_url_download_connect(void *handle, int https_enabled) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlHandle *>(handle);
    return nubra_url::connect(h, https_enabled && nubra_url::is_https(h->url), HTTP_GET);
}

int nubra_url_download_fetch(void *handle, char *buf, uint32_t bufLen, uint32_t timeout_s) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlHandle *>(handle);
    const HTTPClientData &d = h->http_data;
    const int before = d.is_more ? d.response_content_len - d.retrieve_len : 0;
    const uint32_t timeout_ms = timeout_s > UINT32_MAX / 1000 ? UINT32_MAX : timeout_s * 1000;
    int rc = nubra_url::receive(h, buf, bufLen, timeout_ms);
    if (rc < 0) return rc;
    return d.response_content_len - d.retrieve_len - before;
}

int nubra_url_download_deinit(void *handle) {
    nubra_url::release(handle);
    return 0;
}

}  // extern "C"
