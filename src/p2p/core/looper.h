// Scheduling on the engine loop: queued tasks (one at a time per owner),
// one-shot timers, persistent watches and numbered messages. Every scheduled
// callback is a Routine, which is also the caller's handle to cancel it by
// deleting it — from anywhere, its own handler included.
#ifndef P2P_CORE_LOOPER_H_
#define P2P_CORE_LOOPER_H_

#include <sys/time.h>

#include <deque>
#include <map>
#include <set>

#include "core/object.h"

struct event;
struct event_base;

namespace p2p {

// The loop of the calling thread's engine (null outside one): set by the
// application while it runs, read by the queues to place their timers.
extern thread_local event_base *kEngine;

class Application;
class OwnerRegistry;

// Handle returned by on(): one listener of one message.
struct Listener {
    int message;
    function<void(Object *)> handler;
};

class Routine : public Object {
  public:
    enum Kind { kNone = 0, kQueued = 1, kOnce = 2, kPersistent = 3 };

    ~Routine() override { Routine::destroy(); }
    int init() override;
    int destroy() override;

    int kind() const { return kind_; }

  private:
    friend class Looper;
    friend class OwnerRegistry;
    // Lives on the stack while the handler runs; lets the routine be deleted
    // by its own handler without freeing the running callable.
    struct Firing {
        bool deleted = false;
        function<void(Object *)> keep;
    };

    static Routine *create() { return named(new Routine, "Routine"); }
    Routine() { initialised(Routine::init(), "Routine"); }
    static void fire(int fd, short what, void *arg);

    OwnerRegistry *registry_ = nullptr;
    Object *owner_ = nullptr;
    int kind_ = kNone;
    function<void(Object *)> handler_;
    event *event_ = nullptr;
    bool persistent_ = false;
    Listener *delivery_ = nullptr;  // the listener an emit() task delivers to
    Firing *firing_ = nullptr;
};

// What the Looper keeps for one owner.
class OwnerRegistry {
  public:
    OwnerRegistry() = default;
    // Deletes every routine still scheduled and every listener record.
    ~OwnerRegistry();
    OwnerRegistry(const OwnerRegistry &) = delete;
    OwnerRegistry &operator=(const OwnerRegistry &) = delete;

  private:
    friend class Looper;
    friend class Routine;
    void unlink(Routine *r);
    void startNext();

    Routine *current_ = nullptr;
    std::deque<Routine *> queue_;
    std::set<Routine *> timers_;
    std::set<Routine *> persistent_;
    std::map<int, std::set<Listener *>> listeners_;
    std::map<Listener *, std::set<uint32_t>> deliveries_;
};

class Looper : public Object {
  public:
    using Handler = function<void(Object *)>;

    static Looper *create(Application *app, event_base *base) {
        return named(new Looper(app, base), "Looper");
    }
    ~Looper() override { Looper::destroy(); }
    int destroy() override;

    Application *application() const { return app_; }
    void attach(Object *owner, OwnerRegistry *registry);
    void detach(Object *owner);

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

  private:
    Looper(Application *app, event_base *base) : app_(app), base_(base) {}
    OwnerRegistry *registryOf(Object *owner);
    Routine *make(OwnerRegistry *reg, Object *owner, int kind, Handler &&handler, int fd, short flags);
    Routine *watch(int fd, short flags, const timeval *tv, Handler &&handler, Object *owner);

    Application *app_;
    event_base *base_;
    std::map<Object *, OwnerRegistry *> owners_;
};

// Deletion on a later loop pass, so an object can be discarded from inside its
// own callbacks. The queue is flushed every 500 ms and when the application ends.
namespace defer {
void del(Object *object);
void flush();
// Called by the application that owns the thread's loop: init() stacks a fresh
// queue (and its timer on the thread's engine), teardown() flushes and pops it.
void init();
void teardown();
}  // namespace defer

}  // namespace p2p

#endif  // P2P_CORE_LOOPER_H_
