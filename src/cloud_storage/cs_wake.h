// A wake-up for a thread that waits on its work instead of polling: a signal given while the
// thread is busy is kept for its next wait, so it is never lost; a wait also ends at its
// time-out, for the work that is due by a clock.
#ifndef CLOUD_STORAGE_CS_WAKE_H_
#define CLOUD_STORAGE_CS_WAKE_H_

#include <pthread.h>
#include <stdint.h>

typedef struct {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    uint32_t pending; /* signals not yet taken by a wait */
    uint8_t ready;    /* set once lock and cond exist; they live as long as the record */
} cs_wake_s;

#ifdef __cplusplus
extern "C" {
#endif

/* Creates lock and cond the first time; later calls only clear what is pending. */
void cs_wake_init(cs_wake_s *w);
/* Wakes one waiter (or the next wait). Nothing before cs_wake_init. */
void cs_wake_one(cs_wake_s *w);
/* Wakes every waiter, and every wait after it until cs_wake_init clears it (the threads end). */
void cs_wake_all(cs_wake_s *w);
/* Returns at a signal (taking it) or after timeout_ms. */
void cs_wake_wait(cs_wake_s *w, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_WAKE_H_
