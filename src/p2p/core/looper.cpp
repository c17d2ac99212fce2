/*
 * Schedules handlers on a libevent base for owners that have been attached with a registry. Each
 * scheduled handler is a Routine wrapping one event, and the registry files it by kind, so
 * deleting the Routine is enough to cancel it. Posted tasks run one after another per registry:
 * deleting the current one starts the next. emit() posts a copy of each listener's handler, while
 * send() calls the copies at once. The defer part keeps a per-thread queue of objects, which a
 * timer or flush() deletes later from outside their own callbacks.
 */
#include "core/looper.h"

#include <event2/event.h>

#include <algorithm>
#include <vector>

namespace p2p {

// The current thread's base. defer::init() reads it, so it has to be set before that call.
thread_local event_base *kEngine = nullptr;

// ---- Routine ------------------------------------------------------------

int Routine::init() {
    registry_ = nullptr;
    owner_ = nullptr;
    kind_ = kNone;
    event_ = nullptr;
    persistent_ = false;
    return 0;
}

int Routine::destroy() {
    // Comes first because unlink() reads kind_ and delivery_, which are reset below. For a current
    // task it also starts the next one.
    if (registry_) registry_->unlink(this);
    registry_ = nullptr;
    if (event_) {
        event_del(event_);
        event_free(event_);
        event_ = nullptr;
    }
    if (firing_) {
        // Deleted by its own handler: the handler lives on until it returns.
        firing_->deleted = true;
        // Moving a function passes on its pointer, so the callable now running stays where it is,
        // owned by the Firing on fire()'s stack.
        firing_->keep = std::move(handler_);
        firing_ = nullptr;
    }
    handler_.clear();
    owner_ = nullptr;
    kind_ = kNone;
    persistent_ = false;
    return 0;
}

// Runs the handler, then deletes queued and one-shot routines, so handles from post() and
// timeout() are no longer valid once they have fired. If the handler deleted its own routine,
// destroy() has marked the local Firing and r must not be touched again.
void Routine::fire(int, short, void *arg) {
    auto *r = static_cast<Routine *>(arg);
    Firing firing;
    r->firing_ = &firing;
    r->handler_(r->owner_);
    if (firing.deleted) return;
    r->firing_ = nullptr;
    if (r->kind_ == kQueued || r->kind_ == kOnce) delete r;
}

// ---- OwnerRegistry ------------------------------------------------------

OwnerRegistry::~OwnerRegistry() {
    // Each deletion unlinks the routine from the containers walked here.
    for (Routine *r : std::vector<Routine *>(queue_.begin(), queue_.end())) delete r;
    // Goes after the queue: unlinking the current task starts the next one, and by now there is
    // none left to start.
    delete current_;
    for (Routine *r : std::vector<Routine *>(timers_.begin(), timers_.end())) delete r;
    for (Routine *r : std::vector<Routine *>(persistent_.begin(), persistent_.end())) delete r;
    for (auto &entry : listeners_)
        for (Listener *l : entry.second) delete l;
    listeners_.clear();
    deliveries_.clear();
}

void OwnerRegistry::startNext() {
    // current_ stays set until its routine is deleted, not just until the event fires. Tasks
    // therefore run in posting order, and one posted by a running task waits for it to finish.
    if (current_ || queue_.empty()) return;
    current_ = queue_.front();
    queue_.pop_front();
    // A zero timeout still goes through the loop, so post() returns before the handler runs.
    const timeval now{0, 0};
    event_add(current_->event_, &now);
}

void OwnerRegistry::unlink(Routine *r) {
    if (r->delivery_) {
        auto it = deliveries_.find(r->delivery_);
        // Removes just this id; the listener's entry may stay behind empty until off() erases it.
        if (it != deliveries_.end()) it->second.erase(r->id());
        r->delivery_ = nullptr;
    }
    switch (r->kind_) {
        case Routine::kQueued:
            if (current_ == r) {
                current_ = nullptr;
                startNext();
            } else {
                auto it = std::find(queue_.begin(), queue_.end(), r);
                if (it != queue_.end()) queue_.erase(it);
            }
            break;
        case Routine::kOnce:
            timers_.erase(r);
            break;
        case Routine::kPersistent:
            persistent_.erase(r);
            break;
        default:
            break;
    }
}

// ---- Looper -------------------------------------------------------------

int Looper::destroy() {
    // Drops the pointers without deleting the registries, which belong to whoever attached them.
    owners_.clear();
    return 0;
}

void Looper::attach(Object *owner, OwnerRegistry *registry) {
    // Attaching an owner again replaces its registry; routines already made keep the one they were
    // filed in.
    owners_[owner] = registry;
}

void Looper::detach(Object *owner) {
    // Routines already scheduled stay active until their registry or they themselves are deleted.
    // Later calls for this owner get null or do nothing.
    owners_.erase(owner);
}

OwnerRegistry *Looper::registryOf(Object *owner) {
    if (!base_) {
        logger::warn("kEngine nullptr");
        return nullptr;
    }
    auto it = owners_.find(owner);
    if (it != owners_.end()) return it->second;
    logger::warn("Looper: owner %p is not registered", static_cast<void *>(owner));
    return nullptr;
}

// Builds the routine without arming its event. The caller has to file it in the container that
// matches kind, since unlink() looks for it there, and then have the event added.
Routine *Looper::make(OwnerRegistry *reg, Object *owner, int kind, Handler &&handler, int fd, short flags) {
    Routine *r = Routine::create();
    r->registry_ = reg;
    r->owner_ = owner;
    r->kind_ = kind;
    r->persistent_ = kind == Routine::kPersistent;
    r->handler_ = std::move(handler);
    r->event_ = event_new(base_, fd, flags, &Routine::fire, r);
    return r;
}

Routine *Looper::post(Handler handler, Object *owner) {
    OwnerRegistry *reg = registryOf(owner);
    if (!reg) return nullptr;
    Routine *r = make(reg, owner, Routine::kQueued, std::move(handler), -1, 0);
    reg->queue_.push_back(r);
    reg->startNext();
    return r;
}

Routine *Looper::timeout(const timeval &tv, Handler handler, Object *owner) {
    OwnerRegistry *reg = registryOf(owner);
    if (!reg) return nullptr;
    Routine *r = make(reg, owner, Routine::kOnce, std::move(handler), -1, 0);
    // Filed by kind so that the registry can delete a timer that has not fired yet.
    reg->timers_.insert(r);
    event_add(r->event_, &tv);
    return r;
}

// Shared by repeating timers, signals and descriptors. A null tv means no timeout, and the routine
// remains until it is deleted.
Routine *Looper::watch(int fd, short flags, const timeval *tv, Handler &&handler, Object *owner) {
    OwnerRegistry *reg = registryOf(owner);
    if (!reg) return nullptr;
    Routine *r = make(reg, owner, Routine::kPersistent, std::move(handler), fd, flags);
    reg->persistent_.insert(r);
    event_add(r->event_, tv);
    return r;
}

Routine *Looper::interval(const timeval &tv, Handler handler, Object *owner) {
    return watch(-1, EV_TIMEOUT | EV_PERSIST, &tv, std::move(handler), owner);
}

Routine *Looper::signal(int signo, Handler handler, Object *owner) {
    // libevent takes the signal number in the place of the descriptor.
    return watch(signo, EV_SIGNAL | EV_PERSIST, nullptr, std::move(handler), owner);
}

Routine *Looper::readable(int fd, Handler handler, Object *owner) {
    // libevent reads -1 as no descriptor, so such an event would wait for input that can't come.
    if (fd < 0) return nullptr;
    return watch(fd, EV_READ | EV_PERSIST, nullptr, std::move(handler), owner);
}

// Fires once, but the routine stays until it is deleted.
Routine *Looper::writable(int fd, Handler handler, Object *owner) {
    if (fd < 0) return nullptr;
    return watch(fd, EV_WRITE, nullptr, std::move(handler), owner);
}

Listener *Looper::on(int message, Handler handler, Object *owner) {
    OwnerRegistry *reg = registryOf(owner);
    if (!reg) return nullptr;
    auto *record = new Listener{message, std::move(handler)};
    reg->listeners_[message].insert(record);
    return record;
}

// The record is looked up before it is touched, so a second off() of the same
// handle is harmless.
void Looper::off(Listener *record, Object *owner) {
    OwnerRegistry *reg = registryOf(owner);
    if (!reg) return;
    bool found = false;
    for (auto it = reg->listeners_.begin(); it != reg->listeners_.end(); ++it) {
        // Compares pointer values without reading the record, which may already have been deleted.
        if (it->second.erase(record) == 0) continue;
        found = true;
        // Erasing invalidates the iterator, so the loop has to break right after.
        if (it->second.empty()) reg->listeners_.erase(it);
        break;
    }
    auto pending = reg->deliveries_.find(record);
    if (pending != reg->deliveries_.end()) {
        // Deleting a delivery edits this set; walk a copy.
        const std::set<uint32_t> ids = pending->second;
        for (uint32_t id : ids) {
            // current_ is read afresh for each id because deleting it promotes the next task. With
            // ids 7 and 8, 7 current and 8 next in the queue, deleting 7 makes 8 current, and the
            // next pass finds it here.
            if (reg->current_ && reg->current_->id() == id) {
                delete reg->current_;
                continue;
            }
            auto q = std::find_if(reg->queue_.begin(), reg->queue_.end(),
                                  [id](Routine *r) { return r->id() == id; });
            if (q != reg->queue_.end()) delete *q;
        }
        reg->deliveries_.erase(record);
    }
    if (found) delete record;
}

void Looper::emit(int message, Object *owner) {
    OwnerRegistry *reg = registryOf(owner);
    if (!reg) return;
    auto it = reg->listeners_.find(message);
    if (it == reg->listeners_.end()) return;
    for (Listener *record : it->second) {
        // The task carries its own copy: the listener may be removed while it runs.
        Routine *task = post(record->handler, owner);
        // Set after post() has returned, which is in time because the task can't run before the
        // loop gets its turn. The link lets off() cancel deliveries still waiting.
        task->delivery_ = record;
        reg->deliveries_[record].insert(task->id());
    }
}

// Runs the handlers as they stand when send() is called: listeners added or
// removed meanwhile neither run nor dangle.
void Looper::send(int message, Object *owner) {
    OwnerRegistry *reg = registryOf(owner);
    if (!reg) return;
    auto it = reg->listeners_.find(message);
    if (it == reg->listeners_.end()) return;
    // Copies are taken before the first call, since a handler may change the set being walked. A
    // listener removed by an earlier handler still has its copy called in this round.
    std::vector<Handler> handlers;
    handlers.reserve(it->second.size());
    for (Listener *record : it->second) handlers.push_back(record->handler);
    for (const Handler &h : handlers) h(owner);
}

// ---- Deferred deletion --------------------------------------------------

namespace defer {
namespace {

// One level of deferred deletion. previous links to the queue of an outer application on the same
// thread, which teardown() brings back.
struct Queue {
    std::deque<Object *> objects;
    event *timer = nullptr;
    Queue *previous = nullptr;
};

thread_local Queue *kQueue = nullptr;

void onTimer(int, short, void *) {
    flush();
}

}  // namespace

void init() {
    if (kQueue) logger::warn("defer has been inited or forget to destroy last defer");
    auto *q = new Queue;
    q->previous = kQueue;
    kQueue = q;
    // Without a base the queue still accepts objects, but they wait for an explicit flush() or
    // teardown().
    if (!kEngine) {
        logger::warn("kEngine nullptr");
        return;
    }
    q->timer = event_new(kEngine, -1, EV_TIMEOUT | EV_PERSIST, &onTimer, nullptr);
    // Half a second, repeating, so a queued object can outlive del() by about that long.
    const timeval period{0, 500000};
    event_add(q->timer, &period);
}

void del(Object *object) {
    if (!object) return;
    // Only a warning: ids pass 2^31 on a long-running engine, and such an
    // object must still be deleted.
    if (static_cast<int32_t>(object->id()) < 0) logger::warn("access invalid object");
    if (!kQueue) {
        // No loop on this thread, so no callback of the object can be running.
        delete object;
        return;
    }
    auto &objects = kQueue->objects;
    // An object queued twice would be deleted twice, so a repeat is dropped with a warning.
    if (std::find(objects.begin(), objects.end(), object) != objects.end()) {
        logger::warn("Object %s: %d has been defer deleted", object->name(), static_cast<int>(object->id()));
        return;
    }
    objects.push_back(object);
}

void flush() {
    if (!kQueue) return;
    // Destructors may queue more objects; they go in the same flush.
    while (!kQueue->objects.empty()) {
        Object *o = kQueue->objects.front();
        // Taken off before the delete, so that a flush() made from the destructor can't reach the
        // same object again.
        kQueue->objects.pop_front();
        logger::debug("defer do delete (%d, %s)", static_cast<int>(o->id()), o->name());
        delete o;
    }
}

void teardown() {
    Queue *q = kQueue;
    if (!q) return;
    // Runs while kQueue still points at q, so objects queued by destructors land here and are
    // deleted too. The timer is freed next and needs its base to exist still.
    flush();
    if (q->timer) event_free(q->timer);
    kQueue = q->previous;
    delete q;
}

}  // namespace defer

}  // namespace p2p
