// A virtual host of the engine thread's HTTP module: routes by method and a
// scored path match, and the common answer headers.
#ifndef P2P_HTTP_SERVER_H_
#define P2P_HTTP_SERVER_H_

#include <map>
#include <string>
#include <vector>

#include "core/function.h"
#include "core/object.h"

struct event_base;

namespace p2p {
namespace http {

class Request;
class Response;

using Matcher = function<int(const std::string &)>;
using RouteHandler = function<void(Request *, Response *)>;

// Score 20 when the path is exactly the text, else 0.
struct EqualMatch {
    explicit EqualMatch(std::string p) : path(std::move(p)) {}
    int operator()(const std::string &p) const { return p == path ? 20 : 0; }
    std::string path;
};

// Score 10 when the path begins with the text, else 0.
struct PrefixMatch {
    explicit PrefixMatch(std::string p) : path(std::move(p)) {}
    int operator()(const std::string &p) const { return p.compare(0, path.size(), path) == 0 ? 10 : 0; }
    std::string path;
};

class Server : public MultiObservable<Server> {
  public:
    struct Route {
        Matcher matcher;
        RouteHandler handler;
    };

    static Server *create() { return named(new Server, "Server"); }
    ~Server() override { Server::destroy(); }
    int init() override;
    int destroy() override;

    Server *get(Matcher matcher, RouteHandler handler) {
        return add(1, std::move(matcher), std::move(handler));
    }
    Server *post(Matcher matcher, RouteHandler handler) {
        return add(2, std::move(matcher), std::move(handler));
    }

    virtual int prepare();
    // Picks the best-scoring route of the request's method and runs it; 1 when refused.
    virtual int handle(Request *request, Response *response);
    virtual std::string resourceOf(Request *request);

    std::string name = "default";
    event_base *engine = nullptr;
    int flag = 1;
    std::map<int, std::vector<Route>> routes;
    // When set, requests over "trel" must carry this "Version".
    std::string version;

  protected:
    Server() { initialised(Server::init(), "Server"); }
    Server *add(int method, Matcher matcher, RouteHandler handler);
};

}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_SERVER_H_
