// Log sinks and tags, and the rotating file logger in both of its modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/logger.h"
#include "core/utils.h"
#include "p2p_test_support.h"

using namespace p2p;
using p2p_test::exists;
using p2p_test::slurp;
using p2p_test::TempDir;

TEST(P2pLogger, SinksByLevel) {
    std::vector<std::string> got;
    auto sink = [&](const char *tag) {
        return logger::Sink([&got, tag](const char *t) { got.push_back(tag + std::string(t)); });
    };
    logger::set(sink("d"), sink("i"), sink("third"), sink("w"), sink("e"));
    logger::debug("%d", 1);
    logger::info("%s", "two");
    logger::warn("w%c", '3');
    logger::error("e%u", 4u);
    EXPECT_EQ(got, (std::vector<std::string>{"d1", "itwo", "ww3", "ee4"}));  // the third sink is never used

    got.clear();
    logger::set(nullptr, sink("i"), nullptr, nullptr, nullptr);
    logger::debug("gone");
    logger::warn("gone");
    logger::error("gone");
    logger::info("kept");
    EXPECT_EQ(got, std::vector<std::string>{"ikept"});

    got.clear();
    const std::string big(5000, 'z');
    logger::info("%s", big.c_str());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "i" + std::string(4094, 'z'));
    logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(P2pLogger, Tags) {
    EXPECT_FALSE(logger::canLog("net"));
    logger::enable("net");
    const std::string sameText = "net";
    EXPECT_TRUE(logger::canLog(sameText.c_str()));
    EXPECT_FALSE(logger::canLog("http"));
    logger::disable("net");
    EXPECT_FALSE(logger::canLog("net"));
    logger::disable("never-enabled");
}

namespace {

// Lines of one log file, each reduced to its text after the time stamp.
std::vector<std::string> linesOf(const std::string &path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    static const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]:(.*))");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
        out.push_back(m[1]);
    }
    return out;
}

}  // namespace

TEST(P2pFileLogger, LineShape) {
    TempDir dir;
    {
        FileLogger f(dir.path().c_str(), 1 << 20, 1, false);
        EXPECT_EQ(std::string(f.path()), dir.file("zelp.log"));
        f.log("[INF]", "hello world");
    }
    const std::string text = slurp(dir.file("zelp.log"));
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]:\[INF\]hello world\n)")))
        << text;
}

TEST(P2pFileLogger, RotationTable) {
    using V = std::vector<std::string>;
    // Every line has the same length: the bracketed time, a colon, tag "T" and "line<n>".
    const int L = static_cast<int>(std::string("[2024-01-01 00:00:00.000000]:Tline1\n").size());
    struct Case {
        const char *what;
        int maxSize, backups, lines;
        V log, b1, b2, b3;
    } cases[] = {
        {"no rotation below the limit", 1 << 20, 1, 3, {"Tline1", "Tline2", "Tline3"}, {}, {}, {}},
        {"size 0 rotates before every line", 0, 1, 3, {"Tline3"}, {"Tline2"}, {}, {}},
        {"three backups drop the oldest", 0, 3, 5, {"Tline5"}, {"Tline4"}, {"Tline3"}, {"Tline2"}},
        {"two lines per file", 2 * L, 2, 5, {"Tline5"}, {"Tline3", "Tline4"}, {"Tline1", "Tline2"}, {}},
        {"no backups still keeps one", 0, 0, 3, {"Tline3"}, {"Tline2"}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        {
            FileLogger f(dir.path().c_str(), c.maxSize, c.backups, false);
            for (int i = 1; i <= c.lines; ++i) f.log("T", ("line" + std::to_string(i)).c_str());
        }
        EXPECT_EQ(linesOf(dir.file("zelp.log")), c.log);
        EXPECT_EQ(linesOf(dir.file("zelp.log.1")), c.b1);
        EXPECT_EQ(linesOf(dir.file("zelp.log.2")), c.b2);
        EXPECT_EQ(linesOf(dir.file("zelp.log.3")), c.b3);
        EXPECT_FALSE(exists(dir.file("zelp.log.4")));
    }
}

TEST(P2pFileLogger, ExistingFileCountsTowardsTheLimit) {
    TempDir dir;
    {
        FileLogger f(dir.path().c_str(), 1 << 20, 1, false);
        f.log("T", "old");
    }
    {
        FileLogger f(dir.path().c_str(), 10, 1, false);  // the old line alone exceeds 10 bytes
        f.log("T", "new");
    }
    EXPECT_EQ(linesOf(dir.file("zelp.log")), std::vector<std::string>{"Tnew"});
    EXPECT_EQ(linesOf(dir.file("zelp.log.1")), std::vector<std::string>{"Told"});
}

// The logger creates no folder: lines for a folder that is not there are dropped, in both
// modes, and the folder stays absent (a rotation must not create it either).
TEST(P2pFileLogger, MissingDirectoryWritesNothing) {
    TempDir dir;
    const std::string gone = dir.file("gone");
    for (const bool useThread : {false, true}) {
        SCOPED_TRACE(useThread ? "drain thread" : "direct");
        {
            FileLogger f(gone.c_str(), 0, 1, useThread);  // size 0: every line would rotate
            EXPECT_EQ(std::string(f.path()), gone + "/zelp.log");
            for (int i = 0; i < 3; ++i) f.log("T", "lost");
        }
        EXPECT_FALSE(exists(gone));
        EXPECT_FALSE(exists(gone + "/zelp.log"));
        EXPECT_FALSE(exists(dir.file("zelp.log")));
    }
}

// Several writers on the drain thread's buffer: every line arrives once, in
// each writer's order, across the log and its backups.
TEST(P2pFileLogger, DrainThreadKeepsEveryLine) {
    TempDir dir;
    constexpr int kWriters = 4, kLines = 200;
    {
        FileLogger f(dir.path().c_str(), 4000, 50, true);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&f, w] {
                for (int i = 0; i < kLines; ++i) {
                    f.log("T", ("w" + std::to_string(w) + "-" + std::to_string(i)).c_str());
                    if (i % 50 == 0) time::sleepMs(60);  // let the drain thread rotate meanwhile
                }
            });
        }
        for (auto &t : writers) t.join();
    }
    std::vector<std::string> all;
    for (int n = 50; n >= 1; --n) {
        const auto part = linesOf(dir.file("zelp.log." + std::to_string(n)));
        all.insert(all.end(), part.begin(), part.end());
    }
    const auto last = linesOf(dir.file("zelp.log"));
    all.insert(all.end(), last.begin(), last.end());
    EXPECT_TRUE(exists(dir.file("zelp.log.1")));  // it did rotate
    ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kLines));
    std::vector<int> next(kWriters, 0);
    for (const auto &line : all) {
        int w = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "Tw%d-%d", &w, &i), 2) << line;
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kWriters);
        EXPECT_EQ(i, next[w]++) << line;
    }
}

// The log names peers and addresses: only its owner reads it, whatever the umask, rotated
// files included.
TEST(P2pFileLogger, FilesAreTheOwnersAlone) {
    TempDir dir;
    const mode_t old = umask(0);
    {
        FileLogger f(dir.path().c_str(), 64, 1, false);
        for (int i = 0; i < 4; ++i) f.log("[INF]", "a line long enough to rotate the file");
    }
    umask(old);
    for (const char *name : {"zelp.log", "zelp.log.1"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// Lines a peer can cause: one a period, the next one through tells how many were dropped.
TEST(P2pLogger, LimitedLinesCountWhatTheyDropped) {
    logger::Limited lim(1000);
    EXPECT_EQ(lim.admit(5000), 0);
    for (uint64_t t = 5001; t < 5999; t += 100) EXPECT_EQ(lim.admit(t), -1);
    EXPECT_EQ(lim.admit(6000), 10);
    EXPECT_EQ(lim.admit(6500), -1);
    EXPECT_EQ(lim.admit(9000), 1);

    p2p_test::LogCapture log;
    for (int i = 0; i < 1000; ++i) P2P_LOG_LIMITED(warn, "flood %d", i);
    const auto lines = log.lines();
    EXPECT_LE(lines.size(), 2u);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "W:flood 0");
}
