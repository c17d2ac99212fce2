/*
 * Sends go through a shared socket toward aim_, and datagrams come back through receive() to a
 * callback set by the bus's owner. Construction takes a socket reference and registers the bus,
 * and destruction undoes both in reverse order. A null socket is allowed: sends then return 0 and
 * nothing is registered.
 */
#include "net/bus.h"

#include <event2/buffer.h>

#include "net/net_log.h"
#include "net/socket.h"
#include "net/peer.h"
#include "net/state.h"

namespace p2p {
namespace net {

Bus::Bus(Socket *socket) : socket_(socket) {
    P2P_NET_DEBUG("[NET]%p, bus create", static_cast<void *>(this));
    if (!socket_) return;
    socket_->incref();
    socket_->regist(this);
}

Bus::~Bus() {
    P2P_NET_DEBUG("[NET]%p, bus destroy, addr:%s", static_cast<void *>(this), aim_.toString().c_str());
    recv_.clear();
    error_.clear();
    if (!socket_) return;
    // Unregistering comes before decref, which may delete the socket.
    socket_->unregist(this);
    socket_->decref();
}

ssize_t Bus::send(evbuffer *buffer) {
    return send(buffer, kDefaultTTL);
}

ssize_t Bus::send(evbuffer *buffer, unsigned ttl) {
    return socket_ ? socket_->sendto(buffer, aim_, ttl) : 0;
}

ssize_t Bus::send(const uint8_t *data, size_t length) {
    return send(data, length, kDefaultTTL);
}

ssize_t Bus::send(const uint8_t *data, size_t length, unsigned ttl) {
    return socket_ ? socket_->sendto(data, length, aim_, ttl) : 0;
}

int Bus::receive(const uint8_t *data, size_t length) {
    if (!data || !recv_) return 0;
    const Receiver fn = recv_;  // the callback may replace itself
    return fn(this, data, length);
}

void Bus::fail(int code, const std::string &message) {
    if (!error_) return;
    // Run from a copy, so the handler may replace or clear error_ while it executes.
    const ErrorHandler fn = error_;
    fn(this, code, message);
}

TRELBus::TRELBus(Socket *socket, const Address &remote) : Bus(socket) {
    if (!remote.isValid()) logger::warn("TREL Bus can not recv from empty recver");
    P2P_NET_DEBUG("[NET]new TREL bus %s", remote.toString().c_str());
    rest_ = remote;
    aim_ = remote;
    if (socket_) socket_->regist(rest_, &kFeature, 1, this);
}

TRELBus::~TRELBus() {
    // ~Bus runs after this body, so the socket reference is still held here.
    if (!socket_) return;
    socket_->disinterest(aim_);
    socket_->unregist(rest_, &kFeature, 1, this);
}

void TRELBus::keepAlive() {
    if (!socket_) return;
    Socket *socket = socket_;
    const Address aim = aim_;
    socket_->keepalive(aim_, {30, 0}, [socket, aim] {
        static const uint8_t knock[] = {0x04, 0x05, 0x00, 0x00};
        // The knock dies one hop past the gateways: 3 gateway hops give TTL 4. A count of 255,
        // also used when kMyself is null, gives TTL 5 instead.
        const uint8_t hops = kMyself ? kMyself->gatewayHops() : 255;
        socket->sendto(knock, sizeof knock, aim, hops == 255 ? 5u : hops + 1u);
    });
}

int TRELBus::receive(const uint8_t *data, size_t length) {
    kStat[kStatTrelBytes] += length;
    return Bus::receive(data, length);
}

}  // namespace net
}  // namespace p2p
