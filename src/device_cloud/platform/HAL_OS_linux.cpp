// Linux/POSIX platform hooks: memory, printing, mutexes, threads, sleeping, time, files.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_import.h"
#include "platform/wall_clock.h"

namespace {

// A HAL thread cannot be cancelled while it holds a HAL mutex: cancellation is
// switched off on the first lock a thread takes and back on when it releases
// its last one. HAL_ThreadDestroy therefore never leaves a mutex locked for the
// rest of the process; the cancel takes effect at the next cancellation point
// after the thread has let go of all its locks.
thread_local int t_locks_held = 0;
thread_local int t_cancel_state_before = PTHREAD_CANCEL_ENABLE;

void on_lock_taken() {
    if (t_locks_held++ == 0) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_cancel_state_before);
}

void on_lock_released() {
    if (t_locks_held > 0 && --t_locks_held == 0) {
        int ignored;
        pthread_setcancelstate(t_cancel_state_before, &ignored);
    }
}

void linux_sleep_ms(uint32_t ms) {
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

// The new thread publishes its own id and lets the creator return only then, so the id is
// written once and read by either side after that write.
struct StartGate {
    ThreadParams *params;
    sem_t id_stored;
};

void *thread_func_wrapper(void *arg) {
    auto *gate = static_cast<StartGate *>(arg);
    ThreadParams *params = gate->params;
    pthread_detach(pthread_self());
    params->thread_id = static_cast<size_t>(pthread_self());
    sem_post(&gate->id_stored);  // the gate is gone once the creator wakes
    if (params->thread_name) {
        char name[16] = {0};
        strncpy(name, params->thread_name, sizeof(name) - 1);
        int rc = prctl(PR_SET_NAME, name);
        if (rc != 0)
            HAL_Printf("%s: prctl(PR_SET_NAME)(%s) failed: %d\n", "_HAL_thread_func_wrapper_", name, rc);
    } else {
        HAL_Printf("this thread not have name!\n");
    }
    params->thread_func(params->user_arg);
    return nullptr;
}

}  // namespace

extern "C" {

void *HAL_Malloc(uint32_t size) {
    return malloc(size);
}

void HAL_Free(void *ptr) {
    free(ptr);
}

void HAL_Printf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    fflush(stdout);
}

int HAL_Snprintf(char *str, const int len, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int rc = HAL_Vsnprintf(str, len, fmt, args);
    va_end(args);
    return rc;
}

int HAL_Vsnprintf(char *str, const int len, const char *format, va_list ap) {
    if (len < 0) return -1;
    return vsnprintf(str, static_cast<size_t>(len), format, ap);
}

void *HAL_MutexCreate(void) {
    auto *m = static_cast<pthread_mutex_t *>(HAL_Malloc(sizeof(pthread_mutex_t)));
    if (!m) return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        HAL_Printf("%s: create mutex failed\n", "HAL_MutexCreate");
        HAL_Free(m);
        return nullptr;
    }
    return m;
}

void HAL_MutexDestroy(void *mutex) {
    if (!mutex) return;
    if (pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex)) != 0)
        HAL_Printf("%s: destroy mutex failed\n", "HAL_MutexDestroy");
    HAL_Free(mutex);
}

void HAL_MutexLock(void *mutex) {
    if (!mutex) {
        HAL_Printf("%s: lock mutex failed\n", "HAL_MutexLock");
        return;
    }
    on_lock_taken();
    if (pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) != 0) {
        on_lock_released();
        HAL_Printf("%s: lock mutex failed\n", "HAL_MutexLock");
    }
}

int HAL_MutexTryLock(void *mutex) {
    if (!mutex) return EINVAL;
    on_lock_taken();
    int rc = pthread_mutex_trylock(static_cast<pthread_mutex_t *>(mutex));
    if (rc != 0) on_lock_released();
    return rc;
}

void HAL_MutexUnlock(void *mutex) {
    if (!mutex || pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) != 0) {
        HAL_Printf("%s: unlock mutex failed\n", "HAL_MutexUnlock");
        return;
    }
    on_lock_released();
}

int HAL_ThreadCreate(ThreadParams *params) {
    if (!params) return NUBRA_ERR_INVAL;
    StartGate gate{params, {}};
    if (sem_init(&gate.id_stored, 0, 0) != 0) return NUBRA_ERR_FAILURE;
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread_func_wrapper, &gate);
    if (rc != 0) {
        sem_destroy(&gate.id_stored);
        HAL_Printf("%s: pthread_create failed: %d\n", "HAL_ThreadCreate", rc);
        return NUBRA_ERR_FAILURE;
    }
    while (sem_wait(&gate.id_stored) != 0 && errno == EINTR) {
    }
    sem_destroy(&gate.id_stored);
    return 0;
}

int HAL_ThreadDestroy(void *thread_id) {
    if (!thread_id) return NUBRA_ERR_FAILURE;
    pthread_t tid = static_cast<pthread_t>(*static_cast<size_t *>(thread_id));
    return pthread_cancel(tid) == 0 ? 0 : NUBRA_ERR_FAILURE;
}

void HAL_SleepMs(uint32_t ms) {
    linux_sleep_ms(ms);
}

// An event descriptor: signals add to its count, the wait that sees it clears it.
uintptr_t HAL_WakeCreate(void) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? 0 : static_cast<uintptr_t>(fd) + 1;
}

void HAL_WakeSignal(uintptr_t wake) {
    if (wake == 0) return;
    const uint64_t one = 1;
    // A full count (never reached in practice) still leaves the descriptor readable.
    while (write(static_cast<int>(wake - 1), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void HAL_WakeDestroy(uintptr_t wake) {
    if (wake != 0) close(static_cast<int>(wake - 1));
}

uint32_t HAL_GetTimeMs(void) {
    // Wraps modulo 2^32: callers only take differences and seeds from it.
    return static_cast<uint32_t>(static_cast<uint64_t>(nubra_wall_clock::now_ms()));
}

int64_t HAL_Timer_current_sec(void) {
    const int64_t ms = nubra_wall_clock::now_ms();
    return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
}

void *HAL_FileOpen(const char *filename, const char *mode) {
    return fopen(filename, mode);
}

size_t HAL_FileRead(void *buff, size_t size, size_t count, void *fp) {
    return fread(buff, size, count, static_cast<FILE *>(fp));
}

size_t HAL_FileWrite(const void *buff, size_t size, size_t count, void *fp) {
    return fwrite(buff, size, count, static_cast<FILE *>(fp));
}

int HAL_FileClose(void *fp) {
    return fclose(static_cast<FILE *>(fp));
}

int HAL_FileFlush(void *fp) {
    return fflush(static_cast<FILE *>(fp));
}

long HAL_FileSize(void *fp) {
    FILE *f = static_cast<FILE *>(fp);
    if (fseek(f, 0L, SEEK_END) != 0) return -1;
    long size = ftell(f);
    rewind(f);
    return size;
}

}  // extern "C"
