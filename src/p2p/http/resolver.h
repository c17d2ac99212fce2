// The engine thread's name resolver: host names to address lists for the HTTP
// stack, by the local resolver and an HTTP-DNS service whose names and answers
// are enciphered with DES. It is a server of its own virtual host (GET "/d?dn=")
// and answers TCP connections directly through query(). Answers are cached per
// name for their TTL, in a cache of bounded size.
#ifndef P2P_HTTP_RESOLVER_H_
#define P2P_HTTP_RESOLVER_H_

#include <event2/util.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "http/server.h"

struct event;
struct evdns_getaddrinfo_request;

namespace p2p {
namespace http {

class Resolver : public Server {
  public:
    enum Method : uint8_t { kLocal = 1, kEvdns = 2, kHttpDns = 4 };
    // status 200 with "addr;addr;" (IPv4 first, else IPv6), 404 unresolved, 400 bad name.
    using Answer = function<void(int status, const std::string &body)>;
    static constexpr size_t kMaxName = 255;
    static const char *const kHost;

    struct Record {
        std::string name;
        int ttl = 0;
        uint64_t expires = 0;  // steady milliseconds; 0 while unresolved
        std::string v4;
        std::string v6;
        Request *request = nullptr;
        evdns_getaddrinfo_request *local = nullptr;
        event *localTimer = nullptr;
        int pending = 0;
        bool failed = false;
        bool done = true;
        uint64_t used = 0;
        std::map<uint64_t, Answer> waiting;
        Resolver *owner = nullptr;
        std::shared_ptr<Record *> handle;  // lets late callbacks see the record has gone
    };

    static Resolver *create();
    ~Resolver() override;
    int init() override;
    int prepare() override;
    int destroy() override;

    // Answers now for a cached name, else once the lookups end; a ticket for cancel().
    uint64_t query(const std::string &name, Answer answer);
    void cancel(uint64_t ticket);
    const Record *record(const std::string &name) const;
    size_t cacheSize() const { return cache_.size(); }

    // PKCS#5 padding to whole 8-byte blocks and its checked removal.
    static std::string pad(const std::string &text);
    static bool unpad(std::string *text);
    struct Parsed {
        std::string v4;  // "addr;" each, literals only
        std::string v6;
        int ttl = 0;
        std::string plain;
    };
    // An HTTP-DNS answer body (hex of the DES-ECB enciphered "addr;addr,ttl"):
    // 0; 1 not whole hex blocks; 2 bad padding; 3 no address literal.
    static int parseAnswer(const std::string &key, const std::string &body, Parsed *out);
    // DES-ECB over whole blocks; false on a bad key or length.
    static bool des(const std::string &key, bool encipher, const std::string &in, std::string *out);

    uint8_t methods = 0;
    std::string dnsUrl;
    std::string account;
    std::string key;
    size_t capacity = 0;
    int localTimeoutMs = 0;
    int defaultTtl = 0;

  private:
    Resolver() { initialised(Resolver::init(), "Resolver"); }
    void route(Request *request, Response *response);
    Record *fresh(const std::string &name);
    void drop(Record *r);
    void evict();
    void lookup(Record *r);
    void httpDns(Record *r);
    void localDns(Record *r);
    void onAnswer(Record *r, const std::string &body, const std::string &url);
    void settle(Record *r);
    void answerAll(Record *r, int status, const std::string &body);
    void endLocal(Record *r);
    static void onLocal(int result, evutil_addrinfo *res, void *arg);
    static void onLocalTimeout(int fd, short what, void *arg);

    std::map<std::string, Record *> cache_;
    std::map<uint64_t, Record *> tickets_;
    uint64_t nextTicket_ = 0;
    uint64_t tick_ = 0;
};

}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_RESOLVER_H_
