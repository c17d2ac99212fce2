// Start and stop of cloud recording: the controller record, the channels, the credentials and
// the threads.
#ifndef CLOUD_STORAGE_CS_CONTROLLER_H_
#define CLOUD_STORAGE_CS_CONTROLLER_H_

#include <stdint.h>

#include "cs_manage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 or a negative EK_ERR_CS_*: -610 while working (nothing changes), -606 memory, locks and
 * threads, -602 converter and packer, -608 plan or credentials not obtained. */
int32_t nubra_ek_cs_init(ek_cs_init_parm_s *param);
/* 0, or the result of a thread that had to be stopped by force. */
int32_t nubra_ek_cs_exit(void);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_CONTROLLER_H_
