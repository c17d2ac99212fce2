// The serving peer of the HTTP-over-reliable-UDP process test: a peer
// connection on a loopback UDP socket whose only path goes through the test's
// lossy relay, and a server on its channels.
//
// Protocol on the standard streams: prints "port <n>", reads "relay <n>" (the
// relay's face toward this peer), prints "ready", serves until its input ends.
// Routes of host "cam.test": GET /blob/<n> answers n seeded bytes (seed 7),
// POST /echo answers the request body.
#include <arpa/inet.h>
#include <event2/event.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/engine.h"
#include "core/looper.h"
#include "http/hub.h"
#include "http/message.h"
#include "http/server.h"
#include "http/trel.h"
#include "net/bus.h"
#include "net/connection.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/state.h"
#include "trel/datagram.h"
#include "trel_test_support.h"

using namespace p2p;

int main() {
    Application *app = Application::with("sync");
    net::trel::NetStat stat;
    net::trel::kStat = &stat;
    net::trel::setMTU(1200);

    net::UdpSocket *sock = net::UdpSocket::create();
    sock->incref();
    net::Address any;
    any.parseFrom("127.0.0.1:0");
    sock->bind(any);
    if (sock->prepare() != 0) return 2;
    printf("port %u\n", ntohs(sock->localPort()));
    fflush(stdout);
    unsigned relayPort = 0;
    if (scanf("relay %u", &relayPort) != 1) return 2;
    net::Address relay;
    relay.parseFrom(("127.0.0.1:" + std::to_string(relayPort)).c_str());

    net::Connection *nc = net::Connection::create();
    nc->peer()->setName("a-peer");
    nc->start();
    auto *bus = new net::TRELBus(sock, relay);
    nc->synRecv(bus, net::kLevelInner);
    nc->synAck(bus, net::kLevelInner);
    http::trel::Connection *conn = http::trel::Connection::create();
    conn->idText = "a-peer";
    conn->localName = "b-peer";
    conn->attach(nc);
    conn->start();

    http::Hub *hub = http::Hub::create();
    http::Server *cam = http::Server::create();
    cam->name = "cam.test";
    cam->get(http::PrefixMatch("/blob/"), [](http::Request *q, http::Response *s) {
        s->status = 200;
        s->setBody(trel_test::randomBytes(strtoul(q->path.c_str() + 6, nullptr, 10), 7));
    });
    cam->post(http::EqualMatch("/echo"), [](http::Request *q, http::Response *) {
        q->on("complete", [](http::Request *r) {
            r->response()->status = 200;
            r->response()->setBody(r->bodyText());
            r->response()->end();
        });
    });
    hub->load(cam);
    hub->add(conn->listener());
    conn->listener()->listen();

    // Serves until the test closes the input.
    event *input = event_new(
        kEngine, 0, EV_READ | EV_PERSIST,
        [](int fd, short, void *) {
            char buf[256];
            if (read(fd, buf, sizeof buf) <= 0) event_base_loopbreak(kEngine);
        },
        nullptr);
    event_add(input, nullptr);
    printf("ready\n");
    fflush(stdout);
    event_base_dispatch(kEngine);

    event_free(input);
    hub->remove(conn->listener());
    delete hub;
    delete conn;
    delete nc;
    delete bus;
    // The closed connection parked its path as a wait bus.
    for (net::Bus *w : std::set<net::Bus *>(net::kWaitBuses)) delete w;
    net::kTokens.clear();
    sock->decref();
    defer::flush();
    net::trel::kStat = nullptr;
    delete app;
    return 0;
}
