/*
 * Filters first punch messages for one listening address and passes them on with the sender's
 * name. receive() checks length and message type and strips the header; Bus::receive() then calls
 * extract(), installed as the receive callback, which decodes and validates the name before
 * calling the acceptor.
 */
#include "net/listen_bus.h"

#include "core/utils.h"
#include "net/net_log.h"
#include "net/peer.h"
#include "net/punch_message.h"
#include "net/socket.h"

namespace p2p {
namespace net {

namespace {

constexpr size_t kNameV4 = 14;
constexpr size_t kNameV6 = 38;

}  // namespace

ListenBus::ListenBus(Socket *socket, const Address &listen, const Address &agent, uint8_t kind, bool namesV6)
    : Bus(socket), listen_(listen), agent_(agent), namesV6_(namesV6) {
    P2P_NET_DEBUG("[NET]%p create listen Bus aim %s agent %s", static_cast<void *>(this),
                  listen.toString().c_str(), agent.toString().c_str());
    header_.push_back(kind == 1 ? 7 : 6);
    header_.push_back(static_cast<char>(0xFC));
    appendAddress(header_, listen);
    if (socket_) {
        const auto *h = reinterpret_cast<const uint8_t *>(header_.data());
        // One route is keyed to the relay's address and one to the empty address. The destructor
        // must remove both with the same header bytes, so header_ stays unchanged after
        // construction.
        socket_->regist(agent_, h, header_.size(), this);
        socket_->regist(kEmptyAddr, h, header_.size(), this);
    }
    onReceive([this](Bus *, const unsigned char *d, unsigned long n) { return extract(d, n); });
}

ListenBus::~ListenBus() {
    if (!socket_) return;
    const auto *h = reinterpret_cast<const uint8_t *>(header_.data());
    socket_->unregist(agent_, h, header_.size(), this);
    socket_->unregist(kEmptyAddr, h, header_.size(), this);
}

int ListenBus::receive(const uint8_t *data, size_t length) {
    if (!data || length <= 20) {
        P2P_LOG_LIMITED(warn, "invalid handshake packet, data:%p, len:%zu", static_cast<const void *>(data),
                        length);
        return 0;
    }
    const size_t name = namesV6_ ? kNameV6 : kNameV4;
    // Guarantees that the two type bytes read below are in range: with a 14-byte name, at least 16
    // bytes must follow the header.
    if (length < header_.size() + name + 2) {
        P2P_LOG_LIMITED(warn, "access error");
        return 0;
    }
    const uint8_t *message = data + header_.size() + name;
    // The type is big-endian: bytes 04 FF give 0x04FF.
    const uint16_t type = static_cast<uint16_t>((message[0] << 8) | message[1]);
    P2P_NET_LIMITED("[NET]listen Bus recv from %s data %s, type %x", from_.toString().c_str(),
                    hexHead(data, length).c_str(), type);
    if (type != punch::kInit && type != punch::kTEcho) return 0;
    // Only the header is cut off; the name stays in front for extract().
    return Bus::receive(data + header_.size(), length - header_.size());
}

int ListenBus::extract(const uint8_t *data, size_t length) {
    P2P_NET_DEBUG("[NET]bus %p  aim %s", static_cast<void *>(this), aim_.toString().c_str());
    size_t n = kNameV4;
    if (listen_.family() == AF_INET6) {
        // An IPv6 listening address works only with the 38-byte names, so shorter ones are dropped
        // here.
        if (!namesV6_) return 0;
        n = kNameV6;
    }
    if (length < n || !accept_) return 0;
    uint8_t bytes[kNameV6];
    std::copy(data, data + n, bytes);
    const std::string name = toBase62(bytes, n);
    // Anyone can send here: a name that does not decode to a peer's addresses
    // would become a connection to nowhere.
    if (!Peer::isValidName(name)) {
        P2P_LOG_LIMITED(warn, "invalid peer name %s from %s", name.c_str(), from_.toString().c_str());
        return 0;
    }
    // The copy lets the acceptor be replaced during its own call.
    const Acceptor fn = accept_;
    // The acceptor's data starts after the name, at the message type.
    return fn(name, listen_, data + n, length - n);
}

}  // namespace net
}  // namespace p2p
