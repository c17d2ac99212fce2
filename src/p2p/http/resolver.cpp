/*
 * Resolves host names for callers, either through query or through an HTTP route at /d, and caches
 * each result until it expires. A miss creates a Record and starts an encrypted HTTP-DNS request,
 * a lookup through libevent's evdns, or both. The Record counts unfinished lookups in pending and
 * holds the callbacks that wait on it. Whichever lookup first brings addresses answers them
 * through settle, and failure is declared only when pending is zero. Callbacks reach a Record
 * through a shared handle that drop sets to null, so a late one finds nothing to touch.
 */
#include "http/resolver.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <mbedtls/des.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "core/utils.h"
#include "http/message.h"
#include "http/tcp.h"
#include "p2p_settings.h"

namespace p2p {
namespace http {

const char *const Resolver::kHost = "resolver.kelo";

namespace {

// In seconds: parseAnswer caps a longer lifetime from the HTTP-DNS service at this, which is one
// day.
constexpr int kMaxTtl = 86400;

// Uses the steady clock, so a change of the system time neither expires records early nor keeps
// them longer.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool isLiteral(const std::string &s) {
    // Sized for an IPv6 address, which also leaves room for the shorter IPv4 one.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns two digits into one byte, so "4f" gives 4 * 16 + 15 = 79. An odd length or a foreign
// character fails, and then out may hold the bytes decoded so far. Empty input succeeds with empty
// output, so the caller has to test for that.
bool fromHex(const std::string &hex, std::string *out) {
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int a = hexValue(hex[i]), b = hexValue(hex[i + 1]);
        if (a < 0 || b < 0) return false;
        out->push_back(static_cast<char>(a * 16 + b));
    }
    return true;
}

// The host of a URL, or empty.
std::string hostOf(const std::string &url) {
    std::string host;
    if (evhttp_uri *u = evhttp_uri_parse(url.c_str())) {
        // The host pointer belongs to the parsed URI, so it is copied before the URI is freed.
        if (const char *h = evhttp_uri_get_host(u)) host = h;
        evhttp_uri_free(u);
    }
    return host;
}

}  // namespace

Resolver *Resolver::create() {
    return named(new Resolver, "Resolver");
}

Resolver::~Resolver() {
    Resolver::destroy();
    tcp::resolverGone(this);
}

int Resolver::init() {
    name = kHost;
    methods = P2P_SET_RESOLVER_METHODS;
    dnsUrl = P2P_SET_HTTPDNS_URL;
    account = P2P_SET_HTTPDNS_ACCOUNT;
    key = P2P_SET_HTTPDNS_KEY;
    capacity = P2P_SET_RESOLVER_CACHE_MAX;
    localTimeoutMs = P2P_SET_RESOLVER_TIMEOUT_MS;
    defaultTtl = P2P_SET_RESOLVER_TTL_S;
    return 0;
}

int Resolver::prepare() {
    Server::prepare();
    get(EqualMatch("/d"), [this](Request *q, Response *s) { route(q, s); });
    return 0;
}

int Resolver::destroy() {
    while (!cache_.empty()) drop(cache_.begin()->second);
    defer::flush();
    return Server::destroy();
}

// ---------------------------------------------------------------- queries

void Resolver::route(Request *request, Response *response) {
    const auto it = request->params.find("dn");
    if (it == request->params.end() || it->second.empty() || it->second.size() > kMaxName) {
        response->status = 400;
        return;
    }
    // Shared by the two callbacks below. It is zero while there is nothing to cancel: before query
    // returns, and again once the answer has run.
    auto ticket = std::make_shared<uint64_t>(0);
    const uint64_t t = query(it->second, [response, ticket](int status, const std::string &body) {
        *ticket = 0;
        response->off("error");
        response->status = status;
        if (status == 200) {
            response->setHeader("Connection", "close");
            response->setBody(body);
        }
        response->end();
    });
    // Zero means the answer has already run and ended the response, so no error handler may be
    // attached to it now.
    if (t == 0) return;
    *ticket = t;
    // A client that goes away stops waiting.
    response->on("error", [this, ticket](Response *r) {
        r->off("error");
        // After cancel the answer callback will not run, so this handler has to end the response
        // itself.
        if (*ticket) cancel(*ticket);
        r->end();
    });
}

// Returns 0 if answer was called before returning, otherwise a ticket that cancel accepts. The
// status is 200 with a list of addresses, 400 for a name of unusable length, or 404 when nothing
// was found or the cache has no room.
uint64_t Resolver::query(const std::string &host, Answer answer) {
    if (host.empty() || host.size() > kMaxName) {
        logger::warn("[HTTP]resolver refuses a name of %zu bytes", host.size());
        answer(400, "");
        return 0;
    }
    Record *r = nullptr;
    const auto it = cache_.find(host);
    if (it != cache_.end()) {
        r = it->second;
        const bool resolved = !r->v4.empty() || !r->v6.empty();
        // Only a record with addresses can be stale. It is replaced once no lookup is pending;
        // until then the old addresses are still served.
        const bool stale = resolved && nowMs() >= r->expires;
        if ((r->failed && r->done && r->pending == 0) || (stale && r->pending == 0)) {
            drop(r);
            r = nullptr;
        }
    }
    if (!r) {
        r = fresh(host);
        if (!r) {
            logger::warn("[HTTP]resolver cache full, %s not looked up", host.c_str());
            answer(404, "");
            return 0;
        }
        lookup(r);
    }
    // A counter that grows with each use, not a time; evict compares it to find the record unused
    // for longest.
    r->used = ++tick_;
    if (!r->v4.empty() || !r->v6.empty()) {
        // IPv4 addresses win when both kinds are known; IPv6 ones are given only if there are no
        // others.
        answer(200, r->v4.empty() ? r->v6 : r->v4);
        return 0;
    }
    if (r->failed && r->pending == 0) {
        answer(404, "");
        return 0;
    }
    const uint64_t t = ++nextTicket_;
    // A ticket lives in two maps, the record's waiting and tickets_. They must change together, as
    // cancel and answerAll do, or tickets_ would point to a deleted record.
    r->waiting[t] = std::move(answer);
    tickets_[t] = r;
    return t;
}

// Forgets the callback without calling it. The lookup goes on and its result is still cached. An
// unknown or already answered ticket is ignored.
void Resolver::cancel(uint64_t ticket) {
    const auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return;
    it->second->waiting.erase(ticket);
    tickets_.erase(it);
}

// Does not touch the used counter, so looking here does not protect a record from eviction. The
// pointer is good only until the record is dropped.
const Resolver::Record *Resolver::record(const std::string &host) const {
    const auto it = cache_.find(host);
    return it == cache_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- records

Resolver::Record *Resolver::fresh(const std::string &host) {
    // A capacity of 0 means no limit. If the cache is still full after evict, every record has
    // callers waiting, and the new name is turned away.
    if (capacity > 0 && cache_.size() >= capacity) evict();
    if (capacity > 0 && cache_.size() >= capacity) return nullptr;
    auto *r = new Record;
    r->name = host;
    r->owner = this;
    r->handle = std::make_shared<Record *>(r);
    cache_[host] = r;
    return r;
}

void Resolver::evict() {
    const uint64_t now = nowMs();
    // Collected first and dropped after the loop, because drop erases from cache_ and would
    // invalidate the iterator.
    std::vector<Record *> gone;
    Record *oldest = nullptr;
    for (const auto &kv : cache_) {
        Record *r = kv.second;
        if (!r->waiting.empty()) continue;
        const bool resolved = !r->v4.empty() || !r->v6.empty();
        if ((r->failed && r->pending == 0) || (resolved && now >= r->expires)) {
            gone.push_back(r);
        } else if (!oldest || r->used < oldest->used) {
            oldest = r;
        }
    }
    for (Record *r : gone) drop(r);
    // A usable or unfinished record is sacrificed only when no failed or expired one was found,
    // and then just the least recently used.
    if (gone.empty() && oldest) drop(oldest);
}

// Cuts the record off from its lookups before deleting it. The handle is cleared first because
// cancelling may run callbacks, and those must already see null. Callers still waiting get a 404.
void Resolver::drop(Record *r) {
    *r->handle = nullptr;
    if (Request *q = r->request) {
        r->request = nullptr;
        q->offAll();
        if (q->response()) q->response()->offAll();
        q->cancel();
    }
    endLocal(r);
    r->failed = true;
    answerAll(r, 404, "");
    cache_.erase(r->name);
    delete r;
}

void Resolver::answerAll(Record *r, int status, const std::string &body) {
    std::map<uint64_t, Answer> waiting;
    // The waiters are moved out and their tickets erased before any answer runs, so an answer that
    // calls query or cancel cannot disturb the loop.
    waiting.swap(r->waiting);
    for (const auto &w : waiting) tickets_.erase(w.first);
    for (auto &w : waiting) w.second(status, body);
}

// Called whenever a lookup ends. Addresses are passed on at once, even if another lookup is still
// running; without addresses nothing happens until the last one has ended.
void Resolver::settle(Record *r) {
    if (!r->v4.empty() || !r->v6.empty()) {
        // Zero means no expiry has been set, as after a local lookup: a ttl of 60 gives now +
        // 60000 ms. An HTTP-DNS answer has set its own in onAnswer.
        if (r->expires == 0) r->expires = nowMs() + static_cast<uint64_t>(r->ttl) * 1000;
        answerAll(r, 200, r->v4.empty() ? r->v6 : r->v4);
    } else if (r->pending == 0) {
        r->failed = true;
        answerAll(r, 404, "");
    }
}

void Resolver::lookup(Record *r) {
    // The service's own name cannot be asked of the service.
    const bool viaHttp = (methods & kHttpDns) && !dnsUrl.empty() && hostOf(dnsUrl) != r->name;
    if (viaHttp) httpDns(r);
    if (methods & kEvdns)
        logger::info("[HTTP]evdns domain:%s recored:%p", r->name.c_str(), static_cast<void *>(r));
    // The local resolver also steps in when HTTP-DNS is selected but has no URL or would be asked
    // for its own host.
    if ((methods & kLocal) || (!viaHttp && (methods & kHttpDns))) localDns(r);
    // Nothing is outstanding, either because no lookup could start or because all finished at
    // once, so no later callback would settle the record.
    if (r->pending == 0) settle(r);
}

// ---------------------------------------------------------------- local resolver

void Resolver::localDns(Record *r) {
    logger::info("[HTTP]local dns domain:%s recored:%p", r->name.c_str(), static_cast<void *>(r));
    evdns_base *dns = tcp::dnsBase();
    if (!dns) return;
    evutil_addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
    // Naming one socket type and protocol avoids getting the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ++r->pending;
    // The placeholder must be set before the call, since onLocal may run inside it and ignores a
    // record whose local is null.
    r->local = reinterpret_cast<evdns_getaddrinfo_request *>(1);
    // A heap copy of the shared handle that outlives the record if need be; onLocal frees it.
    auto *handle = new std::shared_ptr<Record *>(r->handle);
    evdns_getaddrinfo_request *q =
        evdns_getaddrinfo(dns, r->name.c_str(), "80", &hints, &Resolver::onLocal, handle);
    // A synchronous answer has already run the callback and cleared the marker.
    if (*r->handle != r || !r->local) return;
    r->local = q;
    r->localTimer = evtimer_new(engine ? engine : kEngine, &Resolver::onLocalTimeout, r);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    const timeval tv{localTimeoutMs / 1000, (localTimeoutMs % 1000) * 1000};
    if (r->localTimer) evtimer_add(r->localTimer, &tv);
}

// Can be called again without harm: the timer and the request are cleared on the first call, so
// pending is lowered only once.
void Resolver::endLocal(Record *r) {
    if (r->localTimer) {
        event_free(r->localTimer);
        r->localTimer = nullptr;
    }
    if (evdns_getaddrinfo_request *q = r->local) {
        r->local = nullptr;
        --r->pending;
        // Its callback sees the cancel and only frees its handle.
        if (q != reinterpret_cast<evdns_getaddrinfo_request *>(1)) evdns_getaddrinfo_cancel(q);
    }
}

void Resolver::onLocalTimeout(int, short, void *arg) {
    auto *r = static_cast<Record *>(arg);
    logger::warn("Error while resolving '%s': %s", r->name.c_str(), "timed out");
    r->owner->endLocal(r);
    // Fails the waiters only if no HTTP-DNS request is still pending.
    r->owner->settle(r);
}

void Resolver::onLocal(int result, evutil_addrinfo *res, void *arg) {
    auto *handle = static_cast<std::shared_ptr<Record *> *>(arg);
    Record *r = *handle ? **handle : nullptr;
    delete handle;
    if (result == EVUTIL_EAI_CANCEL || !r || !r->local) {
        if (res) evutil_freeaddrinfo(res);
        return;
    }
    r->local = nullptr;
    --r->pending;
    if (r->localTimer) {
        event_free(r->localTimer);
        r->localTimer = nullptr;
    }
    if (result != 0)
        logger::warn("Error while resolving '%s': %s", r->name.c_str(), evutil_gai_strerror(result));
    // Addresses that HTTP-DNS delivered in the meantime are kept, and the local result is ignored.
    if (r->v4.empty() && r->v6.empty()) {
        for (const evutil_addrinfo *a = res; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, text,
                          sizeof text);
                r->v4 += std::string(text) + ";";
            } else if (a->ai_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr, text,
                          sizeof text);
                r->v6 += std::string(text) + ";";
            }
        }
        // The address list carries no lifetime, so the configured default is used.
        if (!r->v4.empty() || !r->v6.empty()) r->ttl = r->owner->defaultTtl;
        logger::info("[HTTP]local dns %s -> %s", r->name.c_str(),
                     r->v4.empty() ? r->v6.c_str() : r->v4.c_str());
    }
    if (res) evutil_freeaddrinfo(res);
    r->owner->settle(r);
}

// ---------------------------------------------------------------- HTTP-DNS

void Resolver::httpDns(Record *r) {
    logger::info("[HTTP]http dns domain:%s recored:%p", r->name.c_str(), static_cast<void *>(r));
    std::string cipher;
    if (!des(key, true, pad(r->name), &cipher)) {
        logger::warn("[HTTP]http dns key must be 8 bytes");
        return;
    }
    Request *q = Request::with("tcp");
    if (!q) return;
    // The name travels as hex of its padded cipher text: 13 characters are padded to 16 bytes and
    // become 32 digits.
    q->url = dnsUrl + "/d?id=" + account + "&ttl=1&dn=" +
             conv::toHex(reinterpret_cast<const unsigned char *>(cipher.data()), cipher.size());
    q->setTimeout(timeval{1, 0});
    q->attempts = 3;
    // Counted and stored before the request is sent, because it can complete inside get and its
    // handlers rely on both.
    ++r->pending;
    r->request = q;
    const std::shared_ptr<Record *> h = r->handle;
    const std::string url = q->url;
    // Whichever of time-out and completion comes first ends this lookup.
    auto over = [h](bool failed) {
        Record *rec = *h;
        if (!rec || !rec->request) return;
        rec->request = nullptr;
        --rec->pending;
        if (failed && rec->v4.empty() && rec->v6.empty()) rec->failed = true;
        rec->owner->settle(rec);
    };
    q->on("timeout", [over](Request *) { over(true); });
    Response *s = q->response();
    s->on("failure", [h](Response *) {
        if (*h) (*h)->failed = true;
    });
    s->on("error", [h](Response *) {
        if (*h) (*h)->failed = true;
    });
    s->on("success", [h, url](Response *resp) {
        if (Record *rec = *h) rec->owner->onAnswer(rec, resp->bodyText(), url);
    });
    // Passing true does no harm after a success, since over marks a failure only when the record
    // has no addresses.
    s->on("complete", [over](Response *) { over(true); });
    // A request refused at once has completed already and is left to us.
    if (q->get() != 0) delete q;
}

int Resolver::parseAnswer(const std::string &k, const std::string &body, Parsed *out) {
    std::string bytes, plain;
    if (!fromHex(body, &bytes) || bytes.empty() || bytes.size() % 8 != 0) return 1;
    if (!des(k, false, bytes, &plain) || !unpad(&plain)) return 2;
    const size_t comma = plain.rfind(',');
    const std::string list = comma == std::string::npos ? plain : plain.substr(0, comma);
    int ttl = 0;
    if (comma != std::string::npos) {
        for (size_t i = comma + 1; i < plain.size(); ++i) {
            const char c = plain[i];
            // Stopping once the limit is passed keeps ttl from overflowing: at most 86400 * 10 + 9
            // is reached, then capped.
            if (c < '0' || c > '9' || ttl > kMaxTtl) break;
            ttl = ttl * 10 + (c - '0');
        }
        if (ttl > kMaxTtl) ttl = kMaxTtl;
    }
    out->v4.clear();
    out->v6.clear();
    // Only literals are kept, so the first entry is always one a connection can use.
    for (const std::string &e : split(list, ";")) {
        if (e.empty() || !isLiteral(e)) continue;
        (e.find(':') == std::string::npos ? out->v4 : out->v6) += e + ";";
    }
    out->ttl = ttl;
    out->plain = plain;
    return out->v4.empty() && out->v6.empty() ? 3 : 0;
}

// Only fills in the record; the waiters are answered when the request's completion handler calls
// settle.
void Resolver::onAnswer(Record *r, const std::string &body, const std::string &url) {
    if (!r->v4.empty() || !r->v6.empty()) return;
    if (body.empty()) {
        r->failed = true;
        return;
    }
    Parsed p;
    const int rc = parseAnswer(key, body, &p);
    if (rc == 1) {
        logger::warn("data decrypted by DES must not be empty, input:%p, len:%zu",
                     static_cast<const void *>(body.data()), body.size() / 2);
    } else if (rc != 0) {
        logger::warn("%s result %s illegal", redact(url).c_str(),
                     rc == 2 ? "(bad padding)" : p.plain.c_str());
    }
    if (rc != 0) {
        r->failed = true;
        return;
    }
    logger::info("[HTTP]httpdns %s result: %s ", redact(url).c_str(), p.plain.c_str());
    r->v4 = p.v4;
    r->v6 = p.v6;
    r->ttl = p.ttl;
    r->failed = false;
    // Set here rather than in settle so that a ttl of 0 counts too: waiting callers are served,
    // and the record is stale for the next query.
    r->expires = nowMs() + static_cast<uint64_t>(p.ttl) * 1000;
}

// ---------------------------------------------------------------- DES

std::string Resolver::pad(const std::string &text) {
    const size_t n = 8 - text.size() % 8;
    return text + std::string(n, static_cast<char>(n));
}

// Leaves the text unchanged when the padding is wrong. The size is at least 8 and the count at
// most 8, so the subtraction cannot go below zero.
bool Resolver::unpad(std::string *text) {
    if (text->empty() || text->size() % 8 != 0) return false;
    const unsigned char n = static_cast<unsigned char>(text->back());
    if (n < 1 || n > 8) return false;
    for (size_t i = text->size() - n; i < text->size(); ++i)
        if (static_cast<unsigned char>((*text)[i]) != n) return false;
    text->resize(text->size() - n);
    return true;
}

// Handles each 8-byte block on its own, so the input must already be padded. On failure out may be
// only partly filled and must not be used.
bool Resolver::des(const std::string &k, bool encipher, const std::string &in, std::string *out) {
    if (k.size() != MBEDTLS_DES_KEY_SIZE || in.size() % 8 != 0) return false;
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    const auto *kb = reinterpret_cast<const unsigned char *>(k.data());
    const int rc = encipher ? mbedtls_des_setkey_enc(&ctx, kb) : mbedtls_des_setkey_dec(&ctx, kb);
    bool ok = rc == 0;
    out->assign(in.size(), '\0');
    for (size_t i = 0; ok && i < in.size(); i += 8)
        ok = mbedtls_des_crypt_ecb(&ctx, reinterpret_cast<const unsigned char *>(in.data()) + i,
                                   reinterpret_cast<unsigned char *>(&(*out)[i])) == 0;
    mbedtls_des_free(&ctx);
    return ok;
}

}  // namespace http
}  // namespace p2p
