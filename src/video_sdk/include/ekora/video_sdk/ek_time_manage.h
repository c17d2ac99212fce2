#ifndef EK_TIME_MANAGE_H_
#define EK_TIME_MANAGE_H_

/* Cloud time: milliseconds since the epoch as received from the cloud, advanced by the
 * monotonic clock since it was received, so a device with a wrong wall clock still speaks
 * the cloud's time. Until a value arrives, readers get the monotonic clock. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or EK_ERR_DM_NULL_PTR for a zero refresh period. */
int nubra_ek_tm_init(int32_t update_cycle_sec);
/* The time becomes invalid again. */
void nubra_ek_tm_deinit(void);
int nubra_ek_tm_ntp_is_valid(void);
int nubra_ek_tm_set_current_time_ms(uint64_t time_ms);
uint64_t nubra_ek_tm_get_current_time_ms(void);
uint64_t nubra_ek_tm_get_current_time_sec(void);
/* Asks the gateway for the cloud time ("/v1/ntp") and waits for it; sends only when forced or
 * when the refresh period has run out. 0, EK_ERR_DM_NULL_PTR for a null handle, or the gateway's code. */
int nubra_ek_tm_update_ntp_time_sync(void *comm_handle, int32_t force, int32_t timeout_ms);
/* The same without waiting, when the refresh period has run out. */
int nubra_ek_tm_update_ntp_time(void *comm_handle);
/* In how many ms the refresh period runs out (0: it has). */
uint32_t nubra_ek_tm_update_due_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* EK_TIME_MANAGE_H_ */
