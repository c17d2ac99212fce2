/*
 * Runs the HAL TCP calls, and the Network function table built over them, against peers on the
 * loopback interface. A lambda given to Server scripts what the peer does, and the tests compare
 * the return code with the byte count, since the two together tell a full transfer from a partial
 * one. Handles are integers in which 0 means no connection. A Network has to go through
 * nubra_network_init before its function pointers can be used. Time limits are checked with wide
 * margins, so a slow machine does not fail them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "network_interface.h"
#include "nubra_iot_export.h"

using ektest::Peer;
using ektest::Server;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, which changes to the system time do not move. The result is cut to whole
// milliseconds, one reason the lower bounds below ask for 290 after a 300 ms wait.
long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

TEST(TcpAdapter, ReadResultsByWhatThePeerDid) {
    // The byte count decides first: all 10 bytes give 0 even if the peer has closed since. Short
    // of that, a close gives PEER_SHUTDOWN with the 5 bytes that came, silence after 3 bytes gives
    // READ_TIMEOUT, and silence from the start gives NOTHING_TO_READ.
    struct Case {
        const char *name;
        std::string sent;
        bool close_after;
        uint32_t want;
        int rc;
        size_t count;
    } cases[] = {
        {"full buffer", "0123456789", false, 10, 0, 10},
        {"closed after half", "01234", true, 10, NUBRA_ERR_TCP_PEER_SHUTDOWN, 5},
        {"closed with the buffer full", "0123456789", true, 10, 0, 10},
        {"some then silence", "012", false, 10, NUBRA_ERR_TCP_READ_TIMEOUT, 3},
        {"silence", "", false, 10, NUBRA_ERR_TCP_NOTHING_TO_READ, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server srv([&](const Peer &p) {
            p.send_all(c.sent);
            // Keeps the connection open in the silent cases; if the peer closed, the read would
            // see a shutdown and not a time-out.
            if (!c.close_after) p.wait_closed();
        });
        uintptr_t h = HAL_TCP_Connect("127.0.0.1", srv.port());
        ASSERT_NE(h, 0u);
        std::vector<unsigned char> buf(c.want);
        // A value no case expects, so the read itself must set the count, including the 0 for
        // silence.
        size_t n = 99;
        auto t0 = Clock::now();
        EXPECT_EQ(HAL_TCP_Read(h, buf.data(), c.want, 300, &n), c.rc);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), n), c.sent.substr(0, n));
        EXPECT_LT(ms_since(t0), 1500);
        EXPECT_EQ(HAL_TCP_Disconnect(h), 0);
    }
}

TEST(TcpAdapter, WriteThatStallsReportsThePartialCount) {
    Server srv([](const Peer &p) { p.idle(800); });  // never reads
    uintptr_t h = HAL_TCP_Connect("127.0.0.1", srv.port());
    ASSERT_NE(h, 0u);
    // 64 MiB is meant to exceed what the socket buffers of both ends take, so the write has to
    // stall while the peer reads nothing.
    std::vector<unsigned char> big(64 << 20, 'x');
    size_t n = 0;
    auto t0 = Clock::now();
    // A write that runs out of time still returns 0; only the count shows that it was cut short,
    // so callers must compare it with the length.
    EXPECT_EQ(HAL_TCP_Write(h, big.data(), static_cast<uint32_t>(big.size()), 300, &n), 0);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, big.size());
    EXPECT_LT(ms_since(t0), 2000);
    HAL_TCP_Disconnect(h);
}

// A thread's cancel ends its reads on a silent peer at once, whenever it is signalled, and
// every read after it; another thread's reads and this thread's writes keep their time-outs.
TEST(TcpAdapter, ThreadCancelEndsThatThreadsReadsOnly) {
    Server srv([](const Peer &p) { p.wait_closed(20000); });  // connected, silent
    // Listening, never accepting: the kernel completes the connection and nobody ever reads.
    int sink = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    // The port in `a` is 0, so the kernel picks a free one; getsockname reads it back for the
    // connect to the sink.
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(sink, 1), 0);
    getsockname(sink, reinterpret_cast<sockaddr *>(&a), &alen);
    uintptr_t h = HAL_TCP_Connect("127.0.0.1", srv.port());
    uintptr_t w = HAL_TCP_Connect("127.0.0.1", ntohs(a.sin_port));
    ASSERT_NE(h, 0u);
    ASSERT_NE(w, 0u);
    uintptr_t wake = HAL_WakeCreate();
    ASSERT_NE(wake, 0u);
    std::atomic<bool> waiting{false};
    // Plain variables are enough: the reader thread writes them and this thread looks at them only
    // after join().
    long cancelled_ms = -1, again_ms = -1, write_ms = -1;
    int rc = 0, again_rc = 0;
    bool flagged = false;
    std::thread reader([&] {
        // The cancel applies to the calling thread, so it has to be set in here and not before the
        // thread starts.
        HAL_SetThreadCancel(wake);
        unsigned char b[4];
        size_t n = 9;
        auto t0 = Clock::now();
        // Set just before the read, so the signal may come shortly before the wait or during it;
        // either way the read has to end.
        waiting = true;
        rc = HAL_TCP_Read(h, b, sizeof(b), 20000, &n);
        cancelled_ms = ms_since(t0);
        flagged = HAL_ThreadCancelled();
        t0 = Clock::now();
        // The wake has not been signalled again: one signal stays in force for later reads too.
        again_rc = HAL_TCP_Read(h, b, sizeof(b), 20000, &n);
        again_ms = ms_since(t0);
        std::vector<unsigned char> big(64 << 20, 'x');
        t0 = Clock::now();
        // Nobody reads from the sink, so this write stalls. Lasting its full 300 ms shows that the
        // cancel does not cut writes short.
        HAL_TCP_Write(w, big.data(), static_cast<uint32_t>(big.size()), 300, &n);
        write_ms = ms_since(t0);
        // Detaches the wake from the thread before the main thread destroys it.
        HAL_SetThreadCancel(0);
    });
    while (!waiting) std::this_thread::yield();
    HAL_WakeSignal(wake);
    // This thread has no cancel: its read waits out its time.
    unsigned char b[4];
    size_t n = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(HAL_TCP_Read(h, b, sizeof(b), 300, &n), NUBRA_ERR_TCP_NOTHING_TO_READ);
    EXPECT_GE(ms_since(t0), 290);
    EXPECT_FALSE(HAL_ThreadCancelled());
    reader.join();
    // A cancelled read returns the same code as a silent peer; HAL_ThreadCancelled is what tells
    // the two apart.
    EXPECT_EQ(rc, NUBRA_ERR_TCP_NOTHING_TO_READ);
    // Half of the 20-second time-out, so a read that merely waited it out cannot pass.
    EXPECT_LT(cancelled_ms, 10000);
    EXPECT_TRUE(flagged);
    EXPECT_EQ(again_rc, NUBRA_ERR_TCP_NOTHING_TO_READ);
    EXPECT_LT(again_ms, 10000);
    EXPECT_GE(write_ms, 290);
    HAL_WakeDestroy(wake);
    HAL_TCP_Disconnect(h);
    HAL_TCP_Disconnect(w);
    close(sink);
}

TEST(TcpAdapter, WriteToAClosedPeerFailsWithoutSignal) {
    Server srv([](const Peer &) {});  // accepts and closes at once
    uintptr_t h = HAL_TCP_Connect("127.0.0.1", srv.port());
    ASSERT_NE(h, 0u);
    unsigned char b[1] = {0};
    size_t n = 0;
    // Waits until the peer's close has arrived, so the writes below really go to a closed
    // connection.
    EXPECT_EQ(HAL_TCP_Read(h, b, 1, 1000, &n), NUBRA_ERR_TCP_PEER_SHUTDOWN);
    std::vector<unsigned char> data(1 << 16, 'y');
    int rc = 0;
    // The first writes can succeed, because the kernel accepts the data before the peer's reset
    // comes back; hence the repeats until one fails. A SIGPIPE raised on the way would end the
    // test process.
    for (int i = 0; i < 50 && rc == 0; ++i)
        rc = HAL_TCP_Write(h, data.data(), static_cast<uint32_t>(data.size()), 200, &n);
    EXPECT_EQ(rc, NUBRA_ERR_TCP_WRITE_FAIL);
    HAL_TCP_Disconnect(h);
}

TEST(TcpAdapter, ConnectFailuresReturnNoHandle) {
    int s = socket(AF_INET, SOCK_STREAM, 0);  // bound, not listening: connections are refused
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    // The socket stays bound until after the connect, so no other program can start listening on
    // this port meanwhile.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(HAL_TCP_Connect("127.0.0.1", ntohs(a.sin_port)), 0u);
    close(s);
    EXPECT_EQ(HAL_TCP_Connect("not an address", 80), 0u);
    // A live server, so that an empty or null host mistaken for loopback would connect and fail
    // the checks.
    Server srv([](const Peer &) {});
    EXPECT_EQ(HAL_TCP_Connect(nullptr, srv.port()), 0u);  // not taken for the loopback address
    EXPECT_EQ(HAL_TCP_Connect("", srv.port()), 0u);
}

// A process started without standard input gets socket descriptor 0.
TEST(TcpAdapter, DescriptorZeroIsAConnection) {
    Server srv([](const Peer &p) {
        std::string got = p.read_exact(4);
        p.send_all(got);
        p.wait_closed();
    });
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // A new socket gets the lowest free number, now 0. The server is already running, so its
    // listening socket cannot take it.
    close(0);
    uintptr_t h = HAL_TCP_Connect("127.0.0.1", srv.port());
    unsigned char ping[4] = {'p', 'i', 'n', 'g'};
    unsigned char back[4] = {0};
    size_t n = 0;
    int wrc = HAL_TCP_Write(h, ping, 4, 1000, &n);
    int rrc = HAL_TCP_Read(h, back, 4, 1000, &n);
    int drc = HAL_TCP_Disconnect(h);
    // Standard input is restored before any result is checked.
    dup2(saved, 0);
    close(saved);
    // The handle is the descriptor plus one, which keeps 0 free to mean failure.
    EXPECT_EQ(h, 1u);  // descriptor 0
    EXPECT_EQ(wrc, 0);
    EXPECT_EQ(rrc, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 4), "ping");
    EXPECT_EQ(drc, 0);
}

TEST(NetworkLayer, BindsTcpAndTlsAndRefusesOtherTypes) {
    Network net{};
    net.type = NETWORK_TCP;
    ASSERT_EQ(nubra_network_init(&net), 0);
    EXPECT_NE(net.connect, nullptr);
    EXPECT_EQ(net.is_connected(&net), 0);

    Network tls{};
    tls.type = NETWORK_TLS;
    ASSERT_EQ(nubra_network_init(&tls), 0);
    EXPECT_NE(tls.connect, net.connect);

    for (NETWORK_TYPE t : {NETWORK_UDP, NETWORK_DTLS}) {
        Network bad{};
        bad.type = t;
        EXPECT_EQ(nubra_network_init(&bad), NUBRA_ERR_INVAL);
    }
    EXPECT_EQ(nubra_network_init(nullptr), NUBRA_ERR_INVAL);
}

TEST(NetworkLayer, TcpNetworkRoundTripAndDisconnect) {
    Server srv([](const Peer &p) {
        p.send_all(p.read_exact(3));
        p.wait_closed();
    });
    Network net{};
    net.type = NETWORK_TCP;
    net.host = "127.0.0.1";
    net.port = srv.port();
    ASSERT_EQ(nubra_network_init(&net), 0);
    ASSERT_EQ(net.connect(&net), 0);
    EXPECT_NE(net.is_connected(&net), 0);
    unsigned char msg[3] = {'a', 'b', 'c'}, back[3] = {};
    size_t n = 0;
    EXPECT_EQ(net.write(&net, msg, 3, 1000, &n), 0);
    EXPECT_EQ(net.read(&net, back, 3, 1000, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 3), "abc");
    net.disconnect(&net);
    EXPECT_EQ(net.handle, 0u);
    EXPECT_EQ(net.is_connected(&net), 0);
    net.disconnect(&net);  // a second disconnect is harmless

    // The copy keeps the bound functions and the cleared handle. Ports end at 65535; cut to 16
    // bits, 70000 would become 4464, so it has to be refused and not truncated.
    Network bad_port = net;
    bad_port.port = 70000;
    EXPECT_NE(bad_port.connect(&bad_port), 0);
}

TEST(NetworkLayer, MqttNetworkIsTlsAndAlwaysConnected) {
    Network net{};
    // Set to TCP on purpose, to show that the MQTT init replaces it with TLS.
    net.type = NETWORK_TCP;
    ASSERT_EQ(nubra_iot_mqtt_network_init(&net), 0);
    EXPECT_EQ(net.type, NETWORK_TLS);
    EXPECT_EQ(net.handle, 0u);
    // Reports 1 although the handle is 0, unlike the plain TCP network above, so this result does
    // not prove that a session exists.
    EXPECT_EQ(net.is_connected(&net), 1);
}

}  // namespace
