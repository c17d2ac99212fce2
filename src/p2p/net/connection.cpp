/*
 * Ties a peer record, a puncher and a transmission into one stream. Handshake results enter
 * through synRecv() and synAck(), which point the bus's receive callback at the transmission, and
 * compare() picks the bus that output leaves on. The transmission's events return through the
 * handlers set in start() and are raised again as the connection's own.
 */
#include "net/connection.h"

#include <event2/buffer.h>
#include <event2/util.h>

#include "core/engine.h"
#include "net/bus.h"
#include "net/net.h"
#include "net/net_log.h"
#include "net/peer.h"
#include "net/puncher.h"
#include "net/socket.h"
#include "net/state.h"
#include "net/wait_bus.h"
#include "trel/transmission.h"

namespace p2p {
namespace net {

Connection *Connection::create() {
    return named(new Connection, "Connection");
}

int Connection::init() {
    engine_ = kEngine;
    peer_ = Peer::create();
    if (!peer_) logger::error("Failed to create object %s!", "Peer");
    puncher_ = Puncher::create();
    if (!puncher_) logger::error("Failed to create object %s!", "Puncher");
    transmission_ = trel::Transmission::create();
    if (!transmission_) logger::error("Failed to create object %s!", "Transmission");
    return peer_ && puncher_ && transmission_ ? 0 : 1;
}

void Connection::start() {
    uint32_t token = 0;
    evutil_secure_rng_get_bytes(&token, sizeof token);
    // Replaces a token left under the same name by an earlier connection; the name must be set by
    // now because it is the key.
    kTokens[peer_->name()] = token;
    puncher_->setKind(peer_->getInfo().kind)->setConnection(this)->setMyself(kMyself)->setRemote(peer_);
    puncher_->setSocket(kMaster)->prepare();
    transmission_->setBase(engine_);
    transmission_->on("readable", [this](trel::Transmission *) { trigger("readable"); });
    transmission_->on("writeable", [this](trel::Transmission *) { trigger("writeable"); });
    transmission_->on("error", [this](trel::Transmission *t) {
        logger::info("%p, net conn error, code:%d", static_cast<void *>(this), t->errorCode());
        const int code = t->errorCode();
        // Only these three codes become errors of the connection; the others end with the log line
        // above.
        if (code == 6 || code == 7 || code == 10) error(code, t->errorMessage());
    });
    transmission_->on("complete", [this](trel::Transmission *) {
        logger::info("trans complete connection:%p trgger complete", static_cast<void *>(this));
        trigger("complete");
    });
    transmission_->on("terminate", [this](trel::Transmission *) {
        logger::info("trans terminate connection:%p", static_cast<void *>(this));
        // The order matters to the net module: its "disconnect" handler frees the name in the
        // table, and its "terminate" handler queues the connection for deletion.
        trigger("disconnect");
        trigger("terminate");
    });
    transmission_->on("waiting", [this](trel::Transmission *) {
        logger::info("trans connection:%p waiting", static_cast<void *>(this));
        park();
    });
    transmission_->prepare();
}

void Connection::deliverTo(Bus *bus) {
    trel::Transmission *t = transmission_;
    bus->onReceive(
        [t](Bus *, const unsigned char *data, unsigned long length) { return t->recv(data, length); });
}

void Connection::compare(Bus *bus, uint8_t level) {
    if (!bus) return;
    // A lower level is better. With a current bus at level 2, a bus at 3 is refused, while one at
    // 2 or 1 takes over. Without a current bus any level is accepted.
    if (current_ && level_ < static_cast<int8_t>(level)) return;
    current_ = bus;
    level_ = static_cast<int8_t>(level);
    if (level != kLevelAgent) {
        if (auto *trel = dynamic_cast<TRELBus *>(bus)) trel->keepAlive();
    }
    Socket *s = bus->socket();
    // The new reference is taken before the old one is dropped, so when both buses share a socket
    // its count cannot reach zero in between.
    if (s) s->incref();
    if (socket_) socket_->decref();
    socket_ = s;
    transmission_->setOutput([this](evbuffer *buffer) -> int {
        // current_ is read at each send, so output follows a later change of path and returns 0
        // once the bus is gone.
        if (!current_) return 0;
        return static_cast<int>(current_->send(buffer, kDefaultTTL));
    });
}

void Connection::dropCurrentBus() {
    current_ = nullptr;
    level_ = 64;
    transmission_->setOutput(nullptr);
}

void Connection::synRecv(Bus *bus, uint8_t) {
    if (!bus) return;
    // Only the receiving half starts here. Choosing a path and moving the state wait for synAck().
    transmission_->recver()->start();
    deliverTo(bus);
}

void Connection::synAck(Bus *bus, uint8_t level) {
    if (!bus) return;
    transmission_->sender()->start();
    // Remembers the completed paths, which park() later turns into wait buses.
    buses_.insert(bus);
    deliverTo(bus);
    P2P_NET_LOG(info, "[NET]%p, established with %d %s name %s", static_cast<void *>(this), level,
                bus->aim().toString().c_str(), peer_->name().c_str());
    compare(bus, level);
    // The two checks run in sequence, so a direct first path raises "contacted" and "connected" in
    // one call. A relayed first path stops at kContacted, and a later direct one raises
    // "connected".
    if (state_ == kNew) {
        state_ = kContacted;
        trigger("contacted");
    }
    if (state_ == kContacted && level != kLevelAgent) {
        state_ = kConnected;
        trigger("connected");
    }
}

void Connection::park() {
    const std::string name = peer_->name();
    for (Bus *bus : buses_) new WaitBus(socket_, bus, name);
    // With the set emptied, a second "waiting" event parks nothing twice.
    buses_.clear();
}

void Connection::reset() {
    logger::info("%p, Connection reset", static_cast<void *>(this));
    if (transmission_) transmission_->reset(0);
}

namespace {

// The token table keeps a name only while a connection or a wait bus of that name lives: names
// come from whoever sends a handshake.
void forgetToken(const std::string &name, const Connection *gone) {
    if (name.empty()) return;
    if (kConnections) {
        const auto it = kConnections->find(name);
        // Deletion is deferred, so a newer connection may already hold this name; its token must
        // survive the old one.
        if (it != kConnections->end() && it->second != gone) return;
    }
    for (Bus *b : kWaitBuses) {
        const auto *w = dynamic_cast<WaitBus *>(b);
        if (w && w->name() == name) return;
    }
    kTokens.erase(name);
}

}  // namespace

int Connection::destroy() {
    // Makes a repeated call harmless, as when the destructor runs after an explicit destroy().
    if (!peer_ && !transmission_ && !puncher_) return 0;
    logger::info("destroy connection %p", static_cast<void *>(this));
    // Copied because peer_ is deleted before forgetToken() needs the name.
    const std::string name = peer_ ? peer_->name() : std::string();
    // A connection going away raises nothing: its owner is the one deleting it.
    if (transmission_) transmission_->offAll();
    reset();
    delete transmission_;
    transmission_ = nullptr;
    // The paths belong to the puncher's workers: the current bus goes with them.
    current_ = nullptr;
    delete puncher_;
    puncher_ = nullptr;
    delete peer_;
    peer_ = nullptr;
    if (socket_) socket_->decref();
    socket_ = nullptr;
    current_ = nullptr;
    buses_.clear();
    forgetToken(name, this);
    return MultiObservable<Connection>::destroy();
}

void Connection::error(int code, const std::string &message) {
    // The state changes before the event is raised, so handlers already see it, and connect()
    // refuses a kUnusable connection.
    if (code == 12) state_ = kDirectFailed;
    if (code == 13) state_ = kUnusable;
    MultiObservable<Connection>::error(code, message);
    // Code 13 ends the connection without the transmission's help, so the closing events are
    // raised here. The object outlives them because the net module defers its deletion.
    if (code == 13) {
        trigger("complete");
        trigger("disconnect");
        trigger("terminate");
    }
}

}  // namespace net
}  // namespace p2p
