// The box library's levelled log: one process-wide level, output to stdout.
#include "mr_av_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

namespace {
std::atomic<int> g_level{MR_AV_LOG_INFO};
}

extern "C" {

void mr_av_log(void * /*avcl*/, int level, const char *fmt, ...) {
    if (level > g_level.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void mr_av_log_set_level(int level) {
    g_level.store(level, std::memory_order_relaxed);
}

int mr_av_log_get_level(void) {
    return g_level.load(std::memory_order_relaxed);
}

}  // extern "C"
