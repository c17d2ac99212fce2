// The camera API: clamps and refusals of the init, the settings calls, events on the engine
// thread, the published information after NAT detection against coturn, and the units of the
// camera server that decide what a viewer gets.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/monitor.h"
#include "camera/state.h"
#include "camera/stun_list.h"
#include "core/cipher.h"
#include "ekora/p2p/camera_p2p.h"
#include "net/peer.h"
#include "net/stun.h"
#include "stun_servers.h"
#include "trel/datagram.h"
#include "trel/sender.h"

namespace {

using namespace p2p;

// What the engine thread reported, waited for with a deadline.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, std::thread::id>> seen;

    bool waitCount(size_t n, int seconds = 60) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return seen.size() >= n; });
    }
    bool waitFor(int event, int seconds = 60) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (auto &e : seen)
                if (e.first == event) return true;
            return false;
        });
    }
    size_t count(int event) {
        std::lock_guard<std::mutex> lock(m);
        size_t n = 0;
        for (auto &e : seen) n += e.first == event;
        return n;
    }
};
Events *gEvents = nullptr;

void onEvent(ipc_p2p_event_t e, void *) {
    if (!gEvents) return;
    std::lock_guard<std::mutex> lock(gEvents->m);
    gEvents->seen.emplace_back(static_cast<int>(e), std::this_thread::get_id());
    gEvents->cv.notify_all();
}

// What the learned-host hook gives and what it was asked for.
struct LearnedHost {
    std::string host;
    size_t length = 0;  // what the hook claims; the real length unless a case lies
    std::vector<int> modules;
};
LearnedHost gLearned;

size_t learnedHook(int module, char *buf, size_t cap) {
    gLearned.modules.push_back(module);
    snprintf(buf, cap, "%s", gLearned.host.c_str());
    return gLearned.length;
}

void learn(const std::string &host) {
    gLearned.host = host;
    gLearned.length = host.size();
    camera_p2p_set_host_hook(learnedHook);
}

// Puts back the process-wide settings the API changes, so other tests see the defaults.
class CameraApi : public ::testing::Test {
  protected:
    void SetUp() override {
        gEvents = &events;
        cb.notify_event = onEvent;
        params.product_id = "PRODUCT01";
        params.device_name = "device01";
        params.device_secret = "secret";
        params.log_level = ZELP_LOG_DISABLE;
        mtu = net::trel::kMTU;
        mdu = net::trel::kMDU;
        pacing = net::trel::Sender::pacingInterval();
        keepalive = net::stun::AliveSensor::kKeepaliveInterval;
        retry = net::stun::AccessSensor::kRetryTimes;
        stun = *get_p2p_stun_info();
        // A listen port of its own: the tests of this suite run side by side as processes,
        // and on the default port all but one would find it taken.
        set_zelp_local_info("", ek_test::free_port());
    }
    void TearDown() override {
        EXPECT_EQ(camera_p2p_destroy(), 0);
        gEvents = nullptr;
        net::trel::kMTU = mtu;
        net::trel::kMDU = mdu;
        net::trel::Sender::setPacingInterval(pacing);
        net::stun::AliveSensor::kKeepaliveInterval = keepalive;
        net::stun::AccessSensor::kRetryTimes = retry;
        *get_p2p_stun_info() = stun;
        camera_p2p_set_buf_watermark(131072, 409600, 524288);
        set_zelp_local_info("", 34567);
        camera_p2p_set_host_hook(nullptr);
        gLearned = LearnedHost{};
    }
    Events events;
    ipc_p2p_cb_t cb{};
    ipc_p2p_init_params_t params{};
    uint32_t mtu = 0, mdu = 0;
    int pacing = 0, keepalive = 0, retry = 0;
    p2p_stun_info_t stun{};
};

struct InitCase {
    uint32_t mtuIn, mtuOut, mdu;
    uint32_t senderIn, senderOut;
    uint32_t keepIn, keepOut;
    uint32_t retryIn, retryOut;
};

// The values written back into the record and the ones the transport then uses.
TEST_F(CameraApi, InitClampsAndWritesBack) {
    const InitCase cases[] = {
        {1500, 1200, 1135, 0, 10, 95, 90, 0, 3},
        {300, 500, 435, 3, 5, 0, 10, 1, 5},
        {0, 1200, 1135, 200, 100, 4, 5, 200, 100},
        {800, 800, 735, 50, 50, 30, 30, 7, 7},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.mtuIn);
        params.mtu_size = c.mtuIn;
        params.sender_interval_ms = c.senderIn;
        params.keepalive_interval_s = c.keepIn;
        params.access_retry_times = c.retryIn;
        ASSERT_EQ(camera_p2p_init(&cb, &params), 0);
        EXPECT_EQ(params.mtu_size, c.mtuOut);
        EXPECT_EQ(camera_p2p_get_mtu(), static_cast<int>(c.mtuOut));
        EXPECT_EQ(net::trel::kMDU.load(), c.mdu);
        EXPECT_EQ(params.sender_interval_ms, c.senderOut);
        EXPECT_EQ(net::trel::Sender::pacingInterval(), static_cast<int>(c.senderOut));
        EXPECT_EQ(params.keepalive_interval_s, c.keepOut);
        EXPECT_EQ(net::stun::AliveSensor::kKeepaliveInterval.load(), static_cast<int>(c.keepOut));
        EXPECT_EQ(params.access_retry_times, c.retryOut);
        EXPECT_EQ(net::stun::AccessSensor::kRetryTimes.load(), static_cast<int>(c.retryOut));
        // A second init while running is refused and leaves the engine as it was.
        ipc_p2p_init_params_t again = params;
        again.mtu_size = 900;
        EXPECT_EQ(camera_p2p_init(&cb, &again), -1);
        EXPECT_EQ(camera_p2p_get_mtu(), static_cast<int>(c.mtuOut));
        ASSERT_EQ(camera_p2p_destroy(), 0);
    }
}

TEST_F(CameraApi, InitRefusesIncompleteDeviceInformation) {
    struct Case {
        const char *product, *device, *secret;
    } const cases[] = {
        {nullptr, "d", "s"}, {"", "d", "s"},      {"p", nullptr, "s"},
        {"p", "", "s"},      {"p", "d", nullptr}, {"p", "d", ""},
    };
    for (const Case &c : cases) {
        params.product_id = c.product;
        params.device_name = c.device;
        params.device_secret = c.secret;
        EXPECT_EQ(camera_p2p_init(&cb, &params), -1);
        // No engine was made: a later init is not refused as "already running".
        params.product_id = "p";
        params.device_name = "d";
        params.device_secret = "s";
        ASSERT_EQ(camera_p2p_init(&cb, &params), 0);
        ASSERT_EQ(camera_p2p_destroy(), 0);
    }
    EXPECT_EQ(camera_p2p_init(&cb, nullptr), -1);
}

TEST_F(CameraApi, MtuIsClampedAndGivesThePayloadSize) {
    const std::pair<unsigned, int> cases[] = {{0, 500}, {499, 500}, {500, 500}, {1200, 1200}, {5000, 1200}};
    for (const auto &c : cases) {
        EXPECT_EQ(camera_p2p_set_mtu(c.first), c.second - 65) << c.first;
        EXPECT_EQ(camera_p2p_get_mtu(), c.second);
    }
}

TEST_F(CameraApi, WatermarksAcceptOnlyAnOrderedTriple) {
    struct Case {
        size_t low, warn, high;
        int rc;
        bool on;
        size_t wantLow, wantWarn, wantHigh;
    } const cases[] = {
        {0, 0, 0, 0, false, 131072, 409600, 524288},  // control off, marks kept
        {3, 2, 5, -1, true, 131072, 409600, 524288},  // refused, control back on
        {1, 2, 3, 0, true, 1, 2, 3},
        {5, 5, 6, -1, true, 1, 2, 3},
        {7, 8, 8, -1, true, 1, 2, 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(camera_p2p_set_buf_watermark(c.low, c.warn, c.high), c.rc) << c.low << " " << c.warn;
        EXPECT_EQ(camera::kMarks.on.load(), c.on);
        EXPECT_EQ(camera::kMarks.low.load(), c.wantLow);
        EXPECT_EQ(camera::kMarks.warn.load(), c.wantWarn);
        EXPECT_EQ(camera::kMarks.high.load(), c.wantHigh);
    }
}

// A changed protocol is told to the SDK once, on the engine thread, and never while the
// library is not running; an unchanged one is not told.
TEST_F(CameraApi, ProtocolChangeIsRaisedOnTheEngineThreadOnlyWhenRunning) {
    p2p_auto_info_t info = camera::autoInfo();
    ASSERT_EQ(camera_p2p_init(&cb, &params), 0);
    ASSERT_EQ(camera_p2p_destroy(), 0);
    info.protocol = info.protocol == 1 ? 0 : 1;
    EXPECT_EQ(camera_p2p_set_auto_info(info, false), 0);  // not running: nobody is told
    ASSERT_EQ(camera_p2p_init(&cb, &params), 0);
    const size_t before = events.count(IPC_P2P_EVENT_PROTOCOL_CHANGE);
    info.protocol = info.protocol == 1 ? 0 : 1;
    EXPECT_EQ(camera_p2p_set_auto_info(info, false), 0);
    EXPECT_EQ(camera_p2p_set_auto_info(info, false), 0);  // unchanged
    info.protocol = info.protocol == 1 ? 0 : 1;
    EXPECT_EQ(camera_p2p_set_auto_info(info, true), 0);
    ASSERT_TRUE(events.waitCount(before + 2));
    ASSERT_EQ(camera_p2p_destroy(), 0);
    EXPECT_EQ(events.count(IPC_P2P_EVENT_PROTOCOL_CHANGE), before + 2);
    for (auto &e : events.seen) EXPECT_NE(e.second, std::this_thread::get_id());
    EXPECT_EQ(camera_p2p_auto_info_is_valid(), 1);
    info.mtu = 700;
    camera_p2p_set_auto_info(info, false);
    EXPECT_EQ(camera_p2p_get_mtu(), 700);
    EXPECT_EQ(camera_p2p_auto_info_is_valid(), 1);  // never cleared
    info.mtu = 0;
    camera_p2p_set_auto_info(info, false);
}

// After NAT detection the published text is "ZELP", the peer name enciphered with the device
// identity, "%" and the version when it fits; it is gone after destroy.
TEST_F(CameraApi, InformationIsPublishedAfterDetectionAndClearedByDestroy) {
    p2p_test::Coturn coturn;
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    // Over UDP, whatever an earlier test pushed.
    p2p_auto_info_t info = camera::autoInfo();
    info.protocol = 0;
    camera_p2p_set_auto_info(info, false);
    EXPECT_EQ(get_zelp_info(), nullptr);
    EXPECT_FALSE(is_zelp_info_ready());
    p2p_stun_info_t *rec = get_p2p_stun_info();
    rec->host = "127.0.0.1";
    rec->fallback = "127.0.0.1";
    rec->port = coturn.address(0).port();
    set_zelp_local_info("lan-text", 0);
    // The identity is the caller's only for the call: the library keeps its own copy.
    char product[] = "PRODUCT01", device[] = "device01";
    params.product_id = product;
    params.device_name = device;
    ASSERT_EQ(camera_p2p_init(&cb, &params), 0);
    memset(product, 'X', sizeof product - 1);
    memset(device, 'Y', sizeof device - 1);
    ASSERT_TRUE(events.waitFor(IPC_P2P_EVENT_PEER_READY));
    EXPECT_EQ(events.count(IPC_P2P_EVENT_LOCAL_NET_READY), 1u);
    ASSERT_TRUE(is_zelp_info_ready());
    const std::string published = get_zelp_info();
    ASSERT_EQ(published.compare(0, 4, "ZELP"), 0) << published;
    EXPECT_LE(published.size(), 63u);
    std::string body = published.substr(4);
    const size_t pct = body.find('%');
    if (pct != std::string::npos) {
        EXPECT_EQ(body.substr(pct + 1), "2.4.45");
        body.resize(pct);
    }
    char buf[128] = {0};
    memcpy(buf, body.data(), body.size());
    ASSERT_EQ(utils_text_cipher_conv(buf, "PRODUCT01", "device01", 0), 0);
    EXPECT_TRUE(net::Peer::isValidName(buf)) << buf;
    ASSERT_EQ(camera_p2p_destroy(), 0);
    EXPECT_EQ(get_zelp_info(), nullptr);
    EXPECT_FALSE(is_zelp_info_ready());
}

// The start detects with the host the device learned, not the record's: nothing answers at
// the record's host, the stand-in answers at the learned one.
TEST_F(CameraApi, DetectionUsesTheLearnedStunHost) {
    p2p_test::Coturn coturn;
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    p2p_auto_info_t info = camera::autoInfo();
    info.protocol = 0;
    camera_p2p_set_auto_info(info, false);
    p2p_stun_info_t *rec = get_p2p_stun_info();
    rec->host = "127.0.0.3";
    rec->fallback = "127.0.0.3";
    rec->port = coturn.address(0).port();
    learn("127.0.0.2");
    ASSERT_EQ(camera_p2p_init(&cb, &params), 0);
    ASSERT_TRUE(events.waitFor(IPC_P2P_EVENT_PEER_READY)) << "the learned host was not probed";
    EXPECT_EQ(events.count(IPC_P2P_EVENT_PEER_CONNECT_FAIL), 0u);
    EXPECT_EQ(gLearned.modules, std::vector<int>{1}) << "asked once, for the P2P module";
}

std::vector<std::string> texts(const std::vector<net::Address> &list) {
    std::vector<std::string> out;
    for (const net::Address &a : list) out.push_back(a.toString());
    return out;
}

// The list for the UDP and the TCP record: a learned host takes the record's host's place and
// keeps its fallback behind each answer; a host that is absent, too long or not a host name or
// IPv4 address leaves the record's host in use.
TEST_F(CameraApi, StunListTakesAnAcceptableLearnedHostForEitherRecord) {
    const std::string label(63, 'a');
    const std::string longest = label + "." + label;  // 127 characters
    using List = std::vector<std::string>;
    const List builtIn = {"127.0.0.9:20002", "127.0.0.8:20002"};
    struct Case {
        const char *what;
        bool hook;
        std::string host;
        List want;
    } cases[] = {
        {"no hook", false, "", builtIn},
        {"nothing learned", true, "", builtIn},
        {"IPv4 literal", true, "127.0.0.2", {"127.0.0.2:20002", "127.0.0.8:20002"}},
        {"host name", true, "localhost", {"127.0.0.1:20002", "127.0.0.8:20002"}},
        {"over-long", true, longest + "a", builtIn},
        {"space", true, "stun host.test", builtIn},
        {"with a port", true, "127.0.0.2:3478", builtIn},
        {"IPv6 literal", true, "::1", builtIn},
        {"short address", true, "127.1", builtIn},
        {"octet out of range", true, "127.0.0.256", builtIn},
        {"leading hyphen", true, "-stun.test", builtIn},
        {"trailing hyphen", true, "stun-.test", builtIn},
        {"empty label", true, "stun..test", builtIn},
        {"underscore", true, "stun_1.test", builtIn},
        {"label over 63", true, std::string(64, 'a') + ".test", builtIn},
        {"control character", true, "stun.test\n", builtIn},
        {"a URL", true, "http://stun.test", builtIn},
        {"only a dot", true, ".", builtIn},
    };
    for (int protocol : {0, 1}) {
        const p2p_stun_info_t rec = {"127.0.0.9", "127.0.0.8", 20002, protocol};
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (protocol ? " (TCP)" : " (UDP)"));
            camera_p2p_set_host_hook(nullptr);
            gLearned = LearnedHost{};
            if (c.hook) learn(c.host);
            EXPECT_EQ(texts(camera::stunServers(rec)), c.want);
            if (c.hook) {
                EXPECT_EQ(gLearned.modules, std::vector<int>{1});
            }
        }
    }
    // A hook whose length disagrees with the text it copied (a cut or an inner terminator).
    const p2p_stun_info_t rec = {"127.0.0.9", "127.0.0.8", 20002, 0};
    learn("127.0.0.2");
    gLearned.length = 200;
    EXPECT_EQ(texts(camera::stunServers(rec)), builtIn);
    gLearned.length = 4;
    EXPECT_EQ(texts(camera::stunServers(rec)), builtIn);
    // Names checked on their own, as they would need the resolver.
    EXPECT_TRUE(camera::isStunHost(longest));
    EXPECT_FALSE(camera::isStunHost(longest + "a"));
    EXPECT_TRUE(camera::isStunHost("stun-1.example.test."));
    EXPECT_TRUE(camera::isStunHost("1stun.example"));
    EXPECT_FALSE(camera::isStunHost(std::string("127.0.0.1\0.x", 12))) << "an inner terminator";
}

TEST_F(CameraApi, FeedbackRefusalsLeaveNothingToRead) {
    char reply[16];
    const std::string longName = "local_" + std::string(40, '1') + ":80";
    const char *names[] = {
        "local_127.0.0.1", "local_:80", "local_1.2.3.4:", "local_1.2.3.4:8x", longName.c_str(), nullptr};
    for (const char *n : names) {
        size_t len = sizeof reply;
        EXPECT_EQ(camera_send_feedback_sync(n, const_cast<char *>("x"), 1, reply, &len, 1000), -1)
            << (n ? n : "null");
        EXPECT_EQ(len, 0u);
    }
    // A viewer name before any P2P information: nothing to key the cipher with.
    size_t len = sizeof reply;
    EXPECT_EQ(camera_send_feedback_sync("viewer1", const_cast<char *>("x"), 1, reply, &len, 1000), -1);
    EXPECT_EQ(len, 0u);
}

TEST_F(CameraApi, SendBufferOfAnUnknownStreamIsEmpty) {
    int h = 1;
    EXPECT_EQ(camera_p2p_get_send_buf(&h), 0u);
    EXPECT_EQ(camera_p2p_get_send_buf(nullptr), 0u);
    const send_stats_t s = camera_p2p_get_send_stats(&h);
    EXPECT_EQ(s.inst_net_rate + s.ave_sent_rate + s.link_mode, 0u);
    EXPECT_EQ(s.sum_sent_acked, 0u);
}

// ---------------------------------------------------------------- camera server units

TEST(CameraServer, ViewerQuerySplitsTheLibraryKeysFromTheParams) {
    struct Case {
        const char *query;
        bool trailing;
        const char *params, *token, *peer, *port;
        bool off;
    } const cases[] = {
        {"action=live&channel=0&_token=T&_peername=P&_port=9", false, "action=live&channel=0", "T", "P", "9",
         false},
        {"_crypto=off&a=1", false, "a=1", "", "", "", true},
        {"_crypto=on&a=1&b", true, "a=1&b&", "", "", "", false},
        {"_token=a%2Bb&x=%41", true, "x=%41&", "a+b", "", "", false},
        {"", false, "", "", "", "", false},
        {"&&a=1&&", false, "a=1", "", "", "", false},
    };
    for (const Case &c : cases) {
        const camera::ViewerQuery q = camera::parseViewerQuery(c.query, c.trailing);
        EXPECT_EQ(q.params, c.params) << c.query;
        EXPECT_EQ(q.token, c.token) << c.query;
        EXPECT_EQ(q.peername, c.peer) << c.query;
        EXPECT_EQ(q.port, c.port) << c.query;
        EXPECT_EQ(q.cryptoOff, c.off) << c.query;
    }
}

// Only the camera's own loopback listener may relay to viewers.
TEST(CameraServer, ForwardIsLimitedToTheLoopbackListener) {
    struct Case {
        const char *transport;
        const char *remote;
        bool allowed;
    } const cases[] = {
        {"tcp", "127.0.0.1:5000", true},   {"tcp", "127.8.9.1:1", true},  {"tcp", "192.168.1.20:5000", false},
        {"trel", "127.0.0.1:5000", false}, {"udp", "127.0.0.1:5", false}, {"tcp", "unknown", false},
        {nullptr, "127.0.0.1:1", false},   {"tcp", "[::1]:80", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(camera::forwardAllowed(c.transport, c.remote), c.allowed)
            << (c.transport ? c.transport : "null") << " " << c.remote;
}

TEST(CameraServer, ForwardTargetDropsTheVirtualHostAndForwardPart) {
    const char *vh = "monitor.zelp";
    EXPECT_EQ(
        camera::forwardTarget("http://monitor.zelp/forward/peer1.kelo/viewer.zelp/feedback?_token=1", vh),
        "http://peer1.kelo/viewer.zelp/feedback?_token=1");
    EXPECT_EQ(camera::forwardTarget("http://monitor.zelp/forwardx", vh), "");
    EXPECT_EQ(camera::forwardTarget("http://other/forward/p.kelo/", vh), "");
}

TEST(CameraServer, LocalVisitorName) {
    EXPECT_EQ(camera::Monitor::get_local_visitor_peer_and_port("192.168.1.2:5555", 80),
              "local_192.168.1.2:80");
    EXPECT_EQ(camera::Monitor::get_local_visitor_peer_and_port("10.0.0.1", 0), "local_10.0.0.1:0");
}

// Past the high mark sending stays paused until the level falls below the low mark; the
// three events carry the stream's handle.
TEST(CameraServer, WatermarkPausesFromHighUntilLow) {
    Events events;
    gEvents = &events;
    ipc_p2p_cb_t saved = camera::kCallbacks;
    camera::kCallbacks = ipc_p2p_cb_t{};
    camera::kCallbacks.notify_event = [](ipc_p2p_event_t e, void *data) {
        EXPECT_EQ(data, reinterpret_cast<void *>(0x1234));
        onEvent(e, data);
    };
    ASSERT_EQ(camera_p2p_set_buf_watermark(100, 200, 300), 0);
    camera::WatermarkCtrl w;
    void *h = reinterpret_cast<void *>(0x1234);
    const struct {
        size_t level;
        bool skip;
    } steps[] = {{50, false}, {250, false}, {301, true}, {250, true}, {150, true}, {99, false}, {250, false}};
    for (const auto &s : steps) EXPECT_EQ(w.isWaterMarkHigh(s.level, h), s.skip) << s.level;
    EXPECT_EQ(events.count(IPC_P2P_EVENT_BUF_WATERMARK_WARN), 2u);
    EXPECT_EQ(events.count(IPC_P2P_EVENT_BUF_WATERMARK_HIGH), 1u);
    EXPECT_EQ(events.count(IPC_P2P_EVENT_BUF_WATERMARK_LOW), 1u);
    camera::kCallbacks = saved;
    camera_p2p_set_buf_watermark(131072, 409600, 524288);
    gEvents = nullptr;
}

}  // namespace
