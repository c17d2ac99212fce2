#ifndef NUBRA_UTILS_BACKOFF_H_
#define NUBRA_UTILS_BACKOFF_H_

// The wait between attempts to reach the cloud after a loss: about 1 to 2 s first, doubling
// after each failure up to a cap, each wait drawn with jitter so that cameras that lost the
// same broker do not come back in step. It never gives up: an outage ends when the cloud is
// back. `long_outage` tells when the waits have grown past the point where the outage is to be
// reported as long (the application hears that the connection is lost, not only reconnecting).

#include <stdint.h>

// The longest wait between two attempts.
constexpr uint32_t NUBRA_BACKOFF_CAP_MS = 60000;
// Once the nominal wait has grown past this the outage counts as long.
constexpr uint32_t NUBRA_BACKOFF_LONG_MS = 30000;

struct NubraBackoff {
    uint32_t nominal_ms = 0;  // 0 before the first failure
};

// The first wait after a loss: 1000 to 1990 ms.
uint32_t nubra_backoff_first(NubraBackoff *b);
// The wait after one more failed attempt: the nominal wait doubles up to the cap, and the wait
// given is drawn from its upper three quarters.
uint32_t nubra_backoff_next(NubraBackoff *b);
// The wait before the next try after `failures` failed ones (below 1 counts as 1): `first_ms`
// doubling with each failure up to `cap_ms`, drawn between half of it and all of it.
uint32_t nubra_backoff_after(uint32_t first_ms, uint32_t cap_ms, int32_t failures);
inline bool nubra_backoff_long(const NubraBackoff *b) {
    return b->nominal_ms > NUBRA_BACKOFF_LONG_MS;
}

// Installed by whoever owns the connection while it runs: true once it is stopping, so that a
// connection being made does not go on to its next address (each may take the whole connect
// time-out of a broker that does not answer). None installed: never.
void nubra_connect_set_abort(bool (*aborted)(void));
bool nubra_connect_aborted(void);

#endif  // NUBRA_UTILS_BACKOFF_H_
