// The HTTP client against scripted peers on loopback: every framing the
// reader must take, and every malformed or stalled response it must refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "loopback.h"
#include "nubra_iot_export.h"
#include "utils_httpc.h"

using ektest::Peer;
using ektest::Server;

namespace {

// Sending byte by byte lets a read end at places a single send would hardly produce, such as
// between CR and LF or within a chunk size.
enum class Delivery { kWhole, kBytewise };
// An idle peer keeps the connection open, so a client that waits for a close to find the end of a
// body would run into its time-out. With kClose the script simply returns after the answer.
enum class After { kIdle, kClose };

// A peer that takes one request and answers with `response`.
Server::Script answer(std::string response, Delivery how = Delivery::kWhole, After after = After::kClose,
                      std::string *request = nullptr) {
    // Captures by copy because the script runs after answer() has returned. The request pointer is
    // copied as a pointer, so the string it names must outlive the server.
    return [=](const Peer &p) {
        std::string head = p.read_head();
        if (request) *request = head;
        if (how == Delivery::kWhole)
            p.send_all(response);
        else
            p.send_bytewise(response);
        // Twice the 30 s that Exchange::recv allows by default, so the client is the first to give
        // up.
        if (after == After::kIdle) p.wait_closed(60000);  // keeps the connection until the client lets go
    };
}

// One client with its data record and response buffer. The tests declare it after the Server, so
// it is destroyed first and closes the connection; that close releases a peer still waiting in
// wait_closed.
struct Exchange {
    HTTPClient client{};
    HTTPClientData data{};
    std::vector<char> buf;

    // The buffer starts out full of '#', so a test can tell from the bytes themselves how far the
    // client has written.
    explicit Exchange(size_t bufsize = 1024) : buf(bufsize, '#') {
        data.response_buf = buf.data();
        data.response_buf_len = static_cast<int>(buf.size());
    }
    ~Exchange() { nubra_http_client_close(&client); }

    int open(const Server &srv, const std::string &path = "/file", HttpMethod m = HTTP_GET) {
        // The port stands in the URL, while the call below still passes 80; the one in the URL has
        // to win for the connection to reach the server.
        url = "http://127.0.0.1:" + std::to_string(srv.port()) + path;
        return nubra_http_client_common(&client, url.c_str(), 80, nullptr, m, &data);
    }
    int recv(uint32_t timeout_ms = 30000) { return nubra_http_recv_data(&client, timeout_ms, &data); }
    // Calls recv until the body ends, collecting it.
    int recv_all(std::string *body, int max_calls = 1000) {
        // Pieces are added as C strings, which relies on the client terminating each one and on
        // bodies without NUL bytes.
        body->clear();
        // Bounds the number of calls, so a client that leaves is_more set for good fails the test
        // instead of hanging it. The 12345 returned then is just a value that differs from the
        // expected 0.
        for (int i = 0; i < max_calls; ++i) {
            int rc = recv();
            if (rc != 0) return rc;
            body->append(data.response_buf);
            if (!data.is_more) return 0;
        }
        return 12345;
    }
    // The handle serves as the connection flag: the client has to reset it to 0 whenever it
    // closes, also when it closes because of an error.
    bool connected() const { return client.network_stack.handle != 0; }
    std::string url;
};

const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n";

TEST(HttpClient, BodiesAreAssembledWhateverTheFraming) {
    struct Case {
        const char *name;
        std::string response;
        After after;
        // The body with its framing removed: chunk sizes, extensions and trailers must not show up
        // in it.
        std::string body;
    } cases[] = {
        {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", After::kIdle, "hello"},
        {"header names in any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 3\r\nX-A: b\r\n\r\nabc",
         After::kIdle, "abc"},
        {"long reason phrase",
         "HTTP/1.1 200 Everything Went Entirely According To Plan\r\nContent-Length: 2\r\n\r\nok",
         After::kIdle, "ok"},
        {"chunked with an extension", kChunked, After::kIdle, "hello world"},
        {"chunked with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", After::kIdle,
         "abc"},
        {"other encoding, ended by close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nuntil close", After::kClose, "until close"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", After::kIdle, ""},
        {"empty fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", After::kIdle, ""},
    };
    for (const auto &c : cases) {
        // The outcome must not depend on how the bytes are split, so each row runs both ways
        // against the same expectations.
        for (Delivery how : {Delivery::kWhole, Delivery::kBytewise}) {
            SCOPED_TRACE(std::string(c.name) + (how == Delivery::kBytewise ? ", byte by byte" : ""));
            Server srv(answer(c.response, how, c.after));
            Exchange ex;
            ASSERT_EQ(ex.open(srv), 0);
            std::string body;
            EXPECT_EQ(ex.recv_all(&body), 0);
            EXPECT_EQ(body, c.body);
            EXPECT_FALSE(ex.data.is_more);
            // The difference of the two counts is the number of body bytes handed out so far. It
            // has to hold for chunked and close-ended bodies too, where no total is announced at
            // the start.
            EXPECT_EQ(ex.data.response_content_len - ex.data.retrieve_len, static_cast<int>(c.body.size()));
            // The status code starts at index 9, right after "HTTP/1.1 ".
            EXPECT_EQ(ex.client.response_code, c.response.compare(9, 3, "204") == 0 ? 204 : 200);
        }
    }
}

TEST(HttpClient, BodyLargerThanTheBufferComesInPiecesWithCounts) {
    std::string body;
    // A repeating alphabet makes a lost, doubled or swapped piece visible in the comparison, which
    // a body of one letter would hide.
    for (int i = 0; i < 300; ++i) body += static_cast<char>('a' + i % 26);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Cuts the 300 bytes into eight chunks of 37 and a last one of 4. The sizes are written in
    // hex, so 37 goes out as 25.
    for (size_t off = 0; off < body.size(); off += 37) {
        std::string part = body.substr(off, 37);
        char size[16];
        snprintf(size, sizeof(size), "%zx\r\n", part.size());
        chunked += size + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        const char *name;
        std::string response;
        After after;
    } cases[] = {
        {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + body, After::kIdle},
        {"chunked", chunked, After::kIdle},
        {"ended by close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + body, After::kClose},
    };
    for (const auto &c : cases) {
        // Sizes around the edges, one byte of each going to the terminator: 2 gives a single byte
        // per call, 37 holds one byte less than a chunk, 38 exactly a chunk, and 301 the whole
        // body at once.
        for (size_t bufsize : {2, 16, 37, 38, 301}) {
            SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(bufsize));
            Server srv(answer(c.response, Delivery::kWhole, c.after));
            Exchange ex(bufsize);
            ASSERT_EQ(ex.open(srv), 0);
            std::string got;
            int calls = 0;
            int before = 0;
            // The smallest buffer needs about 300 calls for the body, so 400 leaves room and still
            // ends a loop that makes no progress.
            for (; calls < 400; ++calls) {
                ASSERT_EQ(ex.recv(), 0);
                size_t n = strlen(ex.data.response_buf);
                EXPECT_LE(n, bufsize - 1);
                // A full piece puts its terminator into the last byte. With a buffer of 16, n is
                // 15, buf[15] is no longer '#', and both sides are false. After a shorter piece
                // the last byte may still be filler only if the byte behind the terminator is
                // filler too.
                EXPECT_EQ(ex.buf[bufsize - 1] == '#', n < bufsize - 1 && ex.buf[n + 1] == '#');
                int now = ex.data.response_content_len - ex.data.retrieve_len;
                EXPECT_EQ(now - before, static_cast<int>(n));  // the counts follow every piece
                before = now;
                got += ex.data.response_buf;
                if (!ex.data.is_more) break;
                EXPECT_EQ(n, bufsize - 1);  // a call that leaves more filled the buffer
            }
            EXPECT_EQ(got, body);
        }
    }
}

TEST(HttpClient, BadResponsesGiveTheirErrorAndCloseTheConnection) {
    // Longer than the 1024-byte buffer an Exchange has by default, so the head cannot fit.
    const std::string big_header = "X-Big: " + std::string(1100, 'x') + "\r\n";
    struct Case {
        const char *name;
        std::string response;
        After after;
        // The codes are compared as they stand, and a name is no guide to the cause:
        // NUBRA_ERR_HTTP_UNRESOLVED_DNS is what a malformed status line gives, and also a chunk
        // that does not end in CRLF. Of the error statuses 404 and 403 have codes of their own;
        // 500, 416 and 302 share NUBRA_ERR_HTTP.
        int rc;
    } cases[] = {
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", After::kIdle,
         NUBRA_ERR_HTTP_NOT_FOUND},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", After::kIdle,
         NUBRA_ERR_HTTP_AUTH},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", After::kIdle, NUBRA_ERR_HTTP},
        {"range not satisfiable", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n",
         After::kIdle, NUBRA_ERR_HTTP},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", After::kIdle,
         NUBRA_ERR_HTTP},
        {"neither length nor chunked", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nbody", After::kClose,
         NUBRA_ERR_HTTP},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nbody", After::kIdle,
         NUBRA_ERR_HTTP},
        {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         After::kIdle, NUBRA_ERR_HTTP},
        {"length beyond an int", "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n", After::kIdle,
         NUBRA_ERR_HTTP},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", After::kIdle,
         NUBRA_ERR_HTTP},
        {"length beside chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", After::kIdle,
         NUBRA_ERR_HTTP},
        {"chunk size over 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab", After::kIdle,
         NUBRA_ERR_HTTP},
        {"chunk size beyond an int", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nab",
         After::kIdle, NUBRA_ERR_HTTP},
        {"chunk size not a number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab",
         After::kIdle, NUBRA_ERR_HTTP},
        {"chunk size line over the buffer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(1100, '0'), After::kIdle,
         NUBRA_ERR_HTTP},
        {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
         After::kIdle, NUBRA_ERR_HTTP_UNRESOLVED_DNS},
        {"headers over the buffer", "HTTP/1.1 200 OK\r\n" + big_header + "Content-Length: 1\r\n\r\nx",
         After::kIdle, NUBRA_ERR_FAILURE},
        {"status line over the buffer", "HTTP/1.1 200 " + std::string(1100, 'k'), After::kIdle,
         NUBRA_ERR_HTTP_UNRESOLVED_DNS},
        {"not a status line", "HTTZ/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", After::kIdle,
         NUBRA_ERR_HTTP_UNRESOLVED_DNS},
        {"closed before any byte", "", After::kClose, NUBRA_ERR_HTTP_CLOSED},
        {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Le", After::kClose, NUBRA_ERR_HTTP_CLOSED},
        {"silence", "", After::kIdle, NUBRA_ERR_HTTP_TIMEOUT},
        {"silence in the head", "HTTP/1.1 200 OK\r\n", After::kIdle, NUBRA_ERR_HTTP_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server srv(answer(c.response, Delivery::kWhole, c.after));
        Exchange ex;
        // Connecting and sending succeed in each case, so the error under test must come from
        // reading the answer.
        ASSERT_EQ(ex.open(srv), 0);
        // Only the silent peers wait out the time-out; the others answer long before it.
        EXPECT_EQ(ex.recv(c.rc == NUBRA_ERR_HTTP_TIMEOUT ? 300 : 30000), c.rc);
        // After an error the client has closed the connection itself and cleared is_more, so a
        // caller looping on is_more stops as well.
        EXPECT_FALSE(ex.connected());
        EXPECT_FALSE(ex.data.is_more);
        EXPECT_EQ(ex.buf.back(), '#');  // a small answer never reaches the buffer's end
    }
}

// A body cut short (the time ran out or the peer closed) hands out what came, counted, with
// is_more still set; the next call goes on from there or gives the reason. Before, the bytes
// were dropped with the error, and a download resumed from where the call began.
TEST(HttpClient, ShortReadGivesWhatCameThenTheReason) {
    struct Case {
        const char *name;
        std::string response;
        After after;
        std::string first;  // what the first call hands out
        // Silence and a close give different codes, so a caller can tell a slow peer from one that
        // has gone.
        int then;           // what the next call gives
        // Marks the two rows that stop within a size line or before a chunk's CRLF. Such a
        // position cannot be picked up again, so the connection goes at once; silence between size
        // lines or within chunk data leaves the stream usable.
        bool cut_framing;   // cut inside the framing: the first call has closed the connection
    } cases[] = {
        {"silence in a fixed body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::kIdle, "abc",
         NUBRA_ERR_HTTP_TIMEOUT, false},
        {"silence in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", After::kIdle,
         "ab", NUBRA_ERR_HTTP_TIMEOUT, false},
        {"silence at a size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
         After::kIdle, "ab", NUBRA_ERR_HTTP_TIMEOUT, false},
        // Cut inside the framing: the stream cannot go on, the bytes before still count.
        {"silence inside a size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1",
         After::kIdle, "ab", NUBRA_ERR_HTTP_CLOSED, true},
        {"silence before a chunk's CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab",
         After::kIdle, "ab", NUBRA_ERR_HTTP_CLOSED, true},
        {"closed in a fixed body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::kClose, "abc",
         NUBRA_ERR_HTTP_CLOSED, false},
        {"closed in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", After::kClose,
         "ab", NUBRA_ERR_HTTP_CLOSED, false},
        {"closed before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
         After::kClose, "ab", NUBRA_ERR_HTTP_CLOSED, false},
    };
    for (const auto &c : cases) {
        for (Delivery how : {Delivery::kWhole, Delivery::kBytewise}) {
            SCOPED_TRACE(std::string(c.name) + (how == Delivery::kBytewise ? ", byte by byte" : ""));
            Server srv(answer(c.response, how, c.after));
            Exchange ex;
            ASSERT_EQ(ex.open(srv), 0);
            std::string body;
            // Byte by byte the first bytes may come in more than one call; each hands out what came.
            int rc = 0;
            // Stops as soon as the expected bytes are in, because one call more would fetch the
            // reason instead of data. The limit of 100 ends the loop if calls succeed without
            // giving anything.
            for (int i = 0; i < 100 && rc == 0 && body.size() < c.first.size(); ++i) {
                rc = ex.recv(300);
                if (rc == 0) body += ex.data.response_buf;
            }
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(body, c.first);
            // A set is_more next to a return of 0 tells the caller that the body is incomplete and
            // that another call is due.
            EXPECT_TRUE(ex.data.is_more);
            // The counts cover exactly the bytes handed out, which is what a download needs to
            // resume at the right offset.
            EXPECT_EQ(ex.data.response_content_len - ex.data.retrieve_len, static_cast<int>(c.first.size()));
            if (c.cut_framing) {
                EXPECT_FALSE(ex.connected());
            }
            // The closing peer may be seen closed by the first call or the next.
            rc = ex.recv(300);
            // For the framing cuts the connection is closed already, and the call still gives
            // NUBRA_ERR_HTTP_CLOSED. A client closed by its user gets NUBRA_ERR_INVAL instead, as
            // the test of the connection state shows.
            EXPECT_EQ(rc, c.then);
            EXPECT_FALSE(ex.connected());
            EXPECT_FALSE(ex.data.is_more);
        }
    }
}

TEST(HttpClient, RequestHeadCarriesPathHostAuthorisationAndBody) {
    // Declared before the server because the script writes to it by reference and must not outlive
    // it.
    std::string request;
    Server srv([&](const Peer &p) {
        request = p.read_head();
        auto at = request.find("Content-Length: ");
        if (at != std::string::npos) {
            size_t body = std::stoul(request.substr(at + 16));
            // The read of the head may have taken in some of the body already. What lies behind
            // the blank line is counted and only the rest is read: with a length of 7 and 2 bytes
            // present, 5 more are awaited. Asking for all 7 would block.
            size_t have = request.size() - (request.find("\r\n\r\n") + 4);
            request += p.read_exact(body - have);
        }
        // Sent after the request is complete, so once recv() has returned below, the script is
        // done writing to the string the test compares.
        p.send_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        p.wait_closed(3000);
    });
    Exchange ex;
    ex.client.auth_user = "user";
    // Basic authorisation joins name and password with a colon. The name ends at the first one, so
    // a password may contain more of them.
    ex.client.auth_password = "pa:ss";
    // Extra headers are put into the request as they are, so the text must bring its own CRLF at
    // the end of each line.
    ex.client.header = "Accept: text/xml,application/json;*/*\r\n";
    ex.data.post_buf = "{\"a\":1}";
    ex.data.post_buf_len = 7;
    ex.data.post_content_type = "application/json";
    ex.url = "http://127.0.0.1:" + std::to_string(srv.port());  // no path
    ASSERT_EQ(nubra_http_client_common(&ex.client, ex.url.c_str(), 80, nullptr, HTTP_POST, &ex.data), 0);
    ASSERT_EQ(ex.recv(), 0);
    // Compares the request as a whole, which fixes the order of the lines as well. A URL without a
    // path must be asked for as "/", and Host carries the port because it is not the default one.
    EXPECT_EQ(request, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                           "\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n"
                           "Accept: text/xml,application/json;*/*\r\n"
                           "Content-Length: 7\r\nContent-Type: application/json\r\n\r\n{\"a\":1}");
    // The port in the URL overrides the 80 passed to the call.
    EXPECT_EQ(ex.client.remote_port, srv.port());
}

TEST(HttpClient, LongRequestHeadIsSentInPieces) {
    std::string request;
    Server srv([&](const Peer &p) {
        request = p.read_head();
        p.send_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        p.wait_closed(3000);
    });
    std::string header;
    // Forty lines of 44 or 45 bytes, 1790 in all.
    for (int i = 0; i < 40; ++i)
        header += "X-Header-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
    Exchange ex;
    ex.client.header = header.c_str();
    ASSERT_EQ(ex.open(srv, "/a/b?c=d#frag"), 0);
    ASSERT_EQ(ex.recv(), 0);
    // Calling rfind with position 0 tests for a prefix. The fragment after # concerns the client
    // alone and must not be sent, while the query string stays.
    EXPECT_EQ(request.rfind("GET /a/b?c=d HTTP/1.1\r\n", 0), 0u) << request;
    // Finding the block in one piece, followed by the blank line, shows that nothing was lost or
    // repeated where two pieces meet.
    EXPECT_NE(request.find(header + "\r\n"), std::string::npos);
}

TEST(HttpClient, UrlLimitsAndConnectionState) {
    HTTPClient c{};
    // A text without a scheme fails as a parse error before a connection is tried, and so do the
    // 128-character host and the port above 65535 below.
    EXPECT_EQ(nubra_http_client_connect(&c, "no-scheme-here", 80, nullptr), NUBRA_ERR_HTTP_PARSE);
    std::string host(128, 'h');
    EXPECT_EQ(nubra_http_client_connect(&c, ("http://" + host + "/x").c_str(), 80, nullptr),
              NUBRA_ERR_HTTP_PARSE);
    EXPECT_EQ(nubra_http_client_connect(&c, "http://127.0.0.1:99999/x", 80, nullptr), NUBRA_ERR_HTTP_PARSE);
    HTTPClientData d{};
    // This URL has a well-formed shape, so it passes the parser. The unknown scheme is refused
    // later, when the connection is made, and therefore gives a different code.
    EXPECT_EQ(nubra_http_client_common(&c, "httpsxyzw://127.0.0.1:1/", 80, nullptr, HTTP_GET, &d),
              NUBRA_ERR_HTTP_CONN);
    // Host and path are written into the request as they are: a space or a control
    // character would cut the request line or add header lines.
    for (const char *bad : {"http://127.0.0.1 :1/x", "http://127.0.0.1\r\nX-Injected: 1/x",
                            "http://127.0.0.1\t/x", "http://127.0.0.1\x7f/x"})
        EXPECT_EQ(nubra_http_client_connect(&c, bad, 80, nullptr), NUBRA_ERR_HTTP_PARSE) << bad;

    Server srv(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Delivery::kWhole, After::kIdle));
    Exchange ex;
    ASSERT_EQ(ex.open(srv), 0);
    // A client that is already connected is refused rather than connected again, so its open
    // handle is not overwritten. The close that follows prepares the two checks at the end of the
    // test.
    EXPECT_EQ(nubra_http_client_connect(&ex.client, ex.url.c_str(), 80, nullptr), NUBRA_ERR_HTTP_CONN);
    nubra_http_client_close(&ex.client);
    for (const char *path : {"/a b", "/a\r\nX-Injected: 1", "/a\tb", "/a\x7f"}) {
        // A peer that would answer properly is listening, so the refusal can only be due to the
        // path.
        Server bad(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        Exchange refused;
        EXPECT_EQ(refused.open(bad, path), NUBRA_ERR_HTTP_PARSE) << path;
        EXPECT_FALSE(refused.connected());
    }
    // Sending or receiving without a connection is a misuse by the caller and gives
    // NUBRA_ERR_INVAL, not one of the network codes.
    EXPECT_EQ(nubra_http_recv_data(&ex.client, 100, &ex.data), NUBRA_ERR_INVAL);
    EXPECT_EQ(nubra_http_send_data(&ex.client, HTTP_PUT, 100, &ex.data), NUBRA_ERR_INVAL);
}

TEST(HttpClient, ObjectStorageReaderKeepsTheWholeResponse) {
    struct Case {
        const char *name;
        std::string response;
        // Head and body share this buffer. In the chunked row with 70 bytes, the head takes 47 and
        // the data up to the second size line brings it to 66, so the 6 bytes of the second chunk
        // no longer fit. In the row with a fixed length, 39 + 40 = 79 bytes are too many.
        size_t bufsize;
        // This reader maps statuses in its own way: 500 and the redirects give
        // NUBRA_ERR_HTTP_NOT_FOUND here, while nubra_http_recv_data gives NUBRA_ERR_HTTP for 500
        // and 302.
        int rc;
        // True when the connection can carry another request: the answer was read to its exact end
        // and the peer did not announce a close.
        bool keeps_connection;
        bool times_out = false;  // the peer falls silent: the reader's own time-out ends it
    } cases[] = {
        {"fixed length", "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: 4\r\n\r\nbody", 1024, 0, true},
        {"chunked, size lines kept", kChunked, 1024, 0, true},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 1024, 0, true},
        // Interim answers (a proxy's 100 Continue, 102, 103 with its hints) come before the
        // final one on the same connection; the final one alone is the answer.
        {"100 Continue, then the answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 1024, 0, true},
        {"102 and 103, then the answer",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
         "HTTP/1.1 204 No Content\r\n\r\n",
         1024, 0, true},
        {"100 Continue, then a refusal",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 1024,
         NUBRA_ERR_HTTP_AUTH, false},
        {"100 Continue and nothing after it", "HTTP/1.1 100 Continue\r\n\r\n", 1024, NUBRA_ERR_HTTP_TIMEOUT,
         false, true},
        // A redirected PUT or copy stored nothing.
        {"moved",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://other/obj\r\nContent-Length: 0\r\n\r\n", 1024,
         NUBRA_ERR_HTTP_NOT_FOUND, false},
        {"found elsewhere", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nabc", 1024,
         NUBRA_ERR_HTTP_NOT_FOUND, false},
        // Nothing frames these bodies: whether they arrived whole is never known. Neither is
        // read to a close that may never come.
        {"endless 200 without length", "HTTP/1.1 200 OK\r\n\r\n" + std::string(300, 's'), 1024,
         NUBRA_ERR_HTTP, false},
        {"200 ended by another encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", 1024,
         NUBRA_ERR_HTTP, false},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 1024, 0,
         false},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 1024, NUBRA_ERR_HTTP_AUTH,
         false},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 1024, NUBRA_ERR_HTTP_NOT_FOUND,
         false},
        {"chunk bigger than the room left", kChunked, 70, NUBRA_ERR_HTTP, false},
        {"body bigger than the room left",
         "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'z'), 70, NUBRA_ERR_HTTP, false},
        {"head bigger than the buffer", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 20, NUBRA_ERR_HTTP,
         false},
        {"head over 1024 bytes", "HTTP/1.1 200 OK\r\nX: " + std::string(1100, 'x') + "\r\n\r\n", 4096,
         NUBRA_ERR_HTTP, false},
        {"chunk size beyond an int", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nab",
         4096, NUBRA_ERR_HTTP, false},
        {"silence in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", 1024, NUBRA_ERR_HTTP, false,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The peer stays open in each row, so the reader has to find the end of the answer from
        // its framing.
        Server srv(answer(c.response, Delivery::kBytewise, After::kIdle));
        Exchange ex(c.bufsize);
        ASSERT_EQ(ex.open(srv, "/obj", HTTP_PUT), 0);
        // The peer trickles its bytes: a time-out far above that, except where the time-out is the case.
        const uint32_t timeout_ms = c.times_out ? 300 : 30000;
        // A steady clock, because a change of the system time must not distort the measured
        // duration.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nubra_http_recv_duro_response(&ex.client, timeout_ms, &ex.data), c.rc);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.times_out) {
            EXPECT_GE(took,
                      std::chrono::milliseconds(timeout_ms - 1));  // the reader counts whole milliseconds
        } else {
            EXPECT_LT(took, std::chrono::milliseconds(timeout_ms));  // never waits for a close
        }
        if (c.rc == 0) {
            // Works out what the buffer should hold by dropping leading 1xx answers, each up to
            // and including its blank line. The row with 102 and 103 goes round twice and leaves
            // the 204.
            std::string final_answer = c.response;
            while (final_answer.rfind("HTTP/1.1 1", 0) == 0)
                final_answer = final_answer.substr(final_answer.find("\r\n\r\n") + 4);
            // The buffer holds status line, headers and body as they were sent, chunk size lines
            // included. A caller can thus still look up headers such as ETag.
            EXPECT_EQ(std::string(ex.data.response_buf), final_answer);
        }
        EXPECT_EQ(ex.connected(), c.keeps_connection);
    }
}

TEST(HttpClient, ObjectStorageFirstReadTakesAtMost127Bytes) {
    // The head takes 40 bytes, so a first read of 127 covers it and 87 bytes of the body.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'q');
    Server srv(answer(response, Delivery::kWhole, After::kIdle));
    Exchange ex(512);
    ASSERT_EQ(ex.open(srv), 0);
    ASSERT_EQ(nubra_http_recv_data_duro(&ex.client, 30000, &ex.data), 0);
    // The field works both ways: it goes in as the capacity of 512 and comes back as the number of
    // bytes read, so a caller must set it again before reusing the buffer.
    EXPECT_EQ(ex.data.response_buf_len, 127);
    EXPECT_EQ(std::string(ex.data.response_buf), response.substr(0, 127));
}

}  // namespace
