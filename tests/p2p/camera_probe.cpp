// A camera on the P2P library's camera API, for the integration tests and the test viewer:
// serves an FLV file as the live stream (FLV header first, then one tag per pacing tick),
// writes received talk-back to a file, answers /command with a JSON echo, and prints what
// tests wait for as lines on stdout:
//   PORT <n>          the local TCP listener is up (LAN information set; an empty
//                     --lan-info gives no such line)
//   ZELP <text>       the published P2P information text, after NAT detection
//   EVENT <n> <h>     every event (h: 1 when it carried the stream's send handle)
//   TALK_END <bytes>  one talk-back upload is over
//   FEEDBACK <rc> <len> <reply>   the outcome of a "feedback" line
// Lines read on stdin: "feedback <peername> <timeout_us> <text>"; end of input stops it.
//
//   camera_probe --flv FILE [--talk FILE] [--lan-info TEXT] [--port N] [--loop]
//                [--chunk BYTES] [--watermark LOW,WARN,HIGH] [--stun IP:PORT]
//                [--product ID] [--device NAME] [--log LEVEL] [--clear-lan]
//                [--limits conns=N,head=MS,idle=MS,body=B,held=B,pause=MS,channels=N,refuse_clear=0|1,host=N]
//                [--log-dir DIR]
#include <arpa/inet.h>
#include <cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/p2p/camera_p2p.h"
#include "test_support.h"

namespace {

std::mutex gOut;
void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(gOut);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

std::vector<uint8_t> gFlv;
std::string gTalkPath;
bool gLoop = false;
size_t gChunk = 0;
int gPort = 0;
std::atomic<unsigned long long> gPulled{0};
std::atomic<int> gStreams{0};

// A live stream: where it is in the file.
struct Sender {
    size_t offset = 0;
    bool headerSent = false;
};

// The first byte says whether the receiver is still taking data.
struct Receiver {
    uint8_t running = 1;
    FILE *file = nullptr;
    unsigned long long bytes = 0;
};

void freeBuf(uint8_t *buf, size_t) {
    free(buf);
}

data_frame_t frameOf(const uint8_t *data, size_t n) {
    data_frame_t f{};
    f.frame_buf = static_cast<uint8_t *>(malloc(n));
    memcpy(f.frame_buf, data, n);
    f.frame_size = n;
    f.buf_free_fn = freeBuf;
    gPulled += n;
    return f;
}

void *sendInit(const char *params, const char *peer) {
    say(std::string("STREAM ") + (params ? params : "") + " " + (peer ? peer : ""));
    ++gStreams;
    return new Sender;
}

data_frame_t sendData(void *handle) {
    data_frame_t none{};
    auto *s = static_cast<Sender *>(handle);
    if (!s || gFlv.size() < 13) {
        none.frame_size = static_cast<size_t>(-1);
        return none;
    }
    if (!s->headerSent) {
        s->headerSent = true;
        s->offset = 13;
        return frameOf(gFlv.data(), 13);
    }
    if (s->offset >= gFlv.size()) {
        if (!gLoop) {
            none.frame_size = static_cast<size_t>(-1);
            return none;
        }
        s->offset = 13;
    }
    size_t n;
    if (gChunk) {
        n = std::min(gChunk, gFlv.size() - s->offset);
    } else {
        // One tag and its trailing size.
        if (gFlv.size() - s->offset < 11) {
            none.frame_size = static_cast<size_t>(-1);
            return none;
        }
        const uint8_t *t = gFlv.data() + s->offset;
        const size_t body = (size_t(t[1]) << 16) | (size_t(t[2]) << 8) | t[3];
        n = std::min(11 + body + 4, gFlv.size() - s->offset);
    }
    const data_frame_t f = frameOf(gFlv.data() + s->offset, n);
    s->offset += n;
    return f;
}

int sendStop(void *handle) {
    say("STREAM_STOP");
    delete static_cast<Sender *>(handle);
    return 0;
}

void *recvInit(const char *params, const char *peer) {
    const std::string p = params ? params : "";
    say("TALK " + p + " " + (peer ? peer : ""));
    auto *r = new Receiver;
    // A receiver that has already stopped, for the tests of that path.
    if (p.find("mode=stopped") != std::string::npos) r->running = 0;
    if (r->running && !gTalkPath.empty()) r->file = fopen(gTalkPath.c_str(), "wb");
    return r;
}

void recvData(void *handle, uint8_t *data, size_t len, uint8_t *stop) {
    auto *r = static_cast<Receiver *>(handle);
    if (!r) return;
    if (data && len) {
        if (r->file) fwrite(data, 1, len, r->file);
        r->bytes += len;
        (void)stop;
        return;
    }
    if (r->file) fclose(r->file);
    say("TALK_END " + std::to_string(r->bytes));
    delete r;
}

void notifyEvent(ipc_p2p_event_t event, void *data) {
    say("EVENT " + std::to_string(static_cast<int>(event)) + " " + (data ? "1" : "0"));
    if (event == IPC_P2P_EVENT_LOCAL_NET_READY) say("PORT " + std::to_string(gPort));
    if (event == IPC_P2P_EVENT_PEER_READY) {
        const char *z = get_zelp_info();
        say(std::string("ZELP ") + (z ? z : ""));
    }
}

data_frame_t handleCommand(const char *cmd, size_t len, const char *peer) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "echo", std::string(cmd, len).c_str());
    cJSON_AddStringToObject(o, "peer", peer ? peer : "");
    cJSON_AddNumberToObject(o, "pulled", static_cast<double>(gPulled.load()));
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    say("COMMAND " + std::string(cmd, len));
    data_frame_t f{};
    f.frame_buf = reinterpret_cast<uint8_t *>(text);
    f.frame_size = strlen(text);
    f.buf_free_fn = freeBuf;
    return f;
}

// "name=value,..." into the library's limits, the rest left at their defaults.
bool parseLimits(const std::string &text) {
    p2p_limits_t l{};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        const std::string k = item.substr(0, eq);
        const uint32_t v = static_cast<uint32_t>(strtoul(item.c_str() + eq + 1, nullptr, 10));
        if (k == "conns")
            l.max_connections = v;
        else if (k == "head")
            l.head_timeout_ms = v;
        else if (k == "idle")
            l.idle_timeout_ms = v;
        else if (k == "body")
            l.max_body_bytes = v;
        else if (k == "held")
            l.max_held_bytes = v;
        else if (k == "pause")
            l.accept_pause_ms = v;
        else if (k == "channels")
            l.max_channels_per_peer = v;
        else if (k == "refuse_clear")
            l.refuse_crypto_off = v;
        else if (k == "host")
            l.max_connections_per_host = v;
        else
            return false;
    }
    return camera_p2p_set_limits(&l) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // As the SDK does for the whole process: a viewer that resets its connection is an error of
    // that connection, not the end of the camera.
    signal(SIGPIPE, SIG_IGN);
    std::string flv, lan = "lan-probe-info", product = "PROBEPRODUCT", device = "probe_device", stun;
    size_t low = 0, warn = 0, high = 0;
    bool marks = false;
    int logLevel = ZELP_LOG_ERROR;
    bool clearLan = false;
    std::string logDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--flv")
            flv = v, ++i;
        else if (a == "--talk")
            gTalkPath = v, ++i;
        else if (a == "--lan-info")
            lan = v, ++i;
        else if (a == "--port")
            gPort = atoi(v), ++i;
        else if (a == "--loop")
            gLoop = true;
        else if (a == "--clear-lan")
            clearLan = true;
        else if (a == "--chunk")
            gChunk = strtoul(v, nullptr, 10), ++i;
        else if (a == "--product")
            product = v, ++i;
        else if (a == "--device")
            device = v, ++i;
        else if (a == "--stun")
            stun = v, ++i;
        else if (a == "--log")
            logLevel = atoi(v), ++i;
        else if (a == "--limits") {
            if (!parseLimits(v)) {
                fprintf(stderr, "bad --limits %s\n", v);
                return 2;
            }
            ++i;
        } else if (a == "--log-dir")
            logDir = v, ++i;
        else if (a == "--watermark") {
            marks = sscanf(v, "%zu,%zu,%zu", &low, &warn, &high) == 3;
            ++i;
        } else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!flv.empty()) {
        std::ifstream in(flv, std::ios::binary);
        gFlv.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (gPort == 0) gPort = ek_test::free_port();
    set_zelp_local_info(lan.c_str(), gPort);
    if (marks && camera_p2p_set_buf_watermark(low, warn, high) != 0) return 2;
    static std::string stunIp;
    if (!stun.empty()) {
        p2p_stun_info_t *rec = get_p2p_stun_info();
        const size_t colon = stun.rfind(':');
        stunIp = stun.substr(0, colon);
        rec->host = stunIp.c_str();
        rec->fallback = stunIp.c_str();
        if (colon != std::string::npos) rec->port = static_cast<uint16_t>(atoi(stun.c_str() + colon + 1));
    }

    // The library's debug lines reach stdout only when the log lets them through.
    if (logLevel >= ZELP_LOG_DEBUG) IOT_Log_Set_Level(eLOG_DEBUG);
    ipc_p2p_cb_t cb{};
    cb.send_init = sendInit;
    cb.send_data = sendData;
    cb.send_stop = sendStop;
    cb.recv_init = recvInit;
    cb.recv_data = recvData;
    cb.notify_event = notifyEvent;
    cb.handle_command = handleCommand;
    ipc_p2p_init_params_t params{};
    params.log_level = static_cast<ZELP_LOG_LEVEL>(logLevel);
    if (!logDir.empty()) {
        params.log_file_path = logDir.c_str();
        params.log_file_size = 4 << 20;
    }
    params.product_id = product.c_str();
    params.device_name = device.c_str();
    params.device_secret = "probe-secret";
    if (camera_p2p_init(&cb, &params) != 0) {
        say("INIT FAILED");
        return 1;
    }
    if (clearLan) {
        set_zelp_local_info("", 0);
        say("LAN_CLEARED");
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("feedback ", 0) != 0) continue;
        char peer[256] = {0};
        unsigned long timeout = 0;
        int used = 0;
        if (sscanf(line.c_str() + 9, "%255s %lu %n", peer, &timeout, &used) < 2) continue;
        std::string text = line.substr(9 + static_cast<size_t>(used));
        char reply[4096];
        size_t replyLen = sizeof reply - 1;
        const int rc = camera_send_feedback_sync(peer, text.empty() ? nullptr : &text[0], text.size(), reply,
                                                 &replyLen, timeout);
        say("FEEDBACK " + std::to_string(rc) + " " + std::to_string(replyLen) + " " +
            std::string(reply, replyLen));
    }
    camera_p2p_destroy();
    say("STOPPED");
    return 0;
}
