#ifndef NUBRA_URL_TRANSFER_H_
#define NUBRA_URL_TRANSFER_H_

#include <stdint.h>

#include "utils_httpc.h"

// Pieces shared by the URL download and upload handles.
namespace nubra_url {

// True when the URL's scheme is https (case-insensitive), not merely when "https" appears in it.
bool is_https(const char *url);

// Port and CA for a URL: TLS on 443 with the deployment's root certificate when
// use_tls, else plain on 80 (a port written in the URL still wins).
void endpoint(bool use_tls, int *port, const char **ca);

// The 256-byte header text of a handle, formatted from fmt; nullptr (logged)
// on exhaustion or when the text does not fit.
char *new_header(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Closes the handle's connection and frees its header text and the handle.
void release(void *handle, HTTPClient *http);

}  // namespace nubra_url

#endif  // NUBRA_URL_TRANSFER_H_
