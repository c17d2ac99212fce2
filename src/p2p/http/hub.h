// The engine thread's HTTP module: the Hub takes the parsed requests of every
// listener and hands each to the server registered for its host.
#ifndef P2P_HTTP_HUB_H_
#define P2P_HTTP_HUB_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/object.h"

namespace p2p {
namespace http {

class Request;
class Server;

// A source of incoming requests: raises "new_request" with lastRequest() set.
class IListener : public Observable {
  public:
    IListener *on(const char *name, function<void(IListener *)> handler) {
        return subscribe(name, std::move(handler));
    }
    virtual Request *lastRequest() const = 0;
    virtual void stop() = 0;

  protected:
    IListener() = default;
};

class Hub : public Object {
  public:
    static Hub *create() { return named(new Hub, "Hub"); }
    ~Hub() override;

    // 0; 1 when the listener is there already.
    int add(IListener *listener);
    void remove(IListener *listener);
    // 0; 1 when a server of that name is registered already.
    int load(Server *server);
    void accept(Request *request);
    // 0 handed to a server; 1 answered 404 for an unknown host.
    int dispatch(Request *request);

    Server *server(const std::string &host) const;
    size_t pending() const { return pending_.size(); }

  private:
    Hub() = default;
    void leave(Request *request);

    std::set<IListener *> listeners_;
    std::map<std::string, Server *> servers_;
    std::set<Request *> pending_;
};

// Process-wide host aliases and the host of last resort (both empty here).
std::map<std::string, std::string> &hostAliases();
std::string &defaultHost();

extern thread_local Hub *kHub;
extern thread_local uint64_t *kStat;
// A further listener of the thread (none in this system); destroy() removes it.
extern thread_local IListener *kSecondListener;

// Builds the module: counter, Hub, the resolver's server, the TCP pools, the
// net layer and the pool of reliable-UDP connections.
void init();
// Tears it down: the reliable-UDP pool and the net layer, the listeners, the
// TCP pools, the Hub with its servers.
void destroy();
// 0; 1 without a module or when the server's name is taken.
int load(Server *server);

}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_HUB_H_
