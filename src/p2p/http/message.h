// HTTP/1.x messages of the P2P library: the entity shared by requests and
// responses, their wire reader and writer, and the client side of a request
// (URL resolution, time-outs and retry, redirects, the verdict).
#ifndef P2P_HTTP_MESSAGE_H_
#define P2P_HTTP_MESSAGE_H_

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/object.h"

struct evbuffer;
struct event;
struct event_base;

namespace p2p {
namespace http {

class IStream;
class Request;
class Response;

enum Method : int {
    kUnknown = 0,
    kGet = 1,
    kPost = 2,
    kHead = 4,
    kPut = 8,
    kDelete = 16,
    kOptions = 32,
    kTrace = 64,
    kConnect = 128,
    kPatch = 256,
    kMSearch = 512,
    kNotify = 1024,
};

enum TransferType : int { kByLength = 0, kChunked = 1, kUntilClose = 2 };

// Bounds on what a peer may make the reader hold.
constexpr size_t kMaxLine = 8192;
constexpr int kMaxHeaders = 100;
constexpr int64_t kMaxResponseBody = int64_t(1) << 40;
constexpr int kMaxRedirects = 10;
constexpr int64_t kOpenLength = std::numeric_limits<int64_t>::max();

const char *strHttpMethod(int method);
const char *strHttpStatus(int status);
const char *strHttpError(int code);

struct Range {
    size_t first = 0;
    size_t last = 0;  // 0: open end
};

// The answer to a request that could not be read, by the reader's error code: a body past the
// limit 413, a transfer coding this server does not know 501, anything else 400.
inline int refusalStatus(int code) {
    return code == 6 ? 413 : code == 11 ? 501 : 400;
}

// Case-insensitive, shorter prefix first.
struct HeaderLess {
    bool operator()(const std::string &a, const std::string &b) const;
    static bool same(const std::string &a, const std::string &b) {
        return !HeaderLess()(a, b) && !HeaderLess()(b, a);
    }
};
using Headers = std::map<std::string, std::string, HeaderLess>;
using Params = std::map<std::string, std::string>;

// The text of a line or header safe for the log: credentials masked.
std::string redact(const std::string &line);

class IEntity : public Observable {
  public:
    ~IEntity() override;
    int init() override;
    int destroy() override;

    virtual void setHeader(const std::string &name, const std::string &value);
    virtual void setHeaders(const Headers &map);
    virtual void clearHeaders();
    virtual int setBody(evbuffer *buffer);
    virtual int setBody(const std::string &text);
    virtual int setBody(const uint8_t *data, size_t len);
    virtual int write(evbuffer *piece);
    virtual int flushHead();
    virtual int setTransferType(int type);
    virtual int end();
    virtual int writeHead(evbuffer *out);

    virtual int writeFirstLine(evbuffer *out) = 0;
    virtual int writeHeaders(evbuffer *out);
    virtual void applyTransferType();
    virtual int writeBody(evbuffer *out);
    virtual int listen();
    virtual int unlisten();
    virtual int setWaterMark(size_t low, size_t high);
    virtual int parseFirstLine(const char *line, size_t length) = 0;
    virtual int parseHeaderLine();
    virtual void onHeader(const std::string &name, const std::string &value) {
        (void)name;
        (void)value;
    }
    virtual int onHeadersEnd() = 0;
    virtual void onBegin() {}
    virtual void onParsed();
    virtual void onComplete() = 0;
    virtual bool cancel() = 0;

    int write(const uint8_t *data, size_t len);
    // The reader: 1 keep reading, 0 complete, -1 failed (and completed).
    int read(evbuffer *in);

    const std::string *header(const std::string &name) const;
    size_t bodyLength() const;
    std::string bodyText() const;
    bool incoming() const { return role == 0; }
    // The body this entity may read; a route that streams its body lifts it.
    void setBodyLimit(int64_t limit) { bodyLimit_ = limit; }
    int64_t bodyLimit() const { return bodyLimit_; }

    int kind = 0;
    int role = 0;
    const char *transport = "";
    int state = 0;
    int64_t parseThreshold = 0;
    bool parsed = false;
    bool finished = false;
    int major = 1;
    int minor = 1;
    Headers headers;
    evbuffer *body = nullptr;
    std::string chunkExt;
    int64_t contentLength = 0;
    int64_t chunkLeft = 0;
    int64_t written = 0;
    int transferType = kByLength;
    int64_t delivered = 0;
    IStream *stream = nullptr;
    std::string peerName = "localhost";

  protected:
    IEntity() { initialised(IEntity::init(), "IEntity"); }
    const char *className() const { return kind == 0 ? "Request" : "Response"; }
    // Failure of the reader: error 3, completed, -1.
    int fail(int code, const char *text);
    // Body-length rules at the end of the headers; false on a malformed length.
    bool bodyLengthRules(int64_t limit, int *code, const char **text);
    int lengthStep(evbuffer *in);
    // A declared length past the limit, once the route had its say.
    bool overLimit() const { return transferType == kByLength && contentLength > bodyLimit_; }
    int chunkStep(evbuffer *in);
    void deliver(size_t before);
    void logLine(const char *dir, const std::string &line);

    std::string pending_;
    int headerCount_ = 0;
    int64_t bodyLimit_ = kMaxResponseBody;
    int64_t chunkedTotal_ = 0;
    int trailerLines_ = 0;
};

class Request : public IEntity {
  public:
    using Auth = function<void(Request *)>;

    // A client request and its response on a fresh stream of that transport.
    static Request *with(const char *transport);
    // A bare pair (server side: the transport attaches it).
    static Request *create();
    ~Request() override;
    int init() override;
    int destroy() override;

    Request *on(const char *name, function<void(Request *)> handler) {
        return subscribe(name, std::move(handler));
    }

    int writeFirstLine(evbuffer *out) override;
    int writeHeaders(evbuffer *out) override;
    int listen() override;
    int parseFirstLine(const char *line, size_t length) override;
    void onHeader(const std::string &name, const std::string &value) override;
    int onHeadersEnd() override;
    void onParsed() override;
    void onComplete() override;
    bool cancel() override;
    void error(int code, const std::string &message) override;

    void range(const Range &r, bool keep);
    void setTimeout(const timeval &tv);
    void setTTFBTimeout(const timeval &tv);
    int get();
    int post();
    int execute();
    // 0 when the URL resolves into scheme, host, port, path, query.
    int resolve();

    Response *response() const { return response_; }
    // Copies the event subscriptions of this pair onto another.
    void copyEventsTo(Request *other);

    event_base *base = nullptr;
    // kResume: resume with a Range after a time-out; kFollow: follow redirects (set by with()).
    int flags = 0;
    static constexpr int kResume = 2;
    static constexpr int kFollow = 4;
    int method = kGet;
    std::string url;
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } addr{};
    std::string scheme;
    std::string host;
    int port = 80;
    std::string path = "/";
    std::string query;
    Params params;
    Range rng;
    std::vector<Range> ranges;
    uint8_t attempt = 1;
    uint8_t attempts = 1;
    uint64_t startTime = 0;
    uint64_t elapsed = 0;
    Auth authorization;
    Request *previous = nullptr;
    Request *next = nullptr;
    // The caller deletes a kept request itself; the stream leaves it alone.
    bool keep = false;
    bool deleting = false;

  private:
    friend class Response;
    Request() { initialised(Request::init(), "Request"); }
    void retry();
    int redirect();
    void failAtOnce(int code, const char *text);

    Response *response_ = nullptr;
};

class Response : public IEntity {
  public:
    ~Response() override;
    int init() override;
    int destroy() override;

    Response *on(const char *name, function<void(Response *)> handler) {
        return subscribe(name, std::move(handler));
    }

    int writeFirstLine(evbuffer *out) override;
    int listen() override;
    int unlisten() override;
    int parseFirstLine(const char *line, size_t length) override;
    void onHeader(const std::string &name, const std::string &value) override;
    int onHeadersEnd() override;
    void onBegin() override;
    void onComplete() override;
    bool cancel() override;
    void error(int code, const std::string &message) override;

    Request *request() const { return request_; }

    event_base *base = nullptr;
    int status = 0;
    std::string reason;
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
    timeval timeout{0, 0};
    timeval ttfbTimeout{0, 0};
    Response *previous = nullptr;
    Response *next = nullptr;

  private:
    friend class Request;
    Response() { initialised(Response::init(), "Response"); }
    static void onTimer(int fd, short what, void *arg);
    static void onTTFBTimer(int fd, short what, void *arg);
    void freeTimers();

    Request *request_ = nullptr;
    event *timer_ = nullptr;
    event *ttfbTimer_ = nullptr;
    bool errorRaised_ = false;
};

}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_MESSAGE_H_
