// TCP adapter: non-blocking POSIX sockets, time-outs on the monotonic clock.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "platform/tcp_socket.h"

namespace {

// Hands out TCP sockets as integer handles and turns the outcome of socket calls into NUBRA_ERR
// codes. Reads, writes and waits start a countdown timer, leave the transfer or wait to nubra_net,
// then translate how it ended. A handle from HAL_TCP_Connect is spent once HAL_TCP_Disconnect has
// closed it: the system may give the same descriptor number to a new socket.
constexpr uint32_t kConnectTimeoutMs = 8000;

// The handle is the descriptor + 1: descriptor 0 is a valid socket, 0 means none.
inline int fd_of(uintptr_t handle) {
    return static_cast<int>(handle) - 1;
}

// Needs the descriptor still open, as the address comes from getpeername; if that fails, the line
// shows "?" and port 0. Port 80 peers are not logged.
void log_peer_closed(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    char addr[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) {
            auto *in = reinterpret_cast<struct sockaddr_in *>(&ss);
            inet_ntop(AF_INET, &in->sin_addr, addr, sizeof(addr));
            port = ntohs(in->sin_port);
        } else if (ss.ss_family == AF_INET6) {
            auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
            inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof(addr));
            port = ntohs(in6->sin6_port);
        }
    }
    if (port != 80) Log_e("connection is closed by server: %s:%d", addr, port);
}

}  // namespace

extern "C" {

uintptr_t HAL_TCP_Connect(const char *host, uint16_t port) {
    int err = 0;
    int fd = nubra_net::open_connection(host, port, AF_UNSPEC, kConnectTimeoutMs, &err);
    return fd < 0 ? 0 : static_cast<uintptr_t>(fd) + 1;
}

int HAL_TCP_Disconnect(uintptr_t handle) {
    if (handle == 0) return -1;
    int fd = fd_of(handle);
    int rc = 0;
    // ENOTCONN only means that the connection has already gone, so it does not count as a failure.
    if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        Log_e("shutdown error: %s", strerror(errno));
        rc = -1;
    }
    // Runs even when the shutdown failed, otherwise the descriptor would leak; rc keeps the
    // earlier -1.
    if (close(fd) != 0) {
        Log_e("closesocket error: %s", strerror(errno));
        rc = -1;
    }
    return rc;
}

int HAL_TCP_Write(uintptr_t handle, const unsigned char *data, uint32_t len, uint32_t timeout_ms,
                  size_t *written_len) {
    if (handle == 0) {  // no connection: a failure now, not a time-out after the deadline
        if (written_len) *written_len = 0;
        return NUBRA_ERR_TCP_WRITE_FAIL;
    }
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    size_t sent = 0;
    int sys_err = 0;
    const nubra_net::IoEnd end = nubra_net::send_until(fd_of(handle), data, len, &timer, &sent, &sys_err);
    if (written_len) *written_len = sent;
    // A partial write is a success: 300 of 1000 bytes sent before the time-out return 0 with
    // *written_len at 300, so callers must compare the count.
    if (sent > 0 || len == 0) return 0;
    return end == nubra_net::IoEnd::kTimedOut ? NUBRA_ERR_TCP_WRITE_TIMEOUT : NUBRA_ERR_TCP_WRITE_FAIL;
}

int HAL_TCP_Read(uintptr_t handle, unsigned char *buf, uint32_t len, uint32_t timeout_ms, size_t *read_len) {
    if (handle == 0) {
        if (read_len) *read_len = 0;
        return NUBRA_ERR_TCP_READ_FAIL;
    }
    const int fd = fd_of(handle);
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    size_t got = 0;
    int sys_err = 0;
    const nubra_net::IoEnd end = nubra_net::recv_until(fd, buf, len, &timer, &got, &sys_err);
    // Set before the switch, so bytes that arrived ahead of a close, time-out or error are still
    // reported beside the error code.
    if (read_len) *read_len = got;
    switch (end) {
        case nubra_net::IoEnd::kDone:
            return 0;
        case nubra_net::IoEnd::kClosed:
            // The socket stays open here; the caller still has to disconnect the handle.
            log_peer_closed(fd);
            return NUBRA_ERR_TCP_PEER_SHUTDOWN;
        case nubra_net::IoEnd::kTimedOut:
            // With 50 bytes asked for, 10 received give the read time-out and none gives
            // nothing-to-read.
            return got > 0 ? NUBRA_ERR_TCP_READ_TIMEOUT : NUBRA_ERR_TCP_NOTHING_TO_READ;
        default:
            return NUBRA_ERR_TCP_READ_FAIL;
    }
}

int HAL_TCP_WaitReadableOrWake(uintptr_t handle, uintptr_t wake, uint32_t timeout_ms) {
    if (handle == 0) return NUBRA_ERR_INVAL;
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    const int rc = nubra_net::wait_until_or_woken(fd_of(handle), POLLIN, nubra_net::wake_fd_of(wake), &timer);
    return rc < 0 ? NUBRA_ERR_FAILURE : rc;
}

void HAL_SetThreadCancel(uintptr_t wake) {
    nubra_net::set_thread_cancel(wake);
}

// The TLS handshake loop asks nubra_net the same question between its steps and gives up when the
// answer is true.
bool HAL_ThreadCancelled(void) {
    return nubra_net::thread_cancelled();
}

int HAL_TCP_WaitReadable(uintptr_t handle, uint32_t timeout_ms) {
    return HAL_TCP_WaitReadableOrWake(handle, 0, timeout_ms);
}

}  // extern "C"
