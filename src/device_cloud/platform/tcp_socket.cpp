// Address walk, readiness waits and the send/receive loops shared by the TCP
// and TLS adapters. poll()
// instead of select(): a descriptor above FD_SETSIZE must not corrupt memory.
#include "platform/tcp_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"

namespace nubra_net {

namespace {

// Opens TCP connections and moves bytes over non-blocking sockets under a deadline.
// open_connection resolves a host and tries its addresses in turn until one connects; send_until
// and recv_until then alternate a readiness wait with a single send or recv, carrying one Timer
// through the whole loop. Their waits end in wait_until_or_woken, which can also watch a wake
// descriptor and, for reads, a cancel descriptor kept per thread. That descriptor must be set on
// the thread that does the waiting, since other threads do not see it.
int poll_timeout(uint32_t timeout_ms) {
    // poll takes a negative timeout as "wait forever", so a larger value is capped: 0xffffffff
    // becomes 2147483647 ms, not -1.
    return timeout_ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(timeout_ms);
}

// Borrowed: nothing here closes it, so it must stay open until the thread sets another cancel or
// 0.
thread_local int t_cancel_fd = -1;

// Writes are not cut short: a record left half-sent would break a stream another thread shares.
int cancel_fd_for(short events) {
    return (events & POLLIN) ? t_cancel_fd : -1;
}

}  // namespace

void set_thread_cancel(uintptr_t wake) {
    t_cancel_fd = wake_fd_of(wake);
}

bool thread_cancelled() {
    if (t_cancel_fd < 0) return false;
    struct pollfd pfd = {t_cancel_fd, POLLIN, 0};
    // A zero timeout makes this a peek, and without a read the signal stays up for later waits.
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
}

// A single poll: a signal handler's interruption comes back as <0 with EINTR, and the thread's
// cancel is not watched.
int wait_fd(int fd, short events, uint32_t timeout_ms) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    pfd.revents = 0;
    return poll(&pfd, 1, poll_timeout(timeout_ms));
}

int wait_until(int fd, short events, Timer *timer) {
    return wait_until_or_woken(fd, events, -1, timer);
}

int wait_until_or_woken(int fd, short events, int wake_fd, Timer *timer) {
    for (;;) {
        // poll passes over an entry whose descriptor is negative.
        struct pollfd pfd[3] = {{fd, events, 0}, {wake_fd, POLLIN, 0}, {cancel_fd_for(events), POLLIN, 0}};
        // The time left is taken anew on each pass, so interruptions do not stretch the deadline.
        // A timer already run out still gives one poll with timeout 0, which reports a descriptor
        // that is ready.
        const int rc = poll(pfd, 3, poll_timeout(HAL_Timer_left_ms(timer)));
        if (rc < 0 && errno == EINTR) {
            if (HAL_Timer_expired(timer)) return 0;
            continue;
        }
        if (rc <= 0) return rc;
        // Tested before the socket, so a cancel wins even when bytes are waiting.
        if (pfd[2].revents) {
            // Every later wait on this timer, and the loops that test it, end too.
            HAL_Timer_countdown_ms(timer, 0);
            return 0;
        }
        // Errors and hang-ups count as ready too; the send or recv that follows reports them. If
        // the wake came at the same moment it is left unread, and the next wait finds it.
        if (pfd[0].revents) return 1;
        uint64_t count;
        // EAGAIN means another reader took the signal first; that still counts as woken.
        if (read(wake_fd, &count, sizeof(count)) < 0 && errno != EAGAIN) return -1;
        return 2;
    }
}

IoEnd send_until(int fd, const unsigned char *buf, size_t len, Timer *timer, size_t *sent, int *sys_err) {
    *sent = 0;
    while (*sent < len) {
        int rc = wait_until(fd, POLLOUT, timer);
        if (rc == 0) {
            Log_e("select-write timeout %d", fd);
            return IoEnd::kTimedOut;
        }
        if (rc < 0) {
            Log_e("select-write fail: %s", strerror(errno));
            return IoEnd::kWaitFailed;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process.
        ssize_t n = send(fd, buf + *sent, len - *sent, MSG_NOSIGNAL);
        if (n > 0) {
            *sent += static_cast<size_t>(n);
        } else if (n == 0) {
            Log_e("No data be sent. Should NOT arrive");
        } else if (errno == EINTR) {
            Log_d("EINTR be caught");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *sys_err = errno;
            Log_e("send fail: %s", strerror(*sys_err));
            return IoEnd::kFailed;
        }
        // wait_until reports a ready socket even after the deadline, so without this test a peer
        // draining slowly could keep the loop going past it. A send that completes the buffer
        // still counts as done.
        if (*sent < len && HAL_Timer_expired(timer)) {
            Log_e("select-write timeout %d", fd);
            return IoEnd::kTimedOut;
        }
    }
    return IoEnd::kDone;
}

IoEnd recv_until(int fd, unsigned char *buf, size_t len, Timer *timer, size_t *got, int *sys_err) {
    *got = 0;
    // With len 0 the loop is skipped and the result is kDone, the socket untouched.
    while (*got < len) {
        int rc = wait_until(fd, POLLIN, timer);
        if (rc == 0) return IoEnd::kTimedOut;
        if (rc < 0) {
            Log_e("select-recv error: %s", strerror(errno));
            return IoEnd::kWaitFailed;
        }
        ssize_t n = recv(fd, buf + *got, len - *got, 0);
        if (n > 0) {
            *got += static_cast<size_t>(n);
        } else if (n == 0) {
            // Bytes taken before the close stay in buf and are counted in *got.
            return IoEnd::kClosed;
        } else if (errno == EINTR) {
            Log_d("EINTR be caught");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *sys_err = errno;
            Log_e("recv error: %s", strerror(*sys_err));
            return IoEnd::kFailed;
        }
        if (*got < len && HAL_Timer_expired(timer)) return IoEnd::kTimedOut;
    }
    return IoEnd::kDone;
}

namespace {

bool set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The text serves log lines only, so a failed conversion gives "?" and does not stop the connect.
void address_text(const struct addrinfo *ai, char *out, size_t size) {
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, out, static_cast<socklen_t>(size), nullptr, 0,
                    NI_NUMERICHOST) != 0)
        snprintf(out, size, "?");
}

// Waits for an in-progress connect; true when the socket is connected.
bool finish_connect(int fd, const char *host, uint32_t timeout_ms) {
    Timer timer;
    HAL_Timer_countdown_ms(&timer, timeout_ms);
    for (;;) {
        struct pollfd pfd[2] = {{fd, POLLOUT, 0}, {t_cancel_fd, POLLIN, 0}};
        int rc = poll(pfd, 2, poll_timeout(HAL_Timer_left_ms(&timer)));
        // The signal stays up, so the address walk in open_connection stops as well instead of
        // trying the next address.
        if (rc > 0 && pfd[1].revents) {
            Log_w("connect to %s given up: the thread is asked to end", host);
            return false;
        }
        if (rc == 0) {
            Log_e("connect timeout fd %d %s", fd, host);
            return false;
        }
        if (rc < 0) {
            if (errno == EINTR && !HAL_Timer_expired(&timer)) continue;
            Log_e("connect fail fd %d %d %s", fd, errno, host);
            return false;
        }
        // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR
        // tells them apart, for example ECONNREFUSED against 0.
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
            Log_e("connect error invalid fd %d %s", fd, host);
            return false;
        }
        return true;
    }
}

}  // namespace

int open_connection(const char *host, uint16_t port, int family, uint32_t connect_timeout_ms, int *err) {
    if (host == nullptr || *host == '\0') {  // getaddrinfo would take it for the loopback address
        Log_e("Invalid argument, %s = '%s'", "host", host ? host : "(null)");
        *err = NUBRA_ERR_TCP_UNKNOWN_HOST;
        return -1;
    }
    char port_str[8];
    snprintf(port_str, sizeof(port_str), "%u", static_cast<unsigned>(port));

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    struct addrinfo *list = nullptr;
    int rc = getaddrinfo(host, port_str, &hints, &list);
    if (rc != 0) {
        Log_e("getaddrinfo(%s:%s) error: %s", host ? host : "null", port_str,
              rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        *err = NUBRA_ERR_TCP_UNKNOWN_HOST;
        return -1;
    }

    int fd = -1;
    // Picks the error at the end: sockets were made but none connected, or not even one could be
    // made.
    bool any_socket = false;
    for (struct addrinfo *ai = list; ai != nullptr && !thread_cancelled(); ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) continue;
        any_socket = true;
        // Must come before connect, which would otherwise block for the system's own timeout and
        // ignore connect_timeout_ms and the cancel.
        if (!set_non_blocking(s)) {
            Log_e("set socket non block faliled %d", errno);
            close(s);
            continue;
        }
        // MQTT and HTTP exchanges are small records answered by the peer: held
        // back by Nagle's algorithm, a record can wait for the peer's delayed
        // acknowledgement (tens of milliseconds) while the peer waits for it.
        const int one = 1;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
            Log_w("set TCP_NODELAY failed %d", errno);
        char addr[64];
        address_text(ai, addr, sizeof(addr));
        if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            Log_d("connect success to %s", addr);
            fd = s;
            break;
        }
        // Each address gets the full timeout: with 5000 ms, three silent addresses take about 15
        // seconds, name lookup not counted.
        if (errno == EINPROGRESS && finish_connect(s, addr, connect_timeout_ms)) {
            Log_d("connect success to %s(%s:%u) fd %d", host, addr, static_cast<unsigned>(port), s);
            fd = s;
            break;
        }
        close(s);
    }
    freeaddrinfo(list);
    if (fd < 0) *err = any_socket ? NUBRA_ERR_TCP_CONNECT : NUBRA_ERR_TCP_SOCKET_FAILED;
    return fd;
}

}  // namespace nubra_net
