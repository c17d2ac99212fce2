#ifndef NUBRA_NETWORK_INTERFACE_H_
#define NUBRA_NETWORK_INTERFACE_H_

/* Every connection of the device-cloud library (the MQTT session, the HTTP
 * client) is a Network: six operations bound to plain TCP or to TLS, plus the
 * connection handle and the parameters the connection was opened with. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest pre-shared-key identity (product id + device name), terminator excluded. */
#define MAX_SIZE_OF_PSK_ID 80

typedef enum {
    NETWORK_TCP = 0,
    NETWORK_UDP = 1, /* no adapter: nothing here speaks it */
    NETWORK_TLS = 2,
    NETWORK_DTLS = 3 /* no adapter: nothing here speaks it */
} NETWORK_TYPE;

typedef struct {
    const char *ca_crt;       /* PEM text of the trusted root, or NULL */
    uint16_t ca_crt_len;      /* its length without the terminator */
    const unsigned char *psk; /* pre-shared key bytes, or NULL */
    char psk_id[MAX_SIZE_OF_PSK_ID + 1];
    size_t psk_length;
    uint32_t timeout_ms; /* TCP connect time-out base and handshake read time-out */
} SSLConnectParams;
typedef SSLConnectParams TLSConnectParams;

typedef struct Network Network;
struct Network {
    int (*init)(Network *network);
    int (*connect)(Network *network);
    int (*read)(Network *network, unsigned char *data, size_t datalen, uint32_t timeout_ms, size_t *read_len);
    int (*write)(Network *network, unsigned char *data, size_t datalen, uint32_t timeout_ms,
                 size_t *written_len);
    void (*disconnect)(Network *network);
    int (*is_connected)(Network *network);

    /* TCP: the handle of HAL_TCP_Connect; TLS: the session record. 0 when none. */
    uintptr_t handle;
    SSLConnectParams ssl_connect_params;
    const char *host; /* borrowed: needed only while connecting */
    int port;
    NETWORK_TYPE type;
};

/* Binds the operations to `type` (TCP or TLS), clears the handle and ignores
 * SIGPIPE for the process. NUBRA_ERR_INVAL for a null network or another type. */
int nubra_network_init(Network *network);

/* The MQTT session's network: TLS, and always "connected" (the MQTT client
 * keeps its own connection state). */
int nubra_iot_mqtt_network_init(Network *network);

/* Waits up to timeout_ms until a read of the connection can take a byte at
 * once (for TLS also bytes the session already holds, which a poll of the
 * socket cannot see): 1 ready, 0 timed out, negative on error or without a
 * connection. */
int nubra_network_wait_readable(Network *network, uint32_t timeout_ms);

/* TCP adapter. The handle is the socket descriptor plus one, so descriptor 0
 * (a process started without standard input) is usable and 0 still means
 * "no connection". Sockets are non-blocking; time-outs run on the monotonic clock. */
uintptr_t HAL_TCP_Connect(const char *host, uint16_t port);
int HAL_TCP_Disconnect(uintptr_t fd);
int HAL_TCP_Write(uintptr_t fd, const unsigned char *data, uint32_t len, uint32_t timeout_ms,
                  size_t *written_len);
int HAL_TCP_Read(uintptr_t fd, unsigned char *buf, uint32_t len, uint32_t timeout_ms, size_t *read_len);
int HAL_TCP_WaitReadable(uintptr_t fd, uint32_t timeout_ms);

/* TLS adapter: one client session per handle (0 on failure). The connect
 * returns only after a finished handshake with a verified peer. One thread
 * may read while another writes: the session's calls are serialised inside,
 * and no call holds the session while it waits for the socket. The
 * disconnect ends in order: close notification, half-close, and what the
 * peer still sends is taken in until it closes (500 ms at most). */
uintptr_t HAL_TLS_Connect(TLSConnectParams *pConnectParams, const char *host, int port);
void HAL_TLS_Disconnect(uintptr_t handle);
int HAL_TLS_Write(uintptr_t handle, unsigned char *data, size_t totalLen, uint32_t timeout_ms,
                  size_t *written_len);
int HAL_TLS_Read(uintptr_t handle, unsigned char *data, size_t totalLen, uint32_t timeout_ms,
                 size_t *read_len);
int HAL_TLS_WaitReadable(uintptr_t handle, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_NETWORK_INTERFACE_H_ */
