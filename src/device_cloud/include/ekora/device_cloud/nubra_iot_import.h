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
    size_t thread_id;        /* out: the POSIX thread id, set before HAL_ThreadCreate returns */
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
/* Wall-clock whole seconds since the epoch, 64 bits on every CPU (past 2038 on 32-bit ones). */
int64_t HAL_Timer_current_sec(void);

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

/* A wake-up that releases one thread's wait from any other thread.
 * HAL_WakeCreate: a handle, 0 on failure. HAL_WakeSignal: releases the wait
 * on it now under way, or else the next one (signals pile up into one
 * release). HAL_WakeDestroy: frees it; handle 0 is ignored by both. */
uintptr_t HAL_WakeCreate(void);
void HAL_WakeSignal(uintptr_t wake);
void HAL_WakeDestroy(uintptr_t wake);

/* HAL_SetThreadCancel: the calling thread's cancel (a HAL_WakeCreate handle, 0 for none). Once
 * that handle is signalled, the thread's waits for a peer's bytes (reads, TLS handshakes) and
 * its connects end at once as timed out, until it sets another; writes keep their time-outs
 * (a record cut short would break a stream another thread shares). The signal is not used up,
 * so one signal ends every later wait too. HAL_ThreadCancelled: whether the calling thread's
 * cancel was signalled. */
void HAL_SetThreadCancel(uintptr_t wake);
bool HAL_ThreadCancelled(void);

/* ---- Transports ----
 *
 * Two adapters, plain TCP and TLS, behind one contract; the network layer
 * (Network in network_interface.h) binds one of them to a connection.
 *
 * Handles: 0 means "no connection"; any other value is owned by the adapter
 * until its Disconnect.
 *
 * Write(handle, data, len, timeout_ms, written_len) sends data[0, len) within
 * timeout_ms and stores in *written_len (when not null) how many bytes left:
 *   0         every byte was sent; for TCP also when the deadline or a
 *             failure cut the write short after some bytes went: *written_len
 *             < len then, and the caller sends the rest or gives up the connection;
 *   negative  a NUBRA_ERR_TCP_* / NUBRA_ERR_SSL_* code (nubra_iot_export_error.h):
 *             NUBRA_ERR_TCP_WRITE_TIMEOUT no byte went in time,
 *             NUBRA_ERR_TCP_WRITE_FAIL the connection failed before any byte
 *             (or handle 0);
 *             NUBRA_ERR_SSL_WRITE_TIMEOUT not every byte went in time,
 *             NUBRA_ERR_SSL_WRITE the session failed (or handle 0).
 *             *written_len still counts what was sent: those bytes are on the
 *             wire, so a stream protocol cannot send them again.
 * Read(handle, buf, len, timeout_ms, read_len) fills buf[0, len) within
 * timeout_ms and stores the count taken in *read_len:
 *   0         all len bytes arrived;
 *   negative  *_NOTHING_TO_READ no byte in time (the connection is fine),
 *             *_READ_TIMEOUT some bytes but not len (they are in buf and
 *             counted), NUBRA_ERR_TCP_PEER_SHUTDOWN the peer closed first,
 *             NUBRA_ERR_TCP_READ_FAIL / NUBRA_ERR_SSL_READ the connection
 *             failed (also handle 0; for TLS also a peer that closed).
 * WaitReadable(handle, timeout_ms): 1 when a Read can take a byte at once
 * (for TLS also bytes the session already decrypted, which a poll of the
 * socket cannot see), 0 when the time ran out, negative on error or for
 * handle 0. Interrupted waits resume; every deadline runs on the monotonic clock.
 * WaitReadableOrWake(handle, wake, timeout_ms): as WaitReadable, and also
 * over, answering 2, once the wake-up (a HAL_WakeCreate handle, or 0 for
 * none) is signalled; the signal is used up by that.
 */

/* Longest pre-shared-key identity (product id + device name), terminator excluded. */
#define MAX_SIZE_OF_PSK_ID 80

typedef struct {
    const char *ca_crt;       /* PEM text of the trusted root, or NULL */
    uint16_t ca_crt_len;      /* its length without the terminator */
    const unsigned char *psk; /* pre-shared key bytes, or NULL */
    char psk_id[MAX_SIZE_OF_PSK_ID + 1];
    size_t psk_length;
    uint32_t timeout_ms; /* TCP connect time-out base and handshake read time-out */
} SSLConnectParams;
typedef SSLConnectParams TLSConnectParams;

/* TCP adapter. The handle is the socket descriptor plus one, so descriptor 0
 * (a process started without standard input) is usable. Sockets are
 * non-blocking. Connect: 0 when no address answered. Disconnect: 0, or -1
 * for handle 0 or a failed shutdown/close. */
uintptr_t HAL_TCP_Connect(const char *host, uint16_t port);
int HAL_TCP_Disconnect(uintptr_t fd);
int HAL_TCP_Write(uintptr_t fd, const unsigned char *data, uint32_t len, uint32_t timeout_ms,
                  size_t *written_len);
int HAL_TCP_Read(uintptr_t fd, unsigned char *buf, uint32_t len, uint32_t timeout_ms, size_t *read_len);
int HAL_TCP_WaitReadable(uintptr_t fd, uint32_t timeout_ms);
int HAL_TCP_WaitReadableOrWake(uintptr_t fd, uintptr_t wake, uint32_t timeout_ms);

/* TLS adapter: one client session per handle (0 on failure). The connect
 * returns only after a finished handshake with a verified peer. One thread
 * may read while another writes: the session's calls are serialised inside,
 * and no call holds the session while it waits for the socket. The
 * disconnect ends in order: close notification, half-close, and what the
 * peer still sends is taken in until it closes (500 ms at most). */
uintptr_t HAL_TLS_Connect(TLSConnectParams *pConnectParams, const char *host, int port);
void HAL_TLS_Disconnect(uintptr_t handle);
int HAL_TLS_Write(uintptr_t handle, unsigned char *data, size_t totalLen, uint32_t timeout_ms,
                  size_t *written_len);
int HAL_TLS_Read(uintptr_t handle, unsigned char *data, size_t totalLen, uint32_t timeout_ms,
                 size_t *read_len);
int HAL_TLS_WaitReadable(uintptr_t handle, uint32_t timeout_ms);
int HAL_TLS_WaitReadableOrWake(uintptr_t handle, uintptr_t wake, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_IMPORT_H_ */
