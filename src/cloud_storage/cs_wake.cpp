// Counted wake-ups on a monotonic clock.
#include "cs_wake.h"

#include <time.h>

namespace {

constexpr uint32_t kAll = UINT32_MAX;

}  // namespace

extern "C" {

void cs_wake_init(cs_wake_s *w) {
    if (!__atomic_load_n(&w->ready, __ATOMIC_ACQUIRE)) {
        pthread_mutex_init(&w->lock, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Wall-clock steps (a cloud time sync) must not stretch or cut a wait.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&w->cond, &attr);
        pthread_condattr_destroy(&attr);
        __atomic_store_n(&w->ready, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_lock(&w->lock);
    w->pending = 0;
    pthread_mutex_unlock(&w->lock);
}

void cs_wake_one(cs_wake_s *w) {
    if (w == nullptr || !__atomic_load_n(&w->ready, __ATOMIC_ACQUIRE)) return;
    pthread_mutex_lock(&w->lock);
    // One pass of a woken thread sees everything signalled before it began: more is not kept.
    if (w->pending == 0) w->pending = 1;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->lock);
}

void cs_wake_all(cs_wake_s *w) {
    if (w == nullptr || !__atomic_load_n(&w->ready, __ATOMIC_ACQUIRE)) return;
    pthread_mutex_lock(&w->lock);
    w->pending = kAll;
    pthread_cond_broadcast(&w->cond);
    pthread_mutex_unlock(&w->lock);
}

void cs_wake_wait(cs_wake_s *w, uint32_t timeout_ms) {
    if (w == nullptr || !__atomic_load_n(&w->ready, __ATOMIC_ACQUIRE)) return;
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&w->lock);
    while (w->pending == 0) {
        if (pthread_cond_timedwait(&w->cond, &w->lock, &until) != 0) break;
    }
    if (w->pending != 0 && w->pending != kAll) --w->pending;
    pthread_mutex_unlock(&w->lock);
}

}  // extern "C"
