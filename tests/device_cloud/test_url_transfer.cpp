/*
 * Checks the URL download and upload handles through their C API. The first test needs no server:
 * it passes missing arguments, then compares the request headers that init has already built
 * before a connect. The second runs init, connect, repeated fetch and deinit against a fresh
 * loopback server for each case, joining the fetched pieces and comparing them with the range
 * asked for. Both tests cast the opaque handle to its struct to read fields that the API calls do
 * not return.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "nubra_iot_export.h"
#include "utils_url_download.h"
#include "utils_url_upload.h"

namespace {

TEST(UrlTransfer, HandlesRefuseMissingArgumentsAndFreeCleanly) {
    LogCapture log;
    EXPECT_EQ(nubra_url_download_init(nullptr, 0, 10), nullptr);
    EXPECT_EQ(nubra_url_download_init("http://127.0.0.1/x", 0, 0), nullptr);
    EXPECT_TRUE(log.contains("Invalid argument, numeric 0"));
    EXPECT_EQ(nubra_url_upload_init(nullptr, 10), nullptr);
    EXPECT_EQ(nubra_url_download_connect(nullptr, 0), NUBRA_ERR_INVAL);
    EXPECT_EQ(nubra_url_download_fetch(nullptr, nullptr, 0, 1), NUBRA_ERR_INVAL);
    EXPECT_EQ(nubra_url_upload_connect(nullptr, HTTP_PUT), NUBRA_ERR_INVAL);
    EXPECT_EQ(nubra_url_download_deinit(nullptr), 0);
    EXPECT_EQ(nubra_url_upload_deinit(nullptr), 0);

    // The two numbers go into the Range header unchanged as first and last byte, and the header is
    // complete before connect.
    void *d = nubra_url_download_init("http://127.0.0.1/x", 1024, 4096);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(static_cast<HTTPUrlDownloadHandle *>(d)->http.header,
                 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                 "Accept-Encoding: gzip, deflate\r\nRange: bytes=1024-4096\r\n");
    EXPECT_EQ(nubra_url_download_deinit(d), 0);  // never connected

    // A size of 0 is accepted here and sent as Content-Length: 0, whereas a download whose range
    // ends at 0 is refused above.
    void *u = nubra_url_upload_init("https://127.0.0.1/y", 0);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(static_cast<HTTPUrlUploadHandle *>(u)->http.header,
                 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                 "Content-Type: image/jpeg\r\nContent-Length: 0\r\n");
    EXPECT_EQ(nubra_url_upload_deinit(u), 0);
}

// A resource of 5000 bytes and the range 1024..2047 of it, served in the ways a
// server may answer a ranged request; the caller must get exactly the range.
TEST(UrlDownload, HandsOutTheAskedRangeWhateverTheServerSends) {
    std::string resource;
    // The letters repeat only every 26 bytes, so data taken from the wrong offset shows: the
    // resource starts with 'a', but byte 1024 is 's' (7168 % 26 = 18).
    for (int i = 0; i < 5000; ++i) resource += static_cast<char>('a' + (i * 7) % 26);
    const uint32_t first = 1024, last = 2047;
    // Both ends are inclusive, hence the + 1: 2047 - 1024 + 1 = 1024 bytes, which is 400 in the
    // hexadecimal chunk sizes below.
    const std::string range = resource.substr(first, last - first + 1);
    const std::string len = "Content-Length: ";
    struct Case {
        const char *name;
        std::string head;
        std::string body;
        bool endless;  // more chunks follow until the client lets go
        size_t bufsize;
    } cases[] = {
        {"206 with the range", "HTTP/1.1 206 Partial Content\r\n" + len + "1024\r\n\r\n", range, false, 4096},
        {"206 in small pieces", "HTTP/1.1 206 Partial Content\r\n" + len + "1024\r\n\r\n", range, false, 100},
        {"200 with the whole resource", "HTTP/1.1 200 OK\r\n" + len + "5000\r\n\r\n", resource, false, 4096},
        {"200 whole, small pieces", "HTTP/1.1 200 OK\r\n" + len + "5000\r\n\r\n", resource, false, 300},
        {"200 whole, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1388\r\n" + resource + "\r\n0\r\n\r\n", false, 700},
        {"206 with more than the range", "HTTP/1.1 206 Partial Content\r\n" + len + "3976\r\n\r\n",
         resource.substr(first), false, 4096},
        {"206 whose chunks never end", "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400\r\n" + range + "\r\n", true, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ektest::Server srv([&](const ektest::Peer &p) {
            p.read_head();
            p.send_all(c.head + c.body);
            if (!c.endless) return p.wait_closed(10000);
            const std::string more = "400\r\n" + std::string(1024, 'x') + "\r\n";
            // MSG_NOSIGNAL makes a send to a closed connection return an error, which ends the
            // loop, instead of raising SIGPIPE in the test process.
            for (int i = 0; i < 100000; ++i)  // 100 MB at most
                if (::send(p.fd(), more.data(), more.size(), MSG_NOSIGNAL) <= 0) break;
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/fw";
        void *d = nubra_url_download_init(url.c_str(), first, last);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(nubra_url_download_connect(d, 0), 0);
        auto *h = static_cast<HTTPUrlDownloadHandle *>(d);
        std::vector<char> buf(c.bufsize);
        std::string got;
        int rc = 0;
        // The cap ends the loop if is_more stays set without progress. The smallest buffer, 100
        // bytes, yields at most 99 per call, so the range needs at least 11 calls.
        for (int calls = 0; calls < 1000; ++calls) {
            rc = nubra_url_download_fetch(d, buf.data(), static_cast<uint32_t>(buf.size()), 10);
            if (rc < 0) break;
            // Strictly less, because the terminator checked next occupies buf[rc].
            ASSERT_LT(static_cast<size_t>(rc), buf.size());
            EXPECT_EQ(buf[rc], '\0');
            got.append(buf.data(), static_cast<size_t>(rc));
            if (!h->http_data.is_more) break;
        }
        EXPECT_GE(rc, 0);
        // In the endless case the body has no end, so is_more can only clear by counting the bytes
        // of the range.
        EXPECT_FALSE(h->http_data.is_more);
        EXPECT_EQ(got.size(), range.size());
        EXPECT_TRUE(got == range);
        nubra_url_download_deinit(d);
    }
}

}  // namespace
