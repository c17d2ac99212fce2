#include <gtest/gtest.h>

#include "log_capture.h"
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

    void *d = nubra_url_download_init("http://127.0.0.1/x", 1024, 4096);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(static_cast<HTTPUrlDownloadHandle *>(d)->http.header,
                 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                 "Accept-Encoding: gzip, deflate\r\nRange: bytes=1024-4096\r\n");
    EXPECT_EQ(nubra_url_download_deinit(d), 0);  // never connected

    void *u = nubra_url_upload_init("https://127.0.0.1/y", 0);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(static_cast<HTTPUrlUploadHandle *>(u)->http.header,
                 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                 "Content-Type: image/jpeg\r\nContent-Length: 0\r\n");
    EXPECT_EQ(nubra_url_upload_deinit(u), 0);
}

}  // namespace
