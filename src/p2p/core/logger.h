// The P2P library formats its log lines and hands them to sinks that the
// embedding code installs; tags switch the chatty per-module lines on.
#ifndef P2P_CORE_LOGGER_H_
#define P2P_CORE_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/function.h"

struct evbuffer;

namespace p2p {

namespace logger {

using Sink = function<void(const char *)>;

// Replaces all five sinks; an empty one disables its level. The third is kept
// for the embedding API's sake and never called.
void set(const Sink &debug, const Sink &info, const Sink &third, const Sink &warn, const Sink &error);

void debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void enable(const char *tag);
void disable(const char *tag);
bool canLog(const char *tag);

// Lets one line a period through for lines a remote peer can cause at will, so that no peer
// can push the real lines out of the rotating log. admit() gives -1 to drop the line, else the
// number of lines dropped since the last one let through.
class Limited {
  public:
    explicit Limited(uint64_t periodMs = 1000) : periodMs_(periodMs) {}
    long admit();
    long admit(uint64_t nowMs);

  private:
    std::mutex mutex_;
    uint64_t periodMs_;
    uint64_t lastMs_ = 0;
    uint64_t suppressed_ = 0;
    bool started_ = false;
};

}  // namespace logger

// A line caused by remote input: one a second from this call site, the count of those dropped
// in between appended.
#define P2P_LOG_LIMITED(level, fmt, ...)                                                       \
    do {                                                                                       \
        static ::p2p::logger::Limited p2pLimitedLine_;                                         \
        const long p2pDropped_ = p2pLimitedLine_.admit();                                      \
        if (p2pDropped_ > 0)                                                                   \
            ::p2p::logger::level(fmt " (%ld like it suppressed)", ##__VA_ARGS__, p2pDropped_); \
        else if (p2pDropped_ == 0)                                                             \
            ::p2p::logger::level(fmt, ##__VA_ARGS__);                                          \
    } while (0)

// Appends lines to "<directory>/zelp.log", rotating it into numbered backups
// once it reaches maxSize; either directly or through a drain thread.
class FileLogger {
  public:
    FileLogger(const char *directory, int maxSize, int backups, bool useThread);
    ~FileLogger();
    FileLogger(const FileLogger &) = delete;
    FileLogger &operator=(const FileLogger &) = delete;

    void log(const char *tag, const char *text);
    const char *path() const { return path_; }

  private:
    void measure();
    void rotate();
    void drain();
    void drainLoop();

    int maxSize_;
    int backups_;
    int size_ = -1;
    char path_[128];
    FILE *file_ = nullptr;
    evbuffer *buffer_ = nullptr;
    std::thread drainer_;
    std::atomic<bool> stopped_{true};
    bool useThread_;
    std::mutex mutex_;  // the file, its size and rotation
};

}  // namespace p2p

#endif  // P2P_CORE_LOGGER_H_
