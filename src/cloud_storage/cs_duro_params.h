// The object-storage request parameters of a credential record, for the recording modules.
#ifndef CLOUD_STORAGE_CS_DURO_PARAMS_H_
#define CLOUD_STORAGE_CS_DURO_PARAMS_H_

#include <stdio.h>
#include <string.h>

#include "duro_types.h"

namespace cs {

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

#endif  // CLOUD_STORAGE_CS_DURO_PARAMS_H_
