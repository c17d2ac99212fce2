// Scoped hold of one of the recording records' pthread mutexes.
#ifndef CLOUD_STORAGE_CS_LOCK_H_
#define CLOUD_STORAGE_CS_LOCK_H_

#include <pthread.h>

class CsLock {
  public:
    explicit CsLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~CsLock() { pthread_mutex_unlock(m_); }
    CsLock(const CsLock &) = delete;
    CsLock &operator=(const CsLock &) = delete;

  private:
    pthread_mutex_t *m_;
};

#endif  // CLOUD_STORAGE_CS_LOCK_H_
