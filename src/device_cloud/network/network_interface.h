#ifndef NUBRA_NETWORK_INTERFACE_H_
#define NUBRA_NETWORK_INTERFACE_H_

/* Every connection of the device-cloud library (the MQTT session, the HTTP
 * client) is a Network: six operations bound to plain TCP or to TLS, plus the
 * connection handle and the parameters the connection was opened with. The
 * read, write and wait operations keep the adapters' return contract
 * (nubra_iot_import.h, "Transports"). */

#include <stddef.h>
#include <stdint.h>

#include "nubra_iot_import.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NETWORK_TCP = 0,
    NETWORK_UDP = 1, /* no adapter: nothing here speaks it */
    NETWORK_TLS = 2,
    NETWORK_DTLS = 3 /* no adapter: nothing here speaks it */
} NETWORK_TYPE;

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
// As nubra_network_wait_readable, also over (2) once the wake-up is signalled.
int nubra_network_wait_readable_or_wake(Network *network, uintptr_t wake, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_NETWORK_INTERFACE_H_ */
