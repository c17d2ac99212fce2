/*
 * Ties a libevent loop to the thread-local state that its thread's code relies on. Building a
 * SyncApplication puts a base, a Config, a Looper and a deferred deletion queue on the current
 * thread; run() then settles the uuid, calls onStart and dispatches until stop(). An
 * AsyncApplication starts a thread that builds such a SyncApplication and publishes it in sync_
 * under mutex_, which is how stop() reaches the loop from elsewhere. Scheduling calls pass through
 * to the Looper. Teardown order matters, because events have to be freed before their base.
 */
#include "core/engine.h"

#include <cjson/cJSON.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/utils.h"
#include "p2p_settings.h"

namespace p2p {

thread_local Application *kApp = nullptr;
thread_local Config *kConfig = nullptr;

namespace {

// Process-wide libevent set-up, once, before the first base exists.
class GlobalLibevent {
  public:
    // The static local runs the constructor once even if several engine threads get here together.
    // libevent needs its locking set before a base is made, or stop() from another thread could
    // not wake the loop.
    static void ensure() { static GlobalLibevent instance; }

  private:
    GlobalLibevent() { evthread_use_pthreads(); }
};

}  // namespace

// ---- Application --------------------------------------------------------

Application *Application::with(const std::string &mode) {
    if (mode == "sync") return SyncApplication::create();
    if (mode == "async") return AsyncApplication::create();
    return nullptr;
}

// A uuid in the file replaces one already set, and a fresh one is made when neither exists. If the
// fresh one can't be written, it still serves this run and the result is 0.
int Application::loadUuid() {
    if (settingsDir_.empty()) return 1;
    if (uuidDir_.empty()) uuidDir_ = settingsDir_;
    const std::string path = uuidDir_ + "/uuid";
    if (FILE *f = fopen(path.c_str(), "r")) {
        char word[50] = {0};
        // 49 characters and the terminating null just fill the 50 bytes of word. An empty file
        // leaves uuid_ as it was, so the step below can make a new one.
        if (fscanf(f, "%49s", word) == 1) {
            uuid_ = word;
        } else {
            logger::error("generate uuid failed.");
        }
        fclose(f);
    }
    if (uuid_.empty()) {
        uuid_ = random::uuid();
        if (FILE *f = fopen(path.c_str(), "w+")) {
            fputs(uuid_.c_str(), f);
            fclose(f);
        }
    }
    logger::info("uuid=%s", uuid_.c_str());
    return 0;
}

// ---- SyncApplication ----------------------------------------------------

SyncApplication *SyncApplication::create() {
    return named(new SyncApplication, "SyncApplication");
}

int SyncApplication::init() {
    // Saved before anything is replaced, so that destroy() can restore an outer application on the
    // same thread.
    prevApp_ = kApp;
    prevEngine_ = kEngine;
    prevConfig_ = kConfig;
    kApp = this;

    GlobalLibevent::ensure();
    if (event_config *cfg = event_config_new()) {
        event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
        base_ = event_base_new_with_config(cfg);
        event_config_free(cfg);
    }
    if (!base_) logger::info("evbase failed");
    // Set before defer::init(), which reads kEngine to create its timer. With no base this stays
    // null, init() still returns 0, and run() is where the failure shows.
    kEngine = base_;
    logger::debug("create base %p", static_cast<void *>(base_));

    kConfig = Config::create();
    registry_ = new OwnerRegistry;
    looper_ = Looper::create(this, base_);
    looper_->attach(this, registry_);
    defer::init();
    return 0;
}

int SyncApplication::destroy() {
    // Queued objects go first, while the looper and registry that their destructors may call still
    // exist.
    defer::flush();
    looper_->detach(this);
    delete looper_;
    looper_ = nullptr;
    // Deletes the routines still scheduled, and with them their events, so it has to come before
    // the base is freed.
    delete registry_;
    registry_ = nullptr;
    // Flushes once more for objects queued by the deletions above, then frees the timer while its
    // base is still there.
    defer::teardown();
    if (base_) {
        // Sockets closed at the end may still have a callback queued, which holds their buffers
        // until it runs: the loop gets a last turn without waiting.
        for (int i = 0; i < 4; ++i) event_base_loop(base_, EVLOOP_NONBLOCK);
        event_base_free(base_);
    }
    base_ = nullptr;
    delete kConfig;
    // A private application nested on a thread hands the thread back as it was.
    kConfig = prevConfig_;
    kEngine = prevEngine_;
    kApp = prevApp_;
    return 0;
}

void SyncApplication::run(Callback onStart, Callback onStop) {
    if (!base_) {
        logger::warn("kEngine nullptr");
        return;
    }
    if (uuid_.empty()) loadUuid();
    onStart_ = std::move(onStart);
    onStop_ = std::move(onStop);
    if (onStart_) onStart_();
    // The repeating timer of the deferred deletion queue keeps an event pending, so the loop does
    // not end merely because no other work is left.
    event_base_dispatch(base_);
    if (onStop_) onStop_();
}

void SyncApplication::stop() {
    // loopexit is itself queued as an event, so a stop() made in onStart, before dispatch begins,
    // still ends the loop.
    if (base_) event_base_loopexit(base_, nullptr);
}

// ---- AsyncApplication ---------------------------------------------------

AsyncApplication::~AsyncApplication() {
    if (joinable_) {
        stop();
        join();
    }
    AsyncApplication::destroy();
}

int AsyncApplication::destroy() {
    delete mutex_;
    mutex_ = nullptr;
    return 0;
}

void AsyncApplication::run(Callback onStart, Callback onStop) {
    MutexGuard guard(mutex_);
    if (joinable_) {
        logger::warn("AsyncApplication %u is running", id());
        return;
    }
    // Forgets the stop of an earlier run, so an application that was stopped and joined can run
    // again.
    stopRequested_ = false;
    onStart_ = std::move(onStart);
    onStop_ = std::move(onStop);
    if (uuid_.empty()) loadUuid();
    if (pthread_create(&thread_, nullptr, &AsyncApplication::main, this) != 0) {
        logger::error("create engine thread failed");
        return;
    }
    joinable_ = true;
    // engine() takes the same mutex before it queues its first event, so that event's wake-up
    // can't come before this wait has begun.
    mutex_->wait();
}

void AsyncApplication::stop() {
    MutexGuard guard(mutex_);
    // Does nothing before the engine has published sync_ or after it has cleared it. Holding the
    // mutex keeps the SyncApplication alive during the call below.
    if (stopRequested_ || !sync_) return;
    sync_->stop();
    stopRequested_ = true;
}

void AsyncApplication::join() {
    // A thread can't join itself, so a call from the engine thread returns at once and leaves
    // joinable_ set for another thread to join.
    if (!joinable_ || pthread_equal(thread_, pthread_self())) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

void *AsyncApplication::main(void *self) {
    static_cast<AsyncApplication *>(self)->engine();
    return nullptr;
}

void AsyncApplication::engine() {
    // Linux keeps 15 characters of a thread name; this one has 14.
    prctl(PR_SET_NAME, "QuarnP2PModule", 0, 0, 0);
    srand(static_cast<unsigned>(time::current().micros));

    SyncApplication *app = SyncApplication::create();
    if (!kEngine) {
        logger::warn("kEngine nullptr");
        delete app;
        mutex_->release();
        return;
    }
    app->settingsDir_ = settingsDir_;
    app->uuidDir_ = uuidDir_;
    // With the uuid copied, the inner run() does not read the file again.
    app->uuid_ = uuid_;
    {
        // Published before onStart, so that a callback can already schedule through the
        // AsyncApplication.
        MutexGuard guard(mutex_);
        sync_ = app;
    }
    if (onStart_) onStart_();

    // The loop's first dispatched event lets run() return.
    event *started = event_new(
        kEngine, -1, 0, [](int, short, void *m) { static_cast<Mutex *>(m)->release(); }, mutex_);
    // Marked active before the loop starts, so the first turn runs it without waiting on a timer
    // or descriptor.
    event_active(started, EV_TIMEOUT, 0);
    app->run(nullptr, nullptr);
    event_free(started);

    if (onStop_) onStop_();
    mutex_->release();
    {
        // stop() uses sync_ under this mutex, so clearing it first keeps other threads away from
        // app while it is deleted.
        MutexGuard guard(mutex_);
        sync_ = nullptr;
    }
    // Deleted on the engine thread, since its destroy() works on that thread's kApp, kConfig and
    // deferred deletion queue.
    delete app;
}

// ---- Application: scheduling ----------------------------------------------

Listener *Application::on(int message, Handler handler, Object *owner) {
    // The result is also null when owner has not been attached to the Looper, here and in the
    // calls below that return a handle.
    Looper *l = looper();
    return l ? l->on(message, std::move(handler), owner) : nullptr;
}
void Application::off(Listener *record, Object *owner) {
    if (Looper *l = looper()) l->off(record, owner);
}
void Application::emit(int message, Object *owner) {
    if (Looper *l = looper()) l->emit(message, owner);
}
void Application::send(int message, Object *owner) {
    if (Looper *l = looper()) l->send(message, owner);
}
Routine *Application::post(Handler handler, Object *owner) {
    Looper *l = looper();
    return l ? l->post(std::move(handler), owner) : nullptr;
}
Routine *Application::timeout(const timeval &tv, Handler handler, Object *owner) {
    Looper *l = looper();
    return l ? l->timeout(tv, std::move(handler), owner) : nullptr;
}
Routine *Application::interval(const timeval &tv, Handler handler, Object *owner) {
    Looper *l = looper();
    return l ? l->interval(tv, std::move(handler), owner) : nullptr;
}
Routine *Application::signal(int signo, Handler handler, Object *owner) {
    Looper *l = looper();
    return l ? l->signal(signo, std::move(handler), owner) : nullptr;
}
Routine *Application::readable(int fd, Handler handler, Object *owner) {
    Looper *l = looper();
    return l ? l->readable(fd, std::move(handler), owner) : nullptr;
}
Routine *Application::writable(int fd, Handler handler, Object *owner) {
    Looper *l = looper();
    return l ? l->writable(fd, std::move(handler), owner) : nullptr;
}

// ---- Config -------------------------------------------------------------

int Config::init() {
    // The macro is joined in as an adjacent string literal without JSON escaping, so a quote or
    // backslash in its value could make the parse fail and init() return -1.
    document_ =
        cJSON_Parse("{\"kelo\":{\"live\":{\"pconf\":{\"reporterserver\":\"" P2P_SET_REPORTER_URL "\"}}}}");
    return document_ ? 0 : -1;
}

int Config::destroy() {
    // Written out before the document is deleted. A second call finds document_ null and writes
    // nothing.
    if (document_ && !path_.empty()) {
        if (char *text = cJSON_Print(document_)) {
            if (FILE *f = fopen(path_.c_str(), "w")) {
                fputs(text, f);
                fclose(f);
            }
            cJSON_free(text);
        }
    }
    cJSON_Delete(document_);
    document_ = nullptr;
    return 0;
}

}  // namespace p2p
