// The device side of the namespace-lab tests (tests/integration/test_p2p_nat_lab.py):
// runs one net-layer operation in the namespace it is started in and prints
// its findings as "key=value" lines.
//   p2p_lab trace TARGET            hops toward TARGET: gateway=... per hop, ttl=N
//   p2p_lab detect SERVER           full NAT classification against SERVER
//   p2p_lab net SERVER TARGET       the net module's start: ready, own NAT type, gateways
//   p2p_lab camera SERVER TARGET    started, prints name=...; answers every byte
//                                   a viewer sends with "pong:" + the bytes; ends when stdin closes
//   p2p_lab viewer SERVER TARGET NAME  connects to NAME, waits for the path
//                                   (direct, or relay once the direct attempts failed),
//                                   sends "ping" and waits for the answer
#include <event2/buffer.h>
#include <event2/event.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/engine.h"
#include "core/looper.h"
#include "net/address.h"
#include "net/connection.h"
#include "net/detector.h"
#include "net/listen_bus.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/state.h"
#include "net/socket.h"
#include "net/stun.h"
#include "net/trace_route.h"
#include "trel/transmission.h"

using namespace p2p;
using namespace p2p::net;

namespace {

// Turns the engine until done() holds or 60 s passed.
template <class Pred>
bool loop(Pred done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // EVLOOP_ONCE blocks until some event is active, so on a quiet network the loop would never
    // look at the deadline again. This empty persistent timer wakes it every 20 ms (20000
    // microseconds).
    event *tick = event_new(
        kEngine, -1, EV_PERSIST, [](int, short, void *) {}, nullptr);
    const timeval tv{0, 20000};
    event_add(tick, &tv);
    while (!done() && std::chrono::steady_clock::now() < end) event_base_loop(kEngine, EVLOOP_ONCE);
    event_free(tick);
    // Asked once more after the loop, so a condition that became true in the very turn that
    // crossed the deadline still counts as success.
    return done();
}

Address parse(const char *text) {
    Address a;
    // A bad argument ends the whole process with 2, the code main also uses for wrong usage, so
    // callers get a parsed address or do not return.
    if (a.parseFrom(text) != 0) {
        fprintf(stderr, "bad address %s\n", text);
        exit(2);
    }
    return a;
}

int trace(const char *target) {
    TraceRoute *route = TraceRoute::create();
    route->setTarget(parse(target));
    bool done = false;
    route->on("gateway", [](TraceRoute *t) {
        // A router whose family is 0 is printed as an empty value, which keeps one gateway= line
        // per event. The string from toString() is a temporary that lives until printf returns.
        printf("gateway=%s\n", t->router().family() ? t->router().toString().c_str() : "");
    });
    route->on("complete", [&done](TraceRoute *) { done = true; });
    route->on("error", [](TraceRoute *t) { printf("error=%s\n", t->errorMessage().c_str()); });
    route->start();
    // The exit code depends on "complete" alone: when it does not arrive within the 60 s of
    // loop(), the hop count reached is still printed and the result is 1.
    const bool ok = loop([&] { return done; });
    printf("ttl=%d\n", route->ttl());
    delete route;
    return ok ? 0 : 1;
}

int detect(const char *server) {
    UdpSocket *socket = UdpSocket::create();
    // This function holds its own reference to the socket for as long as the detector uses it, and
    // gives it back only after the detector is deleted.
    socket->incref();
    socket->bind(parse("0.0.0.0:0"));
    if (socket->prepare() != 0) return 1;
    Detector *d = Detector::create();
    d->mode = 0;
    d->setSocket(socket);
    // Both "success" and "error" end the wait, so a failed detection shows as an error= line with
    // exit code 0, while 1 stands for a timeout or a socket that could not be prepared.
    bool done = false;
    d->on("success", [&done](Detector *) { done = true; });
    d->on("error", [&done](Detector *x) {
        printf("error=%s\n", x->errorMessage().c_str());
        done = true;
    });
    d->setServers({parse(server)})->start();
    const bool ok = loop([&] { return done; });
    printf("nat=%s\nbits=0x%02x\nouter=%s\ninner=%s\n", natTypeName(d->features), d->features,
           d->outer.toString().c_str(), d->inner.toString().c_str());
    delete d;
    socket->decref();
    defer::flush();
    return ok ? 0 : 1;
}

int start(const char *server, const char *target) {
    net::setTraceTarget(parse(target));
    net::init();
    bool ready = false, typed = false, traced = false, failed = false;
    // The address of owner is the key the handlers are registered under. They write to locals of
    // this function, so offAll(&owner) has to run before it returns.
    Object owner;
    kMyself->on(
        "ready", [&](Peer *) { ready = true; }, &owner);
    kMyself->on(
        "punch", [&](Peer *) { typed = true; }, &owner);
    kMyself->on(
        "gateways_detected", [&](Peer *) { traced = true; }, &owner);
    kMyself->on(
        "error", [&](Peer *) { failed = true; }, &owner);
    // Detection starts only after the handlers are in place, so none of its events can be missed.
    net::detectWith({parse(server)});
    // The three findings may come in any order and all are needed, while an error ends the wait at
    // once. With ready and typed set but no gateways after 60 s, the values are still printed and
    // the exit code is 1.
    const bool ok = loop([&] { return failed || (ready && typed && traced); });
    printf("ready=%d\nname=%s\nnat=%s\nouter=%s\ninner=%s\nagent=%s\nhops=%d\nlisten=%zu\n", ready ? 1 : 0,
           kMyself->name().c_str(), natTypeName(kMyself->netType()), kMyself->outer().toString().c_str(),
           kMyself->inner().toString().c_str(), kMyself->agent().toString().c_str(), kMyself->gatewayHops(),
           net::kListenBuses->size());
    for (const Address &g : kMyself->gateways())
        printf("gateway=%s\n", g.family() ? g.toString().c_str() : "");
    kMyself->offAll(&owner);
    net::destroy();
    defer::flush();
    return ok && !failed ? 0 : 1;
}

// The net module started behind the lab's NAT: true once ready with a name and a NAT type.
bool started(const char *server, const char *target, Object *owner) {
    net::setTraceTarget(parse(target));
    net::init();
    bool ready = false, typed = false, failed = false;
    kMyself->on(
        "ready", [&](Peer *) { ready = true; }, owner);
    kMyself->on(
        "punch", [&](Peer *) { typed = true; }, owner);
    kMyself->on(
        "error", [&](Peer *) { failed = true; }, owner);
    net::detectWith({parse(server)});
    // The result of loop() is not needed: after a timeout at least one of ready and typed is still
    // false, so the return value below is false too.
    loop([&] { return failed || (ready && typed); });
    printf("nat=%s\nname=%s\n", natTypeName(kMyself->netType()), kMyself->name().c_str());
    return ready && typed && !failed;
}

// Empties the read buffer in one go: the string is sized to what is buffered now, and an empty
// buffer gives an empty string.
std::string take(Connection *c) {
    evbuffer *r = c->transmission()->readBuffer();
    std::string s(evbuffer_get_length(r), '\0');
    evbuffer_remove(r, &s[0], s.size());
    return s;
}

// The temporary buffer belongs to this function, which frees it once write() has returned.
void put(Connection *c, const std::string &text) {
    evbuffer *b = evbuffer_new();
    evbuffer_add(b, text.data(), text.size());
    c->transmission()->write(b);
    evbuffer_free(b);
}

// The bus is checked first, so a level is only interpreted when there is a path; every level other
// than kLevelAgent counts as direct.
const char *pathOf(Connection *c) {
    return c->currentBus() ? (c->currentLevel() == kLevelAgent ? "relay" : "direct") : "none";
}

void finish(Object *owner) {
    if (kMyself) kMyself->offAll(owner);
    net::destroy();
    defer::flush();
}

int camera(const char *server, const char *target) {
    Object owner;
    if (!started(server, target, &owner)) {
        finish(&owner);
        return 1;
    }
    // The callbacks below capture nothing, and a static variable can be named in them without a
    // capture.
    static Object *module = &owner;
    net::onConnect(
        [](Connection *c, void *) {
            printf("accepted=1\n");
            c->on(
                "readable",
                [](Connection *x) {
                    const std::string got = take(x);
                    // A wakeup without bytes gets no answer, otherwise the viewer would receive a
                    // bare "pong:".
                    if (got.empty()) return;
                    printf("received=%s\npath=%s\n", got.c_str(), pathOf(x));
                    put(x, "pong:" + got);
                },
                module);
        },
        nullptr);
    // The test closes stdin once the viewer is done.
    bool closed = false;
    // Input bytes are read and dropped; only end of file or a read error (a result of 0 or less)
    // sets the flag, which travels through the event's argument.
    event *in = event_new(
        kEngine, 0, EV_READ | EV_PERSIST,
        [](int fd, short, void *flag) {
            char b[64];
            if (read(fd, b, sizeof b) <= 0) *static_cast<bool *>(flag) = true;
        },
        &closed);
    event_add(in, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!closed && std::chrono::steady_clock::now() < end) event_base_loop(kEngine, EVLOOP_ONCE);
    event_free(in);
    finish(&owner);
    return closed ? 0 : 1;
}

int viewer(const char *server, const char *target, const char *name) {
    Object owner;
    if (!started(server, target, &owner)) {
        finish(&owner);
        return 1;
    }
    Connection *c = net::connect(name);
    // A refused connect is a finding to report, not a failure of the tool, hence exit code 0.
    if (!c) {
        printf("connect=refused\n");
        finish(&owner);
        return 0;
    }
    bool contacted = false, connected = false, directFailed = false, unusable = false;
    c->on(
        "contacted", [&](Connection *) { contacted = true; }, &owner);
    c->on(
        "connected", [&](Connection *) { connected = true; }, &owner);
    c->on(
        "error",
        [&](Connection *x) {
            // Code 12 does not end the wait by itself: the relay is accepted only together with
            // "contacted", in whichever order the two arrive. Code 13 gives up at once.
            if (x->errorCode() == 12) directFailed = true;
            if (x->errorCode() == 13) unusable = true;
        },
        &owner);
    // Unusable ends the connection: nothing of it is touched after.
    c->on(
        "terminate", [&](Connection *) { unusable = true; }, &owner);
    loop([&] { return unusable || connected || (contacted && directFailed); });
    // The order matters: unusable is tested first so that currentBus() is not called on a
    // connection that has ended. A timeout without a bus also lands here.
    if (unusable || !c->currentBus()) {
        printf("path=none\n");
        finish(&owner);
        return 1;
    }
    printf("path=%s\nlevel=%d\n", pathOf(c), c->currentLevel());
    std::string got;
    // Registered before the ping goes out, and appending, since the answer may arrive in several
    // pieces.
    c->on(
        "readable", [&](Connection *x) { got += take(x); }, &owner);
    put(c, "ping");
    // The camera answers "ping" with "pong:ping", 5 + 4 = 9 bytes. Had the ping arrived there as
    // "pi" and "ng", the two answers would total 14 bytes and still meet the limit.
    const bool ok = loop([&] { return unusable || got.size() >= 9; });
    printf("answer=%s\n", got.c_str());
    finish(&owner);
    return ok && !unusable ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Stdout into a pipe would be fully buffered; line buffering lets a test read name= or
    // accepted= while the process is still running.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr,
                "usage: p2p_lab trace TARGET | detect SERVER | net SERVER TARGET | camera SERVER TARGET | "
                "viewer SERVER TARGET NAME\n");
        return 2;
    }
    // "-v" after the operation's arguments: the net layer's own lines on stderr.
    if (argc > 3 && !strcmp(argv[argc - 1], "-v")) {
        const auto sink = [](const char *line) { fprintf(stderr, "%s\n", line); };
        logger::set(sink, sink, sink, sink, sink);
        logger::enable("net");
    }
    Application *app = Application::with("sync");
    // Stays 2 when no branch matches, so an unknown operation or one short of arguments ends like
    // wrong usage: "net SERVER" has argc 3, passes the first check, and fails argc > 3 here.
    int rc = 2;
    if (!strcmp(argv[1], "trace"))
        rc = trace(argv[2]);
    else if (!strcmp(argv[1], "detect"))
        rc = detect(argv[2]);
    else if (!strcmp(argv[1], "net") && argc > 3)
        rc = start(argv[2], argv[3]);
    else if (!strcmp(argv[1], "camera") && argc > 3)
        rc = camera(argv[2], argv[3]);
    else if (!strcmp(argv[1], "viewer") && argc > 4)
        rc = viewer(argv[2], argv[3], argv[4]);
    delete app;
    return rc;
}
