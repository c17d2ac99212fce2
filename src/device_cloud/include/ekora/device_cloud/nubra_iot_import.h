#ifndef NUBRA_IOT_IMPORT_H_
#define NUBRA_IOT_IMPORT_H_

/* Platform hooks: every OS service the device-cloud library and the video SDK use. */

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ThreadRunFunc)(void *user_arg);

/* Read by the new thread after HAL_ThreadCreate returned: the caller keeps it
 * alive for the life of the thread. */
typedef struct ThreadParams {
    const char *thread_name; /* at most 15 characters are applied */
    size_t thread_id;        /* out: the POSIX thread id */
    ThreadRunFunc thread_func;
    void *user_arg;
    uint16_t priority;   /* accepted, not applied */
    uint32_t stack_size; /* accepted, not applied: threads get the default attributes */
} ThreadParams;

/* Absolute deadline on the monotonic clock; a cleared timer is expired. */
typedef struct Timer {
    struct timeval end_time;
} Timer;

/* Memory and formatting */
void *HAL_Malloc(uint32_t size);
void HAL_Free(void *ptr);
void HAL_Printf(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
int HAL_Snprintf(char *str, const int len, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
int HAL_Vsnprintf(char *str, const int len, const char *format, va_list ap);

/* Mutexes (non-recursive) */
void *HAL_MutexCreate(void);
void HAL_MutexDestroy(void *mutex);
void HAL_MutexLock(void *mutex);
int HAL_MutexTryLock(void *mutex);
void HAL_MutexUnlock(void *mutex);

/* Threads, sleeping and time */
int HAL_ThreadCreate(ThreadParams *params);
int HAL_ThreadDestroy(void *thread_id);
void HAL_SleepMs(uint32_t ms);
uint32_t HAL_GetTimeMs(void);
long HAL_Timer_current_sec(void);

/* stdio files */
void *HAL_FileOpen(const char *filename, const char *mode);
size_t HAL_FileRead(void *buff, size_t size, size_t count, void *fp);
size_t HAL_FileWrite(const void *buff, size_t size, size_t count, void *fp);
int HAL_FileClose(void *fp);
int HAL_FileFlush(void *fp);
long HAL_FileSize(void *fp);

/* Monotonic deadline timer */
void HAL_Timer_init(Timer *timer);
void HAL_Timer_countdown_ms(Timer *timer, unsigned int timeout_ms);
void HAL_Timer_countdown(Timer *timer, unsigned int timeout);
bool HAL_Timer_expired(Timer *timer);
uint32_t HAL_Timer_left_ms(Timer *timer);

/* Sets the wall clock to timestamp_ms (milliseconds since the epoch): 0, or
 * the non-zero error of the system (for example without the permission). */
long HAL_Timer_set_systime_ms(uint64_t timestamp_ms);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_IMPORT_H_ */
