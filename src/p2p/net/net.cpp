/*
 * Holds the network module's state: the master socket, the device's own record kMyself, the
 * detectors and a table of connections by peer name. init() comes first; detectWith() or
 * detectTcpWith() then learns the device's address, upon which ready() opens the listen buses and
 * raises "ready". Connections come from connect() for outgoing requests and from accept() for
 * names arriving on a listen bus, both through the same table. The variables defined here are
 * thread_local, so calls belong on the thread that ran init().
 */
#include "net/net.h"

#include "core/engine.h"
#include "core/looper.h"
#include "net/connection.h"
#include "net/detector.h"
#include "net/listen_bus.h"
#include "net/net_log.h"
#include "net/peer.h"
#include "net/puncher.h"
#include "net/punch_worker.h"
#include "net/socket.h"
#include "net/state.h"
#include "net/tcp_socket.h"
#include "net/trace_route.h"
#include "net/wait_bus.h"
#include "trel/datagram.h"

namespace p2p {
namespace net {

thread_local std::set<ListenBus *> *kListenBuses = nullptr;
thread_local std::map<std::string, Connection *> *kConnections = nullptr;
thread_local int kGatewayTTL = 0;

namespace {

thread_local Detector *kDetector = nullptr;
thread_local Detector *kNatDetector = nullptr;
thread_local TraceRoute *kTrace = nullptr;
thread_local Address kTraceTarget;
thread_local Detector *kTcpDetector = nullptr;
thread_local function<void(Connection *, void *)> kConnectFn;
thread_local void *kConnectData = nullptr;
// The module's identity as a subscriber of connections and of kMyself.
thread_local Object *kModule = nullptr;
thread_local trel::NetStat kTrelStat;

void countConnections() {
    // The count occupies the low 32 bits of the slot and the high half is preserved: with 3
    // connections, 0x0000000500000007 becomes 0x0000000500000003.
    kStat[13] = (kStat[13] & ~0xffffffffull) | static_cast<uint32_t>(kConnections ? kConnections->size() : 0);
}

void forget(Connection *c) {
    if (!kConnections) return;
    // Searches by pointer, not name, so a newer connection under the same name stays. Finding
    // nothing is normal, since "disconnect" usually removed the entry before "terminate" gets
    // here.
    for (auto it = kConnections->begin(); it != kConnections->end(); ++it)
        if (it->second == c) {
            kConnections->erase(it);
            break;
        }
    countConnections();
}

void drop(Connection *c) {
    // Leaves the table first, so connect() and accept() cannot hand out a connection that is
    // waiting for deletion.
    forget(c);
    c->offAll(kModule);
    // Raised from inside the connection's own workers: deleted once they returned.
    defer::del(c);
}

Connection *newConnection(const std::string &name) {
    Connection *c = Connection::create();
    c->peer()->setName(name);
    // After "disconnect" the name is free for a new connection, while the old object lives on
    // until "terminate".
    c->on(
        "disconnect", [](Connection *x) { forget(x); }, kModule);
    c->on(
        "terminate", [](Connection *x) { drop(x); }, kModule);
    return c;
}

std::string joined(const std::list<Address> &list) {
    std::string out;
    for (const Address &a : list) {
        if (!out.empty()) out += ",";
        out += a.toString();
    }
    return out;
}

void openListenBus(int8_t level, uint8_t family, uint8_t kind) {
    Character *c = kMyself->characterOf(level, family, kind);
    if (!c) return;
    // A character without a valid agent of its own uses the one from kMyself.
    auto *bus = new ListenBus(kMaster, c->address, c->agent.isValid() ? c->agent : kMyself->agent(), kind,
                              kMyself->outer().family() == AF_INET6);
    bus->onError([](Bus *b, int code, const std::string &message) {
        P2P_NET_LOG(warn, "[NET]bus %p error:%d %s", static_cast<void *>(b), code, message.c_str());
    });
    bus->onAccept([](const std::string &name, const Address &local, const uint8_t *d, size_t n) {
        return accept(name, local, d, n);
    });
    // The set owns the bus until destroy() deletes it.
    kListenBuses->insert(bus);
}

void ready(Detector *d, int protocol) {
    // Has to precede the loop: openListenBus() looks up the characters that fillPeer() adds, and
    // skips a level that has none.
    d->fillPeer(kMyself);
    for (int8_t level : {kLevelAgent, kLevelOuter, kLevelInner})
        openListenBus(level, 0, static_cast<uint8_t>(protocol));
    const Peer::Information &info = kMyself->getInfo();
    if (protocol == 0) {
        logger::info("set outer address: %s, inner address %s agent %s protocol %d",
                     info.outer.toString().c_str(), info.inner.toString().c_str(),
                     info.agent.toString().c_str(), protocol);
        // The own peer name keys the P2P viewers' cipher: kept out of the ordinary log.
        logger::debug("myself ready %s", kMyself->name().c_str());
    } else {
        logger::info("set outer address: %s, inner address %s agent %s", info.outer.toString().c_str(),
                     info.inner.toString().c_str(), info.agent.toString().c_str());
    }
    // Raised last, so the listen buses are already in place when a handler gives the own name
    // away.
    kMyself->trigger("ready");
}

}  // namespace

Detector *mainDetector() {
    return kDetector;
}
Detector *natDetector() {
    return kNatDetector;
}
TraceRoute *traceRoute() {
    return kTrace;
}
void setTraceTarget(const Address &target) {
    // Only stored: init() passes it to the new TraceRoute, so a call made later takes effect at
    // the next init(). destroy() leaves it in place.
    kTraceTarget = target;
}

int init() {
    if (kMaster) logger::warn("net::kMaster has been inited!");
    if (kMyself) logger::warn("net::kMyself has been inited!");
    // A repeated init() starts over from nothing. That also clears the onConnect() callback, which
    // must then be set again.
    if (kMaster || kMyself) destroy();
    kStat.fill(0);
    // The transport's byte counters: every connection's halves add to them (a process that
    // set its own keeps it).
    if (!trel::kStat) {
        kTrelStat = trel::NetStat();
        trel::kStat = &kTrelStat;
    }
    kListenBuses = new std::set<ListenBus *>;
    kConnections = new std::map<std::string, Connection *>;
    kMaster = UdpSocket::create();
    // The module's own reference, given back by changeMasterDst() or destroy().
    kMaster->incref();
    kMyself = Peer::create();
    kWaitBuses.clear();
    kTokens.clear();
    kDetector = Detector::create();
    delete punch::kWaitGroup;
    punch::kWaitGroup = punch::WaitGroup::create();
    // Must exist before the subscriptions made in its name, so that offAll(kModule) can later
    // remove just those.
    kModule = new Object;
    if (kTrace) logger::warn("Tracert has started!");
    kTrace = TraceRoute::create();
    if (kTraceTarget.family() != 0) kTrace->setTarget(kTraceTarget);
    kTrace->on("gateway", [](TraceRoute *t) {
        kMyself->gateways().push_back(t->router());
        logger::info("ttl %d, upstreams %s", t->ttl(), joined(kMyself->gateways()).c_str());
    });
    kTrace->on("complete", [](TraceRoute *t) {
        kGatewayTTL = t->ttl();
        // TRELBus::keepAlive() reads this count to choose the TTL of its knocks.
        kMyself->setGatewayHops(static_cast<uint8_t>(t->ttl()));
        logger::info("tracert complete, ttl:%d", t->ttl());
        kMyself->trigger("gateways_detected");
    });
    kTrace->start();
    // Raised once the NAT type is known. Connections made earlier, for which connect() skipped
    // dig(), start their direct punching here.
    kMyself->on(
        "punch",
        [](Peer *me) {
            P2P_NET_DEBUG("[NET]kMyself punch name %s, nat type %s", me->name().c_str(),
                          natTypeName(me->netType()));
            if (!kConnections) return;
            // Walks a copy because dig() may end a connection and erase its entry. The copied
            // pointers stay valid meanwhile, since drop() defers the deletion.
            const std::map<std::string, Connection *> all = *kConnections;
            for (auto &entry : all) entry.second->puncher()->dig();
        },
        kModule);
    return 0;
}

Connection *connect(const std::string &name) {
    if (!kConnections || !kMyself) return nullptr;
    const std::string mine = kMyself->name();
    if (!Peer::isValidName(name) || mine.empty()) {
        // The own name keys the P2P viewers' cipher: it stays out of the ordinary log.
        P2P_LOG_LIMITED(warn, "invalid peer name %s%s", name.c_str(),
                        mine.empty() ? ", own name not known yet" : "");
        return nullptr;
    }
    auto it = kConnections->find(name);
    Connection *c = nullptr;
    if (it == kConnections->end()) {
        // The limit applies to new names only; a known name is still served when the table is
        // full.
        if (kConnections->size() >= kMaxConnections) {
            P2P_LOG_LIMITED(warn, "too many connections (%zu), %s refused", kConnections->size(),
                            name.c_str());
            return nullptr;
        }
        c = newConnection(name);
        (*kConnections)[name] = c;
        c->start();
        Puncher *p = c->puncher();
        // Relaying starts at once, but dig() has to wait for the own NAT type. While that is
        // unknown, the "punch" handler in init() calls it later.
        if (p->relay() < 0 || (kMyself->netType() != kNatUnknown && p->dig() < 0)) {
            logger::warn("connection %p peername dig error", static_cast<void *>(c));
            // Handed out later, a connection whose punching never started would never carry a byte.
            drop(c);
            return nullptr;
        }
    } else {
        c = it->second;
        // A connection that failed with code 13 can still be in the table; it is refused, not
        // reused.
        if (c->state() == Connection::kUnusable) {
            logger::warn("%s net connection:%p unusable", name.c_str(), static_cast<void *>(c));
            return nullptr;
        }
    }
    countConnections();
    return c;
}

int accept(const std::string &name, const Address &local, const uint8_t *data, size_t length) {
    if (!kConnections || !kMyself) return -1;
    // The name comes from whoever sent the datagram.
    if (!Peer::isValidName(name)) {
        P2P_LOG_LIMITED(warn, "invalid peer name %s", name.c_str());
        return -1;
    }
    auto it = kConnections->find(name);
    Connection *c = nullptr;
    if (it == kConnections->end()) {
        if (kConnections->size() >= kMaxConnections) {
            P2P_LOG_LIMITED(warn, "too many connections (%zu), %s refused", kConnections->size(),
                            name.c_str());
            return -1;
        }
        c = newConnection(name);
        c->start();
        (*kConnections)[name] = c;
        // The owner gets the connection before the datagram is processed, so it can subscribe
        // before the first events. Connections made by connect() do not come through here.
        if (kConnectFn) kConnectFn(c, kConnectData);
    } else {
        c = it->second;
    }
    countConnections();
    P2P_NET_DEBUG("accept name:%s conn:%p", name.c_str(), static_cast<void *>(c));
    // Runs for known names too, as the same peer may turn up on another of the device's addresses.
    const int rc = c->puncher()->reply(local);
    if (rc < 0) return rc;
    // The worker for the address the datagram arrived on takes the punch message; without one, the
    // datagram is dropped and the result is 0.
    punch::Worker *w = c->puncher()->workerOf(local);
    return w ? w->recvfrom(data, length) : 0;
}

int detectWith(const std::vector<Address> &servers) {
    if (!kMaster || !kMyself) {
        logger::warn("net module not inited");
        return 1;
    }
    if (servers.empty()) logger::warn("detect servers empty!");
    kMaster->prepare();
    if (!servers.empty()) P2P_NET_DEBUG("[NET]server %s", servers.front().toString().c_str());
    // Two detectors run side by side. This one uses the master socket, because the outer address
    // it finds must be the one peers will reach, and leads to ready(). The second uses a socket of
    // its own to learn the NAT type, and leads to "punch".
    kDetector->setSocket(kMaster);
    kDetector->mode = 2;
    kDetector->level = 0;
    kDetector->on("success", [](Detector *d) { ready(d, 0); });
    kDetector->on("error", [](Detector *) {
        logger::warn("detect error");
        kMyself->trigger("error");
    });
    kDetector->on("changed", [](Detector *) {
        logger::warn("network changed");
        kMyself->trigger("changed");
    });
    kDetector->setServers(servers)->start();

    // Deferred because this call may come from one of the old detector's own callbacks.
    if (kNatDetector) defer::del(kNatDetector);
    UdpSocket *second = UdpSocket::create();
    Address local = kMaster->address();
    // Port 0 lets the system choose a free port, as the master already occupies its own on this
    // address.
    local.setPort(0);
    second->bind(local);
    second->prepare();
    kNatDetector = Detector::create();
    // The detector takes the reference that keeps this socket alive and releases it in destroy().
    kNatDetector->setSocket(second);
    kNatDetector->mode = 0;
    kNatDetector->on("success", [](Detector *d) {
        d->fillFeature(kMyself);
        logger::info("myself nattype %s", natTypeName(kMyself->netType()));
        kMyself->trigger("punch");
        // A "punch" handler may have started a new detection, so the pointer is cleared only if it
        // still names this detector. Deletion is deferred because the detector is still running
        // this callback.
        if (kNatDetector == d) kNatDetector = nullptr;
        defer::del(d);
    });
    kNatDetector->on("error", [](Detector *d) {
        logger::info("detector %p error error code %d , msg %s", static_cast<void *>(d), d->errorCode(),
                     d->errorMessage().c_str());
        // Slot 15 counts failed NAT detections. The "success" handler has run before this one, so
        // the deletion of the detector is already queued.
        ++kStat[15];
        kMyself->trigger("error");
    });
    kNatDetector->setServers(servers)->start();
    return 0;
}

int changeMasterDst(const Address &to) {
    // Drops just the module's reference. Buses, connections and detectors hold their own, so the
    // old socket lives until the last of them lets go.
    if (kMaster) kMaster->decref();
    TcpSocket *tcp = TcpSocket::create();
    tcp->incref();
    tcp->prepare();
    tcp->connect(to);
    kMaster = tcp;
    return 0;
}

int detectTcpWith(const std::vector<Address> &servers) {
    if (!kMyself) {
        logger::warn("net module not inited");
        return 1;
    }
    if (kTcpDetector) {
        logger::warn("tcp detect already started");
        defer::del(kTcpDetector);
    }
    if (servers.empty()) {
        logger::warn("detect servers empty!");
        return 0;
    }
    // The master must be replaced before the detector is set up, since the detector is given
    // kMaster and start() refuses to run without a socket.
    changeMasterDst(servers.front());
    kTcpDetector = Detector::create();
    kTcpDetector->setSocket(kMaster);
    kTcpDetector->mode = 2;
    kTcpDetector->level = 1;
    kTcpDetector->retryOverride = 3;
    // Returns the new master without an extra reference; whoever keeps it must take one, as
    // setSocket() does.
    kTcpDetector->moveMaster = [](const Address &to) -> Socket * {
        changeMasterDst(to);
        return kMaster;
    };
    // Protocol 1 becomes the kind of the listen buses, whose headers then start with 7 instead of
    // 6.
    kTcpDetector->on("success", [](Detector *d) { ready(d, 1); });
    kTcpDetector->on("error", [](Detector *) {
        kMyself->trigger("error");
        logger::error("detect outer addr error");
    });
    kTcpDetector->setServers(servers)->start();
    return 0;
}

int onConnect(function<void(Connection *, void *)> fn, void *data) {
    // There is one callback slot: a second call replaces the first.
    kConnectFn = std::move(fn);
    kConnectData = data;
    return 0;
}

int destroy() {
    // Users go before what they use: buses and connections first, then detectors, kMyself, and the
    // master socket last. Pointers are checked and reset along the way, so a second call finds
    // nothing left to free.
    if (kListenBuses) {
        for (ListenBus *b : *kListenBuses) delete b;
        delete kListenBuses;
        kListenBuses = nullptr;
    }
    if (kConnections) {
        const std::map<std::string, Connection *> all = *kConnections;
        // The table is emptied before the deletions, so handlers that run during them find no
        // half-destroyed connection, and forgetToken() sees no other holder of the name in it.
        kConnections->clear();
        for (auto &c : all) {
            c.second->offAll(nullptr);
            c.second->reset();
            delete c.second;
        }
        delete kConnections;
        kConnections = nullptr;
    }
    // Iterates over a copy, so a destructor may change kWaitBuses while the loop runs.
    for (Bus *w : std::set<Bus *>(kWaitBuses)) delete w;
    kWaitBuses.clear();
    kTokens.clear();
    // Counters that the process installed itself stay connected; only the module's own are
    // detached.
    if (trel::kStat == &kTrelStat) trel::kStat = nullptr;
    delete kTrace;
    kTrace = nullptr;
    delete kDetector;
    kDetector = nullptr;
    delete kNatDetector;
    kNatDetector = nullptr;
    delete kTcpDetector;
    kTcpDetector = nullptr;
    delete punch::kWaitGroup;
    punch::kWaitGroup = nullptr;
    // The module's handlers leave kMyself before their identity object is deleted.
    if (kMyself) kMyself->offAll(kModule);
    delete kModule;
    kModule = nullptr;
    kConnectFn = nullptr;
    kConnectData = nullptr;
    delete kMyself;
    kMyself = nullptr;
    if (kMaster) kMaster->decref();
    kMaster = nullptr;
    kGatewayTTL = 0;
    kStat.fill(0);
    return 0;
}

}  // namespace net
}  // namespace p2p
