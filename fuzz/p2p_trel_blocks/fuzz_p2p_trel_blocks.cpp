// The channel reader of HTTP over a peer connection on arbitrary bytes from the
// peer: blocks of any type, id and length, cut into pieces the first byte
// picks; channels the peer opens become requests to a small server.
#include <event2/buffer.h>

#include <cstddef>
#include <cstdint>

#include "core/engine.h"
#include "core/looper.h"
#include "http/hub.h"
#include "http/message.h"
#include "http/server.h"
#include "http/trel.h"
#include "net/connection.h"
#include "trel/transmission.h"

namespace {

p2p::SyncApplication *app() {
    static p2p::SyncApplication *a = p2p::SyncApplication::create();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace p2p;
    if (size < 1) return 0;
    app();
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;

    net::Connection *nc = net::Connection::create();
    auto *conn = http::trel::Connection::create();
    conn->idText = "a";
    conn->localName = "b";
    conn->attach(nc);
    conn->start();
    http::Hub *hub = http::Hub::create();
    http::Server *server = http::Server::create();
    server->name = "cam.test";
    server->get(http::PrefixMatch("/"), [](http::Request *, http::Response *r) {
        r->status = 200;
        r->setBody("ok");
    });
    hub->load(server);
    hub->add(conn->listener());
    conn->listener()->listen();

    evbuffer *in = nc->transmission()->readBuffer();
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        evbuffer_add(in, data + at, n);
        nc->trigger("readable");
    }
    nc->trigger("complete");

    hub->remove(conn->listener());
    delete hub;
    delete conn;
    delete nc;
    defer::flush();
    return 0;
}
