#ifndef NUBRA_HTTP_URL_H_
#define NUBRA_HTTP_URL_H_

#include <stddef.h>

// The pieces of a request URL "scheme://host[:port][/path][#fragment]", as the HTTP client takes them.
namespace nubra_http {

constexpr size_t kMaxSchemeLen = 8;   // scheme shorter than this
constexpr size_t kMaxHostLen = 128;   // host (with its port) shorter than this
constexpr size_t kMaxPathLen = 1024;  // path shorter than this

struct UrlParts {
    char scheme[kMaxSchemeLen];
    char host[kMaxHostLen];  // as written, with ":port" when the URL has one
    char name[kMaxHostLen];  // host without port (brackets of an IPv6 literal removed)
    int port = 0;            // from the URL, 0 when none
    char path[kMaxPathLen];
};

// Host (and optional port, 1..65535) between "://" and the next '/'; 0 or NUBRA_ERR_HTTP_PARSE.
int split_host(const char *url, UrlParts *u, bool log_as_connect);
// Scheme, host and path (without its fragment; "/" when none); 0 or NUBRA_ERR_HTTP_PARSE.
int parse_url(const char *url, UrlParts *u);

}  // namespace nubra_http

#endif  // NUBRA_HTTP_URL_H_
