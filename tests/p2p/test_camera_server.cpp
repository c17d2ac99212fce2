// The camera server over a reliable-UDP peer connection between two loopback peers: the live
// stream's pump (empty ticks, end of stream, a viewer that goes away), its send-buffer figures,
// the refusal without a cipher key, and the stop that finishes held requests.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "camera/monitor.h"
#include "camera/state.h"
#include "core/cipher.h"
#include "http/server.h"
#include "http/tcp.h"
#include "net/state.h"
#include "ekora/p2p/camera_p2p.h"
#include "http/hub.h"
#include "http/message.h"
#include "link_test_support.h"
#include "trel_test_support.h"

namespace {

using namespace p2p;
using p2p::http::Hub;
using p2p::http::Request;
using p2p::http::Response;
using p2p_test::Link;
namespace ht = p2p::http::trel;

// What the SDK side saw and what its send_data hands out next.
struct Sdk {
    // "" = nothing this tick; "EOF" = end of stream; "ZERO" = a buffer of no bytes.
    std::deque<std::string> frames;
    bool endless = false;
    int inits = 0, stops = 0, datas = 0, freed = 0;
    std::string params, peer;
    send_stats_t stats{};
    uint8_t handle = 1;
};
Sdk *gSdk = nullptr;

void freeFrame(uint8_t *buf, size_t) {
    ++gSdk->freed;
    delete[] buf;
}

data_frame_t give(const std::string &bytes) {
    data_frame_t f{};
    f.frame_buf = new uint8_t[bytes.size()];
    memcpy(f.frame_buf, bytes.data(), bytes.size());
    f.frame_size = bytes.size();
    f.buf_free_fn = freeFrame;
    return f;
}

ipc_p2p_cb_t callbacks() {
    ipc_p2p_cb_t cb{};
    cb.send_init = [](const char *params, const char *peer) -> void * {
        ++gSdk->inits;
        gSdk->params = params;
        gSdk->peer = peer;
        return &gSdk->handle;
    };
    cb.send_data = [](void *h) -> data_frame_t {
        EXPECT_EQ(h, &gSdk->handle);
        ++gSdk->datas;
        gSdk->stats = camera_p2p_get_send_stats(h);
        if (gSdk->endless) return give(std::string(4096, 'e'));
        data_frame_t none{};
        if (gSdk->frames.empty()) return none;
        const std::string next = gSdk->frames.front();
        gSdk->frames.pop_front();
        if (next == "EOF") none.frame_size = static_cast<size_t>(-1);
        if (next == "ZERO") return give(std::string());
        return next.empty() || next == "EOF" ? none : give(next);
    };
    cb.send_stop = [](void *h) -> int {
        EXPECT_EQ(h, &gSdk->handle);
        ++gSdk->stops;
        return 0;
    };
    return cb;
}

struct Camera : Link {
    Camera() {
        gSdk = &sdk;
        saved = camera::kCallbacks;
        camera::kCallbacks = callbacks();
        ca.reset(over(a, kA, kB));
        cb.reset(over(b, kB, kA));
        hub = Hub::create();
        monitor = camera::Monitor::create();
        monitor->prepare();
        hub->load(monitor);
        hub->add(cb->listener());
        cb->listener()->listen();
    }
    ~Camera() {
        if (hub) {
            hub->remove(cb->listener());
            monitor->stop();
            delete hub;  // and the monitor with it
        }
        ca.reset();
        cb.reset();
        camera::kCallbacks = saved;
        gSdk = nullptr;
    }
    struct Result {
        int completes = 0, status = 0, error = 0;
        std::string body;
    };
    Request *get(const std::string &pathQuery, Result *out) {
        Request *r = Request::with("trel");
        ca->addLocal(static_cast<ht::Stream *>(r->stream));
        r->url = std::string("http://") + kB + ".kelo/" + camera::virtualHost() + pathQuery;
        r->response()->on("chunk", [out](Response *rs) {
            out->body += rs->bodyText(), evbuffer_drain(rs->body, rs->bodyLength());
        });
        r->response()->on("complete", [out](Response *rs) {
            ++out->completes;
            out->status = rs->status;
            out->error = rs->errorCode();
            out->body += rs->bodyText();
        });
        EXPECT_EQ(r->get(), 0);
        return r;
    }
    Sdk sdk;
    ipc_p2p_cb_t saved{};
    std::unique_ptr<ht::Connection> ca, cb;
    Hub *hub = nullptr;
    camera::Monitor *monitor = nullptr;
};

// Empty ticks keep the stream open, the end of stream finishes it without send_stop, every
// frame is released, and the figures of the reliable-UDP stream reach the SDK.
TEST(CameraServerTrel, LiveStreamPumpsUntilTheEndOfStream) {
    Camera cam;
    const std::string one = trel_test::randomBytes(20000, 4), two = trel_test::randomBytes(30000, 5);
    cam.sdk.frames = {one, "", "", two, "", "EOF"};
    Camera::Result res;
    cam.get("/ipc.flv?x=1&_crypto=off&_peername=viewer9&y=2", &res);
    ASSERT_TRUE(cam.engine.runUntil([&] { return res.completes > 0; }, 60));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.error, 0);
    EXPECT_TRUE(res.body == one + two) << res.body.size();
    EXPECT_EQ(cam.sdk.inits, 1);
    EXPECT_EQ(cam.sdk.params, "x=1&y=2");
    EXPECT_EQ(cam.sdk.peer, "viewer9");
    EXPECT_EQ(cam.sdk.stops, 0);
    EXPECT_EQ(cam.sdk.freed, 2);
    EXPECT_EQ(cam.sdk.datas, 6);
    EXPECT_EQ(cam.sdk.stats.link_mode, 1u);  // a direct path
    EXPECT_EQ(cam.monitor->streams(), 0u);
    // The stream is gone from the figures as well.
    EXPECT_EQ(camera_p2p_get_send_buf(&cam.sdk.handle), 0u);
}

// A viewer that goes away mid-stream: send_stop once, the stream leaves the table.
TEST(CameraServerTrel, AViewerThatLeavesStopsTheStream) {
    Camera cam;
    cam.sdk.endless = true;
    Camera::Result res;
    Request *r = cam.get("/ipc.flv?_crypto=off", &res);
    ASSERT_TRUE(cam.engine.runUntil([&] { return res.body.size() > 50000; }, 60));
    r->cancel();
    ASSERT_TRUE(cam.engine.runUntil([&] { return cam.sdk.stops > 0; }, 60));
    EXPECT_EQ(cam.sdk.stops, 1);
    EXPECT_EQ(cam.monitor->streams(), 0u);
}

// With a sender's queue in front (the SDK's frame ring): send_data is asked only once the
// library holds nothing of the stream, the watermark events count the queue, and a backlog past
// the high mark makes the pump ask the queue to shed, tick after tick, until it is back under.
struct Queue {
    size_t bytes = 0;
    int sheds = 0;
    std::vector<size_t> heldAtFetch;  // the library's bytes of the stream at each send_data
    std::vector<ipc_p2p_event_t> events;
};
Queue *gQueue = nullptr;

TEST(CameraServerTrel, ASendersQueueIsCountedAndShedPastTheHighMark) {
    // What the callbacks touch outlives the camera's teardown.
    Queue q;
    Camera::Result res;
    Camera cam;
    gQueue = &q;
    cam.sdk.endless = true;
    camera::kCallbacks.send_data = [](void *h) -> data_frame_t {
        gQueue->heldAtFetch.push_back(camera_p2p_get_send_buf(h));
        return give(std::string(4096, 'q'));
    };
    camera::kCallbacks.notify_event = [](ipc_p2p_event_t e, void *h) {
        EXPECT_EQ(h, &gSdk->handle);
        gQueue->events.push_back(e);
    };
    ASSERT_EQ(camera_p2p_set_buf_watermark(100000, 200000, 300000), 0);
    const ipc_p2p_send_queue_t sq{[](void *) { return gQueue->bytes; }, [](void *) { ++gQueue->sheds; },
                                  nullptr};
    camera_p2p_set_send_queue(&sq);
    Request *r = cam.get("/ipc.flv?_crypto=off", &res);
    ASSERT_TRUE(cam.engine.runUntil([&] { return res.body.size() > 200000; }, 60));
    EXPECT_EQ(q.sheds, 0);
    EXPECT_TRUE(q.events.empty());
    for (size_t held : q.heldAtFetch) EXPECT_EQ(held, 0u);

    q.bytes = 400000;  // the viewer fell behind: the backlog waits in the queue
    ASSERT_TRUE(cam.engine.runUntil([&] { return q.sheds >= 3; }, 60));
    ASSERT_GE(q.events.size(), 2u);
    EXPECT_EQ(q.events[0], IPC_P2P_EVENT_BUF_WATERMARK_WARN);
    EXPECT_EQ(q.events[1], IPC_P2P_EVENT_BUF_WATERMARK_HIGH);
    q.bytes = 0;  // shed: back under the low mark
    ASSERT_TRUE(cam.engine.runUntil(
        [&] { return !q.events.empty() && q.events.back() == IPC_P2P_EVENT_BUF_WATERMARK_LOW; }, 60));
    const int sheds = q.sheds;
    const size_t before = res.body.size();
    ASSERT_TRUE(cam.engine.runUntil([&] { return res.body.size() > before + 100000; }, 60));
    EXPECT_EQ(q.sheds, sheds);

    r->cancel();
    ASSERT_TRUE(cam.engine.runUntil([&] { return cam.sdk.stops > 0; }, 60));
    camera_p2p_set_send_queue(nullptr);
    camera_p2p_set_buf_watermark(131072, 409600, 524288);
}

// A stream still open when the server goes: the SDK gets its send_stop, and the transport's
// later teardown does not call into the server that is gone.
TEST(CameraServerTrel, AStreamStillOpenAtTeardownIsStopped) {
    Camera cam;
    cam.sdk.endless = true;
    Camera::Result res;
    cam.get("/ipc.flv?_crypto=off", &res);
    ASSERT_TRUE(cam.engine.runUntil([&] { return res.body.size() > 10000; }, 60));
    cam.hub->remove(cam.cb->listener());
    delete cam.hub;  // the monitor goes with it
    cam.hub = nullptr;
    EXPECT_EQ(cam.sdk.stops, 1);
}

// Over a P2P transport the key is the camera's own information text; without one the stream
// is refused rather than sent in the clear.
TEST(CameraServerTrel, NoInformationTextNoStream) {
    ASSERT_TRUE(camera::plainInfo().empty());
    Camera cam;
    cam.sdk.endless = true;
    Camera::Result res;
    cam.get("/ipc.flv?_token=abc", &res);
    ASSERT_TRUE(cam.engine.runUntil([&] { return res.completes > 0; }, 60));
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(cam.sdk.inits, 0);
    EXPECT_EQ(cam.sdk.datas, 0);
}

// A keep-alive still open when the server stops is answered and finished.
TEST(CameraServerTrel, StopFinishesHeldRequests) {
    Camera cam;
    Request *r = Request::with("trel");
    cam.ca->addLocal(static_cast<ht::Stream *>(r->stream));
    r->url = std::string("http://") + Link::kB + ".kelo/" + camera::virtualHost() + "/keepalive";
    r->setTransferType(http::kChunked);
    Camera::Result res;
    r->response()->on("complete", [&res](Response *rs) {
        ++res.completes;
        res.status = rs->status;
    });
    ASSERT_EQ(r->post(), 0);
    r->write(reinterpret_cast<const uint8_t *>("ping"), 4);
    ASSERT_TRUE(cam.engine.runUntil([&] { return cam.monitor->liveRequests() == 1; }, 60));
    cam.monitor->stop();
    EXPECT_EQ(cam.monitor->liveRequests(), 0u);
    ASSERT_TRUE(cam.engine.runUntil([&] { return res.completes > 0; }, 60));
    EXPECT_EQ(res.status, 200);
    r->end();
}

// A LAN viewer over TCP: the stream is enciphered with the LAN text and the viewer's token;
// an empty frame neither breaks the cipher nor ends the stream.
TEST(CameraServerTcp, LanStreamIsEncipheredAndSkipsEmptyFrames) {
    Sdk sdk;
    gSdk = &sdk;
    const ipc_p2p_cb_t saved = camera::kCallbacks;
    camera::kCallbacks = callbacks();
    set_zelp_local_info("lan-secret", 0);
    {
        p2p_test::Engine engine;
        http::init();
        camera::Monitor *monitor = camera::Monitor::create();
        monitor->prepare();
        ASSERT_EQ(http::load(monitor), 0);
        const int port = http::tcp::listen(0, "127.0.0.1");
        ASSERT_GT(port, 1);
        const std::string one = trel_test::randomBytes(5000, 6), two = trel_test::randomBytes(7000, 7);
        sdk.frames = {one, "ZERO", "", two, "EOF"};
        Request *r = Request::with("tcp");
        r->url = "http://127.0.0.1:" + std::to_string(port) + "/" + camera::virtualHost() +
                 "/ipc.flv?_token=tk1&_crypto=off&_port=81";
        Camera::Result res;
        r->response()->on("complete", [&res](Response *rs) {
            ++res.completes;
            res.status = rs->status;
            res.body = rs->bodyText();
        });
        ASSERT_EQ(r->get(), 0);
        ASSERT_TRUE(engine.runUntil([&] { return res.completes > 0; }, 60));
        EXPECT_EQ(res.status, 200);
        std::string plain = res.body;
        ASSERT_EQ(plain.size(), one.size() + two.size());
        ASSERT_EQ(utils_data_cipher_ot(plain.data(), plain.size(), &plain[0], "lan-secret", "tk1"), 0);
        EXPECT_TRUE(plain == one + two);
        EXPECT_EQ(sdk.freed, 3);
        EXPECT_EQ(sdk.peer, "local_127.0.0.1:81");
        monitor->stop();
        http::destroy();
        defer::flush();
    }
    set_zelp_local_info("", 0);
    camera::kCallbacks = saved;
    gSdk = nullptr;
}

}  // namespace

namespace {

// A request on the camera's loopback listener under "/forward/<viewer>.kelo/" goes on to that
// viewer over its peer connection, body and headers kept, with the camera's own peer name
// added to "X-Forwarded-For"; the viewer's answer comes back.
TEST(CameraServerForward, LoopbackRequestReachesTheViewerOverItsPeerConnection) {
    Link l;
    http::init();
    net::kMyself->setName(Link::kB);  // the camera
    camera::Monitor *monitor = camera::Monitor::create();
    monitor->prepare();
    ASSERT_EQ(http::load(monitor), 0);
    // The viewer's side of the link, with its feedback route, on the same Hub.
    http::Server *viewer = http::Server::create();
    viewer->name = "viewer.zelp";
    std::string seenBody, seenXff, seenCustom;
    bool seenHost = false;
    viewer->post(http::EqualMatch("/feedback"), [&](Request *q, Response *) {
        q->on("complete", [&](Request *r) {
            seenBody = r->bodyText();
            const std::string *x = r->header("X-Forwarded-For");
            seenXff = x ? *x : "";
            const std::string *c = r->header("X-Custom");
            seenCustom = c ? *c : "";
            const std::string *h = r->header("Host");
            seenHost = h && h->find("127.0.0.1") != std::string::npos;
            r->response()->status = 200;
            r->response()->setBody("reply-from-viewer");
            r->response()->end();
        });
    });
    ASSERT_EQ(http::load(viewer), 0);
    // The camera's connection to the viewer: the one of the link, whatever the net layer would
    // make of these test names.
    ht::kConnPool->setConnector([&l](const std::string &name) { return name == Link::kA ? l.b : nullptr; });
    ht::kConnPool->onNetConnection(l.b);
    std::unique_ptr<ht::Connection> va(Link::over(l.a, Link::kA, Link::kB));
    http::kHub->add(va->listener());
    va->listener()->listen();
    const int port = http::tcp::listen(0, "127.0.0.1");
    ASSERT_GT(port, 1);

    Request *r = Request::with("tcp");
    r->url = "http://127.0.0.1:" + std::to_string(port) + "/" + camera::virtualHost() + "/forward/" +
             Link::kA + ".kelo/viewer.zelp/feedback?_token=1";
    r->setHeader("X-Forwarded-For", "10.0.0.9");
    r->setHeader("X-Custom", "kept");
    r->setHeader("Content-Type", "text/plain");
    r->setBody("feedback-body");
    int status = 0;
    std::string body;
    r->response()->on("complete", [&](Response *rs) {
        status = rs->status;
        body = rs->bodyText();
    });
    ASSERT_EQ(r->post(), 0);
    ASSERT_TRUE(l.engine.runUntil([&] { return status != 0; }, 60));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "reply-from-viewer");
    EXPECT_EQ(seenBody, "feedback-body");
    EXPECT_EQ(seenXff, std::string("10.0.0.9,") + Link::kB);
    EXPECT_EQ(seenCustom, "kept");
    EXPECT_FALSE(seenHost);

    // A viewer the camera cannot reach: each forward fails at once, answered 502, and its proxy
    // request goes with it (the sanitizer build counts what is left).
    for (int i = 0; i < 5; ++i) {
        Request *f = Request::with("tcp");
        f->url = "http://127.0.0.1:" + std::to_string(port) + "/" + camera::virtualHost() +
                 "/forward/nobody.kelo/viewer.zelp/feedback?_token=1";
        f->setBody("to-nobody");
        int failed = 0;
        f->response()->on("complete", [&failed](Response *rs) { failed = rs->status; });
        ASSERT_EQ(f->post(), 0);
        ASSERT_TRUE(l.engine.runUntil([&] { return failed != 0; }, 60));
        EXPECT_EQ(failed, 502);
    }
    http::kHub->remove(va->listener());
    va.reset();
    http::destroy();
    defer::flush();
}

// What the camera relays is as large as the camera makes it, and a kept connection carries
// request after request: the limit on what peers send the camera is not the feedback's.
TEST(CameraServerForward, FeedbackOfAnySizeRequestAfterRequestOnAKeptConnection) {
    Link l;
    http::init();
    net::kMyself->setName(Link::kB);
    camera::Monitor *monitor = camera::Monitor::create();
    monitor->prepare();
    ASSERT_EQ(http::load(monitor), 0);
    http::Server *viewer = http::Server::create();
    viewer->name = "viewer.zelp";
    std::vector<size_t> seen;
    viewer->post(http::EqualMatch("/feedback"), [&](Request *q, Response *) {
        q->setBodyLimit(http::kOpenLength);
        q->on("complete", [&](Request *r) {
            const std::string b = r->bodyText();
            // Each body is its own size's pattern, whole and in order.
            std::string want(b.size(), '\0');
            for (size_t i = 0; i < want.size(); ++i)
                want[i] = static_cast<char>('a' + (i * 7 + b.size()) % 26);
            seen.push_back(b == want ? b.size() : size_t(-1));
            r->response()->status = 200;
            r->response()->setBody("ok");
            r->response()->end();
        });
    });
    ASSERT_EQ(http::load(viewer), 0);
    ht::kConnPool->setConnector([&l](const std::string &name) { return name == Link::kA ? l.b : nullptr; });
    ht::kConnPool->onNetConnection(l.b);
    std::unique_ptr<ht::Connection> va(Link::over(l.a, Link::kA, Link::kB));
    http::kHub->add(va->listener());
    va->listener()->listen();
    const int port = http::tcp::listen(0, "127.0.0.1");
    ASSERT_GT(port, 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + camera::virtualHost() +
                            "/forward/" + Link::kA + ".kelo/viewer.zelp/feedback?_token=1";
    const size_t sizes[] = {3 << 20, 70000, 100000, 300000, 10, 70000};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        std::string body(n, '\0');
        for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        Request *r = Request::with("tcp");
        r->url = url;
        r->setHeader("Content-Type", "text/plain");
        r->setBody(body);
        int status = 0;
        r->response()->on("complete", [&](Response *rs) { status = rs->status; });
        ASSERT_EQ(r->post(), 0);
        ASSERT_TRUE(l.engine.runUntil([&] { return status != 0; }, 120));
        EXPECT_EQ(status, 200);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), n);
    }
    EXPECT_EQ(seen.size(), sizeof sizes / sizeof sizes[0]);
    http::kHub->remove(va->listener());
    va.reset();
    http::destroy();
    defer::flush();
}

}  // namespace
