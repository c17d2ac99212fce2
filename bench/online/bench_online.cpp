// Time to online: from ek_dm_init to the online callback, against the broker, responder and
// gateway of the local cloud; beside it, in the same process and alternating with it, the
// network exchanges that going online needs, made one after the other by libmosquitto on the
// same broker with a second identity: TCP connect, TLS handshake and CONNACK, the SUBACKs of
// the five topics the SDK subscribes before it calls the application, and the cloud's answer
// to the time request. Prints one line per run; run_online_bench.py reads them.
//   bench_online product= device= secret= ref_identity= ref_key= ref_device= tls_port= store= runs=
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ekora/video_sdk/ek_dm.h"
#include "ekora/video_sdk/ek_sys.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// One event another thread signals, waited for with a deadline.
class Signal {
  public:
    void set() {
        std::lock_guard<std::mutex> g(m_);
        at_ = Clock::now();
        set_ = true;
        cv_.notify_all();
    }
    // The time it was set, or false when the deadline passed first.
    bool wait(Clock::time_point *at, int limit_ms = 30000) {
        std::unique_lock<std::mutex> lk(m_);
        if (!cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] { return set_; })) return false;
        *at = at_;
        set_ = false;
        return true;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
    Clock::time_point at_;
};

Signal g_online;

void on_online(uint64_t) {
    g_online.set();
}
void on_offline(ek_sys_offline_status_type_e) {}

std::map<std::string, std::string> g_args;

const char *arg(const char *name) {
    auto it = g_args.find(name);
    if (it == g_args.end()) {
        fprintf(stderr, "missing %s=\n", name);
        exit(2);
    }
    return it->second.c_str();
}

// ek_dm_init to the online callback, in ms; negative when it never came.
double sdk_run() {
    static std::string product = arg("product"), device = arg("device"), secret = arg("secret");
    ek_sys_device_info dev{};
    dev.product_id = product.c_str();
    dev.device_name = device.c_str();
    dev.region = "china";
    dev.device_key = secret.c_str();
    ek_sys_init_parm_s parm{};
    snprintf(parm.sys_store_path, sizeof(parm.sys_store_path), "%s", arg("store"));
    parm.device_info = &dev;
    parm.auto_connect_enable = 1;
    parm.ek_sys_online_cb = on_online;
    parm.ek_sys_offline_cb = on_offline;
    if (ek_sys_init(&parm) != 0) return -1;
    ek_dm_init_parm_s dm{};
    const Clock::time_point start = Clock::now();
    double took = -1;
    if (ek_dm_init(&dm) == 0) {
        Clock::time_point online;
        if (g_online.wait(&online, 60000)) took = ms_between(start, online);
    }
    ek_dm_exit();
    ek_sys_exit();
    return took;
}

struct Exchanges {
    double tcp = -1;           // a TCP connect alone
    double connect = -1;       // TCP connect, TLS handshake, CONNECT and its CONNACK
    std::vector<double> subs;  // each SUBSCRIBE to its SUBACK
    double reply = -1;         // the time request to its answer
    double total() const {
        double t = connect + reply;
        for (double s : subs) t += s;
        return t;
    }
};

double tcp_connect_ms(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Clock::time_point start = Clock::now();
    const int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    const Clock::time_point done = Clock::now();
    close(fd);
    return rc == 0 ? ms_between(start, done) : -1;
}

Signal g_ref_connack, g_ref_suback, g_ref_reply;

bool ref_run(Exchanges *x) {
    const std::string pid = arg("product"), name = arg("ref_device");
    const int port = atoi(arg("tls_port"));
    x->tcp = tcp_connect_ms(port);
    mosquitto *m = mosquitto_new((pid + name).c_str(), true, nullptr);
    if (m == nullptr) return false;
    // The suite and version of the SDK's own session.
    mosquitto_tls_psk_set(m, arg("ref_key"), arg("ref_identity"), "PSK-AES128-CBC-SHA");
    mosquitto_tls_opts_set(m, 1, "tlsv1.2", nullptr);
    mosquitto_connect_callback_set(m, [](mosquitto *, void *, int rc) {
        if (rc == 0) g_ref_connack.set();
    });
    mosquitto_subscribe_callback_set(m,
                                     [](mosquitto *, void *, int, int, const int *) { g_ref_suback.set(); });
    mosquitto_message_callback_set(m,
                                   [](mosquitto *, void *, const mosquitto_message *) { g_ref_reply.set(); });
    bool ok = false;
    Clock::time_point start, at;
    do {
        // A first connection, not counted, makes the client's TLS context: what is counted is
        // the exchanges on the wire, not the library's set-up.
        if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) break;
        mosquitto_loop_start(m);
        if (!g_ref_connack.wait(&at)) break;
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        start = Clock::now();
        if (mosquitto_reconnect(m) != MOSQ_ERR_SUCCESS) break;
        mosquitto_loop_start(m);
        if (!g_ref_connack.wait(&at)) break;
        x->connect = ms_between(start, at);
        const std::string tail = "/" + pid + "/" + name;
        const char *filters[] = {"$thing/down/property", "$thing/down/event", "$thing/down/action",
                                 "$video/down/service", "$sys/operation/result"};
        bool subscribed = true;
        for (const char *f : filters) {
            start = Clock::now();
            const std::string topic = f + tail;
            if (mosquitto_subscribe(m, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS ||
                !g_ref_suback.wait(&at)) {
                subscribed = false;
                break;
            }
            x->subs.push_back(ms_between(start, at));
        }
        if (!subscribed) break;
        static const char kTimeRequest[] = "{\"type\": \"get\", \"resource\": [\"time\"]}";
        start = Clock::now();
        const std::string up = "$sys/operation" + tail;
        if (mosquitto_publish(m, nullptr, up.c_str(), static_cast<int>(strlen(kTimeRequest)), kTimeRequest, 0,
                              false) != MOSQ_ERR_SUCCESS ||
            !g_ref_reply.wait(&at))
            break;
        x->reply = ms_between(start, at);
        ok = true;
    } while (false);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        if (eq) g_args[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    const int runs = atoi(arg("runs"));
    ek_sys_set_log_level(EK_eLOG_ERROR);
    mosquitto_lib_init();
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        // The two sides take turns going first, so neither always meets a broker just woken.
        double sdk = -1;
        Exchanges x;
        bool ref_ok;
        if (i % 2 == 0) {
            sdk = sdk_run();
            ref_ok = ref_run(&x);
        } else {
            ref_ok = ref_run(&x);
            sdk = sdk_run();
        }
        if (sdk < 0 || !ref_ok) {
            failures++;
            printf("FAILED run %d sdk=%.3f reference=%d\n", i, sdk, ref_ok ? 1 : 0);
            continue;
        }
        printf("RUN %d sdk_ms=%.3f exchanges_ms=%.3f tcp_ms=%.3f connect_ms=%.3f", i, sdk, x.total(), x.tcp,
               x.connect);
        for (size_t k = 0; k < x.subs.size(); ++k) printf(" suback%zu_ms=%.3f", k, x.subs[k]);
        printf(" reply_ms=%.3f\n", x.reply);
        fflush(stdout);
    }
    mosquitto_lib_cleanup();
    return failures == 0 ? 0 : 1;
}
