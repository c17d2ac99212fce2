/*
 * Sends one request body by URL in separate steps: the head goes out on connect, the body follows,
 * then the response is read. The steps share one HTTPUrlHandle, so they run in the order init,
 * connect, body, recv_response, deinit.
 */
#include "utils_url_upload.h"

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "utils/url_transfer.h"

extern "C" {

void *nubra_url_upload_init(const char *url, uint32_t content_len) {
    POINTER_SANITY_CHECK(url, nullptr);
    // Content-Length is fixed here, before the body is known, so the data sent later has to come
    // to exactly content_len bytes.
    return nubra_url::new_handle(url,
                                 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                                 "Content-Type: image/jpeg\r\nContent-Length: %u\r\n",
                                 content_len);
}

int nubra_url_upload_connect(void *handle, int method) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlHandle *>(handle);
    // Drops the pointer to any earlier body, so that connecting starts with none attached.
    h->http_data.post_buf = nullptr;
    h->http_data.post_buf_len = 0;
    return nubra_url::connect(h, nubra_url::is_https(h->url), static_cast<HttpMethod>(method));
}

int nubra_url_upload_body(void *handle, char *data, uint32_t data_len, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *h = static_cast<HTTPUrlHandle *>(handle);
    h->http_data.post_buf = data;
    // The length field is an int: a data_len of 3000000000 is capped at 2147483647 instead of
    // turning negative.
    h->http_data.post_buf_len = static_cast<int>(std::min<uint32_t>(data_len, INT32_MAX));
    // The method went out with the head; sending the body only needs to know it has one.
    return nubra_http_send_data(&h->http, HTTP_PUT, timeout_ms, &h->http_data);
}

int nubra_url_upload_recv_response(void *handle, char *response, uint32_t response_len, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    return nubra_url::receive(static_cast<HTTPUrlHandle *>(handle), response, response_len, timeout_ms);
}

int nubra_url_upload_deinit(void *handle) {
    nubra_url::release(handle);
    return 0;
}

}  // extern "C"
