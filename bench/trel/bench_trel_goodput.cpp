// One end of a bulk transfer, over the reliable-UDP transport or the kernel's
// TCP; run_goodput.py runs a pair in two network namespaces. A receiver prints
// "<bytes> <seconds> <intact>" measured from its first received byte to its
// last; intact is 1 when every byte matched what the sender sends.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trel/transmission.h"

namespace trel = p2p::net::trel;

namespace {

sockaddr_in address(const char *host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host ? host : "0.0.0.0", &a.sin_addr);
    return a;
}

// The xorshift generator starts from a fixed seed, so both ends build the same bytes on their own
// and nothing but the length has to be agreed. The seed must not be 0: shifts and XORs would keep
// the state at 0 for good.
std::string payload(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Compares what arrives with what the sender sends, as it arrives.
struct Expect {
    std::string data;
    size_t at = 0;
    bool intact = true;
    explicit Expect(size_t n) : data(payload(n)) {}
    // The length test comes first, so memcmp never reads past data, and surplus bytes count as
    // damage: with 10 bytes expected and 8 seen, a piece of 4 gives 12 > 10. Once false, intact
    // stays false.
    void check(const char *p, size_t n) {
        if (at + n > data.size() || memcmp(data.data() + at, p, n) != 0) intact = false;
        at += n;
    }
};

// Call open(), register the handlers, start the sender, then run the loop. The callbacks keep a
// pointer to this object, so it must stay where it is while the loop runs.
struct UdpEnd {
    int fd = -1;
    sockaddr_in peer{};
    // The receiving end learns its peer from the first datagram; the sending end sets it after
    // open().
    bool havePeer = false;
    event_base *base = event_base_new();
    trel::Transmission *t = trel::Transmission::create();
    event *rd = nullptr;
    double first = 0, last = 0;
    size_t got = 0;
    bool done = false;

    void open(const sockaddr_in &bindTo) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&bindTo), sizeof bindTo) != 0) {
            perror("bind");
            exit(2);
        }
        t->setBase(base);
        // Returns 0 when the whole datagram went out, 1 while there is nobody to send to, and -1
        // when sendto fails. The pullup joins the buffer's pieces, since sendto needs one
        // contiguous block.
        t->setOutput([this](evbuffer *b) {
            if (!havePeer) return 1;
            const size_t n = evbuffer_get_length(b);
            return sendto(fd, evbuffer_pullup(b, -1), n, 0, reinterpret_cast<const sockaddr *>(&peer),
                          sizeof peer) == static_cast<ssize_t>(n)
                       ? 0
                       : -1;
        });
        t->prepare();
        rd = event_new(
            base, fd, EV_READ | EV_PERSIST,
            [](int sock, short, void *arg) {
                auto *e = static_cast<UdpEnd *>(arg);
                uint8_t buf[65536];
                // One wake-up empties the socket: recvfrom gives -1 once nothing is queued. This
                // relies on SOCK_NONBLOCK, without which the last call would stall the event loop.
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n =
                        recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                    if (n <= 0) return;
                    // Set before recv(), so that an answer sent from inside it already has an
                    // address. Later datagrams don't change the peer.
                    if (!e->havePeer) {
                        e->peer = from;
                        e->havePeer = true;
                    }
                    e->t->recv(buf, static_cast<size_t>(n));
                }
            },
            this);
        event_add(rd, nullptr);
    }
};

int trelRecv(int port, size_t bytes) {
    UdpEnd e;
    Expect expect(bytes);
    e.open(address(nullptr, port));
    e.t->on("readable", [&](trel::Transmission *t) {
        evbuffer *r = t->readBuffer();
        const size_t n = evbuffer_get_length(r);
        if (n == 0) return;
        // Zero means not started. The clock starts with the first bytes already in hand, so they
        // count in the total but their travel time does not.
        if (e.first == 0) e.first = trel::now();
        e.got += n;
        expect.check(reinterpret_cast<const char *>(evbuffer_pullup(r, -1)), n);
        evbuffer_drain(r, n);
        // done keeps the result to one line even if the handler runs again after the last byte.
        if (e.got >= bytes && !e.done) {
            e.done = true;
            e.last = trel::now();
            printf("%zu %.6f %d\n", e.got, e.last - e.first, expect.intact ? 1 : 0);
            fflush(stdout);
        }
    });
    e.t->on("complete", [](trel::Transmission *t) {
        t->close();
        t->complete();
    });
    e.t->on("terminate", [&](trel::Transmission *) { event_base_loopbreak(e.base); });
    e.t->sender()->start();
    // Printed only once the socket is bound, so a script that waits for it can start the sender.
    // The flush matters because stdout to a pipe is block-buffered.
    printf("ready\n");
    fflush(stdout);
    event_base_dispatch(e.base);
    // Linger so late copies of the last datagrams are still acknowledged.
    timeval linger{2, 0};
    // The exit timer bounds the second dispatch to two seconds; "terminate" can still end it
    // sooner.
    event_base_loopexit(e.base, &linger);
    event_base_dispatch(e.base);
    return e.done ? 0 : 1;
}

int trelSend(const char *host, int port, size_t bytes) {
    UdpEnd e;
    e.open(address(nullptr, 0));
    // The peer must be known before the sender starts, or the output callback would turn its
    // datagrams away.
    e.peer = address(host, port);
    e.havePeer = true;
    const std::string data = payload(bytes);
    evbuffer *b = evbuffer_new();
    evbuffer_add(b, data.data(), data.size());
    e.t->write(b);
    evbuffer_free(b);
    e.t->close();
    e.t->on("complete", [](trel::Transmission *t) { t->complete(); });
    e.t->on("terminate", [&](trel::Transmission *) { event_base_loopbreak(e.base); });
    e.t->sender()->start();
    event_base_dispatch(e.base);
    return e.t->errorCode() == 0 ? 0 : 1;
}

int tcpRecv(int port, size_t bytes) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = address(nullptr, port);
    if (bind(ls, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0) {
        perror("listen");
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    const int s = accept(ls, nullptr, nullptr);
    Expect expect(bytes);
    std::string buf(1 << 16, '\0');
    size_t got = 0;
    double first = 0;
    // With all bytes in, the loop ends without another read, so the time taken below is that of
    // the last piece. An early end of stream leaves got short, and the exit status is 1.
    while (got < bytes) {
        const ssize_t n = read(s, &buf[0], buf.size());
        if (n <= 0) break;
        if (first == 0) first = trel::now();
        got += static_cast<size_t>(n);
        expect.check(buf.data(), static_cast<size_t>(n));
    }
    printf("%zu %.6f %d\n", got, trel::now() - first, expect.intact ? 1 : 0);
    close(s);
    close(ls);
    return got >= bytes ? 0 : 1;
}

int tcpSend(const char *host, int port, size_t bytes) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = address(host, port);
    if (connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        perror("connect");
        return 2;
    }
    const std::string data = payload(bytes);
    size_t off = 0;
    // write may take only part of what is offered, so off moves on by what was accepted.
    while (off < data.size()) {
        const ssize_t n = write(s, data.data() + off, data.size() - off);
        if (n <= 0) return 1;
        off += static_cast<size_t>(n);
    }
    // Closes the sending direction only. The loop below then waits for the receiver to close, so
    // this process does not exit before the other end is finished.
    shutdown(s, SHUT_WR);
    char c;
    while (read(s, &c, 1) > 0) {
    }
    close(s);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    trel::setMTU(1500);
    trel::NetStat stat;
    // stat lives in main's frame and so outlasts the transfer, which runs inside the calls below.
    trel::kStat = &stat;
    const std::string mode = argc > 1 ? argv[1] : "";
    // BYTES must be the same on both ends, since the receiver stops at its own count rather than
    // at the end of the stream.
    if (mode == "trel-recv" && argc == 4) return trelRecv(atoi(argv[2]), strtoul(argv[3], nullptr, 10));
    if (mode == "tcp-recv" && argc == 4) return tcpRecv(atoi(argv[2]), strtoul(argv[3], nullptr, 10));
    if (mode == "trel-send" && argc == 5)
        return trelSend(argv[2], atoi(argv[3]), strtoul(argv[4], nullptr, 10));
    if (mode == "tcp-send" && argc == 5)
        return tcpSend(argv[2], atoi(argv[3]), strtoul(argv[4], nullptr, 10));
    fprintf(stderr, "usage: %s trel-recv|tcp-recv PORT BYTES | trel-send|tcp-send HOST PORT BYTES\n",
            argv[0]);
    return 2;
}
