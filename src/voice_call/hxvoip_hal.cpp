// Forwarders to the caller's OS table and the string helpers built on them.
#include "hxvoip_hal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {
// A copy of the caller's table. An entry may be null, in which case its forwarder returns a fixed
// fallback or does nothing.
hxvoip_os_impl_t os_impl{};
}  // namespace

const hxvoip_os_impl_t *hxvoip_hal_init(const hxvoip_os_impl_t *os) {
    // Copying by value lets the caller's struct go away afterwards; the pointer returned refers to
    // the copy. A null os clears every entry.
    os_impl = os ? *os : hxvoip_os_impl_t{};
    return &os_impl;
}

void *HXVOIP_HAL_Malloc(size_t size) {
    return os_impl.os_malloc ? os_impl.os_malloc(size) : nullptr;
}

void HXVOIP_HAL_Free(void *ptr) {
    if (ptr && os_impl.os_free) os_impl.os_free(ptr);
}

void HXVOIP_HAL_Printf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    HXVOIP_HAL_VPrintf(fmt, args);
    va_end(args);
}

void HXVOIP_HAL_VPrintf(const char *fmt, va_list args) {
    // os_printf takes a va_list, not variable arguments, which is why HXVOIP_HAL_Printf packs its
    // own first.
    if (os_impl.os_printf) os_impl.os_printf(fmt, args);
}

uint32_t HXVOIP_HAL_GetTimeMs(void) {
    return os_impl.os_gettime_ms ? os_impl.os_gettime_ms() : 0;
}

uint32_t HXVOIP_HAL_GetTimeSeconds(void) {
    return os_impl.os_gettime_second ? os_impl.os_gettime_second() : 0;
}

void HXVOIP_HAL_SleepMs(uint32_t ms) {
    if (os_impl.os_msleep) os_impl.os_msleep(ms);
}

void HXVOIP_HAL_GetMac(uint8_t *mac, size_t len) {
    // Cleared first, so bytes that os_getmac does not write, or a missing entry, read as zero.
    memset(mac, 0, len);
    if (os_impl.os_getmac) os_impl.os_getmac(mac, len);
}

size_t HXVOIP_HAL_GetDiskSize(void) {
    return os_impl.os_get_disksize ? os_impl.os_get_disksize() : 0;
}

size_t HXVOIP_HAL_GetMemSize(void) {
    return os_impl.os_get_memsize ? os_impl.os_get_memsize() : 0;
}

const char *HXVOIP_HAL_GetPlatform(void) {
    const char *p = os_impl.os_get_platform ? os_impl.os_get_platform() : nullptr;
    // Turns null into an empty text, so the result can be passed to string functions unchecked.
    return p ? p : "";
}

// Without an entry, create, close and save report -1, while read and write report 0 bytes.
int HXVOIP_HAL_CreateFile(const char *path) {
    return os_impl.os_create_file ? os_impl.os_create_file(path) : -1;
}

int HXVOIP_HAL_ReadFile(int fd, void *buf, size_t len) {
    return os_impl.os_read_file ? os_impl.os_read_file(fd, buf, len) : 0;
}

int HXVOIP_HAL_WriteFile(int fd, const void *buf, size_t len) {
    return os_impl.os_write_file ? os_impl.os_write_file(fd, buf, len) : 0;
}

int HXVOIP_HAL_CloseFile(int fd) {
    return os_impl.os_close_file ? os_impl.os_close_file(fd) : -1;
}

int HXVOIP_HAL_Random(void) {
    return os_impl.os_random ? os_impl.os_random() : 0;
}

int HXVOIP_HAL_SaveFile(const char *path, const void *data, size_t len) {
    return os_impl.os_save_file ? os_impl.os_save_file(path, data, len) : -1;
}

char *hx_strdup(char **p, const char *src) {
    if (!src) {
        hx_strfree(p);
        return nullptr;
    }
    return hx_strncpy(p, src, strlen(src));
}

char *hx_strncpy(char **p, const char *src, size_t len) {
    // src must not point into the old text, which is released before the copy. Exactly len bytes
    // are then copied without stopping at a zero, so all of them must be readable.
    hx_strfree(p);
    // A null src with len 0 goes on and yields an allocated empty text.
    if (!src && len > 0) return nullptr;
    auto *copy = static_cast<char *>(HXVOIP_HAL_Malloc(len + 1));
    if (!copy) return nullptr;
    if (len > 0) memcpy(copy, src, len);
    copy[len] = '\0';
    *p = copy;
    return copy;
}

void hx_strfree(char **p) {
    if (p && *p) {
        HXVOIP_HAL_Free(*p);
        *p = nullptr;
    }
}

void hx_sprintf(char **p, const char *fmt, ...) {
    // The old text goes first, so it must not be among the arguments. *p stays null on failure,
    // the caller's only sign of it.
    hx_strfree(p);
    va_list args;
    va_start(args, fmt);
    va_list measure;
    // vsnprintf uses up its va_list, so measuring works on a copy and args stays fresh for the
    // writing pass.
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len >= 0) {
        auto *text = static_cast<char *>(HXVOIP_HAL_Malloc(static_cast<size_t>(len) + 1));
        if (text && vsnprintf(text, static_cast<size_t>(len) + 1, fmt, args) == len) {
            *p = text;
        } else {
            HXVOIP_HAL_Free(text);
        }
    }
    va_end(args);
}
