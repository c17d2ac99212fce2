// The HTTPS transport's request and response handling, against a scripted server on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "hx_https.h"
#include "hxvoip_hal.h"
#include "vc_support.h"
#include "voice_call_settings.h"

namespace {

// Accepts one connection, reads one request, answers with canned bytes (optionally one byte
// per write) and closes.
class ScriptedServer {
  public:
    // Binds to port 0, lets the kernel choose a free port and publishes it in vctest::target_port.
    // The thread starts last, once the socket is listening, so a client may connect as soon as the
    // constructor returns, even before accept4 runs.
    ScriptedServer(std::string response, bool trickle = false)
        : response_(std::move(response)), trickle_(trickle) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen";
        }
        vctest::target_port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Joins before closing, because the thread still uses fd_ and the strings. If no client came,
    // this can wait for the ten seconds of the first poll in serve().
    ~ScriptedServer() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    // Joining first makes request_ complete and lets it be read without a lock. It blocks until
    // the server has answered and closed, so call it after the client has sent its request. A
    // second call finds nothing to join and returns the same text.
    const std::string &request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

  private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        // Bounded, so that a test whose client never connects still gets its thread back.
        if (poll(&p, 1, 10000) != 1) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Until the header and the Content-Length bytes after it are in.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            size_t end = request_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = request_.find("Content-Length: ");
                // The 16 skips "Content-Length: " itself, and stoul stops at the line end. For a
                // 26-byte body the request is complete at end + 4 + 26 bytes; without the field
                // the blank line completes it.
                size_t want = at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
                if (request_.size() >= end + 4 + want) break;
            }
            pollfd q{c, POLLIN, 0};
            // Waits in steps of 100 ms, so that the overall deadline is looked at even when the
            // client sends nothing more.
            if (std::chrono::steady_clock::now() > deadline || poll(&q, 1, 100) < 0) break;
            if (!(q.revents & POLLIN)) continue;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            request_.append(buf, static_cast<size_t>(n));
        }
        for (size_t i = 0; i < response_.size();) {
            size_t n = trickle_ ? 1 : response_.size() - i;
            // A send may take less than offered, so the loop advances by what was accepted.
            // MSG_NOSIGNAL turns a client that has already hung up into an error return instead of
            // a SIGPIPE that would end the test program. An empty response sends nothing and the
            // connection just closes.
            ssize_t sent = send(c, response_.data() + i, n, MSG_NOSIGNAL);
            if (sent <= 0) break;
            i += static_cast<size_t>(sent);
            // Gives the client time to pick up single bytes, so that its parser meets header and
            // chunk lines cut at arbitrary places.
            if (trickle_) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(c);
    }

    int fd_ = -1;
    std::string response_;
    bool trickle_;
    // Written by the server thread until it is joined; other code gets at it through request().
    std::string request_;
    std::thread thread_;
};

// Resets the shared counters and printed text for each test, but leaves the network stack to the
// test, which calls init() with the buffer size it needs before post(). TearDown takes the stack
// down again.
class VcHttps : public ::testing::Test {
  protected:
    void SetUp() override {
        os_ = vctest::test_os();
        hxvoip_hal_init(&os_);
        vctest::connects = 0;
        vctest::disconnects = 0;
        vctest::clear_printed();
    }
    void TearDown() override { https_destory_net_stack(); }

    void init(size_t buffer_size) {
        net_ = vctest::tcp_network(buffer_size);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(https_init_net_stack(&net_), HXERROR_OK);
    }

    // Posts a small body; returns the result and the reply.
    hx_error_t post(std::string *reply, const char *body = R"({"k":"v"})") {
        char *resp = nullptr;
        hx_error_t rc = https_post_with_resp(VC_SET_API_HOST, "/device/login", body, &resp);
        // On failure without a body the caller's string stays as it was, so a preset value tells
        // "no reply" from an empty one.
        if (resp) {
            *reply = resp;
            HXVOIP_HAL_Free(resp);
        }
        return rc;
    }

    hxvoip_os_impl_t os_;
    hxvoip_network_impl_t net_;
};

// A 200 response whose header and body take exactly `total` bytes.
std::string response_of_size(size_t total) {
    // The header grows with the digits of the length it states, so the split is searched for. For
    // 256 the header takes 40 bytes and the body 216. Some totals cannot be met: 99 body bytes
    // give 138 and 100 give 140, so 139 ends in the empty string.
    for (size_t body = total; body > 0; --body) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
        // The distinct last byte makes a body that lost its end or was shifted differ from the
        // expected one.
        if (head.size() + body == total) return head + std::string(body - 1, 'b') + "!";
    }
    return "";
}

TEST_F(VcHttps, SendsOnePostAndReturnsTheBody) {
    init(0);
    EXPECT_EQ(userbuffer_size(), 1024u);  // the table's 0 means 1024
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"errcode\"}");
    std::string reply;
    ASSERT_EQ(post(&reply, R"({"body":"with \"quotes\""})"), HXERROR_OK);
    EXPECT_EQ(reply, R"({"errcode"})");
    // Compared as one exact text, so field order and spacing count too. The Host field names the
    // port unless it is 443.
    const std::string expected_head = std::string("POST /device/login HTTP/1.1\r\nHost: ") + VC_SET_API_HOST +
                                      (VC_SET_API_PORT == 443 ? "" : ":" + std::to_string(VC_SET_API_PORT)) +
                                      "\r\nContent-Type: application/json\r\nContent-Length: 26\r\n"
                                      "Connection: close\r\n\r\n";
    EXPECT_EQ(server.request(), expected_head + R"({"body":"with \"quotes\""})");
    EXPECT_EQ(vctest::connects, 1);
    EXPECT_EQ(vctest::disconnects, 1);
}

TEST_F(VcHttps, ResponsesOfEveryShape) {
    constexpr size_t kBuffer = 256;
    const std::string exact = response_of_size(kBuffer);
    struct Case {
        const char *name;
        std::string response;
        bool trickle;
        hx_error_t rc;
        std::string body;
    };
    // The buffer has to hold header and body together. Chunk sizes are hexadecimal: 4, 3 and 1
    // bytes join to {"a":12}, while "10" announces 16 bytes of which three arrive. Broken,
    // oversized and missing answers end in the same HXERROR_TIMEOUT.
    const Case cases[] = {
        {"body fills the buffer to its last byte", exact, false, HXERROR_OK,
         exact.substr(exact.find("\r\n\r\n") + 4)},
        {"one byte more than the buffer", response_of_size(kBuffer + 1), false, HXERROR_TIMEOUT, ""},
        {"chunked with extensions and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n4;x=1\r\n{\"a\"\r\n3\r\n:12\r\n1\r\n}\r\n0\r\nT: v\r\n\r\n",
         false, HXERROR_OK, "{\"a\":12}"},
        {"chunked, one byte per write",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true,
         HXERROR_OK, "hello world"},
        {"length, one byte per write", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", true, HXERROR_OK,
         "abcde"},
        {"ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"until\":\"close\"}",
         false, HXERROR_OK, "{\"until\":\"close\"}"},
        {"error status is the caller's to judge", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", false,
         HXERROR_OK, "busy"},
        {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", false, HXERROR_OK, ""},
        {"connection ends inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false,
         HXERROR_TIMEOUT, ""},
        {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", false,
         HXERROR_TIMEOUT, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, HXERROR_TIMEOUT, ""},
        {"no answer at all", "", false, HXERROR_TIMEOUT, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        init(kBuffer);
        ScriptedServer server(c.response, c.trickle);
        std::string reply = "unset";
        EXPECT_EQ(post(&reply), c.rc);
        if (c.rc == HXERROR_OK) {
            EXPECT_EQ(reply, c.body);
        } else {
            EXPECT_EQ(reply, "unset");
        }
        server.request();
        // The counters run on over the cases, so equal totals mean that the failed exchanges
        // closed their connections as well.
        EXPECT_EQ(vctest::disconnects, vctest::connects);
    }
}

TEST_F(VcHttps, FailedConnectIsNotClosed) {
    init(0);
    {
        ScriptedServer closed("");  // takes a port, then the port is closed again
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(vctest::target_port.load()));
        // Gives serve() a client, which spares the destructor the ten-second wait. Closing the
        // socket then ends its read loop.
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        close(s);
    }
    std::string reply;
    EXPECT_EQ(post(&reply), HXERROR_TIMEOUT);
    // The attempt is counted although it failed, but a connection that was not made must not be
    // disconnected.
    EXPECT_EQ(vctest::connects, 1);
    EXPECT_EQ(vctest::disconnects, 0);
    EXPECT_NE(vctest::printed().find("connect fail\n"), std::string::npos);
}

TEST_F(VcHttps, HeaderLargerThanTheBufferFails) {
    // The 38-byte response would fit in 64 bytes; it is the request header that does not. By then
    // the connection is open, so it still has to be closed once.
    init(64);
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::string reply;
    EXPECT_EQ(post(&reply), HXERROR_TIMEOUT);
    EXPECT_NE(vctest::printed().find("http init header fail: "), std::string::npos);
    EXPECT_EQ(vctest::disconnects, 1);
}

}  // namespace
