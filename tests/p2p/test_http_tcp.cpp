// HTTP over TCP and TLS against real peers: the client against nginx, the
// reader against curl's own bytes, the listener serving curl.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "core/ca_store.h"
#include "http/message.h"
#include "http/tcp.h"
#include "http_test_support.h"
#include "p2p_test_support.h"

using namespace p2p::http;
using p2p::http::tcp::Listener;
using p2p_test::Child;
using p2p_test::fetch;
using p2p_test::Loop;
using p2p_test::Result;
using p2p_test::TempDir;

namespace {

// Byte i is the letter at (i * 7 + i / 251) % 26, so byte 0 is 'a' and byte 1 is 'h'. The i / 251
// term moves the sequence on at each multiple of 251: byte 251 gives 1758 % 26 = 16, a 'q'. The
// text comes round again after 3263 bytes instead of 26, so a body cut or joined a little off its
// place fails a plain comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// True when the shell ran and the command exited with 0. The string goes through a shell, which is
// why callers quote the paths they put into it.
bool run(const std::string &cmd) {
    return std::system(cmd.c_str()) == 0;
}

// nginx on loopback ports of its own: plain, TLS for localhost, and TLS with a
// certificate for another host.
class Nginx {
  public:
    // Lays out the document root, makes the second certificate, then starts the server. The order
    // matters: the configuration names other.pem and the files under www, and each ofstream here
    // is a temporary that is closed at the end of its statement, so the contents are on disk
    // before nginx runs.
    Nginx() {
        const std::string d = dir_.path();
        run("mkdir -p '" + d + "/www/chunked' '" + d + "/tmp'");
        std::ofstream(d + "/www/data.bin", std::ios::binary) << pattern(100000);
        std::ofstream(d + "/www/chunked/text.txt") << std::string(5000, 'x') << "tail";
        // A certificate of the test CA for a host that is not the one asked for.
        const std::string ca = EK_TEST_CA_DIR;
        // The request, its extension file and the signed certificate are made inside the temporary
        // directory. The serial file is named with -CAserial so that it lands there too, and not
        // beside the shared CA. A failure is recorded with ADD_FAILURE because the ASSERT macros
        // return from the function and cannot be used in a constructor.
        if (!run("cd '" + d +
                 "' && openssl req -newkey rsa:2048 -nodes -keyout other.key -subj /CN=other.test -out "
                 "other.csr 2>/dev/null && printf 'subjectAltName=DNS:other.test\\n' > other.ext && "
                 "openssl x509 -req -in other.csr -CA '" +
                 ca + "/ca.pem' -CAkey '" + ca +
                 "/ca.key' -CAcreateserial -CAserial other.srl -days 2 -extfile other.ext -out other.pem "
                 "2>/dev/null"))
            ADD_FAILURE() << "cannot make the other certificate";
        // start() either leaves child_ set or puts it back to null, so the loop ends at the first
        // server that answers. With a 30 second limit per attempt, five silent failures can take
        // 150 seconds.
        for (int attempt = 0; attempt < 5 && !child_; ++attempt) start(d, ca);
    }
    ~Nginx() {
        // child_ is null when no attempt succeeded. The process is told to end before dir_ is
        // destroyed, since members go after the destructor's body has run, so nginx does not lose
        // its directory while still serving from it.
        if (child_) {
            kill(child_->pid(), SIGTERM);
            child_->stop(false);
        }
        delete child_;
    }
    // Holds only after all three ports accepted a connection, so a test that checks it first can
    // fetch without waiting.
    bool ok() const { return child_ != nullptr; }
    std::string http(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(plain) + path;
    }
    std::string https(const std::string &path) const {
        return "https://localhost:" + std::to_string(tls) + path;
    }
    // Overwritten by each start attempt, so a URL built from them is valid once the constructor
    // has returned. They stay at the last ports tried even when ok() is false.
    int plain = 0, tls = 0, other = 0;

  private:
    // One attempt: picks three ports, writes the configuration, launches nginx and waits for it.
    // On return child_ is a listening server, or null if the process ended or the deadline passed.
    void start(const std::string &d, const std::string &ca) {
        plain = p2p_test::freePort();
        tls = p2p_test::freePort();
        other = p2p_test::freePort();
        std::ofstream conf(d + "/nginx.conf");
        // With daemon and master process off, nginx stays in the process that was launched, so its
        // pid is the one to signal. X-Conn carries nginx's connection number and lets a test tell
        // whether two answers shared a connection. /abs keeps the scheme and port it was asked on,
        // /down leads to the plain port even from TLS, and keepalive_timeout 0 makes /close end
        // its connection. sub_filter changes the body as it passes, so the length is not known
        // beforehand and the answer goes out chunked.
        conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log;\nevents { worker_connections 64; }\n"
             << "http {\n access_log off;\n client_body_temp_path " << d << "/tmp/b; proxy_temp_path " << d
             << "/tmp/p; fastcgi_temp_path " << d << "/tmp/f; uwsgi_temp_path " << d
             << "/tmp/u; scgi_temp_path " << d << "/tmp/s;\n default_type application/octet-stream;\n"
             << " server {\n  listen 127.0.0.1:" << plain << ";\n  listen 127.0.0.1:" << tls << " ssl;\n"
             << "  server_name localhost;\n  ssl_certificate " << ca << "/server.pem;\n  ssl_certificate_key "
             << ca << "/server.key;\n  root " << d << "/www;\n  add_header X-Conn $connection always;\n"
             << "  location = /abs { return 302 $scheme://$http_host/data.bin; }\n"
             << "  location = /rel { return 302 /data.bin; }\n"
             << "  location = /down { return 302 http://127.0.0.1:" << plain << "/data.bin; }\n"
             << "  location = /close { keepalive_timeout 0; return 200 closing; }\n"
             << "  location /chunked/ { sub_filter tail TAIL; sub_filter_types *; }\n }\n"
             << " server {\n  listen 127.0.0.1:" << other << " ssl;\n  ssl_certificate " << d
             << "/other.pem;\n  ssl_certificate_key " << d << "/other.key;\n  return 200 wrong;\n }\n}\n";
        // Flushes the configuration before the process that reads it is launched; conf would
        // otherwise stay open until the end of this method.
        conf.close();
        child_ = new Child({"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // All three ports are needed, as plain, TLS and the wrong certificate are separate
        // listeners. Connecting is the only sign of readiness used; the process running is not
        // enough, since it binds its ports some time after launch.
        while (!(p2p_test::canConnect(plain) && p2p_test::canConnect(tls) && p2p_test::canConnect(other))) {
            if (child_->exited() || std::chrono::steady_clock::now() > deadline) {
                // A port taken meanwhile by someone else: try again with fresh ones.
                if (!child_->exited()) kill(child_->pid(), SIGTERM);
                // The child is stopped and deleted, and the pointer cleared, so the constructor's
                // loop sees null and tries again, and the destructor does not delete it twice.
                child_->stop(false);
                delete child_;
                child_ = nullptr;
                return;
            }
            usleep(20000);  // polling nginx's ports until it listens
        }
    }
    TempDir dir_;
    Child *child_ = nullptr;
};

// Adds the test CA to the process-wide store. The static runs the parse once, however many tests
// call this, because parsing again would append a second copy to the chain. A result of 0 means
// the whole file parsed; a positive one would mean some certificates in it did not. The ASSERT
// returns from this helper alone, so a caller carries on after a failure.
void trustTestCa() {
    static const bool once = [] {
        return mbedtls_x509_crt_parse_file(p2p::CaCertsStore::instance().certs(), EK_TEST_CA_DIR "/ca.pem") ==
               0;
    }();
    ASSERT_TRUE(once);
}

}  // namespace

TEST(P2pHttpTcp, ClientAgainstNginx) {
    Nginx nginx;
    ASSERT_TRUE(nginx.ok());
    trustTestCa();
    Loop loop;
    const std::string data = pattern(100000);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto url = [&](const std::string &p) { return tls ? nginx.https(p) : nginx.http(p); };

        // Both ends of a byte range are inclusive: 1000 to 1999 is 1000 bytes, which is what
        // substr(1000, 1000) takes from the pattern.
        Result ranged = fetch(loop, url("/data.bin"), [](Request *r) { r->range(Range{1000, 1999}, false); });
        EXPECT_EQ(ranged.status, 206);
        EXPECT_TRUE(ranged.success);
        EXPECT_EQ(ranged.body, data.substr(1000, 1000));

        for (const char *path : {"/abs", "/rel"}) {
            SCOPED_TRACE(path);
            Result moved = fetch(loop, url(path));
            EXPECT_EQ(moved.redirects, 1);
            EXPECT_EQ(moved.status, 206);  // the redirect carries a Range from byte 0
            EXPECT_EQ(moved.body, data);
            EXPECT_TRUE(moved.success);
        }

        // The file holds 5000 x's and "tail"; nginx rewrites the last word to "TAIL" on the way
        // out. Seeing the new word at the end shows that the chunks were joined in order and that
        // no chunk framing stayed in the body.
        Result chunked = fetch(loop, url("/chunked/text.txt"));
        EXPECT_EQ(chunked.status, 200);
        EXPECT_EQ(chunked.headers.count("Transfer-Encoding"), 1u);
        EXPECT_EQ(chunked.body, std::string(5000, 'x') + "TAIL");

        // Keep-alive: the second request runs on the connection the first released.
        auto *pool = p2p::http::tcp::kPools->pool(url("/"));
        Result a = fetch(loop, url("/data.bin"));
        // Taken after the first fetch has given its connection back, so it is the baseline for
        // what follows. The second fetch must borrow a connection and return it, leaving the count
        // as it was, while an equal X-Conn shows it was the same one.
        const size_t idle = pool->idleCount();
        Result b = fetch(loop, url("/data.bin"));
        EXPECT_EQ(a.body, data);
        EXPECT_EQ(a.headers["X-Conn"], b.headers["X-Conn"]);
        EXPECT_EQ(pool->busyCount(), 0u);
        EXPECT_EQ(pool->idleCount(), idle);

        // Connection: close ends the connection; the next request opens another.
        Result closing = fetch(loop, url("/close"));
        EXPECT_EQ(closing.body, "closing");
        EXPECT_EQ(closing.headers["Connection"], "close");
        // The /close request took one of the idle connections and that one does not come back,
        // hence idle - 1. The loop has to run for this, since the connection may be dropped after
        // the fetch has already returned.
        EXPECT_TRUE(loop.until([&] { return pool->idleCount() == idle - 1 && pool->busyCount() == 0; }));
        Result after = fetch(loop, url("/data.bin"));
        EXPECT_NE(after.headers["X-Conn"], closing.headers["X-Conn"]);

        // A 404 is a complete answer, yet it counts as a failure of the request, so callers must
        // not take an exchange that ended in order for a success.
        Result missing = fetch(loop, url("/missing"));
        EXPECT_EQ(missing.status, 404);
        EXPECT_TRUE(missing.failure);
        EXPECT_FALSE(missing.success);
    }

    // An https page that sends the client to http is not followed.
    Result down = fetch(loop, nginx.https("/down"));
    // The 302 itself is what the caller is left with: its status stays visible, the redirect count
    // is still 0 and the error tells that the target was refused.
    EXPECT_EQ(down.status, 302);
    EXPECT_EQ(down.error, 7);
    EXPECT_EQ(down.redirects, 0);
    EXPECT_FALSE(down.success);

    // A certificate for another host fails the exchange.
    Result wrong = fetch(loop, "https://localhost:" + std::to_string(nginx.other) + "/");
    EXPECT_NE(wrong.error, 0);
    EXPECT_FALSE(wrong.success);
    EXPECT_EQ(wrong.body, "");
}

TEST(P2pHttpTcp, RedirectToAnotherHostDropsCredentials) {
    Loop loop;
    // Two servers of our own; a redirect within one keeps the credentials, one to the other drops them.
    Listener *a = Listener::create();
    Listener *b = Listener::create();
    // Port 0 lets the system choose, and listen returns the port it got, or 0 on failure. Both
    // listeners share one address and differ in port alone, so the port has to count as part of
    // the host for the credentials to be dropped.
    const int pa = a->listen(0, "127.0.0.1");
    const int pb = b->listen(0, "127.0.0.1");
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    const std::string baseA = "http://127.0.0.1:" + std::to_string(pa);
    const std::string baseB = "http://127.0.0.1:" + std::to_string(pb);
    std::vector<Headers> seen;
    // new_request comes before the request has been read in full, so the handler only hooks
    // "complete" on it and answers from there. The headers are recorded in order of arrival: the
    // first entry is the original request, the second the one made for the redirect.
    auto serve = [&](Listener *ls) {
        ls->lastRequest()->on("complete", [&](Request *r) {
            seen.push_back(r->headers);
            Response *out = r->response();
            out->status = 200;
            if (r->path == "/same") {
                out->status = 302;
                out->setHeader("Location", "/final");
            } else if (r->path == "/other") {
                out->status = 302;
                out->setHeader("Location", baseB + "/final");
            }
            out->end();
        });
    };
    a->on("new_request", serve);
    b->on("new_request", serve);
    const struct {
        const char *path;
        bool keeps;
    } cases[] = {{"/same", true}, {"/other", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        seen.clear();
        // The credentials come in two ways, a header set directly and one set by a callback. Both
        // have to follow the same rule when the request is sent again to a new target.
        Result r = fetch(loop, baseA + c.path, [](Request *q) {
            q->setHeader("Cookie", "s=1");
            q->authorization = [](Request *req) { req->setHeader("Authorization", "Bearer secret"); };
        });
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.redirects, 1);
        // An ASSERT, because the lines below index both entries.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].count("Authorization"), 1u);
        EXPECT_EQ(seen[1].count("Authorization"), c.keeps ? 1u : 0u);
        EXPECT_EQ(seen[1].count("Cookie"), c.keeps ? 1u : 0u);
    }
    delete a;
    delete b;
}

TEST(P2pHttpTcp, ReaderOnCurlBytes) {
    Loop loop(false);
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *body;
        bool chunked;
    } cases[] = {
        {"get", {"-H", "X-Extra: 1"}, "", false},
        {"form post", {"--data", "a=1&b=two"}, "a=1&b=two", false},
        {"chunked upload",
         {"-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/json", "--data",
          "{\"k\":\"v\"}"},
         "{\"k\":\"v\"}",
         true},
    };
    // A fixed seed gives the same cuts on each run, so a failure at some split can be repeated.
    std::mt19937 rng(18);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Capture what curl sends on a plain socket.
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
        socklen_t len = sizeof sin;
        getsockname(ls, reinterpret_cast<sockaddr *>(&sin), &len);
        listen(ls, 1);
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-m", "20", "-o", "/dev/null"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + "/cam/path?x=1&y=%20z");
        Child curl(argv);
        int fd = accept(ls, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        std::string bytes;
        // Nothing answers curl, so the capture must know by itself when the request is whole: the
        // zero chunk for a chunked upload, the body text for a form, or the blank line after the
        // headers when there is no body.
        const std::string end = c.chunked ? "0\r\n\r\n" : (c.body[0] ? c.body : "\r\n\r\n");
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // The size is compared first because bytes.size() - end.size() would wrap round while
        // fewer bytes than the marker have come in.
        while (bytes.size() < end.size() || bytes.compare(bytes.size() - end.size(), end.size(), end) != 0) {
            ASSERT_GT(poll(&p, 1, 20000), 0) << bytes;
            const ssize_t n = read(fd, buf, sizeof buf);
            ASSERT_GT(n, 0);
            bytes.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        close(ls);
        curl.stop(false);

        // Fed in random pieces, twice over, as a pipelined pair.
        const std::string twice = bytes + bytes;
        evbuffer *in = evbuffer_new();
        // The two rounds share the buffer. Round 0 feeds pieces of 1 to 40 bytes until feed stops
        // returning 1, its sign for more input, and then adds whatever is left of both copies.
        // Round 1 adds nothing: it must find the second message complete in what round 0 left,
        // which fails if the reader took a byte too many or too few.
        for (int round = 0; round < 2; ++round) {
            p2p_test::MemoryStream *s = p2p_test::MemoryStream::make(1);
            Request *req = Request::create();
            req->keep = true;
            s->bind(req);
            s->bind(req->response());
            s->start();
            std::string body;
            int rc = 1;
            size_t at = round == 0 ? 0 : twice.size();
            if (round == 0) {
                while (rc == 1 && at < twice.size()) {
                    const size_t n = std::min<size_t>(1 + rng() % 40, twice.size() - at);
                    evbuffer_add(in, twice.data() + at, n);
                    at += n;
                    rc = s->feed(in);
                }
                // What the first message left behind joins the rest.
                evbuffer_add(in, twice.data() + at, twice.size() - at);
            } else {
                rc = s->feed(in);
            }
            EXPECT_EQ(rc, 0);
            body += req->bodyText();
            EXPECT_EQ(req->errorCode(), 0);
            EXPECT_EQ(req->method, c.body[0] ? kPost : kGet);
            EXPECT_EQ(req->path, "/cam/path");
            // The query held y=%20z, so the value is percent-decoded by the time it is in params.
            EXPECT_EQ(req->params["y"], " z");
            // curl's request line carries just the path and query, so the reader has to put the
            // scheme and host in front itself.
            EXPECT_EQ(req->url.rfind("http://127.0.0.1:", 0), 0u);
            EXPECT_EQ(body, c.body);
            EXPECT_EQ(req->transferType, c.chunked ? kChunked : kByLength);
            // Fields of a form body land in the same params as those of the query.
            if (std::string(c.name) == "form post") {
                EXPECT_EQ(req->params["b"], "two");
            }
            delete req;
        }
        EXPECT_EQ(evbuffer_get_length(in), 0u);
        evbuffer_free(in);
    }
}

TEST(P2pHttpTcp, ListenerServesCurl) {
    Loop loop;
    Listener *l = Listener::create();
    const int port = l->listen(0, "127.0.0.1");
    ASSERT_GT(port, 0);
    int served = 0;
    l->on("new_request", [&](Listener *ls) {
        ls->lastRequest()->on("complete", [&](Request *r) {
            ++served;
            Response *out = r->response();
            out->status = r->path == "/missing" ? 404 : 200;
            out->setHeader("Content-Type", "text/plain");
            out->setBody("path=" + r->path + " peer=" + r->peerName.substr(0, 10) + "\n");
            out->end();
        });
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    Child curl({"/usr/bin/curl", "-s", "-m", "20", "-w", "%{http_code} %{num_connects}\\n", base + "/one",
                base + "/two", base + "/missing"});
    // The listener is served by this thread's loop, so the wait for curl has to run the loop; a
    // blocking wait would leave curl without answers.
    ASSERT_TRUE(loop.until([&] { return curl.exited(); }));
    // The number after each status is how many connections curl opened for that transfer. It is 1
    // and then 0 twice, so all three requests went over one kept connection, the 404 included.
    EXPECT_EQ(curl.rest(),
              "path=/one peer=127.0.0.1:\n200 1\npath=/two peer=127.0.0.1:\n200 0\npath=/missing "
              "peer=127.0.0.1:\n404 0\n");
    EXPECT_EQ(served, 3);

    // A failing bind reports 0 and logs the reason.
    p2p_test::LogCapture log;
    Listener *again = Listener::create();
    // The first listener still holds the port, which is what makes this bind fail; it must not be
    // deleted before this check.
    EXPECT_EQ(again->listen(static_cast<uint16_t>(port), "127.0.0.1"), 0);
    EXPECT_TRUE(log.contains("Couldn't create tcp listener on port"));
    delete again;
    delete l;
}

TEST(P2pHttpTcp, TimeoutRetryResumes) {
    Loop loop;
    Listener *l = Listener::create();
    const int port = l->listen(0, "127.0.0.1");
    ASSERT_GT(port, 0);
    const std::string data = pattern(3000);
    std::vector<std::string> ranges;
    l->on("new_request", [&](Listener *ls) {
        ls->lastRequest()->on("complete", [&](Request *r) {
            const std::string *range = r->header("Range");
            ranges.push_back(range ? *range : "");
            Response *out = r->response();
            // The Range header tells the two attempts apart. Without it the server promises 3000
            // bytes, sends 1000 and never calls end. With it the rest is served: from byte 1000,
            // Content-Range reads "bytes 1000-2999/3000" and the body is 2000 bytes.
            if (!range) {
                // The first answer stalls after a third of its body.
                out->status = 200;
                out->setHeader("Content-Length", std::to_string(data.size()));
                out->flushHead();
                out->write(reinterpret_cast<const uint8_t *>(data.data()), 1000);
                return;
            }
            const size_t from = r->rng.first;
            out->status = 206;
            out->setHeader("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(data.size() - 1) + "/" +
                                                std::to_string(data.size()));
            out->setBody(data.substr(from));
            out->end();
        });
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";
    const struct {
        int attempts;
        bool completes;
    } cases[] = {{2, true}, {1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attempts);
        ranges.clear();
        bool gaveUp = false;
        Result r = fetch(loop, url, [&](Request *q) {
            // attempts counts the first try too, so 2 allows one retry and 1 allows none. The
            // time-out is half a second.
            q->attempts = static_cast<uint8_t>(c.attempts);
            q->flags |= Request::kResume;
            q->setTimeout(timeval{0, 500000});
            q->on("timeout", [&](Request *) { gaveUp = true; });
        });
        if (c.completes) {
            // The status is that of the last attempt, while the body is the whole file: what the
            // first attempt delivered, joined by what the second brought.
            EXPECT_EQ(r.status, 206);
            EXPECT_EQ(r.body, data);
            ASSERT_EQ(ranges.size(), 2u);
            EXPECT_EQ(ranges[0], "");
            // The second attempt starts where the first stopped delivering.
            std::smatch m;
            ASSERT_TRUE(std::regex_match(ranges[1], m, std::regex("bytes=([0-9]+)-")));
            // The offset depends on how much of the 1000 bytes had been delivered when the
            // time-out struck, so a range is checked and not an exact value.
            EXPECT_GT(std::stoul(m[1]), 0u);
            EXPECT_LE(std::stoul(m[1]), 1000u);
            EXPECT_FALSE(gaveUp);
        } else {
            EXPECT_EQ(r.error, 14);
            EXPECT_TRUE(gaveUp);
            EXPECT_EQ(ranges.size(), 1u);
        }
    }
    delete l;
}

TEST(P2pHttpTcp, RedirectLoopsAndCancelledExchanges) {
    Loop loop;
    Listener *l = Listener::create();
    const int port = l->listen(0, "127.0.0.1");
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    int loops = 0;
    l->on("new_request", [&](Listener *ls) {
        ls->lastRequest()->on("complete", [&](Request *r) {
            Response *out = r->response();
            if (r->path == "/loop") {
                ++loops;
                out->status = 302;
                out->setHeader("Location", "/loop");
                out->end();
            } else if (r->path == "/elsewhere") {
                // A target no request of ours takes (its query is past the bound): the redirect
                // fails as it starts.
                out->status = 302;
                out->setHeader("Location", "/fine?q=" + std::string(5000, 'a'));
                out->end();
            } else if (r->path == "/stall") {
                // Half a body, then nothing.
                out->status = 200;
                out->setHeader("Content-Length", "100");
                out->flushHead();
                out->write(reinterpret_cast<const uint8_t *>("0123456789"), 10);
            } else {
                out->status = 200;
                out->setBody(std::string("fine"));
                out->end();
            }
        });
    });

    // A redirect that leads back to itself ends after a bounded number of hops.
    Result looped = fetch(loop, base + "/loop");
    EXPECT_EQ(looped.error, 7);
    EXPECT_EQ(looped.redirects, kMaxRedirects);
    // The server sees one request more than the number of redirects followed, because the original
    // request is not a redirect.
    EXPECT_EQ(loops, kMaxRedirects + 1);
    EXPECT_FALSE(looped.success);

    // A redirect whose request fails at once ends the exchange with that failure (and leaks
    // nothing: the sanitizer build checks); without following, a 302 is a success of its own.
    Result odd = fetch(loop, base + "/elsewhere");
    EXPECT_EQ(odd.error, 7);
    EXPECT_FALSE(odd.success);
    Result kept = fetch(loop, base + "/elsewhere", [](Request *q) { q->flags &= ~Request::kFollow; });
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(kept.redirects, 0);
    EXPECT_TRUE(kept.success);

    // A request cancelled inside its response leaves no half-read connection in the pool.
    bool cancelled = false;
    // Built by hand and not through fetch, because the cancel has to come from inside the
    // response's own event.
    Request *r = Request::with("tcp");
    r->url = base + "/stall";
    int errorCode = 0;
    r->response()->on("chunk", [&](Response *rs) {
        // Waits for body bytes so that the cancel falls in the middle of the body, with 90 of the
        // promised 100 bytes still owed. The flag keeps a later chunk event from cancelling again.
        if (!cancelled && rs->bodyLength() > 0) {
            cancelled = true;
            rs->request()->cancel();
        }
    });
    r->response()->on("complete", [&](Response *rs) { errorCode = rs->errorCode(); });
    r->get();
    ASSERT_TRUE(loop.until([&] { return errorCode != 0; }));
    EXPECT_EQ(errorCode, 5);
    auto *pool = p2p::http::tcp::kPools->pool(base + "/");
    EXPECT_TRUE(loop.until([&] { return pool->busyCount() == 0; }));
    // Had the stalled connection gone back to the pool, this request could have been sent on it
    // and read as its answer what still belonged to the old body.
    Result next = fetch(loop, base + "/after");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "fine");
    delete l;
}
