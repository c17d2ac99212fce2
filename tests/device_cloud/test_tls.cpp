// The TLS adapter against openssl s_server: PSK and certificate modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "log_capture.h"
#include "loopback.h"
#include "network_interface.h"
#include "nubra_iot_export.h"

using ektest::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kCaDir = EK_TEST_CA_DIR;
const std::string kPskHex = "00112233445566778899aabbccddeeff";
const unsigned char kPsk[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

void run(const std::string &cmd) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class TlsAdapter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tmp_ = new tool::TempDir();
        dir_ = tmp_->path();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // A certificate of the test CA for another name, and a self-signed one for localhost.
        run("cd " + dir_ + " && openssl req" + ec +
            "-subj /CN=wrong.example -keyout wrong.key -out wrong.csr 2>/dev/null" +
            " && printf 'subjectAltName=DNS:wrong.example\\n' > wrong.ext" +
            " && openssl x509 -req -in wrong.csr -CA " + kCaDir + "/ca.pem -CAkey " + kCaDir +
            "/ca.key -CAserial ca.srl -CAcreateserial -days 30 -extfile wrong.ext -out wrong.pem "
            "2>/dev/null");
        run("cd " + dir_ + " && openssl req -x509" + ec +
            "-subj /CN=localhost -addext subjectAltName=DNS:localhost -days 30 -keyout self.key -out "
            "self.pem 2>/dev/null");
        ca_ = tool::read_text(kCaDir + "/ca.pem");
    }
    static void TearDownTestSuite() { delete tmp_; }

    bool logged(const std::string &text) const { return log_.contains(text); }

    LogCapture log_;

    // s_server echoing every line reversed; returns once it accepts.
    std::unique_ptr<ChildProcess> start_server(std::vector<std::string> mode) {
        port_ = ektest::free_port();
        std::vector<std::string> args = {"openssl", "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(port_), "-rev"};
        args.insert(args.end(), mode.begin(), mode.end());
        auto p = std::make_unique<ChildProcess>(args, dir_ + "/s_server.log");
        EXPECT_TRUE(p->wait_log("ACCEPT")) << p->log();
        return p;
    }
    std::unique_ptr<ChildProcess> start_psk_server(const std::string &key = kPskHex) {
        return start_server({"-nocert", "-psk", key, "-psk_identity", "prod1dev1", "-cipher",
                             "PSK-AES128-CBC-SHA", "-tls1_2"});
    }
    std::unique_ptr<ChildProcess> start_cert_server(const std::string &name) {
        return start_server({"-cert", certfile(name), "-key", keyfile(name)});
    }
    static std::string certfile(const std::string &name) {
        return name == "server" ? kCaDir + "/server.pem" : dir_ + "/" + name + ".pem";
    }
    static std::string keyfile(const std::string &name) {
        return name == "server" ? kCaDir + "/server.key" : dir_ + "/" + name + ".key";
    }

    static TLSConnectParams psk_params() {
        TLSConnectParams p{};
        p.psk = kPsk;
        p.psk_length = sizeof(kPsk);
        snprintf(p.psk_id, sizeof(p.psk_id), "%s", "prod1dev1");
        p.timeout_ms = 2000;
        return p;
    }
    static TLSConnectParams ca_params() {
        TLSConnectParams p{};
        p.ca_crt = ca_.c_str();
        p.ca_crt_len = static_cast<uint16_t>(ca_.size());
        p.timeout_ms = 2000;
        return p;
    }

    // Writes a line and expects it back reversed.
    static void expect_echo(uintptr_t h) {
        unsigned char msg[] = "hello\n";
        size_t n = 0;
        ASSERT_EQ(HAL_TLS_Write(h, msg, 6, 2000, &n), 0);
        EXPECT_EQ(n, 6u);
        unsigned char back[6] = {};
        ASSERT_EQ(HAL_TLS_Read(h, back, 6, 2000, &n), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 6), "olleh\n");
    }

    static tool::TempDir *tmp_;
    static std::string dir_;
    static std::string ca_;
    uint16_t port_ = 0;
};
tool::TempDir *TlsAdapter::tmp_;
std::string TlsAdapter::dir_;
std::string TlsAdapter::ca_;

TEST_F(TlsAdapter, PskSessionOffersOnlyThePskSuitesAndEchoes) {
    auto srv = start_psk_server();
    TLSConnectParams p = psk_params();
    uintptr_t h = HAL_TLS_Connect(&p, "127.0.0.1", port_);
    ASSERT_NE(h, 0u);
    expect_echo(h);
    EXPECT_TRUE(logged("Performing the SSL/TLS handshake..."));  // verbose away from 80 and 443
    HAL_TLS_Disconnect(h);
    ASSERT_TRUE(srv->wait_log("CONNECTION CLOSED"));
    const std::string log = srv->log();
    auto at = log.find("Client cipher list: ");
    ASSERT_NE(at, std::string::npos) << log;
    std::string offered = log.substr(at + 20, log.find('\n', at) - at - 20);
    EXPECT_EQ(offered, "PSK-AES128-CBC-SHA:PSK-AES256-CBC-SHA:TLS_EMPTY_RENEGOTIATION_INFO_SCSV");
}

TEST_F(TlsAdapter, ReadTimesOutWithNothingAndFailsOnAClosedPeer) {
    auto srv = start_psk_server();
    TLSConnectParams p = psk_params();
    uintptr_t h = HAL_TLS_Connect(&p, "127.0.0.1", port_);
    ASSERT_NE(h, 0u);
    unsigned char buf[8];
    size_t n = 7;
    auto t0 = Clock::now();
    EXPECT_EQ(HAL_TLS_Read(h, buf, sizeof(buf), 300, &n), NUBRA_ERR_SSL_NOTHING_TO_READ);
    EXPECT_EQ(n, 0u);
    long took = ms_since(t0);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 1000);

    // Half a line back, then silence: some bytes arrived in time.
    unsigned char msg[] = "ab\n";
    ASSERT_EQ(HAL_TLS_Write(h, msg, 3, 1000, &n), 0);
    EXPECT_EQ(HAL_TLS_Read(h, buf, sizeof(buf), 300, &n), NUBRA_ERR_SSL_READ_TIMEOUT);
    EXPECT_EQ(n, 3u);

    srv->stop();
    EXPECT_EQ(HAL_TLS_Read(h, buf, sizeof(buf), 1000, &n), NUBRA_ERR_SSL_READ);
    HAL_TLS_Disconnect(h);
}

// Bytes the session has already deciphered count as readable although the
// socket holds nothing more: a wait that polled only the socket would time out.
TEST_F(TlsAdapter, WaitReadableSeesWhatTheSessionAlreadyHolds) {
    auto srv = start_psk_server();
    TLSConnectParams p = psk_params();
    uintptr_t h = HAL_TLS_Connect(&p, "127.0.0.1", port_);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(HAL_TLS_WaitReadable(h, 50), 0);
    unsigned char msg[] = "hello\n";
    size_t n = 0;
    ASSERT_EQ(HAL_TLS_Write(h, msg, 6, 2000, &n), 0);
    ASSERT_EQ(HAL_TLS_WaitReadable(h, 5000), 1);  // the echo's record on the socket
    unsigned char first = 0;
    ASSERT_EQ(HAL_TLS_Read(h, &first, 1, 2000, &n), 0);
    EXPECT_EQ(first, 'o');
    // The rest of the record is inside the session now: ready with no wait at all.
    EXPECT_EQ(HAL_TLS_WaitReadable(h, 0), 1);
    unsigned char rest[5] = {};
    ASSERT_EQ(HAL_TLS_Read(h, rest, 5, 2000, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 5), "lleh\n");
    EXPECT_EQ(HAL_TLS_WaitReadable(h, 50), 0);
    HAL_TLS_Disconnect(h);
    EXPECT_EQ(HAL_TLS_WaitReadable(0, 10), NUBRA_ERR_INVAL);
}

// Lines echoed one record each come in runs that one receive takes in at once:
// the records still waiting behind the one read count as readable, though
// neither the socket nor mbedtls holds them.
TEST_F(TlsAdapter, RecordsTakenInAheadAreReadable) {
    auto srv = start_psk_server();
    TLSConnectParams p = psk_params();
    uintptr_t h = HAL_TLS_Connect(&p, "127.0.0.1", port_);
    ASSERT_NE(h, 0u);
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += std::string(1, static_cast<char>('a' + i % 26)) + "z\n";
    size_t n = 0;
    ASSERT_EQ(HAL_TLS_Write(h, reinterpret_cast<unsigned char *>(&lines[0]), lines.size(), 2000, &n), 0);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(HAL_TLS_WaitReadable(h, 5000), 1) << "line " << i;
        unsigned char line[3] = {};
        ASSERT_EQ(HAL_TLS_Read(h, line, 3, 2000, &n), 0) << "line " << i;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(line), 3),
                  "z" + std::string(1, static_cast<char>('a' + i % 26)) + "\n");
    }
    EXPECT_EQ(HAL_TLS_WaitReadable(h, 50), 0);
    HAL_TLS_Disconnect(h);
}

// Writes from one short line to many records come back whole and in order:
// records that fit the session's stage leave after its lock, larger ones go
// straight out, and a long write mixes both.
TEST_F(TlsAdapter, WritesOfEverySizeArriveWholeAndInOrder) {
    auto srv = start_psk_server();
    TLSConnectParams p = psk_params();
    uintptr_t h = HAL_TLS_Connect(&p, "127.0.0.1", port_);
    ASSERT_NE(h, 0u);
    for (int lines : {1, 30, 45, 400}) {  // lines of 100 bytes: one small record up to three large ones
        SCOPED_TRACE(lines);
        std::string out, echo;
        for (int i = 0; i < lines; ++i) {
            std::string line = std::to_string(i);
            line.resize(99, static_cast<char>('a' + i % 26));
            out += line + "\n";
            echo += std::string(line.rbegin(), line.rend()) + "\n";
        }
        size_t n = 0;
        ASSERT_EQ(HAL_TLS_Write(h, reinterpret_cast<unsigned char *>(&out[0]), out.size(), 5000, &n), 0);
        EXPECT_EQ(n, out.size());
        std::string back(out.size(), '\0');
        ASSERT_EQ(HAL_TLS_Read(h, reinterpret_cast<unsigned char *>(&back[0]), back.size(), 10000, &n), 0);
        EXPECT_EQ(back, echo);
    }
    HAL_TLS_Disconnect(h);
}

// A peer that sends records of many sizes and then its close notification,
// all of it waiting on the socket: reads of any size, small ones served from
// what one call deciphered and large ones straight from the session, give the
// bytes in order, and the end comes after the last of them, not instead.
TEST_F(TlsAdapter, ReadsOfAnySizeGiveTheBytesInOrderAndThenTheEnd) {
    port_ = ektest::free_port();
    const std::string script =
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain('" +
        certfile("server") + "', '" + keyfile("server") +
        "')\n"
        "ls = socket.socket(); ls.bind(('127.0.0.1', " +
        std::to_string(port_) +
        ")); ls.listen(1)\n"
        "print('ACCEPT', flush=True)\n"
        "s = ctx.wrap_socket(ls.accept()[0], server_side=True)\n"
        "n = 0\n"
        "for size in (1, 5, 700, 1023, 1024, 1025, 3000, 20000, 3, 2):\n"
        "    s.sendall(bytes((n + i) % 251 for i in range(size))); n += size\n"
        "s = s.unwrap()\n"  // the notification, then the client's
        "print('SENT', n, flush=True)\n";
    ChildProcess srv({"/usr/bin/python3", "-c", script}, dir_ + "/py_server.log");
    ASSERT_TRUE(srv.wait_log("ACCEPT")) << srv.log();
    TLSConnectParams p = ca_params();
    uintptr_t h = HAL_TLS_Connect(&p, "localhost", port_);
    ASSERT_NE(h, 0u);
    const size_t total = 1 + 5 + 700 + 1023 + 1024 + 1025 + 3000 + 20000 + 3 + 2;
    std::vector<unsigned char> got;
    const size_t sizes[] = {1, 2, 700, 1023, 1024, 1025, 4000, 3, 1};
    for (size_t i = 0; got.size() < total; i++) {
        const size_t want = std::min(sizes[i % 9], total - got.size());
        std::vector<unsigned char> buf(want);
        size_t n = 0;
        ASSERT_EQ(HAL_TLS_Read(h, buf.data(), want, 5000, &n), 0) << "at " << got.size();
        ASSERT_EQ(n, want);
        got.insert(got.end(), buf.begin(), buf.end());
    }
    for (size_t i = 0; i < total; i++) ASSERT_EQ(got[i], (i % 251)) << "byte " << i;
    unsigned char more[8];
    size_t n = 1;
    auto t0 = Clock::now();
    EXPECT_EQ(HAL_TLS_Read(h, more, sizeof(more), 5000, &n), NUBRA_ERR_SSL_READ);
    EXPECT_EQ(n, 0u);
    EXPECT_LT(ms_since(t0), 4000);  // the end itself, not the time-out
    HAL_TLS_Disconnect(h);
    EXPECT_TRUE(srv.wait_log("SENT")) << srv.log();
}

TEST_F(TlsAdapter, WrongPreSharedKeyFailsTheConnect) {
    auto srv = start_psk_server("ffeeddccbbaa99887766554433221100");
    TLSConnectParams p = psk_params();
    EXPECT_EQ(HAL_TLS_Connect(&p, "127.0.0.1", port_), 0u);
    EXPECT_TRUE(logged("mbedtls_ssl_handshake failed returned"));
}

TEST_F(TlsAdapter, CertificateOfTheTrustedCaForTheHostConnects) {
    auto srv = start_cert_server("server");
    TLSConnectParams p = ca_params();
    uintptr_t h = HAL_TLS_Connect(&p, "localhost", port_);
    ASSERT_NE(h, 0u);
    expect_echo(h);
    HAL_TLS_Disconnect(h);
}

TEST_F(TlsAdapter, UnverifiedPeersFailTheHandshake) {
    struct Case {
        const char *name;
        const char *cert;
        bool give_ca;
    } cases[] = {
        {"name not in the certificate", "wrong", true},
        {"certificate of an unknown CA", "self", true},
        {"no CA to verify against", "server", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        auto srv = start_cert_server(c.cert);
        TLSConnectParams p = c.give_ca ? ca_params() : TLSConnectParams{};
        p.timeout_ms = 2000;
        EXPECT_EQ(HAL_TLS_Connect(&p, "localhost", port_), 0u);
        EXPECT_TRUE(logged("Unable to verify the server's certificate")) << log_.all();
    }
}

TEST_F(TlsAdapter, PeerThatNeverAnswersTheHandshakeFailsTheConnect) {
    ektest::Server silent([](const ektest::Peer &p) { p.wait_closed(3000); });
    TLSConnectParams p = psk_params();
    p.timeout_ms = 1000;
    auto t0 = Clock::now();
    EXPECT_EQ(HAL_TLS_Connect(&p, "127.0.0.1", silent.port()), 0u);
    EXPECT_LT(ms_since(t0), 2500);
}

// A thread's cancel, signalled before or while it waits, ends its handshake with a peer that
// never answers and its reads on a session that stays silent, long before their time-outs.
TEST_F(TlsAdapter, ThreadCancelEndsHandshakesAndReads) {
    uintptr_t wake = HAL_WakeCreate();
    ASSERT_NE(wake, 0u);
    {
        ektest::Server silent([](const ektest::Peer &p) { p.wait_closed(20000); });
        TLSConnectParams p = psk_params();
        p.timeout_ms = 20000;
        long took = -1;
        uintptr_t h = 1;
        std::thread t([&] {
            HAL_SetThreadCancel(wake);
            HAL_WakeSignal(wake);
            auto t0 = Clock::now();
            h = HAL_TLS_Connect(&p, "127.0.0.1", silent.port());
            took = ms_since(t0);
            HAL_SetThreadCancel(0);
        });
        t.join();
        EXPECT_EQ(h, 0u);
        EXPECT_LT(took, 10000);
    }
    uintptr_t fresh = HAL_WakeCreate();  // the signal above is not used up
    ASSERT_NE(fresh, 0u);
    auto srv = start_psk_server();
    TLSConnectParams p = psk_params();
    uintptr_t h = HAL_TLS_Connect(&p, "127.0.0.1", port_);
    ASSERT_NE(h, 0u);
    std::atomic<bool> waiting{false};
    long took = -1;
    int rc = 0;
    std::thread t([&] {
        HAL_SetThreadCancel(fresh);
        unsigned char buf[8];
        size_t n = 7;
        waiting = true;
        auto t0 = Clock::now();
        rc = HAL_TLS_Read(h, buf, sizeof(buf), 20000, &n);
        took = ms_since(t0);
        HAL_SetThreadCancel(0);
    });
    while (!waiting) std::this_thread::yield();
    HAL_WakeSignal(fresh);
    t.join();
    EXPECT_EQ(rc, NUBRA_ERR_SSL_NOTHING_TO_READ);
    EXPECT_LT(took, 10000);
    HAL_TLS_Disconnect(h);
    HAL_WakeDestroy(fresh);
    HAL_WakeDestroy(wake);
}

// Sits between the client and s_server; once `trickle` is set it passes the
// server's bytes on one at a time, 40 ms apart, so a record takes seconds to complete.
void relay_with_trickle(const ektest::Peer &client, uint16_t server_port, const std::atomic<bool> &trickle) {
    int up = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port);
    if (connect(up, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(up);
        return;
    }
    auto end = Clock::now() + std::chrono::seconds(8);
    char buf[4096];
    while (Clock::now() < end) {
        struct pollfd fds[2] = {{client.fd(), POLLIN, 0}, {up, POLLIN, 0}};
        if (poll(fds, 2, 20) < 0) break;
        if (fds[0].revents) {
            ssize_t n = recv(client.fd(), buf, sizeof(buf), 0);
            if (n <= 0 || send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if (fds[1].revents) {
            const bool slow = trickle.load();
            ssize_t n = recv(up, buf, slow ? 1 : sizeof(buf), 0);
            if (n <= 0 || send(client.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    close(up);
}

// A peer that keeps a record coming a byte at a time must not hold a
// handshake or a read past its time-out; what arrived stays for the next read.
TEST_F(TlsAdapter, TricklingPeerCannotHoldAConnectOrReadPastItsTimeOut) {
    struct Case {
        const char *name;
        bool during_handshake;
    } cases[] = {
        {"handshake", true},
        {"session read", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto srv = start_psk_server();
        std::atomic<bool> trickle{c.during_handshake};
        const uint16_t server_port = port_;
        ektest::Server relay([&](const ektest::Peer &p) { relay_with_trickle(p, server_port, trickle); });
        TLSConnectParams p = psk_params();
        p.timeout_ms = 1000;
        auto t0 = Clock::now();
        uintptr_t h = HAL_TLS_Connect(&p, "127.0.0.1", relay.port());
        if (c.during_handshake) {
            EXPECT_EQ(h, 0u);
            EXPECT_LT(ms_since(t0), 2500);
            continue;
        }
        ASSERT_NE(h, 0u);
        unsigned char msg[] = "hello\n";
        size_t n = 0;
        trickle = true;  // the echo's record now takes about 2 s
        ASSERT_EQ(HAL_TLS_Write(h, msg, 6, 1000, &n), 0);
        unsigned char back[6] = {};
        t0 = Clock::now();
        EXPECT_EQ(HAL_TLS_Read(h, back, 6, 300, &n), NUBRA_ERR_SSL_NOTHING_TO_READ);
        EXPECT_LT(ms_since(t0), 800);
        EXPECT_EQ(HAL_TLS_Read(h, back, 6, 5000, &n), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), n), "olleh\n");
        HAL_TLS_Disconnect(h);
    }
}

TEST_F(TlsAdapter, NothingListeningAndNullHandles) {
    TLSConnectParams p = psk_params();
    EXPECT_EQ(HAL_TLS_Connect(&p, "127.0.0.1", ektest::free_port()), 0u);
    EXPECT_TRUE(logged("tcp connect failed returned"));
    HAL_TLS_Disconnect(0);
    unsigned char b[1];
    size_t n = 5;
    EXPECT_EQ(HAL_TLS_Read(0, b, 1, 10, &n), NUBRA_ERR_SSL_READ);
    EXPECT_EQ(n, 0u);
}

}  // namespace
