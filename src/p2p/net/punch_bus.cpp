/*
 * Carries punch messages and relayed data over a socket with a fixed prefix for each direction.
 * The constructor registers the bus under its listen address and feature; send() puts the header
 * in front, and receive() strips the feature and passes the rest to Bus::receive. The three buses
 * differ in their prefixes, in whom they listen to and in where aim_ points.
 */
#include "net/punch_bus.h"

#include <event2/buffer.h>

#include "net/net_log.h"
#include "net/punch_message.h"
#include "net/socket.h"
#include "net/state.h"

namespace p2p {
namespace net {

PunchBus::PunchBus(Socket *socket, const Address &listen, std::string header, std::string feature,
                   const char *invalid, int slot)
    : Bus(socket), header_(std::move(header)), feature_(std::move(feature)), invalid_(invalid), slot_(slot) {
    rest_ = listen;
    if (socket_)
        socket_->regist(rest_, reinterpret_cast<const uint8_t *>(feature_.data()), feature_.size(), this);
}

PunchBus::~PunchBus() {
    // Must name the same address and feature as the registration, so neither may change during the
    // life of the bus.
    if (socket_)
        socket_->unregist(rest_, reinterpret_cast<const uint8_t *>(feature_.data()), feature_.size(), this);
}

ssize_t PunchBus::send(evbuffer *buffer) {
    return send(buffer, kDefaultTTL);
}

ssize_t PunchBus::send(evbuffer *buffer, unsigned ttl) {
    if (!buffer) return 0;
    evbuffer_prepend(buffer, header_.data(), header_.size());
    const ssize_t sent = Bus::send(buffer, ttl);
    // Takes the header off again, which relies on Bus::send leaving the bytes in the buffer.
    evbuffer_drain(buffer, header_.size());
    return sent;
}

int PunchBus::receive(const uint8_t *data, size_t length) {
    // A datagram of exactly the feature's length passes and yields an empty payload.
    if (!data || length < feature_.size()) {
        logger::warn("%s", invalid_);
        return 0;
    }
    // Done before the payload is handed on, so an answer sent while handling it already goes to
    // the new source.
    if (followSource_) aim_ = from_;
    kStat[static_cast<size_t>(slot_)] += length;
    return Bus::receive(data + feature_.size(), length - feature_.size());
}

DirectBus::DirectBus(Socket *socket, const Character &local, const Character &remote)
    : PunchBus(socket, kEmptyAddr, directHeader(local, remote), directFeature(local, remote),
               "invalid direct bus packet", kStatDirectBytes) {
    if (!local.agent.isValid()) logger::warn("Direct Bus can not recv from empty recver");
    P2P_NET_DEBUG("[NET]directBus creat dest aim %s src aim %s ", remote.address.toString().c_str(),
                  local.address.toString().c_str());
    // Just the first guess: with followSource_ set, a received datagram moves the aim to its
    // sender.
    aim_ = remote.address;
    followSource_ = true;
}

// Shares its feature with DirectBus; the listen address, the local agent, sets the two apart.
ForwardBus::ForwardBus(Socket *socket, const Character &local, const Character &remote)
    : PunchBus(socket, local.agent, forwardHeader(local, remote), directFeature(local, remote),
               "invalid forward bus packet", kStatDirectBytes) {
    P2P_NET_DEBUG(
        "[NET]Forward bus %p dest outer: %s dest aim %s  dest agent %s src agent %s src outer %s src aim %s",
        static_cast<void *>(this), remote.outer.toString().c_str(), remote.address.toString().c_str(),
        remote.agent.toString().c_str(), local.agent.toString().c_str(), local.outer.toString().c_str(),
        local.address.toString().c_str());
    // The next hop is the relay; the peer's own addresses travel in the header.
    aim_ = remote.agent;
}

TURNBus::TURNBus(Socket *socket, const Character &local, const Character &remote)
    : PunchBus(socket, local.agent, turnHeader(local, remote), turnFeature(local, remote),
               "invalid stun packet", kStatRelayBytes) {
    P2P_NET_DEBUG("[NET]create TURNBus dest agent %s, src agent %s", remote.agent.toString().c_str(),
                  local.agent.toString().c_str());
    aim_ = remote.agent;
}

TURNBus::~TURNBus() {
    P2P_NET_DEBUG("[NET]%p, destroy TURNBus, src:%s", static_cast<void *>(this), rest_.toString().c_str());
}

}  // namespace net
}  // namespace p2p
