/*
 * Takes requests from the registered listeners, waits until each can be served and hands it to the
 * server for its host; it also builds and tears down the module around this for one thread. A
 * listener's "new_request" leads to accept(), which holds the request in pending_ until one of its
 * events fires: "parsed" leads on to dispatch(), while "error" and "complete" end the response.
 * Listeners and servers still registered when the Hub goes are deleted with it. init() has to run
 * before load(), and destroy() drops the connection pool while the Hub still exists, since the
 * pool's callbacks use it.
 */
#include "http/hub.h"

#include "core/engine.h"
#include "core/logger.h"
#include "http/message.h"
#include "http/resolver.h"
#include "http/server.h"
#include "http/tcp.h"
#include "http/trel.h"
#include "net/net.h"

namespace p2p {
namespace http {

thread_local Hub *kHub = nullptr;
thread_local uint64_t *kStat = nullptr;
thread_local IListener *kSecondListener = nullptr;

std::map<std::string, std::string> &hostAliases() {
    static std::map<std::string, std::string> aliases;
    return aliases;
}

std::string &defaultHost() {
    static std::string host;
    return host;
}

// The handlers on pending requests capture this Hub, so they come off before end(), whose events
// could otherwise reach a Hub half gone.
Hub::~Hub() {
    for (Request *r : pending_) {
        logger::debug("delete req:%p", static_cast<void *>(r));
        r->off("parsed");
        r->off("error");
        r->off("complete");
        if (r->response()) r->response()->end();
    }
    pending_.clear();
    // Both containers are emptied by swap before anything is deleted, so a destructor that calls
    // back into the Hub finds no entry and cannot upset the loop's iterator.
    std::map<std::string, Server *> servers;
    servers.swap(servers_);
    for (auto &kv : servers) delete kv.second;
    std::set<IListener *> listeners;
    listeners.swap(listeners_);
    for (IListener *l : listeners) {
        l->off("new_request");
        delete l;
    }
}

int Hub::add(IListener *listener) {
    if (!listener) return 1;
    if (listeners_.count(listener)) {
        logger::warn("[HTTP]listener %p had been added!", static_cast<void *>(listener));
        return 1;
    }
    listeners_.insert(listener);
    listener->on("new_request", [this](IListener *l) {
        if (Request *r = l->lastRequest()) accept(r);
    });
    return 0;
}

// A listener that is not in the set is left alone, so a second removal does nothing. The object is
// stopped but not deleted: it stays with the caller, while those never removed are deleted by the
// destructor.
void Hub::remove(IListener *listener) {
    if (!listener || !listeners_.erase(listener)) return;
    listener->off("new_request");
    listener->stop();
}

// A server taken in belongs to the Hub from here on; one refused for its name stays with the
// caller, unprepared.
int Hub::load(Server *server) {
    if (!server) return 1;
    if (servers_.count(server->name)) {
        logger::warn("[HTTP]Server %s was exist!", server->name.c_str());
        return 1;
    }
    server->prepare();
    servers_[server->name] = server;
    return 0;
}

Server *Hub::server(const std::string &host) const {
    const auto it = servers_.find(host);
    return it == servers_.end() ? nullptr : it->second;
}

void Hub::leave(Request *r) {
    pending_.erase(r);
    r->off("parsed");
    r->off("error");
    r->off("complete");
}

void Hub::accept(Request *request) {
    logger::debug("accept req:%p", static_cast<void *>(request));
    pending_.insert(request);
    // leave() goes first, so events raised while the server handles the request no longer reach
    // the Hub.
    request->on("parsed", [this](Request *r) {
        logger::debug("parsed req %p: %s", static_cast<void *>(r), redact(r->url).c_str());
        leave(r);
        dispatch(r);
    });
    request->on("error", [this](Request *r) {
        if (!pending_.count(r)) return;
        logger::debug("error erase req:%p error:%d msg:%s", static_cast<void *>(r), r->errorCode(),
                      r->errorMessage().c_str());
        leave(r);
        // A request that cannot be read leaves the connection in an unknown place: answer and close it.
        Response *resp = r->response();
        if (resp && !resp->finished) {
            resp->status = refusalStatus(r->errorCode());
            resp->setHeader("Connection", "close");
            resp->end();
        }
    });
    request->on("complete", [this](Request *r) {
        if (!pending_.count(r)) return;
        logger::warn("req:%p must be erase when parsed or error", static_cast<void *>(r));
        leave(r);
        logger::debug("complete erase req:%p", static_cast<void *>(r));
        if (r->response()) r->response()->end();
    });
}

int Hub::dispatch(Request *request) {
    // The port is cut off: "cam.local:8080" becomes "cam.local". Without a colon find() returns
    // npos and the whole name is kept.
    std::string host = request->host.substr(0, request->host.find(':'));
    logger::debug("dispatch req:%p host:%s", static_cast<void *>(request), host.c_str());
    const auto alias = hostAliases().find(host);
    // An alias is followed once, not through a chain. The default host is tried when the resulting
    // name has no server.
    if (alias != hostAliases().end()) host = alias->second;
    Server *s = server(host);
    if (!s && !defaultHost().empty()) s = server(defaultHost());
    Response *resp = request->response();
    if (!s) {
        logger::debug("req:%p host:%s not found", static_cast<void *>(request), host.c_str());
        resp->status = 404;
        resp->setHeader("Content-Type", "text/html");
        resp->setBody("404 Not found!");
        resp->end();
        return 1;
    }
    return s->handle(request, resp);
}

// ---------------------------------------------------------------- module

namespace {

// The connections own their listeners: the pool goes before the Hub does.
void dropConnPool() {
    if (!trel::kConnPool) return;
    trel::kConnPool->offAll();
    delete trel::kConnPool;
    trel::kConnPool = nullptr;
    net::destroy();
}

}  // namespace

void init() {
    if (!kStat) kStat = new uint64_t(0);
    // The old pool and Hub go first, so a repeated init() starts with fresh ones; the counter is
    // kept.
    dropConnPool();
    delete kHub;
    kHub = Hub::create();
    kHub->load(tcp::resolver());
    if (tcp::kPools) logger::warn("TCP connection pool was exist!");
    tcp::init();
    net::init();
    trel::kConnPool = trel::ConnPool::create(15.0);
    trel::kConnPool->on("new_conn", [](trel::ConnPool *pool) {
        trel::Connection *c = pool->announced();
        if (!c || !kHub) return;
        trel::Listener *l = c->listener();
        kHub->add(l);
        c->on(
            "disconnect",
            [l](trel::Connection *) {
                if (kHub) kHub->remove(l);
            },
            kHub);
    });
    // Started after "new_conn" has its handler, so that no connection is announced unheard.
    trel::kConnPool->start();
}

void destroy() {
    dropConnPool();
    // Taken out of the Hub before it is deleted; left in the set, it would be deleted a second
    // time by ~Hub().
    if (kSecondListener) {
        if (kHub) kHub->remove(kSecondListener);
        delete kSecondListener;
        kSecondListener = nullptr;
    }
    tcp::stopListening();
    delete kHub;  // its servers with it, the resolver among them
    kHub = nullptr;
    tcp::destroy();
    delete kStat;
    kStat = nullptr;
}

int load(Server *server) {
    if (!kHub) {
        logger::warn("http module hasn‘t been inited!");
        return 1;
    }
    return kHub->load(server);
}

}  // namespace http
}  // namespace p2p
