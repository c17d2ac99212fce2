/*
 * Holds the cipher functions to an outside reference, the openssl command line, and to each other.
 * The fixed byte pattern is enciphered in one call or in pieces; opensslCtr then rebuilds key and
 * counter from the same info and token and must recover the plain bytes. Because the cipher is AES
 * in counter mode, one operation both enciphers and deciphers, which the round trips rely on. The
 * text conversion adds a byte swap and Base64 on top and is checked against the one-call cipher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cipher.h"
#include "core/utils.h"
#include "test_support.h"

namespace {

// What openssl makes of the bytes with the key and counter taken from the hex HMAC-MD5.
std::string opensslCtr(const std::string &data, const std::string &info, const std::string &token) {
    ek_test::TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    EXPECT_TRUE(ek_test::write_file(in, data));
    const std::string digest = p2p::crypt::hmac(info, token);
    // The digest is used as text: its first 16 hex characters are themselves the key bytes, the
    // next 16 the counter block. Openssl wants hex, so each character is written out again as two
    // digits, 'a' becoming 61.
    const std::string key = ek_test::to_hex(digest.data(), 16);
    const std::string iv = ek_test::to_hex(digest.data() + 16, 16);
    int status = -1;
    ek_test::run("openssl enc -d -aes-128-ctr -K " + key + " -iv " + iv + " -in " + in + " -out " + out,
                 &status);
    EXPECT_EQ(status, 0);
    return ek_test::read_text(out);
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // 131 is odd, so all 256 byte values appear before the pattern repeats; it starts 7, 138, 13.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

TEST(Cipher, OneCallMatchesOpensslAndRoundTrips) {
    // The lengths sit around the 16-byte AES block: less than one, exactly one, one byte over, and
    // 256 blocks plus 3 bytes.
    struct Case {
        size_t len;
        const char *info, *token;
    } cases[] = {{1, "peer-a", "tok"},
                 {16, "peer-a", "tok"},
                 {17, "192.168.1.5:4000", "1700000000123"},
                 {4099, "peer-b", "a-longer-viewer-token-value"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        const std::string plain = pattern(c.len);
        std::string enc(plain.size(), '\0');
        ASSERT_EQ(utils_data_cipher_ot(plain.data(), plain.size(), &enc[0], c.info, c.token), 0);
        // The inputs are fixed, so this gives the same result on every run. A new one-byte case
        // would have a 1 in 256 chance of a zero keystream byte, which leaves the text unchanged.
        EXPECT_NE(enc, plain);
        EXPECT_EQ(opensslCtr(enc, c.info, c.token), plain);
        std::string back = enc;  // in place
        ASSERT_EQ(utils_data_cipher_ot(back.data(), back.size(), &back[0], c.info, c.token), 0);
        EXPECT_EQ(back, plain);
        std::string other(plain.size(), '\0');
        ASSERT_EQ(utils_data_cipher_ot(plain.data(), plain.size(), &other[0], c.info, "other-token"), 0);
        EXPECT_NE(other, enc);
    }
}

TEST(Cipher, BadArgumentsAreRefused) {
    char buf[8] = {};
    EXPECT_EQ(utils_data_cipher_ot(nullptr, 1, buf, "i", "t"), -1);
    EXPECT_EQ(utils_data_cipher_ot(buf, 1, nullptr, "i", "t"), -1);
    EXPECT_EQ(utils_data_cipher_ot(buf, 1, buf, nullptr, "t"), -1);
    EXPECT_EQ(utils_data_cipher_ot(buf, 1, buf, "i", nullptr), -1);
    EXPECT_EQ(utils_stream_cipher_init(nullptr, "t"), nullptr);
    EXPECT_EQ(utils_stream_cipher_start(nullptr, reinterpret_cast<uint8_t *>(buf),
                                        reinterpret_cast<uint8_t *>(buf)),
              -1);
    // A real context, so that the two refusals below can only come from the zero length and the
    // null input.
    utils_stream_cipher_t *ctx = utils_stream_cipher_init("i", "t");
    ASSERT_NE(ctx, nullptr);
    uint8_t b[4] = {};
    EXPECT_EQ(utils_stream_cipher_update(ctx, 0, b, b), -1);
    EXPECT_EQ(utils_stream_cipher_update(ctx, 4, nullptr, b), -1);
    utils_stream_cipher_stop(ctx);
    utils_stream_cipher_stop(nullptr);  // only prints
}

TEST(Cipher, StreamPiecesEqualOneCallAndOpenssl) {
    const std::string plain = pattern(28);
    std::string whole(plain.size(), '\0');
    ASSERT_EQ(utils_data_cipher_ot(plain.data(), plain.size(), &whole[0], "cam-1", "viewer"), 0);
    utils_stream_cipher_t *ctx = utils_stream_cipher_init("cam-1", "viewer");
    ASSERT_NE(ctx, nullptr);
    std::string pieces(plain.size(), '\0');
    size_t at = 0;
    // The pieces end at bytes 5, 21 and 28, none on a block boundary. The second takes the 11
    // keystream bytes left of block one and 5 of block two, so the context must carry its position
    // between calls.
    for (size_t n : {5, 16, 7}) {
        ASSERT_EQ(utils_stream_cipher_update(ctx, n, reinterpret_cast<const uint8_t *>(plain.data()) + at,
                                             reinterpret_cast<uint8_t *>(&pieces[0]) + at),
                  0);
        at += n;
    }
    utils_stream_cipher_stop(ctx);
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(opensslCtr(pieces, "cam-1", "viewer"), plain);
}

TEST(Cipher, TextConversion) {
    const std::string forty(40, 'x');
    char text[61] = {};
    std::copy(forty.begin(), forty.end(), text);
    ASSERT_EQ(utils_text_cipher_conv(text, "pid", "device", 1), 0);
    // 40 bytes make 14 Base64 groups, the last one padded, hence 56 characters.
    EXPECT_EQ(std::string(text).size(), 56u);
    ASSERT_EQ(utils_text_cipher_conv(text, "pid", "device", 0), 0);
    EXPECT_EQ(std::string(text), forty);

    // Three bytes: the first two swapped after enciphering, the third left, then Base64.
    char three[61] = "abc";
    std::string enc(3, '\0');
    ASSERT_EQ(utils_data_cipher_ot("abc", 3, &enc[0], "pid", "device"), 0);
    std::swap(enc[0], enc[1]);
    ASSERT_EQ(utils_text_cipher_conv(three, "pid", "device", 1), 0);
    EXPECT_EQ(std::string(three), p2p::base64::encode(enc));

    // 40 bytes is the longest plain text taken, so 41 fails; the others are empty text, overlong
    // or invalid Base64, and an unknown mode.
    struct Bad {
        std::string text;
        int mode;
    } bad[] = {{std::string(41, 'y'), 1}, {"", 1},     {"", 0},
               {std::string(61, 'A'), 0}, {"!!!!", 0}, {"abc", 2}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text + " mode " + std::to_string(b.mode));
        std::vector<char> buf(b.text.begin(), b.text.end());
        // Room for the terminator and at least 61 bytes, as the conversion writes its result over
        // its input.
        buf.resize(std::max<size_t>(buf.size() + 1, 61), '\0');
        EXPECT_EQ(utils_text_cipher_conv(buf.data(), "pid", "device", b.mode), -1);
        // A refused call must leave the caller's text as it was.
        EXPECT_EQ(std::string(buf.data()), b.text);
    }
    EXPECT_EQ(utils_text_cipher_conv(nullptr, "pid", "device", 1), -1);
}

}  // namespace
