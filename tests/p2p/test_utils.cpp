// Time values, text conversion, hex and HMAC-MD5 of the P2P utilities.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>

#include "core/utils.h"

using namespace p2p;

namespace {

void expectTv(const timeval &tv, long sec, long usec) {
    EXPECT_EQ(tv.tv_sec, sec);
    EXPECT_EQ(tv.tv_usec, usec);
}

}  // namespace

TEST(P2pTime, LiteralsAndScaling) {
    expectTv(3_s, 3, 0);
    expectTv(1500_ms, 1, 500000);
    expectTv(999_ms, 0, 999000);
    expectTv(0_ms, 0, 0);

    struct Case {
        timeval in;
        double x;
        long sec, usec;
    } cases[] = {
        {{2, 500000}, 2.0, 5, 0},
        {{1, 0}, 1.5, 1, 0},  // the fraction of scaled seconds is dropped
        {{0, 600000}, 3.0, 1, 800000},
        {{10, 0}, 0.5, 5, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        expectTv(c.in * c.x, c.sec, c.usec);
    }
}

TEST(P2pTime, Conversions) {
    expectTv(time::secondsToTimeval(2.25), 2, 250000);
    expectTv(time::microsToTimeval(3000001), 3, 1);
    expectTv(time::microsToTimeval(0), 0, 0);

    EXPECT_TRUE(number::almostEquals(time::momentToSecond(Moment{1, 500000}), 1.5));
    EXPECT_FALSE(number::almostEquals(1.0, 1.00001));
    EXPECT_TRUE(number::almostEquals(1.0, 1.0000001));

    const auto bytes = time::hton(Moment{1, 2});
    const std::array<unsigned char, 8> want{0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(bytes, want);
    const auto big = time::hton(Moment{0x01020304, 0xA0B0C0D0});
    const std::array<unsigned char, 8> wantBig{1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(big, wantBig);
}

TEST(P2pTime, ClocksAgree) {
    Moment m{};
    const Moment r = time::current(&m);
    EXPECT_EQ(r.seconds, m.seconds);
    EXPECT_EQ(r.micros, m.micros);
    const double now = time::currentSecond();
    EXPECT_NEAR(now, time::momentToSecond(m), 1.0);
    EXPECT_NEAR(static_cast<double>(time::currentMilliSecond()) / 1000.0, now, 1.0);

    const std::string text = time::currentTime();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})"))) << text;
}

TEST(P2pConv, NumbersAndHex) {
    EXPECT_EQ(conv::toString(-42), "-42");
    EXPECT_EQ(conv::toString(-9000000000LL), "-9000000000");
    EXPECT_EQ(conv::toString(18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(conv::toHexString(0UL), "0");
    EXPECT_EQ(conv::toHexString(0x1a2bUL), "1a2b");
    EXPECT_EQ(conv::toHexString(0xfedcba9876543210ULL), "fedcba9876543210");

    const unsigned char bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(conv::toHex(bytes, 2, false), "0aff");
    EXPECT_EQ(conv::toHex(bytes, 2, true), "0AFF");
    EXPECT_EQ(conv::toHex(bytes, 0, false), "");

    evbuffer *buf = evbuffer_new();
    EXPECT_EQ(conv::toHex(buf), "");
    // Two chains, so the buffer has to be made contiguous first.
    evbuffer_add(buf, "\x01\x02", 2);
    evbuffer *tail = evbuffer_new();
    evbuffer_add(tail, "\xab", 1);
    evbuffer_add_buffer(buf, tail);
    EXPECT_EQ(conv::toHex(buf), "0102ab");
    evbuffer_free(tail);
    evbuffer_free(buf);
}

TEST(P2pConv, Split) {
    using V = std::vector<std::string>;
    struct Case {
        const char *text, *sep;
        V want;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {",a", ",", {"", "a"}},
        {"k1\r\nk2\r\n\r\n", "\r\n", {"k1", "k2", ""}},
        {"x::y", "::", {"x", "y"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text, c.sep), c.want);
    }
}

TEST(P2pRandom, UuidIsFreshLowercaseHex) {
    const std::string a = random::uuid(), b = random::uuid();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, b);
}

// RFC 2202, section 2.
TEST(P2pCrypt, HmacMd5Rfc2202) {
    struct Case {
        std::string key, data, digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
         "\x19",
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(crypt::hmac(c.data, c.key), c.digest);
    }
}

// Keys around the 64-byte block edge, checked against openssl.
TEST(P2pCrypt, HmacMd5MatchesOpenssl) {
    std::mt19937 rng(7);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    auto word = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    };
    for (size_t keyLen : {1, 63, 64, 65, 130}) {
        const std::string key = word(keyLen), message = word(200 + keyLen);
        const std::string cmd = "printf '%s' '" + message + "' | openssl dgst -md5 -hmac '" + key + "' -r";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char out[128] = {0};
        ASSERT_NE(fgets(out, sizeof out, p), nullptr);
        pclose(p);
        SCOPED_TRACE(keyLen);
        EXPECT_EQ(crypt::hmac(message, key), std::string(out, 32));
    }
}
