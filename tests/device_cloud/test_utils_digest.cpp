// Digests, HMACs and AES-CBC against published vectors and the openssl command line.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "nubra_iot_export_error.h"
#include "tool_support.h"
#include "utils_aes.h"
#include "utils_hmac.h"
#include "utils_md5.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Never null, also for an empty message (a null message is refused).
const unsigned char *ptr(const Bytes &b) {
    // data() of an empty vector may be null, so an empty string literal supplies a valid address
    // to go with the zero length.
    return b.empty() ? reinterpret_cast<const unsigned char *>("") : b.data();
}
std::string text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}
Bytes repeat(unsigned char c, size_t n) {
    return Bytes(n, c);
}
Bytes bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// One key and message with the digests expected for them. A nullptr digest means that the
// algorithm is not checked for this pair, because the published MD5 and SHA cases often use keys
// of different lengths.
struct HmacVector {
    const char *name;
    Bytes key;
    Bytes msg;
    const char *md5;     // RFC 2202 section 2, or nullptr
    const char *sha1;    // RFC 2202 section 3, or nullptr
    const char *sha256;  // RFC 4231, or nullptr
};

// The RFC cases whose keys fit a block (the longer ones are refused by design).
std::vector<HmacVector> hmac_vectors() {
    return {
        {"rfc2202-1", repeat(0x0b, 16), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d", nullptr,
         nullptr},
        {"rfc2202-sha1-1", repeat(0x0b, 20), bytes("Hi There"), nullptr,
         "b617318655057264e28bc0b6fb378c8ef146be00",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"jefe", bytes("Jefe"), bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc2202-md5-3", repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6", nullptr,
         nullptr},
        {"rfc2202-sha1-3", repeat(0xaa, 20), repeat(0xdd, 50), nullptr,
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"rfc-4", tool::from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"rfc2202-md5-5", repeat(0x0c, 16), bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c",
         nullptr, nullptr},
        {"rfc2202-sha1-5", repeat(0x0c, 20), bytes("Test With Truncation"), nullptr,
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04", nullptr},
    };
}

std::string hmac_md5(const Bytes &key, const Bytes &msg) {
    // 32 hex digits and a terminator. The zero fill makes a call that writes nothing return an
    // empty string, which fails the comparison instead of reading indeterminate bytes.
    char out[33] = {0};
    utils_hmac_md5(reinterpret_cast<const char *>(ptr(msg)), static_cast<int>(msg.size()), out,
                   reinterpret_cast<const char *>(key.data()), static_cast<int>(key.size()));
    return out;
}
std::string hmac_sha1(const Bytes &key, const Bytes &msg) {
    // SHA-1 has 20 bytes, so its text form takes 40 digits and a terminator.
    char out[41] = {0};
    utils_hmac_sha1(reinterpret_cast<const char *>(ptr(msg)), static_cast<int>(msg.size()), out,
                    reinterpret_cast<const char *>(key.data()), static_cast<int>(key.size()));
    return out;
}
std::string hmac_sha256(const Bytes &key, const Bytes &msg) {
    // This call delivers 32 raw bytes rather than text, so they are turned into hex here to
    // compare like the other two digests.
    unsigned char out[32] = {0};
    utils_hmac_sha256(ptr(msg), static_cast<uint32_t>(msg.size()), out, key.data(),
                      static_cast<uint32_t>(key.size()));
    return tool::to_hex(out, sizeof(out));
}

TEST(Hmac, PublishedVectors) {
    for (const HmacVector &v : hmac_vectors()) {
        if (v.md5) {
            EXPECT_EQ(hmac_md5(v.key, v.msg), v.md5) << v.name;
        }
        if (v.sha1) {
            EXPECT_EQ(hmac_sha1(v.key, v.msg), v.sha1) << v.name;
        }
        if (v.sha256) {
            EXPECT_EQ(hmac_sha256(v.key, v.msg), v.sha256) << v.name;
        }
    }
}

// Random messages and keys of every interesting length up to a full block, against openssl.
TEST(Hmac, MatchesOpensslUpToAFullBlockKey) {
    tool::TempDir dir;
    std::mt19937 rng(42);
    const std::string msg_file = dir.file("msg");
    // A block is 64 bytes, so 63 and 64 test the last key lengths accepted. Among the messages, 55
    // is the longest tail that still shares its block with the hash's marker byte and 8-byte
    // length; 64 and 65 sit on and just past a block edge.
    for (size_t key_len : {1, 20, 32, 63, 64}) {
        for (size_t msg_len : {0, 1, 55, 64, 65, 300}) {
            Bytes key(key_len), msg(msg_len);
            for (auto &b : key) b = static_cast<unsigned char>(rng());
            for (auto &b : msg) b = static_cast<unsigned char>(rng());
            ASSERT_TRUE(tool::write_file(msg_file, msg.data(), msg.size()));
            const std::string hexkey = tool::to_hex(key.data(), key.size());
            // The key goes over as hex because random bytes could not survive a command line. With
            // -r openssl prints the digest first, then a space and the file name, so the text
            // before the first space is the digest.
            auto openssl = [&](const char *md) {
                std::string out = tool::run(std::string("openssl dgst -") + md +
                                            " -mac HMAC -macopt hexkey:" + hexkey + " -r " + msg_file);
                return out.substr(0, out.find(' '));
            };
            EXPECT_EQ(hmac_md5(key, msg), openssl("md5")) << key_len << "/" << msg_len;
            EXPECT_EQ(hmac_sha1(key, msg), openssl("sha1")) << key_len << "/" << msg_len;
            EXPECT_EQ(hmac_sha256(key, msg), openssl("sha256")) << key_len << "/" << msg_len;
        }
    }
}

TEST(Hmac, Sha1HexGivesTheRawBytesOfTheTextForm) {
    const char msg[] = "GET\n/path\n";
    const char key[] = "secret";
    char raw[20];
    // The message is 10 bytes long, counting both line feeds, and the key is 6. The return value
    // is the number of raw bytes written, 20, and raw gets no terminator.
    EXPECT_EQ(utils_hmac_sha1_hex(msg, 10, raw, key, 6), 20);
    char hex[41] = {0};
    utils_hmac_sha1(msg, 10, hex, key, 6);
    EXPECT_EQ(tool::to_hex(reinterpret_cast<unsigned char *>(raw), 20), hex);
}

TEST(Hmac, KeyOverABlockOrNullArgumentWritesNothing) {
    LogCapture log;
    // One byte over the 64-byte block, the smallest key length that must be refused.
    const Bytes key65 = repeat('k', 65);
    char out[41];
    // The marker fill shows whether a refused call touched the output. The same buffer serves
    // several calls, since none of them may change it.
    memset(out, '#', sizeof(out));
    utils_hmac_sha1("m", 1, out, reinterpret_cast<const char *>(key65.data()), 65);
    utils_hmac_md5("m", 1, out, reinterpret_cast<const char *>(key65.data()), 65);
    // The raw variant reports the refusal through its return value, 0 instead of 20; the text
    // variants are judged by the untouched buffer and the log.
    EXPECT_EQ(utils_hmac_sha1_hex("m", 1, out, reinterpret_cast<const char *>(key65.data()), 65), 0);
    unsigned char raw[32];
    memset(raw, '#', sizeof(raw));
    utils_hmac_sha256(reinterpret_cast<const uint8_t *>("m"), 1, raw, key65.data(), 65);
    for (char c : out) EXPECT_EQ(c, '#');
    for (unsigned char c : raw) EXPECT_EQ(c, '#');
    EXPECT_TRUE(log.contains("key_len > size(64) of array")) << log.all();

    // Emptied so that the null-argument message must come from the calls below.
    log.clear();
    utils_hmac_sha1(nullptr, 1, out, "k", 1);
    EXPECT_EQ(utils_hmac_sha1_hex("m", 1, nullptr, "k", 1), 0);
    EXPECT_TRUE(log.contains("parameter is Null,failed!"));
    for (char c : out) EXPECT_EQ(c, '#');
}

TEST(Md5, Rfc1321SuiteOneShotAndIncremental) {
    const std::pair<const char *, const char *> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // One context serves the whole suite, so each text also checks that a reset leaves nothing
    // behind from the one before.
    void *ctx = utils_md5_create();
    ASSERT_NE(ctx, nullptr);
    for (const auto &c : suite) {
        unsigned char one[33];
        // Filled with a non-zero byte so that the string comparison passes only if the call writes
        // its own terminator at index 32.
        memset(one, '#', sizeof(one));
        utils_md5_str(reinterpret_cast<const unsigned char *>(c.first),
                      static_cast<unsigned>(strlen(c.first)), one);
        EXPECT_STREQ(reinterpret_cast<char *>(one), c.second);

        utils_md5_update(ctx, reinterpret_cast<const unsigned char *>("junk"), 4);
        utils_md5_reset(ctx);  // drops what was fed
        const size_t n = strlen(c.first);
        // Feeding 7 bytes at a time makes pieces straddle the 64-byte block edge. The 80-character
        // text goes in as eleven pieces of 7 and a last one of 3; the empty text makes no update
        // call at all.
        for (size_t i = 0; i < n; i += 7)
            utils_md5_update(ctx, reinterpret_cast<const unsigned char *>(c.first) + i,
                             static_cast<unsigned>(n - i < 7 ? n - i : 7));
        char inc[33];
        utils_md5_finish_str(ctx, inc);
        EXPECT_STREQ(inc, c.second);
        // The context has been finished, so it is reset before the next text uses it.
        utils_md5_reset(ctx);
    }
    utils_md5_delete(ctx);

    LogCapture log;
    utils_md5_reset(nullptr);
    EXPECT_TRUE(log.contains("invalid md5 pointer"));
}

// NIST SP 800-38A F.2.1 / F.2.2 (CBC-AES128).
const char kSpKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
// Key, IV and data stay in hex because the openssl command line takes that form; from_hex makes
// the bytes for the library calls.
const char kSpIv[] = "000102030405060708090a0b0c0d0e0f";
const char kSpPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kSpCipher[] =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

TEST(AesCbc, Sp800_38AVectorsAndTheWholeZeroBlockOfPadding) {
    const Bytes key = tool::from_hex(kSpKey), plain = tool::from_hex(kSpPlain);
    Bytes iv = tool::from_hex(kSpIv);
    // 64 bytes of data plus the extra padding block make 80. The 0xEE fill differs from the zero
    // padding, so bytes left unwritten do not pass for it.
    Bytes out(80, 0xEE);
    // Data and buffer lengths are in bytes, but the key length is in bits.
    ASSERT_EQ(utils_aes_cbc(plain.data(), 64, out.data(), 80, UTILS_AES_ENCRYPT, key.data(), 128, iv.data()),
              0);
    EXPECT_EQ(tool::to_hex(out.data(), 64), kSpCipher);
    // A length already a multiple of 16 gains a whole block of zeros: its cipher
    // block is the encryption of the last cipher block, as openssl computes it.
    tool::TempDir dir;
    Bytes padded = plain;
    // Growing from 64 to 80 with zeros builds the same input that the helper is expected to
    // encipher.
    padded.resize(80, 0);
    ASSERT_TRUE(tool::write_file(dir.file("p"), padded.data(), padded.size()));
    // The input is already padded, so -nopad stops openssl from adding a padding block of its own.
    tool::run(std::string("openssl enc -aes-128-cbc -nopad -K ") + kSpKey + " -iv " + kSpIv + " -in " +
              dir.file("p") + " -out " + dir.file("c"));
    EXPECT_EQ(tool::to_hex(out.data(), 80), tool::to_hex(bytes(tool::read_text(dir.file("c"))).data(), 80));
    // After the call iv holds the last cipher block, here bytes 64 to 79, so a long message could
    // be continued in a further call.
    EXPECT_EQ(tool::to_hex(iv.data(), 16), tool::to_hex(out.data() + 64, 16))
        << "the IV carries the chaining";

    // The encryption overwrote iv, and decrypting the first block needs the original value again.
    iv = tool::from_hex(kSpIv);
    const Bytes cipher = tool::from_hex(kSpCipher);
    // Decryption needs no spare block: room equal to the data length is enough.
    Bytes back(64);
    ASSERT_EQ(
        utils_aes_cbc(cipher.data(), 64, back.data(), 64, UTILS_AES_DECRYPT, key.data(), 128, iv.data()), 0);
    EXPECT_EQ(tool::to_hex(back.data(), 64), kSpPlain);
}

// Odd lengths against openssl: openssl's output of the zero-padded data, both ways.
TEST(AesCbc, MatchesOpensslForEveryPaddingLength) {
    tool::TempDir dir;
    std::mt19937 rng(5);
    Bytes key(16), iv0(16);
    for (auto &b : key) b = static_cast<unsigned char>(rng());
    for (auto &b : iv0) b = static_cast<unsigned char>(rng());
    const std::string hk = tool::to_hex(key.data(), 16), hiv = tool::to_hex(iv0.data(), 16);
    for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 31u, 100u}) {
        Bytes data(len);
        // The bytes run from 1 to 255, so any zero at the end of the padded data comes from the
        // padding and not from the message.
        for (auto &b : data) b = static_cast<unsigned char>(rng() % 255 + 1);
        // Padding is always added, between 1 and 16 bytes: 0 becomes 16, 15 becomes 16, 16 becomes
        // 32 and 100 becomes 112.
        const uint32_t padded = len + (16 - len % 16);
        // The helper asks for len + 16 bytes even where it fills fewer. For 100 bytes that is 116,
        // of which 112 are compared.
        Bytes out(len + 16, 0xEE);
        // A copy, because each call changes the IV it is given and iv0 must stay equal to the hex
        // text passed to openssl.
        Bytes iv = iv0;
        ASSERT_EQ(utils_aes_cbc(ptr(data), len, out.data(), len + 16, UTILS_AES_ENCRYPT, key.data(), 128,
                                iv.data()),
                  0);

        Bytes zp = data;
        zp.resize(padded, 0);
        ASSERT_TRUE(tool::write_file(dir.file("p"), zp.data(), zp.size()));
        tool::run("openssl enc -aes-128-cbc -nopad -K " + hk + " -iv " + hiv + " -in " + dir.file("p") +
                  " -out " + dir.file("c"));
        const std::string want = tool::read_text(dir.file("c"));
        // Stops here if openssl produced nothing or a wrong size; the next line reads padded bytes
        // from this text and would otherwise run past its end.
        ASSERT_EQ(want.size(), padded) << len;
        EXPECT_EQ(tool::to_hex(out.data(), padded), tool::to_hex(bytes(want).data(), padded)) << len;

        // openssl decrypts what we enciphered back to the zero-padded data
        ASSERT_TRUE(tool::write_file(dir.file("c2"), out.data(), padded));
        tool::run("openssl enc -d -aes-128-cbc -nopad -K " + hk + " -iv " + hiv + " -in " + dir.file("c2") +
                  " -out " + dir.file("p2"));
        EXPECT_EQ(tool::read_text(dir.file("p2")), text(zp)) << len;

        // and so do we
        Bytes plain(padded);
        iv = iv0;
        ASSERT_EQ(utils_aes_cbc(out.data(), padded, plain.data(), padded, UTILS_AES_DECRYPT, key.data(), 128,
                                iv.data()),
                  0);
        // The zeros are still there after decryption. Nothing in the result tells the original
        // length, so a caller has to carry it separately.
        EXPECT_EQ(plain, zp) << len;
    }
}

TEST(AesCbc, RoomAndLengthErrors) {
    LogCapture log;
    const Bytes key = tool::from_hex(kSpKey);
    Bytes iv = tool::from_hex(kSpIv);
    Bytes data(17, 'x'), out(40, 0xEE);
    // 17 bytes become 32, yet the helper asks for data length + 16 = 33.
    EXPECT_EQ(utils_aes_cbc(data.data(), 17, out.data(), 32, UTILS_AES_ENCRYPT, key.data(), 128, iv.data()),
              NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("Output buffer should not less than datalen+UTILS_AES_BLOCK_LEN for padding"));
    // The room check comes before any output is written.
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(utils_aes_cbc(data.data(), 17, out.data(), 33, UTILS_AES_ENCRYPT, key.data(), 128, iv.data()),
              0);

    log.clear();
    iv = tool::from_hex(kSpIv);
    // Cipher text must be a multiple of 16 bytes. 17 fails that rule while the room is sufficient,
    // so the error comes from the cipher step.
    EXPECT_EQ(utils_aes_cbc(out.data(), 17, data.data(), 17, UTILS_AES_DECRYPT, key.data(), 128, iv.data()),
              NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("encryt err,ret:")) << log.all();
    // A decryption into a buffer shorter than the data is refused before the cipher runs.
    EXPECT_EQ(utils_aes_cbc(out.data(), 32, data.data(), 17, UTILS_AES_DECRYPT, key.data(), 128, iv.data()),
              NUBRA_ERR_FAILURE);

    log.clear();
    // 100 bits is not an AES key size. The room, 40 bytes for 16 + 16 needed, is ample, so the key
    // is the sole reason to fail.
    EXPECT_EQ(utils_aes_cbc(data.data(), 16, out.data(), 40, UTILS_AES_ENCRYPT, key.data(), 100, iv.data()),
              NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("Set encry key err,ret:"));
    // Decryption sets its key through a separate step with its own message, so both directions are
    // tried with the bad size.
    EXPECT_EQ(utils_aes_cbc(out.data(), 16, data.data(), 17, UTILS_AES_DECRYPT, key.data(), 100, iv.data()),
              NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("Set dencry key err,ret:"));
}

}  // namespace
