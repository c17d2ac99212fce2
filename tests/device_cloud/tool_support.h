// Helpers for tests that check our output with independent command-line tools.
#ifndef TESTS_DEVICE_CLOUD_TOOL_SUPPORT_H_
#define TESTS_DEVICE_CLOUD_TOOL_SUPPORT_H_

#include <string>
#include <vector>

#include "test_support.h"

namespace tool {

using ek_test::read_text;
using ek_test::run;
using ek_test::TempDir;
using ek_test::write_file;

// Lines of a command's output.
inline std::vector<std::string> run_lines(const std::string &cmd) {
    std::vector<std::string> lines;
    std::string out = run(cmd), line;
    // Empty lines are kept, and a final newline adds none: "a\n\nb\n" gives a, an empty line and
    // b.
    for (char c : out) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Works on the end of the text alone; leading blanks stay, and so does a trailing tab.
inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

inline std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> out;
    // Two digits make a byte, so a leftover digit is ignored: "abc" gives 0xab alone. std::stoi
    // throws on a pair such as "zz".
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high half goes first, so 0xAB is written as "ab".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace tool

#endif  // TESTS_DEVICE_CLOUD_TOOL_SUPPORT_H_
