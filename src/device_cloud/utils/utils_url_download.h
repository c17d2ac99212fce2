#ifndef NUBRA_UTILS_URL_DOWNLOAD_H_
#define NUBRA_UTILS_URL_DOWNLOAD_H_

/* Fetches a byte range of a resource by URL, in as many pieces as the caller likes. */

#include <stdint.h>

#include "utils_httpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A transfer by URL: the download and upload handles are this record. */
typedef struct {
    const char *url; /* borrowed: must outlive the handle */
    HTTPClient http;
    HTTPClientData http_data;
    /* Downloads: the range asked for (first and last position) and the resource
     * position of the next body byte of the response being read. */
    uint32_t range_first;
    uint32_t range_last;
    uint64_t body_pos;
} HTTPUrlHandle;
typedef HTTPUrlHandle HTTPUrlDownloadHandle;

/* Asks for "Range: bytes=<offset>-<size>" (both numbers written as given). */
void *nubra_url_download_init(const char *url, uint32_t offset, uint32_t size);

/* With https_enabled an https URL is fetched over TLS, verified against the
 * deployment's root certificate; otherwise plain HTTP (port 80 unless the URL names one). */
int nubra_url_download_connect(void *handle, int https_enabled);

/* Body bytes of the asked range that arrived in this call (0 or more), or a negative
 * HTTP code. A server that answers 200 with the whole resource has the bytes before
 * the range skipped; the body is never handed out past the range's last position:
 * there the connection is closed and is_more cleared, however long the body runs. */
int nubra_url_download_fetch(void *handle, char *buf, uint32_t bufLen, uint32_t timeout_s);

int nubra_url_download_deinit(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_URL_DOWNLOAD_H_ */
