/*
 * Declares thin C-linkage wrappers over the HAL countdown timer; each works on a Timer that the
 * caller provides.
 */
#ifndef NUBRA_UTILS_TIMER_H_
#define NUBRA_UTILS_TIMER_H_

#include "nubra_iot_import.h"

#ifdef __cplusplus
extern "C" {
#endif

void InitTimer(Timer *timer);
void countdown_ms(Timer *timer, unsigned int timeout_ms);
void countdown(Timer *timer, unsigned int timeout);
bool expired(Timer *timer);
uint32_t left_ms(Timer *timer);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_TIMER_H_ */
