#include "utils_url_upload.h"

#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "utils/url_transfer.h"

extern "C" {

void *nubra_url_upload_init(const char *url, uint32_t content_len) {
    POINTER_SANITY_CHECK(url, nullptr);
    auto *h = static_cast<HTTPUrlUploadHandle *>(HAL_Malloc(sizeof(HTTPUrlUploadHandle)));
    if (!h) {
        Log_e("allocate for url download handle failed!");
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    h->http.header = nubra_url::new_header(
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Content-Type: image/jpeg\r\nContent-Length: %u\r\n",
        content_len);
    if (!h->http.header) {
        HAL_Free(h);
        return nullptr;
    }
    h->url = url;
    return h;
}

int nubra_url_upload_connect(void *handle, int method) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlUploadHandle *>(handle);
    int port;
    const char *ca;
    nubra_url::endpoint(nubra_url::is_https(h->url), &port, &ca);
    h->http_data.post_buf = nullptr;
    h->http_data.post_buf_len = 0;
    return nubra_http_client_common(&h->http, h->url, port, ca, static_cast<HttpMethod>(method), &h->http_data);
}

int nubra_url_upload_body(void *handle, char *data, uint32_t data_len, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlUploadHandle *>(handle);
    h->http_data.post_buf = data;
    h->http_data.post_buf_len = static_cast<int>(std::min<uint32_t>(data_len, INT32_MAX));
    // The method was written with the head; sending the body only needs to know it has one.
    return nubra_http_send_data(&h->http, HTTP_PUT, timeout_ms, &h->http_data);
}

int nubra_url_upload_recv_response(void *handle, char *response, uint32_t response_len, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlUploadHandle *>(handle);
    h->http_data.response_buf = response;
    h->http_data.response_buf_len = static_cast<int>(std::min<uint32_t>(response_len, INT32_MAX));
    return nubra_http_recv_data(&h->http, timeout_ms, &h->http_data);
}

int nubra_url_upload_deinit(void *handle) {
    if (!handle) return 0;
    auto *h = static_cast<HTTPUrlUploadHandle *>(handle);
    nubra_url::release(h, &h->http);
    return 0;
}

}  // extern "C"
