// Routines and deferred deletion on a real engine run on the test's thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/looper.h"
#include "core/utils.h"
#include "p2p_test_support.h"

using namespace p2p;

namespace {

class LooperTest : public ::testing::Test {
  protected:
    void SetUp() override { app = Application::with("sync"); }
    void TearDown() override { delete app; }

    // Runs the loop until a handler calls stop(), or for at most `limit`;
    // true when the limit ended it.
    bool runFor(timeval limit) {
        bool timedOut = false;
        Routine *guard = app->timeout(
            limit,
            [&](Object *) {
                timedOut = true;
                app->stop();
            },
            app);
        app->run(nullptr, nullptr);
        if (!timedOut) delete guard;
        return timedOut;
    }
    void runUntilStopped() { EXPECT_FALSE(runFor(5_s)) << "the loop was not stopped by the test"; }

    Application *app = nullptr;
};

// Counts its deletions; optionally queues another object when deleted.
struct Tracked : Object {
    static Tracked *create(int *deaths, Tracked *next = nullptr) {
        auto *t = named(new Tracked, "Tracked");
        t->deaths = deaths;
        t->next = next;
        return t;
    }
    ~Tracked() override {
        ++*deaths;
        if (next) defer::del(next);
    }
    int *deaths = nullptr;
    Tracked *next = nullptr;
};

}  // namespace

TEST_F(LooperTest, PostsRunOneAtATimeInOrder) {
    std::vector<int> order;
    app->post(
        [&](Object *o) {
            EXPECT_EQ(o, app);
            order.push_back(1);
            app->stop();  // the loop ends after this iteration
        },
        app);
    app->post(
        [&](Object *) {
            order.push_back(2);
            app->post(
                [&](Object *) {
                    order.push_back(4);
                    app->stop();
                },
                app);
        },
        app);
    app->post([&](Object *) { order.push_back(3); }, app);
    EXPECT_TRUE(order.empty());  // nothing runs inside post()

    runUntilStopped();
    EXPECT_EQ(order, std::vector<int>{1});  // one task per loop iteration
    runUntilStopped();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(LooperTest, DeletingTheCurrentTaskStartsTheNext) {
    std::vector<int> order;
    Routine *first = app->post([&](Object *) { order.push_back(1); }, app);
    Routine *second = app->post([&](Object *) { order.push_back(2); }, app);
    app->post(
        [&](Object *) {
            order.push_back(3);
            app->stop();
        },
        app);
    delete first;
    delete second;  // a queued one that is not current
    runUntilStopped();
    EXPECT_EQ(order, std::vector<int>{3});
}

TEST_F(LooperTest, TimersOnceAndRepeating) {
    int once = 0, cancelled = 0, ticks = 0;
    EXPECT_EQ(app->timeout(
                     10_ms, [&](Object *) { ++once; }, app)
                  ->kind(),
              Routine::kOnce);
    delete app->timeout(
        20_ms, [&](Object *) { ++cancelled; }, app);
    Routine *tick = app->interval(
        5_ms,
        [&](Object *) {
            if (++ticks == 5) app->stop();
        },
        app);
    EXPECT_EQ(tick->kind(), Routine::kPersistent);
    runUntilStopped();
    delete tick;
    runFor(40_ms);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(ticks, 5);
}

// Handlers that delete their own routine: no double free, and the running
// handler's captures stay valid until it returns.
TEST_F(LooperTest, HandlerMayCancelItsOwnRoutine) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    struct Case {
        const char *kind;
        std::function<Routine *(Application *, Application::Handler)> schedule;
    } cases[] = {
        {"post", [](Application *a, Application::Handler h) { return a->post(std::move(h), a); }},
        {"timeout", [](Application *a, Application::Handler h) { return a->timeout(1_ms, std::move(h), a); }},
        {"interval",
         [](Application *a, Application::Handler h) { return a->interval(1_ms, std::move(h), a); }},
        {"writable",
         [&](Application *a, Application::Handler h) { return a->writable(sv[0], std::move(h), a); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.kind);
        auto self = std::make_shared<Routine *>(nullptr);
        int runs = 0;
        std::string seen;
        *self = c.schedule(app, [&, self, text = std::string(64, 'q')](Object *) {
            ++runs;
            delete *self;
            seen = text;  // the capture outlives the deletion
            app->stop();
        });
        ASSERT_NE(*self, nullptr);
        runUntilStopped();
        runFor(20_ms);  // a cancelled interval must not fire again
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(seen, std::string(64, 'q'));
    }
    close(sv[0]);
    close(sv[1]);
}

TEST_F(LooperTest, DescriptorWatches) {
    EXPECT_EQ(app->readable(
                  -1, [](Object *) {}, app),
              nullptr);
    EXPECT_EQ(app->writable(
                  -1, [](Object *) {}, app),
              nullptr);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string got;
    int writableRuns = 0;
    Routine *reader = app->readable(
        sv[1],
        [&](Object *) {
            char c;
            if (read(sv[1], &c, 1) == 1) got += c;
            if (got.size() == 2) app->stop();
        },
        app);
    // Writable fires once although the socket stays writable; the routine stays.
    Routine *writer = app->writable(
        sv[0],
        [&](Object *) {
            ++writableRuns;
            ASSERT_EQ(write(sv[0], "a", 1), 1);
            app->timeout(
                10_ms, [&](Object *) { ASSERT_EQ(write(sv[0], "b", 1), 1); }, app);
        },
        app);
    runUntilStopped();
    runFor(20_ms);
    EXPECT_EQ(got, "ab");
    EXPECT_EQ(writableRuns, 1);
    delete reader;
    delete writer;
    close(sv[0]);
    close(sv[1]);
}

TEST_F(LooperTest, SignalWatch) {
    int caught = 0;
    Routine *watch = app->signal(
        SIGUSR1,
        [&](Object *) {
            ++caught;
            app->stop();
        },
        app);
    app->timeout(
        5_ms, [](Object *) { raise(SIGUSR1); }, app);
    runUntilStopped();
    EXPECT_EQ(caught, 1);
    delete watch;
}

TEST_F(LooperTest, EmitQueuesDeliveriesThatOffCancels) {
    std::vector<int> got;
    app->on(
        7, [&](Object *) { got.push_back(1); }, app);
    Listener *second = app->on(
        7, [&](Object *) { got.push_back(2); }, app);
    app->on(
        8, [&](Object *) { got.push_back(8); }, app);
    app->emit(7, app);
    app->emit(7, app);
    app->emit(99, app);  // no listeners
    EXPECT_TRUE(got.empty());
    app->off(second, app);
    app->off(second, app);  // a second off of the same handle is harmless
    app->post([&](Object *) { app->stop(); }, app);
    runUntilStopped();
    EXPECT_EQ(got, (std::vector<int>{1, 1}));
}

TEST_F(LooperTest, ListenerMayRemoveItselfDuringItsDelivery) {
    int runs = 0;
    auto self = std::make_shared<Listener *>(nullptr);
    *self = app->on(
        1,
        [&, self, text = std::string(40, 'x')](Object *) {
            ++runs;
            app->off(*self, app);  // cancels its own pending deliveries, this one included
            EXPECT_EQ(text.size(), 40u);
        },
        app);
    app->emit(1, app);
    app->emit(1, app);
    app->emit(1, app);
    app->timeout(
        30_ms, [&](Object *) { app->stop(); }, app);
    runUntilStopped();
    EXPECT_EQ(runs, 1);
}

TEST_F(LooperTest, SendRunsListenersAsTheyStoodAtTheCall) {
    std::vector<int> got;
    Listener *b = nullptr;
    app->on(
        3,
        [&](Object *o) {
            EXPECT_EQ(o, app);
            got.push_back(1);
            app->on(
                3, [&](Object *) { got.push_back(9); }, app);
            if (b) {
                app->off(b, app);
                b = nullptr;
            }
        },
        app);
    b = app->on(
        3, [&](Object *) { got.push_back(2); }, app);
    app->send(3, app);
    // Both listeners of the call ran (the second one from its copy); the late one did not.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    got.clear();
    app->send(3, app);
    EXPECT_EQ(std::count(got.begin(), got.end(), 9), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), 2), 0);
}

TEST_F(LooperTest, UnknownOwnerGetsNothing) {
    p2p_test::LogCapture log;
    struct Stranger : Object {
    } stranger;
    EXPECT_EQ(app->post([](Object *) {}, &stranger), nullptr);
    EXPECT_EQ(app->on(
                  1, [](Object *) {}, &stranger),
              nullptr);
    EXPECT_TRUE(log.contains("is not registered"));
}

// Whatever is still scheduled when the application goes is freed, unrun.
TEST(P2pLooperTeardown, PendingRoutinesAreFreedWithTheApplication) {
    int runs = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        std::unique_ptr<Application> app(Application::with("sync"));
        auto count = [&runs](Object *) { ++runs; };
        for (int i = 0; i < 3; ++i) app->post(count, app.get());
        app->timeout(10_s, count, app.get());
        app->interval(10_s, count, app.get());
        app->readable(sv[0], count, app.get());
        app->on(5, count, app.get());
        app->emit(5, app.get());
    }
    EXPECT_EQ(runs, 0);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(LooperTest, DeferredDeletion) {
    p2p_test::LogCapture log;
    int deaths = 0;
    Tracked *t = Tracked::create(&deaths);
    defer::del(t);
    defer::del(t);  // logged, queued once
    EXPECT_EQ(log.count("W:Object Tracked: " + std::to_string(t->id()) + " has been defer deleted"), 1);
    EXPECT_EQ(deaths, 0);  // still valid until the next flush

    // An object deletes itself from inside its own callback.
    struct Self : Observable {
        static Self *create() { return named(new Self, "Self"); }
        Self *on(const char *n, function<void(Self *)> h) { return subscribe(n, std::move(h)); }
        ~Self() override { ++*deaths; }
        int *deaths = nullptr;
        std::string state = "alive";
    };
    Self *s = Self::create();
    s->deaths = &deaths;
    std::string seen;
    s->on("done", [&](Self *me) {
        defer::del(me);
        seen = me->state;  // still usable after being queued
    });
    app->timeout(
        1_ms, [&](Object *) { s->trigger("done"); }, app);

    // Destructors that queue objects have them deleted in the same flush.
    Tracked *tail = Tracked::create(&deaths);
    defer::del(Tracked::create(&deaths, tail));

    const double start = time::currentSecond();
    app->interval(
        10_ms,
        [&](Object *) {
            if (deaths == 4) app->stop();
        },
        app);
    runUntilStopped();
    EXPECT_EQ(seen, "alive");
    EXPECT_EQ(deaths, 4);
    EXPECT_GE(time::currentSecond() - start, 0.3);  // the flush runs on its 500 ms period
    EXPECT_TRUE(log.contains("defer do delete"));

    // What is queued when the application ends is deleted with it.
    defer::del(Tracked::create(&deaths));
    delete app;
    app = nullptr;
    EXPECT_EQ(deaths, 5);
}

// Ids keep counting on a long-running engine: an object whose id reads as a
// negative number is still deleted (with a warning), not leaked.
TEST_F(LooperTest, DeferredDeletionPastTheSignedIdRange) {
    struct Case {
        uint32_t lastId;
        bool warned;
    } cases[] = {{0x7FFFFFFD, false}, {0x7FFFFFFF, true}, {0xFFFFFFFD, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lastId);
        p2p_test::LogCapture log;
        int deaths = 0;
        const uint32_t saved = Object::incNo_;
        Object::incNo_ = c.lastId;
        Tracked *t = Tracked::create(&deaths);
        Object::incNo_ = saved;
        EXPECT_EQ(t->id(), c.lastId + 1);
        defer::del(t);
        EXPECT_EQ(log.count("W:access invalid object"), c.warned ? 1 : 0);
        defer::flush();
        EXPECT_EQ(deaths, 1);
    }
}
