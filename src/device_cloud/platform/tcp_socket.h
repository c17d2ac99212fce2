#ifndef NUBRA_TCP_SOCKET_H_
#define NUBRA_TCP_SOCKET_H_

#include <stdint.h>

// Socket helpers shared by the TCP and TLS adapters.
namespace nubra_net {

// Resolves host:port (family AF_UNSPEC or AF_INET) and connects to the first
// address that answers within connect_timeout_ms. Returns the non-blocking
// socket (0 is a valid descriptor) or -1 with *err set to
// NUBRA_ERR_TCP_UNKNOWN_HOST, NUBRA_ERR_TCP_SOCKET_FAILED or NUBRA_ERR_TCP_CONNECT.
int open_connection(const char *host, uint16_t port, int family, uint32_t connect_timeout_ms, int *err);

// Waits for POLLIN or POLLOUT up to timeout_ms: >0 ready, 0 timed out, <0 error (errno set).
int wait_fd(int fd, short events, uint32_t timeout_ms);

}  // namespace nubra_net

#endif  // NUBRA_TCP_SOCKET_H_
