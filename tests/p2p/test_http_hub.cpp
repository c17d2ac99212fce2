// The HTTP module serving real clients over TCP: curl for methods, bodies,
// keep-alive and virtual hosts, socat for raw bytes (pipelining, bad lines).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/hub.h"
#include "http/message.h"
#include "http/resolver.h"
#include "http/server.h"
#include "http/tcp.h"
#include "http_test_support.h"
#include "test_support.h"

using namespace p2p::http;
using p2p_test::Child;

namespace {

// The module on this thread, listening on loopback, with two virtual hosts.
class Module {
  public:
    Module() : app_(p2p::SyncApplication::create()) {
        // EVLOOP_ONCE blocks until some event fires, and a child's exit is no event on this base.
        // This empty handler fires every 20 ms, so until() gets to test its condition again even
        // when no socket has anything to do.
        wake_ = event_new(
            app_->base(), -1, EV_PERSIST, [](int, short, void *) {}, nullptr);
        const timeval tick{0, 20000};
        event_add(wake_, &tick);
        init();
        Server *cam = Server::create();
        cam->name = "cam.test";
        cam->get(EqualMatch("/hello"),
                 [](Request *, Response *s) { s->status = 200, s->setBody("hello from cam"); });
        // Registered before the exact route for /files/exact, which still wins for that path; the
        // order of registration decides only between equal routes.
        cam->get(PrefixMatch("/files"), [](Request *q, Response *s) {
            s->status = 200;
            s->setBody("prefix " + q->path);
        });
        cam->get(EqualMatch("/files/exact"), [](Request *, Response *s) {
            s->status = 200;
            s->setBody("exact");
        });
        cam->get(EqualMatch("/files/exact"), [](Request *, Response *s) {
            s->status = 500;  // never: the first of two equal routes wins
        });
        // The body is whole only when the request completes.
        cam->post(EqualMatch("/echo"), [](Request *q, Response *) {
            // The route returns without setting a status, so the response stays open until the
            // body is in. For that reason this handler has to call end() itself, which the routes
            // that answer at once do not.
            q->on("complete", [](Request *r) {
                r->response()->status = 200;
                r->response()->setBody("got " + std::to_string(r->bodyLength()) + " " +
                                       r->bodyText().substr(0, 8));
                r->response()->end();
            });
        });
        EXPECT_EQ(load(cam), 0);
        Server *other = Server::create();
        other->name = "other.test";
        other->get(EqualMatch("/hello"), [](Request *, Response *s) {
            s->status = 200;
            s->setBody("hello from other");
        });
        EXPECT_EQ(load(other), 0);
        Server *dup = Server::create();
        dup->name = "other.test";
        // A second server with a name already loaded is refused with 1. The refused server stays
        // with the caller and is deleted here, while the two loaded ones are left to the module.
        EXPECT_EQ(load(dup), 1);
        delete dup;
        // Port 0 lets the system pick a free port, so parallel test runs do not collide. The
        // return value is the port chosen.
        port = tcp::listen(0, "127.0.0.1");
    }
    // The module goes first, then the deletions it deferred are carried out while the application
    // still exists. The wake event must be freed before the application, because its event base
    // goes with it.
    ~Module() {
        destroy();
        p2p::defer::flush();
        event_free(wake_);
        delete app_;
    }
    // Drives the loop on the test's own thread, which is also the server's thread: a test that
    // waited in any other way would keep the server from answering. Returns false after 30 seconds
    // instead of hanging.
    bool until(const std::function<bool()> &pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            event_base_loop(app_->base(), EVLOOP_ONCE);
        }
        return true;
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Runs the program to its end while the loop serves it; its whole output.
    std::string run(const std::vector<std::string> &argv) {
        Child c(argv);
        EXPECT_TRUE(until([&] { return c.exited(); }));
        return c.rest();
    }
    int port = 0;

  private:
    p2p::SyncApplication *app_;
    event *wake_;
};

TEST(P2pHttpHub, ServesCurl) {
    {
        Server *early = Server::create();
        EXPECT_EQ(load(early), 1);  // no module on this thread yet
        delete early;
    }
    Module m;
    ASSERT_GT(m.port, 1);
    // curl prints this after each transfer: the status, then the number of new connections. "hello
    // from cam 200 1" is a body, status 200 and one connect. The second URL of the keep-alive case
    // ends in "200 0" because it reused the first connection.
    const std::string fmt = " %{http_code} %{num_connects}";
    // The expected output is the body followed directly by that suffix. An unknown path has an
    // empty body, so its text starts with the space, while an unknown host gets a short text of
    // its own.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"exact route", {"-H", "Host: cam.test", m.url("/hello")}, "hello from cam 200 1"},
        {"host with a port", {"-H", "Host: cam.test:8080", m.url("/hello")}, "hello from cam 200 1"},
        {"virtual host", {"-H", "Host: other.test", m.url("/hello")}, "hello from other 200 1"},
        {"unknown host", {"-H", "Host: nobody.test", m.url("/hello")}, "404 Not found! 404 1"},
        {"unknown path", {"-H", "Host: cam.test", m.url("/nothing")}, " 404 1"},
        {"prefix route", {"-H", "Host: cam.test", m.url("/files/a/b")}, "prefix /files/a/b 200 1"},
        {"exact beats prefix", {"-H", "Host: cam.test", m.url("/files/exact")}, "exact 200 1"},
        {"the resolver's own host",
         {"-H", std::string("Host: ") + Resolver::kHost, m.url("/d?dn=localhost")},
         "127.0.0.1; 200 1"},
        {"HEAD ends without a body", {"-I", "-H", "Host: cam.test", m.url("/hello")}, ""},
        {"keep-alive reuse",
         {"-H", "Host: cam.test", m.url("/hello"), m.url("/files/x")},
         "hello from cam 200 1prefix /files/x 200 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-m", "20", "-w", fmt};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string out = m.run(argv);
        // With -I curl prints the head, whose other lines are not fixed here, so only parts are
        // looked for. Content-Length is 14, the size of "hello from cam", although no body
        // follows.
        if (std::string(c.name).rfind("HEAD", 0) == 0) {
            EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
            EXPECT_NE(out.find("Content-Length: 14"), std::string::npos) << out;
            EXPECT_NE(out.find("Server: Kelo Proxy"), std::string::npos) << out;
            EXPECT_NE(out.find(" 200 1"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, c.out);
        }
    }

    ek_test::TempDir dir;
    // The marker replaces the first eight bytes without changing the size. The echo thus shows
    // both that all 100000 bytes arrived and that the start of the body was kept.
    std::string big(100000, 'z');
    big.replace(0, 8, "ABCDEFGH");
    ASSERT_TRUE(ek_test::write_file(dir.file("body"), big));
    const std::string out =
        m.run({"/usr/bin/curl", "-s", "-m", "20", "-w", fmt, "-H", "Host: cam.test", "-H",
               "Transfer-Encoding: chunked", "--data-binary", "@" + dir.file("body"), m.url("/echo")});
    EXPECT_EQ(out, "got 100000 ABCDEFGH 200 1");
}

// Raw bytes through socat, whose output is read as it comes; it ends when the
// server closes the connection.
TEST(P2pHttpHub, RawRequestsWithSocat) {
    Module m;
    ASSERT_GT(m.port, 1);
    // With shut-none socat does not shut down its sending side when its input ends, so the server
    // does not take the end of the request for a closed client.
    const std::string target = "TCP:127.0.0.1:" + std::to_string(m.port) + ",shut-none";
    auto exchange = [&](const std::string &bytes) {
        // Output is collected on each turn of the loop, and once more after the exit for bytes
        // that came between the last read and the end. The child exits when the server closes, so
        // a connection left open fails the wait.
        Child c({"/usr/bin/socat", "-T", "60", "STDIO", target});
        EXPECT_TRUE(c.write(bytes));
        std::string seen;
        EXPECT_TRUE(m.until([&] {
            seen += c.available();
            return c.exited();
        }));
        return seen + c.available();
    };
    // Pipelined: both answered in order on one connection, closed after the one that asked.
    const std::string two = exchange(
        "GET /hello HTTP/1.1\r\nHost: cam.test\r\n\r\nGET /files/p HTTP/1.1\r\nHost: cam.test\r\n"
        "Connection: close\r\n\r\n");
    const size_t first = two.find("hello from cam");
    ASSERT_NE(first, std::string::npos) << two;
    EXPECT_LT(first, two.find("prefix /files/p"));
    // A search backwards limited to position 0 is a test for a prefix: the stream must begin with
    // the status line.
    EXPECT_EQ(two.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(two.find("Connection: close\r\n"), std::string::npos);

    // The garbage case gives its length explicitly: two control bytes, a space, "zz" and two line
    // ends make 9 bytes.
    const struct {
        const char *name;
        std::string bytes;
    } bad[] = {
        {"no version", "GET /hello\r\nHost: cam.test\r\n\r\n"},
        {"garbage", std::string("\x01\x02 zz\r\n\r\n", 9)},
        {"no host", "GET /hello HTTP/1.1\r\n\r\n"},
        {"bad version", "GET /hello HTTP/3.7\r\nHost: cam.test\r\n\r\n"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.name);
        // Answered 400 and closed, never handed to a route.
        const std::string out = exchange(b.bytes);
        EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
        EXPECT_EQ(out.find("hello from cam"), std::string::npos) << out;
    }
    // After the refused requests the same listener must still serve an ordinary client.
    EXPECT_EQ(m.run({"/usr/bin/curl", "-s", "-m", "20", "-H", "Host: cam.test", m.url("/hello")}),
              "hello from cam");
}

}  // namespace

namespace {

TEST(P2pHttpHub, VersionOfReliableUdpRequests) {
    p2p_test::Loop loop(false);
    Server *s = Server::create();
    s->version = "2.1";
    int reached = 0;
    s->get(EqualMatch("/x"), [&reached](Request *, Response *r) {
        ++reached;
        r->status = 200;
    });
    // Only "trel" requests are held to the server's version: without the header they get 400, with
    // another version 404, and with "2.1" they reach the route. Over "tcp" the missing header does
    // not matter.
    const struct {
        const char *transport;
        const char *version;  // null: no header
        int status;
        int reached;
    } cases[] = {{"trel", nullptr, 400, 0},
                 {"trel", "1.0", 404, 0},
                 {"trel", "2.1", 200, 1},
                 {"tcp", nullptr, 200, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " " + (c.version ? c.version : "-"));
        reached = 0;
        Request *q = Request::create();
        q->transport = c.transport;
        q->path = "/x";
        if (c.version) q->setHeader("Version", c.version);
        // The server is not loaded into a module; handle() is called directly and has finished
        // when it returns, so the results are checked at once.
        s->handle(q, q->response());
        EXPECT_EQ(q->response()->status, c.status);
        EXPECT_EQ(reached, c.reached);
        // True for refused requests and for the served ones alike, although the route never calls
        // end(): handle() completes the response itself.
        EXPECT_TRUE(q->response()->finished);
        delete q;
    }
    delete s;
}

}  // namespace
