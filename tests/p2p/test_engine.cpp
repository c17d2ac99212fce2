// Applications: the thread-local engine, the engine thread's start, stop and
// restart, the private engine on a caller's thread, and the device uuid.
#include <cjson/cJSON.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "core/engine.h"
#include "core/utils.h"
#include "p2p_test_support.h"

using namespace p2p;
using p2p_test::exists;
using p2p_test::slurp;
using p2p_test::TempDir;

TEST(P2pEngine, ModesAndThreadLocalState) {
    // The name is matched with its case: "Async" is refused although "async" further down is
    // accepted. A refused name gives null and leaves kApp unset on this thread.
    EXPECT_EQ(Application::with("Async"), nullptr);
    EXPECT_EQ(Application::with(""), nullptr);
    EXPECT_EQ(kApp, nullptr);

    Application *app = Application::with("sync");
    ASSERT_NE(app, nullptr);
    EXPECT_STREQ(app->name(), "SyncApplication");
    EXPECT_EQ(kApp, app);
    // Constructing the sync application is enough to fill kApp, kEngine and kConfig; run() has not
    // been called yet. kEngine is the very event base that base() returns.
    ASSERT_NE(kEngine, nullptr);
    EXPECT_EQ(kEngine, static_cast<SyncApplication *>(app)->base());
    ASSERT_NE(kConfig, nullptr);

    // Another thread has none of it.
    std::thread([] {
        EXPECT_EQ(kApp, nullptr);
        EXPECT_EQ(kEngine, nullptr);
    }).join();

    // A private application nested on the same thread hands the thread back.
    Application *inner = Application::with("sync");
    // The newest application on the thread becomes current as soon as it is built, with an event
    // base of its own. Deleting it brings back the outer one, so nested applications are deleted
    // in reverse order of creation.
    EXPECT_EQ(kApp, inner);
    EXPECT_NE(kEngine, static_cast<SyncApplication *>(app)->base());
    delete inner;
    EXPECT_EQ(kApp, app);
    EXPECT_EQ(kEngine, static_cast<SyncApplication *>(app)->base());

    delete app;
    EXPECT_EQ(kApp, nullptr);
    EXPECT_EQ(kEngine, nullptr);
    EXPECT_EQ(kConfig, nullptr);

    std::unique_ptr<Application> async(Application::with("async"));
    ASSERT_NE(async, nullptr);
    EXPECT_STREQ(async->name(), "AsyncApplication");
    EXPECT_EQ(kApp, nullptr);  // nothing built before run
}

TEST(P2pEngine, ConfigDocument) {
    TempDir dir;
    {
        std::unique_ptr<Config> c(Config::create());
        // A missing level needs no check of its own: cJSON_GetObjectItem returns null when given
        // null, and cJSON_IsString(null) is false, so the assertion below catches a gap at any
        // depth. The item belongs to the document and is not freed here.
        cJSON *url = cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(c->document(), "kelo"), "live"),
                                "pconf"),
            "reporterserver");
        ASSERT_TRUE(cJSON_IsString(url));
        EXPECT_TRUE(std::regex_match(url->valuestring, std::regex("http://[^/]+/reporter/strmo")))
            << url->valuestring;
        // Nothing here asks for a save. The block ends right after the path is set, so the file
        // has to be complete by the time the Config is gone.
        c->setPath(dir.file("settings.json"));
    }
    cJSON *saved = cJSON_Parse(slurp(dir.file("settings.json")).c_str());
    ASSERT_NE(saved, nullptr);
    EXPECT_NE(cJSON_GetObjectItem(saved, "kelo"), nullptr);
    cJSON_Delete(saved);
}

// The caller's own thread runs the loop until a handler stops it.
TEST(P2pEngine, SyncRunsOnTheCallersThread) {
    std::unique_ptr<Application> app(Application::with("sync"));
    std::vector<std::string> steps;
    // The timer is registered before run() and fires inside its loop. Its handler has to call
    // stop(), or run() would not return. The steps need no lock because all three callbacks run on
    // this thread.
    app->timeout(
        20_ms,
        [&](Object *) {
            steps.push_back("timeout");
            app->stop();
        },
        app.get());
    app->run([&] { steps.push_back("start"); }, [&] { steps.push_back("stop"); });
    EXPECT_EQ(steps, (std::vector<std::string>{"start", "timeout", "stop"}));
}

namespace {

// Filled in on the engine thread and read by the test thread, hence the atomics. threadName is a
// plain array: it is written in onStart, and the test reads it only after run() has returned.
// PR_GET_NAME needs 16 bytes, the terminator included.
struct EngineProbe {
    std::atomic<int> starts{0}, stops{0}, ticks{0};
    std::atomic<bool> startOnEngine{false};
    std::atomic<bool> stopOnEngine{false};
    char threadName[16] = {0};
};

// The callback keeps a reference to the probe, so the probe must outlive the application. The
// tests declare it first for that reason. The caller's id is copied.
Application::Callback onStart(EngineProbe &p, std::thread::id caller) {
    return [&p, caller] {
        p.startOnEngine = std::this_thread::get_id() != caller && kApp != nullptr && kEngine != nullptr;
        // PR_GET_NAME reports the name of the calling thread, so it has to be asked from inside
        // the callback.
        prctl(PR_GET_NAME, p.threadName, 0, 0, 0);
        // Work scheduled from the engine thread runs there.
        kApp->interval(
            1_ms, [&p](Object *) { ++p.ticks; }, kApp);
        // Counted last, so a start that shows in the counter has already recorded its flag, its
        // thread name and its interval.
        ++p.starts;
    };
}

Application::Callback onStop(EngineProbe &p, std::thread::id caller) {
    return [&p, caller] {
        p.stopOnEngine = std::this_thread::get_id() != caller && kApp != nullptr;
        ++p.stops;
    };
}

// Waits for the engine's threads to get there; the deadline is far above what that
// takes even under ThreadSanitizer on a busy machine.
void waitFor(const std::atomic<int> &v, int atLeast) {
    // Running out of time is not reported here: the function just returns, and the caller must
    // check the value again afterwards. The steady clock keeps the deadline independent of changes
    // to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (v < atLeast && std::chrono::steady_clock::now() < deadline) time::sleepMs(2);
}

}  // namespace

TEST(P2pEngine, AsyncStartStopRestart) {
    EngineProbe p;
    const auto me = std::this_thread::get_id();
    std::unique_ptr<Application> app(Application::with("async"));
    // The same application object is started three times. The probe is never reset, so starts and
    // stops are compared with the round number.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        app->run(onStart(p, me), onStop(p, me));
        EXPECT_EQ(p.starts, round);  // run() returns after onStart has run
        EXPECT_TRUE(p.startOnEngine);
        EXPECT_STREQ(p.threadName, "QuarnP2PModule");
        EXPECT_EQ(kApp, nullptr);  // the caller's thread holds no engine
        // Ticks from earlier rounds are still in the counter, so progress is measured from here.
        // If 40 are already counted, the test waits for 43, which only the engine of this round
        // can deliver.
        const int before = p.ticks;
        waitFor(p.ticks, before + 3);
        EXPECT_GE(p.ticks, before + 3);

        app->stop();
        app->stop();  // a second stop does nothing
        app->join();
        EXPECT_EQ(p.stops, round);  // join returns after onStop
        EXPECT_TRUE(p.stopOnEngine);
        app->join();  // joining twice is harmless
    }
}

TEST(P2pEngine, ManyEnginesSideBySide) {
    constexpr int kEngines = 4;
    // Declared before the applications and so destroyed after them; an engine still running when
    // the test ends early can go on writing to its probe.
    EngineProbe probes[kEngines];
    std::unique_ptr<Application> apps[kEngines];
    const auto me = std::this_thread::get_id();
    for (int i = 0; i < kEngines; ++i) {
        apps[i].reset(Application::with("async"));
        apps[i]->run(onStart(probes[i], me), onStop(probes[i], me));
    }
    // Stop from other threads than the one that started them.
    std::vector<std::thread> stoppers;
    for (int i = 0; i < kEngines; ++i) {
        // Two ticks prove that this engine's loop is turning before another thread stops it. The
        // index is captured by value because the loop changes it while the stopper may still be
        // running.
        waitFor(probes[i].ticks, 2);
        stoppers.emplace_back([&, i] { apps[i]->stop(); });
    }
    // A std::thread that is still joinable when destroyed ends the program, so the stoppers are
    // joined before anything else is checked.
    for (auto &t : stoppers) t.join();
    for (int i = 0; i < kEngines; ++i) {
        apps[i]->join();
        EXPECT_EQ(probes[i].stops, 1);
    }
}

TEST(P2pEngine, DeletingARunningAsyncApplicationStopsIt) {
    EngineProbe p;
    auto *app = Application::with("async");
    app->run(onStart(p, std::this_thread::get_id()), onStop(p, std::this_thread::get_id()));
    // Neither stop() nor join() was called, so the destructor has to do both. Otherwise the stop
    // count could still be 0 on the next line, and onStop could write to a probe that has gone.
    delete app;
    EXPECT_EQ(p.stops, 1);
}

TEST(P2pEngine, StopFromInsideOnStart) {
    std::atomic<int> stops{0};
    std::unique_ptr<Application> app(Application::with("async"));
    Application *raw = app.get();
    // The stop arrives while run() is still waiting for onStart to finish. Both run() and join()
    // must return all the same, and onStop must run exactly once.
    app->run([raw] { raw->stop(); }, [&] { ++stops; });
    app->join();
    EXPECT_EQ(stops, 1);
}

// A private engine on the engine thread itself (a synchronous request made
// from an engine callback) leaves the outer engine working afterwards.
TEST(P2pEngine, PrivateEngineNestedOnTheEngineThread) {
    std::atomic<int> innerRuns{0}, afterTicks{0}, deaths{0};
    struct Tracked : Object {
        std::atomic<int> *deaths;
        ~Tracked() override { ++*deaths; }
    };
    std::unique_ptr<Application> app(Application::with("async"));
    app->run(
        [&] {
            // Copied into the timer's lambda because this local is gone when the timer fires. The
            // counters captured by reference belong to the test function, which outlasts the
            // engine.
            Application *outer = kApp;
            outer->timeout(
                1_ms,
                [&, outer](Object *) {
                    {
                        // The extra block deletes the inner application before kApp is compared
                        // with the outer one.
                        std::unique_ptr<Application> inner(Application::with("sync"));
                        inner->timeout(
                            5_ms,
                            [&](Object *) {
                                ++innerRuns;
                                // While the inner loop runs, kApp is the inner application, so
                                // this ends only that loop. The outer timer's handler is blocked
                                // in inner->run() until then.
                                kApp->stop();
                            },
                            inner.get());
                        inner->run(nullptr, nullptr);
                    }
                    EXPECT_EQ(kApp, outer);
                    auto *t = new Tracked;
                    t->deaths = &deaths;
                    defer::del(t);  // the outer engine's deferred deletion still works
                    outer->interval(
                        1_ms, [&](Object *) { ++afterTicks; }, outer);
                },
                outer);
        },
        nullptr);
    waitFor(afterTicks, 3);
    waitFor(deaths, 1);
    app->stop();
    app->join();
    EXPECT_EQ(innerRuns, 1);
    EXPECT_GE(afterTicks, 3);
    EXPECT_EQ(deaths, 1);
}

TEST(P2pEngine, DeviceUuid) {
    TempDir dir;
    const std::string file = dir.file("uuid");
    {
        std::unique_ptr<Application> app(Application::with("sync"));
        app->timeout(
            1_ms, [&](Object *) { kApp->stop(); }, app.get());
        app->run(nullptr, nullptr);
        EXPECT_EQ(app->uuid(), "");  // no settings directory: no uuid, no file
        EXPECT_FALSE(exists(file));
    }
    std::string first;
    {
        p2p_test::LogCapture log;
        std::unique_ptr<Application> app(Application::with("async"));
        app->setSettingsDir(dir.path());
        app->run(nullptr, nullptr);
        app->stop();
        app->join();
        // Read after join(), when the engine thread can no longer change it.
        first = app->uuid();
        EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
        EXPECT_EQ(slurp(file), first);  // written without a line end
        EXPECT_GE(log.count("I:uuid=" + first), 1);
    }
    {
        std::unique_ptr<Application> app(Application::with("async"));
        app->setSettingsDir(dir.path());
        app->run(nullptr, nullptr);
        app->stop();
        app->join();
        EXPECT_EQ(app->uuid(), first);  // read back on the next start
    }
    {
        TempDir other;
        std::unique_ptr<Application> app(Application::with("sync"));
        app->setSettingsDir(dir.path());
        app->setUuidDir(other.path());
        app->timeout(
            1_ms, [&](Object *) { kApp->stop(); }, app.get());
        app->run(nullptr, nullptr);
        // The directory given to setUuidDir wins over the settings directory: the uuid stored
        // there is not picked up, and a new one is written to the other directory.
        EXPECT_NE(app->uuid(), first);
        EXPECT_EQ(slurp(other.file("uuid")), app->uuid());
    }
    {
        p2p_test::LogCapture log;
        FILE *f = fopen(file.c_str(), "w");  // an empty file gives no word to read
        fclose(f);
        std::unique_ptr<Application> app(Application::with("sync"));
        app->setSettingsDir(dir.path());
        app->timeout(
            1_ms, [&](Object *) { kApp->stop(); }, app.get());
        app->run(nullptr, nullptr);
        // The empty file is logged as a failure once, yet the start still ends with a uuid of 32
        // characters, which is written to that same file.
        EXPECT_EQ(log.count("E:generate uuid failed."), 1);
        EXPECT_EQ(app->uuid().size(), 32u);
        EXPECT_EQ(slurp(file), app->uuid());
    }
}
