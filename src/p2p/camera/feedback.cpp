// One synchronous feedback message to a viewer, on a private engine run on the caller's thread.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "camera/state.h"
#include "core/cipher.h"
#include "core/engine.h"
#include "core/logger.h"
#include "core/utils.h"
#include "ekora/p2p/camera_p2p.h"
#include <event2/buffer.h>

#include "http/hub.h"
#include "http/message.h"
#include "http/tcp.h"
#include "p2p_settings.h"

using namespace p2p;

namespace p2p {
namespace camera {
// The product id and device name kept by the init.
std::string keptProductId();
std::string keptDeviceName();
int localPort();
}  // namespace camera
}  // namespace p2p

// Blocks the calling thread until the message has an outcome: the body is ciphered, posted from a
// private loop, and one of three handlers stops that loop. Returns 0 for a 200 answer whose reply,
// if copied, was deciphered; -1 for bad arguments, failed set-up or a transport error; 100 on
// timeout; otherwise the HTTP status or the cipher's own code.
int camera_send_feedback_sync(const char *peername, void *data, size_t len, void *reply, size_t *reply_len,
                              unsigned long timeout_us) {
    // Whatever happens below, the caller never reads a length that was not copied.
    const size_t capacity = reply_len ? *reply_len : 0;
    if (reply_len) *reply_len = 0;
    if (!peername || (len > 0 && !data)) return -1;

    std::string url;
    std::string key;
    const std::string name = peername;
    // A plain name goes through the camera's own loopback server, whose forward handler cuts the
    // virtual host and "/forward/" out of the URL and relays the rest. A "local_" name is a LAN
    // viewer, reached directly at the address it carries.
    if (name.compare(0, 6, "local_") != 0) {
        url = "http://127.0.0.1:" + std::to_string(camera::localPort()) + "/" + camera::virtualHost() +
              "/forward/" + name + ".kelo/" + P2P_SET_FEEDBACK_HOST + "/feedback?";
        key = camera::plainInfo();
    } else {
        const std::string rest = name.substr(6);
        const size_t colon = rest.find(':');
        if (colon == std::string::npos || colon == 0 || colon > 31) return -1;
        const std::string ip = rest.substr(0, colon);
        const std::string port = rest.substr(colon + 1);
        // Only digits pass, so a second colon or a trailing path cannot slip into the URL.
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return -1;
        url = "http://" + ip + ":" + port + "/" + P2P_SET_FEEDBACK_HOST + "/feedback?";
        key = camera::lanInfo();
    }
    const std::string product = camera::keptProductId();
    const std::string device = camera::keptDeviceName();
    // The one token travels in the URL, keys the body and later deciphers the reply, so it must
    // stay the same for the whole exchange.
    const std::string token = conv::toString(time::internetMilliSecond());
    url += "_token=" + token + "&product_id=" + product + "&device_name=" + device;
    logger::debug("Send feedback url %s length: %zu", http::redact(url).c_str(), len);

    if (key.empty()) {
        // Without the information text the cipher would be keyed by the token alone.
        logger::error("send feedback cipher error: %d", -1);
        return -1;
    }
    std::vector<char> body(len);
    if (len > 0) {
        const int rc = utils_data_cipher_ot(static_cast<const char *>(data), len, body.data(), key.c_str(),
                                            token.c_str());
        if (rc != 0) {
            logger::error("send feedback cipher error: %d", rc);
            return -1;
        }
    }

    Application *app = Application::with("sync");
    if (!app) {
        logger::error("create sync application failed");
        return -1;
    }
    http::init();
    // Port 0 lets the system pick a free port.
    if (http::tcp::listen(0, "127.0.0.1") <= 1) {
        app->stop();
        http::destroy();
        delete app;
        logger::error("listen local feedback tcp failed!");
        return -1;
    }

    int result = 0;
    // The first outcome wins: an error that follows a timeout finds this set and leaves the result
    // at 100. The handlers capture these locals by reference, so they may fire only while this
    // call is still running.
    bool done = false;
    size_t copied = 0;
    http::Request *req = http::Request::with("tcp");
    if (!req) {
        http::destroy();
        delete app;
        return -1;
    }
    req->url = url;
    req->on("timeout", [&](http::Request *) {
        if (done) return;
        done = true;
        logger::error("POST feedback timeout!");
        result = 100;
        app->stop();
    });
    req->response()->on("error", [&](http::Response *r) {
        if (done) return;
        done = true;
        logger::error("Send feedback error occurred: %d, %s!", r->errorCode(), r->errorMessage().c_str());
        result = -1;
        app->stop();
    });
    req->response()->on("complete", [&](http::Response *r) {
        if (done) return;
        done = true;
        // A 404, say, is returned as 404, and its body is not copied.
        if (result == 0 && r->status != 200) result = r->status;
        const size_t have = r->bodyLength();
        logger::debug("Send feedback resp ret %d reply len: %zu", result, have);
        if (result == 0 && have > 0 && reply) {
            // With room for 64 bytes and a reply of 100, the first 64 are kept and the rest is
            // dropped, still as a success. With no room, the cipher is skipped.
            copied = std::min(capacity, have);
            evbuffer_copyout(r->body, reply, copied);
            const int rc = copied
                               ? utils_data_cipher_ot(static_cast<char *>(reply), copied,
                                                      static_cast<char *>(reply), key.c_str(), token.c_str())
                               : 0;
            if (rc != 0) {
                logger::error("feedback reply data cipher error: %d", rc);
                result = rc;
            }
        }
        app->stop();
    });
    // A timeout of 0 sets no limit here.
    if (timeout_us) req->setTimeout(time::microsToTimeval(timeout_us));
    req->setHeader("Content-Length", std::to_string(len));
    req->setHeader("Content-Type", "text/plain");
    if (len > 0) req->setBody(reinterpret_cast<const uint8_t *>(body.data()), len);
    app->run([req] { req->post(); }, nullptr);

    http::destroy();
    delete app;
    // After a failed decipher the caller's buffer may already hold bytes, but its length stays 0.
    if (result == 0 && reply_len) *reply_len = copied;
    return result;
}
