// The object-storage client's pieces that need no peer: value encoding, the
// signed header line, and the checks on values that come from the cloud.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "ekora/device_cloud/nubra_iot_export_error.h"
#include "nubra_duro.h"

namespace {

// Builds one set of parameters that passes the client's checks and lets the tests bend it a field
// at a time. Around it, the tests follow a request from its inputs to its answer: values are
// encoded and signed, the URL, key and credentials are checked, and the host is made from a
// template. Bad arguments must be turned down with a return code, and canned HTTP answers go
// straight to the parsers. Apart from a few calls that answer 1, refused input gives -1002.
nubra_duro_params good_params() {
    nubra_duro_params p{};
    strcpy(p.url, "https://records-125.duro.region-1.example:8443");
    strcpy(p.obj_key, "/125/dev-1/");
    strcpy(p.secret_id, "AKIDdevice");
    strcpy(p.secret_key, "key");
    strcpy(p.token, "tok+en/=");
    return p;
}

// Encoding works byte by byte: letters, digits and -._~ pass, and other bytes become % with two
// upper-case hex digits. A slash is encoded too, and a two-byte UTF-8 character becomes two
// escapes.
TEST(DuroClient, ValuesAreEncodedAsTheSignatureWantsThem) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"a b/c", "a%20b%2Fc"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"+=&;%", "%2B%3D%26%3B%25"},
        {"\xc3\xa9\r\n", "%C3%A9%0D%0A"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[64];
        // The return value is the encoded length without the terminator, so an empty value gives 0
        // and not an error.
        EXPECT_EQ(duro_encode_value(c.in, out, sizeof(out)), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(out, c.out);
    }
    // "a b c" encodes to nine characters and needs a tenth byte for its terminator, so the full
    // nine bytes are one too few.
    char small[9];
    EXPECT_EQ(duro_encode_value("a b", small, 6), 5);     // "a%20b" and its terminator
    EXPECT_EQ(duro_encode_value("a b c", small, 9), -1);  // refused whole, never cut
}

TEST(DuroClient, AuthorizationLineNamesWhatItSigns) {
    nubra_duro_params p = good_params();
    // The names go into the line in lower case, joined by semicolons, while the values enter only
    // the signature.
    const kvp headers[] = {{"Content-Type", "video/mpg"},
                           {"Host", "h"},
                           {"Transfer-Encoding", "chunked"},
                           {"x-duro-security-token", p.token}};
    const kvp params[] = {{"partNumber", "1"}, {"uploadId", "a/b"}};
    char line[4096];
    ASSERT_EQ(duro_calc_auth(&p, "PUT", "o", params, 2, headers, 4, 1700000000, line, sizeof(line)), 0);
    const std::string s = line;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The end of the validity window is the given time plus 3600 seconds.
    EXPECT_EQ(s.rfind("Authorization: n-sign-algorithm=sha1&n-ak=AKIDdevice&n-sign-time=1700000000;1700003600"
                      "&n-key-time=1700000000;1700003600&n-header-list=content-type;host;transfer-encoding;"
                      "x-duro-security-token&n-url-param-list=partnumber;uploadid&n-signature=",
                      0),
              0u)
        << s;
    // A SHA-1 digest is 20 bytes, hence 40 hex digits. Hex has no equals sign, so the last one
    // marks where the signature starts, and the count also shows that nothing follows it.
    EXPECT_EQ(s.size() - s.rfind('=') - 1, 40u);

    // One character of any signed value changes the signature.
    char other[4096];
    // The line lists parameter names but not their values, so changing 1 to 2 can show up only in
    // the signature.
    const kvp params2[] = {{"partNumber", "2"}, {"uploadId", "a/b"}};
    ASSERT_EQ(duro_calc_auth(&p, "PUT", "o", params2, 2, headers, 4, 1700000000, other, sizeof(other)), 0);
    EXPECT_STRNE(line, other);

    // A key the HMAC cannot take is refused, not signed with nothing.
    memset(p.secret_key, 'k', 65);
    EXPECT_EQ(duro_calc_auth(&p, "PUT", "o", nullptr, 0, headers, 4, 1, line, sizeof(line)), -1002);
}

TEST(DuroClient, ValuesFromTheCloudAreCheckedBeforeUse) {
    struct Case {
        const char *name;
        // Lambdas without captures convert to this plain function pointer, which lets each row
        // carry its own edit.
        void (*change)(nubra_duro_params *);
        int rc;
    } cases[] = {
        {"as issued", [](nubra_duro_params *) {}, 0},
        {"plain http", [](nubra_duro_params *p) { strcpy(p->url, "http://h.example"); }, -1002},
        {"other scheme", [](nubra_duro_params *p) { strcpy(p->url, "ftp://h.example"); }, -1002},
        {"path in url", [](nubra_duro_params *p) { strcpy(p->url, "https://h.example/x"); }, -1002},
        {"user in url", [](nubra_duro_params *p) { strcpy(p->url, "https://u@h.example"); }, -1002},
        {"bad port", [](nubra_duro_params *p) { strcpy(p->url, "https://h.example:99999"); }, -1002},
        {"empty host", [](nubra_duro_params *p) { strcpy(p->url, "https://"); }, -1002},
        {"dot segment", [](nubra_duro_params *p) { strcpy(p->obj_key, "/a/./b/"); }, -1002},
        {"query in path", [](nubra_duro_params *p) { strcpy(p->obj_key, "/a?x=1/"); }, -1002},
        {"tab in token", [](nubra_duro_params *p) { strcpy(p->token, "a\tb"); }, -1002},
        {"empty token", [](nubra_duro_params *p) { p->token[0] = '\0'; }, -1002},
        {"space in id", [](nubra_duro_params *p) { strcpy(p->secret_id, "a b"); }, -1002},
        {"empty key", [](nubra_duro_params *p) { p->secret_key[0] = '\0'; }, -1002},
        {"unterminated", [](nubra_duro_params *p) { memset(p->obj_key, 'a', sizeof(p->obj_key)); }, -1002},
    };
    for (const auto &c : cases) {
        // Starting from a fresh valid set leaves the row's edit as the only possible cause of a
        // refusal. The last row fills obj_key to its end without a terminator, so the check has to
        // stay within the array.
        nubra_duro_params p = good_params();
        c.change(&p);
        EXPECT_EQ(duro_check_params(&p), c.rc) << c.name;
    }
}

// A template must hold exactly two %s, taken by bucket and then region; one, three or another
// conversion is refused. The values must themselves be fit for a host name, so a slash, a colon,
// an empty region or two dots in a row fail as well.
TEST(DuroClient, HostTemplateIsFilledNeverFormatted) {
    struct Case {
        const char *tmpl, *bucket, *region;
        int rc;
        const char *out;
    } cases[] = {
        {"https://%s.duro.%s.example", "records-125", "region-1", 0,
         "https://records-125.duro.region-1.example"},
        {"https://%s.duro.%s.example:%d", "b", "r", -1002, ""},
        {"https://%s.duro.%n.example", "b", "r", -1002, ""},
        {"https://%s.%s.%s", "b", "r", -1002, ""},
        {"https://%s.example", "b", "r", -1002, ""},
        {"https://%s.duro.%s.example", "b/evil", "r", -1002, ""},
        {"https://%s.duro.%s.example", "b", "r:1", -1002, ""},
        {"https://%s.duro.%s.example", "b", "", -1002, ""},
        {"https://%s.duro.%s.example", "b", "r..x", -1002, ""},
    };
    for (const auto &c : cases) {
        char out[256] = "";
        EXPECT_EQ(duro_fill_host(c.tmpl, c.bucket, c.region, out, sizeof(out)), c.rc) << c.tmpl << c.bucket;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.out);
        }
    }
    char tiny[8];
    EXPECT_EQ(duro_fill_host("https://%s.%s", "b", "r", tiny, sizeof(tiny)), -1002);
}

// duro_copy answers 1 when a pointer is missing and -1002 when a value is there but unacceptable.
TEST(DuroClient, RefusedArgumentsSendNothing) {
    nubra_duro_params p = good_params();
    HTTPClient c{};
    duro_meta_info m{};
    EXPECT_EQ(duro_copy(&c, &p, nullptr, "d", "s"), 1);
    EXPECT_EQ(duro_copy(&c, &p, &m, nullptr, "s"), 1);
    // A CR LF inside a metadata value would end its header line and start another one in the
    // request.
    strcpy(m.x_duro_meta_streamname, "a\r\nb");
    EXPECT_EQ(duro_copy(&c, &p, &m, "d", "s"), -1002);
    EXPECT_EQ(duro_upload_file(&p, "f", nullptr, 3), -1002);
    EXPECT_EQ(duro_upload_head_chunked(&c, &p, "../x"), -1002);
    // Zeroed, so it holds neither an upload id nor the ETag of a finished part.
    multipart_info info{};
    EXPECT_EQ(duro_upload_part_head(&c, &p, &info, "o", 17, 1), -1002);
    EXPECT_EQ(duro_upload_part_finish(&p, &info, "o", 1), -1002);  // no ETag for part 1
    // A chunk on a client with no connection fails and leaves the client cleared.
    c.remote_port = 443;
    EXPECT_NE(duro_upload_slice_chunked(&c, "abc", 3), 0);
    EXPECT_EQ(c.remote_port, 0);
    EXPECT_EQ(c.network_stack.handle, 0u);
}

}  // namespace

namespace {

// The status line alone does not decide: a 200 can carry an error document, a foreign page or
// nothing. Success needs the copy result in the body, whether sent plain or chunked, and a head
// without its closing blank line is refused.
TEST(DuroClient, CopyIsStoredOnlyWhenItsAnswerSaysSo) {
    struct Case {
        const char *name;
        std::string answer;
        int rc;
    } cases[] = {
        {"result document",
         "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 120\r\n\r\n"
         "<?xml version=\"1.0\" "
         "encoding=\"UTF-8\"?>\n<CopyObjectResult>\n<ETag>\"9b2cf535f27731c974343645a3985328\""
         "</ETag>\n<LastModified>2026-12-25T11:00:00Z</LastModified>\n</CopyObjectResult>",
         0},
        {"result document, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3a\r\n<CopyObjectResult><ETag>&quot;ab&quot;</ETag></CopyObjectResult>\r\n0\r\n\r\n",
         0},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", NUBRA_ERR_HTTP},
        {"no body at all", "HTTP/1.1 204 No Content\r\n\r\n", NUBRA_ERR_HTTP},
        {"error document behind a 200",
         "HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n<?xml "
         "version=\"1.0\"?><Error><Code>InternalError</Code>"
         "<Message>copy failed</Message></Error>",
         NUBRA_ERR_HTTP},
        {"error document with attributes",
         "HTTP/1.1 200 OK\r\n\r\n<Error xmlns=\"x\"><Code>SlowDown</Code></Error>", NUBRA_ERR_HTTP},
        {"a proxy's page", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n<html></html>", NUBRA_ERR_HTTP},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", NUBRA_ERR_HTTP},
    };
    for (const auto &c : cases) EXPECT_EQ(duro_parse_copy_answer(c.answer.c_str()), c.rc) << c.name;
}

TEST(DuroClient, MultipartInitAnswerNeedsAnUploadIdThatFits) {
    // The id is 128 characters without its terminator, more than upload_id can hold; it is refused
    // rather than shortened, because a cut id would name no upload.
    const std::string long_id(128, 'u');
    struct Case {
        std::string answer;
        int rc;
        const char *upload_id;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n<R><Bucket>b</Bucket><Key>k/o</Key><UploadId>Up+Load/1</UploadId></R>", 0,
         "Up+Load/1"},
        {"HTTP/1.1 200 OK\r\n\r\n<R><Bucket>b</Bucket><Key>k</Key></R>", 1, ""},
        {"HTTP/1.1 200 OK\r\n\r\n<R><UploadId></UploadId></R>", 1, ""},
        {"HTTP/1.1 200 OK\r\n\r\n<R><UploadId>" + long_id + "</UploadId></R>", 1, ""},
        {"HTTP/1.1 200 OK\r\n\r\n<R><UploadId>cut", 1, ""},
    };
    for (const auto &c : cases) {
        multipart_info info;
        // Filling the struct with 'x' proves that the parser itself empties upload_id on failure;
        // with zeroed memory the check would pass even if nothing had been written.
        memset(&info, 'x', sizeof(info));
        EXPECT_EQ(duro_parse_upload_init(c.answer.c_str(), &info), c.rc) << c.answer;
        EXPECT_STREQ(info.upload_id, c.upload_id);
    }
}

}  // namespace
