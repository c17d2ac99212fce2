// C++ helpers shared by the recording modules: a scoped hold of a pthread mutex and the
// object-storage request parameters taken from a credential record.
#ifndef CLOUD_STORAGE_CS_CXX_H_
#define CLOUD_STORAGE_CS_CXX_H_

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "duro_types.h"

namespace cs {

class Lock {
  public:
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

  private:
    pthread_mutex_t *m_;
};

// Any credential record (segment, init segment, picture): the caller holds its lock.
template <typename Cred>
void duro_params_of(const Cred &cred, nubra_duro_params *p) {
    memset(p, 0, sizeof(*p));
    snprintf(p->obj_key, sizeof(p->obj_key), "%s", cred.storage_path);
    snprintf(p->secret_id, sizeof(p->secret_id), "%s", cred.secret_id);
    snprintf(p->secret_key, sizeof(p->secret_key), "%s", cred.secret_key);
    snprintf(p->token, sizeof(p->token), "%s", cred.token);
    snprintf(p->url, sizeof(p->url), "%s", cred.url);
}

}  // namespace cs

#endif  // CLOUD_STORAGE_CS_CXX_H_
