// One log line per call: fixed prefix, level filter, application handler or stdout.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"

namespace {

// Set at start-up and read from every thread: atomics, so the reads are not races.
std::atomic<unsigned> g_log_print_level{eLOG_INFO};
std::atomic<unsigned> g_log_upload_level{eLOG_DISABLE};
std::atomic<LogMessageHandler> g_log_handler{nullptr};

constexpr const char *kLevelNames[] = {"DIS", "ERR", "WRN", "INF", "DBG"};

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

namespace {

bool passes(unsigned lvl) {
    return lvl <= g_log_print_level.load(std::memory_order_relaxed) ||
           lvl <= g_log_upload_level.load(std::memory_order_relaxed);
}

// Builds and emits one line; `dropped` >= 1 appends how many like it were held back before it.
void log_line(const char *file, const char *func, const int line, const unsigned lvl, long dropped,
              const char *fmt, va_list args) {
    const unsigned print_level = g_log_print_level.load(std::memory_order_relaxed);
    char buf[MAX_LOG_MSG_LEN];

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The local time is formatted once per second and thread: lines come in
    // bursts (a refused publish logs two), and localtime_r is the dearest part.
    thread_local time_t when_secs = -1;
    thread_local char when[32];
    if (tv.tv_sec != when_secs) {
        struct tm tm_local;
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tm_local);
        strftime(when, sizeof(when), "%F %T", &tm_local);
        when_secs = secs;
    }

    const char *name = lvl < sizeof(kLevelNames) / sizeof(kLevelNames[0]) ? kLevelNames[lvl] : "UNK";
    int prefix = snprintf(buf, sizeof(buf), "%s|NBEK|%s.%03u|%s|%s(%d): ", name, when,
                          static_cast<unsigned>(tv.tv_usec / 1000), file ? base_name(file) : "null",
                          func ? func : "null", line);
    // The message keeps room for "\r\n": the line is at most 1022 characters.
    if (prefix < 0) prefix = 0;
    if (prefix > MAX_LOG_MSG_LEN - 4) prefix = MAX_LOG_MSG_LEN - 4;

    vsnprintf(buf + prefix, static_cast<size_t>(MAX_LOG_MSG_LEN - 3 - prefix), fmt, args);
    size_t len = strlen(buf);
    if (dropped > 0) {
        snprintf(buf + len, MAX_LOG_MSG_LEN - 3 - len, " (%ld like it suppressed)", dropped);
        len = strlen(buf);
    }
    buf[len++] = '\r';
    buf[len++] = '\n';
    buf[len] = '\0';

    if (lvl > print_level) return;
    LogMessageHandler handler = g_log_handler.load();
    if (handler && handler(buf)) return;
    HAL_Printf("%s", buf);
}

// One lock for every call site's limiter: a line let through or held back costs one short hold.
std::mutex g_limit_lock;

uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

extern "C" {

void IOT_Log_Set_Level(LOG_LEVEL level) {
    g_log_print_level.store(level, std::memory_order_relaxed);
}

LOG_LEVEL IOT_Log_Get_Level(void) {
    return static_cast<LOG_LEVEL>(g_log_print_level.load(std::memory_order_relaxed));
}

void IOT_Log_Set_MessageHandler(LogMessageHandler handler) {
    g_log_handler.store(handler);
}

void IOT_Log_Set_Upload_Level(LOG_LEVEL level) {
    g_log_upload_level.store(level, std::memory_order_relaxed);
}

LOG_LEVEL IOT_Log_Get_Upload_Level(void) {
    return static_cast<LOG_LEVEL>(g_log_upload_level.load(std::memory_order_relaxed));
}

int IOT_Log_Init_Uploader(void *) {
    return 0;
}
void IOT_Log_Fini_Uploader(void) {}
int IOT_Log_Upload(bool) {
    return 0;
}

long IOT_Log_Limit_Admit(IOT_Log_Limit *limit, uint64_t now_ms) {
    if (limit == nullptr) return 0;
    std::lock_guard<std::mutex> g(g_limit_lock);
    if (limit->started && now_ms - limit->last_ms < IOT_LOG_LIMIT_PERIOD_MS) {
        limit->suppressed++;
        return -1;
    }
    limit->started = 1;
    limit->last_ms = now_ms;
    const long n = static_cast<long>(limit->suppressed);
    limit->suppressed = 0;
    return n;
}

void IOT_Log_Gen(const char *file, const char *func, const int line, const int level, const char *fmt, ...) {
    const unsigned lvl = static_cast<unsigned>(level);
    if (!passes(lvl)) return;
    va_list args;
    va_start(args, fmt);
    log_line(file, func, line, lvl, 0, fmt, args);
    va_end(args);
}

void IOT_Log_Gen_Limited(IOT_Log_Limit *limit, const char *file, const char *func, const int line,
                         const int level, const char *fmt, ...) {
    const unsigned lvl = static_cast<unsigned>(level);
    // A line nobody would see is not counted either.
    if (!passes(lvl)) return;
    const long dropped = IOT_Log_Limit_Admit(limit, monotonic_ms());
    if (dropped < 0) return;
    va_list args;
    va_start(args, fmt);
    log_line(file, func, line, lvl, dropped, fmt, args);
    va_end(args);
}

}  // extern "C"
