// The punch buses over loopback sockets: direct between two sockets, and
// forward and relay paths through the relay stand-in (tests/cloud/agent.py),
// which refuses a sender that claims another outer address.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/looper.h"
#include "net/listen_bus.h"
#include "net/peer.h"
#include "net/punch_bus.h"
#include "net/punch_message.h"
#include "net/socket.h"
#include "net/state.h"
#include "net_test_support.h"
#include "stun_servers.h"
#include "test_support.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;
using p2p_test::Agent;

namespace {

// One side: a prepared loopback socket and its character (no NAT: outer = own address).
struct Side {
    // Takes a reference on the socket that the destructor gives back. Binding to port 0 lets the
    // system choose, so the character's address can be completed only after prepare.
    explicit Side(const Address &agent) : socket(UdpSocket::create()) {
        socket->incref();
        socket->bind(addr("127.0.0.1:0"));
        EXPECT_EQ(socket->prepare(), 0);
        me.address = socket->address();
        // localPort is in network byte order, while setPort expects host order.
        me.address.setPort(ntohs(socket->localPort()));
        me.outer = me.address;
        me.agent = agent;
    }
    ~Side() { socket->decref(); }
    // The relay only sends to peers that talked to it.
    void hello() {
        // These four bytes are a bare knock message: type 0405 and length 0, without attributes.
        const uint8_t keepalive[] = {0x04, 0x05, 0x00, 0x00};
        socket->sendto(keepalive, sizeof keepalive, me.agent, kDefaultTTL);
    }
    void listen(Bus *bus) {
        // The callback keeps a pointer to this Side, so the bus must not receive after the Side is
        // gone; the tests ensure that by closing the buses' scope first. Each message replaces the
        // previous one, and the bytes arrive without the bus header.
        bus->onReceive([this](Bus *, const unsigned char *d, unsigned long n) {
            got.assign(reinterpret_cast<const char *>(d), n);
            return 1;
        });
    }
    UdpSocket *socket;
    Character me;
    std::string got;
};

// The caller keeps ownership of the buffer, and sending does not drain it, so the same message
// could be sent again.
void sendText(Bus *bus, const std::string &text) {
    evbuffer *b = evbuffer_new();
    evbuffer_add(b, text.data(), text.size());
    EXPECT_GT(bus->send(b), 0);
    // The bus leaves the message as it was.
    EXPECT_EQ(evbuffer_get_length(b), text.size());
    evbuffer_free(b);
}

}  // namespace

TEST(P2pPunchBus, DirectBusesTalkAndFollowTheSender) {
    p2p_test::Engine engine;
    // Nothing is sent to this address here. It matters because the sender's name inside the direct
    // header contains it, so both sides must use the same one.
    const Address agent = addr("127.0.0.1:3478");
    Side cam(agent), viewer(agent);
    {
        // The buses mirror each other: own character first, far one second. What one puts in front
        // of a message is then exactly what the other listens for.
        DirectBus a(cam.socket, cam.me, viewer.me), b(viewer.socket, viewer.me, cam.me);
        cam.listen(&a);
        viewer.listen(&b);
        // The counters are global and keep their values between tests, so only the difference is
        // meaningful.
        const uint64_t before = kStat[kStatDirectBytes];
        // The explicit length is needed because the message contains zero bytes, at which a plain
        // literal would be cut.
        sendText(&a, std::string("\x04\x01\x00\x00", 4));
        ASSERT_TRUE(engine.runUntil([&] { return !viewer.got.empty(); }));
        EXPECT_EQ(viewer.got, std::string("\x04\x01\x00\x00", 4));
        // Both ends share this counter, yet one message adds the 22 header bytes and 4 payload
        // bytes just once, so only one end counts it.
        EXPECT_EQ(kStat[kStatDirectBytes] - before, a.header().size() + 4);

        // The far side answers wherever the datagram came from.
        b.aimAt(addr("127.0.0.1:1"));
        sendText(&a, "again");
        ASSERT_TRUE(engine.runUntil([&] { return viewer.got == "again"; }));
        EXPECT_EQ(b.aim(), cam.me.address);
        sendText(&b, std::string("\x04\x02\x00\x00", 4));
        ASSERT_TRUE(engine.runUntil([&] { return !cam.got.empty(); }));
        EXPECT_EQ(cam.got, std::string("\x04\x02\x00\x00", 4));

        // Shorter than the feature: dropped.
        EXPECT_EQ(b.receive(reinterpret_cast<const uint8_t *>("\x06\xfc"), 2), 0);
    }
    // Runs after the buses are gone but while the sockets and the engine still exist.
    defer::flush();
}

TEST(P2pPunchBus, ForwardAndRelayPathsThroughTheAgent) {
    Agent agent;
    ASSERT_TRUE(agent.ready()) << agent.proc().log();
    p2p_test::Engine engine;
    Side cam(agent.address()), viewer(agent.address());
    // Both sides have to speak first, since the relay would otherwise have no one to deliver to.
    cam.hello();
    viewer.hello();
    {
        ForwardBus a(cam.socket, cam.me, viewer.me), b(viewer.socket, viewer.me, cam.me);
        cam.listen(&a);
        viewer.listen(&b);
        sendText(&a, "inform");
        ASSERT_TRUE(engine.runUntil([&] { return !viewer.got.empty(); })) << agent.proc().log();
        EXPECT_EQ(viewer.got, "inform");
        sendText(&b, "syn");
        ASSERT_TRUE(engine.runUntil([&] { return !cam.got.empty(); })) << agent.proc().log();
        EXPECT_EQ(cam.got, "syn");
    }
    // Without clearing, the waits below would be satisfied at once by the texts of the forward
    // phase.
    cam.got.clear();
    viewer.got.clear();
    {
        TURNBus a(cam.socket, cam.me, viewer.me), b(viewer.socket, viewer.me, cam.me);
        cam.listen(&a);
        viewer.listen(&b);
        const uint64_t before = kStat[kStatRelayBytes];
        sendText(&a, "data");
        ASSERT_TRUE(engine.runUntil([&] { return !viewer.got.empty(); })) << agent.proc().log();
        EXPECT_EQ(viewer.got, "data");
        // The expected amount is the receiver's 14-byte feature plus 4 bytes of text, 18 in all.
        // The sender's header is 6 bytes longer because it names the destination, so the count
        // reflects what arrives and not what was sent.
        EXPECT_EQ(kStat[kStatRelayBytes] - before, b.feature().size() + 4);
        sendText(&b, "back");
        ASSERT_TRUE(engine.runUntil([&] { return !cam.got.empty(); })) << agent.proc().log();
        EXPECT_EQ(cam.got, "back");
    }
    {
        // A sender that names another outer address than its own is not relayed.
        Character liar = cam.me;
        // The bus writes its header from the character it was given, so a changed copy is enough.
        // Sending still succeeds locally; the refusal shows up only in the relay's log.
        liar.outer = addr("127.0.0.1:9");
        ForwardBus a(cam.socket, liar, viewer.me);
        sendText(&a, "spoofed");
        EXPECT_TRUE(agent.proc().wait_log("claims outer 127.0.0.1:9")) << agent.proc().log();
    }
    defer::flush();
}

// A viewer's first message, relayed, reaches the camera's listen bus with the
// viewer's name; other types on that route go nowhere.
TEST(P2pPunchBus, ListenBusHandsOnInitialRequestsWithTheSendersName) {
    Agent agent;
    ASSERT_TRUE(agent.ready()) << agent.proc().log();
    p2p_test::Engine engine;
    Side cam(agent.address()), viewer(agent.address());
    cam.hello();
    viewer.hello();
    // Serves to compute the expected name: agent and outer address in the record are all it needs,
    // with no characters added.
    std::unique_ptr<Peer> viewerPeer(Peer::create());
    viewerPeer->information(0, 0).agent = viewer.me.agent;
    viewerPeer->information(0, 0).outer = viewer.me.outer;

    struct Accepted {
        std::string name;
        Address local;
        std::string message;
    };
    // Name, address and bytes are copied inside the callback because they are checked after it has
    // returned.
    std::vector<Accepted> accepted;
    ListenBus listen(cam.socket, cam.me.address, cam.me.agent, 0, false);
    // The 8 bytes are the 2 leading ones plus the port and IPv4 address of this side, which is a
    // direct header without its 14 name bytes. The sender's name follows in the datagram.
    EXPECT_EQ(listen.header().size(), 8u);
    listen.onAccept([&](const std::string &name, const Address &local, const uint8_t *d, size_t n) {
        accepted.push_back({name, local, std::string(reinterpret_cast<const char *>(d), n)});
        return 1;
    });
    {
        ForwardBus out(viewer.socket, viewer.me, cam.me);
        // A knock goes out before the init message. If it were handed on, the list would hold two
        // entries by the time the init arrives.
        sendText(&out, std::string("\x04\x05\x00\x00", 4));
        evbuffer *b = evbuffer_new();
        punch::Message m;
        m.type = punch::kInit;
        m.hasToken = true;
        m.token = 99;
        punch::build(b, m);
        EXPECT_GT(out.send(b), 0);
        evbuffer_free(b);
        ASSERT_TRUE(engine.runUntil([&] { return !accepted.empty(); })) << agent.proc().log();
    }
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].name, viewerPeer->name());
    EXPECT_TRUE(Peer::isValidName(accepted[0].name));
    EXPECT_EQ(accepted[0].local, cam.me.address);
    punch::Message got;
    ASSERT_EQ(punch::parse(reinterpret_cast<const uint8_t *>(accepted[0].message.data()),
                           accepted[0].message.size(), false, &got),
              punch::kInit);
    EXPECT_EQ(got.token, 99u);
    // Straight from anyone: a name that names no peer is not handed on.
    p2p_test::Peer stranger;
    const std::string init("\x04\xff\x00\x00", 4);
    // A name of fourteen ff bytes decodes to kind 255, which no peer has. The literal above is a
    // bare init header, type 04ff and length 0.
    stranger.send(listen.header() + std::string(14, '\xff') + init, cam.me.address);
    uint8_t name[14];
    ASSERT_EQ(fromBase62(viewerPeer->name(), name, sizeof name), 0);
    // The same datagram with the viewer's real name bytes is handed on although another socket
    // sends it: the name is read from the bytes, not from the source address.
    stranger.send(listen.header() + std::string(reinterpret_cast<char *>(name), sizeof name) + init,
                  cam.me.address);
    // Two entries in total mean that the first datagram left none.
    ASSERT_TRUE(engine.runUntil([&] { return accepted.size() == 2; }));
    EXPECT_EQ(accepted[1].name, viewerPeer->name());
    EXPECT_EQ(accepted[1].message, init);
    // Too short to be a handshake.
    EXPECT_EQ(
        listen.receive(reinterpret_cast<const uint8_t *>(listen.header().data()), listen.header().size()), 0);
    defer::flush();
}
