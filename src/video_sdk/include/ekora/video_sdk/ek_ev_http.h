#ifndef EKORA_VIDEO_SDK_EK_EV_HTTP_H_
#define EKORA_VIDEO_SDK_EK_EV_HTTP_H_

/* One HTTP/1.1 request per connection on a libevent base: the caller connects, writes the
 * request, and gets the single response body in a callback on the loop's thread. Every
 * request ends with the connection closed. */

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct bufferevent;

typedef enum {
    HTTP_CON_IDLE = 0,
    HTTP_CON_DISCONNECTED = 1,
    HTTP_CON_CONNECTING = 2,
    HTTP_CON_ESTABLISHED = 3,
    HTTP_CON_READING_FIRSTLINE = 4,
    HTTP_CON_READING_HEADERS = 5,
    HTTP_CON_READING_BODY = 6,
    HTTP_CON_READING_TRAILER = 7,
    HTTP_CON_WRITING = 8,
    HTTP_CON_FINISH = 9,
    HTTP_CON_ERROR = 10
} http_connection_state;

typedef enum {
    EK_EV_RESP_CB_OK = 0,
    EK_EV_RESP_CB_TIMEOUT = 1,
    EK_EV_RESP_CB_OTHER_ERR = 2
} ek_ev_resp_err_code;

/* The body is lent for the call and may be null. */
typedef void (*http_resp_cb)(void *cb_args, char *body, int32_t length, int32_t result);

typedef struct tls_ctx_params tls_ctx_params;

typedef struct ek_ev_http_ctx {
    /* Optional, the owner's: taken around the callback and the end of the connection, so an
     * owner that clears resp_cb under it is never called afterwards. Kept by connect. */
    pthread_mutex_t *lock;
    int32_t bytes_to_read; /* body length from the headers */
    uint8_t is_https;
    uint8_t is_chunked;
    uint8_t is_close;
    uint8_t is_finish;
    char *resp_buffer;
    uint32_t resp_max_len; /* the longest body accepted */
    uint32_t read_len;
    http_connection_state state;
    struct bufferevent *bev;
    void *evreq; /* response parser */
    tls_ctx_params *tls_params;
    struct timeval timeout;
    http_resp_cb resp_cb;
    void *cb_args;
} ek_ev_http_ctx;

typedef struct {
    char *key;
    char *val;
} kvp;

typedef struct {
    kvp *list;
    int32_t max;
    int32_t cnt;
} kvp_root;

/* 0, or 1 when the list is full. */
int32_t ek_kvp_append(kvp_root *root, char *key, char *val);
void ek_kvp_rst(kvp_root *root);

/* 0 connected and armed for reading; 1 on failure (context finished, no callback).
 * timeout_ms -1: no read timeout. The caller keeps the context until ek_ev_is_finish. */
int32_t ek_ev_http_connect(struct event_base *base, ek_ev_http_ctx *ctx, int32_t timeout_ms, const char *url,
                           int port, const char *ca_crt, http_resp_cb cb, void *cb_args);
int32_t ek_ev_http_send(ek_ev_http_ctx *ctx, const uint8_t *buf, int32_t len);
int32_t ek_ev_is_finish(ek_ev_http_ctx *ctx);
/* 1 when already finished; else ends the connection without a callback and returns 0. */
int32_t ek_ev_http_close(ek_ev_http_ctx *ctx);
void ek_ev_http_set_read_timeout(ek_ev_http_ctx *ctx, uint32_t timeout_ms);
/* 1 when more than 8192 bytes wait to be sent on a running connection. */
int32_t ek_ev_http_buf_check(ek_ev_http_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_VIDEO_SDK_EK_EV_HTTP_H_ */
