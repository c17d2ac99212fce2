/*
 * Downloads one byte range of a URL in pieces. A handle is created with the range request,
 * connected, fetched from repeatedly and then released. Its body_pos records how far into the
 * resource the received data reaches, and each fetch uses it to cut its piece to the range, so a
 * server that ignores the range and sends the whole resource still yields the right bytes.
 */
#include "utils_url_download.h"

#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "utils/url_transfer.h"

extern "C" {

// Despite its name, size is sent as the last byte position, inclusive: offset 100 with size 199
// asks for 100 bytes.
void *nubra_url_download_init(const char *url, uint32_t offset, uint32_t size) {
    POINTER_SANITY_CHECK(url, nullptr);
    NUMERIC_SANITY_CHECK(size, nullptr);
    HTTPUrlHandle *h =
        nubra_url::new_handle(url,
                              "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                              "Accept-Encoding: gzip, deflate\r\nRange: bytes=%u-%u\r\n",
                              offset, size);
    if (h) {
        h->range_first = offset;
        h->range_last = size;
    }
    return h;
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
    // Saturates instead of overflowing: above 4294967 seconds the product would not fit in 32
    // bits.
    const uint32_t timeout_ms = timeout_s > UINT32_MAX / 1000 ? UINT32_MAX : timeout_s * 1000;
    Timer deadline;
    HAL_Timer_countdown_ms(&deadline, timeout_ms);
    const uint64_t first = h->range_first;
    const uint64_t end = static_cast<uint64_t>(h->range_last) + 1;  // one past the range
    for (;;) {
        const bool new_response = !d.is_more;
        // The difference of the two counters is what has arrived so far, so subtracting its
        // earlier value gives the bytes of this call alone.
        const int before = new_response ? 0 : d.response_content_len - d.retrieve_len;
        int rc = nubra_url::receive(h, buf, bufLen, new_response ? timeout_ms : HAL_Timer_left_ms(&deadline));
        if (rc < 0) return rc;
        // 206 starts at the range; any other success is the resource from its first byte.
        if (new_response) h->body_pos = h->http.response_code == 206 ? first : 0;
        const uint64_t got = static_cast<uint64_t>(d.response_content_len - d.retrieve_len - before);
        const uint64_t pos = h->body_pos;
        h->body_pos += got;
        const uint64_t lo = std::max(pos, first);
        const uint64_t hi = std::min(pos + got, end);
        // With range 100 to 199 and a first piece covering 0 to 149, lo is 100 and hi 150, so 50
        // bytes are kept and moved from buf + 100 to the front.
        const uint64_t kept = hi > lo ? hi - lo : 0;
        if (kept && lo > pos) memmove(buf, buf + (lo - pos), kept);
        if (got) buf[kept] = '\0';
        if (d.is_more && h->body_pos >= end) {
            Log_w("body runs past the asked range: stopped after byte %u", h->range_last);
            nubra_http_client_close(&h->http);
            h->http_data.is_more = false;
        }
        // Bytes before the range are read on within the same time-out.
        if (kept || !d.is_more || h->body_pos >= first || HAL_Timer_expired(&deadline))
            return static_cast<int>(kept);
    }
}

int nubra_url_download_deinit(void *handle) {
    nubra_url::release(handle);
    return 0;
}

}  // extern "C"
