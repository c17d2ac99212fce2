#ifndef NUBRA_IOT_EXPORT_LOG_H_
#define NUBRA_IOT_EXPORT_LOG_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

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

/* Lines that the cloud or a peer can cause at will (one per message it sends) go through a limiter
 * of their call site: one line a period, and the next one let through says how many like it were
 * held back ("... (N like it suppressed)"), so a flood cannot fill the log. Holds at every level;
 * lines below the thresholds are not counted. */
#define IOT_LOG_LIMIT_PERIOD_MS 1000

typedef struct {
    uint64_t last_ms;    /* monotonic time of the last line let through */
    uint64_t suppressed; /* held back since */
    int started;
} IOT_Log_Limit;

/* -1: hold the line back; otherwise let it through, with the number held back before it. */
long IOT_Log_Limit_Admit(IOT_Log_Limit *limit, uint64_t now_ms);

void IOT_Log_Gen_Limited(IOT_Log_Limit *limit, const char *file, const char *func, const int line,
                         const int level, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

#define IOT_LOG_LIMITED_(level, ...)                                                                \
    do {                                                                                            \
        static IOT_Log_Limit iot_log_limit_;                                                        \
        IOT_Log_Gen_Limited(&iot_log_limit_, __FILE__, __FUNCTION__, __LINE__, level, __VA_ARGS__); \
    } while (0)

#define Log_d_limited(...) IOT_LOG_LIMITED_(eLOG_DEBUG, __VA_ARGS__)
#define Log_i_limited(...) IOT_LOG_LIMITED_(eLOG_INFO, __VA_ARGS__)
#define Log_w_limited(...) IOT_LOG_LIMITED_(eLOG_WARN, __VA_ARGS__)
#define Log_e_limited(...) IOT_LOG_LIMITED_(eLOG_ERROR, __VA_ARGS__)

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
