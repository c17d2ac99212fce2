// The transport contract of nubra_iot_import.h, one table run against both adapters:
// TCP to a loopback line reverser, TLS to openssl s_server -rev. A relay between the
// adapter and its peer closes the connection or stops reading when a row asks for it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback.h"
#include "network_interface.h"
#include "nubra_iot_export.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kPskHex = "00112233445566778899aabbccddeeff";
const unsigned char kPsk[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

enum class Mode { kPass, kStopReading, kClose };

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Passes bytes both ways between the adapter and its peer until `stop`; kStopReading
// leaves the adapter's bytes unread, kClose ends the adapter's connection.
struct Relay {
    std::atomic<Mode> mode{Mode::kPass};
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    uint16_t upstream;

    void run(const ektest::Peer &client) {
        const int up = connect_loopback(upstream);
        char buf[16384];
        while (up >= 0 && !stop) {
            if (mode == Mode::kClose) {
                ::shutdown(client.fd(), SHUT_RDWR);
                break;
            }
            const bool take_client = mode == Mode::kPass;
            struct pollfd fds[2] = {{up, POLLIN, 0},
                                    {client.fd(), static_cast<short>(take_client ? POLLIN : 0), 0}};
            if (poll(fds, 2, 20) < 0) break;
            if (fds[0].revents) {
                const ssize_t n = recv(up, buf, sizeof buf, 0);
                if (n <= 0 || send(client.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            if (take_client && fds[1].revents) {
                const ssize_t n = recv(client.fd(), buf, sizeof buf, 0);
                if (n <= 0 || send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
        }
        if (up >= 0) close(up);
        closed = true;
    }
};

// What s_server -rev does, for the TCP adapter: every line comes back reversed.
void reverse_lines(const ektest::Peer &p) {
    std::string line;
    char c;
    for (;;) {
        struct pollfd fd {
            p.fd(), POLLIN, 0
        };
        if (poll(&fd, 1, 30000) <= 0 || recv(p.fd(), &c, 1, 0) != 1) return;
        if (c != '\n') {
            line += c;
            continue;
        }
        p.send_all(std::string(line.rbegin(), line.rend()) + "\n");
        line.clear();
    }
}

struct Adapter {
    const char *name;
    bool tls;
    uintptr_t (*connect)(uint16_t port);
    int (*write)(uintptr_t h, unsigned char *data, size_t len, uint32_t timeout_ms, size_t *written);
    int (*read)(uintptr_t h, unsigned char *buf, size_t len, uint32_t timeout_ms, size_t *got);
    int (*wait)(uintptr_t h, uint32_t timeout_ms);
    void (*disconnect)(uintptr_t h);
};

const Adapter kTcp = {
    "tcp",
    false,
    [](uint16_t port) { return HAL_TCP_Connect("127.0.0.1", port); },
    [](uintptr_t h, unsigned char *d, size_t n, uint32_t t, size_t *w) {
        return HAL_TCP_Write(h, d, static_cast<uint32_t>(n), t, w);
    },
    [](uintptr_t h, unsigned char *b, size_t n, uint32_t t, size_t *r) {
        return HAL_TCP_Read(h, b, static_cast<uint32_t>(n), t, r);
    },
    HAL_TCP_WaitReadable,
    [](uintptr_t h) { HAL_TCP_Disconnect(h); },
};

const Adapter kTls = {
    "tls",
    true,
    [](uint16_t port) {
        TLSConnectParams p{};
        p.psk = kPsk;
        p.psk_length = sizeof kPsk;
        std::snprintf(p.psk_id, sizeof p.psk_id, "%s", "prod1dev1");
        p.timeout_ms = 5000;
        return HAL_TLS_Connect(&p, "127.0.0.1", port);
    },
    HAL_TLS_Write,
    HAL_TLS_Read,
    HAL_TLS_WaitReadable,
    HAL_TLS_Disconnect,
};

void PrintTo(const Adapter &a, std::ostream *os) {
    *os << a.name;
}

enum class Before {
    kNothing,
    kLineEchoed,
    kHalfLineEchoed,
    kPeerClosed,
    kPeerStopsReading,
    kPeerBufferFull,
    kNoConnection
};
enum class Op { kWrite, kRead, kWait };
constexpr size_t kSome = static_cast<size_t>(-1);  // more than 0 and fewer than asked
constexpr size_t kLarge = 64u << 20;               // beyond what the socket buffers on the way hold

struct Row {
    const char *name;
    Before before;
    Op op;
    size_t len;
    uint32_t timeout_ms;
    int tcp, tls;      // the result of each adapter (WaitReadable: 1, 0 or the code)
    size_t count;      // *written_len / *read_len afterwards (kSome: a partial count)
    const char *data;  // what a read returns, if anything
};

const Row kRows[] = {
    {"write: every byte sent", Before::kNothing, Op::kWrite, 4, 5000, 0, 0, 4, nullptr},
    {"write: the peer stops reading, part of a large write goes", Before::kPeerStopsReading, Op::kWrite,
     kLarge, 300, 0, NUBRA_ERR_SSL_WRITE_TIMEOUT, kSome, nullptr},
    {"write: the way is full, no byte goes", Before::kPeerBufferFull, Op::kWrite, 4096, 200,
     NUBRA_ERR_TCP_WRITE_TIMEOUT, NUBRA_ERR_SSL_WRITE_TIMEOUT, 0, nullptr},
    {"write: no connection", Before::kNoConnection, Op::kWrite, 4, 100, NUBRA_ERR_TCP_WRITE_FAIL,
     NUBRA_ERR_SSL_WRITE, 0, nullptr},
    {"read: all bytes", Before::kLineEchoed, Op::kRead, 4, 10000, 0, 0, 4, "cba\n"},
    {"read: nothing in time", Before::kNothing, Op::kRead, 4, 200, NUBRA_ERR_TCP_NOTHING_TO_READ,
     NUBRA_ERR_SSL_NOTHING_TO_READ, 0, nullptr},
    {"read: some bytes, then the time runs out", Before::kHalfLineEchoed, Op::kRead, 8, 300,
     NUBRA_ERR_TCP_READ_TIMEOUT, NUBRA_ERR_SSL_READ_TIMEOUT, 3, "ba\n"},
    {"read: the peer closed", Before::kPeerClosed, Op::kRead, 4, 5000, NUBRA_ERR_TCP_PEER_SHUTDOWN,
     NUBRA_ERR_SSL_READ, 0, nullptr},
    {"read: no connection", Before::kNoConnection, Op::kRead, 4, 100, NUBRA_ERR_TCP_READ_FAIL,
     NUBRA_ERR_SSL_READ, 0, nullptr},
    {"wait: nothing in time", Before::kNothing, Op::kWait, 0, 100, 0, 0, 0, nullptr},
    {"wait: bytes waiting", Before::kLineEchoed, Op::kWait, 0, 10000, 1, 1, 0, nullptr},
    {"wait: no connection", Before::kNoConnection, Op::kWait, 0, 10, NUBRA_ERR_INVAL, NUBRA_ERR_INVAL, 0,
     nullptr},
};

bool wait_for(const std::atomic<bool> &flag) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!flag && Clock::now() < end) std::this_thread::yield();
    return flag;
}

class TransportContract : public ::testing::TestWithParam<Adapter> {
  protected:
    void SetUp() override {
        if (!GetParam().tls) return;
        tmp_ = std::make_unique<tool::TempDir>();
        port_ = ektest::free_port();
        server_ = std::make_unique<ektest::ChildProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-rev", "-nocert", "-psk", kPskHex, "-psk_identity", "prod1dev1",
                                     "-cipher", "PSK-AES128-CBC-SHA", "-tls1_2"},
            tmp_->path() + "/s_server.log");
        ASSERT_TRUE(server_->wait_log("ACCEPT")) << server_->log();
    }

    // The adapter's peer behind `relay`: the line reverser for TCP, s_server for TLS.
    std::unique_ptr<ektest::Server> relay_to_peer(Relay *relay, std::unique_ptr<ektest::Server> *backend) {
        if (!GetParam().tls) *backend = std::make_unique<ektest::Server>(reverse_lines);
        relay->upstream = GetParam().tls ? port_ : (*backend)->port();
        return std::make_unique<ektest::Server>([relay](const ektest::Peer &p) { relay->run(p); });
    }

    // Brings the connection into the row's state; returns its handle (0 for kNoConnection).
    uintptr_t prepare(const Adapter &a, const Row &row, Relay *relay, uint16_t relay_port) {
        if (row.before == Before::kNoConnection) return 0;
        const uintptr_t h = a.connect(relay_port);
        EXPECT_NE(h, 0u);
        if (!h) return 0;
        size_t n = 0;
        switch (row.before) {
            case Before::kLineEchoed:
            case Before::kHalfLineEchoed: {
                std::string line = row.before == Before::kLineEchoed ? "abc\n" : "ab\n";
                EXPECT_EQ(a.write(h, reinterpret_cast<unsigned char *>(&line[0]), line.size(), 5000, &n), 0);
                // The half line's echo is there before the row's short read starts.
                if (row.before == Before::kHalfLineEchoed) {
                    EXPECT_EQ(a.wait(h, 30000), 1);
                }
                break;
            }
            case Before::kPeerClosed:
                relay->mode = Mode::kClose;
                EXPECT_TRUE(wait_for(relay->closed));
                break;
            case Before::kPeerStopsReading:
                relay->mode = Mode::kStopReading;
                break;
            case Before::kPeerBufferFull: {
                relay->mode = Mode::kStopReading;
                std::vector<unsigned char> big(kLarge);
                // The peer's side keeps growing its window for a while: full once a write moves nothing.
                for (int i = 0; i < 20; i++) {
                    a.write(h, big.data(), big.size(), 300, &n);
                    if (n == 0) break;
                }
                break;
            }
            default:
                break;
        }
        return h;
    }

    std::unique_ptr<tool::TempDir> tmp_;
    std::unique_ptr<ektest::ChildProcess> server_;
    uint16_t port_ = 0;
};

TEST_P(TransportContract, EveryRowOfTheTable) {
    const Adapter &a = GetParam();
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ektest::Server> backend;
        Relay relay;
        auto relay_server = relay_to_peer(&relay, &backend);
        const uintptr_t h = prepare(a, row, &relay, relay_server->port());
        if (row.before != Before::kNoConnection && h == 0) continue;

        const int expect = a.tls ? row.tls : row.tcp;
        std::vector<unsigned char> buf(row.len ? row.len : 1, 'x');
        size_t count = 12345;  // the call must overwrite it
        int rc = 0;
        switch (row.op) {
            case Op::kWrite:
                rc = a.write(h, buf.data(), row.len, row.timeout_ms, &count);
                break;
            case Op::kRead:
                rc = a.read(h, buf.data(), row.len, row.timeout_ms, &count);
                break;
            case Op::kWait:
                rc = a.wait(h, row.timeout_ms);
                break;
        }
        EXPECT_EQ(rc, expect);
        if (row.op != Op::kWait) {
            if (row.count == kSome) {
                EXPECT_GT(count, 0u);
                EXPECT_LT(count, row.len);
            } else {
                EXPECT_EQ(count, row.count);
            }
        }
        if (row.data) {
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(std::min(count, row.len))), row.data);
        }

        if (!h) continue;
        relay.stop = true;  // ends the connection before the adapter's orderly close
        wait_for(relay.closed);
        a.disconnect(h);
    }
}

// A write that timed out part way leaves the stream whole: the next write
// still sends its own bytes after the rest of the first (for TLS a record left
// half sent would otherwise be taken for the next write's and its bytes
// reported written unsent).
TEST_P(TransportContract, WriteAfterATimedOutOneSendsItsOwnBytes) {
    const Adapter &a = GetParam();
    std::unique_ptr<ektest::Server> backend;
    Relay relay;
    auto relay_server = relay_to_peer(&relay, &backend);
    const uintptr_t h = a.connect(relay_server->port());
    ASSERT_NE(h, 0u);

    std::string lines;
    while (lines.size() < kLarge) lines += std::string(99, 'x') + "\n";
    relay.mode = Mode::kStopReading;
    size_t n = 0;
    a.write(h, reinterpret_cast<unsigned char *>(&lines[0]), lines.size(), 300, &n);
    ASSERT_LT(n, lines.size());
    relay.mode = Mode::kPass;
    std::string tail = "\nok\n";  // ends the line cut short, then one of its own
    ASSERT_EQ(a.write(h, reinterpret_cast<unsigned char *>(&tail[0]), tail.size(), 30000, &n), 0);
    EXPECT_EQ(n, tail.size());

    // Every echoed line is read until the echo of "ok" (or the deadline).
    std::string back;
    std::vector<unsigned char> buf(1 << 16);
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && (back.size() < 4 || back.compare(back.size() - 4, 4, "\nko\n") != 0)) {
        size_t got = 0;
        const int rc = a.read(h, buf.data(), buf.size(), 200, &got);
        back.append(reinterpret_cast<char *>(buf.data()), got);
        if (rc != 0 && got == 0 && rc != NUBRA_ERR_TCP_NOTHING_TO_READ && rc != NUBRA_ERR_SSL_NOTHING_TO_READ)
            break;
    }
    ASSERT_GE(back.size(), 4u);
    EXPECT_EQ(back.substr(back.size() - 4), "\nko\n");
    relay.stop = true;
    wait_for(relay.closed);
    a.disconnect(h);
}

// Small records leave at once: a record held back until the peer acknowledges
// the one before can wait out the peer's delayed acknowledgement while the
// peer waits for it. The adapter's socket is found among this process's
// descriptors by its peer's port.
TEST_P(TransportContract, ConnectionDoesNotHoldSmallRecordsBack) {
    const Adapter &a = GetParam();
    std::unique_ptr<ektest::Server> backend;
    Relay relay;
    auto relay_server = relay_to_peer(&relay, &backend);
    const uintptr_t h = a.connect(relay_server->port());
    ASSERT_NE(h, 0u);
    int found = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            const int fd = atoi(e->d_name);
            struct sockaddr_in peer {};
            socklen_t len = sizeof(peer);
            if (e->d_name[0] == '.' || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
                peer.sin_family != AF_INET || ntohs(peer.sin_port) != relay_server->port())
                continue;
            int on = 0;
            socklen_t on_len = sizeof(on);
            ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len), 0);
            EXPECT_NE(on, 0);
            found++;
        }
        closedir(d);
    }
    EXPECT_EQ(found, 1);
    relay.stop = true;
    wait_for(relay.closed);
    a.disconnect(h);
}

INSTANTIATE_TEST_SUITE_P(Adapters, TransportContract, ::testing::Values(kTcp, kTls),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
