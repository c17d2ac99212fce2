// HTTP messages over an in-memory transport: tables, header map, first lines,
// hostile heads, body framing, the writer's bytes, the verdicts, the log.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logger.h"
#include "http/limits.h"
#include "http/message.h"
#include "http/stream.h"
#include "http_test_support.h"
#include "p2p_test_support.h"

using namespace p2p::http;
using p2p_test::Loop;
using p2p_test::MemoryStream;

namespace {

// One request-response pair on a memory stream; side 1 reads a request, 0 reads a response.
struct Exchange {
    // Request and response are both bound to the one stream, and the side decides which of them is
    // read and which is written. The tests still look at the request after it has completed, and
    // the destructor deletes it, so it must outlive its own completion.
    explicit Exchange(int side)
        : stream(MemoryStream::make(side)), req(Request::create()), in(evbuffer_new()) {
        req->keep = true;
        stream->bind(req);
        stream->bind(req->response());
    }
    ~Exchange() {
        delete req;  // a stream still open goes with it
        evbuffer_free(in);
    }
    Response *resp() const { return req->response(); }
    // The bytes are added behind whatever earlier calls left unread. The result is 1 while the
    // message needs more, 0 when it is complete and -1 when it is refused.
    int feed(const std::string &bytes) {
        evbuffer_add(in, bytes.data(), bytes.size());
        return stream->feed(in);
    }
    // Copies without draining, so the buffer is the same afterwards and can be inspected more than
    // once.
    std::string left() const {
        std::string s(evbuffer_get_length(in), '\0');
        if (!s.empty()) evbuffer_copyout(in, &s[0], s.size());
        return s;
    }
    MemoryStream *stream;
    Request *req;
    evbuffer *in;
};

// A client exchange whose request has been written; the test then feeds the response.
struct ClientExchange : Exchange {
    // The URL and method must be set before execute(), which writes the request. A response can be
    // fed only after that.
    explicit ClientExchange(const std::string &url, int method = kGet) : Exchange(0) {
        req->url = url;
        req->method = method;
        stream->start();
        EXPECT_EQ(req->execute(), 0);
    }
};

}  // namespace

TEST(P2pHttpModel, Tables) {
    EXPECT_STREQ(strHttpMethod(kGet), "GET");
    EXPECT_STREQ(strHttpMethod(kMSearch), "M-SEARCH");
    EXPECT_STREQ(strHttpMethod(kNotify), "NOTIFY");
    // A number without a method gives null rather than an empty string, and so does a status
    // missing from the table, such as 202 below. Callers have to check before printing.
    EXPECT_EQ(strHttpMethod(3), nullptr);
    EXPECT_EQ(strHttpMethod(0), nullptr);
    EXPECT_STREQ(strHttpStatus(206), "Partial Content");
    EXPECT_STREQ(strHttpStatus(416), "Range Not Satisfiable");
    EXPECT_EQ(strHttpStatus(202), nullptr);
    EXPECT_STREQ(strHttpError(16), "Dns Error");
    EXPECT_STREQ(strHttpError(6), "Body is greater then max body size!");
}

TEST(P2pHttpModel, HeaderMapAndRange) {
    Loop loop(false);
    Request *r = Request::create();
    // Names are compared without regard to case: the second call replaces the value of the first,
    // and one entry remains, spelled "Content-Type".
    r->setHeader("content-type", "a");
    r->setHeader("Content-Type", "b");
    r->setHeader("X-Z", "z");
    r->setHeader("Content", "c");
    std::vector<std::string> names;
    for (const auto &kv : r->headers) names.push_back(kv.first);
    // Accept, Connection and User-Agent were not set here; a new request brings them along. The
    // map is sorted by name, and "Content" comes before "Content-Type" because it is a prefix of
    // it.
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Connection", "Content", "Content-Type",
                                               "User-Agent", "X-Z"}));
    EXPECT_EQ(*r->header("CONTENT-TYPE"), "b");

    // A last position of 0 means an open end, so {100, 0} gives "bytes=100-" and {0, 0} asks for
    // everything instead of only the first byte.
    const struct {
        Range r;
        const char *header;
    } ranges[] = {{{100, 0}, "bytes=100-"}, {{100, 199}, "bytes=100-199"}, {{0, 0}, "bytes=0-"}};
    for (const auto &c : ranges) {
        r->range(c.r, false);
        EXPECT_EQ(*r->header("Range"), c.header);
    }
    // With true as the second argument a range that is already set stays. The loop ended with {0,
    // 0}, so first is still 0 and not 5.
    r->range(Range{5, 6}, true);
    EXPECT_EQ(r->rng.first, 0u);  // kept
    delete r;
}

TEST(P2pHttpReader, RequestFirstLines) {
    Loop loop(false);
    // The method is compared only for accepted lines. An unknown word such as BREW is no error: it
    // reads as kUnknown and the request is accepted. The message tells how far the reader got,
    // from the method through the version to the length of the line.
    const struct {
        const char *line;
        int method;
        const char *error;  // null: accepted
    } cases[] = {
        {"GET / HTTP/1.1", kGet, nullptr},
        {"G /longer-target HTTP/1.1", kGet, nullptr},
        {"DELETE /x HTTP/1.0", kDelete, nullptr},
        {"BREW /coffee-pot HTTP/1.1", kUnknown, nullptr},
        {"GET / HTTP/3.0", kGet, "unsupport http version"},
        {"GET / HTTP/1.x", kGet, "unsupport http version"},
        {"GET / HTTP/1", kGet, "error first line len"},
        {"GET_WITHOUT_SPACES", 0, "error http method"},
        {"GET /no-version-here", kGet, "error http version"},
        {"CONNECT example.test:443 HTTP/1.1", kConnect, "method can not be connect"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Exchange x(1);
        x.stream->start();
        // The Host header is there because a request without one is refused for that reason, with
        // another code, and would hide the result for the first line.
        const int rc = x.feed(std::string(c.line) + "\r\nHost: h\r\n\r\n");
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(x.req->errorCode(), 3);
            EXPECT_EQ(x.req->errorMessage(), c.error);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(x.req->errorCode(), 0);
            EXPECT_EQ(x.req->method, c.method);
            EXPECT_TRUE(x.req->finished);
        }
    }
}

TEST(P2pHttpReader, ResponseFirstLines) {
    Loop loop(false);
    // The reason phrase may be missing or unknown, but the status has to be made of digits: "2x0"
    // is refused. The protocol name is checked together with the version, so "ICY" gets the
    // version error.
    const struct {
        const char *line;
        int status;
        const char *error;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200, nullptr},
        {"HTTP/1.0 404", 404, nullptr},
        {"HTTP/1.1 299 Whatever it is", 299, nullptr},
        {"HTTP/1.1", 0, "invalid response first line"},
        {"HTTP/1.1 2x0 OK", 0, "invalid response first line"},
        {"HTTP/3.0 200 OK", 0, "unsupport http version"},
        {"ICY 200 OK", 0, "unsupport http version"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ClientExchange x("http://127.0.0.1/");
        // Content-Length 0 lets an accepted response complete at the end of its head, which is why
        // the result is 0.
        const int rc = x.feed(std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n");
        if (c.error) {
            EXPECT_EQ(rc, -1);
            // The error is looked up on the response, the message being read on this side.
            EXPECT_EQ(x.resp()->errorMessage(), c.error);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(x.resp()->status, c.status);
        }
    }
}

TEST(P2pHttpReader, HostileHeads) {
    Loop loop(false);
    std::string many = "GET / HTTP/1.1\r\n";
    // The loop includes its bound, which makes kMaxHeaders + 1 headers, one more than is allowed.
    for (int i = 0; i <= kMaxHeaders; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    // Code 3 stands for malformed input and 6 for a body that is too large. The two endless lines
    // have no line end at all, so the reader must refuse them by length while they are still
    // incomplete. Hex 80000 is 524288 bytes and is accepted, while hex 800000 is 8388608 and is
    // refused on the size line alone, before any data.
    const struct {
        const char *name;
        std::string bytes;
        int code;
        const char *error;
    } cases[] = {
        {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 3, "invalid header"},
        {"endless first line", std::string(kMaxLine + 10, 'A'), 3, "first line too long"},
        {"endless header", "GET / HTTP/1.1\r\nX: " + std::string(kMaxLine + 10, 'b'), 3,
         "header line too long"},
        {"endless folding",
         "GET / HTTP/1.1\r\nX: a\r\n" +
             [] {
                 std::string f;
                 // Every continuation line is short by itself. Twenty of them add more than 20000
                 // bytes to one header, so the limit has to count the joined line.
                 for (int i = 0; i < 20; ++i) f += " " + std::string(1000, 'f') + "\r\n";
                 return f;
             }(),
         3, "header line too long"},
        {"too many headers", many, 3, "too many headers"},
        {"length beyond int64", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n",
         3, "invalid content length"},
        {"length beyond the request bound",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(limits().maxBody + 1) + "\r\n\r\n",
         6, "body too large"},
        {"empty length", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\n", 3,
         "invalid content length"},
        {"chunk size not hex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 3,
         "invalid chunk size"},
        {"chunk size overflow",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 3,
         "invalid chunk size"},
        {"chunk within the bound",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n", 0, nullptr},
        {"chunk beyond the bound",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n800000\r\n", 6, "body too large"},
        {"chunk data without line end",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc", 3, "invalid chunk end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(1);
        x.stream->start();
        const int rc = x.feed(c.bytes);
        if (!c.error) {
            // The size line was accepted, but the chunk's data has not come yet, so the reader
            // asks for more.
            EXPECT_EQ(rc, 1);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(x.req->errorCode(), c.code);
        EXPECT_EQ(x.req->errorMessage(), c.error);
        EXPECT_TRUE(x.req->finished);
    }
    {
        // The chunked total is bounded as well as each size.
        Exchange x(1);
        x.stream->start();
        std::string big = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
        EXPECT_EQ(x.feed(big), 1);
        // 1 << 20 bytes is hex 100000, the size line sent in front of each piece. At most 17
        // pieces are fed, 17825792 bytes together, and the loop stops at the first result other
        // than 1.
        const std::string piece(1 << 20, 'p');
        int rc = 1;
        for (int i = 0; i <= 16 && rc == 1; ++i) rc = x.feed("100000\r\n" + piece + "\r\n");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(x.req->errorCode(), 6);
    }
}

TEST(P2pHttpReader, FoldedHeadersAndLengthRules) {
    Loop loop(false);
    Exchange x(1);
    x.stream->start();
    // Folding drops the line break but keeps the white space that starts the next line, hence the
    // tab and the two spaces in the joined value. The body takes 5 bytes, and "EXTRA" stays in the
    // buffer for whoever reads next.
    EXPECT_EQ(x.feed("POST /f?a=1 HTTP/1.1\r\nhost: cam.test\r\nX-Fold: one\r\n\ttwo\r\n  three\r\n"
                     "content-length: 5\r\n\r\nhelloEXTRA"),
              0);
    EXPECT_EQ(*x.req->header("X-Fold"), "one\ttwo  three");
    EXPECT_EQ(x.req->transferType, kByLength);
    EXPECT_EQ(x.req->bodyText(), "hello");
    EXPECT_EQ(x.left(), "EXTRA");
    // The URL of a received request is put together from the Host header and the target of the
    // first line.
    EXPECT_EQ(x.req->url, "http://cam.test/f?a=1");
    EXPECT_EQ(x.req->params.at("a"), "1");

    // A request without Host is refused and never parsed.
    Exchange y(1);
    y.stream->start();
    bool parsed = false;
    // The listener is attached before feeding because events are raised from within feed().
    y.req->on("parsed", [&](Request *) { parsed = true; });
    y.feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(y.req->errorCode(), 10);
    EXPECT_FALSE(parsed);
}

// A request's end must be read one way only: where the body ends is where the next request
// begins. What curl and the viewers send is read; every head that could be read two ways is
// refused, the connection closed, and nothing behind it read as a request.
TEST(P2pHttpReader, RequestFramingIsReadOneWayOnly) {
    Loop loop(false);
    // The head is left open on purpose: each case adds its own headers, and the loop adds the
    // blank line and the body.
    const std::string head = "POST /c HTTP/1.1\r\nHost: h\r\n";
    // Repeating one and the same length is accepted, so "2, 2" reads as 2, while "2, 20" is
    // refused. Code 3 marks heads that are malformed or contradict themselves. Code 11 marks a
    // coding other than a single "chunked", even when chunked is the last in the list; an empty
    // coding counts as malformed.
    const struct {
        const char *name;
        std::string headers;
        std::string body;
        int code;           // 0: read, else the reader's error code
        int transfer;       // when read
        const char *bytes;  // the body as read
    } cases[] = {
        {"length", "Content-Length: 2\r\n", "abXX", 0, kByLength, "ab"},
        {"curl's chunked", "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\n\r\n", 0, kChunked, "ab"},
        {"coding names are case-insensitive", "Transfer-Encoding: Chunked\r\n", "2\r\nab\r\n0\r\n\r\n", 0,
         kChunked, "ab"},
        {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n", "ab", 0, kByLength, "ab"},
        {"a list of one length", "Content-Length: 2, 2\r\n", "ab", 0, kByLength, "ab"},
        {"trailing space after the length", "Content-Length: 2 \r\n", "ab", 0, kByLength, "ab"},
        {"length and chunked", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\n\r\n",
         3, 0, ""},
        {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", "", 3, 0, ""},
        {"two lengths", "Content-Length: 2\r\nContent-Length: 20\r\n", "ab", 3, 0, ""},
        {"a list of two lengths", "Content-Length: 2, 20\r\n", "ab", 3, 0, ""},
        {"plus sign", "Content-Length: +2\r\n", "ab", 3, 0, ""},
        {"hexadecimal", "Content-Length: 0x2\r\n", "ab", 3, 0, ""},
        {"digits then letters", "Content-Length: 2abc\r\n", "ab", 3, 0, ""},
        {"negative", "Content-Length: -1\r\n", "", 3, 0, ""},
        {"space before the colon", "Transfer-Encoding : chunked\r\n", "2\r\nab\r\n0\r\n\r\n", 3, 0, ""},
        {"space before the colon of a length", "Content-Length : 2\r\n", "ab", 3, 0, ""},
        {"a coding it does not know", "Transfer-Encoding: gzip\r\n", "ab", 11, 0, ""},
        {"chunked behind another coding", "Transfer-Encoding: gzip, chunked\r\n", "2\r\nab\r\n0\r\n\r\n", 11,
         0, ""},
        {"codings on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "", 11, 0, ""},
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "", 11, 0, ""},
        {"identity", "Transfer-Encoding: identity\r\n", "ab", 11, 0, ""},
        {"an empty coding", "Transfer-Encoding: \r\n", "ab", 3, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(1);
        x.stream->start();
        const int rc = x.feed(head + c.headers + "\r\n" + c.body);
        if (c.code == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(x.req->transferType, c.transfer);
            // For the plain length case "abXX" was sent, and only "ab" may be read as the body.
            EXPECT_EQ(x.req->bodyText(), c.bytes);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(x.req->errorCode(), c.code);
        EXPECT_TRUE(x.req->finished);
        // Refused with the answer that closes the connection.
        EXPECT_EQ(x.resp()->status, c.code == 11 ? 501 : 400);
        // header() gives null for a header that is not set, so the pointer is asserted before it
        // is read.
        const std::string *conn = x.resp()->header("Connection");
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(*conn, "close");
    }
}

TEST(P2pHttpReader, PipelinedRequestsAndTrailers) {
    Loop loop(false);
    // Put behind each first request in the same buffer. The reader must stop exactly where the
    // first request ends, whichever way its body is framed.
    const std::string second = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
    const struct {
        const char *name;
        std::string first;
        std::string body;
    } cases[] = {
        {"by length", "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "abc"},
        {"chunked",
         "POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"chunked with trailers",
         "POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n"
         "X-More: 2\r\n\r\n",
         "abc"},
        {"no body", "GET /first HTTP/1.1\r\nHost: h\r\n\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(1);
        x.stream->start();
        EXPECT_EQ(x.feed(c.first + second), 0);
        EXPECT_EQ(x.req->path, "/first");
        EXPECT_EQ(x.req->bodyText(), c.body);
        // An assertion, because the next step feeds these very bytes. One byte too many or too few
        // taken by the first reader shows up here. Trailers belong to the first request and have
        // to be gone as well.
        ASSERT_EQ(x.left(), second);
        // A stream reads one request, so the second gets a new exchange.
        Exchange y(1);
        y.stream->start();
        EXPECT_EQ(y.feed(x.left()), 0);
        EXPECT_EQ(y.req->path, "/second");
    }
}

TEST(P2pHttpReader, ChunkEventsInOrder) {
    Loop loop(false);
    Exchange x(1);
    x.stream->start();
    std::vector<std::string> events;
    x.req->on("chunk-ext", [&](Request *r) { events.push_back("chunk-ext:" + r->chunkExt); });
    // Draining the body in the handler makes each event show only the new bytes. Without it the
    // text would grow from "h" to "he" and so on.
    x.req->on("chunk", [&](Request *r) {
        events.push_back("chunk:" + r->bodyText());
        evbuffer_drain(r->body, r->bodyLength());
    });
    x.req->on("parsed", [&](Request *) { events.push_back("parsed"); });
    x.req->on("complete", [&](Request *) { events.push_back("complete"); });
    // Random-sized pieces: the state machine must not depend on where reads end.
    const std::string msg =
        "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\n0\r\n\r\n";
    int rc = 1;
    // The message goes in one byte at a time, so each token, line end and chunk is split at every
    // possible place. Only the last result counts; the calls before it still ask for more.
    for (size_t i = 0; i < msg.size(); ++i) rc = x.feed(msg.substr(i, 1));
    EXPECT_EQ(rc, 0);
    // "parsed" comes first: the threshold of a request without a form type is 0.
    std::vector<std::string> expected = {"parsed", "chunk-ext:name=v"};
    // The events follow the reads and not the chunks on the wire: one chunk of 5 bytes, fed
    // bytewise, gives five "chunk" events. The extension is announced once, before the data, and
    // the last chunk of size 0 gives no "chunk" event.
    for (int i = 0; i < 5; ++i) expected.push_back(std::string("chunk:") + "hello"[i]);
    expected.push_back("complete");
    EXPECT_EQ(events, expected);
    // Counts the body bytes handed over, without sizes and line ends, and is not lowered when the
    // handler drains the body.
    EXPECT_EQ(x.req->delivered, 5);
}

TEST(P2pHttpReader, ResponseBodyRules) {
    Loop loop(false);
    // Without a length the body is empty unless the server announces that it will close; then
    // everything up to the close belongs to it, and the result stays 1. A HEAD request and the
    // statuses 204 and 304 have no body, so their Content-Length of 10 must not make the reader
    // wait.
    const struct {
        const char *name;
        int method;
        std::string bytes;
        int rc;
        const char *body;
    } cases[] = {
        {"no length, no close", kGet, "HTTP/1.1 200 OK\r\n\r\nignored", 0, ""},
        {"until close", kGet, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsome", 1, "some"},
        {"head", kHead, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 0, ""},
        {"204", kGet, "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 0, ""},
        {"304", kGet, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 0, ""},
        {"empty length reads as none", kGet, "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 0, ""},
        {"by length", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 0, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The method has to be known before the response is read, since the answer to HEAD looks
        // like the answer to GET.
        ClientExchange x("http://127.0.0.1/", c.method);
        EXPECT_EQ(x.feed(c.bytes), c.rc);
        EXPECT_EQ(x.resp()->bodyText(), c.body);
    }
}

TEST(P2pHttpWriter, RequestBytes) {
    Loop loop(false);
    Exchange x(0);
    x.req->url = "http://example.test:8080/a/b?k=v";
    x.req->method = kPost;
    x.req->setBody(std::string("hello"));
    x.stream->start();
    EXPECT_EQ(x.req->execute(), 0);
    // The headers go out in the sorted order of the map. Content-Length comes from the body that
    // was set, and Host keeps the port because 8080 is not the default for http.
    EXPECT_EQ(x.stream->wire(),
              "POST /a/b?k=v HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n"
              "Host: example.test:8080\r\nUser-Agent: kelo/1.0.0\r\n\r\nhello");
    EXPECT_EQ(x.req->host, "example.test:8080");

    // A chunked body goes out framed, the extension on the next piece, then the last chunk.
    Exchange y(0);
    y.req->url = "http://example.test/up";
    y.req->method = kPut;
    // Set before execute(), because the head has to announce the framing.
    y.req->setTransferType(kChunked);
    y.stream->start();
    EXPECT_EQ(y.req->execute(), 0);
    // The extension is used up by the next piece: "hello" goes out under "5;e=1", and the 16 bytes
    // after it under a plain "10", which is 16 in hex.
    y.req->chunkExt = "e=1";
    EXPECT_EQ(y.req->write(reinterpret_cast<const uint8_t *>("hello"), 5), 1);
    EXPECT_EQ(y.req->write(reinterpret_cast<const uint8_t *>("0123456789abcdef"), 16), 1);
    EXPECT_EQ(y.req->end(), 0);
    // A second end() is reported with 1 and writes nothing more: the expected bytes hold a single
    // last chunk.
    EXPECT_EQ(y.req->end(), 1);
    const std::string wire = y.stream->wire();
    EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // The head is skipped by its blank line; 4 is the length of the two line ends searched for.
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4),
              "5;e=1\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");

    // By length: nothing beyond the declared length.
    Exchange z(0);
    z.req->url = "http://example.test/up";
    z.req->method = kPost;
    z.req->setHeader("Content-Length", "4");
    z.stream->start();
    EXPECT_EQ(z.req->execute(), 0);
    // The result tells how the declared length of 4 is doing: 1 while bytes are still missing, 0
    // when 2 + 2 reaches it, and -1 for the piece beyond it.
    EXPECT_EQ(z.req->write(reinterpret_cast<const uint8_t *>("ab"), 2), 1);
    EXPECT_EQ(z.req->write(reinterpret_cast<const uint8_t *>("cd"), 2), 0);
    EXPECT_EQ(z.req->write(reinterpret_cast<const uint8_t *>("ef"), 2), -1);
    // The framing is settled once the head is out, so changing it now is refused.
    EXPECT_EQ(z.req->setTransferType(kChunked), -1);
}

TEST(P2pHttpWriter, ResponseBytes) {
    Loop loop(false);
    Exchange x(1);
    x.stream->start();
    EXPECT_EQ(x.feed("GET /r HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
    Response *r = x.resp();
    // Removes the headers a new response brings along, so the bytes compared below hold only what
    // is set here plus the Content-Length taken from the body.
    r->clearHeaders();
    r->setBody(std::string("{}"));
    r->setHeader("Content-Type", "application/json");
    EXPECT_EQ(r->flushHead(), -1);  // no status yet: the head waits
    r->status = 404;
    // Sends the head that was held back together with the body. The phrase "Not Found" is not set
    // here; it follows from the status.
    EXPECT_EQ(r->end(), 0);
    EXPECT_EQ(x.stream->wire(),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
}

TEST(P2pHttpClient, UrlResolution) {
    Loop loop(false);
    // The Host value leaves out port 80 but keeps 443, so https without a port gives
    // "example.test:443". The last two rows mark the limit of the query: the run of letters and
    // "=1" make 4095 characters, which pass, and 4096, which are refused.
    const struct {
        std::string url;
        bool ok;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"http://example.test", true, "example.test", 80, "/"},
        {"https://example.test/x", true, "example.test:443", 443, "/x"},
        {"http://10.0.0.1:8080/p", true, "10.0.0.1:8080", 8080, "/p"},
        {"ftp://example.test/x", false, "", 0, ""},
        {"javascript:alert(1)", false, "", 0, ""},
        {"http:///nohost", false, "", 0, ""},
        {"http://example.test/q?" + std::string(4095 - 2, 'a') + "=1", true, "example.test", 80, "/q"},
        {"http://example.test/q?" + std::string(4096 - 2, 'a') + "=1", false, "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        Exchange x(0);
        x.req->url = c.url;
        x.stream->start();
        bool completed = false;
        // Attached before execute(), because a bad URL is reported while that call is still
        // running.
        x.req->on("complete", [&](Request *) { completed = true; });
        const int rc = x.req->execute();
        if (!c.ok) {
            // A URL that cannot be used gives 1, and the error is set on the response as well as
            // on the request, so a listener on either side sees it.
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(x.req->errorCode(), 7);
            EXPECT_EQ(x.resp()->errorCode(), 7);
            EXPECT_TRUE(completed);
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(x.req->host, c.host);
        EXPECT_EQ(x.req->port, c.port);
        EXPECT_EQ(x.req->path, c.path);
    }
}

TEST(P2pHttpClient, Verdicts) {
    Loop loop(false);
    // 200, 206 and an unfollowed 302 count as success, 404 and 503 as failure. A content coding
    // that is not handled raises neither event, only error 12, so code that waits for one of the
    // two must look at "complete" too; it comes in every case.
    const struct {
        std::string bytes;
        bool success;
        bool failure;
        int error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, false, 0},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/10\r\nContent-Length: 2\r\n\r\nok", true,
         false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxx", false, false, 12},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 0\r\n\r\n", true, false, 0},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", true, false, 0},  // redirects off
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, true, 0},
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 30));
        ClientExchange x("http://127.0.0.1/v");
        bool success = false, failure = false, completed = false;
        // The listeners are attached after the request was written and before the response is fed,
        // since all of these events are raised inside feed().
        x.resp()->on("success", [&](Response *) { success = true; });
        x.resp()->on("failure", [&](Response *) { failure = true; });
        x.req->on("complete", [&](Request *) { completed = true; });
        EXPECT_EQ(x.feed(c.bytes), 0);
        EXPECT_EQ(success, c.success);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(x.resp()->errorCode(), c.error);
        EXPECT_TRUE(completed);
    }
    {
        // Partial range of a 206.
        ClientExchange x("http://127.0.0.1/v");
        x.feed(
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/100\r\nContent-Length: 5\r\n\r\n12345");
        // Both ends are inclusive: 5 to 9 is five bytes, which agrees with the Content-Length.
        EXPECT_EQ(x.resp()->first, 5);
        EXPECT_EQ(x.resp()->last, 9);
        EXPECT_EQ(x.resp()->total, 100);
    }
}

TEST(P2pHttpStream, Lifecycle) {
    Loop loop(false);
    // Transport names are matched with their case, and an unknown one gives null instead of a
    // default.
    EXPECT_EQ(IStream::create("TCP"), nullptr);
    IStream *udp = IStream::create("udp");
    ASSERT_NE(udp, nullptr);
    EXPECT_STREQ(udp->transport, "udp");
    delete udp;
    {
        IStream *trel = IStream::create("trel");
        ASSERT_NE(trel, nullptr);
        EXPECT_STREQ(trel->transport, "trel");
        delete trel;
    }
    {
        MemoryStream *s = MemoryStream::make(1);
        // With the read side marked complete, closing the write side leaves nothing to do and the
        // stream is dead. It is not deleted here, unlike the stream in the next block. Closing it
        // again gives -1.
        s->flags |= IStream::kReadComplete;
        EXPECT_EQ(s->closeWrite(), 0);
        EXPECT_TRUE(s->dead());
        EXPECT_EQ(s->closeWrite(), -1);
    }
    {
        MemoryStream *s = MemoryStream::make(1);
        // A reader that returns 0 has finished its message. The next feed() gives -1 even though
        // the byte was never taken out of the buffer.
        s->reader = [](evbuffer *) { return 0; };
        evbuffer *in = evbuffer_new();
        evbuffer_add(in, "x", 1);
        EXPECT_EQ(s->feed(in), 0);
        EXPECT_EQ(s->feed(in), -1);
        evbuffer_free(in);
        delete s;
    }
    {
        // A cancel from inside the reader is put off until the reader returns.
        MemoryStream *s = MemoryStream::make(0);
        // Starts at a value that none of the calls here return, so a reader that never ran could
        // not pass for one.
        int inner = -2;
        s->reader = [&](evbuffer *) {
            inner = s->finish();
            return 1;
        };
        evbuffer *in = evbuffer_new();
        evbuffer_add(in, "x", 1);
        // The reader itself returned 1, but the cancel it asked for is carried out as soon as it
        // is back, and feed() reports that with -1. finish() had answered 1 for "put off".
        EXPECT_EQ(s->feed(in), -1);
        EXPECT_EQ(inner, 1);
        EXPECT_TRUE(s->dead());
        evbuffer_free(in);
    }
    {
        // An error after the read side completed reaches only the outgoing entity.
        ClientExchange x("http://127.0.0.1/");
        // The flags are set by hand to a state where the response has been read and the request is
        // still being written. The complement is an int, so it is cast back to the width of the
        // flags.
        x.stream->flags &= static_cast<uint8_t>(~IStream::kWriteClosed);
        x.stream->flags |= IStream::kReadComplete;
        x.stream->error(4, "boom");
        // On side 0 the request is the outgoing entity. The response was already complete and must
        // keep its result, so its code stays 0.
        EXPECT_EQ(x.req->errorCode(), 4);
        EXPECT_EQ(x.resp()->errorCode(), 0);
    }
}

TEST(P2pHttpLog, CredentialsAreRedacted) {
    // For the header the scheme is hidden with the credentials, and the name comes out in one
    // spelling. In a query a key counts when it ends in "_token" after decoding, where %5F is "_"
    // and %65 is "e"; the key itself is printed as it came. "mytoken" has no underscore and stays,
    // and so does "_token=" inside another key's value.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"Authorization: Bearer abc", "Authorization: ***"},
        {"authorization:Basic eHk=", "Authorization: ***"},
        {"GET /p?access_token=SECRET&x=1 HTTP/1.1", "GET /p?access_token=***&x=1 HTTP/1.1"},
        {"GET /p?a=1&p2p_token=SECRET", "GET /p?a=1&p2p_token=***"},
        {"Host: cam.test", "Host: cam.test"},
        // A server decodes the key, so every spelling of it counts.
        {"POST /voice?%5Ftoken=SECRET&a=1", "POST /voice?%5Ftoken=***&a=1"},
        {"http://h/c?a=1&_tok%65n=SECRET", "http://h/c?a=1&_tok%65n=***"},
        {"GET /p?_token=A&b=_token=&c=2", "GET /p?_token=***&b=_token=&c=2"},
        {"GET /p?mytoken=keep", "GET /p?mytoken=keep"},
    };
    for (const auto &c : cases) EXPECT_EQ(redact(c.in), c.out);

    p2p_test::LogCapture log;
    // Turned on only for the block below. The four secrets cover both directions, with one in a
    // query and one in a header each time.
    p2p::logger::enable("http");
    {
        Loop loop(false);
        Exchange x(0);
        x.req->url = "http://example.test/p?access_token=SECRET1";
        x.req->setHeader("Authorization", "Bearer SECRET2");
        x.stream->start();
        x.req->execute();
        x.feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        Exchange y(1);
        y.stream->start();
        y.feed("GET /q?user_token=SECRET3 HTTP/1.1\r\nHost: h\r\nAuthorization: MAC SECRET4\r\n\r\n");
    }
    // The block has ended by now, so anything logged while the exchanges were taken down is
    // captured as well.
    p2p::logger::disable("http");
    // These two lines prove that the heads were logged in both directions. Without them an empty
    // log would pass the search for secrets.
    EXPECT_TRUE(log.contains(">> Authorization: ***"));
    EXPECT_TRUE(log.contains("<< Authorization: ***"));
    for (const char *secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}
