// Collects the lines the library logs while a test runs, from any thread.
#ifndef TESTS_DEVICE_CLOUD_LOG_CAPTURE_H_
#define TESTS_DEVICE_CLOUD_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "ekora/device_cloud/nubra_iot_export_log.h"

// Diverts the library's log messages into one list while an object lives, and lets a test search
// it. The handler is a plain function without a context argument, so the list and its mutex are
// function statics shared by all objects. Two captures must not overlap, since a new one clears
// the list and the first to end removes the handler. The constructor empties the list and sets the
// level before it installs the handler; the destructor removes the handler and then restores the
// earlier level.
class LogCapture {
  public:
    explicit LogCapture(LOG_LEVEL level = eLOG_DEBUG) : saved_(IOT_Log_Get_Level()) {
        clear();
        IOT_Log_Set_Level(level);
        IOT_Log_Set_MessageHandler(&LogCapture::handler);
    }
    ~LogCapture() {
        IOT_Log_Set_MessageHandler(nullptr);
        IOT_Log_Set_Level(saved_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // True when some captured line contains text.
    bool contains(const std::string &text) const {
        std::lock_guard<std::mutex> hold(mutex());
        for (const auto &l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // How many captured lines contain text.
    size_t count(const std::string &text) const {
        std::lock_guard<std::mutex> hold(mutex());
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise, so a line holding the text twice
        // counts once.
        for (const auto &l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string all() const {
        std::lock_guard<std::mutex> hold(mutex());
        std::string s;
        for (const auto &l : lines()) s += l;
        return s;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex());
        lines().clear();
    }

  private:
    static std::vector<std::string> &lines() {
        static std::vector<std::string> v;
        return v;
    }
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static bool handler(const char *line) {
        std::lock_guard<std::mutex> hold(mutex());
        lines().emplace_back(line);
        return true;
    }
    LOG_LEVEL saved_;
};

#endif  // TESTS_DEVICE_CLOUD_LOG_CAPTURE_H_
