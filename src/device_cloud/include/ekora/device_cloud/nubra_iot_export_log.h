#ifndef NUBRA_IOT_EXPORT_LOG_H_
#define NUBRA_IOT_EXPORT_LOG_H_

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { eLOG_DISABLE = 0, eLOG_ERROR = 1, eLOG_WARN = 2, eLOG_INFO = 3, eLOG_DEBUG = 4 } LOG_LEVEL;

/* Gets the finished line; returns true when it consumed it (then it is not printed). */
typedef bool (*LogMessageHandler)(const char *message);

/* Longest line IOT_Log_Gen builds, terminator included. */
#define MAX_LOG_MSG_LEN 1024

void IOT_Log_Gen(const char *file, const char *func, const int line, const int level, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

void IOT_Log_Set_Level(LOG_LEVEL level);
LOG_LEVEL IOT_Log_Get_Level(void);
void IOT_Log_Set_MessageHandler(LogMessageHandler handler);
void IOT_Log_Set_Upload_Level(LOG_LEVEL level);
LOG_LEVEL IOT_Log_Get_Upload_Level(void);

/* Log upload to the cloud is not part of this system: these succeed and do nothing. */
int IOT_Log_Init_Uploader(void *init_params);
void IOT_Log_Fini_Uploader(void);
int IOT_Log_Upload(bool force_upload);

#define Log_d(...) IOT_Log_Gen(__FILE__, __FUNCTION__, __LINE__, eLOG_DEBUG, __VA_ARGS__)
#define Log_i(...) IOT_Log_Gen(__FILE__, __FUNCTION__, __LINE__, eLOG_INFO, __VA_ARGS__)
#define Log_w(...) IOT_Log_Gen(__FILE__, __FUNCTION__, __LINE__, eLOG_WARN, __VA_ARGS__)
#define Log_e(...) IOT_Log_Gen(__FILE__, __FUNCTION__, __LINE__, eLOG_ERROR, __VA_ARGS__)

/* Argument checks shared by every public function: log, then return err. */
#define POINTER_SANITY_CHECK(ptr, err)                                     \
    do {                                                                   \
        if (NULL == (ptr)) {                                               \
            Log_e("Invalid argument, %s = %p", #ptr, (const void *)(ptr)); \
            return (err);                                                  \
        }                                                                  \
    } while (0)

#define POINTER_SANITY_CHECK_RTN(ptr)                                      \
    do {                                                                   \
        if (NULL == (ptr)) {                                               \
            Log_e("Invalid argument, %s = %p", #ptr, (const void *)(ptr)); \
            return;                                                        \
        }                                                                  \
    } while (0)

#define STRING_PTR_SANITY_CHECK(ptr, err)                                         \
    do {                                                                          \
        if (NULL == (ptr) || '\0' == *(ptr)) {                                    \
            Log_e("Invalid argument, %s = '%s'", #ptr, (ptr) ? (ptr) : "(null)"); \
            return (err);                                                         \
        }                                                                         \
    } while (0)

#define NUMERIC_SANITY_CHECK(num, err)            \
    do {                                          \
        if (0 == (num)) {                         \
            Log_e("Invalid argument, numeric 0"); \
            return (err);                         \
        }                                         \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_EXPORT_LOG_H_ */
