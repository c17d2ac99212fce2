// The name resolver: its DES and padding against openssl, the HTTP-DNS lookups
// against the stand-in service, the cache, and TCP connections to host names.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "http/message.h"
#include "http/resolver.h"
#include "http/tcp.h"
#include "http_test_support.h"
#include "p2p_settings.h"
#include "test_support.h"

using namespace p2p::http;
using p2p_test::Child;
using p2p_test::Loop;

namespace {

// Given both to the service on its command line and to the resolver in setUp, so the two can read
// each other. DES takes exactly eight bytes as key; the five-byte key tried below is refused.
const std::string kKey = "QwRtZpKm";

// Enciphers with the openssl command to get a reference independent of the resolver. openssl adds
// the padding itself, so plain must come in unpadded. Single DES lives in the legacy provider, and
// naming one provider stops the default from loading on its own, hence both are named.
std::string opensslDes(const std::string &plain) {
    ek_test::TempDir dir;
    EXPECT_TRUE(ek_test::write_file(dir.file("in"), plain));
    int status = -1;
    ek_test::run("openssl enc -des-ecb -provider legacy -provider default -K " +
                     ek_test::to_hex(kKey.data(), kKey.size()) + " -in " + dir.file("in") + " -out " +
                     dir.file("out"),
                 &status);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(status, 0);
    return ek_test::read_text(dir.file("out"));
}

TEST(P2pResolver, DesAndPaddingMatchOpenssl) {
    // Lengths on both sides of the eight-byte block, and 255, the longest name the resolver takes.
    // 7 pads to 8, 8 to 16, 255 to 256.
    for (size_t n : {1, 7, 8, 9, 255}) {
        SCOPED_TRACE(n);
        std::string name(n, 'a');
        // Cycling letters make neighbouring blocks differ. In ECB equal blocks encipher alike, so
        // a name of one repeated letter would hide blocks in the wrong order.
        for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>('a' + i % 26);
        const std::string padded = Resolver::pad(name);
        EXPECT_EQ(padded.size(), (n / 8 + 1) * 8);  // a whole block more when already whole
        std::string cipher, back;
        ASSERT_TRUE(Resolver::des(kKey, true, padded, &cipher));
        // The reference gets the unpadded name, so this compares the padding bytes as well as the
        // cipher.
        EXPECT_EQ(cipher, opensslDes(name));
        ASSERT_TRUE(Resolver::des(kKey, false, cipher, &back));
        ASSERT_TRUE(Resolver::unpad(&back));
        EXPECT_EQ(back, name);
    }
    std::string out;
    EXPECT_FALSE(Resolver::des("short", true, std::string(8, 'x'), &out));
    EXPECT_FALSE(Resolver::des(kKey, true, std::string(7, 'x'), &out));

    // The last byte gives the padding length n, and the last n bytes must all equal n: 02 03 03
    // fails since n is 3 but the third byte from the end is 2. Zero, more than eight and a length
    // that is not whole blocks fail too. Explicit lengths keep the string with the zero byte from
    // being cut short.
    const struct {
        std::string text;
        bool ok;
    } pads[] = {{std::string("abcdefg\x01", 8), true},
                {std::string(8, '\x08'), true},
                {std::string("abcdefg\x00", 8), false},
                {std::string("abcdefg\x09", 8), false},
                {std::string("abcde\x02\x03\x03", 8), false},
                {std::string("abc\x01", 4), false},
                {"", false}};
    for (const auto &p : pads) {
        // unpad shortens its argument in place; the copy leaves the original for the failure
        // message.
        std::string t = p.text;
        EXPECT_EQ(Resolver::unpad(&t), p.ok) << ek_test::to_hex(p.text.data(), p.text.size());
    }
}

// The stand-in service and a resolver that asks only it.
class HttpDns {
  public:
    explicit HttpDns(const std::string &answers) {
        const std::string file = dir_.file("answers.json");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the service starts and reads it.
        std::ofstream(file) << answers;
        child_.reset(new Child({"/usr/bin/python3", "-m", "cloud.http_dns", "--account", "4711", "--key",
                                kKey, "--answers", file},
                               p2p_test::cloudDir()));
        const std::string line = child_->line();
        // The service must announce its port first. Anything else leaves port at 0, which the
        // tests check before going on.
        port = line.rfind("PORT ", 0) == 0 ? std::stoi(line.substr(5)) : 0;
    }
    // The next query the service took: "name hex-digits".
    std::string next() {
        const std::string line = child_->line();
        // An unexpected line comes back in angle brackets, so the caller's comparison fails and
        // shows it.
        return line.rfind("QUERY ", 0) == 0 ? line.substr(6) : "<" + line + ">";
    }
    void setUp(Resolver *r) const {
        // HTTP-DNS alone, so that a local lookup can't answer in place of the service.
        r->methods = Resolver::kHttpDns;
        r->dnsUrl = "http://127.0.0.1:" + std::to_string(port);
        r->account = "4711";
        r->key = kKey;
    }
    int port = 0;

  private:
    // Declared before child_ and so destroyed after it: the directory outlives the process that
    // was given a file in it.
    ek_test::TempDir dir_;
    std::unique_ptr<Child> child_;
};

struct Got {
    bool done = false;
    int status = 0;
    std::string body;
};

// Turns the callback into a plain return value by running the loop until it fires. It works
// whether query answers at once or later. The callback writes to the local g, so it has to run
// before this returns.
Got ask(Loop &loop, Resolver *r, const std::string &name) {
    Got g;
    r->query(name, [&g](int status, const std::string &body) {
        g.done = true;
        g.status = status;
        g.body = body;
    });
    EXPECT_TRUE(loop.until([&] { return g.done; })) << name;
    return g;
}

// A plain answer is addresses split by semicolons, then a comma and the TTL. The nopad text is 16
// bytes, two whole blocks, but ends in the letter A (65), which is no valid padding length.
// unknown.example is left out on purpose.
const char *kAnswers = R"({
  "two.example": {"plain": "10.0.0.1;10.0.0.2,60"},
  "eight888": {"plain": "10.0.0.8,30"},
  "v6only.example": {"plain": "::1,30"},
  "mixed.example": {"plain": "not-an-address;10.1.2.3,5"},
  "illegal.example": {"plain": "bogus;also-bogus,5"},
  "empty.example": {"empty": true},
  "badpad.example": {"nopad": "10.0.0.1,60AAAAA"},
  "nothex.example": {"raw": "zz00"},
  "ttl0.example": {"plain": "10.9.9.9,0"},
  "sentinel": {"plain": "10.0.0.99,60"},
  "hang.example": {"hang": true}
})";

TEST(P2pResolver, HttpDnsAnswers) {
    HttpDns svc(kAnswers);
    ASSERT_GT(svc.port, 0);
    Loop loop;
    Resolver *r = Resolver::create();
    r->prepare();
    svc.setUp(r);
    const std::string longName(255, 'n');
    const struct {
        std::string name;
        int status;
        const char *body;
        // Two hex digits a byte: the 11 bytes of two.example pad to 16, giving 32 digits; 255 pad
        // to 256, giving 512.
        int digits;  // of the enciphered name the service saw
        int ttl;
    } cases[] = {
        {"two.example", 200, "10.0.0.1;10.0.0.2;", 32, 60},
        {"eight888", 200, "10.0.0.8;", 32, 30},  // a whole block of padding more
        {"v6only.example", 200, "::1;", 32, 30},
        {"mixed.example", 200, "10.1.2.3;", 32, 5},  // only the literals, so the first is usable
        {"illegal.example", 404, "", 32, 0},
        {"empty.example", 404, "", 32, 0},
        {"badpad.example", 404, "", 32, 0},
        {"nothex.example", 404, "", 32, 0},
        {"unknown.example", 404, "", 32, 0},
        {longName, 404, "", 512, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Got g = ask(loop, r, c.name);
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(g.body, c.body);
        // Queries are read in the order they arrived, one for each lookup that reaches the
        // service. A missing or extra read would shift all later comparisons.
        EXPECT_EQ(svc.next(), c.name + " " + std::to_string(c.digits));
        // Failed names keep a record too, with TTL 0, so it must exist in every case.
        const Resolver::Record *rec = r->record(c.name);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->ttl, c.ttl);
    }
    // Refused before anything is sent.
    EXPECT_EQ(ask(loop, r, longName + "n").status, 400);
    EXPECT_EQ(ask(loop, r, "").status, 400);

    // A failed name is asked again, and answered again, rather than left waiting.
    Got again = ask(loop, r, "empty.example");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(svc.next(), "empty.example 32");
    // A name within its TTL comes from the cache; one past it (TTL 0) is asked again.
    EXPECT_EQ(ask(loop, r, "ttl0.example").body, "10.9.9.9;");
    EXPECT_EQ(svc.next(), "ttl0.example 32");
    // No query is read after this one. Had the name been sent, the next read would return it
    // instead of ttl0.example.
    EXPECT_EQ(ask(loop, r, "two.example").body, "10.0.0.1;10.0.0.2;");
    EXPECT_EQ(ask(loop, r, "ttl0.example").body, "10.9.9.9;");
    EXPECT_EQ(svc.next(), "ttl0.example 32");
    EXPECT_EQ(ask(loop, r, "sentinel").status, 200);
    EXPECT_EQ(svc.next(), "sentinel 32");  // two.example was not asked again
    delete r;
}

TEST(P2pResolver, CacheIsBounded) {
    HttpDns svc(kAnswers);
    ASSERT_GT(svc.port, 0);
    Loop loop;
    Resolver *r = Resolver::create();
    r->prepare();
    svc.setUp(r);
    // With room for two, the third name pushes out two.example. Its TTL of 60 has not run out, so
    // the repeated query below can only come from the eviction.
    r->capacity = 2;
    for (const char *n : {"two.example", "eight888", "mixed.example"}) {
        EXPECT_EQ(ask(loop, r, n).status, 200) << n;
        EXPECT_EQ(svc.next(), std::string(n) + " 32");
        EXPECT_LE(r->cacheSize(), 2u);
    }
    // The least recently used went first and is asked for again.
    EXPECT_EQ(r->record("two.example"), nullptr);
    EXPECT_EQ(ask(loop, r, "two.example").status, 200);
    EXPECT_EQ(svc.next(), "two.example 32");
    delete r;
}

TEST(P2pResolver, WrongAccountOrDeadServiceFails) {
    HttpDns svc(kAnswers);
    ASSERT_GT(svc.port, 0);
    Loop loop;
    Resolver *r = Resolver::create();
    r->prepare();
    svc.setUp(r);
    // Three tries of 1, 2 and 4 s, then the queries waiting for the name are answered.
    Got hung = ask(loop, r, "hang.example");
    EXPECT_EQ(hung.status, 404);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(svc.next(), "hang.example 32");
    r->account = "1234";  // refused by the service with 403
    // A name not asked before in this test, so the cache can't hide the refusal. The same goes for
    // eight888 below.
    EXPECT_EQ(ask(loop, r, "two.example").status, 404);
    r->dnsUrl = "http://127.0.0.1:" + std::to_string(p2p_test::freePort());
    EXPECT_EQ(ask(loop, r, "eight888").status, 404);
    delete r;
}

TEST(P2pResolver, LocalResolverByDefault) {
    Loop loop;
    // Not made with create() here, so not deleted either. The defaults are checked first because
    // the test changes them further down.
    Resolver *r = tcp::resolver();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->methods, P2P_SET_RESOLVER_METHODS);
    EXPECT_EQ(r->key, "QwRtZpKm");
    EXPECT_EQ(r->name, Resolver::kHost);
    Got g = ask(loop, r, "localhost");
    EXPECT_EQ(g.status, 200);
    // Only the first address is compared, as localhost may also resolve to others, such as ::1.
    EXPECT_EQ(g.body.substr(0, 10), "127.0.0.1;");
    EXPECT_EQ(r->record("localhost")->ttl, P2P_SET_RESOLVER_TTL_S);
    // A name that does not resolve ends within the time-out instead of waiting.
    r->localTimeoutMs = 500;
    EXPECT_EQ(ask(loop, r, "no-such-host.invalid").status, 404);
    // Nothing enabled: answered at once.
    r->methods = 0;
    EXPECT_EQ(ask(loop, r, "other.invalid").status, 404);
}

TEST(P2pResolver, TcpConnectionsToNames) {
    HttpDns svc(R"({"svc.example": {"plain": "127.0.0.1,60"}, "gone.example": {"empty": true}})");
    ASSERT_GT(svc.port, 0);
    Loop loop;
    // Connections to host names go through this resolver, so setting it up is enough to send their
    // lookups to the service.
    svc.setUp(tcp::resolver());
    tcp::Listener *l = tcp::Listener::create();
    const int port = l->listen(0, "127.0.0.1");
    ASSERT_GT(port, 0);
    l->on("new_request", [](tcp::Listener *ls) {
        ls->lastRequest()->on("complete", [](Request *q) {
            q->response()->status = 200;
            // Echoes the host so that the test can see the request still carries the name and
            // port, not the address it resolved to.
            q->response()->setBody("host " + q->host);
            q->response()->end();
        });
    });
    p2p_test::Result ok = p2p_test::fetch(loop, "http://svc.example:" + std::to_string(port) + "/x");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "host svc.example:" + std::to_string(port));
    EXPECT_EQ(svc.next(), "svc.example 32");
    p2p_test::Result bad = p2p_test::fetch(loop, "http://gone.example:" + std::to_string(port) + "/x");
    EXPECT_EQ(bad.error, 16);
    EXPECT_EQ(svc.next(), "gone.example 32");
    delete l;
}

// The resolver's own route, as a server of its virtual host, asked by curl.
TEST(P2pResolver, RouteServesCurl) {
    Loop loop;
    Resolver *r = Resolver::create();
    r->prepare();
    tcp::Listener *l = tcp::Listener::create();
    const int port = l->listen(0, "127.0.0.1");
    ASSERT_GT(port, 0);
    // The handler holds r, so the listener is deleted before the resolver at the end.
    l->on("new_request", [r](tcp::Listener *ls) {
        ls->lastRequest()->on("complete", [r](Request *q) { r->handle(q, q->response()); });
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const struct {
        std::string path;
        const char *out;
    } cases[] = {
        {"/d", "400 "},
        {"/d?dn=", "400 "},
        {"/d?dn=localhost", "200 127.0.0.1;"},
        {"/other?dn=localhost", "404 "},
        {"/d?dn=" + std::string(256, 'x'), "400 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The URL holds an address, so the Host header has to name the virtual host. curl appends
        // a space and the status code to the body.
        Child curl({"/usr/bin/curl", "-s", "-m", "20", "-H", std::string("Host: ") + Resolver::kHost, "-o",
                    "/dev/stdout", "-w", " %{http_code}", base + c.path});
        // The server runs on this loop, so it must keep turning while curl waits; blocking until
        // curl exits would leave the request unanswered.
        ASSERT_TRUE(loop.until([&] { return curl.exited(); }));
        const std::string out = curl.rest();
        // body then " code": reorder to "code body"
        const size_t sp = out.rfind(' ');
        EXPECT_EQ(out.substr(sp + 1) + " " + out.substr(0, sp), c.out);
    }
    delete l;
    delete r;
}

}  // namespace
