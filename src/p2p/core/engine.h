// Applications own the libevent loop that all P2P work runs on. A
// SyncApplication runs it on the calling thread; an AsyncApplication starts an
// engine thread that builds its own SyncApplication. Everything a loop needs is
// thread-local, so each engine thread is a complete instance of the library.
#ifndef P2P_CORE_ENGINE_H_
#define P2P_CORE_ENGINE_H_

#include <pthread.h>
#include <sys/time.h>

#include <string>

#include "core/looper.h"
#include "core/object.h"

struct cJSON;
struct event_base;

namespace p2p {

class Application;
class Config;

extern thread_local Application *kApp;
extern thread_local Config *kConfig;

class Application : public Object {
  public:
    using Handler = function<void(Object *)>;
    using Callback = function<void()>;

    // "sync" or "async"; anything else gives null.
    static Application *with(const std::string &mode);

    ~Application() override = default;

    virtual void run(Callback onStart, Callback onStop) = 0;
    virtual void stop() = 0;
    virtual void join() = 0;

    // Scheduling on the application's loop, handed to its Looper; null (or
    // nothing done) while the application has none.
    Listener *on(int message, Handler handler, Object *owner);
    void off(Listener *record, Object *owner);
    void emit(int message, Object *owner);
    void send(int message, Object *owner);
    Routine *post(Handler handler, Object *owner);
    Routine *timeout(const timeval &tv, Handler handler, Object *owner);
    Routine *interval(const timeval &tv, Handler handler, Object *owner);
    Routine *signal(int signo, Handler handler, Object *owner);
    Routine *readable(int fd, Handler handler, Object *owner);
    Routine *writable(int fd, Handler handler, Object *owner);

    void setSettingsDir(const std::string &dir) { settingsDir_ = dir; }
    void setUuidDir(const std::string &dir) { uuidDir_ = dir; }
    const std::string &uuid() const { return uuid_; }

  protected:
    Application() = default;
    // The loop's scheduler: the application's own, or the engine thread's for an async one.
    virtual Looper *looper() const = 0;
    // Reads "<uuid dir>/uuid" or makes and stores a fresh one; 1 without a settings directory.
    int loadUuid();

    Callback onStart_;
    Callback onStop_;
    std::string settingsDir_;
    std::string uuidDir_;
    std::string uuid_;
};

class SyncApplication : public Application {
  public:
    static SyncApplication *create();
    ~SyncApplication() override { SyncApplication::destroy(); }
    int init() override;
    int destroy() override;

    void run(Callback onStart, Callback onStop) override;
    void stop() override;
    void join() override {}

    event_base *base() const { return base_; }

  protected:
    Looper *looper() const override { return looper_; }

  private:
    friend class AsyncApplication;
    SyncApplication() { initialised(SyncApplication::init(), "SyncApplication"); }

    event_base *base_ = nullptr;
    Looper *looper_ = nullptr;
    OwnerRegistry *registry_ = nullptr;
    // What this thread had before this application; back in place at destroy.
    event_base *prevEngine_ = nullptr;
    Application *prevApp_ = nullptr;
    Config *prevConfig_ = nullptr;
};

class AsyncApplication : public Application {
  public:
    static AsyncApplication *create() { return named(new AsyncApplication, "AsyncApplication"); }
    // Stops and joins an engine thread still running.
    ~AsyncApplication() override;
    int init() override { return 0; }
    int destroy() override;

    // Returns once the engine thread has dispatched its first event (onStart has run there).
    void run(Callback onStart, Callback onStop) override;
    // Any thread; a second call does nothing.
    void stop() override;
    void join() override;

    // The scheduling calls of Application: engine thread only, after run().

  protected:
    Looper *looper() const override { return sync_ ? sync_->looper_ : nullptr; }

  private:
    AsyncApplication() : mutex_(Mutex::create()) {
        initialised(AsyncApplication::init(), "AsyncApplication");
    }
    static void *main(void *self);
    void engine();

    SyncApplication *sync_ = nullptr;
    pthread_t thread_{};
    bool joinable_ = false;
    bool stopRequested_ = false;
    Mutex *mutex_;
};

// The library's settings document. Nothing reads it yet; it is written back to
// its file at destroy when a path was set.
class Config : public Object {
  public:
    static Config *create() { return named(new Config, "Config"); }
    ~Config() override { Config::destroy(); }
    int init() override;
    int destroy() override;

    cJSON *document() const { return document_; }
    void setPath(const std::string &path) { path_ = path; }

  private:
    Config() { initialised(Config::init(), "Config"); }

    cJSON *document_ = nullptr;
    std::string path_;
};

}  // namespace p2p

#endif  // P2P_CORE_ENGINE_H_
