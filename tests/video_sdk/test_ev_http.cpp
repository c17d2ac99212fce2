// The event-loop HTTP client against scripted loopback peers: one table of replies.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <event2/event.h>
#include <event2/thread.h>

#include "ekora/video_sdk/ek_ev_http.h"
#include "loopback.h"

namespace {

// A base dispatched by its own thread, as the connection core's loop thread does.
class Loop {
  public:
    Loop() {
        // Must come before event_base_new: libevent gives a base its locks only if threading is
        // already set up, and the tests add connections to this base from their own thread while
        // thread_ dispatches it.
        evthread_use_pthreads();
        base_ = event_base_new();
        // event_base_dispatch returns as soon as no event is pending. This no-op event has no
        // descriptor (-1), only an hourly persistent timeout, so the loop stays alive before a
        // test connects and after its connection is gone.
        keep_ = event_new(
            base_, -1, EV_PERSIST, [](evutil_socket_t, short, void *) {}, nullptr);
        timeval hour{3600, 0};
        event_add(keep_, &hour);
        // Started last, because the new thread uses base_ at once and needs keep_ already pending.
        thread_ = std::thread([this] { event_base_dispatch(base_); });
    }
    ~Loop() {
        // loopexit, not loopbreak: a break sent before the loop has started dispatching is lost.
        event_base_loopexit(base_, nullptr);
        // The loop thread uses the base until dispatch returns, so it is joined before anything is
        // freed; the event then goes before the base it belongs to.
        thread_.join();
        event_free(keep_);
        event_base_free(base_);
    }
    event_base *base() const { return base_; }

  private:
    event_base *base_;
    event *keep_;
    std::thread thread_;
};

// Collects what the client hands to its callback. The callback runs on the loop thread and the
// test reads from its own, hence the mutex. The initial result of -1 stands until a callback
// arrives.
struct Reply {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    int result = -1;
    bool had_body = false;
    std::string body;

    static void cb(void *args, char *body, int32_t length, int32_t result) {
        auto *r = static_cast<Reply *>(args);
        std::lock_guard<std::mutex> g(r->m);
        r->calls++;
        r->result = result;
        // Kept apart from the text, since an empty body and no body at all both leave the string
        // empty: "length_zero" must deliver a non-null body of length 0, while a failed reply
        // delivers null.
        r->had_body = body != nullptr;
        if (body) {
            r->body.assign(body, static_cast<size_t>(length));
            // Reads one byte past the reported length: the client has to terminate the body
            // itself, and the terminator is not counted in length.
            EXPECT_EQ(body[length], '\0');
        }
        r->cv.notify_all();
    }
};

// Polls every 5 ms and gives up after 20 s, so a client that never finishes fails the test instead
// of hanging it.
bool wait_finish(ek_ev_http_ctx *ctx) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ek_ev_is_finish(ctx)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Decides what can end the exchange. After kWhole and kBytewise the peer stays connected, so the
// client must recognise the end from the reply itself; kThenClose lets it meet end of file;
// kSilent leaves only the timeout.
enum class Send { kWhole, kBytewise, kThenClose, kSilent };

struct Case {
    const char *name;
    std::string reply;
    Send how;
    int result;
    // Null with an OK result means the text is not compared, as in "length_at_limit"; with any
    // other result no body is expected.
    const char *body;
};

// Only the status line, so each case adds its own headers and blank line. It must stay above
// kCases, which copies it during initialisation in order of definition.
const std::string k200 = "HTTP/1.1 200 OK\r\n";

// The body limit is probed from both sides: a Content-Length of 4096 passes and 4097 fails on the
// header alone. Chunk sizes are hexadecimal, so "1001" announces 4097 bytes, also one too many. In
// "extra_bytes" 7 bytes follow a declared length of 2, and the whole reply fails rather than being
// cut to "ok".
const Case kCases[] = {
    {"length_body", k200 + "Content-Length: 5\r\nConnection: close\r\n\r\nhello", Send::kWhole,
     EK_EV_RESP_CB_OK, "hello"},
    {"no_content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", Send::kWhole,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\nnop", Send::kWhole,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"chunked",
     k200 + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     Send::kWhole, EK_EV_RESP_CB_OK, "hello world"},
    {"chunked_bytewise", k200 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", Send::kBytewise,
     EK_EV_RESP_CB_OK, "abc"},
    {"chunked_too_long",
     k200 + "Transfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(0x1001, 'x') + "\r\n0\r\n\r\n",
     Send::kWhole, EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"other_coding", k200 + "Transfer-Encoding: gzip\r\nConnection: close\r\n\r\nxx", Send::kThenClose,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"length_zero", k200 + "Content-Length: 0\r\nConnection: close\r\n\r\n", Send::kWhole, EK_EV_RESP_CB_OK,
     ""},
    {"no_length_close", k200 + "Connection: close\r\n\r\nuntil close", Send::kThenClose,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"no_length_keep_alive", k200 + "Connection: keep-alive\r\n\r\n", Send::kWhole, EK_EV_RESP_CB_OK, ""},
    {"no_connection_header", k200 + "Content-Length: 2\r\n\r\nok", Send::kWhole, EK_EV_RESP_CB_OTHER_ERR,
     nullptr},
    {"extra_bytes", k200 + "Content-Length: 2\r\nConnection: close\r\n\r\nokEXTRA", Send::kWhole,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"bytewise", k200 + "Content-Length: 11\r\nConnection: close\r\n\r\nhello world", Send::kBytewise,
     EK_EV_RESP_CB_OK, "hello world"},
    {"eof_mid_body", k200 + "Content-Length: 100\r\nConnection: close\r\n\r\nshort", Send::kThenClose,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"eof_mid_head", "HTTP/1.1 200 OK\r\nContent-Le", Send::kThenClose, EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"length_over_limit", k200 + "Content-Length: 4097\r\nConnection: close\r\n\r\n", Send::kWhole,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"length_at_limit", k200 + "Content-Length: 4096\r\nConnection: close\r\n\r\n" + std::string(4096, 'y'),
     Send::kWhole, EK_EV_RESP_CB_OK, nullptr},
    {"length_overflow", k200 + "Content-Length: 99999999999999999999999\r\nConnection: close\r\n\r\n",
     Send::kWhole, EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"length_negative", k200 + "Content-Length: -1\r\nConnection: close\r\n\r\n", Send::kWhole,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"garbage_status", "SSH-2.0-OpenSSH\r\n\r\n", Send::kWhole, EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"huge_head", k200 + "X-Fill: " + std::string(9000, 'h') + "\r\nConnection: close\r\n\r\n", Send::kWhole,
     EK_EV_RESP_CB_OTHER_ERR, nullptr},
    {"silence", "", Send::kSilent, EK_EV_RESP_CB_TIMEOUT, nullptr},
};

class EvHttpReply : public ::testing::TestWithParam<Case> {};

TEST_P(EvHttpReply, EndsAsExpected) {
    const Case &c = GetParam();
    Loop loop;
    // These are declared before the server because its handler holds references to them;
    // destruction runs in reverse, so they outlive it.
    std::mutex peer_done_m;
    std::condition_variable peer_done_cv;
    bool client_done = false;
    std::string request;
    ektest::Server server([&](const ektest::Peer &peer) {
        request = peer.read_head();
        switch (c.how) {
            case Send::kWhole:
                peer.send_all(c.reply);
                break;
            case Send::kBytewise:
                peer.send_bytewise(c.reply);
                break;
            case Send::kThenClose:
                peer.send_all(c.reply);
                return;  // the server closes
            case Send::kSilent:
                break;
        }
        // Keeps the connection open until the client has ended it.
        std::unique_lock<std::mutex> g(peer_done_m);
        // The predicate covers a client that finishes before this wait begins, and the time bound
        // releases the peer when a failed assertion leaves the test without setting client_done.
        peer_done_cv.wait_for(g, std::chrono::seconds(20), [&] { return client_done; });
    });
    ek_ev_http_ctx ctx{};
    Reply r;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/ntp";
    // The silent peer meets a short read timeout; the others a generous one.
    const int32_t timeout = c.how == Send::kSilent ? 200 : 20000;
    ASSERT_EQ(ek_ev_http_connect(loop.base(), &ctx, timeout, url.c_str(), 0, nullptr, Reply::cb, &r), 0);
    const std::string req = "POST /v1/ntp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(ek_ev_http_send(&ctx, reinterpret_cast<const uint8_t *>(req.data()),
                              static_cast<int32_t>(req.size())),
              0);
    ASSERT_TRUE(wait_finish(&ctx)) << c.name;
    {
        std::lock_guard<std::mutex> g(peer_done_m);
        client_done = true;
        peer_done_cv.notify_all();
    }
    std::lock_guard<std::mutex> g(r.m);
    // Checked with no further wait, so the client must have made its single callback before it
    // reports itself finished.
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result, c.result);
    if (c.result == EK_EV_RESP_CB_OK) {
        EXPECT_TRUE(r.had_body);
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
    } else {
        EXPECT_FALSE(r.had_body);
    }
    // Nothing here calls ek_ev_http_close: finishing alone must have released the connection and
    // cleared these pointers, on success and failure alike.
    EXPECT_EQ(ctx.bev, nullptr);
    EXPECT_EQ(ctx.tls_params, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, EvHttpReply, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(EvHttpConnect, RefusesBadUrlsAndUnreachablePeers) {
    Loop loop;
    // The server lives only inside the lambda; its port number is returned and outlasts it, giving
    // an address where a connection should be refused.
    const uint16_t closed = [] {
        ektest::Server s([](const ektest::Peer &) {});
        return s.port();
    }();
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/";
    // In order: text that does not parse, an unsupported scheme, an empty host, the closed port,
    // and https without a CA.
    const char *urls[] = {"not a url", "ftp://127.0.0.1/", "http:///path", refused.c_str(),
                          "https://127.0.0.1:1/"};  // no CA given
    for (const char *url : urls) {
        ek_ev_http_ctx ctx{};
        Reply r;
        // These failures are reported by the return value alone, so a caller must not wait for the
        // callback: the count stays 0. The context still counts as finished, and a later send is
        // turned down with 1.
        EXPECT_EQ(ek_ev_http_connect(loop.base(), &ctx, 1000, url, 0, nullptr, Reply::cb, &r), 1) << url;
        EXPECT_TRUE(ek_ev_is_finish(&ctx));
        EXPECT_EQ(ctx.state, HTTP_CON_ERROR);
        EXPECT_EQ(r.calls, 0);
        EXPECT_EQ(ek_ev_http_send(&ctx, reinterpret_cast<const uint8_t *>("x"), 1), 1);
    }
}

TEST(EvHttpConnect, CloseEndsWithoutCallbackAndKeepsOwnersLock) {
    Loop loop;
    std::mutex done_m;
    std::condition_variable done_cv;
    bool done = false;
    ektest::Server server([&](const ektest::Peer &peer) {
        peer.read_head();
        std::unique_lock<std::mutex> g(done_m);
        done_cv.wait_for(g, std::chrono::seconds(20), [&] { return done; });
    });
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    ek_ev_http_ctx ctx{};
    // Set before connecting, because connect has to initialise the rest of the context without
    // wiping the owner's pointer.
    ctx.lock = &lock;
    Reply r;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    ASSERT_EQ(ek_ev_http_connect(loop.base(), &ctx, -1, url.c_str(), 0, nullptr, Reply::cb, &r), 0);
    EXPECT_EQ(ctx.lock, &lock);
    EXPECT_EQ(ek_ev_http_buf_check(&ctx), 0);
    EXPECT_EQ(ek_ev_http_close(&ctx), 0);
    // A repeated close is harmless but distinguishable: the first returns 0, the second 1 because
    // nothing is open any more.
    EXPECT_EQ(ek_ev_http_close(&ctx), 1);
    EXPECT_TRUE(ek_ev_is_finish(&ctx));
    {
        std::lock_guard<std::mutex> g(done_m);
        done = true;
        done_cv.notify_all();
    }
    EXPECT_EQ(r.calls, 0);
}

TEST(EvHttpKvp, AppendStopsAtMax) {
    kvp pairs[2];
    // Room for two pairs, none used. The third append finds the count at the maximum and returns 1
    // instead of writing past the array; the reset makes the same storage usable again by
    // returning the count to 0.
    kvp_root root{pairs, 2, 0};
    char k[] = "k", v[] = "v";
    EXPECT_EQ(ek_kvp_append(&root, k, v), 0);
    EXPECT_EQ(ek_kvp_append(&root, k, v), 0);
    EXPECT_EQ(ek_kvp_append(&root, k, v), 1);
    ek_kvp_rst(&root);
    EXPECT_EQ(root.cnt, 0);
}

}  // namespace
