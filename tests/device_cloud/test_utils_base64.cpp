/*
 * Checks a base64 encoder and decoder that return 0 or an error and report a length through olen.
 * Random data is compared in both directions with the coreutils base64 command, using files in a
 * temporary directory. Fixed cases then pin exact texts, refused input and the room reported for a
 * short buffer. The two helpers size their own buffers generously, so the tests of refusals and
 * short buffers call the library directly.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nubra_iot_export_error.h"
#include "tool_support.h"
#include "utils_base64.h"

namespace {

std::string encode(const std::vector<unsigned char> &in) {
    // Base64 needs 4 characters for each started group of 3 bytes, plus a terminator. One byte
    // needs 5 and gets 1 + 8 = 9; the spare 8 covers the rounding and keeps the buffer non-empty
    // for empty input.
    std::vector<unsigned char> out(in.size() * 4 / 3 + 8);
    size_t olen = 0;
    EXPECT_EQ(nubra_iot_utils_base64encode(out.data(), out.size(), &olen, in.data(), in.size()), 0);
    return std::string(reinterpret_cast<char *>(out.data()), olen);
}

int decode(const std::string &text, std::vector<unsigned char> *out) {
    out->assign(text.size() + 4, 0);
    size_t olen = 0;
    int rc = nubra_iot_utils_base64decode(out->data(), out->size(), &olen,
                                          reinterpret_cast<const unsigned char *>(text.data()), text.size());
    // Cut to the decoded length on success; after a failure the vector keeps its zero-filled
    // working size, so callers must check rc first.
    if (rc == 0) out->resize(olen);
    return rc;
}

// Every length from 0 to 70 and a few larger ones, against coreutils base64 both ways.
TEST(Base64, MatchesCoreutilsBothWays) {
    tool::TempDir dir;
    std::mt19937 rng(7);
    // 57 bytes give 76 characters, exactly one coreutils line, and 58 start a second line, so both
    // sides of the wrap are decoded.
    for (size_t len : {0, 1, 2, 3, 4, 5, 31, 32, 33, 57, 58, 70, 1000, 4099}) {
        std::vector<unsigned char> data(len);
        for (auto &b : data) b = static_cast<unsigned char>(rng());
        const std::string bin = dir.file("data.bin");
        ASSERT_TRUE(tool::write_file(bin, data.data(), data.size()));

        const std::string ours = encode(data);
        EXPECT_EQ(ours, tool::trim(tool::run("base64 -w0 " + bin))) << len;

        // coreutils wraps at 76 columns; our decoder takes its line breaks.
        std::vector<unsigned char> back;
        ASSERT_EQ(decode(tool::run("base64 " + bin), &back), 0) << len;
        EXPECT_EQ(back, data) << len;

        const std::string txt = dir.file("data.b64");
        ASSERT_TRUE(tool::write_file(txt, ours));
        int status = -1;
        const std::string decoded = tool::run("base64 -d " + txt, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(std::vector<unsigned char>(decoded.begin(), decoded.end()), data) << len;
    }
}

TEST(Base64, EncodeReportsNeededRoomAndWritesNothingWhenShort) {
    const unsigned char src[] = "abcd";  // 4 bytes -> 8 characters + terminator
    unsigned char dst[9];
    memset(dst, 0x5A, sizeof(dst));
    size_t olen = 0;
    // One byte short: 8 characters would fit but not the terminator, so olen reports 9. After
    // success olen is 8, without the terminator.
    EXPECT_EQ(nubra_iot_utils_base64encode(dst, 8, &olen, src, 4), NUBRA_ERR_FAILURE);
    EXPECT_EQ(olen, 9u);
    for (unsigned char c : dst) EXPECT_EQ(c, 0x5A);
    EXPECT_EQ(nubra_iot_utils_base64encode(nullptr, 0, &olen, src, 4), NUBRA_ERR_FAILURE);
    EXPECT_EQ(olen, 9u);
    EXPECT_EQ(nubra_iot_utils_base64encode(dst, 9, &olen, src, 4), 0);
    EXPECT_EQ(olen, 8u);
    EXPECT_STREQ(reinterpret_cast<char *>(dst), "YWJjZA==");
    EXPECT_EQ(nubra_iot_utils_base64encode(dst, 9, &olen, src, 0), 0);
    EXPECT_EQ(olen, 0u);
}

TEST(Base64, DecodeValidatesText) {
    struct Case {
        const char *text;
        int rc;
        const char *plain;  // expected bytes when rc is 0
    };
    const Case cases[] = {
        {"YWJj", 0, "abc"},
        {"YWJjZA==", 0, "abcd"},
        {"YWJjZGU=", 0, "abcde"},
        {"YWJj\nZGVm", 0, "abcdef"},
        {"YWJj\r\nZGVm\r\n", 0, "abcdef"},
        {"YWJj  \nZGVm  ", 0, "abcdef"},  // spaces before a line break or the end
        {"", 0, ""},
        {"  \n", 0, ""},
        {"YW Jj", NUBRA_ERR_FAILURE, nullptr},     // space inside a line
        {"YQ===", NUBRA_ERR_FAILURE, nullptr},     // third '='
        {"YQ==YWJj", NUBRA_ERR_FAILURE, nullptr},  // data after padding
        {"YW*j", NUBRA_ERR_FAILURE, nullptr},
        {"YWJj\rZGVm", NUBRA_ERR_FAILURE, nullptr},  // lone CR
        {"YWJ\xc3\xa9", NUBRA_ERR_FAILURE, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> out;
        // A value that no case decodes to, so a rejected text can be shown to leave olen alone.
        size_t olen = 12345;
        std::vector<unsigned char> buf(64);
        int rc = nubra_iot_utils_base64decode(
            buf.data(), buf.size(), &olen, reinterpret_cast<const unsigned char *>(c.text), strlen(c.text));
        EXPECT_EQ(rc, c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), olen), c.plain) << c.text;
        } else {
            EXPECT_EQ(olen, 12345u) << "a bad text leaves olen: " << c.text;
        }
    }
}

TEST(Base64, DecodeIntoShortBufferReportsRoom) {
    const unsigned char text[] = "YWJjZA==";
    unsigned char dst[3] = {1, 2, 3};
    size_t olen = 0;
    // Eight characters less two padding signs hold 8 / 4 * 3 - 2 = 4 bytes, one more than dst has.
    // Unlike the encoder, the reported room includes no terminator.
    EXPECT_EQ(nubra_iot_utils_base64decode(dst, sizeof(dst), &olen, text, 8), NUBRA_ERR_FAILURE);
    EXPECT_EQ(olen, 4u);
    EXPECT_EQ(dst[0], 1);
    // A null buffer of size 0 works as a size query: the call fails but still reports the 4 bytes
    // needed.
    EXPECT_EQ(nubra_iot_utils_base64decode(nullptr, 0, &olen, text, 8), NUBRA_ERR_FAILURE);
    EXPECT_EQ(olen, 4u);
}

}  // namespace
