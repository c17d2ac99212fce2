// Digests, codings and the stored device key against published vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hx_crypto.h"
#include "hxvoip_hal.h"
#include "vc_support.h"

namespace {

using ek_test::to_hex;

// Runs the digest, MAC, base64, RC4 and device key functions on fixed inputs and compares the
// results with texts written into the cases, turning digests, MACs and key streams into hex first.
// The fixture installs an OS table before a test body starts, and the buffers that the codec and
// key functions hand back are released through HXVOIP_HAL_Free. The HMAC key check calls hx_sha256
// to build its own expectation, so it leans on the digest test passing.
std::vector<uint8_t> bytes(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

class VcCrypto : public ::testing::Test {
  protected:
    void SetUp() override {
        os_ = vctest::test_os();
        hxvoip_hal_init(&os_);
    }
    // A member, because hxvoip_hal_init gets its address and the table has to live as long as the
    // test body.
    hxvoip_os_impl_t os_;
};

// FIPS 180-4 examples (and the empty message).
TEST_F(VcCrypto, Sha256MatchesFips180Examples) {
    struct Case {
        std::string msg;
        const char *digest;
    };
    // The lengths reach different padding paths. 56 bytes plus the 0x80 byte and the 8-byte length
    // make 65, which spills into a second block; 112 leaves 48 in the last block, where the
    // padding still fits; 1000000 is exactly 15625 blocks of 64, so the padding gets a block to
    // itself.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        hx_sha256(reinterpret_cast<const uint8_t *>(c.msg.data()), c.msg.size(), out);
        EXPECT_EQ(to_hex(out, 32), c.digest) << c.msg.size() << " bytes in one piece";
        // The same message fed in uneven pieces that straddle block boundaries.
        hx_sha256_ctx ctx;
        hx_sha256_init(&ctx);
        size_t step = 1;
        // The offset moves by the old step before the step changes. Pieces of 1, 14, 27 and 40
        // bytes start at offsets 0, 1, 15 and 42, so the fourth crosses the boundary at 64. After
        // the first piece the step stays between 13 and 109. An empty message skips the loop and
        // goes straight from init to finish.
        for (size_t i = 0; i < c.msg.size(); i += step, step = step % 97 + 13) {
            size_t n = std::min(step, c.msg.size() - i);
            hx_sha256_update(&ctx, reinterpret_cast<const uint8_t *>(c.msg.data()) + i, n);
        }
        hx_sha256_finish(&ctx, out);
        EXPECT_EQ(to_hex(out, 32), c.digest) << c.msg.size() << " bytes in pieces";
    }
}

// RFC 4231 test cases 1-7.
TEST_F(VcCrypto, HmacSha256MatchesRfc4231) {
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        // Both the length asked of the function and half the number of hex digits in mac: 16 for
        // the truncated case, 32 for the others.
        size_t out_len;
        const char *mac;
    };
    std::vector<uint8_t> key4;
    for (uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"), 32,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), 32,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), 32,
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, std::vector<uint8_t>(50, 0xcd), 32,
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(20, 0x0c), bytes("Test With Truncation"), 16,
         "a3b6167473100ee06e0c796c2955552b"},
        {std::vector<uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"), 32,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa),
         bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
               "needs to "
               "be hashed before being used by the HMAC algorithm."),
         32, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Eight bytes longer than the longest MAC and zeroed, so that out[c.out_len] is a valid
        // element and still 0 unless the function wrote too far.
        uint8_t out[40] = {};
        size_t got = hx_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out, c.out_len);
        EXPECT_EQ(got, c.out_len) << "case " << ++n;
        EXPECT_EQ(to_hex(out, got), c.mac) << "case " << n;
        EXPECT_EQ(out[c.out_len], 0) << "case " << n << ": wrote past out_len";
    }
}

// Keys above one block are hashed first; a key of exactly one block is not.
TEST_F(VcCrypto, HmacKeyLongerThanABlockIsHashed) {
    const auto data = bytes("message");
    for (size_t len : {64u, 65u}) {
        std::vector<uint8_t> key(len, 0x5a);
        uint8_t digest[32], a[32], b[32];
        hx_sha256(key.data(), key.size(), digest);
        hx_hmac_sha256(key.data(), key.size(), data.data(), data.size(), a, 32);
        hx_hmac_sha256(digest, 32, data.data(), data.size(), b, 32);
        // With 65 bytes the key is replaced by its digest, so both calls must agree. With 64 it is
        // used as it is, and the two MACs must differ.
        EXPECT_EQ(to_hex(a, 32) == to_hex(b, 32), len > 64) << len;
    }
}

// RFC 4648 section 10.
TEST_F(VcCrypto, Base64MatchesRfc4648) {
    // Lengths 1 to 6 go twice through the endings with two, one and no padding characters. The
    // RFC's empty message is left out because a length of 0 makes the encoder measure the text
    // itself.
    const std::pair<const char *, const char *> cases[] = {{"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        char *text = nullptr;
        size_t len = 0;
        ASSERT_EQ(hx_base64_encode(reinterpret_cast<const uint8_t *>(c.first), strlen(c.first), &text, &len),
                  HXERROR_OK);
        EXPECT_STREQ(text, c.second);
        EXPECT_EQ(len, strlen(c.second));
        HXVOIP_HAL_Free(text);
        // Length 0: the data is a terminated text.
        ASSERT_EQ(hx_base64_encode(reinterpret_cast<const uint8_t *>(c.first), 0, &text, &len), HXERROR_OK);
        EXPECT_STREQ(text, c.second);
        HXVOIP_HAL_Free(text);

        uint8_t *raw = nullptr;
        ASSERT_EQ(hx_base64_decode(c.second, &raw, &len), HXERROR_OK) << c.second;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), len), c.first);
        // The decoder puts a zero after the data without counting it in len, so decoded text can
        // be used as a C string.
        EXPECT_EQ(raw[len], 0);
        HXVOIP_HAL_Free(raw);
    }
    // Every byte value survives a round trip.
    std::vector<uint8_t> all(256);
    // 256 bytes are 85 groups of three and one byte over, so the round trip includes padding as
    // well as zero bytes in the data.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
    char *text = nullptr;
    size_t len = 0;
    ASSERT_EQ(hx_base64_encode(all.data(), all.size(), &text, &len), HXERROR_OK);
    uint8_t *raw = nullptr;
    ASSERT_EQ(hx_base64_decode(text, &raw, &len), HXERROR_OK);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + len), all);
    HXVOIP_HAL_Free(text);
    HXVOIP_HAL_Free(raw);
}

TEST_F(VcCrypto, Base64DecodeRefusesMalformedText) {
    // The cases cover empty text, lengths that are not a multiple of four, padding that is too
    // long, misplaced or followed by more data, and characters outside the alphabet. Line breaks
    // are not skipped, and the URL variant's '-' is refused.
    for (const char *bad :
         {"", "YWJ", "YW=j", "Y===", "====", "=AAA", "YQ==YWJj", "YWJj=", "YW!j", "YW\nj", "YWJ-"}) {
        // Preset to values the decoder must overwrite, so the checks below show that a refusal
        // clears both outputs. The pointer is not dereferenced.
        uint8_t *raw = reinterpret_cast<uint8_t *>(1);
        size_t len = 7;
        EXPECT_EQ(hx_base64_decode(bad, &raw, &len), HXERROR_INVALID_ARGUMENT) << '"' << bad << '"';
        EXPECT_EQ(raw, nullptr);
        EXPECT_EQ(len, 0u);
    }
}

// RFC 6229 key streams (RC4 of zero bytes) at some of its offsets.
TEST_F(VcCrypto, Rc4MatchesRfc6229) {
    struct Case {
        std::vector<uint8_t> key;
        size_t offset;
        const char *stream;
    };
    const std::vector<uint8_t> k40 = {1, 2, 3, 4, 5}, k56 = {1, 2, 3, 4, 5, 6, 7},
                               k64 = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> k128;
    for (uint8_t i = 1; i <= 16; ++i) k128.push_back(i);
    const Case cases[] = {
        {k40, 0, "b2396305f03dc027ccc3524a0a1118a8"},   {k40, 16, "6982944f18fc82d589c403a47a0d0919"},
        {k40, 240, "28cb1132c96ce286421dcaadb8b69eae"}, {k40, 4080, "068326a2118416d21f9d04b2cd1ca050"},
        {k56, 0, "293f02d47f37c9b633f2af5285feb46b"},   {k56, 4096, "e74b0b9731227fd37c0ec08a47ddd8b8"},
        {k64, 0, "97ab8a1bf0afb96132f2f67258da15a8"},   {k64, 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
        {k128, 0, "9ac7cc9a609d1ef7b2932899cde41b97"},  {k128, 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto &c : cases) {
        // XOR with zero bytes leaves the bare key stream. RC4 cannot jump ahead, so the stream is
        // produced from its start: offset 4096 takes 4112 bytes, of which the last 16 are
        // compared.
        std::vector<uint8_t> zeros(c.offset + 16, 0), out(c.offset + 16);
        hx_rc4(c.key.data(), c.key.size(), zeros.data(), out.data(), out.size());
        EXPECT_EQ(to_hex(out.data() + c.offset, 16), c.stream)
            << c.key.size() * 8 << "-bit key at " << c.offset;
    }
}

// The stored form is fixed: files of earlier versions must stay readable.
TEST_F(VcCrypto, StoredDeviceKeyForm) {
    const char *key = "0123456789abcdefABCDEFGHIJKLMNOP";
    char *sealed = device_key_encrypt(vctest::kMac, 6, key);
    ASSERT_NE(sealed, nullptr);
    // A fixed text also demands that sealing the same key for the same MAC address gives the same
    // result each time, with nothing random mixed in.
    EXPECT_STREQ(sealed, "vmK6IHuwTq6PLhu1S5p5BU/P8zDxDFyfkGhe6AuQuwE=");
    char *plain = device_key_decrypt(vctest::kMac, 6, sealed);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain, key);
    HXVOIP_HAL_Free(plain);

    // A different address is not reported as an error: decryption still returns a buffer, but with
    // other contents. A caller cannot tell from the result being non-null that the key is right.
    const uint8_t other_mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x03};
    plain = device_key_decrypt(other_mac, 6, sealed);
    ASSERT_NE(plain, nullptr);
    // Takes 32 bytes by count, because wrongly decrypted data may hold a zero byte that would end
    // a C string early.
    EXPECT_NE(std::string(plain, 32), key);
    HXVOIP_HAL_Free(plain);
    HXVOIP_HAL_Free(sealed);

    // Emptied first, so that the message found below can come only from the call that follows.
    vctest::clear_printed();
    EXPECT_EQ(device_key_decrypt(vctest::kMac, 6, "not base64!"), nullptr);
    EXPECT_NE(vctest::printed().find("base64 decode fail\n"), std::string::npos);
    EXPECT_EQ(device_key_encrypt(vctest::kMac, 6, nullptr), nullptr);
}

}  // namespace
