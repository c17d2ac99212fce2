// The P2P library formats its log lines and hands them to sinks that the
// embedding code installs; tags switch the chatty per-module lines on.
#ifndef P2P_CORE_LOGGER_H_
#define P2P_CORE_LOGGER_H_

#include <atomic>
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

}  // namespace logger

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
