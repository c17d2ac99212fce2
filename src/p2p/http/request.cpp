// Requests and responses: first lines, header hooks, URL resolution, client
// execution, time-outs with retry, redirects and the verdict of a response.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "core/utils.h"
#include "http/limits.h"
#include "http/message.h"
#include "http/stream.h"

namespace p2p {
namespace http {

namespace {

// The trailing %c catches leftovers: "HTTP/1.1" converts two items and passes, "HTTP/1.1x"
// converts three and "HTTP/1" just one, so both are refused.
bool parseVersion(const std::string &token, int *major, int *minor) {
    char extra;
    return sscanf(token.c_str(), "HTTP/%d.%d%c", major, minor, &extra) == 2;
}

// Expects an IPv6 address without its brackets; inet_pton rejects "[::1]", so resolve() strips
// them first.
bool isIpLiteral(const std::string &host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 || inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

std::string authorityOf(const std::string &url) {
    const size_t s = url.find("://");
    if (s == std::string::npos) return std::string();
    const size_t start = s + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string a = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (auto &c : a) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return a;
}

std::string schemeOf(const std::string &url) {
    const size_t s = url.find("://");
    std::string sc = s == std::string::npos ? std::string() : url.substr(0, s);
    for (auto &c : sc) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return sc;
}

// Merges into params without clearing it. A repeated key keeps its last value, and a form body
// decoded after the query overrides query values of the same name.
void decodeQuery(const std::string &query, Params *params) {
    evkeyvalq kv;
    // An empty tail queue set up by hand: tqh_last has to point at tqh_first, or the list
    // functions would follow a wild pointer.
    kv.tqh_first = nullptr;
    kv.tqh_last = &kv.tqh_first;
    if (evhttp_parse_query_str(query.c_str(), &kv) == 0) {
        for (evkeyval *p = kv.tqh_first; p; p = p->next.tqe_next) (*params)[p->key] = p->value;
    }
    evhttp_clear_headers(&kv);
}

// Location resolved against the request URL.
std::string resolveLocation(const std::string &base, const std::string &loc) {
    if (loc.rfind("http://", 0) == 0 || loc.rfind("https://", 0) == 0) return loc;
    if (!loc.empty() && loc[0] == '/') {
        const size_t s = base.find("://");
        const size_t slash = s == std::string::npos ? std::string::npos : base.find('/', s + 3);
        return (slash == std::string::npos ? base : base.substr(0, slash)) + loc;
    }
    if (!loc.empty() && loc[0] == '#') return base + loc;
    const size_t last = base.rfind('/');
    return base.substr(0, last) + "/" + loc;
}

// Headers a redirect must not carry to another host.
bool credential(const std::string &name) {
    return strcasecmp(name.c_str(), "authorization") == 0 || strcasecmp(name.c_str(), "cookie") == 0 ||
           strcasecmp(name.c_str(), "proxy-authorization") == 0;
}

}  // namespace

// ---------------------------------------------------------------- request

Request *Request::create() {
    // The two halves point at each other, but ownership runs one way: the request deletes its
    // response in destroy().
    auto *r = named(new Request, "Request");
    r->response_ = named(new Response, "Response");
    r->response_->request_ = r;
    return r;
}

Request *Request::with(const char *transport) {
    Request *r = create();
    // create() leaves flags at 0, so a bare pair does not follow redirects while a client pair
    // does.
    r->flags = kFollow;
    IStream *s = IStream::create(transport);
    // If no stream could be made the pair is still returned, and execute() then refuses to run it
    // with result 1.
    if (s) {
        s->side = 0;
        s->bind(r);
        s->bind(r->response_);
    }
    return r;
}

Request::~Request() {
    Request::destroy();
}

int Request::init() {
    kind = 0;
    // Makes incoming() false, the client's view. Response::init() leaves role at 0, so the
    // response of a client pair counts as incoming and gets the timers.
    role = 1;
    parseThreshold = -1;
    base = kEngine;
    setHeader("Connection", "Keep-Alive");
    setHeader("Accept", "*/*");
    setHeader("User-Agent", "kelo/1.0.0");
    return 0;
}

// Detaches the stream, then deletes the chain of retries and redirects, then the response. Each
// pointer is cleared before what it points at is deleted, so a second call, such as the one from
// the destructor, finds nothing left to do.
int Request::destroy() {
    deleting = true;
    // onComplete() clears the request's own stream pointer while the response may still hold the
    // stream, so both are looked at.
    IStream *s = stream ? stream : (response_ ? response_->stream : nullptr);
    if (s) {
        // Both halves are unbound before the stream is told to delete itself, so that it keeps no
        // pointer to an entity about to go.
        s->unbind(this);
        if (response_) s->unbind(response_);
        stream = nullptr;
        if (response_) response_->stream = nullptr;
        s->selfDelete();
    }
    // Deleting one member of the chain deletes its neighbours in both directions. The link is cut
    // on both sides first, or the neighbour's destroy() would come back to this object. A
    // neighbour marked keep is merely unlinked and stays with its caller; one already being
    // deleted is skipped.
    if (next) {
        Request *n = next;
        next = nullptr;
        n->previous = nullptr;
        if (!n->deleting && !n->keep) delete n;
    }
    if (previous) {
        Request *p = previous;
        previous = nullptr;
        p->next = nullptr;
        if (!p->deleting && !p->keep) delete p;
    }
    if (response_) {
        Response *r = response_;
        response_ = nullptr;
        // Without this, Response::destroy() could still reach the half-destroyed request through
        // request_.
        r->request_ = nullptr;
        delete r;
    }
    return 0;
}

void Request::error(int code, const std::string &message) {
    // Peers make as many bad requests as they like: one line a second.
    P2P_LOG_LIMITED(warn, "[HTTP]Http Request Error: %s %s %s", strHttpError(code), message.c_str(),
                    redact(url).c_str());
    // The first error wins: later ones are logged but neither replace the code nor reach
    // Observable::error().
    if (errorCode() != 0) return;
    Observable::error(code, message);
}

// Writes the Range header and, unless keepRange is set, records the range in rng, which retry()
// and redirect() start from. A last of 0 means an open end: {500, 0} gives "bytes=500-" and {500,
// 999} gives "bytes=500-999". A reversed range is logged and still sent.
void Request::range(const Range &r, bool keepRange) {
    if (r.last != 0 && r.last < r.first)
        logger::warn("range assert: %s-%s", std::to_string(r.first).c_str(), std::to_string(r.last).c_str());
    if (!keepRange) rng = r;
    std::string v = "bytes=" + std::to_string(r.first) + "-";
    if (r.last != 0) v += std::to_string(r.last);
    setHeader("Range", v);
}

void Request::setTimeout(const timeval &tv) {
    // Kept on the response because Response::listen() arms the timer from it; a value set after
    // listen() has no effect on a timer already running.
    if (response_) response_->timeout = tv;
}

void Request::setTTFBTimeout(const timeval &tv) {
    if (response_) response_->ttfbTimeout = tv;
}

int Request::writeFirstLine(evbuffer *out) {
    // Calling again once the line is out is harmless and returns 0; a state between 0 and 11 is
    // refused.
    if (state != 0) return state >= 11 ? 0 : -1;
    std::string target = path;
    if (!query.empty()) target += "?" + query;
    // These two methods address no resource, so path becomes "*" for good and the query is left
    // out of the line.
    if (method == kMSearch || method == kNotify) target = path = "*";
    // Comes last so that the full URL overrides any target chosen above.
    if (stream && stream->absoluteForm) target = url;
    const char *m = strHttpMethod(method);
    evbuffer_add_printf(out, "%s %s HTTP/%d.%d\r\n", m ? m : "GET", target.c_str(), major, minor);
    if (logger::canLog("http"))
        logger::debug("[HTTP][%s][%d] >> %s %s %s", className(), static_cast<int>(id()), m ? m : "",
                      redact(target).c_str(),
                      (std::string("HTTP/") + std::to_string(major) + "." + std::to_string(minor)).c_str());
    state = 11;
    return 0;
}

int Request::writeHeaders(evbuffer *out) {
    // State 11 means the first line is written and the headers are not. This is the last moment to
    // change them: Host is filled in unless the caller gave one, then the authorization callback
    // runs, so it sees the final Host and can add its own header.
    if (state == 11) {
        if (!header("Host")) setHeader("Host", host);
        if (authorization) authorization(this);
    }
    return IEntity::writeHeaders(out);
}

int Request::parseFirstLine(const char *line, size_t length) {
    std::string l(line, length);
    while (!l.empty() && l.back() == ' ') l.pop_back();
    // The shortest line accepted is "GET / HTTP/1.1", which is exactly 14 characters. Trailing
    // spaces are removed before counting.
    if (l.size() < 14) {
        error(3, "error first line len");
        return -1;
    }
    const size_t sp = l.find(' ');
    if (sp == std::string::npos) {
        error(3, "error http method");
        return -1;
    }
    const std::string token = l.substr(0, sp);
    const std::string rest = l.substr(sp + 1);
    // The version is split off at the last space, so a target holding spaces stays whole: "GET /a
    // b HTTP/1.1" gives "/a b". A position of 0 means the target is empty.
    const size_t vs = rest.rfind(' ');
    if (vs == std::string::npos || vs == 0) {
        error(3, "error http version");
        return -1;
    }
    const std::string target = rest.substr(0, vs);
    const std::string version = rest.substr(vs + 1);
    method = kUnknown;
    static constexpr struct {
        int code;
        const char *text;
    } kOrder[] = {{kGet, "GET"},       {kPut, "PUT"},         {kPost, "POST"},
                  {kHead, "HEAD"},     {kPatch, "PATCH"},     {kTrace, "TRACE"},
                  {kDelete, "DELETE"}, {kOptions, "OPTIONS"}, {kConnect, "CONNECT"}};
    for (const auto &m : kOrder) {
        if (strncmp(m.text, token.c_str(), token.size()) == 0) {
            method = m.code;
            break;
        }
    }
    // An unknown method is logged but not refused here; parsing goes on with kUnknown, and
    // onHeadersEnd() then gives the request no body.
    if (method == kUnknown && logger::canLog("http"))
        logger::debug("[HTTP]bad method %s on request %p with %s", token.c_str(), static_cast<void *>(this),
                      redact(target).c_str());
    if (!parseVersion(version, &major, &minor) || major > 2) {
        if (logger::canLog("http"))
            logger::debug("[HTTP]bad version %s on message %p", version.c_str(), static_cast<void *>(this));
        error(3, "unsupport http version");
        return -1;
    }
    path = target;
    // Recorded on the stream because onParsed() must know that path holds a complete URL and needs
    // no Host header in front.
    if (stream && (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0))
        stream->absoluteForm = 1;
    // CONNECT is in the table so that it can be recognised and refused with its own message.
    if (method == kConnect) {
        error(3, "method can not be connect");
        return -1;
    }
    return 0;
}

void Request::onHeader(const std::string &name, const std::string &value) {
    if (name != "Range") return;
    // Starts afresh, so a repeated header replaces the earlier ranges instead of adding to them.
    ranges.clear();
    const auto items = split(value, ", ");
    for (size_t i = 0; i < items.size(); ++i) {
        Range r;
        // The unit stands before the first item alone: "bytes=0-99, 200-299" gives {0, 99} and
        // {200, 299}. One converted number is enough, so "bytes=500-" leaves last at 0, the open
        // end.
        const char *fmt = i == 0 ? "bytes=%zu-%zu" : "%zu-%zu";
        if (sscanf(items[i].c_str(), fmt, &r.first, &r.last) >= 1) ranges.push_back(r);
    }
    if (!ranges.empty()) rng = ranges.front();
}

// Decides whether a body follows. For POST, PUT and PATCH the length rules apply; for other
// methods the body is taken as empty whatever the headers say.
int Request::onHeadersEnd() {
    if (method == kPost || method == kPut || method == kPatch) {
        if (incoming()) bodyLimit_ = limits().maxBody;
        const std::string *ct = header("Content-Type");
        const bool threshold = ct && (*ct == "application/x-www-form-urlencoded" || *ct == "text/xml" ||
                                      *ct == "application/json" || *ct == "multipart/form-data");
        int code;
        const char *text;
        // A body read whole before its route runs is held to the limit at once; any other is
        // checked once the route, which may stream it, has been dispatched.
        if (!bodyLengthRules(threshold ? bodyLimit_ : kOpenLength, &code, &text)) {
            error(code, text);
            return -1;
        }
        // onParsed() decodes a form from the buffered body, which therefore has to be complete by
        // then; the listed types wait for the declared length, while 0 sets no such wait.
        parseThreshold = threshold ? contentLength : 0;
        if (logger::canLog("http"))
            logger::debug("[HTTP]ndelivered_:%d nparsed_:%d", static_cast<int>(delivered),
                          static_cast<int>(parseThreshold));
    } else {
        transferType = kByLength;
        contentLength = 0;
    }
    return 0;
}

// Splits url into its parts, for an outgoing request from execute() and for an incoming one from
// onParsed(). It is not all or nothing: an over-long query returns -1 after scheme, host, port,
// path and addr have changed, with query and params still holding their old values.
int Request::resolve() {
    // The nonconformant flag lets through characters that a strict URI parse would reject.
    evhttp_uri *uri = evhttp_uri_parse_with_flags(url.c_str(), EVHTTP_URI_NONCONFORMANT);
    if (!uri) {
        logger::warn("[HTTP]url parse to uri fail:%s", redact(url).c_str());
        return -1;
    }
    const char *sc = evhttp_uri_get_scheme(uri);
    const char *h = evhttp_uri_get_host(uri);
    if (!sc || !h || !*h) {
        evhttp_uri_free(uri);
        return -1;
    }
    if (strcmp(sc, "http") != 0 && strcmp(sc, "https") != 0) {
        logger::warn("[HTTP]scheme error:%s url:%s", sc, redact(url).c_str());
        evhttp_uri_free(uri);
        return -1;
    }
    scheme = sc;
    host = h;
    const int p = evhttp_uri_get_port(uri);
    // libevent reports a missing port as -1, so the scheme's default is used.
    port = p > 0 ? p : (scheme == "https" ? 443 : 80);
    const char *pa = evhttp_uri_get_path(uri);
    // An empty path becomes "/"; the substr(1) further down depends on at least one character.
    path = (pa && *pa) ? pa : "/";
    const char *q = evhttp_uri_get_query(uri);
    // Copied before the free, because q points into uri.
    const std::string qs = q ? q : "";
    evhttp_uri_free(uri);

    // Zeroed first, so that a host which is a name leaves the address family at 0; a literal
    // address fills in family and port and needs no lookup.
    memset(&addr, 0, sizeof addr);
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (inet_pton(AF_INET6, bare.c_str(), &addr.v6.sin6_addr) == 1) {
        addr.v6.sin6_family = AF_INET6;
        addr.v6.sin6_port = htons(static_cast<uint16_t>(port));
    } else if (inet_pton(AF_INET, bare.c_str(), &addr.v4.sin_addr) == 1) {
        addr.v4.sin_family = AF_INET;
        addr.v4.sin_port = htons(static_cast<uint16_t>(port));
    }

    bool relay = false;
    const bool relayHost =
        isIpLiteral(bare) || (host.size() >= 6 && host.compare(host.size() - 5, 5, ".kelo") == 0);
    // A server reached by bare address or by a ".kelo" name takes the real host from the first
    // path segment. With path "/cdn.test/v/a" the host becomes "cdn.test", the path "/v/a", and
    // url is rebuilt to match. A bare "/" gives the host "default". A segment without a dot is an
    // ordinary path and changes nothing.
    if (incoming() && stream && !stream->absoluteForm && relayHost) {
        const std::string rest = path.substr(1);
        if (rest.empty()) {
            host = "default";
            relay = true;
        } else {
            const size_t slash = rest.find('/');
            const std::string seg = rest.substr(0, slash);
            if (seg.find('.') != std::string::npos) {
                host = seg;
                path = slash == std::string::npos ? "/" : rest.substr(slash);
                url = scheme + "://" + host + path + (qs.empty() ? "" : "?" + qs);
                relay = true;
            }
        }
    }
    // From here host is ready for the Host header, port included, so an https URL gives "h:443". A
    // relayed host gets no port, since the one parsed belongs to the address the client connected
    // to.
    if (!relay && port != 80) host += ":" + std::to_string(port);
    if (qs.size() >= 4096) return -1;
    query = qs;
    // Parameters of an earlier resolve() must not survive; form parameters are added after this
    // call for the same reason.
    params.clear();
    decodeQuery(query, &params);
    return 0;
}

// Ends both halves of a request that could not start. The errors are recorded before completion
// because Response::onComplete() would otherwise see status 0 without a code and report error 9.
// The stream is then unbound from both and told to delete itself.
void Request::failAtOnce(int code, const char *text) {
    error(code, text);
    response_->error(code, text);
    end();
    response_->onComplete();
    IStream *s = stream ? stream : response_->stream;
    if (s) {
        s->unbind(this);
        s->unbind(response_);
        stream = nullptr;
        response_->stream = nullptr;
        s->selfDelete();
    }
}

// Resolves, connects and sends; 0 means the request is under way. An unknown method or a missing
// stream returns 1 without any event, so the caller must check the result. A bad URL or a failed
// connection goes through failAtOnce(), which also raises the events.
int Request::execute() {
    if (method == kUnknown) {
        logger::warn("unknown request method!");
        return 1;
    }
    if (!stream) {
        logger::warn("Http request can't run without stream!");
        return 1;
    }
    if (url.empty() || resolve() != 0) {
        failAtOnce(7, "invalid url");
        return 1;
    }
    stream->start();
    if (stream->connect(this) != 0) {
        failAtOnce(13, "connection closed");
        return 1;
    }
    startTime = time::currentMilliSecond();
    flushHead();
    // A POST or PUT stays open while body is still owed, for instance with 40 of 100 declared
    // bytes written, or with chunked transfer, whose length is unknown; the caller then writes the
    // rest and calls end(). Anything else is ended at once.
    const bool open =
        (method == kPost || method == kPut) && (transferType == kChunked || written < contentLength);
    if (!open) end();
    return 0;
}

int Request::get() {
    method = kGet;
    return execute();
}

int Request::post() {
    method = kPost;
    return execute();
}

int Request::listen() {
    const int rc = IEntity::listen();
    // For an outgoing request the three time-out events of the response all lead to retry(), which
    // decides between a new attempt and giving up.
    if (!incoming() && response_) {
        auto retryOn = [this](Response *) { retry(); };
        response_->on("timeout", retryOn);
        response_->on("ttfb_timeout", retryOn);
        response_->on("rw_timeout", retryOn);
    }
    return rc;
}

void Request::copyEventsTo(Request *other) {
    // Observable keeps its handlers private; subclasses copy them through these.
    other->copyHandlersFrom(this);
    other->response_->copyHandlersFrom(response_);
}

// Replaces a timed-out request by a new one on a fresh stream. The subscriptions move to the new
// request, so its result reaches the same handlers, and the old pair stays linked behind it
// through previous.
void Request::retry() {
    Response *resp = response_;
    // The response recorded its time-out without an "error" event, so the code is copied here for
    // whoever asks the request.
    recordError(resp->errorCode(), resp->errorMessage());
    ++attempt;
    IStream *s = stream ? stream : resp->stream;
    // attempts counts all sends. With 3, the first request goes on to a copy with 2, that one to a
    // copy with 1, and the last finds 1 < 2 and gives up; the default of 1 means no retry. A
    // response that had begun with a status other than 200 or 206 is not repeated, while status 0,
    // no answer yet, is.
    const bool giveUp = attempts < attempt || !ranges.empty() ||
                        (resp->status != 0 && resp->status != 200 && resp->status != 206);
    if (giveUp) {
        trigger("timeout");
    } else {
        Request *n = Request::with(transport);
        n->url = url;
        n->flags = flags;
        n->transferType = transferType;
        n->method = method;
        n->attempts = static_cast<uint8_t>(attempts - 1);
        n->authorization = authorization;
        // Both limits double with each retry, so 5 seconds become 10 and then 20.
        n->response_->timeout = resp->timeout * 2.0;
        n->response_->ttfbTimeout = resp->ttfbTimeout * 2.0;
        for (const auto &kv : headers)
            if (strcasecmp(kv.first.c_str(), "host") != 0) n->setHeader(kv.first, kv.second);
        copyEventsTo(n);
        // Done after copying and before the old stream is finished, so that subscribers do not
        // hear the old pair end while the new one is running.
        offAll();
        resp->offAll();
        Range r = rng;
        if (flags & kResume) {
            // Continues after what has arrived, both handed on and still buffered: a start of 1000
            // with 3000 delivered and 500 in the body asks for 4500 onwards. The buffered bytes
            // stay in the old response.
            r.first = rng.first + static_cast<size_t>(resp->delivered) + resp->bodyLength();
        } else {
            // Without resuming, the same range is fetched again from its start, so the buffered
            // part would appear twice.
            evbuffer_drain(resp->body, resp->bodyLength());
        }
        n->range(r, false);
        n->rng = r;
        // Linked before execute(), so that a cancel() on this request already reaches the new one.
        n->previous = this;
        next = n;
        if (n->execute() != 0) {
            // The failed retry completed on its own; it stays linked for deletion with the chain.
        }
    }
    if (s) s->finish();
}

// Sends a follow-up request to the Location target. 0 means it has taken over and the current
// response ends silently; on -1 Response::onComplete() goes on with the current one.
int Request::redirect() {
    Response *resp = response_;
    const std::string *loc = resp->header("Location");
    if (!loc || loc->empty()) return -1;
    int hops = 0;
    // Retries share the previous links, so they count as hops too. A request with ten predecessors
    // is not redirected again.
    for (Request *p = previous; p; p = p->previous) ++hops;
    if (hops >= kMaxRedirects) {
        resp->error(7, "too many redirects");
        return -1;
    }
    const std::string target = resolveLocation(url, *loc);
    const std::string newScheme = schemeOf(target);
    // An encrypted request must not continue in the clear, nor over any other scheme.
    if (schemeOf(url) == "https" && newScheme != "https") {
        resp->error(7, "redirect from https to " + newScheme + " refused");
        return -1;
    }
    const bool sameHost = authorityOf(target) == authorityOf(url);
    Request *n = Request::with(resp->transport);
    n->url = target;
    for (const auto &kv : headers) {
        const char *k = kv.first.c_str();
        // Host follows from the new URL, no body is copied that Content-Length could describe, and
        // Accept and Connection keep the values from init().
        if (strcasecmp(k, "host") == 0 || strcasecmp(k, "content-length") == 0 ||
            strcasecmp(k, "accept") == 0 || strcasecmp(k, "connection") == 0)
            continue;
        if (!sameHost && credential(kv.first)) continue;
        n->setHeader(kv.first, kv.second);
    }
    // Sets a Range header even if the first request had none; an untouched rng gives "bytes=0-".
    n->range(rng, false);
    n->flags = flags;
    n->attempts = attempts;
    n->response_->timeout = resp->timeout;
    n->response_->ttfbTimeout = resp->ttfbTimeout;
    n->transferType = transferType;
    n->method = method;
    // The callback could add credentials for the old host, so it is held to the same condition as
    // the credential headers.
    if (sameHost) n->authorization = authorization;
    copyEventsTo(n);
    offAll();
    resp->offAll();
    n->previous = this;
    // Raised on the new request before it is sent, so a handler can still change it.
    n->trigger("redirect");
    if (n->execute() != 0) {
        // It told the subscribers of its failure; nothing holds it any more.
        n->previous = nullptr;
        n->offAll();
        n->response_->offAll();
        // Marks it as going, and the deletion is deferred because its own calls have only just
        // returned.
        n->deleting = true;
        defer::del(n);
        return -1;
    }
    next = n;
    return 0;
}

void Request::onParsed() {
    if (parsed) return;
    if (incoming()) {
        if (stream && stream->absoluteForm) {
            url = path;
        } else {
            const std::string *h = header("Host");
            // The URL of an origin-form request can be built just from Host, so without it the
            // request ends in error 10. Setting parsed keeps a second call from starting over, and
            // the base class step is skipped.
            if (!h) {
                error(10, "Bad request");
                parsed = true;
                return;
            }
            url = "http://" + *h + path;
        }
        resolve();
        // Has to follow resolve(), which clears params; the form's fields are merged over those of
        // the query.
        const std::string *ct = header("Content-Type");
        if (ct && *ct == "application/x-www-form-urlencoded" && contentLength >= 1)
            decodeQuery(bodyText(), &params);
    }
    IEntity::onParsed();
}

void Request::onComplete() {
    if (finished) return;
    // Set before anything else, so that a call coming back from unlisten() or from a handler
    // returns at once.
    finished = true;
    unlisten();
    stream = nullptr;
    trigger("complete");
}

bool Request::cancel() {
    // After a retry or redirect the live request is the last of the chain, so the call is passed
    // along to it.
    if (next) return next->cancel();
    bool found = false;
    logger::debug("[HTTP]request:%p cancel", static_cast<void *>(this));
    offAll();
    IStream *s = stream ? stream : (response_ ? response_->stream : nullptr);
    // True means there was something to cancel. A request already at error 2 counts as found, but
    // its stream is not finished a second time.
    if (stream || errorCode() == 2) found = true;
    if (s && errorCode() != 2) {
        s->finish();
        found = true;
    }
    return found;
}

// ---------------------------------------------------------------- response

Response::~Response() {
    Response::destroy();
}

int Response::init() {
    kind = 1;
    base = kEngine;
    return 0;
}

// Clearing the pointers lets listen(), unlisten(), onComplete() and destroy() all call this
// without freeing a timer twice.
void Response::freeTimers() {
    if (timer_) event_free(timer_);
    if (ttfbTimer_) event_free(ttfbTimer_);
    timer_ = nullptr;
    ttfbTimer_ = nullptr;
}

// Also frees the other answers of a request that received several. The request points at the
// newest one, and the earlier ones are reached through previous, with each link cut on both sides
// before the delete.
int Response::destroy() {
    freeTimers();
    if (stream) {
        IStream *s = stream;
        s->unbind(this);
        if (request_) s->unbind(request_);
        stream = nullptr;
        s->selfDelete();
    }
    if (next) {
        Response *n = next;
        next = nullptr;
        n->previous = nullptr;
        delete n;
    }
    if (previous) {
        Response *p = previous;
        previous = nullptr;
        p->next = nullptr;
        delete p;
    }
    return 0;
}

void Response::error(int code, const std::string &message) {
    const std::string u = request_ ? redact(request_->url) : std::string();
    // The first error is kept as the cause; later ones go to the debug log.
    if (!errorRaised_) {
        errorRaised_ = true;
        P2P_LOG_LIMITED(warn, "[HTTP]Http Response Error: %s %s %s %s", strHttpError(code), message.c_str(),
                        u.c_str(), transport);
        if (code == 14 || code == 15) {
            // Recorded without the "error" event: the retry handler decides.
            recordError(code, message);
            return;
        }
        Observable::error(code, message);
        return;
    }
    if (logger::canLog("http"))
        logger::debug("[HTTP]%p-%u response Error: %s %s %s", static_cast<void *>(this), id(),
                      strHttpError(code), message.c_str(), u.c_str());
}

// Written in two steps so that it can be resumed. With no status yet it returns -1 in state 10,
// the version already in the buffer, and the next call continues with the status without repeating
// the version.
int Response::writeFirstLine(evbuffer *out) {
    if (state == 0) {
        evbuffer_add_printf(out, "HTTP/%d.%d ", major, minor);
        state = 10;
    }
    if (state == 10) {
        if (status < 1) return -1;
        const char *phrase = strHttpStatus(status);
        evbuffer_add_printf(out, "%d %s\r\n", status, phrase ? phrase : "Unknown");
        if (status != 200 && logger::canLog("http"))
            logger::debug("[HTTP][%s][%d] >> HTTP/%d.%d %d %s", className(), static_cast<int>(id()), major,
                          minor, status, phrase ? phrase : "Unknown");
        state = 11;
    }
    return 0;
}

int Response::parseFirstLine(const char *line, size_t length) {
    const std::string l(line, length);
    const size_t sp = l.find(' ');
    const std::string version = l.substr(0, sp);
    if (!parseVersion(version, &major, &minor) || major >= 3) {
        if (logger::canLog("http"))
            logger::debug("[HTTP]bad version %s on message %p", version.c_str(), static_cast<void *>(this));
        error(3, "unsupport http version");
        return -1;
    }
    if (sp == std::string::npos) {
        error(3, "invalid response first line");
        return -1;
    }
    const size_t s2 = l.find(' ', sp + 1);
    // "HTTP/1.1 404 Not Found" gives the code "404" and the reason "Not Found". The reason may be
    // missing, but the code must be exactly three digits, so atoi() below cannot fail.
    const std::string code = l.substr(sp + 1, s2 == std::string::npos ? std::string::npos : s2 - sp - 1);
    if (code.size() != 3 || !isdigit(static_cast<unsigned char>(code[0])) ||
        !isdigit(static_cast<unsigned char>(code[1])) || !isdigit(static_cast<unsigned char>(code[2]))) {
        error(3, "invalid response first line");
        return -1;
    }
    status = atoi(code.c_str());
    reason = s2 == std::string::npos ? std::string() : l.substr(s2 + 1);
    return 0;
}

void Response::onHeader(const std::string &name, const std::string &value) {
    if (name != "Content-Range") return;
    long long f, la, t;  // 64-bit on every CPU, as the fields are
    if (sscanf(value.c_str(), "bytes %lld-%lld/%lld", &f, &la, &t) == 3) {
        first = f;
        last = la;
        total = t;
    }
}

int Response::onHeadersEnd() {
    int code;
    const char *text;
    if (!bodyLengthRules(kMaxResponseBody, &code, &text)) {
        error(code, text);
        // A too large body stops the reading; an empty length reads as none.
        if (code != 3) return -1;
    }
    // There is no closing of a connection to wait for over UDP, so an open length is turned into
    // an empty body.
    if (transport && strcmp(transport, "udp") == 0) {
        transferType = kByLength;
        if (contentLength == kOpenLength) contentLength = 0;
    }
    // These answers carry no body even if Content-Length names one, and the reader would wait for
    // bytes that do not come. The check stands last because it overrides the length rules above.
    const bool head = request_ && request_->method == kHead;
    if (head || status == 304 || status == 204 || (status >= 100 && status < 200)) {
        transferType = kByLength;
        contentLength = 0;
    }
    return 0;
}

void Response::onTimer(int, short, void *arg) {
    auto *r = static_cast<Response *>(arg);
    // The code is recorded before the event, because retry(), called by the event, copies it from
    // the response.
    r->error(14, "http request timeout, may resume!");
    r->trigger("timeout");
}

void Response::onTTFBTimer(int, short, void *arg) {
    auto *r = static_cast<Response *>(arg);
    r->error(15, "http request ttfb timeout, may resume!");
    r->trigger("ttfb_timeout");
}

int Response::listen() {
    const int rc = IEntity::listen();
    if (incoming()) {
        if (!base) {
            logger::error("base must no nullptr");
            return rc;
        }
        // Listening again starts the timers anew instead of leaking the old ones.
        freeTimers();
        // A zero time means no limit. The timer fires once and counts from this call, not from the
        // last data received.
        if (timeout.tv_sec > 0 || timeout.tv_usec > 0) {
            timer_ = evtimer_new(base, &Response::onTimer, this);
            evtimer_add(timer_, &timeout);
        }
        if (ttfbTimeout.tv_sec > 0 || ttfbTimeout.tv_usec > 0) {
            ttfbTimer_ = evtimer_new(base, &Response::onTTFBTimer, this);
            evtimer_add(ttfbTimer_, &ttfbTimeout);
        }
    }
    return rc;
}

int Response::unlisten() {
    freeTimers();
    return IEntity::unlisten();
}

// The answer has begun, so the first-byte limit is met; the limit on the whole response keeps
// running.
void Response::onBegin() {
    if (ttfbTimer_) {
        event_free(ttfbTimer_);
        ttfbTimer_ = nullptr;
    }
}

// Gives the verdict: a redirect is followed, otherwise "success" or "failure" may be raised, then
// "complete". Other statuses without an error, such as 304, end with "complete" alone.
void Response::onComplete() {
    if (finished) return;
    finished = true;
    freeTimers();
    // In several-responses mode the empty response left open when the window closes only marks the end.
    const bool trailing = previous && stream && stream->severalResponses;
    if (errorCode() == 0 && status == 0 && !trailing)
        error(9, "there is a firewall, can not send http request");
    Request *req = request_;
    bool normal = false;
    const bool redirectStatus = status == 301 || status == 302 || status == 303 || status == 307;
    if (errorCode() == 0 && req && redirectStatus && (req->flags & Request::kFollow)) {
        // On 0 the new request holds the subscriptions and will report, so this one ends without
        // events.
        if (req->redirect() == 0) {
            req->elapsed = time::currentMilliSecond() - req->startTime;
            unlisten();
            stream = nullptr;
            return;
        }
    } else if (errorCode() == 0 &&
               (status == 200 || status == 201 || status == 204 || status == 206 || redirectStatus)) {
        const std::string *ce = header("Content-Encoding");
        // The body is not decoded here, so an encoded one is reported as an error rather than
        // passed on as plain content.
        if (ce && !ce->empty() && *ce != "identity") {
            error(12, "uncompress fail");
        } else {
            logger::info("[HTTP]Http Reuqest %s success %d", req ? redact(req->url).c_str() : "", status);
            trigger("success");
            normal = true;
        }
    } else if (errorCode() == 0 && status >= 400 && status <= 599) {
        logger::info("[HTTP]Http Reuqest %s failure %d", req ? redact(req->url).c_str() : "", status);
        trigger("failure");
        normal = true;
    } else if (errorCode() == 0) {
        normal = true;
    }
    if (req) req->elapsed = time::currentMilliSecond() - req->startTime;
    // Taken before unlisten(), since the code below still needs the stream.
    IStream *s = stream;
    unlisten();
    // The successor gets copies of the handlers and becomes the request's current response,
    // provided the stream is alive and still reading. It is listening before "complete" is raised
    // for this answer.
    if (s && s->severalResponses && req && req->response_ == this && !s->dead() &&
        !(s->flags & IStream::kReadComplete)) {
        // The next datagram is another answer to the same request.
        auto *n = named(new Response, "Response");
        n->copyHandlersFrom(this);
        n->request_ = req;
        n->previous = this;
        next = n;
        req->response_ = n;
        s->bind(n);
        n->listen();
    }
    if (previous || errorCode() != 0 || normal) {
        trigger("complete");
        // On the client side the request's "complete" is raised from here, once for each answer if
        // there are several.
        if (req && req->incoming() == false) req->trigger("complete");
    }
    stream = nullptr;
    (void)s;
}

bool Response::cancel() {
    logger::debug("[HTTP]response:%p cancel", static_cast<void *>(this));
    offAll();
    // Handlers are already removed, so finishing the stream raises nothing to this response's
    // subscribers. The result is true if it was still running or had already ended with error 2.
    if (stream && errorCode() != 2) {
        stream->finish();
        return true;
    }
    return errorCode() == 2;
}

}  // namespace http
}  // namespace p2p
