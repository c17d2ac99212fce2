#ifndef NUBRA_URL_TRANSFER_H_
#define NUBRA_URL_TRANSFER_H_

#include <stdint.h>

#include "utils_url_download.h"

// What the URL download and upload handles share.
namespace nubra_url {

// A zeroed handle for url with its 256-byte header text formatted from fmt;
// nullptr (logged) on exhaustion or a header that does not fit.
HTTPUrlHandle *new_handle(const char *url, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Sends the request head: over TLS on 443 with the deployment's root
// certificate when use_tls, else plain on 80 (a port written in the URL wins).
int connect(HTTPUrlHandle *h, bool use_tls, HttpMethod method);

// True when the URL's scheme is https (case-insensitive), not merely when "https" appears in it.
bool is_https(const char *url);

// Receives into buf with nubra_http_recv_data.
int receive(HTTPUrlHandle *h, char *buf, uint32_t len, uint32_t timeout_ms);

// Closes the connection and frees the header text and the handle; NULL is ignored.
void release(void *handle);

}  // namespace nubra_url

#endif  // NUBRA_URL_TRANSFER_H_
