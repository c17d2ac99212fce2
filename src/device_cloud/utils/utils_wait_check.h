#ifndef NUBRA_UTILS_WAIT_CHECK_H_
#define NUBRA_UTILS_WAIT_CHECK_H_

// Whoever holds what the connection's owner must be able to take away at any time (a lease on
// the running MQTT client) must not wait for the cloud meanwhile: a broker that drops during
// the wait would hold the owner up as long. Holders mark their hold on their thread; the MQTT
// client's waits for the peer look, and one that starts under a hold is logged and counted.

#include <stdint.h>

void nubra_wait_hold_enter(void);
void nubra_wait_hold_leave(void);
// Called as a wait of up to ms for the peer starts; `what` names it in the line.
void nubra_wait_check(const char *what, uint32_t ms);
// Waits started under a hold so far, in the whole process.
uint64_t nubra_wait_violations(void);

#endif  // NUBRA_UTILS_WAIT_CHECK_H_
