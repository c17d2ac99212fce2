#ifndef HX_HTTPS_H_
#define HX_HTTPS_H_

// One HTTPS POST per fresh connection over the caller's network table, with one shared
// buffer for the request header and the response, lent to the client as scratch space.

#include <stddef.h>

#include "hx_cloudvoip.h"

// Copies the table (buffer_size 0 becomes 1024) and allocates the shared buffer.
hx_error_t https_init_net_stack(const hxvoip_network_impl_t *net);
void https_destory_net_stack(void);

// The shared buffer, zeroed over its whole size (null before init).
char *userbuffer_get(void);
size_t userbuffer_size(void);

// POSTs body to host (the service port) and stores a heap copy of the response body, terminated,
// in *response (freed through the OS table). Any HTTP status is accepted. 0 or HXERROR_TIMEOUT.
hx_error_t https_post_with_resp(const char *host, const char *path, const char *body, char **response);

#endif  // HX_HTTPS_H_
