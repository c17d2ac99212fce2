// Object model of the P2P library: identity and two-phase construction,
// named events with one handler (Observable) or one handler per owner
// (MultiObservable), and the one cross-thread synchronisation object.
#ifndef P2P_CORE_OBJECT_H_
#define P2P_CORE_OBJECT_H_

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "core/function.h"
#include "core/logger.h"

namespace p2p {

class Object {
  public:
    Object() = default;
    virtual ~Object() = default;
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    virtual int init() { return 0; }
    virtual int destroy() { return 0; }

    uint32_t id() const { return id_; }
    const char *name() const { return name_; }

    static uint32_t incId() { return ++incNo_; }
    static thread_local uint32_t incNo_;

  protected:
    // Each constructor calls its own class's init() and reports it here.
    static void initialised(int rc, const char *cls) {
        if (rc != 0) logger::error("Failed to create object %s!", cls);
    }
    // The factories' last step: identity of the finished object.
    template <class T>
    static T *named(T *object, const char *cls) {
        object->id_ = incId();
        object->name_ = cls;
        return object;
    }

  private:
    uint32_t id_ = 0;
    const char *name_ = "";
};

class Observable : public Object {
  public:
    // Event names are literals; equal texts at different addresses are one key.
    struct Comparer {
        bool operator()(const char *a, const char *b) const { return a != b && strcmp(a, b) < 0; }
    };
    using Handler = function<void(Object *)>;

    Observable() { initialised(Observable::init(), "Observable"); }
    ~Observable() override { Observable::destroy(); }

    int init() override { return 0; }
    int destroy() override;

    virtual Observable *off(const char *name);
    virtual Observable *offAll();
    virtual bool isCallable(const char *name);
    virtual void trigger(const char *name);
    virtual void warn(int code, const std::string &message);
    virtual void error(int code, const std::string &message);

    int errorCode() const { return errorCode_; }
    const std::string &errorMessage() const { return errorMessage_; }
    int warnCode() const { return warnCode_; }
    const std::string &warnMessage() const { return warnMessage_; }

  protected:
    // Backs the typed on() of subclasses: the handler gets the object as Self.
    template <class Self>
    Self *subscribe(const char *name, function<void(Self *)> handler) {
        if (!handler) {
            off(name);
        } else {
            events_[name] = [h = std::move(handler)](Object *o) { h(static_cast<Self *>(o)); };
        }
        return static_cast<Self *>(this);
    }
    // Takes over the other's handlers (a retried or redirected exchange keeps its subscribers).
    void copyHandlersFrom(const Observable *other) {
        for (const auto &e : other->events_) events_[e.first] = e.second;
    }
    // Records an error without raising "error".
    void recordError(int code, const std::string &message) {
        errorCode_ = code;
        errorMessage_ = message;
    }

  private:
    std::map<const char *, Handler, Comparer> events_;
    int errorCode_ = 0;
    std::string errorMessage_;
    int warnCode_ = 0;
    std::string warnMessage_;
};

template <class T>
class MultiObservable : public Object {
  public:
    using Handler = function<void(Object *)>;
    using Owners = std::map<Object *, Handler>;

    MultiObservable() { initialised(MultiObservable::init(), "MultiObservable"); }
    ~MultiObservable() override { MultiObservable::destroy(); }

    int init() override { return 0; }
    int destroy() override {
        events_.clear();
        errorCode_ = 0;
        errorMessage_.clear();
        return 0;
    }

    virtual T *on(const char *name, function<void(T *)> handler, Object *owner) {
        if (!handler) return off(name, owner);
        events_[name][owner] = [h = std::move(handler)](Object *o) { h(dynamic_cast<T *>(o)); };
        return self();
    }

    virtual T *off(const char *name, Object *owner) {
        auto it = events_.find(name);
        if (it == events_.end()) return self();
        if (owner) it->second.erase(owner);
        if (!owner || it->second.empty()) events_.erase(it);
        return self();
    }

    virtual T *offAll(Object *owner) {
        if (!owner) {
            events_.clear();
            return self();
        }
        for (auto it = events_.begin(); it != events_.end();) {
            it->second.erase(owner);
            it = it->second.empty() ? events_.erase(it) : std::next(it);
        }
        return self();
    }

    virtual bool isCallable(const char *name) { return events_.count(name) != 0; }

    // Handlers run on a copy: a subscriber may (un)subscribe, or delete this
    // object, while the fan-out is under way.
    virtual void trigger(const char *name) {
        auto it = events_.find(name);
        if (it == events_.end()) return;
        const Owners owners = it->second;
        for (const auto &entry : owners) entry.second(this);
    }

    virtual void warn(int code, const std::string &message) {
        logger::warn("%p warn:%d msg:%s", static_cast<void *>(this), code, message.c_str());
        warnCode_ = code;
        warnMessage_ = message;
        trigger("warn");
    }

    virtual void error(int code, const std::string &message) {
        logger::warn("%p err:%d msg:%s", static_cast<void *>(this), code, message.c_str());
        errorCode_ = code;
        errorMessage_ = message;
        trigger("error");
    }

    int errorCode() const { return errorCode_; }
    const std::string &errorMessage() const { return errorMessage_; }
    int warnCode() const { return warnCode_; }
    const std::string &warnMessage() const { return warnMessage_; }

  private:
    T *self() { return static_cast<T *>(this); }

    std::map<const char *, Owners, Observable::Comparer> events_;
    int errorCode_ = 0;
    std::string errorMessage_;
    int warnCode_ = 0;
    std::string warnMessage_;
};

// Recursive mutex with a condition and a one-shot waiter flag: wait(), called
// with the mutex held, blocks until release() clears the flag.
class Mutex : public Object {
  public:
    static Mutex *create() { return named(new Mutex, "Mutex"); }
    ~Mutex() override { Mutex::destroy(); }

    int init() override;
    int destroy() override;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    void wait();
    // Wakes the waiter when there is one, else does nothing; takes the mutex itself.
    void release();

  private:
    Mutex() { initialised(Mutex::init(), "Mutex"); }

    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    pthread_mutexattr_t attr_;
    bool waiting_ = false;
};

// RAII lock over a p2p::Mutex.
class MutexGuard {
  public:
    explicit MutexGuard(Mutex *m) : m_(m) { m_->lock(); }
    ~MutexGuard() { m_->unlock(); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    Mutex *m_;
};

}  // namespace p2p

#endif  // P2P_CORE_OBJECT_H_
