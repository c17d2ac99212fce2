// Figures of a device's MQTT client against one broker, for this SDK's client
// and for libmosquitto in the same run, with their ratios:
//   - QoS 1 publishes per second: N publishes sent as fast as the client
//     allows (20 awaiting their PUBACK at most for both), until the last PUBACK,
//     both over TLS 1.2 with PSK-AES128-CBC-SHA (run_mqtt_bench.py holds
//     libmosquitto's OpenSSL to TLS 1.2);
//   - control-to-callback latency: the cloud side publishes a control message
//     (QoS 1) stamped with the monotonic clock, the device's message callback
//     takes the difference;
//   - idle cost: CPU time and wake-ups (voluntary context switches) of the
//     client's own threads while the session is idle, per minute and per second;
//   - resident memory of the process with the SDK's session idle;
//   - per publish: the client process's CPU and its threads' sleeps, and the
//     broker's CPU (its pid given), since the one broker sets the pace.
// Started by run_mqtt_bench.py, which provides the broker (TLS-PSK and plain
// listeners) in a private network.
//
//   bench_mqtt plain_port=P tls_port=T product=PID device=NAME secret=B64
//              ref_identity=ID ref_key=HEX [count=N] [controls=M] [idle_s=S] [broker_pid=P]
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/device_cloud/nubra_iot_export_mqtt.h"

namespace {

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Latencies (ms) of the control messages one device received.
struct Latencies {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<double> ms;

    void add_payload(const void *payload, size_t len) {
        std::string text(static_cast<const char *>(payload), len);
        double d = static_cast<double>(now_ns() - strtoll(text.c_str(), nullptr, 10)) / 1e6;
        std::lock_guard<std::mutex> lock(mu);
        ms.push_back(d);
        cv.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu);
        ms.clear();
    }
    bool wait(size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ms.size() >= n; });
    }
};

struct Result {
    const char *name = "";
    double publishes_per_s = 0;
    std::vector<double> latency_ms;
    double idle_cpu_ms_per_min = 0;
    double idle_wakeups_per_s = 0;
    int threads = 0;
    double broker_busy = -1;             // broker CPU over the publish phase's wall time
    double broker_us_per_pub = -1;       // broker CPU per acknowledged publish
    double client_us_per_pub = -1;       // this process's CPU per acknowledged publish (the client's threads)
    double client_wakeups_per_pub = -1;  // and its threads' sleeps per acknowledged publish
};

// --- per-thread accounting from /proc -----------------------------------------------

std::set<int> thread_ids() {
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

struct ThreadCost {
    int64_t cpu_ns = 0;
    int64_t wakeups = 0;  // voluntary context switches: each one a sleep and a wake-up
};

ThreadCost thread_cost(int tid) {
    ThreadCost c;
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream sched(dir + "/schedstat");
    sched >> c.cpu_ns;
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.wakeups = atoll(line.c_str() + 24);
    return c;
}

int64_t process_cpu_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// CPU time of the broker process so far (one thread), or -1 without its pid.
int g_broker_pid = 0;

int64_t broker_cpu_ns() {
    if (g_broker_pid <= 0) return -1;
    std::ifstream sched("/proc/" + std::to_string(g_broker_pid) + "/schedstat");
    int64_t ns = -1;
    sched >> ns;
    return ns;
}

// Fills the broker's share of a publish phase that began at t0 / cpu0.
void broker_phase(int64_t t0, int64_t cpu0, int acked, Result *r) {
    const int64_t cpu = broker_cpu_ns();
    if (cpu < 0 || cpu0 < 0 || acked <= 0) return;
    r->broker_busy = static_cast<double>(cpu - cpu0) / static_cast<double>(now_ns() - t0);
    r->broker_us_per_pub = static_cast<double>(cpu - cpu0) / 1e3 / acked;
}

// Sleeps (voluntary context switches) of all this process's threads so far.
int64_t process_wakeups() {
    int64_t n = 0;
    for (int tid : thread_ids()) n += thread_cost(tid).wakeups;
    return n;
}

// Idle cost of the threads a client started (those not in `before`) over idle_s seconds.
void measure_idle(const std::set<int> &before, int idle_s, Result *r) {
    std::vector<int> own;
    for (int tid : thread_ids())
        if (!before.count(tid)) own.push_back(tid);
    r->threads = static_cast<int>(own.size());
    std::vector<ThreadCost> start;
    for (int tid : own) start.push_back(thread_cost(tid));
    const int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const double secs = static_cast<double>(now_ns() - t0) / 1e9;
    int64_t cpu = 0, wakes = 0;
    for (size_t i = 0; i < own.size(); i++) {
        ThreadCost end = thread_cost(own[i]);
        cpu += end.cpu_ns - start[i].cpu_ns;
        wakes += end.wakeups - start[i].wakeups;
    }
    r->idle_cpu_ms_per_min = static_cast<double>(cpu) / 1e6 * 60.0 / secs;
    r->idle_wakeups_per_s = static_cast<double>(wakes) / secs;
}

double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return atof(line.c_str() + 6) / 1024.0;
    return -1;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The cloud side: plain connection, publishes the control messages.
class Cloud {
  public:
    explicit Cloud(int port) {
        m_ = mosquitto_new("bench-cloud", true, nullptr);
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "cloud client cannot connect\n");
            exit(2);
        }
        mosquitto_loop_start(m_);
    }
    ~Cloud() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    // M stamped controls on topic, spaced by 23 ms so they fall anywhere in a
    // client's read and sleep cycle.
    void send_controls(const std::string &topic, int count) {
        for (int i = 0; i < count; i++) {
            std::string stamp = std::to_string(now_ns());
            mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(stamp.size()), stamp.data(), 1,
                              false);
            sleep_ms(23);
        }
    }

  private:
    mosquitto *m_;
};

// --- this SDK's client --------------------------------------------------------

std::atomic<int> g_sdk_acked{0};
std::atomic<bool> g_sdk_subscribed{false};
Latencies g_sdk_latency;
std::mutex g_sdk_ack_mu;
std::condition_variable g_sdk_ack_cv;
double g_sdk_resident_mb = 0;

void sdk_event(void *, void *, MQTTEventMsg *msg) {
    if (msg->event_type == MQTT_EVENT_PUBLISH_SUCCESS) {
        {
            std::lock_guard<std::mutex> lock(g_sdk_ack_mu);
            g_sdk_acked++;
        }
        // Woken after the unlock: a publisher woken under it would block on the mutex at once.
        g_sdk_ack_cv.notify_all();
    }
    if (msg->event_type == MQTT_EVENT_SUBCRIBE_SUCCESS) g_sdk_subscribed = true;
}

void sdk_message(void *, MQTTMessage *m, void *) {
    g_sdk_latency.add_payload(m->payload, m->payload_len);
}

Result run_sdk(std::map<std::string, std::string> &a, Cloud &cloud, int count, int controls, int idle_s) {
    Result r;
    r.name = "this SDK (mqtt_yield_thread)";
    MQTTInitParams p{};
    p.region = "china";
    p.product_id = a["product"].c_str();
    p.device_name = a["device"].c_str();
    p.device_secret = a["secret"].c_str();
    p.command_timeout = 10000;
    p.keep_alive_interval_ms = 240000;
    p.recv_buf_max_size = 4096;
    p.write_buf_max_size = 4096;
    p.clean_session = 1;
    p.auto_connect_enable = 1;
    p.event_handle = MQTTEventHandler{sdk_event, nullptr};
    void *c = IOT_MQTT_Construct(&p);
    if (!c) {
        fprintf(stderr, "SDK client cannot connect\n");
        exit(2);
    }
    const std::set<int> before = thread_ids();
    IOT_MQTT_StartLoop(c);
    const std::string ctrl = "bench/" + a["device"] + "/ctrl";
    const std::string up = "bench/" + a["device"] + "/up";
    SubscribeParams sp{QOS1, sdk_message, nullptr, nullptr};
    IOT_MQTT_Subscribe(c, const_cast<char *>(ctrl.c_str()), &sp);
    for (int i = 0; i < 100 && !g_sdk_subscribed; i++) sleep_ms(20);

    std::string payload(64, 'p');
    PublishParams msg{};
    msg.qos = QOS1;
    msg.payload = payload.data();
    msg.payload_len = payload.size();
    const int64_t cpu0 = broker_cpu_ns();
    const int64_t own0 = process_cpu_ns();
    const int64_t wake0 = process_wakeups();
    const int64_t t0 = now_ns();
    for (int i = 0; i < count; i++) {
        // -1001 while 20 publishes wait for their PUBACK: send again after the next one
        // (libmosquitto queues the message and sends it then).
        for (;;) {
            const int acked = g_sdk_acked;
            if (IOT_MQTT_Publish(c, const_cast<char *>(up.c_str()), &msg) != NUBRA_ERR_FAILURE) break;
            std::unique_lock<std::mutex> lock(g_sdk_ack_mu);
            g_sdk_ack_cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return g_sdk_acked != acked; });
        }
    }
    while (g_sdk_acked < count && now_ns() - t0 < 120000000000LL) sleep_ms(1);
    r.publishes_per_s = g_sdk_acked * 1e9 / static_cast<double>(now_ns() - t0);
    broker_phase(t0, cpu0, g_sdk_acked, &r);
    r.client_us_per_pub =
        static_cast<double>(process_cpu_ns() - own0) / 1e3 / std::max(1, g_sdk_acked.load());
    r.client_wakeups_per_pub =
        static_cast<double>(process_wakeups() - wake0) / std::max(1, g_sdk_acked.load());

    cloud.send_controls(ctrl, controls);
    g_sdk_latency.wait(static_cast<size_t>(controls), 5000);
    r.latency_ms = g_sdk_latency.ms;
    g_sdk_resident_mb = resident_mb();
    measure_idle(before, idle_s, &r);
    IOT_MQTT_Destroy(&c);
    return r;
}

// --- libmosquitto ----------------------------------------------------------------

std::atomic<int> g_ref_acked{0};
std::atomic<bool> g_ref_subscribed{false};
std::atomic<bool> g_ref_connected{false};
Latencies g_ref_latency;

Result run_reference(std::map<std::string, std::string> &a, Cloud &cloud, int count, int controls,
                     int idle_s) {
    Result r;
    r.name = "libmosquitto (loop thread)";
    mosquitto *m = mosquitto_new("bench-reference", true, nullptr);
    mosquitto_max_inflight_messages_set(m, 20);
    mosquitto_tls_psk_set(m, a["ref_key"].c_str(), a["ref_identity"].c_str(), "PSK-AES128-CBC-SHA");
    mosquitto_tls_opts_set(m, 1, "tlsv1.2", nullptr);
    mosquitto_connect_callback_set(m, [](mosquitto *, void *, int rc) { g_ref_connected = rc == 0; });
    mosquitto_publish_callback_set(m, [](mosquitto *, void *, int) { g_ref_acked++; });
    mosquitto_subscribe_callback_set(
        m, [](mosquitto *, void *, int, int, const int *) { g_ref_subscribed = true; });
    mosquitto_message_callback_set(m, [](mosquitto *, void *, const mosquitto_message *msg) {
        g_ref_latency.add_payload(msg->payload, static_cast<size_t>(msg->payloadlen));
    });
    if (mosquitto_connect(m, "127.0.0.1", atoi(a["tls_port"].c_str()), 240) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "libmosquitto cannot connect\n");
        exit(2);
    }
    const std::set<int> before = thread_ids();
    mosquitto_loop_start(m);
    for (int i = 0; i < 250 && !g_ref_connected; i++) sleep_ms(20);
    const std::string ctrl = "bench/reference/ctrl";
    mosquitto_subscribe(m, nullptr, ctrl.c_str(), 1);
    for (int i = 0; i < 100 && !g_ref_subscribed; i++) sleep_ms(20);

    std::string payload(64, 'p');
    const int64_t cpu0 = broker_cpu_ns();
    const int64_t own0 = process_cpu_ns();
    const int64_t wake0 = process_wakeups();
    const int64_t t0 = now_ns();
    for (int i = 0; i < count; i++)
        mosquitto_publish(m, nullptr, "bench/reference/up", static_cast<int>(payload.size()), payload.data(),
                          1, false);
    while (g_ref_acked < count && now_ns() - t0 < 120000000000LL) sleep_ms(1);
    r.publishes_per_s = g_ref_acked * 1e9 / static_cast<double>(now_ns() - t0);
    broker_phase(t0, cpu0, g_ref_acked, &r);
    r.client_us_per_pub =
        static_cast<double>(process_cpu_ns() - own0) / 1e3 / std::max(1, g_ref_acked.load());
    r.client_wakeups_per_pub =
        static_cast<double>(process_wakeups() - wake0) / std::max(1, g_ref_acked.load());

    cloud.send_controls(ctrl, controls);
    g_ref_latency.wait(static_cast<size_t>(controls), 5000);
    r.latency_ms = g_ref_latency.ms;
    measure_idle(before, idle_s, &r);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return r;
}

bool quiet_log(const char *) {
    return true;
}

}  // namespace

// One round's table and its ratios.
// A ratio over a reference figure of 0 is no number: shown as such.
std::string ratio(double x, double y) {
    char buf[32];
    if (y > 0)
        snprintf(buf, sizeof(buf), "%.2f", x / y);
    else
        snprintf(buf, sizeof(buf), "%s", x > 0 ? "inf (reference 0)" : "1 (both 0)");
    return std::string(buf);
}

// With an even count, the mean of the two middle values.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static void report(int round, const std::vector<Result> &results, int count, int controls, int idle_s) {
    printf(
        "round %d: MQTT over TLS-PSK to mosquitto on loopback: %d QoS 1 publishes of 64 bytes (20 in "
        "flight), "
        "%d controls, %d s idle\n",
        round, count, controls, idle_s);
    printf("%-30s %11s %9s %9s %9s %9s %9s %13s %10s\n", "client", "QoS1 pub/s", "p50 ms", "p90 ms", "p99 ms",
           "max ms", "received", "idle CPU ms/m", "wakeups/s");
    for (const Result &r : results)
        printf("%-30s %11.0f %9.2f %9.2f %9.2f %9.2f %5zu/%-3d %13.1f %10.2f\n", r.name, r.publishes_per_s,
               percentile(r.latency_ms, 0.5), percentile(r.latency_ms, 0.9), percentile(r.latency_ms, 0.99),
               percentile(r.latency_ms, 1.0), r.latency_ms.size(), controls, r.idle_cpu_ms_per_min,
               r.idle_wakeups_per_s);
    const Result &s = results[0], &m = results[1];
    printf(
        "round %d ratios, this SDK / libmosquitto (goal): publish rate %s (>= 1), latency p99 %s (<= 1), "
        "idle CPU %s (<= 1), wake-ups %s (<= 1)\n",
        round, ratio(s.publishes_per_s, m.publishes_per_s).c_str(),
        ratio(percentile(s.latency_ms, 0.99), percentile(m.latency_ms, 0.99)).c_str(),
        ratio(s.idle_cpu_ms_per_min, m.idle_cpu_ms_per_min).c_str(),
        ratio(s.idle_wakeups_per_s, m.idle_wakeups_per_s).c_str());
    printf(
        "resident memory of the process, this SDK's session idle: %.1f MB (client threads: SDK %d, "
        "libmosquitto %d)\n",
        g_sdk_resident_mb, s.threads, m.threads);
    // Both clients feed one single-threaded broker: where it is busy most of the
    // phase, the publish rate is the broker's, whatever the client.
    printf("round %d per publish, this SDK / libmosquitto: client sleeps %.2f / %.2f, client CPU %s", round,
           s.client_wakeups_per_pub, m.client_wakeups_per_pub,
           ratio(s.client_us_per_pub, m.client_us_per_pub).c_str());
    if (s.broker_busy >= 0 && m.broker_busy >= 0)
        printf(", broker %s (broker busy over the phase: %.2f / %.2f)",
               ratio(s.broker_us_per_pub, m.broker_us_per_pub).c_str(), s.broker_busy, m.broker_busy);
    printf("\n");
}

int main(int argc, char **argv) {
    std::map<std::string, std::string> a;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq) a[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    const int count = a.count("count") ? atoi(a["count"].c_str()) : 10000;
    const int controls = a.count("controls") ? atoi(a["controls"].c_str()) : 600;
    const int idle_s = a.count("idle_s") ? atoi(a["idle_s"].c_str()) : 30;
    if (a.count("broker_pid")) g_broker_pid = atoi(a["broker_pid"].c_str());
    IOT_Log_Set_MessageHandler(quiet_log);
    mosquitto_lib_init();
    // Rounds in a row, each client against the same broker over TLS-PSK with the same
    // payloads; which client goes first alternates, so that a drift of the machine
    // favours neither. On a shared machine one round's ratio swings widely: the
    // medians over the rounds close the output.
    const int rounds = a.count("rounds") ? std::max(1, atoi(a["rounds"].c_str())) : 4;
    std::vector<double> rate, p99, client_cpu, broker_cpu;
    for (int round = 1; round <= rounds; round++) {
        g_sdk_acked = 0;
        g_sdk_subscribed = false;
        g_ref_acked = 0;
        g_ref_subscribed = false;
        g_ref_connected = false;
        g_sdk_latency.clear();
        g_ref_latency.clear();
        std::vector<Result> results;
        {
            Cloud cloud(atoi(a["plain_port"].c_str()));
            if (round % 2) {
                results.push_back(run_sdk(a, cloud, count, controls, idle_s));
                results.push_back(run_reference(a, cloud, count, controls, idle_s));
            } else {
                Result ref = run_reference(a, cloud, count, controls, idle_s);
                results.push_back(run_sdk(a, cloud, count, controls, idle_s));
                results.push_back(ref);
            }
        }
        report(round, results, count, controls, idle_s);
        const Result &s = results[0], &m = results[1];
        rate.push_back(s.publishes_per_s / m.publishes_per_s);
        p99.push_back(percentile(s.latency_ms, 0.99) / percentile(m.latency_ms, 0.99));
        client_cpu.push_back(s.client_us_per_pub / m.client_us_per_pub);
        if (s.broker_us_per_pub > 0 && m.broker_us_per_pub > 0)
            broker_cpu.push_back(s.broker_us_per_pub / m.broker_us_per_pub);
    }
    printf(
        "medians over %d rounds, this SDK / libmosquitto: publish rate %.2f (>= 1), latency p99 %.2f (<= 1), "
        "CPU per publish: client process %.2f, broker %.2f\n",
        rounds, median(rate), median(p99), median(client_cpu),
        broker_cpu.empty() ? -1.0 : median(broker_cpu));
    mosquitto_lib_cleanup();
    return 0;
}
