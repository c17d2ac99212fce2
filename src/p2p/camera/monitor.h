// The camera's HTTP server inside the P2P library: live stream, talk-back, commands,
// keep-alive and the relay of feedback to viewers, calling the video SDK through its
// callback table. Engine thread only, except the send-buffer lookups.
#ifndef P2P_CAMERA_MONITOR_H_
#define P2P_CAMERA_MONITOR_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/cipher.h"
#include "ekora/p2p/camera_p2p.h"
#include "http/server.h"

namespace p2p {
class Routine;
namespace http {
class Request;
class Response;
}  // namespace http
namespace camera {

class WatermarkCtrl {
  public:
    // True: skip this tick. Once past the high mark, sending stays paused until the level
    // falls below the low mark.
    bool isWaterMarkHigh(size_t level, void *handle);
    // The events and their arming alone; true from passing the high mark until back under the low one.
    bool observe(size_t level, void *handle);

    int ticks = 0;
    uint8_t warnArmed = 1;
    uint8_t highArmed = 1;
};

struct RespCtrl {
    ~RespCtrl();
    http::Response *resp = nullptr;
    uint64_t id = 0;
    void *handle = nullptr;
    Routine *routine = nullptr;
    WatermarkCtrl *watermark = nullptr;
    utils_stream_cipher_t *cipher = nullptr;
    uint8_t cipherOn = 0;
    std::string transport = "trel";
    int shedTicks = 0;  // spaces the log of a backlog past the high mark
    // A TCP viewer's rate, measured over pacing ticks in which its socket held bytes not yet
    // sent: then its path, not the stream, set the pace.
    double tcpLast = 0;
    uint64_t tcpAcked = 0;
    uint32_t tcpNotSent = 0;
    double tcpBusyTime = 0;
    uint64_t tcpBusyAcked = 0;
    double tcpRate = 0;
    // What the viewer has received and not yet read, from how far its receive window closed
    // below the widest it was; and the rate its path last carried, kept when it idles.
    uint32_t tcpWidestWindow = 0;
    uint32_t tcpWindow = 0;
    uint64_t tcpWindowAcked = 0;
    double tcpWindowAt = 0;
    uint32_t tcpUnread = 0;
    double tcpPathRate = 0;
};

// A talk-back upload, a command or a keep-alive that has not completed.
struct LiveCtrl {
    int kind = 0;  // 0 voice, 1 command, 2 keep-alive
    void *handle = nullptr;
    utils_stream_cipher_t *cipher = nullptr;
    bool over = false;
    std::string key;
    std::string token;
    std::string peer;
};

// Parsed viewer query: the library's keys and the rest as the SDK's params text.
struct ViewerQuery {
    std::string token;
    std::string peername;
    bool cryptoOff = false;
    std::string port;
    std::string params;
};
// pairSep: joins ("&") or, with trailing set, follows every pair.
ViewerQuery parseViewerQuery(const std::string &query, bool trailing);

// Whether a "/forward" request may be relayed: only what comes over the camera's own
// loopback TCP listener (the feedback of camera_send_feedback_sync).
bool forwardAllowed(const char *transport, const std::string &remote);

// The target of a forward: url with the first "<vhost>/forward/" removed; empty when absent.
std::string forwardTarget(const std::string &url, const std::string &vhost);

class Monitor : public http::Server {
  public:
    static Monitor *create();
    ~Monitor() override;
    int prepare() override;
    void stop();
    int destroy() override;

    static std::string get_crypt_key(const std::string &transport);
    static std::string get_local_visitor_peer_and_port(const std::string &ip, int port);

    // Bytes waiting in the output of the stream with that send handle (any transport).
    static size_t pendingOf(http::Response *resp, const std::string &transport);
    // Bytes of the stream below the library: the socket's send queue ("tcp"), the reliable-UDP
    // transmission's unsent and unacknowledged bytes ("trel").
    static size_t belowOf(http::Response *resp, const std::string &transport);
    // What a TCP viewer's path carries while it is what holds the stream back, else 0.
    static double tcpRateOf(RespCtrl *c, http::Response *resp);

    // The send-buffer figures of the stream with that send handle, as of its last tick;
    // guarded, callable from any thread. False when no such "trel" stream.
    static bool snapshot(void *handle, size_t *pending, send_stats_t *stats);

    size_t streams() const { return streams_.size(); }
    size_t liveRequests() const { return live_.size(); }

  private:
    Monitor();
    static std::string loggedUrl(http::Request *req, const ViewerQuery &q);
    static std::string viewerName(http::Request *req, const ViewerQuery &q);
    static bool cipherWanted(const std::string &transport, const ViewerQuery &q);
    static bool refusedClear(const std::string &transport, const ViewerQuery &q, http::Response *resp);
    void onStream(http::Request *req, http::Response *resp);
    void pump(http::Response *resp, uint64_t id);
    void onStreamError(http::Response *resp);
    void dropStream(std::map<http::Response *, RespCtrl *>::iterator it);
    void onVoice(http::Request *req, http::Response *resp);
    void voiceChunk(http::Request *req);
    void voiceEnd(http::Request *req, bool complete);
    void onCommand(http::Request *req, http::Response *resp);
    void commandComplete(http::Request *req);
    void onKeepalive(http::Request *req, http::Response *resp);
    void onForward(http::Request *req, http::Response *resp);
    void leave(http::Request *req);

    std::map<http::Response *, RespCtrl *> streams_;
    std::map<http::Request *, LiveCtrl *> live_;
    uint64_t nextId_ = 1;
};

}  // namespace camera
}  // namespace p2p

#endif  // P2P_CAMERA_MONITOR_H_
