// URL pieces of a request: scheme, host, port and path.
#include "protocol/http/http_url.h"

#include <stdlib.h>
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"

namespace nubra_http {

namespace {

// Host and path go into the request line and the Host header as written: a space or a
// control character there would end them early or add lines of the URL's choosing.
bool printable(const char *s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, because a plain char may be negative for bytes above 0x7F and would then be
        // refused as a control character; such bytes pass.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// Host (and optional port) between "://" and the next '/'.
int split_host(const char *url, UrlParts *u, bool log_as_connect) {
    const char *start = strstr(url, "://");
    if (!start) {
        Log_e("Could not find host");
        return NUBRA_ERR_HTTP_PARSE;
    }
    start += 3;
    const char *end = strchr(start, '/');
    size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
    // Equal is too long as well, since the terminator takes the last byte: 127 characters still
    // fit.
    if (len >= kMaxHostLen) {
        if (log_as_connect)
            Log_e("Host str is too small (%d >= %d)", static_cast<int>(len), static_cast<int>(kMaxHostLen));
        else
            Log_e("Host str is too long (host_len(%d) >= max_len(%d))", static_cast<int>(len),
                  static_cast<int>(kMaxHostLen));
        return NUBRA_ERR_HTTP_PARSE;
    }
    if (!printable(start, len)) {
        Log_e("Host holds a space or a control character");
        return NUBRA_ERR_HTTP_PARSE;
    }
    memcpy(u->host, start, len);
    u->host[len] = '\0';

    // Optional ":port"; an IPv6 literal is written in brackets.
    const char *h = u->host;
    const char *colon = nullptr;
    // Brackets are looked at first, since the colons inside them belong to the address: [::1]:8443
    // gives the name ::1 and the port 8443. After the closing bracket only a colon or the end is
    // accepted.
    if (h[0] == '[') {
        const char *close = strchr(h, ']');
        if (!close) return NUBRA_ERR_HTTP_PARSE;
        memcpy(u->name, h + 1, static_cast<size_t>(close - h - 1));
        u->name[close - h - 1] = '\0';
        if (close[1] == ':')
            colon = close + 1;
        else if (close[1] != '\0')
            return NUBRA_ERR_HTTP_PARSE;
    } else {
        colon = strchr(h, ':');
        size_t nlen = colon ? static_cast<size_t>(colon - h) : strlen(h);
        memcpy(u->name, h, nlen);
        u->name[nlen] = '\0';
    }
    // 0 stands for no port, which lets nubra_http_client_connect keep its own argument; a written
    // :0 is therefore refused below rather than taken for none.
    u->port = 0;
    if (colon) {
        long port = 0;
        const char *p = colon + 1;
        if (*p == '\0') return NUBRA_ERR_HTTP_PARSE;
        for (; *p; ++p) {
            if (*p < '0' || *p > '9') return NUBRA_ERR_HTTP_PARSE;
            port = port * 10 + (*p - '0');
            // Checked after each digit, so port gets no higher than 655359 before it is refused,
            // and a long run of digits cannot overflow it.
            if (port > 65535) return NUBRA_ERR_HTTP_PARSE;
        }
        if (port == 0) return NUBRA_ERR_HTTP_PARSE;
        u->port = static_cast<int>(port);
    }
    // Reached with an empty name by a host such as :80 or [], which has nothing to connect to.
    if (u->name[0] == '\0') return NUBRA_ERR_HTTP_PARSE;
    return 0;
}

// Stops at the first piece that fails and leaves the pieces before it filled in, so u is to be
// used only after a result of 0.
int parse_url(const char *url, UrlParts *u) {
    const char *sep = strstr(url, "://");
    if (!sep) {
        Log_e("Could not find host");
        return NUBRA_ERR_HTTP_PARSE;
    }
    size_t slen = static_cast<size_t>(sep - url);
    if (slen >= kMaxSchemeLen) {
        Log_e("Scheme str is too small (%u >= %u)", static_cast<unsigned>(slen),
              static_cast<unsigned>(kMaxSchemeLen));
        return NUBRA_ERR_HTTP_PARSE;
    }
    memcpy(u->scheme, url, slen);
    u->scheme[slen] = '\0';
    int rc = split_host(url, u, false);
    if (rc != 0) return rc;

    // Searched from behind the "://", whose own slashes would otherwise be found first.
    const char *path = strchr(sep + 3, '/');
    if (!path) {
        strcpy(u->path, "/");
        return 0;
    }
    // The fragment is not sent to the server, but the query stays: /a?b=1#c becomes /a?b=1.
    const char *frag = strchr(path, '#');
    size_t plen = frag ? static_cast<size_t>(frag - path) : strlen(path);
    if (plen >= kMaxPathLen) {
        Log_e("Path str is too small (%d >= %d)", static_cast<int>(plen), static_cast<int>(kMaxPathLen));
        return NUBRA_ERR_HTTP_PARSE;
    }
    // Only the part that is sent is tested, so a space in the fragment does not refuse the URL.
    if (!printable(path, plen)) {
        Log_e("Path holds a space or a control character");
        return NUBRA_ERR_HTTP_PARSE;
    }
    memcpy(u->path, path, plen);
    u->path[plen] = '\0';
    return 0;
}

}  // namespace nubra_http
