/*
 * Turns a request into an answer for one virtual host: common headers first, then a version check
 * for "trel", then the best-scoring route, then the sending of what the handler left. Routes are
 * kept by method number. A handler may finish the response itself, set a status and let handle()
 * send it, or leave status 0 and answer later.
 */
#include "http/server.h"

#include <event2/buffer.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "core/engine.h"
#include "core/logger.h"
#include "http/message.h"

namespace p2p {
namespace http {

int Server::init() {
    name = "default";
    routes.clear();
    return 0;
}

int Server::destroy() {
    name.clear();
    routes.clear();
    return MultiObservable<Server>::destroy();
}

Server *Server::add(int method, Matcher matcher, RouteHandler handler) {
    // A route lacking either callable is dropped silently, so handle() can call both without a
    // test.
    if (handler && matcher) routes[method].push_back(Route{std::move(matcher), std::move(handler)});
    return this;
}

int Server::prepare() {
    engine = kEngine;
    return 0;
}

std::string Server::resourceOf(Request *request) {
    const std::string *r = request ? request->header("Resource") : nullptr;
    return r ? *r : std::string();
}

int Server::handle(Request *request, Response *response) {
    response->setHeader("Server", "Kelo Proxy");
    response->setHeader("X-Powered-By", "Marvane Cloud, ZELP Team");
    const char *transport = request->transport ? request->transport : "";
    if (strcmp(transport, "tcp") == 0) {
        // A client that asks to close is answered so, and the connection ends after the answer.
        const std::string *c = request->header("Connection");
        const bool closing = c && strcasecmp(c->c_str(), "close") == 0;
        // On the server side tcp::Stream::release() reads this header back from the response to
        // choose between closing the connection and reusing it.
        response->setHeader("Connection", closing ? "close" : "keep-alive");
    } else if (strcmp(transport, "trel") == 0 && !version.empty()) {
        const std::string *v = request->header("Version");
        if (!v || *v != version) {
            if (!v)
                P2P_LOG_LIMITED(warn, "[HTTP]must have version");
            else
                P2P_LOG_LIMITED(warn, "[HTTP]version unmatch");
            // A missing version gives 400, a different one 404; the answer ends here and no route
            // runs.
            response->status = v ? 404 : 400;
            response->end();
            return 1;
        }
    }
    // HEAD is answered by the GET routes, without the body.
    const bool head = request->method == kHead;
    // A copy: a handler may add routes.
    const auto it = routes.find(head ? static_cast<int>(kGet) : request->method);
    const std::vector<Route> list = it == routes.end() ? std::vector<Route>() : it->second;
    const Route *best = nullptr;
    int top = 0;
    for (const Route &r : list) {
        const int score = r.matcher(request->path);
        // Strictly greater, so a score of 0 never matches and the route added first wins a tie.
        // For "/a/b", an EqualMatch scoring 20 beats a PrefixMatch on "/a" scoring 10 in either
        // order.
        if (score > top) {
            top = score;
            best = &r;
        }
    }
    if (best) {
        best->handler(request, response);
    } else {
        P2P_LOG_LIMITED(warn, "path %s not found", redact(request->path).c_str());
        response->status = 404;
    }
    // A response still without a status is answered later (the head would carry status 0).
    if (!response->finished && response->status > 0) {
        if (head && response->transferType != kChunked) {
            // The length is taken before the drain below, so that HEAD reports the size of the
            // body it leaves out.
            if (!response->header("Content-Length"))
                response->setHeader("Content-Length", std::to_string(response->bodyLength()));
            evbuffer_drain(response->body, response->bodyLength());
        }
        response->flushHead();
        const bool whole = response->transferType != kChunked && response->written >= response->contentLength;
        if ((whole || request->method == kHead)) response->end();
    }
    return 0;
}

}  // namespace http
}  // namespace p2p
