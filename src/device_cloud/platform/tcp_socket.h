#ifndef NUBRA_TCP_SOCKET_H_
#define NUBRA_TCP_SOCKET_H_

#include <stddef.h>
#include <stdint.h>

#include "nubra_iot_import.h"

// Socket helpers shared by the TCP and TLS adapters.
namespace nubra_net {

// Resolves host:port (family AF_UNSPEC or AF_INET) and connects to the first
// address that answers within connect_timeout_ms. Returns the non-blocking
// socket (0 is a valid descriptor) or -1 with *err set to
// NUBRA_ERR_TCP_UNKNOWN_HOST, NUBRA_ERR_TCP_SOCKET_FAILED or NUBRA_ERR_TCP_CONNECT.
int open_connection(const char *host, uint16_t port, int family, uint32_t connect_timeout_ms, int *err);

// Waits for POLLIN or POLLOUT up to timeout_ms: >0 ready, 0 timed out, <0 error (errno set).
int wait_fd(int fd, short events, uint32_t timeout_ms);

// wait_fd until the timer runs out, resuming interrupted waits: 1 ready, 0 timed out,
// <0 a wait error (errno set).
int wait_until(int fd, short events, Timer *timer);

// The descriptor behind a HAL_WakeCreate handle (the handle is it plus one), -1 for 0.
inline int wake_fd_of(uintptr_t wake) {
    return wake ? static_cast<int>(wake - 1) : -1;
}

// The calling thread's cancel (a HAL_WakeCreate handle, 0 for none): once it is signalled,
// every wait of this thread for a peer's bytes or for a connect ends at once as timed out,
// its timer run out. The signal is not used up.
void set_thread_cancel(uintptr_t wake);
bool thread_cancelled();

// wait_until, also over once wake_fd (an event descriptor, -1 for none) is
// signalled: 1 ready, 2 woken (the signal used up), 0 timed out, <0 a wait error.
int wait_until_or_woken(int fd, short events, int wake_fd, Timer *timer);

// How a send or receive loop ended.
enum class IoEnd {
    kDone,        // every byte moved
    kTimedOut,    // the timer ran out first
    kClosed,      // (receive) the peer closed first
    kWaitFailed,  // poll failed
    kFailed,      // the socket failed; *sys_err holds its errno
};

// The one poll/send loop of both adapters: sends buf[0, len) on the non-blocking
// socket before the timer runs out. *sent counts the bytes that went, whatever the end.
IoEnd send_until(int fd, const unsigned char *buf, size_t len, Timer *timer, size_t *sent, int *sys_err);

// The one poll/receive loop: fills buf[0, len) before the timer runs out. *got
// counts the bytes taken, whatever the end.
IoEnd recv_until(int fd, unsigned char *buf, size_t len, Timer *timer, size_t *got, int *sys_err);

}  // namespace nubra_net

#endif  // NUBRA_TCP_SOCKET_H_
