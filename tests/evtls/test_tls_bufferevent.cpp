// The TLS bufferevent against openssl s_server with the test CA.
#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/x509_crt.h>

#include "child_process.h"
#include "ekora/evtls/tls_bufferevent.h"

namespace {

// The fixture tests start an openssl s_server that sends each line back reversed, connect a
// loopback socket to it and hand the socket with an mbedtls context to ek_tls_bufferevent_new.
// Session then runs an event loop whose callbacks record what happened and stop it, and the test
// checks the record. TlsClient owns the mbedtls objects and Session the base and the bufferevent.
// A test must declare the TlsClient first, so that the bufferevent is freed before the ssl context
// it works with. The last two tests need no server.
const std::string kCaDir = EK_TEST_CA_DIR;

// The caller's half: configuration, CA chain and random source.
struct TlsClient {
    // conf keeps pointers to ca and drbg, and ssl keeps one to conf, so an object must not be
    // copied or moved once constructed.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;

    // All contexts are initialised before the first step that can fail, so the destructor can free
    // them in any case. The checks are EXPECT because ASSERT returns from the function, which a
    // constructor does not allow.
    explicit TlsClient(const char *host) {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&ca);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
        EXPECT_EQ(mbedtls_x509_crt_parse_file(&ca, (kCaDir + "/ca.pem").c_str()), 0);
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        // With verification required, a bad chain or host name fails the handshake instead of only
        // being noted.
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        EXPECT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
        // The name is sent to the server and compared with the certificate; WrongHostNameIsRefused
        // depends on that comparison.
        mbedtls_ssl_set_hostname(&ssl, host);
    }
    // Users go before what they use: ssl refers to conf, conf to ca and drbg, and drbg draws on
    // entropy.
    ~TlsClient() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&ca);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// The socket is made non-blocking before connect, so the call normally returns with EINPROGRESS
// and the connection completes under the event loop. An immediate refusal is accepted too, for the
// test without a listener. The descriptor passes to the caller, and BEV_OPT_CLOSE_ON_FREE then
// leaves closing it to the bufferevent.
int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    evutil_make_socket_nonblocking(fd);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
    return fd;
}

// One client session on a private base; the loop runs until the test says done or a generous
// deadline passes.
struct Session {
    event_base *base = event_base_new();
    bufferevent *bev = nullptr;
    bool connected = false, eof = false, error = false, timed_out = false;
    std::string received;
    // Zero means no byte count ends the loop.
    size_t want = 0;  // stop once this much arrived
    // When true, each event ends the loop, including CONNECTED, so a test calls run once for the
    // handshake and again for the data. When false, only want or the deadline ends it.
    bool stop_on_event = true;

    // The bufferevent has events on the base, so it is freed first.
    ~Session() {
        if (bev) bufferevent_free(bev);
        event_base_free(base);
    }
    // Empties the input buffer on each call, as the data arrives in pieces of any size, and
    // compares the running total with want.
    static void on_read(bufferevent *b, void *arg) {
        auto *s = static_cast<Session *>(arg);
        evbuffer *in = bufferevent_get_input(b);
        size_t n = evbuffer_get_length(in);
        std::string chunk(n, '\0');
        evbuffer_remove(in, chunk.data(), n);
        s->received += chunk;
        if (s->want && s->received.size() >= s->want) event_base_loopbreak(s->base);
    }
    // The event flags are bits that come combined, for example EOF with the reading direction, so
    // they are tested one by one.
    static void on_event(bufferevent *, short what, void *arg) {
        auto *s = static_cast<Session *>(arg);
        if (what & BEV_EVENT_CONNECTED) {
            s->connected = true;
            if (s->stop_on_event) event_base_loopbreak(s->base);
            return;
        }
        if (what & BEV_EVENT_EOF) s->eof = true;
        if (what & BEV_EVENT_ERROR) s->error = true;
        if (what & BEV_EVENT_TIMEOUT) s->timed_out = true;
        if (s->stop_on_event) event_base_loopbreak(s->base);
    }
    // A failed ASSERT leaves only this method, not the test that called it.
    void start(int fd, mbedtls_ssl_context *ssl,
               int options = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS) {
        bev = ek_tls_bufferevent_new(base, fd, ssl, options);
        ASSERT_NE(bev, nullptr);
        bufferevent_setcb(bev, on_read, nullptr, on_event, this);
    }
    // The deadline ends the loop without setting a flag: timed_out comes only from a bufferevent
    // event. A stalled session therefore shows up in the checks that follow the run.
    void run() {
        timeval deadline{30, 0};
        event_base_loopexit(base, &deadline);
        event_base_dispatch(base);
    }
};

// libevent writes sockets with write(2): a peer gone must give EPIPE, not end the process.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Each test gets its own server, port and log directory. server_ is declared after dir_ and so is
// destroyed first, while the directory with its log still exists.
class TlsBufferevent : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kSigpipeIgnored);
        dir_ = std::make_unique<ek_test::TempDir>();
        port_ = ektest::free_port();
        server_ = std::make_unique<ektest::ChildProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-rev", "-cert", kCaDir + "/server.pem", "-key", kCaDir + "/server.key"},
            dir_->path() + "/s_server.log");
        // Connecting is only useful once the server listens, which its ACCEPT line in the log
        // shows. If this fails, the test body is skipped.
        ASSERT_TRUE(server_->wait_log("ACCEPT")) << server_->log();
    }
    std::unique_ptr<ek_test::TempDir> dir_;
    std::unique_ptr<ektest::ChildProcess> server_;
    uint16_t port_ = 0;
};

// Computes the expected echo: "ab\ncd\n" becomes "ba\ndc\n". Text after the last newline is
// dropped, so payloads must end with one.
std::string reversed_lines(const std::string &text) {
    std::string out, line;
    for (char c : text) {
        if (c == '\n') {
            out.append(line.rbegin(), line.rend());
            out += '\n';
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

TEST_F(TlsBufferevent, HandshakeThenLargeEchoBothWays) {
    TlsClient client("localhost");
    Session s;
    s.start(connect_loopback(port_), &client.ssl);
    // Written before the handshake: held back until it has finished.
    std::string payload;
    // The loop adds whole lines until 2097152 bytes are reached, at least 128 full TLS records of
    // 16384 bytes. The line numbers make lost or swapped data visible.
    for (int i = 0; payload.size() < 2 * 1024 * 1024; ++i)
        payload += "line " + std::to_string(i) + " abcdefghijklmnopqrstuvwxyz\n";
    bufferevent_write(s.bev, payload.data(), payload.size());
    EXPECT_FALSE(ek_tls_bufferevent_is_connected(s.bev));
    s.run();
    ASSERT_TRUE(s.connected) << server_->log();
    EXPECT_TRUE(ek_tls_bufferevent_is_connected(s.bev));
    EXPECT_EQ(ek_tls_bufferevent_get_ssl(s.bev), &client.ssl);
    // The first run ended at CONNECTED with want still 0. This one ends when the whole echo is
    // back, or at an end-of-file or error event.
    s.want = payload.size();
    s.stop_on_event = true;
    s.run();
    EXPECT_FALSE(s.error) << ek_tls_bufferevent_get_error(s.bev);
    ASSERT_EQ(s.received.size(), payload.size());
    // Comparing inside EXPECT_TRUE keeps megabytes of text out of a failure message.
    EXPECT_TRUE(s.received == reversed_lines(payload));
    EXPECT_EQ(ek_tls_bufferevent_get_error(s.bev), 0);
}

// The caller writes from its own thread while the loop runs the session, as the HTTP client
// does: the two locks involved must always be taken in the same order.
TEST_F(TlsBufferevent, ThreadSafeWritesFromAnotherThread) {
    // Must come before Session creates its event_base, because a base gets its locks only if
    // threading is already set up.
    ASSERT_EQ(evthread_use_pthreads(), 0);
    TlsClient client("localhost");
    Session s;
    s.start(connect_loopback(port_), &client.ssl,
            BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS);
    std::string payload;
    for (int i = 0; payload.size() < 512 * 1024; ++i) payload += "row " + std::to_string(i) + "\n";
    s.want = payload.size();
    std::thread writer([&] {
        // Slices of 1000 bytes cut lines at arbitrary places, and the last one is shorter: 2300
        // bytes would go as 1000, 1000 and 300.
        for (size_t off = 0; off < payload.size(); off += 1000)
            bufferevent_write(s.bev, payload.data() + off, std::min<size_t>(1000, payload.size() - off));
    });
    // CONNECTED must not end the loop here, since a single run covers the handshake and the whole
    // echo.
    s.stop_on_event = false;
    s.run();
    // Joined before the ASSERT below, which may return early: destroying a thread that is still
    // joinable ends the process.
    writer.join();
    EXPECT_TRUE(s.connected);
    EXPECT_FALSE(s.error);
    ASSERT_EQ(s.received.size(), payload.size());
    EXPECT_TRUE(s.received == reversed_lines(payload));
}

TEST_F(TlsBufferevent, WrongHostNameIsRefused) {
    TlsClient client("wrong.example");
    Session s;
    s.start(connect_loopback(port_), &client.ssl);
    s.run();
    EXPECT_FALSE(s.connected);
    EXPECT_TRUE(s.error);
    EXPECT_EQ(ek_tls_bufferevent_get_error(s.bev), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    // The verify result is a set of bits; this one shows that the name was the reason, not merely
    // that verification failed.
    EXPECT_NE(mbedtls_ssl_get_verify_result(&client.ssl) & MBEDTLS_X509_BADCERT_CN_MISMATCH, 0u);
    EXPECT_FALSE(ek_tls_bufferevent_is_connected(s.bev));
}

TEST_F(TlsBufferevent, PeerClosingIsEndOfFile) {
    TlsClient client("localhost");
    Session s;
    s.start(connect_loopback(port_), &client.ssl);
    s.run();
    ASSERT_TRUE(s.connected);
    // The reversing server ends the session on this line.
    const char close_line[] = "CLOSE\n";
    // sizeof counts the terminating zero, so 7 - 1 = 6 bytes are sent.
    bufferevent_write(s.bev, close_line, sizeof(close_line) - 1);
    // want is 0, so only an event or the deadline ends this run.
    s.run();
    EXPECT_TRUE(s.eof);
    EXPECT_FALSE(s.error);
}

TEST(TlsBuffereventSocket, RefusedConnectIsAnError) {
    uint16_t port = ektest::free_port();  // nothing listens there
    TlsClient client("localhost");
    Session s;
    ASSERT_TRUE(kSigpipeIgnored);
    // The refusal may already have come from connect or may surface later in the loop; either way
    // it has to arrive as an error event.
    s.start(connect_loopback(port), &client.ssl);
    s.run();
    EXPECT_FALSE(s.connected);
    EXPECT_TRUE(s.error);
}

TEST(TlsBuffereventSocket, UnknownBuffereventHasNoContext) {
    event_base *base = event_base_new();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bufferevent *plain = bufferevent_socket_new(base, sv[0], BEV_OPT_CLOSE_ON_FREE);
    // A plain socket bufferevent has no TLS state, so the getters must notice the foreign type and
    // answer null and 0.
    EXPECT_EQ(ek_tls_bufferevent_get_ssl(plain), nullptr);
    EXPECT_EQ(ek_tls_bufferevent_get_error(plain), 0);
    // Creation without an ssl context must give null.
    EXPECT_EQ(ek_tls_bufferevent_new(base, -1, nullptr, 0), nullptr);
    bufferevent_free(plain);
    // Only sv[0] belongs to the bufferevent; the other end is closed by hand.
    close(sv[1]);
    event_base_free(base);
}

}  // namespace
