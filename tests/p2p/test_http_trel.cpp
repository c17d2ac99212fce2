// HTTP over a peer connection between two loopback peers: channels numbered by
// the names' order, blocks cut at 16 KiB, whole exchanges both ways, a peer's
// reset, and the pool's lookups and idle time-out.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "core/looper.h"
#include "http/hub.h"
#include "http/limits.h"
#include "http/message.h"
#include "http/server.h"
#include "http/trel.h"
#include "net/bus.h"
#include "net/connection.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/state.h"
#include "net_test_support.h"
#include "trel/transmission.h"
#include "http_test_support.h"
#include "trel_test_support.h"
#include "link_test_support.h"

using namespace p2p;
using p2p::http::Hub;
using p2p::http::IStream;
using p2p::http::Request;
using p2p::http::Response;
using p2p::http::Server;
namespace ht = p2p::http::trel;
using p2p_test::addr;
using p2p_test::Link;
using p2p_test::loopbackSocket;
using p2p_test::where;

namespace {

// One block as it travels: the id in bytes 0 to 3 and the payload's length in bytes 4 to 7, both
// in network order, then the type in byte 8. The fields here hold host order.
struct Block {
    uint32_t id;
    uint32_t length;
    uint8_t type;
    std::string payload;
};

// Whole blocks at the front of the buffer.
std::vector<Block> takeBlocks(evbuffer *in, std::string &pending) {
    const size_t n = evbuffer_get_length(in);
    std::string more(n, '\0');
    evbuffer_remove(in, &more[0], n);
    pending += more;
    std::vector<Block> out;
    while (pending.size() >= ht::kHeaderSize) {
        Block b{};
        memcpy(&b.id, pending.data(), 4);
        memcpy(&b.length, pending.data() + 4, 4);
        b.id = ntohl(b.id);
        b.length = ntohl(b.length);
        b.type = static_cast<uint8_t>(pending[8]);
        // The length counts the payload without the header, so both are added before the test and
        // again when the block is erased.
        if (pending.size() < ht::kHeaderSize + b.length) break;
        b.payload = pending.substr(ht::kHeaderSize, b.length);
        pending.erase(0, ht::kHeaderSize + b.length);
        out.push_back(b);
    }
    return out;
}

// Writes a block straight to the transport, past the http connection and its channel bookkeeping.
// This lets a test send ids and types that the sending side would not choose itself. The payload
// arrives at the other end of the link from c.
void rawBlock(net::Connection *c, uint32_t id, uint8_t type, const std::string &payload) {
    uint8_t h[ht::kHeaderSize];
    const uint32_t i = htonl(id), l = htonl(static_cast<uint32_t>(payload.size()));
    memcpy(h, &i, 4);
    memcpy(h + 4, &l, 4);
    h[8] = type;
    evbuffer *b = evbuffer_new();
    evbuffer_add(b, h, sizeof h);
    evbuffer_add(b, payload.data(), payload.size());
    c->transmission()->write(b);
    evbuffer_free(b);
}

}  // namespace

TEST(P2pHttpTrel, PeerOfHost) {
    const struct {
        const char *host;
        const char *name;
        bool direct;
    } cases[] = {{"abc.kelo", "abc", false},
                 {"abc.p2p.kelo", "abc", true},
                 {"abc.kelo:8080", "abc", false},
                 {"abc.p2p.kelo:81", "abc", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        // The name is what stands before the suffix, with the port left out. A "p2p" label in
        // front of "kelo" is not part of the name; it sets the second value, which asks for a
        // direct path.
        const auto p = ht::peerOfHost(c.host);
        EXPECT_EQ(p.first, c.name);
        EXPECT_EQ(p.second, c.direct);
    }
}

TEST(P2pHttpTrel, ChannelsTakeTheParityOfTheNamesOrder) {
    Link l;
    std::unique_ptr<ht::Connection> ca(Link::over(l.a, Link::kA, Link::kB));
    std::unique_ptr<ht::Connection> cb(Link::over(l.b, Link::kB, Link::kA));
    std::vector<uint32_t> idsA, idsB;
    std::vector<ht::Stream *> made;
    for (int i = 0; i < 3; ++i) {
        // The sides take turns, yet each has its own counter and steps by two, so ids made at the
        // same time on both ends cannot meet. A gets odd numbers from 3 and B even ones from 2.
        for (auto *c : {ca.get(), cb.get()}) {
            ht::Stream *s = ht::Stream::create();
            c->addLocal(s);
            (c == ca.get() ? idsA : idsB).push_back(static_cast<uint32_t>(s->channel));
            made.push_back(s);
        }
    }
    EXPECT_EQ(idsA, (std::vector<uint32_t>{3, 5, 7}));
    EXPECT_EQ(idsB, (std::vector<uint32_t>{2, 4, 6}));
    // Deleting a stream takes it off its connection, which the count of 0 confirms for A's side.
    for (ht::Stream *s : made) delete s;
    EXPECT_EQ(ca->streams(), 0u);

    // An open of the receiver's own parity is dropped; the other parity opens a channel.
    int freshA = 0, freshB = 0;
    ca->on(
        "fresh", [&freshA](ht::Connection *c) { freshA = static_cast<int>(c->freshId()); }, nullptr);
    cb->on(
        "fresh", [&freshB](ht::Connection *c) { freshB = static_cast<int>(c->freshId()); }, nullptr);
    rawBlock(l.b, 4, ht::kOpen, "x");  // from B's side to A: B's parity, A opens it
    rawBlock(l.a, 4, ht::kOpen, "y");  // to B: B's own parity, dropped
    rawBlock(l.a, 9, ht::kOpen, "z");  // to B: A's parity, B opens it
    // Id 4 is even, which is B's parity, so it is a foreign channel for A and a local one for B.
    // Id 9 is odd and opens at B.
    ASSERT_TRUE(l.engine.runUntil([&] { return freshA != 0 && freshB != 0; }));
    EXPECT_EQ(freshA, 4);
    EXPECT_EQ(freshB, 9);
}

TEST(P2pHttpTrel, BlocksAreCutAtSixteenKibibytesUntilTheWriteSideCloses) {
    // 40000 bytes are 16384 + 16384 + 7232 while the write side is open. Once it is closed, the
    // 23616 bytes left after the open block go out as one end block, longer than the cut, because
    // the limit does not apply to the last block.
    const struct {
        const char *name;
        bool closeAtOnce;
        std::vector<uint8_t> types;
        std::vector<uint32_t> lengths;
    } cases[] = {{"open", false, {ht::kOpen, ht::kData, ht::kData}, {16384, 16384, 7232}},
                 {"closed", true, {ht::kOpen, ht::kEnd}, {16384, 23616}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        std::unique_ptr<ht::Connection> ca(Link::over(l.a, Link::kA, Link::kB));
        Request *r = Request::with("trel");
        auto *s = static_cast<ht::Stream *>(r->stream);
        // The stream is put on the connection before anything is written, since it takes its
        // channel id there. As the first local channel on A's side it gets 3, the id checked
        // below.
        ca->addLocal(s);
        const std::string body = trel_test::randomBytes(40000, 1);
        evbuffer *b = evbuffer_new();
        evbuffer_add(b, body.data(), body.size());
        s->write(b);
        evbuffer_free(b);
        // The open block leaves at once.
        EXPECT_EQ(evbuffer_get_length(s->output()), 40000u - 16384u);
        // Closed after the open block has left and before the loop runs, so the rest is still
        // queued when the writer next gets to it.
        if (c.closeAtOnce) s->closeWrite();
        std::string pending;
        std::vector<Block> got;
        ASSERT_TRUE(l.engine.runUntil([&] {
            // No http connection is made on B's side here, so the raw blocks stay in the
            // transport's read buffer for the test to take.
            for (auto &blk : takeBlocks(l.b->transmission()->readBuffer(), pending)) got.push_back(blk);
            return got.size() >= c.types.size();
        }));
        std::string joined;
        std::vector<uint8_t> types;
        std::vector<uint32_t> lengths;
        for (const auto &blk : got) {
            EXPECT_EQ(blk.id, 3u);
            types.push_back(blk.type);
            lengths.push_back(blk.length);
            joined += blk.payload;
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(lengths, c.lengths);
        // Compared through EXPECT_TRUE so that a failure does not print 40000 random bytes.
        EXPECT_TRUE(joined == body);
        delete r;
    }
}

TEST(P2pHttpTrel, ADirectOnlyStreamWaitsForTheDirectPathAndStillEnds) {
    Link l(net::kLevelAgent);  // relayed only
    ASSERT_EQ(l.a->state(), net::Connection::kContacted);
    std::unique_ptr<ht::Connection> ca(Link::over(l.a, Link::kA, Link::kB));
    ht::Stream *s = ht::Stream::create();
    // Set before the stream joins the connection, so that the first write already finds the
    // restriction in place.
    s->directOnly = true;
    ca->addLocal(s);
    evbuffer *b = evbuffer_new();
    evbuffer_add(b, "hello", 5);
    s->write(b);
    evbuffer_free(b);
    s->closeWrite();
    // The bytes and the end are both held: no open block has gone out, and all five bytes are
    // still in the output buffer.
    EXPECT_FALSE(s->flags & IStream::kOpenSent);
    EXPECT_EQ(evbuffer_get_length(s->output()), 5u);

    // A direct path turns up: the open and the end follow from the writer.
    l.a->synAck(l.ba, net::kLevelInner);
    ASSERT_EQ(l.a->state(), net::Connection::kConnected);
    std::string pending;
    std::vector<Block> got;
    ASSERT_TRUE(l.engine.runUntil([&] {
        for (auto &blk : takeBlocks(l.b->transmission()->readBuffer(), pending)) got.push_back(blk);
        return got.size() >= 2;
    }));
    // The end comes as a block of its own with no payload. The stream was closed long before the
    // open was sent, and still the open block carries the data and not the end.
    EXPECT_EQ(got[0].type, ht::kOpen);
    EXPECT_EQ(got[0].payload, "hello");
    EXPECT_EQ(got[1].type, ht::kEnd);
    EXPECT_EQ(got[1].length, 0u);
    delete s;
}

namespace {

// Both sides with their http connections and a server on B's listener.
struct Served : Link {
    Served() {
        ca.reset(over(a, kA, kB));
        cb.reset(over(b, kB, kA));
        hub = Hub::create();
        Server *cam = Server::create();
        cam->name = "cam.test";
        // This handler sets its answer before returning and makes no call to end, whereas /echo
        // answers later, from the request's "complete" event, and has to end the response itself.
        // Until that event the body may not be whole.
        cam->get(http::EqualMatch("/big"), [this](Request *, Response *s) {
            s->status = 200;
            s->setBody(big);
        });
        cam->post(http::EqualMatch("/echo"), [](Request *q, Response *) {
            q->on("complete", [](Request *r) {
                r->response()->status = 200;
                r->response()->setBody(r->bodyText());
                r->response()->end();
            });
        });
        hub->load(cam);
        // The listener of B's connection is handed to the hub before it starts listening, so
        // requests that arrive have somewhere to go.
        hub->add(cb->listener());
        cb->listener()->listen();
    }
    ~Served() {
        // A test may already have removed the listener and dropped cb, hence the check. The
        // listener leaves the hub before either is deleted, and both http connections go before
        // the Link base they run over.
        if (cb) hub->remove(cb->listener());
        delete hub;
        ca.reset();
        cb.reset();
    }
    struct Result {
        int completes = 0;
        int status = 0;
        int error = 0;
        std::string body;
    };
    // Starts an exchange from A to B and writes its outcome to out when it completes, so out must
    // live until then. The returned request is not the caller's to delete; the tests here drop it.
    Request *send(const char *method, const std::string &path, const std::string &body, Result *out) {
        Request *r = Request::with("trel");
        // The stream is tied to this connection before the request starts, so no pool has to look
        // one up.
        ca->addLocal(static_cast<ht::Stream *>(r->stream));
        // The host names the peer and the first path segment names the server in its hub, so
        // "/big" becomes "/cam.test/big" behind the host.
        r->url = std::string("http://") + kB + ".kelo/cam.test" + path;
        r->response()->on("complete", [out](Response *rs) {
            ++out->completes;
            out->status = rs->status;
            out->error = rs->errorCode();
            out->body = rs->bodyText();
        });
        if (std::string(method) == "POST") {
            r->setBody(body);
            // An EXPECT and not an ASSERT, because a function that returns a value cannot use the
            // latter.
            EXPECT_EQ(r->post(), 0);
        } else {
            EXPECT_EQ(r->get(), 0);
        }
        return r;
    }

    std::unique_ptr<ht::Connection> ca, cb;
    Hub *hub = nullptr;
    std::string big = trel_test::randomBytes(300000, 2);
};

}  // namespace

TEST(P2pHttpTrel, ExchangesCarryWholeBodiesBothWays) {
    Served s;
    int idleA = 0;
    s.ca->on(
        "idle", [&idleA](ht::Connection *) { ++idleA; }, nullptr);
    Served::Result get, post;
    const std::string upload = trel_test::randomBytes(70000, 3);
    // Both exchanges are started before the loop runs, so their blocks share the one connection
    // and have to be told apart by channel.
    s.send("GET", "/big", "", &get);
    s.send("POST", "/echo", upload, &post);
    ASSERT_TRUE(s.engine.runUntil([&] { return get.completes && post.completes; }, 60));
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(get.body == s.big) << get.body.size();
    EXPECT_EQ(post.status, 200);
    EXPECT_TRUE(post.body == upload) << post.body.size();
    // Both channels leave the connection once done, which then goes idle.
    ASSERT_TRUE(s.engine.runUntil([&] {
        // Runs the deferred work on each pass, so that the stream counts are read after the
        // pending clean-up.
        defer::flush();
        return s.ca->streams() == 0 && s.cb->streams() == 0;
    }));
    EXPECT_GE(idleA, 1);
}

TEST(P2pHttpTrel, APeersResetAndALostConnectionEndTheExchange) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "lost" : "reset");
        Served s;
        // The server holds the request; the client's channel waits for an answer.
        s.hub->server("cam.test")->get(http::EqualMatch("/hold"), [](Request *, Response *) {});
        Served::Result res;
        s.send("GET", "/hold", "", &res);
        // Waits until B has opened the channel; before that the peer would have nothing to reset.
        ASSERT_TRUE(s.engine.runUntil([&] { return s.cb->streams() == 1; }));
        if (lost) {
            s.a->error(13, "unusable");
        } else {
            // The peer resets the client's channel.
            rawBlock(s.b, 3, ht::kReset, "");
        }
        ASSERT_TRUE(s.engine.runUntil([&] { return res.completes > 0; }));
        EXPECT_NE(res.error, 0);
        // No answer head ever came, so the status stays 0 and the error is what tells the caller
        // how it ended.
        EXPECT_EQ(res.status, 0);
    }
}

TEST(P2pHttpTrel, AConnectionEndedMidAnswerLeavesNoDatagramBehind) {
    // The answer is in flight, unacknowledged datagrams in the serving side's window and more of
    // it waiting to be written, when the connection ends: every datagram goes with it.
    const struct {
        const char *name;
        // A plain function pointer is enough, as none of the endings captures anything.
        void (*end)(Served &);
    } cases[] = {
        {"the serving side's connection deleted",
         [](Served &s) {
             s.hub->remove(s.cb->listener());  // as the module's pool does on its disconnect
             // Once cb is null, the destructor of Served skips its own removal of the listener.
             s.cb.reset();
         }},
        {"the asking side's transport reset", [](Served &s) { s.a->reset(); }},
        {"torn down as it is", [](Served &) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The count is process-wide, so the difference is what matters. Served lives in the inner
        // block and is fully destroyed before the second reading.
        const long before = net::trel::Datagram::alive();
        {
            Served s;
            Served::Result get;
            s.send("GET", "/big", "", &get);
            // Something in the window means that datagrams were sent and not yet acknowledged, so
            // the ending falls in the middle of the transfer.
            ASSERT_TRUE(s.engine.runUntil([&] { return s.b->transmission()->sender()->inWindow() > 0; }));
            c.end(s);
        }
        EXPECT_EQ(net::trel::Datagram::alive(), before);
    }
}

TEST(P2pHttpTrel, PoolGivesOneConnectionPerPeerAndDropsIdleOnes) {
    Link l;
    ht::ConnPool *pool = ht::ConnPool::create(0.2);
    // The connector turns a name into a net connection. It knows kB and returns null for others,
    // and a null makes get return null and keep nothing, as "nobody" shows.
    pool->setConnector(
        [&l](const std::string &name) -> net::Connection * { return name == Link::kB ? l.a : nullptr; });
    int announced = 0;
    pool->on("new_conn", [&announced](ht::ConnPool *p) { announced += p->announced() != nullptr; });
    pool->start();
    EXPECT_EQ(pool->get("nobody"), nullptr);
    EXPECT_EQ(pool->size(), 0u);
    ht::Connection *c = pool->get(Link::kB);
    ASSERT_NE(c, nullptr);
    // The same name gives the same connection, and it is announced on the first get alone.
    EXPECT_EQ(pool->get(Link::kB), c);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(net::kStat[14], 1u);

    // In use while a stream lives, then idle for the time-out and gone.
    ht::Stream *st = ht::Stream::create();
    // The stream marks the connection as used; deleting it leaves the connection idle, and the
    // pool then drops it without a further call.
    c->addLocal(st);
    delete st;
    ASSERT_TRUE(l.engine.runUntil([&] { return pool->size() == 0; }));
    EXPECT_EQ(net::kStat[14], 0u);

    // A direct-only request fails at connect once the direct paths have failed.
    ht::kConnPool = pool;
    l.a->error(12, "direct paths failed");
    Request *r = Request::with("trel");
    r->url = std::string("http://") + Link::kB + ".p2p.kelo/x";
    int completes = 0;
    r->response()->on("complete", [&completes](Response *) { ++completes; });
    const int rc = r->get();
    // The failure may come at once as a return code or later as a "complete" event, and both are
    // accepted. After a non-zero code the request is still the caller's, so it is deleted just
    // below; otherwise it is left alone.
    EXPECT_TRUE(rc != 0 || l.engine.runUntil([&] { return completes > 0; }));
    EXPECT_EQ(r->response()->status, 0);
    if (rc != 0) delete r;
    // Cleared before the delete so that the global does not point at a pool that is gone.
    ht::kConnPool = nullptr;
    delete pool;
}

TEST(P2pHttpTrel, ModulePoolServesThePeersChannels) {
    Link l;
    http::init();
    ASSERT_NE(ht::kConnPool, nullptr);
    // The process takes B's name, as it plays the serving side through the module's pool. A's side
    // is an http connection made by the test, outside that pool.
    net::kMyself->setName(Link::kB);
    Server *cam = Server::create();
    cam->name = "cam.test";
    cam->get(http::EqualMatch("/hello"), [](Request *, Response *s) {
        s->status = 200;
        s->setBody("hello over trel");
    });
    ASSERT_EQ(http::load(cam), 0);
    // A name the net layer cannot reach gets nothing and leaves the pool as it was.
    EXPECT_EQ(ht::kConnPool->get("no such peer"), nullptr);
    EXPECT_EQ(ht::kConnPool->size(), 0u);
    // The peer's connection arrives passively; its listener joins the Hub.
    ht::kConnPool->onNetConnection(l.b);
    ASSERT_EQ(ht::kConnPool->size(), 1u);
    ht::kConnPool->onNetConnection(l.b);  // a name pooled already is not added twice
    EXPECT_EQ(ht::kConnPool->size(), 1u);

    std::unique_ptr<ht::Connection> ca(Link::over(l.a, Link::kA, Link::kB));
    Request *r = Request::with("trel");
    // Tied to A's own connection: both peers live in one process, and the module's pool holds B's
    // end.
    ca->addLocal(static_cast<ht::Stream *>(r->stream));
    r->url = std::string("http://") + Link::kB + ".kelo/cam.test/hello";
    int status = 0;
    std::string body;
    r->response()->on("complete", [&](Response *rs) {
        status = rs->status;
        body = rs->bodyText();
    });
    ASSERT_EQ(r->get(), 0);
    ASSERT_TRUE(l.engine.runUntil([&] { return status != 0; }));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello over trel");
    ca.reset();
    http::destroy();
    EXPECT_EQ(ht::kConnPool, nullptr);
}

// The serving peer in another process; every datagram of both directions
// passes a seeded relay that drops a tenth of them, duplicates and reorders.
TEST(P2pHttpTrel, ModuleMadeTwiceReplacesItsPoolBeforeItsHub) {
    Link l;
    http::init();
    net::kMyself->setName(Link::kB);
    ht::kConnPool->onNetConnection(l.b);
    ASSERT_EQ(ht::kConnPool->size(), 1u);
    ASSERT_NE(http::kHub, nullptr);
    http::init();  // the passive connection's listener was in the old Hub
    // The new pool starts empty, so the connection taken in before the second init is not carried
    // over.
    EXPECT_EQ(ht::kConnPool->size(), 0u);
    http::destroy();
}

TEST(P2pHttpTrel, TwoProcessesThroughALossyRelayKeepBodiesWhole) {
    // The counters are local, so the global pointer is set for the length of the test and cleared
    // at its end. The inner block makes sure the engine and the transports are gone by then.
    net::trel::NetStat stat;
    net::trel::kStat = &stat;
    net::trel::setMTU(1200);
    {
        p2p_test::Engine engine;
        // The relay sits between the two processes with a face towards each. A sends to faceA and
        // the child to faceB, so neither learns the other's real port.
        trel_test::Shim shim(kEngine, trel_test::Profile{"loss10", 23, 0.10, 0.02, 20, false});
        p2p_test::Child child({HTTP_TREL_PEER});
        // The child speaks first with "port N". It is then told the relay's port and says "ready".
        // The relay must know both ends before that reply is asked for, as the child may send from
        // then on.
        const std::string port = child.line();
        ASSERT_EQ(port.rfind("port ", 0), 0u) << port;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(static_cast<uint16_t>(std::stoi(port.substr(5))));
        net::UdpSocket *sa = loopbackSocket();
        sockaddr_in mine{};
        mine.sin_family = AF_INET;
        mine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Copied without htons, unlike the child's port above, because localPort already gives it
        // in network order.
        mine.sin_port = sa->localPort();
        shim.setEnds(mine, peer);
        ASSERT_TRUE(child.write("relay " + std::to_string(ntohs(shim.faceB().sin_port)) + "\n"));
        ASSERT_EQ(child.line(), "ready");

        net::Connection *a = net::Connection::create();
        a->peer()->setName(Link::kB);
        a->start();
        net::Address face;
        face.parseFrom("127.0.0.1:" + std::to_string(ntohs(shim.faceA().sin_port)));
        auto *bus = new net::TRELBus(sa, face);
        // The connection is brought up by hand on the inner level, with no signalling between the
        // peers.
        a->synRecv(bus, net::kLevelInner);
        a->synAck(bus, net::kLevelInner);
        std::unique_ptr<ht::Connection> ca(Link::over(a, Link::kA, Link::kB));

        struct Exchange {
            const char *method;
            std::string path;
            std::string upload;
            std::string expected;
            // 0 means the exchange is still running, which is what the wait below looks for.
            int status = 0;
            std::string body;
        };
        const std::string upload = trel_test::randomBytes(300000, 9);
        // Seed 7 is shared with the child: it must build /blob/N from the same generator and seed
        // for the bodies to match. The sizes cover one byte, several blocks and a million bytes.
        std::vector<Exchange> xs{{"GET", "/blob/1000000", "", trel_test::randomBytes(1000000, 7), 0, ""},
                                 {"POST", "/echo", upload, upload, 0, ""},
                                 {"GET", "/blob/1", "", trel_test::randomBytes(1, 7), 0, ""},
                                 {"GET", "/blob/40000", "", trel_test::randomBytes(40000, 7), 0, ""}};
        for (auto &x : xs) {
            Request *r = Request::with("trel");
            ca->addLocal(static_cast<ht::Stream *>(r->stream));
            r->url = std::string("http://") + Link::kB + ".kelo/cam.test" + x.path;
            // Points into xs, which must not grow or move while exchanges are running.
            Exchange *px = &x;
            r->response()->on("complete", [px](Response *rs) {
                // An exchange that ended without an answer has status 0, so it is stored as -1.
                // Otherwise the loop would take it for unfinished and wait out the full 240
                // seconds.
                px->status = rs->status != 0 ? rs->status : -1;
                px->body = rs->bodyText();
            });
            if (std::string(x.method) == "POST") {
                r->setBody(x.upload);
                ASSERT_EQ(r->post(), 0);
            } else {
                ASSERT_EQ(r->get(), 0);
            }
        }
        const bool done = engine.runUntil(
            [&] {
                for (const auto &x : xs)
                    if (x.status == 0) return false;
                return true;
            },
            240);
        EXPECT_TRUE(done);
        for (const auto &x : xs) {
            SCOPED_TRACE(x.path);
            EXPECT_EQ(x.status, 200);
            EXPECT_EQ(x.body.size(), x.expected.size());
            EXPECT_TRUE(x.body == x.expected);
        }
        // Shows that the relay did lose datagrams and that the bodies are whole because they were
        // sent again.
        EXPECT_GT(stat.resent, 0u);
        // Taken down from the top: the http connection, the net connection under it, the buses,
        // and then the socket they send through. The waiting buses are walked over a copy, so that
        // a destructor which takes its bus out of the global set cannot upset the loop.
        ca.reset();
        delete a;
        delete bus;
        for (net::Bus *w : std::set<net::Bus *>(net::kWaitBuses)) delete w;
        sa->decref();
        EXPECT_EQ(child.stop(), 0);
        net::kTokens.clear();
        defer::flush();
    }
    net::trel::kStat = nullptr;
}

// What one peer may make the other hold on its connection: past the cap a channel is reset
// unread, a request whose body stalls is reset at the idle time-out, and bytes sent on a
// channel past the end of its request are dropped, not kept.
TEST(P2pHttpTrel, APeersChannelsAreCappedStalledOnesResetLateBytesDropped) {
    http::Limits &lim = http::limits();
    // The limits are shared by the whole process, so the old values are kept and put back at the
    // end.
    const uint32_t channels = lim.maxChannels, head = lim.headTimeoutMs, idle = lim.idleTimeoutMs;
    lim.maxChannels = 4;
    // Both time-outs are set far off, so that in the first part a channel can be reset by the cap
    // and by nothing else.
    lim.headTimeoutMs = 60000;
    lim.idleTimeoutMs = 60000;
    {
        Served s;
        ht::Stream *held = nullptr;
        int holds = 0;
        s.hub->server("cam.test")->post(http::EqualMatch("/hold"), [&](Request *q, Response *) {
            ++holds;
            held = static_cast<ht::Stream *>(q->stream);
        });
        const std::string stalled =
            "POST /cam.test/hold HTTP/1.1\r\nHost: b.kelo\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n";
        // Ten opens, ids 1001 to 1019, odd as A's parity demands. Each body has one chunk and no
        // closing zero chunk, so the requests never become whole, though their heads reach the
        // handler.
        for (uint32_t id = 1001; id < 1021; id += 2) rawBlock(s.a, id, ht::kOpen, stalled);
        // The channels are read in order: an exchange of the library's own, the eleventh open,
        // is reset too once the first four took the room.
        Served::Result marker;
        s.send("GET", "/big", "", &marker);
        ASSERT_TRUE(s.engine.runUntil([&] { return marker.completes > 0; }));
        // The first four opens fill the room and the other six never reach the server. The
        // marker's status of 0 shows that the cap does not spare a regular request.
        EXPECT_EQ(holds, 4);
        EXPECT_EQ(s.cb->remoteStreams(), 4u);
        EXPECT_EQ(marker.status, 0);

        // The stalled bodies end at the idle time-out.
        lim.idleTimeoutMs = 200;
        rawBlock(s.a, 1001, ht::kData, "1\r\nx\r\n");  // re-arms the check
        ASSERT_TRUE(s.engine.runUntil([&] {
            defer::flush();
            return s.cb->remoteStreams() == 0;
        }));

        // A whole request, its answer held open, then 4 MiB more on the same channel.
        lim.idleTimeoutMs = 60000;
        holds = 0;
        rawBlock(s.a, 2001, ht::kOpen,
                 "POST /cam.test/hold HTTP/1.1\r\nHost: b.kelo\r\nContent-Length: 2\r\n\r\nab");
        const std::string late(16000, 'z');
        // 262 blocks of 16000 bytes make 4,192,000 bytes, all past the two that Content-Length
        // promised.
        for (int i = 0; i < 262; ++i) rawBlock(s.a, 2001, ht::kData, late);
        Served::Result after;
        // Sent after the late blocks on the same connection, so by the time it completes they have
        // been read. Its 200 also shows that the stalled channels gave their places back.
        s.send("GET", "/big", "", &after);
        ASSERT_TRUE(s.engine.runUntil([&] { return after.completes > 0; }, 60));
        EXPECT_EQ(after.status, 200);
        ASSERT_EQ(holds, 1);
        ASSERT_NE(held, nullptr);
        // The held stream may keep at most one block's worth of input, against the four million
        // bytes sent to it.
        EXPECT_LE(evbuffer_get_length(held->input()), 16384u);
    }
    lim.maxChannels = channels;
    lim.headTimeoutMs = head;
    lim.idleTimeoutMs = idle;
}
