// Shared helpers of the P2P unit tests.
#ifndef P2P_TEST_SUPPORT_H_
#define P2P_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"

namespace p2p_test {

// Routes the P2P logger into memory for the lifetime of the object; install it
// before any engine thread starts.
class LogCapture {
  public:
    LogCapture() {
        auto sink = [this](const char *level) {
            return p2p::logger::Sink([this, level](const char *text) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(std::string(level) + text);
            });
        };
        p2p::logger::set(sink("D:"), sink("I:"), sink("T:"), sink("W:"), sink("E:"));
    }
    ~LogCapture() { p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines that equal the text exactly (level prefix included, e.g. "W:...").
    int count(const std::string &line) const {
        auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    bool contains(const std::string &piece) const {
        for (const auto &l : lines())
            if (l.find(piece) != std::string::npos) return true;
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/p2p_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace p2p_test

#endif  // P2P_TEST_SUPPORT_H_
