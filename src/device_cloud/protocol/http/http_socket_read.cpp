// Socket reads of the HTTP client. Reads never go past what the response still
// needs, so nothing read ahead has to be kept between calls.
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "protocol/http/httpc_internal.h"

namespace nubra_http {

namespace {

// Length of the longest end of buf[0..len) that begins `term`.
size_t partial_match(const char *buf, size_t len, const char *term, size_t tlen) {
    // tlen - 1 leaves out the whole terminator, which read_until has tested for already. The
    // longest match comes first: for \r\n\r\n, a buffer ending in \r\n\r gives 3, not the 1 of its
    // last \r.
    for (size_t k = std::min(len, tlen - 1); k > 0; --k)
        if (memcmp(buf + len - k, term, k) == 0) return k;
    return 0;
}

}  // namespace

int net_read(HTTPClient *c, char *buf, size_t want, Timer *timer, size_t *got) {
    *got = 0;
    if (!is_connected(c)) return NUBRA_ERR_HTTP_CLOSED;
    Network *ns = &c->network_stack;
    int rc = ns->read(ns, reinterpret_cast<unsigned char *>(buf), want, HAL_Timer_left_ms(timer), got);
    switch (rc) {
        case 0:
        case NUBRA_ERR_TCP_READ_TIMEOUT:
        case NUBRA_ERR_SSL_READ_TIMEOUT:
            return 0;
        case NUBRA_ERR_TCP_NOTHING_TO_READ:
        case NUBRA_ERR_SSL_NOTHING_TO_READ:
            Log_d("HTTP read nothing and timeout");
            return 0;
        case NUBRA_ERR_TCP_PEER_SHUTDOWN:
        case NUBRA_ERR_SSL_READ:
            // Closing clears the handle, which is how short_read_result later tells a closed peer
            // from a time-out. Bytes that came along are returned as a success, and the next
            // net_read reports the close.
            nubra_http_client_close(c);
            return *got > 0 ? 0 : NUBRA_ERR_HTTP_CLOSED;
        default:
            Log_e("Connection error rc = %d (recv returned %d)", rc, static_cast<int>(*got));
            return rc;
    }
}

int short_read_result(HTTPClient *c) {
    return is_connected(c) ? NUBRA_ERR_HTTP_TIMEOUT : NUBRA_ERR_HTTP_CLOSED;
}

int read_exact(HTTPClient *c, char *buf, size_t len, Timer *timer) {
    size_t done = 0;
    while (done < len) {
        size_t got = 0;
        int rc = net_read(c, buf + done, len - done, timer, &got);
        done += got;
        if (rc != 0) return rc;
        // A short read with time left is tried again; an empty one or an expired timer ends the
        // loop.
        if (done < len && (got == 0 || HAL_Timer_expired(timer))) return short_read_result(c);
    }
    return 0;
}

int read_until(HTTPClient *c, char *buf, size_t cap, size_t *len, const char *term, Timer *timer) {
    const size_t tlen = strlen(term);
    // Goes on from the *len bytes already in buf, so a caller starting afresh must set it to 0
    // first.
    size_t used = *len;
    for (;;) {
        // Tested before the room, so a terminator that ends exactly at cap still counts.
        if (used >= tlen && memcmp(buf + used - tlen, term, tlen) == 0) {
            *len = used;
            return 0;
        }
        if (used == cap) {
            *len = used;
            return kNoRoom;
        }
        // Asks for the fewest bytes that could complete the terminator, so the read cannot run
        // into the body. For \r\n\r\n, a buffer ending in a letter asks for 4, one ending in \r\n
        // for 2 and one ending in \r\n\r for 1.
        size_t want = std::min(tlen - partial_match(buf, used, term, tlen), cap - used);
        size_t got = 0;
        int rc = net_read(c, buf + used, want, timer, &got);
        // Passed on in *len even when the read fails: retrieve_content can resume a chunked body
        // only if no byte of the size line had come.
        used += got;
        *len = used;
        if (rc != 0) return rc;
        if (got < want) return short_read_result(c);
    }
}

int read_line(HTTPClient *c, char *line, size_t *len, Timer *timer) {
    *len = 0;
    return read_until(c, line, kMaxLineLen, len, "\r\n", timer);
}

}  // namespace nubra_http
