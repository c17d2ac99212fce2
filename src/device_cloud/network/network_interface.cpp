// The Network table bound to TCP or TLS, and the MQTT session's binding.
#include "network_interface.h"

#include <signal.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"

namespace {

// Checked before the connect calls because network_tcp_connect narrows the port to uint16_t: 65537
// would otherwise wrap to port 1.
bool port_ok(int port) {
    return port > 0 && port <= 65535;
}

// Only the stored handle is tested and the socket is not probed, so a connection whose peer has
// gone still counts as connected until disconnect clears the handle.
int is_network_connected(Network *network) {
    return network && network->handle != 0;
}

int network_tcp_init(Network *) {
    return 0;
}

int network_tcp_connect(Network *network) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    if (!port_ok(network->port)) return -1;
    // The old handle value is overwritten without being closed, so an open connection has to be
    // disconnected before connecting again.
    network->handle = HAL_TCP_Connect(network->host, static_cast<uint16_t>(network->port));
    return network->handle != 0 ? 0 : -1;
}

int network_tcp_read(Network *network, unsigned char *data, size_t datalen, uint32_t timeout_ms,
                     size_t *read_len) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    return HAL_TCP_Read(network->handle, data, static_cast<uint32_t>(datalen), timeout_ms, read_len);
}

int network_tcp_write(Network *network, unsigned char *data, size_t datalen, uint32_t timeout_ms,
                      size_t *written_len) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    return HAL_TCP_Write(network->handle, data, static_cast<uint32_t>(datalen), timeout_ms, written_len);
}

void network_tcp_disconnect(Network *network) {
    POINTER_SANITY_CHECK_RTN(network);
    // HAL_TCP_Disconnect answers -1 for handle 0; returning here makes a repeated disconnect a
    // no-op.
    if (network->handle == 0) return;
    HAL_TCP_Disconnect(network->handle);
    // Cleared whatever the adapter answered, since the descriptor number may soon belong to
    // another connection.
    network->handle = 0;
}

int network_tls_init(Network *) {
    return 0;
}

int network_tls_connect(Network *network) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    if (!port_ok(network->port)) return NUBRA_ERR_FAILURE;
    // ssl_connect_params must be filled in by now. Handle 0 stands for a failed handshake as well
    // as for an unreachable host.
    network->handle = HAL_TLS_Connect(&network->ssl_connect_params, network->host, network->port);
    return network->handle != 0 ? 0 : NUBRA_ERR_FAILURE;
}

int network_tls_read(Network *network, unsigned char *data, size_t datalen, uint32_t timeout_ms,
                     size_t *read_len) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    return HAL_TLS_Read(network->handle, data, datalen, timeout_ms, read_len);
}

int network_tls_write(Network *network, unsigned char *data, size_t datalen, uint32_t timeout_ms,
                      size_t *written_len) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    return HAL_TLS_Write(network->handle, data, datalen, timeout_ms, written_len);
}

void network_tls_disconnect(Network *network) {
    POINTER_SANITY_CHECK_RTN(network);
    HAL_TLS_Disconnect(network->handle);
    network->handle = 0;
}

// Ignores the handle, so it answers 1 even before connect and after disconnect; it says nothing
// about the real link.
int nubra_iot_mqtt_tls_is_connected(Network *) {
    return 1;
}

// The operations that differ between transports. is_connected is left out because one handle test
// serves both; nubra_network_init copies the chosen table into the Network pointer by pointer.
struct Ops {
    int (*init)(Network *);
    int (*connect)(Network *);
    int (*read)(Network *, unsigned char *, size_t, uint32_t, size_t *);
    int (*write)(Network *, unsigned char *, size_t, uint32_t, size_t *);
    void (*disconnect)(Network *);
};

constexpr Ops kTcpOps = {network_tcp_init, network_tcp_connect, network_tcp_read, network_tcp_write,
                         network_tcp_disconnect};
constexpr Ops kTlsOps = {network_tls_init, network_tls_connect, network_tls_read, network_tls_write,
                         network_tls_disconnect};

}  // namespace

extern "C" {

int nubra_network_init(Network *network) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    // A peer closing mid-write must become an error code, not kill the process.
    signal(SIGPIPE, SIG_IGN);

    // The caller sets type beforehand. NETWORK_UDP and NETWORK_DTLS select no table and end in
    // NUBRA_ERR_INVAL, with the operation pointers left as they were.
    const Ops *ops = network->type == NETWORK_TCP   ? &kTcpOps
                     : network->type == NETWORK_TLS ? &kTlsOps
                                                    : nullptr;
    if (!ops) {
        Log_e("unknown network type: %d", static_cast<int>(network->type));
        return NUBRA_ERR_INVAL;
    }
    network->init = ops->init;
    network->connect = ops->connect;
    network->read = ops->read;
    network->write = ops->write;
    network->disconnect = ops->disconnect;
    // Reset without closing anything, so init is meant for a record that holds no open connection.
    network->handle = 0;
    network->is_connected = is_network_connected;
    return network->init(network);
}

int nubra_iot_mqtt_network_init(Network *network) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    // Has to precede nubra_network_init, which picks the table by type; a type set by the caller
    // is overwritten.
    network->type = NETWORK_TLS;
    int rc = nubra_network_init(network);
    // Has to follow nubra_network_init, which installs the handle test in this same pointer.
    network->is_connected = nubra_iot_mqtt_tls_is_connected;
    Log_d("init done connect %p read %p write %p handle %p", reinterpret_cast<void *>(network->connect),
          reinterpret_cast<void *>(network->read), reinterpret_cast<void *>(network->write),
          reinterpret_cast<void *>(network->handle));
    return rc;
}

int nubra_network_wait_readable_or_wake(Network *network, uintptr_t wake, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(network, NUBRA_ERR_INVAL);
    if (network->handle == 0) return NUBRA_ERR_INVAL;
    // Waiting is not among the bound operations, so the adapter is chosen by type again. Changing
    // type after init would hand one adapter's handle to the other.
    if (network->type == NETWORK_TLS) return HAL_TLS_WaitReadableOrWake(network->handle, wake, timeout_ms);
    if (network->type == NETWORK_TCP) return HAL_TCP_WaitReadableOrWake(network->handle, wake, timeout_ms);
    return NUBRA_ERR_INVAL;
}

int nubra_network_wait_readable(Network *network, uint32_t timeout_ms) {
    // Wake 0 means no wake-up, so the answer 2 cannot occur here.
    return nubra_network_wait_readable_or_wake(network, 0, timeout_ms);
}

}  // extern "C"
