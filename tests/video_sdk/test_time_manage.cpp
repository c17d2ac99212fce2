// Cloud time: invalid until set, then advanced by the monotonic clock; invalid after deinit.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <string>

#include "comm/ek_comm_http_request.h"
#include "ek_time_manage.h"
#include "log_capture.h"

namespace {

uint64_t monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

TEST(CloudTime, FollowsTheMonotonicClockFromTheReceivedValue) {
    EXPECT_EQ(-205, nubra_ek_tm_init(0));
    ASSERT_EQ(0, nubra_ek_tm_init(3600));
    EXPECT_FALSE(nubra_ek_tm_ntp_is_valid());
    const uint64_t mono = monotonic_ms();
    const uint64_t fallback = nubra_ek_tm_get_current_time_ms();
    EXPECT_GE(fallback, mono);
    EXPECT_LT(fallback, mono + 1000);

    const uint64_t cloud = 1700000000123ull;
    const uint64_t set_at = monotonic_ms();
    ASSERT_EQ(0, nubra_ek_tm_set_current_time_ms(cloud));
    EXPECT_TRUE(nubra_ek_tm_ntp_is_valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const uint64_t later = nubra_ek_tm_get_current_time_ms();
    // The cloud time runs on with the monotonic clock: no less than the sleep, no more than it ran.
    EXPECT_GE(later, cloud + 60);
    EXPECT_LE(later, cloud + (monotonic_ms() - set_at) + 1);
    EXPECT_EQ(later / 1000, nubra_ek_tm_get_current_time_sec());

    nubra_ek_tm_deinit();
    EXPECT_FALSE(nubra_ek_tm_ntp_is_valid());
    EXPECT_LT(nubra_ek_tm_get_current_time_ms(), cloud);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CloudTime, TheWarningWithoutCloudTimeIsRateLimited) {
    LogCapture log;
    ASSERT_EQ(0, nubra_ek_tm_init(3600));
    // Every gateway request and recording step reads the time: one warning, not one per read.
    for (int i = 0; i < 1000; ++i) nubra_ek_tm_get_current_time_ms();
    EXPECT_EQ(count_of(log.all(), "ntp time is invaild"), 1u);
    // Valid, then invalid again (a new start): warned again at the first read.
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    for (int i = 0; i < 10; ++i) nubra_ek_tm_get_current_time_ms();
    EXPECT_EQ(count_of(log.all(), "ntp time is invaild"), 1u);
    ASSERT_EQ(0, nubra_ek_tm_init(3600));
    for (int i = 0; i < 1000; ++i) nubra_ek_tm_get_current_time_sec();
    EXPECT_EQ(count_of(log.all(), "ntp time is invaild"), 2u);
    nubra_ek_tm_deinit();
}

// HMAC-SHA256 of text under key, Base64, by openssl.
std::string openssl_hmac_b64(const std::string &key, const std::string &text) {
    char path[] = "/tmp/ek_hmac_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE *f = fdopen(fd, "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    const std::string cmd =
        std::string("openssl dgst -sha256 -hmac '") + key + "' -binary " + path + " | base64";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[128];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    unlink(path);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string header_value(const std::string &block, const std::string &name) {
    const std::string key = name + ": ";
    const size_t at = block.find(key);
    if (at == std::string::npos) return "";
    const size_t end = block.find("\r\n", at);
    return block.substr(at + key.size(), end - at - key.size());
}

// Cloud times a 32-bit time_t, long or count of seconds cannot hold: the cloud clock and the
// gateway's signed timestamp carry them whole on every CPU.
TEST(CloudTime, TimesPastTheEndOf32BitTimeSignWhole) {
    const struct {
        const char *when;
        uint64_t ms;
        const char *sec;
    } cases[] = {
        {"2038-01-19 03:14:08", 2147483648000ull, "2147483648"},
        {"2040-02-29 12:00:00", 2214129600000ull, "2214129600"},
        {"2106-02-07 06:28:16", 4294967296000ull, "4294967296"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        ASSERT_EQ(0, nubra_ek_tm_init(3600));
        ASSERT_EQ(0, nubra_ek_tm_set_current_time_ms(c.ms));
        const uint64_t sec = nubra_ek_tm_get_current_time_sec();
        EXPECT_GE(sec, c.ms / 1000);
        EXPECT_LE(sec, c.ms / 1000 + 60);  // the monotonic clock ran on meanwhile

        ek_gateway::RequestInput in{};
        in.host = "gw.example";
        in.path = "/v1/ntp";
        in.body = "{}";
        in.body_len = 2;
        in.use_https = true;
        in.product_id = "PROD000001";
        in.device_name = "dev1";
        in.device_secret = "c2VjcmV0";
        in.request_id = "req-1";
        in.timestamp_sec = c.ms / 1000;
        in.nonce = 7;
        in.iv = "0123456789abcdef";
        ek_gateway::RequestParts parts;
        ASSERT_EQ(0, ek_gateway::build_request(in, &parts));
        EXPECT_EQ(header_value(parts.header_block, "X-MR-Timestamp"), c.sec);
        // sha256("{}") in hex closes the signed text.
        const std::string text = std::string("POST\ngw.example\n/v1/ntp\n\nHmacSha256\n") + c.sec +
                                 "\n7\nPROD000001/dev1\nreq-1\n"
                                 "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
        EXPECT_EQ(header_value(parts.header_block, "X-MR-Signature"),
                  openssl_hmac_b64(in.device_secret, text));
        nubra_ek_tm_deinit();
    }
}

}  // namespace
