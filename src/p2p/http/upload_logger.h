// Collects log lines in memory and posts them, gzip-compressed, to a
// log-report endpoint whenever more than the threshold has gathered.
#ifndef P2P_HTTP_UPLOAD_LOGGER_H_
#define P2P_HTTP_UPLOAD_LOGGER_H_

#include <atomic>
#include <set>
#include <string>

#include "core/object.h"

struct evbuffer;
struct event;

namespace p2p {

class Application;
class SyncApplication;

namespace http {
class Request;
}

class UploadLogger {
  public:
    // The application's loop must be this thread's engine: the timer and the requests run there.
    UploadLogger(const std::string &uuid, const std::string &version, const std::string &endpoint,
                 Application *app, int threshold);
    ~UploadLogger();
    UploadLogger(const UploadLogger &) = delete;
    UploadLogger &operator=(const UploadLogger &) = delete;

    void run();
    void stop();
    // Any thread.
    void log(const char *prefix, const char *text);
    void upload();
    size_t inFlight();
    size_t buffered() const;

  private:
    static void onTimer(int fd, short what, void *arg);

    evbuffer *buffer_ = nullptr;
    event *timer_ = nullptr;
    std::atomic<int> stopped_{1};
    int threshold_;
    std::string uuid_;
    std::string endpoint_;
    std::string version_;
    std::set<http::Request *> requests_;
    Mutex *mutex_;
    Application *app_;
    int index_ = 0;
};

}  // namespace p2p

#endif  // P2P_HTTP_UPLOAD_LOGGER_H_
