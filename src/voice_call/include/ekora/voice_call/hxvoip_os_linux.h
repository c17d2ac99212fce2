#ifndef HXVOIP_OS_LINUX_H_
#define HXVOIP_OS_LINUX_H_

/* The voice-call client's OS table for Linux: heap, stdout, clocks, the first network
 * interface's MAC, files (owner-only, replaced whole) and random numbers from getrandom. */

#include "hx_cloudvoip.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A filled table; the caller may copy it and replace single slots. */
const hxvoip_os_impl_t *hxvoip_os_linux(void);

#ifdef __cplusplus
}
#endif

#endif /* HXVOIP_OS_LINUX_H_ */
