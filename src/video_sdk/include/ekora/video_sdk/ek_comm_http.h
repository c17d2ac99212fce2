#ifndef EKORA_VIDEO_SDK_EK_COMM_HTTP_H_
#define EKORA_VIDEO_SDK_EK_COMM_HTTP_H_

/* Signed JSON POST requests to the cloud's gateway API on the event-loop HTTP client. Over
 * HTTPS bodies travel as they are; over plain HTTP they are enciphered (AES-128-CBC, Base64). */

#include <pthread.h>
#include <stdint.h>

#include "ekora/video_sdk/ek_ev_http.h"
#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/video_sdk/sta_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EK_COMM_HTTP_SLOTS 16
/* Longest plain body over HTTP: its ciphertext must fit the 2048-byte Base64 buffer. */
#define EK_COMM_HTTP_MAX_PLAIN_BODY 1519

typedef enum {
    EK_COMM_HTTP_OK = 0,
    EK_COMM_HTTP_PARAM_NULL_PTR = 1,
    EK_COMM_HTTP_PARAM_OVERFLOW = 2,
    EK_COMM_HTTP_PARAM_INVALID = 3,
    EK_COMM_HTTP_MALLOC_FAILED = 4,
    EK_COMM_HTTP_MSG_TOO_LONG = 5,
    EK_COMM_HTTP_MSG_BUF_IS_FULL = 6,
    EK_COMM_HTTP_MSG_BUF_IS_EMPTY = 7,
    EK_COMM_HTTP_MSG_REG_ERR = 8,
    EK_COMM_HTTP_MSG_UNREG_ERR = 9,
    EK_COMM_HTTP_MSG_REPLY_ERR = 10,
    EK_COMM_HTTP_DISCONNECT = 11,
    EK_COMM_HTTP_RECEIVE_ERR = 12,
    EK_COMM_HTTP_OTHER_ERR = 100
} comm_http_err_code;

typedef enum {
    EK_COMM_HTTP_MSG_CB_OK = EK_EV_RESP_CB_OK,
    EK_COMM_HTTP_MSG_CB_TIMEOUT = EK_EV_RESP_CB_TIMEOUT,
    EK_COMM_HTTP_MSG_CB_OTHER_ERR = EK_EV_RESP_CB_OTHER_ERR
} http_msg_err_code;

typedef struct {
    uint32_t use_https;
    uint32_t timeout_ms; /* default request timeout */
    struct event_base *ev_base;
    sta_list httpc_list; /* EK_COMM_HTTP_SLOTS request slots */
    DeviceInfo *device_info;
    pthread_mutex_t slot_lock[EK_COMM_HTTP_SLOTS]; /* one per slot, lent to its context */
    void (*on_queued)(void *);                     /* set before the first request, or null */
    void *on_queued_arg;
} ek_comm_http_handle;

typedef struct {
    char *msg;    /* JSON body */
    char *token;  /* request id */
    char *method; /* URI path, e.g. "/v1/ntp" */
    uint32_t msg_len;
    uint32_t timeout_ms; /* 0: the handle's */
    uint64_t timestamp;
} http_msg_info;

typedef struct {
    int is_recv;
    int response_buf_len;
    void *usr_params;
    char *response_buf;
    int err_code;
} common_client_data;

int32_t nubra_ek_comm_http_init(void **handle, uint32_t timeout_ms, int32_t use_https,
                                struct event_base *base);
/* Ends the requests still under way (their connections closed, their owners not called back)
 * and frees the handle; the event loop must no longer run. */
int32_t nubra_ek_comm_http_exit(void **handle);
/* Before the loop stops: no request goes out on the handle any more (EK_COMM_HTTP_DISCONNECT)
 * and every synchronous send waiting on it returns at once (EK_COMM_HTTP_RECEIVE_ERR). */
int32_t nubra_ek_comm_http_close(void *handle);
/* Housekeeping on the loop: returns the oldest finished slot to the free list. */
int32_t nubra_ek_comm_http_loop(void *handle);
/* Slots in use (requests under way or finished and not yet returned by the housekeeping). */
int32_t nubra_ek_comm_http_pending(void *handle);
/* fn(arg) runs on the sending thread each time a request took a slot: the owner of the loop
 * wakes its housekeeping then, and lets it sleep while no slot is in use. Set before the
 * first request is sent. */
void nubra_ek_comm_http_set_queued_cb(void *handle, void (*fn)(void *), void *arg);
/* cb runs later on the loop with the raw reply body, or at once with OTHER_ERR when no slot is
 * free. A reply whose RequestId is not the request's token reaches cb as OTHER_ERR. */
int32_t nubra_ek_comm_http_send_async(ek_comm_http_handle *handle, http_msg_info *info, http_resp_cb cb,
                                      void *usr_args);
/* Waits for the reply and decodes its payload into reply_buffer (capacity *reply_buffer_len).
 * Never called on the loop's thread. */
int32_t nubra_ek_comm_http_send_sync(void *handle, char *msg, char *method, char *token, uint32_t timeout_ms,
                                     uint32_t use_https, char *reply_buffer, int32_t *reply_buffer_len);
int32_t nubra_ek_get_cfg_sync(void *handle, char *msg, char *method, char *token, uint32_t timeout_ms,
                              uint32_t use_https, char *reply_buffer, int32_t *reply_buffer_len);
/* Decodes a reply; response_token gets its RequestId (44 bytes). */
int32_t nubra_ek_http_response_process(void *handle, char *response, char *response_token, uint32_t use_https,
                                       char *payload_buffer, int32_t *payload_buffer_len);
/* 40 hexadecimal characters and a terminator. */
void nubar_ek_create_client_token(char *client_token);
/* Written as lowercase hexadecimal when salt is not null (12 bytes). */
uint32_t nubar_ek_create_salt(char *salt);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_VIDEO_SDK_EK_COMM_HTTP_H_ */
