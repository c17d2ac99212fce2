#ifndef EKORA_P2P_P2P_INFO_REPORT_H_
#define EKORA_P2P_P2P_INFO_REPORT_H_

/* Reports the device's P2P information to the cloud gateway by itself: one signed POST over
 * plain HTTP whose JSON body is enciphered with the device key, on a libevent connection.
 * All calls, and the result callback, belong to the thread that runs the event base. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;

/* 0: the gateway has the information; 1: the report failed. */
typedef void (*p2p_info_report_result_cb)(int result);

typedef struct {
    const char *client_id_first;  /* the product id */
    const char *client_id_second; /* the device name */
    const char *key;              /* the device secret: signs and enciphers; never logged */
    const char *host;             /* gateway host */
    const char *path;             /* request path */
    uint16_t port;
    struct event_base *base;
    int timeout_ms;
    int retry; /* non-zero: one retry 50 ms after a failed connection */
    p2p_info_report_result_cb on_result;
} p2p_info_report_params_t;

/* Copies the parameters and opens the connection (an earlier one is freed): 0 or -1. */
int prepare_http_connection(const p2p_info_report_params_t *params);
void free_http_connection(void);
/* Keeps the first 63 characters; the kept text, or null for a null or empty text. */
const char *store_p2p_info(const char *text);
/* Starts the report of text (null: the kept one, at most 63 characters): 0, or -1 when it
 * could not be started. The outcome comes to the result callback. */
int http_report_p2p_info(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_P2P_P2P_INFO_REPORT_H_ */
