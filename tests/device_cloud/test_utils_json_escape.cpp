// JSON string bodies: escaping any text for output, and reading escapes back.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "utils_json_escape.h"

namespace {

// Escapes into a fixed buffer and checks on the way that the returned count equals what
// utils_json_escaped_len predicts, so a call tests both functions. A negative result is turned
// into an empty string, because casting it to size_t would ask for a huge length.
std::string escaped(const std::string &in) {
    char out[256];
    int n = utils_json_escape(out, sizeof(out), in.c_str());
    EXPECT_GE(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), utils_json_escaped_len(in.c_str()));
    return std::string(out, n < 0 ? 0 : static_cast<size_t>(n));
}

TEST(JsonEscape, SpecialAndInvalidBytes) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    };
    // An invalid sequence is replaced byte by byte, not as a whole: the three bytes ED A0 80 give
    // three U+FFFD, and in E2 82 ( the two stray bytes give two while the bracket survives.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"a\\b", "a\\\\b"},
        {"/", "/"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"\x7f", "\x7f"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                 // three bytes
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // four bytes
        {"\xff", fffd},                                   // never a lead byte
        {"x\xC3", "x" + fffd},                            // cut sequence
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate half
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x82(", fffd + fffd + "("},
    };
    for (const Case &c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

TEST(JsonEscape, BoundedByTheOutput) {
    char out[8];
    // The fill lets out[5] show that a call told it has five bytes leaves the sixth alone.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(utils_json_escape(out, 5, "ab\"c"), -1);  // needs 5 + terminator
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[5], 'x');
    EXPECT_EQ(utils_json_escape(out, 6, "ab\"c"), 5);
    EXPECT_STREQ(out, "ab\\\"c");
    EXPECT_EQ(utils_json_escape(out, 0, "a"), -1);
    EXPECT_EQ(utils_json_escape(out, sizeof(out), nullptr), 0);
    EXPECT_STREQ(out, "");
}

TEST(JsonUnescape, EscapesBecomeTheirCharacters) {
    struct Case {
        std::string in;
        int rc;
        std::string want;  // the text after the call
    };
    // The pair d83d de00 is one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, four bytes in
    // UTF-8. Half a pair becomes U+FFFD, and a malformed escape must leave the text as it was.
    const Case cases[] = {
        {"a\\\"b\\\\c\\/d", 0, "a\"b\\c/d"},
        {"\\b\\f\\n\\r\\t", 0, "\b\f\n\r\t"},
        {"caf\\u00e9 \\u20AC", 0, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"\\ud83d\\ude00!", 0, "\xF0\x9F\x98\x80!"},
        {"\\ud83d alone", 0, "\xEF\xBF\xBD alone"},
        {"\\ude00", 0, "\xEF\xBF\xBD"},
        {"no escapes", 0, "no escapes"},
        {"bad \\q", -1, "bad \\q"},
        {"cut \\", -1, "cut \\"},
        {"short \\u12", -1, "short \\u12"},
        {"\\u12zz", -1, "\\u12zz"},
    };
    for (const Case &c : cases) {
        // Unescaping works in place, so each case needs a writable copy. The result is read
        // through c_str() because the text can shrink while the string's size stays.
        std::string buf = c.in;
        EXPECT_EQ(utils_json_unescape(&buf[0]), c.rc) << c.in;
        EXPECT_EQ(std::string(buf.c_str()), c.want) << c.in;
    }
    EXPECT_EQ(utils_json_unescape(nullptr), -1);
}

TEST(JsonEscape, RoundTripOfValidText) {
    const std::string texts[] = {"", "x", "quote \" back \\ slash / nl \n tab \t", "\x01\x02\x03",
                                 "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"};
    for (const std::string &t : texts) {
        std::string e = escaped(t);
        EXPECT_EQ(utils_json_unescape(&e[0]), 0);
        EXPECT_EQ(std::string(e.c_str()), t);
    }
}

}  // namespace
