// The units on top of the HTTP client: digests and encodings they use, the CA
// store, the three request signers against a stand-in that recomputes them,
// and log upload into the file-server stand-in.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "../support/test_support.h"
#include "core/ca_store.h"
#include "core/utils.h"
#include "http/auth.h"
#include "http/message.h"
#include "http/upload_logger.h"
#include "http_test_support.h"
#include "p2p_test_support.h"

using namespace p2p;
using p2p_test::Child;
using p2p_test::fetch;
using p2p_test::Loop;
using p2p_test::Result;

namespace {

// The window setting 15 + 16 means the largest window and a gzip wrapper, so a bare zlib stream is
// rejected. The stream must reach its end marker: truncated or damaged input leaves the loop with
// another code and gives "<corrupt>", which cannot equal the generated texts.
std::string gunzip(const std::string &packed) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    std::string out;
    char buf[4096];
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // `avail_out` is the space left unused, so the difference is what this pass produced; the
        // last pass usually fills only part of the buffer.
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "<corrupt>";
}

// Starts a stand-in of tests/cloud and reads the port it prints.
int startCloud(Child &child) {
    // "PORT 8080" gives 8080. A line without the prefix gives 0, which callers reject before
    // building any URL.
    const std::string line = child.line();
    return line.rfind("PORT ", 0) == 0 ? std::stoi(line.substr(5)) : 0;
}

}  // namespace

TEST(P2pHttpUnits, DigestsAndEncodings) {
    // RFC 4231 test case 2.
    const std::string mac = hmac::SHA256Raw("Jefe", "what do ya want for nothing?", 28);
    EXPECT_EQ(conv::toHex(reinterpret_cast<const unsigned char *>(mac.data()), mac.size()),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Lengths 0 to 3 cover each padding form: one leftover byte gives "==", two give "=", and none
    // gives no padding.
    const struct {
        const char *in;
        const char *out;
    } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pa ss", "dXNlcjpwYSBzcw=="}};
    for (const auto &c : b64) EXPECT_EQ(base64::encode(c.in), c.out);
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The bits of 00 ff 10 regroup as 0, 15, 60, 16, which are the letters A, P, 8, Q.
    const std::string raw("\x00\xff\x10", 3);
    EXPECT_EQ(base64::encode(raw), "AP8Q");

    // The sizes cover empty input, a tiny one, and one that gunzip() has to unpack over many
    // 4096-byte passes.
    for (size_t n : {size_t(0), size_t(10), size_t(300000)}) {
        std::string text;
        // The remainder is 0 to 49, so the characters run from 'A' to 'r'. For i = 7 it is (217 +
        // 1) % 50 = 18, giving 'S'.
        for (size_t i = 0; i < n; ++i) text += static_cast<char>('A' + (i * 31 + i / 7) % 50);
        evbuffer *in = evbuffer_new();
        evbuffer *out = evbuffer_new();
        evbuffer_add(in, text.data(), text.size());
        ASSERT_EQ(compress::gzip(in, out), 0);
        // gzip() is expected to consume its input, not merely read it.
        EXPECT_EQ(evbuffer_get_length(in), 0u);
        std::string packed(evbuffer_get_length(out), '\0');
        evbuffer_copyout(out, &packed[0], packed.size());
        EXPECT_EQ(gunzip(packed), text) << n;
        evbuffer_free(in);
        evbuffer_free(out);
    }
    const uint64_t before = time::currentMilliSecond();
    const uint64_t now = time::internetMilliSecond();
    EXPECT_GE(now, before);
}

TEST(P2pHttpUnits, CaStoreAndClientLogger) {
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    // Nothing readable: the chain stays empty and the last directory's error is the result.
    const int rc =
        CaCertsStore::load(&chain, {"/nonexistent/a.pem"}, {"/nonexistent/one", "/nonexistent/two"});
    // The expected code comes from asking mbedTLS about the same missing directory, so no error
    // number is fixed here. The next check rules out both calls returning 0.
    EXPECT_EQ(rc, mbedtls_x509_crt_parse_path(&chain, "/nonexistent/two"));
    EXPECT_NE(rc, 0);
    EXPECT_EQ(chain.version, 0);
    // A file that parses whole ends the search.
    EXPECT_EQ(
        CaCertsStore::load(&chain, {"/nonexistent/a.pem", EK_TEST_CA_DIR "/ca.pem"}, {"/nonexistent/one"}),
        0);
    // mbedTLS stores the first parsed certificate in the head of the list itself, so a non-zero
    // version there shows that the chain is no longer empty.
    EXPECT_NE(chain.version, 0);
    mbedtls_x509_crt_free(&chain);

    // Both threads may be the first to ask for the instance. Each writes its own slot, and the
    // slots are read only after both joins.
    CaCertsStore *seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = &CaCertsStore::instance(); });
    std::thread b([&] { seen[1] = &CaCertsStore::instance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0]->certs()->version, 0);  // the system bundle of this machine

    std::vector<std::pair<int, std::string>> got;
    ClientLogger logger([&](int level, const char *text) { got.emplace_back(level, text); });
    logger.log(3, "line");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(3, std::string("line")));
}

TEST(P2pHttpUnits, SignersCheckedByStandIn) {
    Child svc({"/usr/bin/python3", "-m", "cloud.mac_auth", "--kid", "kid-7", "--key", "mac-key", "--user",
               "cam", "--password", "pw:with colon", "--token", "tok-1"},
              p2p_test::cloudDir());
    const int port = startCloud(svc);
    ASSERT_GT(port, 0);
    Loop loop;
    const std::string ip = "http://127.0.0.1:" + std::to_string(port);
    // The same server is reached by address and by name, because the MAC cases cover both forms of
    // host.
    const std::string named = "http://localhost:" + std::to_string(port);
    using http::Request;
    // A null `package` sends no X-Package header. Each refused case changes one credential, and
    // the expected body tells which check turned it down. The colon in the password matters
    // because Basic joins user and password with one.
    const struct {
        const char *name;
        std::string url;
        Request::Auth auth;
        const char *package;
        int status;
        const char *body;
    } cases[] = {
        {"mac, ip host relays the first segment", ip + "/api.test/v1/dev?b=2&a=1",
         http::auth::OAuthMacToken("kid-7", "mac-key"), nullptr, 200, "mac"},
        {"mac, ip host without a path", ip, http::auth::OAuthMacToken("kid-7", "mac-key"), nullptr, 200,
         "mac"},
        {"mac, named host", named + "/v1/dev", http::auth::OAuthMacToken("kid-7", "mac-key"), nullptr, 200,
         "mac"},
        {"mac with package", named + "/v1/pkg", http::auth::OAuthMacToken("kid-7", "mac-key"),
         "com.example.app", 200, "mac"},
        {"mac, wrong key", named + "/v1/dev", http::auth::OAuthMacToken("kid-7", "other"), nullptr, 401,
         "mac mismatch"},
        {"mac, wrong kid", named + "/v1/dev", http::auth::OAuthMacToken("kid-8", "mac-key"), nullptr, 401,
         "unknown kid"},
        {"basic", named + "/b", http::auth::Basic("cam", "pw:with colon"), nullptr, 200, "basic"},
        {"basic, wrong password", named + "/b", http::auth::Basic("cam", "pw"), nullptr, 401,
         "wrong user or password"},
        {"bearer", named + "/t", http::auth::BearerToken("tok-1"), nullptr, 200, "bearer"},
        {"bearer, wrong token", named + "/t", http::auth::BearerToken("tok-2"), nullptr, 401, "wrong token"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = fetch(loop, c.url, [&](Request *q) {
            q->authorization = c.auth;
            if (c.package) q->setHeader("X-Package", c.package);
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }

    // Fresh sequence numbers: the stand-in refuses a repeated one.
    http::auth::OAuthMacToken token("kid-7", "mac-key");
    std::set<uint64_t> sequences;
    // The probe is only signed, never sent, so the Authorization header can be examined directly.
    Request *probe = Request::create();
    probe->url = named + "/x";
    probe->resolve();
    // Signing through the call operator must draw a new sequence number each time; a repeat would
    // leave the set with fewer than 50 entries.
    for (int i = 0; i < 50; ++i) {
        token(probe);
        sequences.insert(token.sequence);
    }
    EXPECT_EQ(sequences.size(), 50u);
    const std::string header = *probe->header("Authorization");
    // The whole header has to match. The 44 characters are the base64 length of a 32-byte digest:
    // 11 groups of 4, the last one padded.
    EXPECT_TRUE(
        std::regex_match(header, std::regex("MAC kid=kid-7 ts=[0-9]+ seq-nr=[0-9]+ mac=[A-Za-z0-9+/=]{44}")))
        << header;
    delete probe;
    http::auth::OAuthMacToken fixed("kid-7", "mac-key");
    // Here auth() signs with the fields as they stand, so both are filled in by hand and both
    // requests carry sequence 42. The first gets 200 and the second, a replay, 401.
    fixed.timestamp = time::internetMilliSecond();
    fixed.sequence = 42;
    for (int status : {200, 401}) {
        Result r = fetch(loop, named + "/again",
                         [&](Request *q) { q->authorization = [&](Request *req) { fixed.auth(req); }; });
        EXPECT_EQ(r.status, status);
    }
}

TEST(P2pHttpUnits, LogUploadReachesFileServer) {
    // The directories are declared before the server process, so they are destroyed after it.
    p2p_test::TempDir root, dump;
    Child fs({"/usr/bin/python3", "-m", "cloud.file_server", "--root", root.path(), "--dump", dump.path()},
             p2p_test::cloudDir());
    const int port = startCloud(fs);
    ASSERT_GT(port, 0);
    std::vector<std::string> sent;
    {
        // This scope ends the logger, and then the loop it was given, before the server is
        // stopped.
        Loop loop;
        UploadLogger logger("dev-1", "1.2.3", "http://127.0.0.1:" + std::to_string(port), loop.app(), 200);
        for (int batch = 0; batch < 2; ++batch) {
            // Lines arrive from another thread while the engine uploads.
            std::atomic<bool> written{false};
            std::thread writer([&] {
                for (int i = 0; i < 20; ++i)
                    logger.log("[P2P]",
                               ("batch " + std::to_string(batch) + " line " + std::to_string(i)).c_str());
                written = true;
            });
            // A failure here must not leave the test, because destroying a thread that was not
            // joined terminates the program. That is why this is an EXPECT and the join follows at
            // once.
            EXPECT_TRUE(loop.until([&] { return written.load(); }));
            writer.join();
            for (int i = 0; i < 20; ++i)
                sent.push_back("[P2P]batch " + std::to_string(batch) + " line " + std::to_string(i));
            // The buffer may be empty while an upload is still under way, so both counts must
            // reach zero. Draining each batch before the next is written also guarantees at least
            // two uploads.
            ASSERT_TRUE(loop.until([&] { return logger.buffered() == 0 && logger.inFlight() == 0; }));
        }
        // Below the threshold nothing goes; after stop nothing is kept.
        logger.log("[P2P]", "short");
        EXPECT_TRUE(loop.until([&] { return logger.buffered() > 0; }));
        // stop() discards the waiting "short" line, which is therefore left out of `sent`.
        logger.stop();
        EXPECT_EQ(logger.buffered(), 0u);
        logger.log("[P2P]", "after stop");
        EXPECT_EQ(logger.buffered(), 0u);
    }
    // Once the server has exited, nothing writes to the dump directory any more and it can be
    // read.
    ASSERT_EQ(fs.stop(), 0);

    const std::string index = p2p_test::slurp(dump.file("uploads.txt"));
    const auto rows = split(index, "\n");
    ASSERT_GE(rows.size(), 2u) << index;
    std::vector<std::string> received;
    for (size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(rows[n]);
        const auto fields = split(rows[n], "\t");
        // Rows count from 0 but the logger's index counts from 1, so row 0 must hold index=1. This
        // also checks that uploads arrive in sequence.
        EXPECT_EQ(fields[0], std::to_string(n) + " POST /zelp.log?index=" + std::to_string(n + 1) +
                                 "&uuid=dev-1&version=1.2.3");
        EXPECT_NE(std::find(fields.begin(), fields.end(), "Content-Encoding: gzip"), fields.end());
        // Python's gzip reads what was sent.
        int status = -1;
        // File upload-n belongs to row n. Damaged gzip data raises an exception in Python, which
        // shows up as a non-zero status.
        const std::string text = ek_test::run(
            "/usr/bin/python3 -c 'import gzip,sys; sys.stdout.write(gzip.decompress("
            "open(sys.argv[1],\"rb\").read()).decode())' " +
                dump.file("upload-" + std::to_string(n)),
            &status);
        EXPECT_EQ(status, 0);
        for (const auto &line : split(text, "\n")) {
            std::smatch m;
            ASSERT_TRUE(
                std::regex_match(line, m, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]:(.*))")))
                << line;
            received.push_back(m[1]);
        }
    }
    // Comparing ordered lists catches a lost, repeated or reordered line, even across upload
    // boundaries, as well as either line that should have been dropped.
    EXPECT_EQ(received, sent);
}
