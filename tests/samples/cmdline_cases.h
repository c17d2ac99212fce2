// The command-line check both demo programs' tests run on their own parser: what each line
// asks, where the usage goes, and that it names the program that printed it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_common.h"

struct CmdlineCase {
    std::vector<const char *> args;
    demo_cmdline want;
    bool keep_clock;
    const char *usage_on;  // "out", "err" or nullptr
};

// usage_head: how the usage's second line starts ("<program> <first options>").
template <class Opts>
void check_cmdlines(const char *program, demo_cmdline (*parse)(int, char **, Opts *), const char *usage_head,
                    const char *other_program, const std::vector<CmdlineCase> &cases) {
    for (const auto &c : cases) {
        std::vector<const char *> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        Opts o;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const demo_cmdline got = parse(int(argv.size() - 1), const_cast<char **>(argv.data()), &o);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(int(got), int(c.want)) << what;
        EXPECT_EQ(o.keep_clock, c.keep_clock) << what;
        const bool on_out = c.usage_on && std::string(c.usage_on) == "out";
        const bool on_err = c.usage_on && std::string(c.usage_on) == "err";
        EXPECT_EQ(out.find("usage:") != std::string::npos, on_out) << what;
        EXPECT_EQ(err.find("usage:") != std::string::npos, on_err) << what;
        if (!c.usage_on) continue;
        const std::string &usage = on_out ? out : err;
        EXPECT_NE(usage.find(std::string("usage:\n") + usage_head), std::string::npos) << usage;
        EXPECT_EQ(usage.find(other_program), std::string::npos) << usage;
        EXPECT_NE(usage.find("exit status: 0"), std::string::npos) << usage;
    }
}
