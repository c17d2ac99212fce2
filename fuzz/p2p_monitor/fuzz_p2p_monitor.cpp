// The camera server's routes as a LAN host reaches them: the bytes of one TCP connection to
// the camera's listener, answered by an SDK whose behaviour the input picks, in virtual time.
// Once the viewer is gone every stream and held request has ended, every session the SDK
// opened was closed exactly once, and every buffer it lent was given back.
//
// Input: one byte of SDK behaviour, one of the viewer's pace (low nibble: pacing ticks; bit 4:
// the viewer reads nothing; the top three bits shrink the watermarks, and all three set stop
// the server while the viewer is still connected, as a restart of the library does), then
// the bytes on the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "camera/monitor.h"
#include "camera/state.h"
#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "fuzz_check.h"
#include "http/hub.h"
#include "http/tcp.h"
#include "virtual_time.h"

using namespace p2p;

namespace {

enum Behaviour : uint8_t {
    kHalfClose = 1,     // the viewer shuts its sending side after the request
    kNoSession = 2,     // send_init and recv_init answer null
    kStopVoice = 4,     // recv_data asks to stop at the first piece
    kNoReply = 8,       // handle_command answers nothing
    kWatermarks = 16,   // watermark control on
    kSenderQueue = 32,  // a sender's queue in front of the live streams
    // The top two bits: what send_data hands out.
};

struct Session {
    uint8_t running = 1;  // first byte: the receive handle is live while it is 1
    bool send = false;
    int opened = 0, closed = 0;  // send: send_init / send_stop or end of stream; voice: init / end
    int fetches = 0;
};

struct Sdk {
    uint8_t how = 0;
    std::vector<Session *> sessions;
    int lent = 0;
} g;

void release(uint8_t *buf, size_t) {
    --g.lent;
    delete[] buf;
}

data_frame_t lend(size_t n, uint8_t fill) {
    ++g.lent;
    auto *buf = new uint8_t[n ? n : 1];
    memset(buf, fill, n);
    return data_frame_t{buf, n, release};
}

Session *open(bool send) {
    if (g.how & kNoSession) return nullptr;
    auto *s = new Session;
    s->send = send;
    s->opened = 1;
    g.sessions.push_back(s);
    return s;
}

Session *known(void *h) {
    for (Session *s : g.sessions)
        if (s == h) return s;
    return nullptr;
}

ipc_p2p_cb_t callbacks() {
    ipc_p2p_cb_t cb{};
    cb.send_init = [](const char *params, const char *peer) -> void * {
        CHECK(params && peer);
        return open(true);
    };
    cb.send_data = [](void *h) -> data_frame_t {
        Session *s = known(h);
        CHECK(!h || (s && s->send && s->closed == 0));
        data_frame_t none{};
        const int n = s ? ++s->fetches : 0;
        switch (g.how >> 6) {
            case 0:  // a few frames, then the end of the stream
                if (n > 3) {
                    if (s) ++s->closed;
                    none.frame_size = size_t(-1);
                    return none;
                }
                return lend(1500, uint8_t(n));
            case 1:  // as much as the viewer takes
                return lend(4096, 0x55);
            case 2:  // nothing yet, every time
                return none;
            default:  // buffers of no bytes
                return lend(0, 0);
        }
    };
    cb.send_stop = [](void *h) -> int {
        Session *s = known(h);
        CHECK(!h || (s && s->send));
        if (s) ++s->closed;
        return 0;
    };
    cb.recv_init = [](const char *params, const char *peer) -> void * {
        CHECK(params && peer);
        return open(false);
    };
    cb.recv_data = [](void *h, uint8_t *data, size_t len, uint8_t *stop) {
        Session *s = known(h);
        CHECK(s && !s->send && s->running && s->closed == 0);
        if (!data || len == 0) {
            ++s->closed;
            s->running = 0;
            return;
        }
        if (g.how & kStopVoice) *stop = 1;
    };
    cb.notify_event = [](ipc_p2p_event_t e, void *h) {
        CHECK(!h || known(h));
        CHECK(e <= IPC_P2P_EVENT_P2PINFO_REPORT_FAIL);
    };
    cb.handle_command = [](const char *cmd, size_t len, const char *peer) -> data_frame_t {
        CHECK(cmd && peer && cmd[len] == 0);
        if (g.how & kNoReply) return data_frame_t{};
        return lend(len % 300 + 1, 'r');
    };
    return cb;
}

size_t queued(void *) {
    return 1 << 20;  // always past the high mark: the pump must shed, not stall
}
void shed(void *) {}
void trim(void *, size_t) {}

struct Camera {
    Application *app = Application::with("sync");
    http::tcp::Listener *listener = nullptr;
    camera::Monitor *monitor = nullptr;
    sockaddr_in at{};

    Camera() {
        const logger::Sink quiet = [](const char *) {};
        logger::set(quiet, quiet, quiet, quiet, quiet);
        set_zelp_local_info("lan-key-of-this-camera", 0);
        camera::kCallbacks = callbacks();
        http::init();
        monitor = camera::Monitor::create();
        monitor->prepare();
        http::load(monitor);
        listener = http::tcp::Listener::create();
        const int port = listener->listen(0, "127.0.0.1");
        CHECK(port > 0);
        http::kHub->add(listener);
        at.sin_family = AF_INET;
        at.sin_port = htons(uint16_t(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
};

// The viewer's socket, closed with a reset. Each connection comes from another loopback
// address: the camera's side of a connection it closed first waits in TIME_WAIT, and the
// pairs of one source address run out at this rate.
int connectViewer(const sockaddr_in &at) {
    static uint32_t next = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK(fd >= 0);
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f010000u | (next++ & 0xffffu));
    CHECK(bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0);
    // Without blocking: the fuzzer's alarm would interrupt a blocking connect.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            fprintf(stderr, "connect to the camera: %s\n", strerror(errno));
        CHECK(errno == EINPROGRESS || errno == EINTR);
        pollfd p{fd, POLLOUT, 0};
        while (poll(&p, 1, 20000) < 0) CHECK(errno == EINTR);
        int error = -1;
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) fprintf(stderr, "connect to the camera: %s\n", strerror(error));
        CHECK(error == 0);
    }
    return fd;
}

void drain(int fd) {
    char buf[65536];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Camera *cam = new Camera;
    if (size < 2) return 0;
    g.how = data[0];
    const int ticks = data[1] & 15;
    const bool reads = (data[1] & 16) == 0;
    camera::kMarks.on = (g.how & kWatermarks) != 0;
    // Marks small enough for a few frames to pass them.
    const size_t scale = size_t(1) << (3 * (data[1] >> 5));
    camera::kMarks.low = 1024 * scale;
    camera::kMarks.warn = 2048 * scale;
    camera::kMarks.high = 4096 * scale;
    camera::kSendQueue.queued = (g.how & kSenderQueue) ? queued : nullptr;
    camera::kSendQueue.shed = (g.how & kSenderQueue) ? shed : nullptr;
    camera::kSendQueue.trim = (g.how & kSenderQueue) ? trim : nullptr;
    event_base *base = kEngine;

    const int fd = connectViewer(cam->at);
    size_t sent = 0;
    const size_t wire = size - 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The head first, then the rest, as a viewer's socket may deliver it.
    while (sent < wire) {
        const ssize_t n = send(fd, data + 2 + sent, wire - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the camera stopped reading or closed
        sent += size_t(n);
        fuzz_time::settle(base);
        if (reads) drain(fd);
    }
    if (g.how & kHalfClose) shutdown(fd, SHUT_WR);
    for (int i = 0; i < ticks + 2; ++i) {
        fuzz_time::settle(base);
        fuzz_time::advance(base);
        if (reads) drain(fd);
    }
    if ((data[1] >> 5) == 7) cam->monitor->stop();
    close(fd);
    // The viewer is gone: the camera lets go of everything it held for it.
    while (cam->listener->connections() > 0 || cam->monitor->streams() > 0 ||
           cam->monitor->liveRequests() > 0) {
        CHECK(std::chrono::steady_clock::now() < deadline);
        event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        fuzz_time::advance(base);
    }
    defer::flush();
    for (Session *s : g.sessions) {
        CHECK(s->closed == 1);
        delete s;
    }
    g.sessions.clear();
    CHECK(g.lent == 0);
    return 0;
}
