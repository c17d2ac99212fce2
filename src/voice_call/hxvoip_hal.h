#ifndef HXVOIP_HAL_H_
#define HXVOIP_HAL_H_

// The client's only way to the operating system: a copy of the caller's table and thin
// forwarders, plus allocating string helpers on top of it. Before a table is installed the
// forwarders do nothing and return zero values.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "hx_cloudvoip.h"

const hxvoip_os_impl_t *hxvoip_hal_init(const hxvoip_os_impl_t *os);

void *HXVOIP_HAL_Malloc(size_t size);
void HXVOIP_HAL_Free(void *ptr);
void HXVOIP_HAL_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void HXVOIP_HAL_VPrintf(const char *fmt, va_list args);
uint32_t HXVOIP_HAL_GetTimeMs(void);
uint32_t HXVOIP_HAL_GetTimeSeconds(void);
void HXVOIP_HAL_SleepMs(uint32_t ms);
void HXVOIP_HAL_GetMac(uint8_t *mac, size_t len);
size_t HXVOIP_HAL_GetDiskSize(void);
size_t HXVOIP_HAL_GetMemSize(void);
const char *HXVOIP_HAL_GetPlatform(void);
int HXVOIP_HAL_CreateFile(const char *path);
int HXVOIP_HAL_ReadFile(int fd, void *buf, size_t len);
int HXVOIP_HAL_WriteFile(int fd, const void *buf, size_t len);
int HXVOIP_HAL_CloseFile(int fd);
int HXVOIP_HAL_Random(void);
int HXVOIP_HAL_SaveFile(const char *path, const void *data, size_t len);

// Each helper frees the text *p held before (through the OS table) and stores its result there.
char *hx_strdup(char **p, const char *src);
char *hx_strncpy(char **p, const char *src, size_t len);
void hx_strfree(char **p);
// *p is left null when formatting or allocation fails.
void hx_sprintf(char **p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif  // HXVOIP_HAL_H_
