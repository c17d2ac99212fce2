#ifndef NUBRA_UTILS_HTTPC_H_
#define NUBRA_UTILS_HTTPC_H_

/* Blocking HTTP/1.1 client over a Network (plain TCP, or TLS when a CA
 * certificate is given): one request at a time on one connection, the
 * response read into the caller's buffer, fixed-length and chunked bodies. */

#include <stdbool.h>
#include <stdint.h>

#include "network_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_PORT 80
#define HTTPS_PORT 443

typedef enum { HTTP_GET = 0, HTTP_POST = 1, HTTP_PUT = 2, HTTP_DELETE = 3, HTTP_HEAD = 4 } HttpMethod;

typedef struct {
    int remote_port;
    int response_code;     /* status of the last response */
    const char *header;    /* extra header lines, each ending in CRLF, or NULL */
    const char *auth_user; /* basic authorisation when set */
    const char *auth_password;
    Network network_stack; /* connected while its handle is non-zero */
} HTTPClient;

/* One exchange. While a body is being received:
 * - fixed length: response_content_len is the announced length, retrieve_len what is still to come;
 * - chunked: response_content_len is the sum of the chunk sizes announced so far and retrieve_len
 *   what is left of the current chunk;
 * - body ended by the peer closing: response_content_len counts the bytes received, retrieve_len is 0.
 * So response_content_len - retrieve_len is always the number of body bytes received. */
typedef struct {
    bool is_more; /* a response is being received and more body may follow */
    bool is_chunked;
    int retrieve_len;
    int response_content_len;
    int post_buf_len;
    int response_buf_len; /* size of response_buf */
    const char *post_content_type;
    const char *post_buf;
    char *response_buf; /* caller's buffer, always terminated */
} HTTPClientData;

/* Opens the connection. A port written in the URL ("host:port") takes the
 * place of `port`. With a CA the connection is TLS verified against it. */
int nubra_http_client_connect(HTTPClient *client, const char *url, int port, const char *ca_crt);

/* Connects when needed, sends the request head and, for POST and PUT, the body. */
int nubra_http_client_common(HTTPClient *client, const char *url, int port, const char *ca_crt,
                             HttpMethod method, HTTPClientData *client_data);

int nubra_http_send_data(HTTPClient *client, HttpMethod method, uint32_t timeout_ms,
                         HTTPClientData *client_data);

/* Receives the response into response_buf. 0 when done, or with is_more still
 * set when the buffer filled or the body stopped short (the time ran out or the
 * peer closed) after some bytes came: they count, and the next call goes on from
 * them or gives the reason (NUBRA_ERR_HTTP_TIMEOUT when nothing came in time,
 * NUBRA_ERR_HTTP_CLOSED). A negative code after closing the connection. Only 2xx statuses succeed:
 * 403 gives NUBRA_ERR_HTTP_AUTH, 404 NUBRA_ERR_HTTP_NOT_FOUND, others NUBRA_ERR_HTTP. */
int nubra_http_recv_data(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data);

/* First call of an exchange: up to 127 raw bytes of the response into
 * response_buf, response_buf_len set to their count; while is_more is set it
 * continues the body like nubra_http_recv_data. */
int nubra_http_recv_data_duro(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data);

/* Reads the whole response, head and body as they came, into response_buf and
 * judges it: a 2xx status with a framed body (Content-Length, chunked to its last chunk, or
 * none by its status) gives 0; a body without length or chunks NUBRA_ERR_HTTP (the connection
 * is closed); 403 NUBRA_ERR_HTTP_AUTH; other statuses, 3xx among them, NUBRA_ERR_HTTP_NOT_FOUND. */
int nubra_http_recv_duro_response(HTTPClient *client, uint32_t timeout_ms, HTTPClientData *client_data);

void nubra_http_client_close(HTTPClient *client);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_HTTPC_H_ */
