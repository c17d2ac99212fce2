// Punching seen from one device: connections opened and accepted by peer name,
// crossing first messages of two peers behind one relay, the wait group that
// serialises the expensive phases, and the worker's life cycle.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/looper.h"
#include "net/connection.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/punch_message.h"
#include "net/punch_state.h"
#include "net/punch_worker.h"
#include "net/puncher.h"
#include "net/socket.h"
#include "net/state.h"
#include "net_test_support.h"
#include "p2p_test_support.h"

using namespace p2p;
using namespace p2p::net;
using p2p_test::addr;

namespace {

// The name of a peer with this agent and outer address.
std::string nameOf(const std::string &agent, const std::string &outer) {
    Peer *p = Peer::create();
    const Address a = addr(agent), o = addr(outer);
    const uint8_t family = a.family() == AF_INET6 ? 1 : 0;
    Peer::Information &info = p->information(0, family);
    info.family = family;
    info.agent = a;
    info.outer = o;
    const std::string name = p->name();
    delete p;
    return name;
}

constexpr const char *kAgent = "127.0.0.1:3478";

// The net module with the device's own name set by hand (no detection) and
// its master socket on loopback.
struct Module {
    p2p_test::Engine engine;
    explicit Module(const std::string &outer = "127.0.0.2:4000", bool named = true) {
        net::init();
        kMaster->bind(addr("127.0.0.1:0"));
        kMaster->prepare();
        if (named) kMyself->setName(nameOf(kAgent, outer));
    }
    ~Module() {
        net::destroy();
        defer::flush();
    }
};

std::string header(uint16_t type) {
    evbuffer *b = evbuffer_new();
    punch::appendHeader(b, type);
    std::string s(evbuffer_get_length(b), '\0');
    evbuffer_remove(b, &s[0], s.size());
    evbuffer_free(b);
    return s;
}

int acceptAtAgent(const std::string &name, const std::string &message) {
    return net::accept(name, kMyself->agent(), reinterpret_cast<const uint8_t *>(message.data()),
                       message.size());
}

}  // namespace

TEST(P2pNetConnect, ByNameOnceAndAnewAfterDisconnect) {
    const std::string peer = nameOf(kAgent, "127.0.0.3:5000");
    {
        // Before the own name is known nothing can be punched.
        Module m("", false);
        p2p_test::LogCapture log;
        EXPECT_EQ(net::connect(peer), nullptr);
        EXPECT_TRUE(log.contains("W:invalid peer name " + peer + ", own name not known yet"));
    }
    Module m;
    EXPECT_EQ(net::connect("not-a-name"), nullptr);
    Connection *c = net::connect(peer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(net::connect(peer), c);
    EXPECT_EQ(kConnections->size(), 1u);
    EXPECT_EQ(kStat[13] & 0xffffffff, 1u);
    // The relay attempt runs: a worker on the own agent address.
    ASSERT_NE(c->puncher()->workerOf(kMyself->agent()), nullptr);
    EXPECT_EQ(c->puncher()->workerOf(kMyself->agent())->stateNumber(), punch::TEchoState);
    c->trigger("disconnect");
    EXPECT_EQ(kConnections->size(), 0u);
    Connection *again = net::connect(peer);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kConnections->size(), 1u);
    // The forgotten one is still its owner's until it terminates.
    c->trigger("terminate");
    defer::flush();
}

// A peer the device has no path to (an IPv6 peer for an IPv4 device) cannot
// be punched: connect fails, and fails again next time instead of handing out
// a connection that never started.
TEST(P2pNetConnect, PunchingThatCannotStartKeepsNoConnection) {
    Module m;
    const std::string v6 = nameOf("[::1]:3478", "[::1]:5000");
    ASSERT_TRUE(Peer::isValidName(v6));
    p2p_test::LogCapture log;
    EXPECT_EQ(net::connect(v6), nullptr);
    EXPECT_TRUE(log.contains("peername dig error"));
    EXPECT_TRUE(kConnections->empty());
    EXPECT_EQ(net::connect(v6), nullptr);
    EXPECT_TRUE(kConnections->empty());
    defer::flush();
}

TEST(P2pNetAccept, NamesCheckedConnectionsCappedCallbackOnce) {
    Module m;
    std::vector<Connection *> announced;
    net::onConnect([&](Connection *c, void *) { announced.push_back(c); }, nullptr);
    const std::string relayed = header(punch::kTEcho);
    // A name that is no peer's makes no connection.
    EXPECT_LT(acceptAtAgent("zzzz", relayed), 0);
    EXPECT_LT(acceptAtAgent(std::string(31, '1'), relayed), 0);
    EXPECT_TRUE(kConnections->empty());

    const std::string peer = nameOf(kAgent, "127.0.0.3:5000");
    EXPECT_GT(acceptAtAgent(peer, relayed), 0);
    EXPECT_GT(acceptAtAgent(peer, relayed), 0);
    ASSERT_EQ(announced.size(), 1u);
    // The relayed handshake request is answered: the relay path is up.
    Connection *c = announced[0];
    EXPECT_EQ(c->state(), Connection::kContacted);
    EXPECT_EQ(c->currentLevel(), kLevelAgent);

    // Anyone can send first messages: the number of connections is bounded.
    for (size_t i = kConnections->size(); i < net::kMaxConnections; ++i)
        ASSERT_GT(acceptAtAgent(nameOf(kAgent, "127.0.0.3:" + std::to_string(6000 + i)), relayed), 0);
    EXPECT_EQ(kConnections->size(), net::kMaxConnections);
    p2p_test::LogCapture log;
    EXPECT_LT(acceptAtAgent(nameOf(kAgent, "127.0.0.4:7000"), relayed), 0);
    EXPECT_EQ(kConnections->size(), net::kMaxConnections);
    EXPECT_EQ(announced.size(), net::kMaxConnections);
    EXPECT_EQ(net::connect(nameOf(kAgent, "127.0.0.4:7001")), nullptr);
    // A known peer still gets through.
    EXPECT_GT(acceptAtAgent(peer, relayed), 0);
}

// Two devices behind one relay both open at once: both relay attempts carry
// the agent's address on both sides, so only the outer addresses tell them
// apart, and exactly one gives way.
TEST(P2pPunchState, CrossingRelayAttemptsBehindOneAgent) {
    struct Case {
        const char *own;
        const char *peer;
        bool yields;
    };
    const Case cases[] = {{"127.0.0.2:4000", "127.0.0.3:4000", true},
                          {"127.0.0.3:4000", "127.0.0.2:4000", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.own);
        Module m(k.own);
        const std::string peer = nameOf(kAgent, k.peer);
        Connection *c = net::connect(peer);
        ASSERT_NE(c, nullptr);
        punch::Worker *w = c->puncher()->workerOf(kMyself->agent());
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(w->stateNumber(), punch::TEchoState);
        // The peer's own relay handshake request crosses ours.
        EXPECT_GT(acceptAtAgent(peer, header(punch::kTEcho)), 0);
        EXPECT_EQ(w->side(), k.yields ? punch::Worker::kPassive : punch::Worker::kActive);
        EXPECT_EQ(w->stateNumber(), k.yields ? punch::TConfirmState : punch::TEchoState);
        EXPECT_EQ(c->state(), k.yields ? Connection::kContacted : Connection::kNew);
        defer::flush();
    }
}

TEST(P2pPunchWorker, StartsOnceIgnoresAfterErrorUnknownState) {
    Module m;
    Connection *c = net::connect(nameOf(kAgent, "127.0.0.3:5000"));
    ASSERT_NE(c, nullptr);
    punch::Worker *w = c->puncher()->workerOf(kMyself->agent());
    ASSERT_NE(w, nullptr);
    punch::IState *s = w->state();
    EXPECT_EQ(w->dig(), 0);
    EXPECT_EQ(w->reply(), 0);
    EXPECT_EQ(w->state(), s);
    const std::string confirm = header(punch::kTConfirm);
    w->error(1, "punch timeout");
    EXPECT_EQ(w->status(), punch::Worker::kStopped);
    EXPECT_EQ(w->recvfrom(reinterpret_cast<const uint8_t *>(confirm.data()), confirm.size()), 0);
    EXPECT_EQ(w->enter(static_cast<punch::State>(punch::kStateCount)), 0);
    EXPECT_EQ(w->state(), nullptr);
    EXPECT_EQ(punch::IState::create(static_cast<punch::State>(-1)), nullptr);
    defer::flush();
}

TEST(P2pPunchState, RetriesAndIntervalsOfTheStates) {
    struct Case {
        punch::State state;
        int retries;
        long usec;
    };
    const Case cases[] = {{punch::InitState, 30, 500000},  {punch::InfromState, 30, 500000},
                          {punch::TEchoState, 30, 500000}, {punch::SynState, 3, 500000},
                          {punch::ConfirmState, 3, 0},     {punch::AckedState, 3, 0},
                          {punch::ProbeState, 3, 500000}};
    for (const Case &k : cases) {
        punch::IState *s = punch::IState::create(k.state);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->name(), punch::stateName(k.state));
        EXPECT_EQ(s->retries(), k.retries) << s->name();
        EXPECT_EQ(s->interval().tv_sec * 1000000 + s->interval().tv_usec, k.usec) << s->name();
        delete s;
    }
}

TEST(P2pWaitGroup, FiveWaitAndTheNextTurnComesAfterThePause) {
    p2p_test::Engine engine;
    punch::WaitGroup *g = punch::WaitGroup::create({0, 50000});
    // The workers know the thread's group only.
    punch::kWaitGroup = g;
    std::vector<punch::Worker *> workers;
    for (int i = 0; i < 6; ++i) workers.push_back(punch::Worker::create());
    // A running phase: nobody is let in yet.
    g->lock = punch::WaitGroup::kLocked;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(g->waitBet(workers[i]));
    EXPECT_FALSE(g->waitBet(workers[5]));
    EXPECT_TRUE(g->isFront(workers[0]));
    g->erase(workers[0]);
    EXPECT_TRUE(g->isFront(workers[1]));
    EXPECT_EQ(g->betQueue().size(), 3u + 1u);
    g->unlock();
    EXPECT_EQ(g->lock, punch::WaitGroup::kPausing);
    g->notifyAll();
    EXPECT_EQ(g->betQueue().size(), 4u);
    // After the pause the waiting workers get their turn (without a puncher
    // they have nothing to bet on and leave the queue).
    ASSERT_TRUE(engine.runUntil([&] { return g->lock == punch::WaitGroup::kFree; }));
    EXPECT_TRUE(g->betQueue().empty());
    for (punch::Worker *w : workers) delete w;
    punch::kWaitGroup = nullptr;
    delete g;
    defer::flush();
}
