// Object identity, single- and multi-owner events, the callable and the mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/object.h"
#include "p2p_test_support.h"

using namespace p2p;

namespace {

// The private constructor leaves create() as the way in, so a widget gets its name through
// named().
class Widget : public Observable {
  public:
    static Widget *create() { return named(new Widget, "Widget"); }
    // Passes on what subscribe() returns, typed as a Widget pointer, so that calls can be chained.
    Widget *on(const char *event, function<void(Widget *)> handler) {
        return subscribe(event, std::move(handler));
    }
    int hits = 0;

  private:
    Widget() = default;
};

// Its init() always returns -1, to exercise the failure path of construction.
class Failing : public Observable {
  public:
    static Failing *create() { return named(new Failing, "Failing"); }
    ~Failing() override { Failing::destroy(); }
    int init() override { return -1; }
    int destroy() override { return 0; }

  private:
    // The -1 is handed to initialised() with the class name. The constructor still completes, so
    // create() returns a usable object and the failure shows up as an error line in the log.
    Failing() { initialised(Failing::init(), "Failing"); }
};

// Passes itself as the template argument, so handlers receive a Hub pointer and need no cast.
class Hub : public MultiObservable<Hub> {
  public:
    static Hub *create() { return named(new Hub, "Hub"); }

  private:
    Hub() = default;
};

// Adds nothing to Object: the tests need only distinct addresses to subscribe under.
struct Owner : Object {};

}  // namespace

TEST(P2pObject, IdsCountPerThread) {
    // The two declarators are initialised left to right, so a takes the first id of the thread and
    // b the second.
    auto firstTwo = [] {
        std::unique_ptr<Widget> a(Widget::create()), b(Widget::create());
        return std::make_pair(a->id(), b->id());
    };
    std::pair<uint32_t, uint32_t> one, two;
    // A new thread starts with a fresh count, whatever ids the test's own thread has used up.
    // Joining at once also makes the result ready to read.
    std::thread([&] { one = firstTwo(); }).join();
    std::thread([&] { two = firstTwo(); }).join();
    EXPECT_EQ(one, std::make_pair(1u, 2u));
    EXPECT_EQ(two, std::make_pair(1u, 2u));
}

TEST(P2pObject, FailingInitStillGivesANamedObject) {
    p2p_test::LogCapture log;
    std::unique_ptr<Failing> f(Failing::create());
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->id(), 0u);
    EXPECT_STREQ(f->name(), "Failing");
    EXPECT_EQ(log.count("E:Failed to create object Failing!"), 1);
}

TEST(P2pObservable, OneHandlerPerNameFoundByText) {
    p2p_test::LogCapture log;
    std::unique_ptr<Widget> w(Widget::create());
    std::vector<int> calls;
    // The second subscription replaces the first, so one trigger leaves just 2 in calls.
    w->on("ready", [&](Widget *) { calls.push_back(1); })->on("ready", [&](Widget *x) {
        calls.push_back(2);
        EXPECT_EQ(x, w.get());
    });
    const std::string sameText = "ready";  // another pointer, same text
    EXPECT_TRUE(w->isCallable(sameText.c_str()));
    w->trigger(sameText.c_str());
    EXPECT_EQ(calls, std::vector<int>{2});

    w->off(sameText.c_str());
    EXPECT_FALSE(w->isCallable("ready"));
    w->trigger("ready");
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(log.contains("can not find callback of ready!"));
}

TEST(P2pObservable, HandlerMayRemoveOrReplaceItselfWhileRunning) {
    std::unique_ptr<Widget> w(Widget::create());
    std::string captured = "still here";
    std::string seen;
    // captured is held by value inside the handler itself. Reading it after off() works only if
    // trigger() runs a copy, not the stored handler.
    w->on("tick", [&, captured](Widget *self) {
        self->off("tick");  // destroys the stored handler; the running copy stays intact
        seen = captured;
    });
    w->trigger("tick");
    EXPECT_EQ(seen, "still here");
    EXPECT_FALSE(w->isCallable("tick"));

    int second = 0;
    // The first trigger adds 1 and installs the replacement, the second runs the replacement and
    // adds 10, which makes 11.
    w->on("tick", [&](Widget *self) {
        self->on("tick", [&](Widget *) { second += 10; });
        second += 1;
    });
    w->trigger("tick");
    w->trigger("tick");
    EXPECT_EQ(second, 11);

    // A handler that deletes its object.
    Widget *doomed = Widget::create();
    bool ran = false;
    // The handler frees the object, so a raw pointer is used instead of a unique_ptr, which would
    // delete it again. Setting ran afterwards goes through a capture, so the running handler must
    // outlive the widget.
    doomed->on("bye", [&ran](Widget *self) {
        delete self;
        ran = true;
    });
    doomed->trigger("bye");
    EXPECT_TRUE(ran);
}

TEST(P2pObservable, ErrorAndWarnAreStoredAndTriggered) {
    p2p_test::LogCapture log;
    std::unique_ptr<Widget> w(Widget::create());
    int errors = 0, warns = 0;
    w->on("error", [&](Widget *) { ++errors; })->on("warn", [&](Widget *) { ++warns; });
    w->error(5, "x");
    EXPECT_EQ(w->errorCode(), 5);
    EXPECT_EQ(w->errorMessage(), "x");
    EXPECT_EQ(errors, 1);
    int lines = 0;
    // Each comparison adds 0 or 1, so lines counts the debug lines that start with the class name
    // and carry both code and message.
    for (const auto &l : log.lines())
        lines += l.rfind("D:Widget ", 0) == 0 && l.find(" 5 x") != std::string::npos;
    EXPECT_EQ(lines, 1);

    w->warn(7, "careful");
    EXPECT_EQ(w->warnCode(), 7);
    EXPECT_EQ(w->warnMessage(), "careful");
    EXPECT_EQ(warns, 1);

    w->destroy();
    EXPECT_EQ(w->errorCode(), 0);
    EXPECT_EQ(w->errorMessage(), "");
    EXPECT_EQ(w->warnCode(), 7);  // warn fields outlive destroy
    EXPECT_FALSE(w->isCallable("error"));
}

TEST(P2pMultiObservable, OwnersSubscribeAndLeave) {
    std::unique_ptr<Hub> hub(Hub::create());
    Owner a, b;
    int hitsA = 0, hitsB = 0;
    hub->on(
           "data", [&](Hub *h) { hitsA += h == hub.get(); }, &a)
        ->on(
            "data", [&](Hub *) { ++hitsB; }, &b);
    hub->on(
        "data", [&](Hub *) { hitsA += 100; }, &a);  // replaces a's first handler
    hub->trigger("data");
    // Had a's first handler stayed beside the second, the sum would be 101.
    EXPECT_EQ(hitsA, 100);
    EXPECT_EQ(hitsB, 1);

    hub->on("data", nullptr, &a);  // an empty handler unsubscribes
    // b is still subscribed, and one remaining owner is enough to keep the event callable.
    EXPECT_TRUE(hub->isCallable("data"));
    hub->off("data", &b);
    EXPECT_FALSE(hub->isCallable("data"));

    hub->on(
           "x", [&](Hub *) { ++hitsA; }, &a)
        ->on(
            "y", [&](Hub *) { ++hitsA; }, &a)
        ->on(
            "y", [&](Hub *) { ++hitsB; }, &b);
    // Removes a from both events: x loses its sole subscriber, while y keeps b.
    hub->offAll(&a);
    EXPECT_FALSE(hub->isCallable("x"));
    EXPECT_TRUE(hub->isCallable("y"));
    // With a null owner the event is dropped without naming its subscriber, here b.
    hub->off("y", nullptr);
    EXPECT_FALSE(hub->isCallable("y"));
    hub->trigger("y");  // no subscribers: nothing
    hub->on(
        "z", [&](Hub *) { ++hitsA; }, &a);
    hub->offAll(nullptr);
    EXPECT_FALSE(hub->isCallable("z"));
}

TEST(P2pMultiObservable, TriggerWalksACopyInOwnerOrder) {
    std::unique_ptr<Hub> hub(Hub::create());
    Owner owners[3];
    std::vector<Object *> order;
    int late = 0;
    for (auto &o : owners) {
        hub->on(
            "ev",
            [&, who = &o](Hub *h) {
                order.push_back(who);
                // Subscribers come and go during the fan-out: the walk must survive it.
                h->offAll(who);
                h->on(
                    "ev", [&](Hub *) { ++late; }, who);
                h->off("ev", &owners[2]);
            },
            &o);
    }
    hub->trigger("ev");
    std::vector<Object *> sorted{&owners[0], &owners[1], &owners[2]};
    std::sort(sorted.begin(), sorted.end());
    // Handlers run by ascending owner address. The third owner is in the list although the first
    // handler had already unsubscribed it.
    EXPECT_EQ(order, sorted);
    EXPECT_EQ(late, 0);  // added during the trigger: only the next one sees them
    hub->trigger("ev");
    // Owners 0 and 1 each keep the handler they added. Owner 2 adds one too, but its next step is
    // off() on &owners[2], itself, so two remain.
    EXPECT_EQ(late, 2);  // the last owner's handler took its own subscription away
}

TEST(P2pMultiObservable, ErrorIsStoredAndFannedOut) {
    p2p_test::LogCapture log;
    Hub *hub = Hub::create();
    Owner a, b;
    int calls = 0;
    hub->on(
        "error",
        [&](Hub *h) {
            ++calls;
            // The code is already stored when the handlers run.
            EXPECT_EQ(h->errorCode(), 3);
        },
        &a);
    hub->error(3, "boom");
    EXPECT_EQ(hub->errorMessage(), "boom");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.contains("err:3 msg:boom"));
    // Nobody subscribed to warnings, yet the code is stored and the line logged.
    hub->warn(4, "hm");
    EXPECT_EQ(hub->warnCode(), 4);
    EXPECT_TRUE(log.contains("warn:4 msg:hm"));
    hub->destroy();
    EXPECT_EQ(hub->errorCode(), 0);
    EXPECT_FALSE(hub->isCallable("error"));
    delete hub;
}

TEST(P2pFunction, CopiesAreIndependent) {
    auto counter = std::make_shared<int>(0);
    function<int(int)> f = [counter](int x) { return ++*counter + x; };
    function<int(int)> g = f;
    // The three holders are counter itself, the lambda in f and the lambda in g.
    EXPECT_EQ(counter.use_count(), 3);  // each function holds its own copy of the lambda
    EXPECT_EQ(f(10), 11);
    // The lambdas are separate but share one integer: f raised it to 1 and gave 11, g raises it to
    // 2 and gives 12.
    EXPECT_EQ(g(10), 12);
    f.clear();
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(counter.use_count(), 2);
    f = g;
    EXPECT_EQ(f(0), 3);
    auto &same = f;  // through a reference, so no compiler refuses the self-assignment
    f = same;        // self-assignment keeps the callable
    EXPECT_EQ(f(0), 4);
    function<int(int)> h = std::move(g);
    EXPECT_TRUE(g.empty());
    EXPECT_EQ(h(0), 5);

    // The unary plus turns the lambda into a plain function pointer, so this covers construction
    // from a pointer.
    function<int(int)> fp = +[](int x) { return x * 2; };
    function<int(int)> fp2 = fp;
    EXPECT_EQ(fp2(21), 42);
    int (*nothing)(int) = nullptr;
    // A null pointer of function type must give an empty function, not a callable that would jump
    // to null.
    EXPECT_TRUE(function<int(int)>(nothing).empty());
    EXPECT_TRUE(function<void()>(nullptr).empty());
}

TEST(P2pMutex, WaiterIsReleasedOnceFromAnotherThread) {
    std::unique_ptr<Mutex> m(Mutex::create());
    EXPECT_STREQ(m->name(), "Mutex");
    m->release();  // nobody waits: nothing happens

    // Recursive.
    m->lock();
    m->lock();
    m->unlock();
    m->unlock();

    std::atomic<bool> released{false};
    // Taken before the thread starts, so the thread blocks in its own lock() until wait() gives
    // the mutex up. Without this, release() could come before anyone waits and be lost.
    m->lock();
    std::thread t([&] {
        m->lock();  // succeeds only once the waiter sleeps
        released = true;
        m->unlock();
        m->release();
    });
    m->wait();
    EXPECT_TRUE(released);
    // wait() returns with the mutex held again, so it still has to be unlocked here.
    m->unlock();
    // The thread uses m and released by reference, so it must end before they go out of scope.
    t.join();
}
