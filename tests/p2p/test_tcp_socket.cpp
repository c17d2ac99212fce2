// The net socket over TCP: its framing toward a plain loopback peer, messages
// rebuilt from a byte stream cut anywhere, and the loss told to every bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "http_test_support.h"
#include "net/bus.h"
#include "net/tcp_socket.h"

using namespace p2p::net;
using p2p_test::Loop;

namespace {

// Collects up to n bytes from a stream that may deliver them in parts. Each wait lasts at most 20
// seconds, and a timeout, end of stream or read error returns what has arrived so far, so the
// caller's comparison fails instead of hanging.
std::string readExactly(int fd, size_t n) {
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < n && poll(&p, 1, 20000) > 0) {
        // Capped at what is still missing, so bytes after the first n stay in the stream for a
        // later read.
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

}  // namespace

TEST(P2pTcpSocket, FramingBothWaysAndLoss) {
    Loop loop(false);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the system picks a free port; getsockname below reads it
    // back for the connect.
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(ls, reinterpret_cast<sockaddr *>(&sin), &len);
    listen(ls, 1);

    TcpSocket *s = TcpSocket::create();
    EXPECT_EQ(s->connect(Address()), 1);  // not prepared
    ASSERT_EQ(s->prepare(), 0);
    Address peer;
    ASSERT_EQ(peer.parseFrom("127.0.0.1:" + std::to_string(ntohs(sin.sin_port))), 0);
    ASSERT_EQ(s->connect(peer), 0);
    int fd = accept(ls, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(s->remote(), peer);
    EXPECT_EQ(s->local().toString().rfind("127.0.0.1:", 0), 0u);

    // Unlike a Held socket, this one gets no incref from the test: the bus's reference keeps it
    // alive, so s can be used until the bus is deleted.
    auto *bus = new Bus(s);
    // An empty address with a zero-length feature routes every message from any sender to this
    // bus.
    s->regist(kEmptyAddr, nullptr, 0, bus);
    std::vector<std::string> received;
    std::vector<std::string> errors;
    bus->onReceive([&](Bus *, const unsigned char *d, unsigned long n) {
        received.emplace_back(reinterpret_cast<const char *>(d), n);
        return 1;
    });
    bus->onError([&](Bus *, int code, const std::string &text) {
        errors.push_back(std::to_string(code) + " " + text);
    });

    // Out: a punch message gets its length inserted; a STUN binding request goes as it is.
    const std::string punch(
        "\x04\x04\x00\x08"
        "ABCDEFGH",
        12);
    const std::string stun = std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + "txid-txid-tx";
    s->sendto(reinterpret_cast<const uint8_t *>(punch.data()), punch.size(), peer, 64);
    s->sendto(reinterpret_cast<const uint8_t *>(stun.data()), stun.size(), peer, 64);
    // The zero timeout keeps the predicate from blocking the loop that runs it.
    ASSERT_TRUE(loop.until([&] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }));
    // The 12-byte punch message grows to 14: the inserted 00 0a is 10, counting the old 00 08 and
    // the eight letters.
    EXPECT_EQ(readExactly(fd, 14 + 20), std::string("\x04\x04\x00\x0a\x00\x08"
                                                    "ABCDEFGH",
                                                    14) +
                                            stun);

    // In: the same two, cut into pieces at awkward places.
    const std::string answer = std::string("\x01\x01\x00\x00\x21\x12\xa4\x42", 8) + "txid-txid-tx";
    const std::string wire = std::string(
                                 "\x04\x04\x00\x0a\x00\x08"
                                 "ABCDEFGH",
                                 14) +
                             answer;
    size_t sent = 0;
    // The cuts fall after the first byte, inside the inserted length, one byte short of the first
    // message's end, and three bytes into the answer, so one piece carries the end of one message
    // and the start of the next.
    for (size_t at : {size_t(1), size_t(3), size_t(13), size_t(17), wire.size()}) {
        ASSERT_EQ(write(fd, wire.data() + sent, at - sent), static_cast<ssize_t>(at - sent));
        sent = at;
        // Each piece is taken in before the next is written.
        ASSERT_TRUE(loop.until([&] {
            // Zero unread bytes means the socket has drained the piece; otherwise several could
            // merge into one read and the cuts would go untested.
            int pending = 0;
            ioctl(s->fd(), FIONREAD, &pending);
            return pending == 0;
        }));
    }
    ASSERT_TRUE(loop.until([&] { return received.size() == 2; }));
    // The inserted length is gone again: the bus sees the 12 bytes of the original message.
    EXPECT_EQ(received[0], punch);
    EXPECT_EQ(received[1], answer);

    close(fd);
    ASSERT_TRUE(loop.until([&] { return !errors.empty(); }));
    EXPECT_EQ(errors[0], "7 tcp connection close");
    s->close();
    // The bus still holds its reference, so calling the closed socket is valid and reports -1.
    EXPECT_EQ(s->sendto(reinterpret_cast<const uint8_t *>(punch.data()), punch.size(), peer, 64), -1);
    delete bus;  // the last reference: the socket goes too
    close(ls);
}
