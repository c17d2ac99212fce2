// Blocking HTTP/1.1 client: its public calls. Reads never go past what the
// response still needs (the head is read up to its blank line, a body up to its
// end or the room left in the caller's buffer), so nothing read ahead has to be
// kept between calls and a response can be taken in as many calls as the caller likes.
#include "utils_httpc.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "protocol/http/http_url.h"
#include "protocol/http/httpc_internal.h"

using nubra_http::is_connected;
using nubra_http::kSendTimeoutMs;
using nubra_http::split_host;
using nubra_http::UrlParts;

namespace {

constexpr uint32_t kTlsTimeoutMs = 10000;
constexpr size_t kDuroFirstRead = 127;

int check_recv_args(HTTPClient *c, HTTPClientData *d) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(d, NUBRA_ERR_INVAL);
    if (!is_connected(c)) {
        Log_e("Connection has not been established");
        return NUBRA_ERR_INVAL;
    }
    return 0;
}

}  // namespace

extern "C" {

int nubra_http_client_connect(HTTPClient *client, const char *url, int port, const char *ca_crt) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(url, NUBRA_ERR_INVAL);
    // Tested before the memset below, which would wipe the handle of a live connection and leave
    // nothing to close it with.
    if (is_connected(client)) {
        Log_e("http client has connected to host!");
        return NUBRA_ERR_HTTP_CONN;
    }
    UrlParts u;
    int rc = split_host(url, &u, true);
    if (rc != 0) return rc;
    // A port written in the URL wins over the argument.
    if (u.port != 0) port = u.port;

    Network *ns = &client->network_stack;
    // Also clears the function pointers, so nubra_network_init has to run before connect is called
    // through ns.
    memset(ns, 0, sizeof(*ns));
    if (ca_crt) {
        size_t ca_len = strlen(ca_crt);
        // ca_crt_len has 16 bits: a length of 65536 would become 0 in the cast below.
        if (ca_len > UINT16_MAX) {
            Log_e("CA certificate too long: %u", static_cast<unsigned>(ca_len));
            return NUBRA_ERR_INVAL;
        }
        ns->type = NETWORK_TLS;
        // Only the pointer is stored here, so the caller's text has to stay valid at least until
        // connect has returned.
        ns->ssl_connect_params.ca_crt = ca_crt;
        ns->ssl_connect_params.ca_crt_len = static_cast<uint16_t>(ca_len);
        ns->ssl_connect_params.timeout_ms = kTlsTimeoutMs;
    } else {
        ns->type = NETWORK_TCP;
    }
    rc = nubra_network_init(ns);
    if (rc != 0) return rc;
    client->remote_port = port;
    ns->host = u.name;
    ns->port = port;
    rc = ns->connect(ns);
    ns->host = nullptr;  // u.name lives only for this call
    if (rc != 0) {
        Log_e("http client connect to %s:%d failed: %d", u.name, port, rc);
        // Releases a handle the failed attempt may have left and sets it to 0, so that the client
        // can connect again.
        nubra_http_client_close(client);
        return NUBRA_ERR_HTTP_CONN;
    }
    return 0;
}

// Connects if needed, then writes one request; the response is left to the receive calls. On an
// open connection port and ca_crt are ignored and url only supplies the request line and the Host
// header, so the client must already be connected to the right host.
int nubra_http_client_common(HTTPClient *client, const char *url, int port, const char *ca_crt,
                             HttpMethod method, HTTPClientData *client_data) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(url, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(client_data, NUBRA_ERR_INVAL);
    int rc;
    if (!is_connected(client)) {
        rc = nubra_http_client_connect(client, url, port, ca_crt);
        if (rc != 0) return rc;
    }
    rc = nubra_http::send_header(client, url, method, client_data);
    if (rc != 0) {
        Log_e("httpclient_send_header is error, rc = %d", rc);
        // Part of the head may be out already, and the server would read another request on this
        // connection as its continuation.
        nubra_http_client_close(client);
        return rc;
    }
    if (method == HTTP_POST || method == HTTP_PUT) {
        rc = nubra_http::send_userdata(client, kSendTimeoutMs, client_data);
        if (rc != 0) {
            Log_e("http_client_send_request is error,rc = %d", rc);
            nubra_http_client_close(client);
            return rc;
        }
    }
    return 0;
}

// Writes post_buf alone, so it has to follow a request head already sent on this connection. The
// time limit is the caller's, not kSendTimeoutMs.
int nubra_http_send_data(HTTPClient *client, HttpMethod method, uint32_t timeout_ms,
                         HTTPClientData *client_data) {
    POINTER_SANITY_CHECK(client, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(client_data, NUBRA_ERR_INVAL);
    if (!is_connected(client) || (method != HTTP_POST && method != HTTP_PUT)) return NUBRA_ERR_INVAL;
    int rc = nubra_http::send_userdata(client, timeout_ms, client_data);
    if (rc != 0) {
        Log_e("http_client_send_request is error,rc = %d", rc);
        nubra_http_client_close(client);
    }
    return rc;
}

// Each call fills response_buf from its start, and the caller repeats while is_more is set.
// is_more must be false before the first call, or body bytes are expected where the head stands. A
// body of 2500 bytes with a buffer of 1025 comes as 1024, 1024 and 452 if no read falls short.
int nubra_http_recv_data(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data) {
    // A body whose connection ended after its last bytes were handed out: it was cut short.
    if (client && client_data && client_data->is_more && !is_connected(client)) {
        Log_e("http_client_recv_response is error,rc = %d", NUBRA_ERR_HTTP_CLOSED);
        // Reported once: with is_more false, the next call on the closed client fails in
        // check_recv_args instead.
        client_data->is_more = false;
        return NUBRA_ERR_HTTP_CLOSED;
    }
    int rc = check_recv_args(client, client_data);
    if (rc != 0) return rc;
    if (!client_data->response_buf || client_data->response_buf_len <= 0) return 0;
    // One byte goes to the terminator, so a buffer of 1 would have no room for the body and
    // is_more would stay set call after call without progress.
    if (client_data->response_buf_len < 2) {
        Log_e("response buffer of %d bytes holds no body", client_data->response_buf_len);
        return NUBRA_ERR_INVAL;
    }
    rc = nubra_http::recv_response(client, timeout_ms, client_data);
    // Only negative values are failures: 1 means that the body may go on, which the caller learns
    // from is_more while the result is 0.
    if (rc < 0) {
        Log_e("http_client_recv_response is error,rc = %d", rc);
        // Cleared so that a call after a reconnect starts with a head and not in the middle of the
        // lost body.
        client_data->is_more = false;
        nubra_http_client_close(client);
        return rc;
    }
    return 0;
}

// Does one read of at most kDuroFirstRead bytes and hands them out unparsed, unless is_more shows
// a body in progress, which nubra_http_recv_data then continues.
int nubra_http_recv_data_duro(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data) {
    if (client && client_data && client_data->is_more)
        return nubra_http_recv_data(client, timeout_ms, client_data);
    int rc = check_recv_args(client, client_data);
    if (rc != 0) return rc;
    if (!client_data->response_buf || client_data->response_buf_len <= 0) return 0;

    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    // The length is at least 1 here, so the subtraction cannot wrap; a buffer of 1 gives want 0
    // and receives just the terminator.
    size_t want = std::min(kDuroFirstRead, static_cast<size_t>(client_data->response_buf_len) - 1);
    size_t got = 0;
    rc = want ? nubra_http::net_read(client, client_data->response_buf, want, &timer, &got) : 0;
    client_data->response_buf[got] = '\0';
    // net_read returns 0 on a time-out as well, so an empty read is turned into an error here.
    if (rc == 0 && got == 0 && want > 0) rc = nubra_http::short_read_result(client);
    if (rc != 0) {
        Log_e("http_client_recv_response is error,rc = %d", rc);
        nubra_http_client_close(client);
        return rc;
    }
    // response_buf_len changes from the capacity to the byte count: 1024 becomes 90 when 90 bytes
    // came. The caller has to set it again before reusing the buffer.
    client_data->response_buf_len = static_cast<int>(got);
    return 0;
}

int nubra_http_recv_duro_response(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data) {
    int rc = check_recv_args(client, client_data);
    if (rc != 0) return rc;
    if (!client_data->response_buf || client_data->response_buf_len <= 0) return 0;
    rc = nubra_http::duro_response(client, timeout_ms, client_data);
    if (rc != 0) {
        // The branches differ only in the log text; either way the response and the connection end
        // here.
        if (rc == NUBRA_ERR_HTTP_AUTH || rc == NUBRA_ERR_HTTP_NOT_FOUND ||
            rc == NUBRA_ERR_HTTP_UNRESOLVED_DNS)
            Log_e("_http_client_duro_header_parse is error,rc = %d", rc);
        else
            Log_e("http_client_recv_response is error,rc = %d", rc);
        client_data->is_more = false;
        nubra_http_client_close(client);
    }
    return rc;
}

// May be called on a client that is closed already, which happens when net_read closed it before
// the public call does.
void nubra_http_client_close(HTTPClient *client) {
    POINTER_SANITY_CHECK_RTN(client);
    Network *ns = &client->network_stack;
    if (ns->handle != 0 && ns->disconnect) ns->disconnect(ns);
    // Cleared after disconnect, which still finds the handle set; 0 is what is_connected takes for
    // closed.
    ns->handle = 0;
}

}  // extern "C"
