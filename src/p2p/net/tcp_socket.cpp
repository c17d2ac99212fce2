/*
 * Carries the buses' datagram-style messages over one libevent TCP connection. prepare() has to
 * come first, since connect() and sendto() refuse to work without its bufferevent. Outgoing
 * non-STUN messages gain a length field in sendto(); onRead() gathers incoming bytes in input_,
 * and readMessages() cuts them back into the original messages for dispatch(). A lost connection
 * is reported to the buses through error(), while close() frees the bufferevent so that prepare()
 * can make another.
 */
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/engine.h"
#include "core/logger.h"
#include "net/net_log.h"

namespace p2p {
namespace net {

namespace {

constexpr int kReceiveBuffer = 1048576;

// STUN binding request or response (bit 8 of the type aside).
bool isStun(uint16_t type) {
    // Clearing bit 8 folds the response type onto the request type: 0x0101 & ~0x0100 = 0x0001.
    return (type & ~0x0100) == 0x0001;
}

}  // namespace

TcpSocket *TcpSocket::create() {
    return named(new TcpSocket, "TcpSocket");
}

int TcpSocket::init() {
    input_ = evbuffer_new();
    return input_ ? 0 : 1;
}

// The bufferevent goes first because its read callback appends to input_. A second call finds both
// pointers null and does nothing, which matters because the destructor calls this too.
int TcpSocket::destroy() {
    close();
    if (input_) evbuffer_free(input_);
    input_ = nullptr;
    return 0;
}

int TcpSocket::prepare() {
    if (bev_) {
        logger::debug("TCP connection was ready");
        return 0;
    }
    const uint16_t port = bound_.port();
    if (port != 0) {
        fd_ = createTcpSocket(port);
        if (fd_ < 0) return 1;
    }
    // libevent accepts a descriptor of -1 here and creates the socket in
    // bufferevent_socket_connect. With the close-on-free option the bufferevent owns the
    // descriptor, so nothing else may close it.
    bev_ = bufferevent_socket_new(kEngine, fd_, BEV_OPT_CLOSE_ON_FREE);
    if (!bev_) return 1;
    bufferevent_setcb(bev_, &TcpSocket::onRead, nullptr, &TcpSocket::onEvent, this);
    bufferevent_enable(bev_, EV_READ | EV_WRITE);
    return 0;
}

// Success means only that the attempt has started; the outcome arrives later in onEvent(). A
// failing getsockname() is logged but does not fail the call, and local_ then keeps its former
// value.
int TcpSocket::connect(const Address &to) {
    if (!bev_) {
        logger::warn("TCP connection not ready");
        return 1;
    }
    P2P_NET_LOG(debug, "[NET]tcp connect %s", to.toString().c_str());
    const Address target = Address::unmapV4(to);
    const int rc = bufferevent_socket_connect(bev_, const_cast<sockaddr *>(target.data()),
                                              static_cast<int>(target.length()));
    if (rc < 0) {
        logger::warn("tcp connect error %p ret %d", static_cast<void *>(this), rc);
        return 1;
    }
    fd_ = bufferevent_getfd(bev_);
    if (fd_ < 0) {
        logger::warn("tcp connect error %p", static_cast<void *>(this));
        return 1;
    }
    remote_ = target;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
        local_ = Address(reinterpret_cast<sockaddr *>(&ss), len);
        P2P_NET_LOG(debug, "[NET]local address %s", local_.toString().c_str());
    } else {
        logger::warn("getsockname() failed: %s", strerror(errno));
    }
    return 0;
}

// The bytes go to the connected peer whatever `to` says; it is only passed to touch(). The result
// is the caller's length, without the two inserted bytes.
ssize_t TcpSocket::sendto(const uint8_t *data, size_t length, const Address &to, unsigned ttl) {
    (void)ttl;
    if (!bev_) {
        error(7, "tcp connection close");
        return -1;
    }
    if (!data || length < 2) return 0;
    const uint16_t type = static_cast<uint16_t>(data[0] << 8 | data[1]);
    // STUN messages already hold their body length in bytes 2 and 3, so they go out unchanged.
    if (type == 0x0001 || type == 0x0101) {
        bufferevent_write(bev_, data, length);
    } else {
        // The inserted field has 16 bits and counts what follows the type. A 10-byte message goes
        // out as 2 type bytes, the length 8 and 8 body bytes, 12 in all.
        if (length - 2 > 0xffff) return 0;
        const uint16_t rest = htons(static_cast<uint16_t>(length - 2));
        bufferevent_write(bev_, data, 2);
        bufferevent_write(bev_, &rest, 2);
        bufferevent_write(bev_, data + 2, length - 2);
    }
    touch(to);
    return static_cast<ssize_t>(length);
}

void TcpSocket::onRead(bufferevent *bev, void *arg) {
    auto *s = static_cast<TcpSocket *>(arg);
    evbuffer_add_buffer(s->input_, bufferevent_get_input(bev));
    s->readMessages();
}

// TCP keeps no message borders, so one read may hold several messages or part of one. framing_ is
// 1 while a head has been consumed but its body is incomplete; type_ and bodyLength_ carry that
// head over to the next read.
void TcpSocket::readMessages() {
    std::vector<uint8_t> message;
    for (;;) {
        if (framing_ == 0) {
            if (evbuffer_get_length(input_) < 4) return;
            uint8_t head[4];
            evbuffer_remove(input_, head, 4);
            type_ = static_cast<uint16_t>(head[0] << 8 | head[1]);
            bodyLength_ = static_cast<uint16_t>(head[2] << 8 | head[3]);
            framing_ = 1;
        }
        // A STUN length leaves out the rest of the 20-byte header: after the 4 bytes of head come
        // 16 more of cookie and transaction id. A body length of 8 therefore needs 24 bytes.
        const size_t need = isStun(type_) ? bodyLength_ + 16u : bodyLength_;
        if (evbuffer_get_length(input_) < need) return;
        framing_ = 0;
        if (isStun(type_)) {
            message.resize(4 + need);
            message[2] = static_cast<uint8_t>(bodyLength_ >> 8);
            message[3] = static_cast<uint8_t>(bodyLength_);
            evbuffer_remove(input_, message.data() + 4, need);
        } else {
            // The length field is dropped here, so the buses see the message as the sender passed
            // it to sendto().
            message.resize(2 + need);
            evbuffer_remove(input_, message.data() + 2, need);
        }
        message[0] = static_cast<uint8_t>(type_ >> 8);
        message[1] = static_cast<uint8_t>(type_);
        // A negative result ends the loop without touching another member; bytes left in input_
        // wait for the next read.
        if (dispatch(message.data(), message.size(), remote_, local_, kDefaultTTL) < 0) return;
    }
}

void TcpSocket::onEvent(bufferevent *bev, short what, void *arg) {
    auto *s = static_cast<TcpSocket *>(arg);
    if (what & BEV_EVENT_CONNECTED) {
        const int fd = bufferevent_getfd(bev);
        int size = 0;
        socklen_t len = sizeof size;
        // The receive buffer is only ever raised, so a larger system default stays in force.
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size < kReceiveBuffer) {
            size = kReceiveBuffer;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        return;
    }
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) s->error(7, "tcp connection close");
}

void TcpSocket::error(int code, const std::string &message) {
    failBuses(code, message);
}

void TcpSocket::close() {
    if (!bev_) return;
    P2P_NET_LOG(debug, "[NET]close port %d", local_.port());
    bufferevent_disable(bev_, EV_READ | EV_WRITE);
    bufferevent_free(bev_);  // closes the socket
    bev_ = nullptr;
    // bufferevent_free() has already closed the descriptor, so the number is just forgotten.
    fd_ = -1;
}

}  // namespace net
}  // namespace p2p
