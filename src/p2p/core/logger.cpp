/*
 * Formats log lines for installed sinks and, separately, writes lines to a rotating file. A level
 * function passes its arguments to emit(), which calls that level's sink; tags are a lookup for
 * callers and do not filter here. FileLogger either writes under its mutex or adds lines to a
 * locked evbuffer, which a drain thread empties into the file. Both ways share the size count that
 * decides when to rotate.
 */
#include "core/logger.h"

#include <event2/buffer.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <map>
#include <string_view>

#include "core/utils.h"

namespace p2p {
namespace logger {
namespace {

// The values index sinks, so their order has to match the argument order of set(). kLevels is the
// array's size.
enum Level { kDebug, kInfo, kThird, kWarn, kError, kLevels };

// Process-wide; changed only while no engine thread logs.
std::array<Sink, kLevels> sinks;
// The transparent std::less<> allows lookups by string_view without building a string.
std::map<std::string, bool, std::less<>> tags;

void emit(Level level, const char *fmt, va_list args) {
    const Sink &sink = sinks[level];
    if (!sink) return;
    char text[4096];
    // Given 4095 bytes, vsnprintf keeps at most 4094 characters and the null; a longer line is
    // cut.
    vsnprintf(text, 4095, fmt, args);
    sink(text);
}

}  // namespace

void set(const Sink &debug, const Sink &info, const Sink &third, const Sink &warn, const Sink &error) {
    sinks = {debug, info, third, warn, error};
}

// An empty sink returns before any formatting, though the caller has already evaluated the
// arguments.
#define P2P_LOG_LEVEL_FN(fn, level) \
    void fn(const char *fmt, ...) { \
        if (!sinks[level]) return;  \
        va_list args;               \
        va_start(args, fmt);        \
        emit(level, fmt, args);     \
        va_end(args);               \
    }
P2P_LOG_LEVEL_FN(debug, kDebug)
P2P_LOG_LEVEL_FN(info, kInfo)
P2P_LOG_LEVEL_FN(warn, kWarn)
P2P_LOG_LEVEL_FN(error, kError)
#undef P2P_LOG_LEVEL_FN

void enable(const char *tag) {
    tags[tag] = true;
}

void disable(const char *tag) {
    auto it = tags.find(std::string_view(tag));
    if (it != tags.end()) tags.erase(it);
}

bool canLog(const char *tag) {
    auto it = tags.find(std::string_view(tag));
    return it != tags.end() && it->second;
}

// With a period of 1000, a line at 5000 gives 0, lines at 5200 and 5900 give -1, and one at 6000
// gives 2 for the two dropped. started_ lets the first line through whatever the clock reads.
long Limited::admit(uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (started_ && nowMs - lastMs_ < periodMs_) {
        ++suppressed_;
        return -1;
    }
    started_ = true;
    lastMs_ = nowMs;
    const long n = static_cast<long>(suppressed_);
    suppressed_ = 0;
    return n;
}

long Limited::admit() {
    // The steady clock does not jump when the wall clock is set, so a period can't stretch or
    // collapse.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return admit(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

}  // namespace logger

namespace {

// The log holds peers' names and addresses: readable by its owner alone, whatever the umask.
FILE *openPrivate(const char *path) {
    const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // The mode given to open() counts only for a file it creates; this also narrows one that was
    // already there.
    fchmod(fd, 0600);
    FILE *f = fdopen(fd, "a+");
    // After a successful fdopen the stream owns fd; on failure it has to be closed here.
    if (!f) ::close(fd);
    return f;
}

}  // namespace

FileLogger::FileLogger(const char *directory, int maxSize, int backups, bool useThread)
    : maxSize_(maxSize), backups_(backups), useThread_(useThread) {
    snprintf(path_, sizeof path_, "%s/zelp.log", directory);
    file_ = openPrivate(path_);
    measure();
    buffer_ = evbuffer_new();
    if (evthread_use_pthreads() != 0) logger::warn("use threads");
    if (evbuffer_enable_locking(buffer_, nullptr) != 0) logger::warn("enable lock");
    if (useThread_) {
        // Cleared before the thread starts, because drainLoop() ends as soon as it sees the flag
        // set.
        stopped_ = false;
        drainer_ = std::thread(&FileLogger::drainLoop, this);
    }
}

FileLogger::~FileLogger() {
    if (drainer_.joinable()) {
        stopped_ = true;
        // The thread drains the buffer a last time before it ends, so the file and buffer are
        // released after this.
        drainer_.join();
    }
    if (file_) fclose(file_);
    file_ = nullptr;
    size_ = -1;
    evbuffer_free(buffer_);
}

void FileLogger::measure() {
    if (!file_) return;
    fseek(file_, 0, SEEK_END);
    // A log left by an earlier run counts towards maxSize.
    size_ = static_cast<int>(ftell(file_));
}

void FileLogger::log(const char *tag, const char *text) {
    char line[4096 + 128];
    const int n = snprintf(line, sizeof line, "[%s]:%s%s\n", time::currentTime().c_str(), tag, text);
    // snprintf returns the length it wanted. If that is 5000, the 4224-byte buffer holds 4223
    // characters, and len is capped to that; a line so cut loses its newline.
    const size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
    if (useThread_ && !stopped_) {
        // Needs no mutex_, since the buffer has its own lock and a caller does not wait for the
        // disk.
        evbuffer_add(buffer_, line, len);
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (size_ < 0) measure();
    // Tested before the write, so the file can pass maxSize by up to one line.
    if (size_ >= maxSize_) rotate();
    if (!file_) return;
    size_ += static_cast<int>(fwrite(line, 1, len, file_));
    fflush(file_);
}

// Shifts path.N-1 .. path.1 up by one, then moves the log itself to path.1.
void FileLogger::rotate() {
    char from[256], to[256];
    // Runs from the highest number down so that no backup is overwritten before it has moved. With
    // backups_ at 3, .2 goes to .3, then .1 to .2, and the log becomes .1; the old .3 is dropped.
    for (int n = backups_ - 1; n >= 1; --n) {
        snprintf(to, sizeof to, "%s.%d", path_, n + 1);
        snprintf(from, sizeof from, "%s.%d", path_, n);
        remove(to);
        rename(from, to);
    }
    if (file_) fclose(file_);
    size_ = 0;
    snprintf(to, sizeof to, "%s.1", path_);
    remove(to);
    rename(path_, to);
    file_ = openPrivate(path_);
}

// Called with mutex_ held. Bytes move in pieces of up to 1023 without regard to line ends, with
// one flush for the batch.
void FileLogger::drain() {
    char chunk[1023];
    while (file_ && evbuffer_get_length(buffer_) > 0) {
        const int got = evbuffer_remove(buffer_, chunk, sizeof chunk);
        if (got <= 0) break;
        size_ += static_cast<int>(fwrite(chunk, 1, static_cast<size_t>(got), file_));
    }
    if (file_) fflush(file_);
}

void FileLogger::drainLoop() {
    while (!stopped_) {
        // Sleeps without the mutex, so lines can wait about 50 ms before reaching the file.
        time::sleepMs(50);
        std::lock_guard<std::mutex> guard(mutex_);
        // Rotating with nothing to write would only push empty files through the backups.
        if (evbuffer_get_length(buffer_) == 0) continue;
        if (size_ >= maxSize_) rotate();
        drain();
    }
    // Picks up lines added between the last pass and the stop.
    std::lock_guard<std::mutex> guard(mutex_);
    drain();
}

}  // namespace p2p
