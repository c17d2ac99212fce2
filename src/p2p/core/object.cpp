/*
 * Keeps the named events of an object with its last warning and error, and lets one thread park
 * until another releases it. warn() and error() log, store code and message, then hand over to
 * trigger(), which calls the handler registered for that name. An event without a handler is only
 * logged.
 */
#include "core/object.h"

namespace p2p {

thread_local uint32_t Object::incNo_ = 0;

int Observable::destroy() {
    events_.clear();
    errorCode_ = 0;
    errorMessage_.clear();
    return 0;
}

Observable *Observable::off(const char *name) {
    events_.erase(name);
    return this;
}

Observable *Observable::offAll() {
    events_.clear();
    return this;
}

bool Observable::isCallable(const char *name) {
    return events_.count(name) != 0;
}

// The handler runs as a copy, so it may remove or replace itself.
void Observable::trigger(const char *name) {
    if (!isCallable(name)) {
        logger::debug("%s %u %p can not find callback of %s!", this->name(), id(), static_cast<void *>(this),
                      name);
        return;
    }
    const Handler handler = events_.find(name)->second;
    // Nothing touches the object after this call, here or in warn() and error().
    handler(this);
}

void Observable::warn(int code, const std::string &message) {
    logger::debug("%s %u %p %d %s", name(), id(), static_cast<void *>(this), code, message.c_str());
    warnCode_ = code;
    warnMessage_ = message;
    trigger("warn");
}

void Observable::error(int code, const std::string &message) {
    logger::debug("%s %u %p %d %s", name(), id(), static_cast<void *>(this), code, message.c_str());
    errorCode_ = code;
    errorMessage_ = message;
    trigger("error");
}

int Mutex::init() {
    pthread_mutexattr_init(&attr_);
    pthread_mutexattr_settype(&attr_, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr_);
    pthread_cond_init(&cond_, nullptr);
    return 0;
}

int Mutex::destroy() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
    pthread_mutexattr_destroy(&attr_);
    return 0;
}

// Hold the mutex exactly once: a nested lock would stay held and keep release() out. An earlier
// release() is not remembered, because the flag is raised only here.
void Mutex::wait() {
    waiting_ = true;
    while (waiting_) pthread_cond_wait(&cond_, &mutex_);
}

void Mutex::release() {
    MutexGuard guard(this);
    if (!waiting_) return;
    waiting_ = false;
    pthread_cond_signal(&cond_);
}

}  // namespace p2p
