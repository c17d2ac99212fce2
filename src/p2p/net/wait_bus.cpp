/*
 * Keeps a closed path's route occupied by registering on the socket in the old bus's place and
 * replying to whatever arrives with a prebuilt reset. The constructor copies what it needs from
 * the old bus, builds the reset and starts a one-shot timer. Expiry or a new bus on the route
 * deletes the object, and the destructor undoes the registrations.
 */
#include "net/wait_bus.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include "core/engine.h"
#include "net/net_log.h"
#include "net/punch_bus.h"
#include "net/socket.h"
#include "net/state.h"

namespace p2p {
namespace net {

WaitBus::WaitBus(Socket *socket, Bus *old, const std::string &name, timeval timeout)
    : Bus(socket), timeout_(timeout), name_(name) {
    P2P_NET_DEBUG("[NET]create wait bus %s %p", name.c_str(), static_cast<void *>(this));
    rest_ = old ? old->aim() : Address();
    aim_ = rest_;
    auto t = kTokens.find(name);
    // Remembered so that the destructor can tell this connection's token from a later one under
    // the same name.
    if (t != kTokens.end()) token_ = t->second;
    if (dynamic_cast<TRELBus *>(old)) {
        feature_.assign(1, static_cast<char>(TRELBus::kFeature));
    } else if (auto *turn = dynamic_cast<TURNBus *>(old)) {
        feature_ = turn->feature();
        header_ = turn->header();
    } else {
        // Also reached when old is null. The feature stays empty, so valid() is false and no route
        // is taken, but the timer still runs and deletes the object.
        logger::error("create wait Bus error");
    }
    reset_ = evbuffer_new();
    // A TURN path needs its header in front of the reset; for a direct path the header is empty
    // and the buffer holds just the 4 reset bytes.
    evbuffer_add(reset_, header_.data(), header_.size());
    // A reliable-UDP reset of total length 4.
    const uint8_t reset[] = {0x05, 0x04, 0x00, 0x04};
    evbuffer_add(reset_, reset, sizeof reset);
    if (socket_ && !feature_.empty())
        socket_->regist(rest_, reinterpret_cast<const uint8_t *>(feature_.data()), feature_.size(), this);
    // Membership is what lets Trie::insert recognise this bus as one it must delete when replacing
    // it.
    kWaitBuses.insert(this);
    timer_ = evtimer_new(
        kEngine,
        [](int, short, void *self) {
            auto *bus = static_cast<WaitBus *>(self);
            kWaitBuses.erase(bus);
            delete bus;
        },
        this);
    evtimer_add(timer_, &timeout_);
}

WaitBus::~WaitBus() {
    P2P_NET_DEBUG("[NET]delete wait bus %s %p", name_.c_str(), static_cast<void *>(this));
    kWaitBuses.erase(this);
    auto t = kTokens.find(name_);
    // A newer connection may have stored another token under this name; that entry must survive.
    if (t != kTokens.end() && t->second == token_) kTokens.erase(t);
    if (socket_ && !feature_.empty())
        socket_->unregist(rest_, reinterpret_cast<const uint8_t *>(feature_.data()), feature_.size(), this);
    if (reset_) evbuffer_free(reset_);
    if (timer_) event_free(timer_);
}

ssize_t WaitBus::send(evbuffer *buffer) {
    P2P_NET_DEBUG("[NET]waitBus  set rest to %s ", rest_.toString().c_str());
    return Bus::send(buffer, kDefaultTTL);
}

int WaitBus::receive(const uint8_t *, size_t) {
    // Copied: the reset goes out again for every late datagram.
    evbuffer *copy = evbuffer_new();
    const size_t n = evbuffer_get_length(reset_);
    // The pullup makes the bytes contiguous so that one add can copy them all, leaving reset_
    // intact.
    evbuffer_add(copy, evbuffer_pullup(reset_, static_cast<ssize_t>(n)), n);
    const ssize_t sent = send(copy);
    evbuffer_free(copy);
    return sent > 0 ? 1 : 0;
}

}  // namespace net
}  // namespace p2p
