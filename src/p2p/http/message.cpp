// Entities, their wire writer and their reader.
#include "http/message.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "core/utils.h"
#include "http/stream.h"

namespace p2p {
namespace http {

namespace {

struct Code {
    int code;
    const char *text;
};

constexpr Code kMethods[] = {
    {kGet, "GET"},       {kPost, "POST"},        {kHead, "HEAD"},     {kPut, "PUT"},
    {kDelete, "DELETE"}, {kOptions, "OPTIONS"},  {kTrace, "TRACE"},   {kConnect, "CONNECT"},
    {kPatch, "PATCH"},   {kMSearch, "M-SEARCH"}, {kNotify, "NOTIFY"},
};

constexpr Code kStatuses[] = {
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {413, "Payload Too Large"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

// Indexed by error code, so the position is the meaning: 3 is an invalid header, 6 a body too
// large, 11 an unknown coding. An entry put in between would shift those after it.
constexpr const char *kErrors[] = {
    "None",
    "Read or Write Timeout reached!",
    "EOF reached!",
    "Error while reading header, or invalid header!",
    "Error encountered while reading or writing!",
    "Request was canceled!",
    "Body is greater then max body size!",
    "Invalid URL!",
    "Alloc memory failed!",
    "No network!",
    "Alert: wrong wrong wrong when print this line!",
    "Unknow encoding",
    "Decoding fail",
    "Network connection closed",
    "Timeout reached",
    "Time to first byte out",
    "Dns Error",
};

// A line ending in "\n" (with an optional "\r"), taken from the buffer; a
// partial line stays. *tooLong when the buffered part exceeds the bound.
bool takeLine(evbuffer *in, std::string *line, bool *tooLong) {
    *tooLong = false;
    evbuffer_ptr p = evbuffer_search(in, "\n", 1, nullptr);
    // Without a line end the bytes stay for the next read. The bound is tested here as well, or a
    // peer that never ends its line could make the buffer grow without limit.
    if (p.pos < 0) {
        *tooLong = evbuffer_get_length(in) > kMaxLine;
        return false;
    }
    if (static_cast<size_t>(p.pos) > kMaxLine) {
        *tooLong = true;
        return false;
    }
    line->resize(static_cast<size_t>(p.pos));
    evbuffer_remove(in, &(*line)[0], line->size());
    evbuffer_drain(in, 1);
    // Exactly one "\r" is dropped, so lines ending in "\n" alone and in "\r\n" read the same.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

// Unsigned decimal into int64 without wrapping; -1 when it overflows.
int64_t readLength(const std::string &v) {
    // Reading stops at the first character that is no digit: "12abc" gives 12, and "abc" or an
    // empty text gives 0. Request lengths go through strictLength() first, which refuses such
    // values.
    int64_t n = 0;
    for (char c : v) {
        if (!isdigit(static_cast<unsigned char>(c))) break;
        const int d = c - '0';
        // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // further 7 just fits the maximum of 9223372036854775807, while an 8 lowers the quotient
        // to ...579 and returns -1.
        if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return -1;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

const char *strHttpMethod(int method) {
    for (const auto &m : kMethods)
        if (m.code == method) return m.text;
    return nullptr;
}

const char *strHttpStatus(int status) {
    for (const auto &s : kStatuses)
        if (s.code == status) return s.text;
    return nullptr;
}

// A code outside the table gives an empty string, unlike the two functions above, which return
// null for an unknown value.
const char *strHttpError(int code) {
    if (code < 0 || code >= static_cast<int>(sizeof kErrors / sizeof kErrors[0])) return "";
    return kErrors[code];
}

// Orders names without regard to case, so "content-length" and "Content-Length" are one key in the
// map. When one name is the start of the other, the shorter sorts first. The casts matter:
// tolower() is undefined for negative char values.
bool HeaderLess::operator()(const std::string &a, const std::string &b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = tolower(static_cast<unsigned char>(a[i]));
        const int y = tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query key as a server reads it: percent escapes and '+' decoded.
std::string decodedKey(const std::string &key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        // An escape counts when both digits exist and are valid: "%5Ftoken" becomes "_token",
        // while "a%5" and "%zz" stay as they are.
        const int hi = key[i] == '%' && i + 2 < key.size() ? hexValue(key[i + 1]) : -1;
        const int lo = hi >= 0 ? hexValue(key[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += key[i] == '+' ? ' ' : key[i];
        }
    }
    return out;
}

}  // namespace

// Makes a line fit for the log. "GET /x?access_token=abc&y=1" becomes "GET
// /x?access_token=***&y=1", and an Authorization header is replaced whole, in any case of letters.
std::string redact(const std::string &line) {
    static const char kAuth[] = "authorization:";
    if (strncasecmp(line.c_str(), kAuth, sizeof kAuth - 1) == 0) return "Authorization: ***";
    std::string out = line;
    // Query values of keys ending in "_token", however the key is spelt.
    static const std::string kSuffix = "_token";
    for (size_t i = 0; i < out.size();) {
        // The line is walked piece by piece between separators. A space is one of them, so the
        // method in front of a URL is not taken as part of a key.
        size_t end = out.find_first_of("?&; \t\r\n#", i);
        if (end == std::string::npos) end = out.size();
        const size_t eq = out.find('=', i);
        if (eq != std::string::npos && eq < end) {
            const std::string key = decodedKey(out.substr(i, eq - i));
            if (key.size() >= kSuffix.size() &&
                key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
                // Fewer separators end a value than end a piece: a "?" or ";" inside the value is
                // hidden with it instead of leaving the rest readable.
                size_t valueEnd = out.find_first_of("& \r\n#", eq + 1);
                if (valueEnd == std::string::npos) valueEnd = out.size();
                out.replace(eq + 1, valueEnd - eq - 1, "***");
                // The replacement changed the length of the line, so the old end is void; eq + 4
                // is the place just after "=***".
                end = eq + 4;
            }
        }
        i = end + 1;
    }
    return out;
}

// ---------------------------------------------------------------- entity

IEntity::~IEntity() {
    // Named with its class because the derived part is already gone here. An earlier destroy()
    // does no harm, as it left body null.
    IEntity::destroy();
}

// Creates the buffer that setBody() and write() use without a test, so it has to succeed before
// them.
int IEntity::init() {
    body = evbuffer_new();
    return body ? 0 : 1;
}

int IEntity::destroy() {
    if (body) evbuffer_free(body);
    body = nullptr;
    headers.clear();
    return 0;
}

// The pointer leads into the map and holds until that header is set again or removed; null means
// that there is no such header.
const std::string *IEntity::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

size_t IEntity::bodyLength() const {
    return body ? evbuffer_get_length(body) : 0;
}

// Copies the bytes and leaves them in the body, so reading the text does not count as taking it.
std::string IEntity::bodyText() const {
    std::string s(bodyLength(), '\0');
    if (!s.empty()) evbuffer_copyout(body, &s[0], s.size());
    return s;
}

void IEntity::setHeader(const std::string &name, const std::string &value) {
    auto it = headers.find(name);
    if (it != headers.end()) headers.erase(it);
    // Erased and inserted anew rather than assigned, so the spelling of the name is replaced along
    // with the value.
    headers.emplace(name, value);
}

void IEntity::setHeaders(const Headers &map) {
    for (const auto &kv : map) setHeader(kv.first, kv.second);
}

void IEntity::clearHeaders() {
    headers.clear();
}

// Replaces the body and empties the buffer passed in; null or an empty buffer leaves no body. The
// chunk framing is chosen here, so the transfer type has to be set before. written counts the
// content without the framing.
int IEntity::setBody(evbuffer *buffer) {
    evbuffer_drain(body, evbuffer_get_length(body));
    written = 0;
    const size_t n = buffer ? evbuffer_get_length(buffer) : 0;
    if (n == 0) return 0;
    if (transferType == kChunked) {
        const std::string size = conv::toHexString(n) + "\r\n";
        evbuffer_add(body, size.data(), size.size());
        evbuffer_add_buffer(body, buffer);
        evbuffer_add(body, "\r\n", 2);
    } else {
        evbuffer_add_buffer(body, buffer);
    }
    written = static_cast<int64_t>(n);
    return 0;
}

int IEntity::setBody(const std::string &text) {
    return setBody(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

int IEntity::setBody(const uint8_t *data, size_t len) {
    evbuffer *tmp = evbuffer_new();
    evbuffer_add(tmp, data, len);
    const int rc = setBody(tmp);
    evbuffer_free(tmp);
    return rc;
}

int IEntity::write(const uint8_t *data, size_t len) {
    evbuffer *tmp = evbuffer_new();
    evbuffer_add(tmp, data, len);
    const int rc = write(tmp);
    evbuffer_free(tmp);
    return rc;
}

// Sends a piece and empties the buffer it came in. Returns 1 while more may follow, 0 once the
// announced length is reached and -1 when it had been reached before the call.
int IEntity::write(evbuffer *piece) {
    const size_t n = evbuffer_get_length(piece);
    // An empty piece gets no size line: a chunk of size 0 would end the message.
    if (transferType == kChunked && n > 0) {
        std::string size = conv::toHexString(n);
        if (!chunkExt.empty()) {
            size += ";" + chunkExt;
            // An extension belongs to one chunk and is used up with it.
            chunkExt.clear();
        }
        size += "\r\n";
        evbuffer_prepend(piece, size.data(), size.size());
        evbuffer_add(piece, "\r\n", 2);
    }
    // contentLength is settled when the headers are written, so before state 12 there is no bound
    // to test against.
    if (state < 12 || transferType != kByLength) {
        evbuffer_add_buffer(body, piece);
    } else {
        if (written >= contentLength) {
            logger::warn("[HTTP]Entity can not write data any more!");
            return -1;
        }
        evbuffer_add_buffer(body, piece);
    }
    written += static_cast<int64_t>(n);
    flushHead();
    return (transferType == kChunked || written != contentLength) ? 1 : 0;
}

int IEntity::setTransferType(int type) {
    // From state 12 on the headers, and with them the framing, are out; changing it now would make
    // the body contradict them.
    if (state >= 12) {
        logger::warn("[HTTP]too late to set transfer type!");
        if (bodyLength() > 0) logger::warn("can not set transfer type if used setBody");
        return -1;
    }
    transferType = type;
    return 0;
}

int IEntity::writeHead(evbuffer *out) {
    if (writeFirstLine(out) != 0) return -1;
    if (writeHeaders(out) != 0) return -1;
    return writeBody(out);
}

// Sends whatever is ready: the first line and headers once, then whatever the body holds. write()
// and end() both rely on it, and the body is empty afterwards because its bytes move to the
// stream.
int IEntity::flushHead() {
    if (!stream) return -1;
    peerName = stream->remoteAddress();
    evbuffer *out = evbuffer_new();
    const int rc = writeHead(out);
    if (evbuffer_get_length(out) > 0) stream->write(out);
    evbuffer_free(out);
    return rc;
}

void IEntity::logLine(const char *dir, const std::string &line) {
    if (!logger::canLog("http")) return;
    logger::debug("[HTTP][%s][%d] %s %s", className(), static_cast<int>(id()), dir, redact(line).c_str());
}

int IEntity::writeHeaders(evbuffer *out) {
    // Past state 11 the headers are out already and 0 lets writeHead() go on to the body; before
    // it the first line is missing.
    if (state != 11) return state >= 12 ? 0 : -1;
    applyTransferType();
    for (const auto &kv : headers) {
        evbuffer_add_printf(out, "%s: %s\r\n", kv.first.c_str(), kv.second.c_str());
        if (logger::canLog("http"))
            logger::debug("[HTTP][%s][%d] >> %s", className(), static_cast<int>(id()),
                          redact(kv.first + ": " + kv.second).c_str());
    }
    evbuffer_add(out, "\r\n", 2);
    state = 12;
    return 0;
}

// Makes the headers agree with the way the body will end, removing those that would state another
// way.
void IEntity::applyTransferType() {
    if (transferType == kChunked) {
        contentLength = kOpenLength;
        headers.erase("Content-Length");
        setHeader("Transfer-Encoding", "chunked");
    } else if (transferType == kByLength) {
        headers.erase("Transfer-Encoding");
        const std::string *cl = header("Content-Length");
        // Without a Content-Length the bytes gathered so far are taken as the whole body. If the
        // first write() of 100 bytes sends the head, 100 is announced and a second write() returns
        // -1. To send a body in pieces, set the header beforehand.
        if (!cl) {
            contentLength = static_cast<int64_t>(bodyLength());
            setHeader("Content-Length", conv::toString(contentLength));
        } else {
            contentLength = readLength(*cl);
            if (contentLength < 0) contentLength = 0;
        }
    } else {
        contentLength = kOpenLength;
        headers.erase("Content-Length");
        headers.erase("Transfer-Encoding");
        // The end of the connection marks the end of such a body, so it cannot be kept for another
        // message.
        setHeader("Connection", "close");
    }
}

int IEntity::writeBody(evbuffer *out) {
    if (state < 12) return -1;
    evbuffer_add_buffer(out, body);
    state = 13;
    return 0;
}

// Ends the message once; a second call returns 1. Without a stream, or after an error, it just
// marks the entity finished and sends nothing.
int IEntity::end() {
    if (finished) return 1;
    unlisten();
    if (!stream || errorCode() != 0) {
        finished = true;
        return 0;
    }
    flushHead();
    // Kept in a local because stream is cleared before closeWrite(): a callback raised by the
    // closing then finds the entity finished and detached.
    IStream *s = stream;
    if (transferType == kChunked) {
        evbuffer *last = evbuffer_new();
        // The chunk of size 0 and the empty line of a message without trailers.
        evbuffer_add(last, "0\r\n\r\n", 5);
        s->write(last);
        evbuffer_free(last);
    }
    finished = true;
    stream = nullptr;
    s->closeWrite();
    return 0;
}

// An incoming entity takes the bytes and the end of the stream, an outgoing one passes on its
// writable events. The handlers capture this entity, so unlisten() has to run before it goes.
int IEntity::listen() {
    if (!stream) return -1;
    if (incoming()) {
        stream->reader = [this](evbuffer *in) { return read(in); };
        stream->on("complete", [this](IStream *s) {
            if (logger::canLog("http"))
                logger::debug("[HTTP]%u %s complete in stream %p", id(), className(), static_cast<void *>(s));
            onComplete();
        });
    } else {
        stream->on("writable", [this](IStream *) { trigger("writable"); });
        stream->on("unwritable", [this](IStream *) { trigger("unwritable"); });
    }
    return 0;
}

int IEntity::unlisten() {
    if (!stream) return 0;
    if (incoming()) {
        stream->reader.clear();
        stream->off("complete");
    } else {
        stream->off("writable");
        stream->off("unwritable");
    }
    return 0;
}

int IEntity::setWaterMark(size_t low, size_t high) {
    logger::debug("[HTTP]%p set water mark [%zu, %zu)", static_cast<void *>(this), low, high);
    return stream ? stream->setWaterMark(low, high) : -1;
}

// Several reading steps call this, and the flag lets "parsed" fire once. The Hub dispatches the
// request inside that event, so the body, its limit and its subscribers may have changed when this
// returns.
void IEntity::onParsed() {
    if (parsed) return;
    parsed = true;
    logger::debug("[HTTP]%p parsed", static_cast<void *>(this));
    trigger("parsed");
}

// Works on pending_, which holds one header with its continuation lines already joined.
int IEntity::parseHeaderLine() {
    const size_t colon = pending_.find(':');
    if (colon == std::string::npos) {
        error(3, "invalid header");
        return -1;
    }
    // Counts header lines and not distinct names, so repeating one name does not get round the
    // bound.
    if (++headerCount_ > kMaxHeaders) {
        error(3, "too many headers");
        return -1;
    }
    std::string name = pending_.substr(0, colon);
    size_t v = colon + 1;
    while (v < pending_.size() && pending_[v] == ' ') ++v;
    std::string value = pending_.substr(v);
    if (kind == 0) {
        // A request's framing headers decide where the next request begins: nothing in them
        // may be read two ways.
        if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            error(3, "space before colon");
            return -1;
        }
        // Points into the map, so it is used before setHeader() below replaces the entry. A
        // repeated Content-Length with the same value passes.
        const std::string *before = header(name);
        if (before && HeaderLess::same(name, "Content-Length") && *before != value) {
            error(3, "conflicting content lengths");
            return -1;
        }
        // Repeated, the codings add up in order; the last one alone would hide the others.
        if (before && HeaderLess::same(name, "Transfer-Encoding")) value = *before + ", " + value;
    }
    // For other repeated names the last value stands.
    setHeader(name, value);
    onHeader(name, value);
    return 0;
}

// Ends reading with -1. Code 0 raises no error here, for callers such as parseHeaderLine() that
// have raised their own.
int IEntity::fail(int code, const char *text) {
    if (code) error(code, text);
    onComplete();
    return -1;
}

namespace {

std::string trimmed(const std::string &v) {
    size_t b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    return v.substr(b, e - b);
}

// Empty items are kept so that callers can refuse them: "a,,b" gives three items, "a," two, and an
// empty text one empty item.
std::vector<std::string> listItems(const std::string &v) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= v.size()) {
        size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        out.push_back(trimmed(v.substr(pos, comma - pos)));
        pos = comma + 1;
    }
    return out;
}

// A length made of digits only; a list of one value repeated counts as that value.
int64_t strictLength(const std::string &v) {
    // "42, 42" gives 42, while "42, 43", "+5" and "4 2" give -1.
    int64_t n = -1;
    for (const std::string &item : listItems(v)) {
        // 18 digits stay below the int64 maximum of 19 digits, so readLength() cannot overflow
        // here.
        if (item.empty() || item.size() > 18) return -1;
        for (char c : item)
            if (c < '0' || c > '9') return -1;
        const int64_t m = readLength(item);
        if (n >= 0 && m != n) return -1;
        n = m;
    }
    return n;
}

}  // namespace

// Where a body ends. A request's end must be read one way only, as a server reads it: both a
// length and a coding, a length that is not all digits, or a coding other than chunked refuse
// the request (code 11, answered 501, for a coding it does not know) and close its connection.
bool IEntity::bodyLengthRules(int64_t limit, int *code, const char **text) {
    *code = 0;
    const std::string *te = header("Transfer-Encoding");
    const std::string *cl = header("Content-Length");
    // The result when no header says otherwise: a body of length 0.
    transferType = kByLength;
    contentLength = 0;
    if (kind == 0 && te) {
        // "chunked" alone is accepted, in any case of letters. "gzip, chunked" gives code 11,
        // while an empty value, or any coding next to a Content-Length, gives code 3.
        const std::vector<std::string> codings = listItems(*te);
        if (!cl && codings.size() == 1 && strcasecmp(codings[0].c_str(), "chunked") == 0) {
            transferType = kChunked;
            contentLength = kOpenLength;
            return true;
        }
        *code = cl || (codings.size() == 1 && codings[0].empty()) ? 3 : 11;
        *text = cl           ? "content length with transfer encoding"
                : *code == 3 ? "invalid transfer encoding"
                             : "unsupported transfer coding";
        return false;
    }
    // Outside requests the exact value "chunked" selects chunks; with any other value the length
    // rules below apply.
    if (kind != 0 && te && *te == "chunked") {
        transferType = kChunked;
        contentLength = kOpenLength;
        return true;
    }
    if (!cl) {
        // Without a length, a closing connection lets the body run to the end of the stream;
        // otherwise there is no body.
        const std::string *conn = header("Connection");
        if (conn && (*conn == "Close" || *conn == "close")) {
            transferType = kUntilClose;
            contentLength = kOpenLength;
        }
        return true;
    }
    // Requests need digits throughout. Elsewhere trailing text is tolerated, but an empty value is
    // refused, since readLength() would make it 0.
    const int64_t n = kind == 0 ? strictLength(*cl) : cl->empty() ? -1 : readLength(*cl);
    // Refused on the announced length, before any of the body is taken in.
    if (n < 0 || n > limit) {
        *code = n < 0 ? 3 : 6;
        *text = n < 0 ? "invalid content length" : "body too large";
        return false;
    }
    // The reading steps compare contentLength with delivered plus the bytes in the body, so what
    // is there already is added to leave n bytes still to come.
    contentLength = n + delivered + static_cast<int64_t>(bodyLength());
    return true;
}

// Keeps delivered plus the body's length equal to the bytes received. With 1000 bytes before and
// 400 after the "chunk" event, the subscribers took 600 and delivered grows by 600.
void IEntity::deliver(size_t before) {
    trigger("chunk");
    const size_t after = bodyLength();
    // What the subscribers took out of the body counts as delivered.
    if (before > after) delivered += static_cast<int64_t>(before - after);
}

// Returns 0 when the message is complete, 1 when it needs more bytes and -1 when it failed.
int IEntity::lengthStep(evbuffer *in) {
    // Without a body the message ends at once and the input is left alone: what it holds belongs
    // to the next message.
    if (contentLength == 0) {
        onParsed();
        onComplete();
        return 0;
    }
    const size_t have = evbuffer_get_length(in);
    if (transferType == kByLength) {
        // With a length of 100, 60 delivered and 10 in the body, 30 are missing. If 50 are at
        // hand, 30 are moved and 20 stay for the next message.
        const int64_t missing = contentLength - delivered - static_cast<int64_t>(bodyLength());
        if (missing >= 0 && static_cast<int64_t>(have) >= missing) {
            evbuffer_remove_buffer(in, body, static_cast<size_t>(missing));
            onParsed();
            if (overLimit()) return fail(6, "body too large");
            onComplete();
            return 0;
        }
    }
    evbuffer_add_buffer(body, in);
    // Such a body announces no length, so the limit is tested with each piece that arrives.
    if (transferType == kUntilClose && delivered + static_cast<int64_t>(bodyLength()) > bodyLimit_)
        return fail(6, "body too large");
    // What the route takes when it is dispatched at "parsed" is delivered as well: uncounted, the
    // body would seem short by it and the next request be read as its rest.
    const size_t before = bodyLength();
    // A body of open length is dispatched with its first piece, a known one once parseThreshold
    // bytes are in, so a route can work on a large body while it arrives.
    if (contentLength == kOpenLength || delivered + static_cast<int64_t>(bodyLength()) >= parseThreshold)
        onParsed();
    // The route, dispatched at "parsed", may have lifted the limit for a body it streams.
    if (parsed && overLimit()) return fail(6, "body too large");
    deliver(before);
    return 1;
}

// Works through the states 5 (size line), 6 (data), 7 (line end after the data) and 8 (trailers).
// The position is kept in members, so the input may break off anywhere and the next call goes on
// from there.
int IEntity::chunkStep(evbuffer *in) {
    if (delivered >= parseThreshold) onParsed();
    while (evbuffer_get_length(in) > 0) {
        if (state == 5) {
            std::string line;
            bool tooLong;
            if (!takeLine(in, &line, &tooLong)) return tooLong ? fail(3, "chunk size line too long") : 1;
            logLine("<<", line);
            const size_t semi = line.find(';');
            const std::string hex = line.substr(0, semi);
            char *endp = nullptr;
            // strtoull() sets errno on overflow but does not clear it, so an old value would pass
            // for an error.
            errno = 0;
            // From "1a;name=x" the part before the semicolon gives 26, and "name=x" becomes
            // chunkExt.
            const unsigned long long size = strtoull(hex.c_str(), &endp, 16);
            // strtoull() would accept leading blanks or a sign, so the first character has to be a
            // hex digit. After the number only a blank may follow.
            if (hex.empty() || !isxdigit(static_cast<unsigned char>(hex[0])) || errno == ERANGE ||
                (*endp && *endp != ' ' && *endp != '\t') ||
                size > static_cast<unsigned long long>(kOpenLength))
                return fail(3, "invalid chunk size");
            // Written as a subtraction because the sum could overflow. With a limit of 1000 and
            // 900 announced so far, a chunk of 101 is refused before its data is read.
            if (static_cast<int64_t>(size) > bodyLimit_ - chunkedTotal_) return fail(6, "body too large");
            chunkedTotal_ += static_cast<int64_t>(size);
            if (semi != std::string::npos) {
                chunkExt = line.substr(semi + 1);
                trigger("chunk-ext");
            } else {
                chunkExt.clear();
            }
            if (size > 0) {
                chunkLeft = static_cast<int64_t>(size);
                state = 6;
            } else {
                trailerLines_ = 0;
                state = 8;
            }
        } else if (state == 6) {
            // A chunk may come in several reads, and the input may reach into the next one: no
            // more than chunkLeft is taken.
            const size_t take = std::min(evbuffer_get_length(in), static_cast<size_t>(chunkLeft));
            evbuffer_remove_buffer(in, body, take);
            chunkLeft -= static_cast<int64_t>(take);
            // Measured before onParsed(), so that what a route takes on being dispatched counts as
            // delivered too.
            const size_t before = bodyLength();
            if (delivered + static_cast<int64_t>(bodyLength()) >= parseThreshold) onParsed();
            deliver(before);
            if (chunkLeft == 0) state = 7;
        } else if (state == 7) {
            // The line end after chunk data.
            std::string line;
            bool tooLong;
            if (!takeLine(in, &line, &tooLong)) {
                // A single byte may be the "\r" of a line end still on its way. Two bytes without
                // "\n" cannot be one, so the data was longer than its size line said.
                if (evbuffer_get_length(in) >= 2 || tooLong) return fail(3, "invalid chunk end");
                return 1;
            }
            if (!line.empty()) return fail(3, "invalid chunk end");
            state = 5;
        } else {
            // Trailer lines up to the empty one that ends the message.
            std::string line;
            bool tooLong;
            if (!takeLine(in, &line, &tooLong)) return tooLong ? fail(3, "trailer line too long") : 1;
            if (!line.empty()) {
                // Trailers are dropped, but they are counted, or a peer could send them without
                // end.
                if (++trailerLines_ > kMaxHeaders) return fail(3, "too many trailers");
                continue;
            }
            // A body that stayed below parseThreshold is dispatched here, before completion is
            // announced.
            onParsed();
            onComplete();
            return 0;
        }
    }
    return 1;
}

// The reader of an incoming stream. State 0 is untouched, 2 waits for the first line, 3 reads
// headers, 4 is a body by length or until close, and 5 to 8 are chunks. Returns as the body steps
// do: 0 complete, 1 more needed, -1 failed.
int IEntity::read(evbuffer *in) {
    if (evbuffer_get_length(in) == 0) return 1;
    if (stream && peerName == "localhost") peerName = stream->remoteAddress();
    if (state == 0) {
        onBegin();
        state = 2;
    }
    // A body under way goes on in its own step; the line reader below must not see its bytes.
    if (state == 4) return lengthStep(in);
    if (state >= 5 && state <= 8) return chunkStep(in);
    std::string line;
    bool tooLong = false;
    while (state == 2 || state == 3) {
        if (!takeLine(in, &line, &tooLong)) break;
        logLine("<<", line);
        if (state == 2) {
            // Empty lines before a message are tolerated line noise.
            if (line.empty()) continue;
            if (parseFirstLine(line.data(), line.size()) != 0) return fail(0, nullptr);
            pending_.clear();
            headerCount_ = 0;
            state = 3;
            continue;
        }
        // A line that begins with a blank continues the header before it. The joined length is
        // bounded too, as many short lines could otherwise build one of any size.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (pending_.size() + line.size() > kMaxLine) return fail(3, "header line too long");
            pending_ += line;
            continue;
        }
        // The held header is parsed now that the next line has shown it to be complete.
        if (!pending_.empty()) {
            if (parseHeaderLine() != 0) return fail(0, nullptr);
            pending_.clear();
        }
        if (line.empty()) {
            if (onHeadersEnd() != 0) return fail(0, nullptr);
            // The rest of the input is body already, so the step runs now. For a message without a
            // body this is also what completes it, since no further bytes need come.
            if (transferType == kChunked) {
                state = 5;
                return chunkStep(in);
            }
            state = 4;
            return lengthStep(in);
        }
        // Held back, because the next line may still continue it.
        pending_ = line;
    }
    if (tooLong) return fail(3, state == 2 ? "first line too long" : "header line too long");
    // Logs at most kMaxLine bytes of an unfinished first line, redacted, and leaves them in the
    // buffer for the next read.
    if (state == 2 && logger::canLog("http")) {
        std::string held(std::min(evbuffer_get_length(in), kMaxLine), '\0');
        evbuffer_copyout(in, &held[0], held.size());
        logger::debug("[HTTP][%s][%d] fail to read first line, %s", className(), static_cast<int>(id()),
                      redact(held).c_str());
    }
    return 1;
}

}  // namespace http
}  // namespace p2p
