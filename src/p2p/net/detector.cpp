/*
 * Runs one STUN sensor at a time on a shared socket and gathers the findings in the detector's own
 * fields. start() settles on a server and calls enter(), which drops the previous sensor, builds
 * the one for the given kind, subscribes to it and sets it going. fillPeer() and fillFeature()
 * then copy the results into a peer record.
 */
#include "net/detector.h"

#include "core/engine.h"
#include "core/looper.h"
#include "net/net_log.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/stun.h"

namespace p2p {
namespace net {

Detector *Detector::create() {
    return named(new Detector, "Detector");
}

Address &Detector::kServer() {
    static thread_local Address server;
    return server;
}

Address &Detector::kServer6() {
    static thread_local Address server;
    return server;
}

int Detector::init() {
    engine = kEngine;
    return 0;
}

int Detector::destroy() {
    rtt = 0;
    features = 0;
    step = 0;
    mappedSeen = false;
    successReported = false;
    outer = changed = inner = kEmptyAddr;
    dropSensor();
    kind = stun::kAccess;
    // Goes through setSocket() so that the reference taken there is given back.
    setSocket(nullptr);
    return 0;
}

// A sensor is replaced from inside its own callbacks: it stops at once and is
// freed on a later loop pass.
void Detector::dropSensor() {
    if (!sensor) return;
    stun::ISensor *old = sensor;
    // The field is cleared first, so code reached during the teardown finds no current sensor;
    // offAll() then keeps the old one from calling back into this detector.
    sensor = nullptr;
    old->offAll();
    old->destroy();
    defer::del(old);
}

Detector *Detector::setSocket(Socket *s) {
    if (s == socket) return this;
    if (s) s->incref();
    Socket *old = socket;
    socket = s;
    if (old) old->decref();
    return this;
}

Detector *Detector::setServers(const std::vector<Address> &list) {
    if (list.empty()) logger::warn("stun servers empty");
    if (!list.empty()) {
        const Address &first = list.front();
        // The thread-wide server is filled only while it is still invalid, so later lists change
        // just this detector's server. An empty list leaves server as it was.
        if (first.family() == AF_INET && !kServer().isValid()) kServer() = first;
        if (first.family() == AF_INET6 && !kServer6().isValid()) kServer6() = first;
        server = first;
    }
    servers = list;
    return this;
}

Detector *Detector::start() {
    if (!socket) {
        // Sensors need a socket to send on: report instead of probing with none.
        logger::warn("no socket for detecting nat feature!");
        error(2, "no socket for detecting nat feature!");
        return this;
    }
    // Without a server of its own, the detector falls back to the thread's IPv4 entry.
    if (!server.isValid()) server = kServer();
    enter(kind);
    return this;
}

void Detector::enter(int k) {
    dropSensor();
    kind = k;
    stun::ISensor *s = stun::ISensor::create(k);
    if (!s) return;
    sensor = s;
    logger::debug("detector %p enter %s", static_cast<void *>(this), s->name());
    s->setDetector(this);
    s->setEngine(engine);
    // A retryOverride of 0 keeps the sensor's own retry count.
    if (retryOverride) s->setRetries(retryOverride);
    s->on("success", [this](stun::ISensor *) {
        // More than one sensor may report success over a run; the first is passed on, and only
        // destroy() clears the flag.
        if (successReported) return;
        successReported = true;
        trigger("success");
    });
    s->on("mapped", [this](stun::ISensor *from) {
        if (mappedSeen) return;
        mappedSeen = true;
        outer = from->mapped();
        inner = from->local();
        trigger("mapped");
    });
    s->on("changed", [this](stun::ISensor *from) {
        // Unlike "mapped", this is passed on every time, and it leaves inner untouched.
        outer = from->mapped();
        trigger("changed");
    });
    s->on("stun_changed", [this](stun::ISensor *from) { server = from->server(); });
    s->on("error", [this](stun::ISensor *from) {
        // Code and message are copied before the trigger below, whose handlers may replace this
        // sensor. That trigger reaches the "success" handler above, so an owner sees "success", if
        // not yet reported, before "error".
        const int code = from->errorCode();
        const std::string message = from->errorMessage();
        from->trigger("success");
        error(code, message);
    });
    s->prepare();
    if (sensor == s) s->handle();  // prepare may already have moved on
}

void Detector::fillPeer(Peer *peer) {
    // Records are indexed by level and family: 0 for IPv4, 1 otherwise.
    const uint8_t family = server.family() == AF_INET ? 0 : 1;
    Peer::Information &info = peer->information(level, family);
    info.kind = level;
    info.family = family;
    info.outer = outer;
    info.inner = inner;
    info.agent = server;
    peer->addAddress(server, kLevelAgent, level);
    peer->addAddress(outer, kLevelOuter, level);
    // Where inner equals outer, a second entry would only repeat the same address.
    if (inner.isValid() && inner != outer) peer->addAddress(inner, kLevelInner, level);
    logger::debug("outter %s inner %s  agent %s", outer.toString().c_str(), inner.toString().c_str(),
                  server.toString().c_str());
}

void Detector::fillFeature(Peer *peer) {
    const uint8_t family = server.family() == AF_INET ? 0 : 1;
    peer->information(level, family).nat = features;
    // The bits live in two places, the information record and the outer character; the latter is
    // skipped if it does not exist yet.
    if (Character *c = peer->characterOf(kLevelOuter, family, level)) c->nat = features;
}

}  // namespace net
}  // namespace p2p
