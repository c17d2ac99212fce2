#ifndef HAL_MUTEX_GUARD_H_
#define HAL_MUTEX_GUARD_H_

/* Scoped hold of a HAL mutex, for C++ modules; empty when included from C. */

#ifdef __cplusplus

#include "nubra_iot_import.h"

class HalMutexGuard {
  public:
    explicit HalMutexGuard(void *mutex) : mutex_(mutex) { HAL_MutexLock(mutex_); }
    ~HalMutexGuard() { HAL_MutexUnlock(mutex_); }
    HalMutexGuard(const HalMutexGuard &) = delete;
    HalMutexGuard &operator=(const HalMutexGuard &) = delete;

  private:
    void *mutex_;
};

#endif /* __cplusplus */

#endif /* HAL_MUTEX_GUARD_H_ */
