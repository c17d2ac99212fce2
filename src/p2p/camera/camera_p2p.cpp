// The camera API of the P2P library: an asynchronous engine running the camera server and NAT
// detection, its settings, the published P2P information text, events and the synchronous
// feedback to a viewer.
#include "ekora/p2p/camera_p2p.h"

#include <event2/event.h>
#include <event2/util.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "camera/monitor.h"
#include "camera/state.h"
#include "camera/stun_list.h"
#include "core/cipher.h"
#include "core/engine.h"
#include "core/logger.h"
#include "core/utils.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "http/hub.h"
#include "http/limits.h"
#include "http/message.h"
#include "http/tcp.h"
#include "net/address.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/state.h"
#include "net/stun.h"
#include "p2p_settings.h"
#include "trel/datagram.h"
#include "trel/sender.h"

namespace p2p {
namespace camera {

namespace {

constexpr const char *kVersion = "2.4.45";
constexpr size_t kTextSize = 64;

p2p_stun_info_t kStunUdp = {P2P_SET_STUN_HOST, P2P_SET_STUN_FALLBACK, 20002, 0};
p2p_stun_info_t kStunTcp = {P2P_SET_STUN_HOST, P2P_SET_STUN_FALLBACK, 20002, 1};

// Guards everything below that the SDK threads and the engine thread share.
std::mutex gMutex;
// Neither init nor destroy resets these settings, so values given before a start are picked up by
// the next init.
p2p_auto_info_t gAuto{};
// Empty until onReady has a usable peer name; a non-empty text is what is_zelp_info_ready reports.
char gPlain[kTextSize];
char gPublished[kTextSize];
char gLan[kTextSize];
int gLocalPort = 34567;
// Copies: the caller's texts need not outlive the init.
std::string gProductId;
std::string gDeviceName;
const p2p_stun_info_t *gStun = &kStunUdp;

// The engine (under gLifeMutex) and what reaches it from other threads (under gAppMutex).
std::mutex gLifeMutex;
std::mutex gAppMutex;
Application *gApp = nullptr;
std::atomic<bool> gRunning{false};
// Doubles as the sign that events can be posted: onStart sets it and onStop clears it, so
// postEvent must hold the mutex while it uses the base.
event_base *gEngineBase = nullptr;    // under gAppMutex; set while the engine runs
std::deque<ipc_p2p_event_t> gPosted;  // under gAppMutex
// The sinks stay installed after destroy; the file logger they write to is guarded.
std::mutex gLogMutex;
FileLogger *gFileLogger = nullptr;
Monitor *gMonitor = nullptr;  // engine thread

// Cuts src to 63 bytes and always terminates it, so dst must have room for at least kTextSize
// bytes.
void copyText(char *dst, const std::string &src) {
    const size_t n = std::min(src.size(), kTextSize - 1);
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

void clearTexts() {
    std::lock_guard<std::mutex> lock(gMutex);
    gPlain[0] = gPublished[0] = gLan[0] = 0;
}

// Delivered on the engine thread: events posted from SDK threads.
void onPosted(evutil_socket_t, short, void *) {
    // The queue is swapped out so that callbacks run without gAppMutex. A callback that calls
    // camera_p2p_set_auto_info can come back into postEvent, which would otherwise lock the same
    // mutex twice. With several posts pending, the first run delivers them together and the later
    // ones find the queue empty.
    std::deque<ipc_p2p_event_t> events;
    {
        std::lock_guard<std::mutex> lock(gAppMutex);
        events.swap(gPosted);
    }
    for (ipc_p2p_event_t e : events) raise(e, nullptr);
}

// Runs an event on the engine thread; dropped when no engine runs.
void postEvent(ipc_p2p_event_t event) {
    std::lock_guard<std::mutex> lock(gAppMutex);
    if (!gEngineBase) return;
    gPosted.push_back(event);
    const timeval now{0, 0};
    // A zero timeout makes the loop run onPosted on its next pass instead of calling back from the
    // posting thread.
    event_base_once(gEngineBase, -1, EV_TIMEOUT, onPosted, nullptr, &now);
}

uint32_t clampU(uint32_t v, uint32_t lo, uint32_t hi) {
    return v > hi ? hi : (v < lo ? lo : v);
}

void installSinks(int level) {
    // A level outside 0 to 5 leaves the sinks already installed as they are; level 0 replaces them
    // with empty ones.
    if (level < 0 || level > 5) return;
    // Builds one sink. Errors and warnings go to the IOT log even when a file logger takes them
    // too, while info and debug texts reach the IOT log only when there is no file logger.
    auto fileOr = [](const char *tag, int iotLevel, bool alwaysIot) {
        return logger::Sink([tag, iotLevel, alwaysIot](const char *text) {
            bool toFile;
            {
                // The logger pointer is tested and used under one lock, because destroy deletes it
                // while the sinks stay callable. The lock is released before the IOT call.
                std::lock_guard<std::mutex> lock(gLogMutex);
                toFile = gFileLogger != nullptr;
                if (toFile) gFileLogger->log(tag, text);
            }
            if (alwaysIot || !toFile)
                IOT_Log_Gen(__FILE__, __FUNCTION__, __LINE__, iotLevel, "[ZELP]%s", text);
        });
    };
    const logger::Sink none;
    const logger::Sink err = level >= 1 ? fileOr("[ERR]", eLOG_ERROR, true) : none;
    const logger::Sink wrn = level >= 2 ? fileOr("[WRN]", eLOG_WARN, true) : none;
    const logger::Sink inf = level >= 3 ? fileOr("[INF]", eLOG_INFO, false) : none;
    const logger::Sink dbg = level >= 4 ? fileOr("[DBG]", eLOG_DEBUG, false) : none;
    logger::set(dbg, inf, none, wrn, err);
    if (level >= 3) {
        logger::enable("net");
        logger::enable("http");
    }
    if (level >= 5) logger::enable("trel");
}

// Handles the end of NAT detection: either reports the failure and, in automatic mode, picks the
// protocol for the next start, or builds and publishes the texts and raises PEER_READY.
void onReady() {
    const p2p_auto_info_t a = autoInfo();
    const bool automatic = a.protocol == 2;
    const std::string self = net::kMyself ? net::kMyself->name() : std::string();
    const uint8_t nat = net::kMyself ? net::kMyself->netType() : net::kNatBlocked;
    if ((nat & net::kNatBlocked) || !net::Peer::isValidName(self)) {
        logger::error("connect to stun server failed!");
        ipc_p2p_event_t e = IPC_P2P_EVENT_PEER_CONNECT_FAIL;
        // In automatic mode a failure with status 0 moves to 2 and reports PROTOCOL_CHANGE, so the
        // next init takes the TCP entry. A failure with status 2 goes back to 0 and reports a
        // plain connect failure. Status 1, an earlier success, is left alone and also reports the
        // connect failure.
        if (automatic) {
            if (kProtocolStatus == 0) {
                kProtocolStatus = 2;
                e = IPC_P2P_EVENT_PROTOCOL_CHANGE;
            } else if (kProtocolStatus == 2) {
                kProtocolStatus = 0;
            }
        }
        raise(e, nullptr);
        return;
    }
    logger::debug("stun connect success! agent %s outter %s inner %s",
                  net::kMyself->agent().toString().c_str(), net::kMyself->outer().toString().c_str(),
                  net::kMyself->inner().toString().c_str());
    // Records that the UDP attempt worked; init maps 1 to the UDP entry just as it does 0.
    if (automatic && kProtocolStatus == 0) kProtocolStatus = 1;
    char plain[kTextSize];
    copyText(plain, self);
    // Enciphering works on a 61-byte buffer at least.
    char buf[kTextSize + 64];
    copyText(buf, plain);
    std::string published;
    // Copied out so that the cipher runs without holding gMutex.
    std::string product, device;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        product = gProductId;
        device = gDeviceName;
    }
    if (utils_text_cipher_conv(buf, product.c_str(), device.c_str(), 1) != 0) {
        logger::error("handle zelp_info error");
    } else {
        published = std::string("ZELP") + buf;
        // The version suffix "%2.4.45" is 7 characters. A 50-character text grows to 57 and is
        // kept whole; a text of 62 or more gets no suffix.
        if (published.size() > 61) {
            logger::warn("zelp version %s is not appended %u %u", kVersion,
                         static_cast<unsigned>(published.size()), static_cast<unsigned>(kTextSize - 1));
        } else {
            published += "%";
            published += kVersion;
        }
        // Leaves one byte of the 64 for the terminator.
        if (published.size() > kTextSize - 1) published.resize(kTextSize - 1);
    }
    {
        // Both texts change under one lock and before PEER_READY is raised, so a callback that
        // asks for them at once sees the new values.
        std::lock_guard<std::mutex> lock(gMutex);
        copyText(gPlain, plain);
        copyText(gPublished, published);
    }
    raise(IPC_P2P_EVENT_PEER_READY, nullptr);
}

// First step on the engine: opens the posting path, brings up the HTTP side and the listener, then
// starts detection, whose result arrives later in onReady.
void onStart(Application *app, std::vector<net::Address> servers, int protocol, int port) {
    {
        std::lock_guard<std::mutex> lock(gAppMutex);
        gEngineBase = kEngine;
    }
    http::init();
    gMonitor = Monitor::create();
    gMonitor->prepare();
    http::load(gMonitor);
    const int bound = http::tcp::listen(static_cast<uint16_t>(port), P2P_SET_LISTEN_ADDRESS);
    // A failed listen is only logged; detection still goes ahead.
    if (bound <= 1) {
        logger::error("listen local tcp %d failed!", port);
    } else {
        logger::debug("listen local tcp %d", bound);
        // Announces a LAN text that was set before the start; without one, or without a callback,
        // nothing is raised.
        if (kCallbacks.notify_event && !lanInfo().empty()) raise(IPC_P2P_EVENT_LOCAL_NET_READY, nullptr);
    }
    // Handlers go in before detection starts so its outcome cannot be missed. They are registered
    // under app, the key onStop later passes to offAll.
    if (net::kMyself) {
        net::kMyself->on(
            "ready", [](net::Peer *) { onReady(); }, app);
        net::kMyself->on(
            "error",
            [](net::Peer *) {
                logger::error("p2p peer error");
                raise(IPC_P2P_EVENT_PEER_ERROR, nullptr);
            },
            app);
        net::kMyself->on(
            "changed",
            [](net::Peer *) {
                logger::error("p2p addr changed");
                raise(IPC_P2P_EVENT_PEER_ADDR_CHANGED, nullptr);
            },
            app);
    }
    if (protocol == 1)
        net::detectTcpWith(servers);
    else
        net::detectWith(servers);
}

// Undoes onStart. Posting is closed first, so no new event can be queued on an engine that is
// going away, and events still waiting are dropped.
void onStop(Application *app) {
    {
        std::lock_guard<std::mutex> lock(gAppMutex);
        gEngineBase = nullptr;
        gPosted.clear();
    }
    if (gMonitor) gMonitor->stop();
    if (net::kMyself) net::kMyself->offAll(app);
    http::destroy();  // deletes the Hub with its servers
    // The pointer is only cleared here, after http::destroy, and the monitor is not deleted by
    // this function.
    gMonitor = nullptr;
    logger::warn("p2p server stop");
}

}  // namespace

Marks kMarks;
// Progress of automatic mode (protocol 2): 0 means UDP is to be tried, 1 that it worked, 2 that
// TCP is next. Destroy leaves it alone, so the choice carries over to the next init; a changed
// protocol setting resets it to 0.
std::atomic<int> kProtocolStatus{0};
ipc_p2p_cb_t kCallbacks{};
SendQueue kSendQueue;

p2p_auto_info_t autoInfo() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gAuto;
}

std::string plainInfo() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gPlain;
}

std::string lanInfo() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLan;
}

const char *virtualHost() {
    return P2P_SET_CAMERA_VHOST;
}

// Calls straight into the SDK on the calling thread, so callers should hold none of this module's
// mutexes. Without a callback the event is dropped.
void raise(ipc_p2p_event_t event, void *data) {
    if (kCallbacks.notify_event) kCallbacks.notify_event(event, data);
}

}  // namespace camera
}  // namespace p2p

using namespace p2p;
using namespace p2p::camera;

// Limits the MTU to 500..1200, so 1500 becomes 1200, and derives the payload size by taking off
// the IP/UDP and data header sizes. The return value is that payload size, not the MTU.
int camera_p2p_set_mtu(unsigned mtu) {
    const uint32_t m = clampU(mtu, 500, 1200);
    net::trel::kMTU = m;
    net::trel::kMDU = m - static_cast<uint32_t>(net::trel::kIpUdpOverhead + net::trel::kDataHeaderSize);
    return static_cast<int>(net::trel::kMDU.load());
}

int camera_p2p_get_mtu(void) {
    return static_cast<int>(net::trel::kMTU.load());
}

int camera_p2p_init(ipc_p2p_cb_t *cb, ipc_p2p_init_params_t *params) {
    logger::info("IPC ZELP protocol version: %s", kVersion);
    // Held for the whole call, so init and destroy never overlap.
    std::lock_guard<std::mutex> life(gLifeMutex);
    auto refuse = [](const char *why) {
        logger::error("%s", why);
        logger::error("init p2p params failed");
        return -1;
    };
    // A second init is refused until destroy has cleared gApp.
    if (gApp) return refuse("these params should be set before init!");
    if (!params) return refuse("invalid device info params!");
    if (params->log_file_path) {
        delete gFileLogger;
        gFileLogger =
            new FileLogger(params->log_file_path, static_cast<int>(params->log_file_size), 1, false);
        logger::info("enable ZELP file logger");
    }
    installSinks(params->log_level);

    // Zero selects the default, other values are clamped, and the result is written back to the
    // caller's params. The intervals and retry count below work the same way: a sender interval of
    // 0 becomes 10, 3 becomes 5 and 250 becomes 100.
    if (params->mtu_size == 0) {
        camera_p2p_set_mtu(1200);
        params->mtu_size = 1200;
    } else {
        params->mtu_size = clampU(params->mtu_size, 500, 1200);
        camera_p2p_set_mtu(params->mtu_size);
    }
    logger::info("P2P mtu is set to %u", params->mtu_size);
    // Applied after the caller's MTU so that a non-zero server value wins. params->mtu_size keeps
    // the caller's clamped value.
    const p2p_auto_info_t a = autoInfo();
    if (a.mtu != 0) {
        camera_p2p_set_mtu(static_cast<unsigned>(a.mtu));
        logger::info("Server set mtu is %u", static_cast<unsigned>(a.mtu));
    }
    if (params->nic_type == ZELP_NIC_NAT_EX) {
        net::SpecialNicType = 1;
        logger::info("P2P NIC type is set to %d", 1);
    }
    params->sender_interval_ms =
        params->sender_interval_ms == 0 ? 10 : clampU(params->sender_interval_ms, 5, 100);
    net::trel::Sender::setPacingInterval(static_cast<int>(params->sender_interval_ms));
    logger::info("P2P sender interval is set to %u", params->sender_interval_ms);
    params->keepalive_interval_s =
        params->keepalive_interval_s == 0 ? 10 : clampU(params->keepalive_interval_s, 5, 90);
    net::stun::AliveSensor::kKeepaliveInterval = static_cast<int>(params->keepalive_interval_s);
    logger::info("P2P keepalive interval is set to %u", params->keepalive_interval_s);
    params->access_retry_times =
        params->access_retry_times == 0 ? 3 : clampU(params->access_retry_times, 5, 100);
    net::stun::AccessSensor::kRetryTimes = static_cast<int>(params->access_retry_times);
    logger::info("P2P retry times is set to %u", params->access_retry_times);

    const p2p_stun_info_t *stun = &kStunUdp;
    // Protocol 2 follows kProtocolStatus, protocol 1 forces TCP, and other values use UDP.
    if (a.protocol == 2) {
        logger::debug("protocol_status is %d", kProtocolStatus.load());
        stun = kProtocolStatus == 2 ? &kStunTcp : &kStunUdp;
    } else if (a.protocol == 1) {
        stun = &kStunTcp;
    }
    logger::debug("p2p protocol is %d", stun->protocol);
    net::trel::mtu_warn = 0;

    // The transport settings above are already in effect at this point and stay so when the call
    // is refused here.
    if (!params->product_id || !*params->product_id || !params->device_name || !*params->device_name ||
        !params->device_secret || !*params->device_secret)
        return refuse("invalid device info params!");
    if (params->proxy_ip && params->proxy_port != 0) logger::error("proxy mode is NOT enabled!");

    int port;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gStun = stun;
        gProductId = params->product_id;
        gDeviceName = params->device_name;
        port = gLocalPort;
    }
    // Set before the engine is started, so onStart already finds the callbacks. The struct is
    // copied; a null cb clears it.
    kCallbacks = cb ? *cb : ipc_p2p_cb_t{};
    Application *app = Application::with("async");
    if (!app) {
        logger::error("create application failed");
        return -1;
    }
    // The LAN text set before this start stays: the start announces it (destroy clears it).
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gPlain[0] = gPublished[0] = 0;
    }
    gApp = app;
    std::vector<net::Address> servers = stunServers(*stun);
    const int protocol = stun->protocol;
    // The lambdas capture by value because onStart runs on the engine and may outlast this call's
    // locals.
    app->run([app, servers, protocol, port] { onStart(app, servers, protocol, port); },
             [app] { onStop(app); });
    gRunning = true;
    return 0;
}

// Stops the engine and clears what a run left behind. Without a running engine it still clears the
// texts and the file logger and returns 0.
int camera_p2p_destroy(void) {
    std::lock_guard<std::mutex> life(gLifeMutex);
    Application *app = gApp;
    if (app && !gRunning) return -1;
    if (app) {
        // The stop callback runs on the engine thread before the join returns.
        app->stop();
        app->join();
        delete app;
        gApp = nullptr;
        gRunning = false;
    }
    // Done after the join, when onReady can no longer write the texts. This also clears the LAN
    // text, which must be set again before the next init.
    clearTexts();
    logger::disable("http");
    logger::disable("trel");
    logger::disable("net");
    // Taken last, and not held during the join, since the engine thread logs through sinks that
    // need this mutex.
    std::lock_guard<std::mutex> lock(gLogMutex);
    delete gFileLogger;
    gFileLogger = nullptr;
    return 0;
}

// Stores the server's settings and applies only what changed. A new MTU takes effect at once; a
// new protocol is used by the next init, and the event tells the SDK about it.
int camera_p2p_set_auto_info(p2p_auto_info_t info, bool valid) {
    logger::info("set p2p auto config");
    bool protocolChanged = false;
    int mtu = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Only ever set here: a later call with valid false does not withdraw it.
        if (valid) gAuto.zelp_valid = 1;
        if (info.mtu != gAuto.mtu) {
            gAuto.mtu = info.mtu;
            mtu = info.mtu;
        }
        if (info.check_mtu_block != gAuto.check_mtu_block) gAuto.check_mtu_block = info.check_mtu_block;
        if (info.protocol != gAuto.protocol) {
            gAuto.protocol = info.protocol;
            protocolChanged = true;
        }
    }
    // An MTU of 0 is stored but leaves the current transport MTU in place. Runs after gMutex is
    // released.
    if (mtu != 0) camera_p2p_set_mtu(static_cast<unsigned>(mtu));
    if (protocolChanged) {
        kProtocolStatus = 0;
        // The SDK hears of it on the engine thread, and only while the library runs.
        postEvent(IPC_P2P_EVENT_PROTOCOL_CHANGE);
    }
    return 0;
}

int camera_p2p_auto_info_is_valid(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    return gAuto.zelp_valid;
}

int camera_p2p_set_buf_watermark(size_t low, size_t warn, size_t high) {
    if (low == 0 && warn == 0 && high == 0) {
        kMarks.on = false;
        logger::warn("sending buf watermark ctrl is disabled!");
        return 0;
    }
    // Switched on before the check, so a refused triple returns -1 but leaves the control on with
    // the marks it had before.
    kMarks.on = true;
    if (!(low < warn && warn < high)) {
        logger::error("invalid value: %zu %zu %zu", low, warn, high);
        logger::info("use default watermark: %zu %zu %zu", kMarks.low.load(), kMarks.warn.load(),
                     kMarks.high.load());
        return -1;
    }
    kMarks.low = low;
    kMarks.warn = warn;
    kMarks.high = high;
    logger::debug("watermark changed to %zu %zu %zu", low, warn, high);
    return 0;
}

void camera_p2p_set_send_queue(const ipc_p2p_send_queue_t *queue) {
    // Each hook is replaced separately; a null queue removes all three.
    kSendQueue.shed = queue ? queue->shed : nullptr;
    kSendQueue.trim = queue ? queue->trim : nullptr;
    kSendQueue.queued = queue ? queue->queued : nullptr;
}

size_t camera_p2p_get_send_buf(void *handle) {
    size_t pending = 0;
    // A result of 0 can mean an empty buffer or that no snapshot could be taken.
    return Monitor::snapshot(handle, &pending, nullptr) ? pending : 0;
}

send_stats_t camera_p2p_get_send_stats(void *handle) {
    send_stats_t s{};
    // Cleared again on failure so that the caller gets zeros rather than partly filled numbers.
    if (!Monitor::snapshot(handle, nullptr, &s)) s = send_stats_t{};
    return s;
}

int camera_p2p_set_limits(const p2p_limits_t *l) {
    if (!l) return -1;
    http::Limits &k = http::limits();
    // Zero means the default, not "keep the current value". To change one limit, fill the struct
    // with camera_p2p_get_limits first and then edit that field.
    auto pick = [](uint32_t v, uint32_t def) { return v ? v : def; };
    k.maxConnections = pick(l->max_connections, http::Limits::kDefaultMaxConnections);
    k.headTimeoutMs = pick(l->head_timeout_ms, http::Limits::kDefaultHeadTimeoutMs);
    k.idleTimeoutMs = pick(l->idle_timeout_ms, http::Limits::kDefaultIdleTimeoutMs);
    k.maxBody = pick(l->max_body_bytes, http::Limits::kDefaultMaxBody);
    k.maxHeld = pick(l->max_held_bytes, http::Limits::kDefaultMaxHeld);
    k.acceptPauseMs = pick(l->accept_pause_ms, http::Limits::kDefaultAcceptPauseMs);
    k.maxChannels = pick(l->max_channels_per_peer, http::Limits::kDefaultMaxChannels);
    k.refuseCryptoOff = l->refuse_crypto_off != 0;
    k.maxPerHost = pick(l->max_connections_per_host, http::Limits::kDefaultMaxPerHost);
    return 0;
}

void camera_p2p_get_limits(p2p_limits_t *l) {
    if (!l) return;
    const http::Limits &k = http::limits();
    l->max_connections = k.maxConnections;
    l->head_timeout_ms = k.headTimeoutMs;
    l->idle_timeout_ms = k.idleTimeoutMs;
    l->max_body_bytes = k.maxBody;
    l->max_held_bytes = k.maxHeld;
    l->accept_pause_ms = k.acceptPauseMs;
    l->max_channels_per_peer = k.maxChannels;
    l->refuse_crypto_off = k.refuseCryptoOff ? 1 : 0;
    l->max_connections_per_host = k.maxPerHost;
}

bool is_zelp_info_ready(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    return gPlain[0] != 0;
}

const char *get_zelp_info(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    // Null until a text has been published. The result points to the shared buffer, whose content
    // changes with the next init, onReady or destroy.
    return gPublished[0] ? gPublished : nullptr;
}

void set_zelp_local_info(const char *info, int local_port) {
    std::lock_guard<std::mutex> lock(gMutex);
    copyText(gLan, info ? info : "");
    // A port outside 1..65535 keeps the previous one. Init reads the value when it starts, so a
    // change does not move a listener that is already open.
    if (local_port > 0 && local_port <= 65535) gLocalPort = local_port;
}

p2p_stun_info_t *get_p2p_stun_info(void) {
    // Returns the UDP entry whichever protocol is in use. It is the live entry and not a copy, so
    // edits reach the next init that selects UDP.
    return &kStunUdp;
}

const char *p2p_get_peer_outer_netinfo(void) {
    // One buffer per thread: the text stays valid until the same thread calls again, and longer
    // texts are cut to 63 bytes.
    static thread_local char text[kTextSize];
    copyText(text, net::getPeerOuterNetInfo());
    return text;
}

namespace p2p {
namespace camera {

// Returns a copy made under the lock, so the caller may keep it across a later init that replaces
// the id.
std::string keptProductId() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gProductId;
}

std::string keptDeviceName() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gDeviceName;
}

int localPort() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLocalPort;
}

}  // namespace camera
}  // namespace p2p
