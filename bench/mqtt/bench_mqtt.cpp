// Figures of a device's MQTT client against one broker, for this SDK's client
// and for libmosquitto in the same run, with their ratios:
//   - QoS 1 publishes per second: bursts of N publishes sent as fast as the
//     client allows (20 awaiting their PUBACK at most for both), counted from
//     the tenth to the ninetieth percent of the burst's PUBACKs, both over
//     TLS 1.2 with PSK-AES128-CBC-SHA (run_mqtt_bench.py holds libmosquitto's
//     OpenSSL to TLS 1.2). Both clients stay connected and take turns, a burst
//     each, many times: on a shared machine the speed of the machine changes
//     within seconds, so only a burst's neighbour is a fair comparison. The
//     pairs' median closes the stage. It runs twice: this SDK's publisher is the
//     application's thread, waiting whenever the client refuses, then the
//     acknowledgement handler (libmosquitto queues what is beyond its 20 and
//     its loop thread sends the next when a PUBACK frees a place);
//   - per publish: the client process's CPU and its threads' sleeps, and the
//     broker's CPU (its pid given), since the one broker sets the pace;
//   - control-to-callback latency: the cloud side publishes a control message
//     (QoS 1) stamped with the monotonic clock, the device's message callback
//     takes the difference; both clients are connected and their controls
//     take turns, so both see the same moments of the machine;
//   - idle cost: CPU time and wake-ups (voluntary context switches) of each
//     client's own threads while both sessions are idle, per minute and per
//     second;
//   - resident memory of the process with the SDK's session idle.
// Started by run_mqtt_bench.py, which provides the broker (TLS-PSK and plain
// listeners) in a private network.
//
//   bench_mqtt plain_port=P tls_port=T product=PID device=NAME secret=B64
//              ref_identity=ID ref_key=HEX [burst=N] [pairs=K] [controls=M] [idle_s=S]
//              [rounds=R] [broker_pid=P]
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
    std::vector<double> snapshot() {
        std::lock_guard<std::mutex> lock(mu);
        return ms;
    }
    bool wait(size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ms.size() >= n; });
    }
};

// One client in a round: latency and idle cost.
struct Result {
    const char *name = "";
    std::vector<double> latency_ms;
    double idle_cpu_ms_per_min = 0;
    double idle_wakeups_per_s = 0;
    int threads = 0;
};

// One burst of publishes.
struct Burst {
    double per_s = 0;
    double client_us_per_pub = -1;      // this process's CPU per acknowledged publish (the client's threads)
    double client_sleeps_per_pub = -1;  // and its threads' sleeps per acknowledged publish
    double broker_us_per_pub = -1;      // broker CPU per acknowledged publish
    double broker_busy = -1;            // broker CPU over the burst's wall time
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

// Sleeps (voluntary context switches) of all this process's threads so far.
int64_t process_wakeups() {
    int64_t n = 0;
    for (int tid : thread_ids()) n += thread_cost(tid).wakeups;
    return n;
}

// Stamps two acknowledgements of a burst, the one of its tenth publish and the
// one of its ninetieth percent: the rate between them is the steady one. The
// start-up and the tail are left out, for both clients alike: at a burst's end
// the client has nothing more to send, so the last PUBACKs can wait for its
// delayed TCP acknowledgement (a pause of tens of milliseconds that no client
// code decides).
struct AckClock {
    std::atomic<int> first{-1}, last{-1};
    std::atomic<int64_t> t_first{0}, t_last{0};
    void arm(int base, int count) {
        t_first = t_last = 0;
        first = base + count / 10;
        last = base + count - count / 10;
    }
    void on_ack(int acked) {
        if (acked == first) t_first = now_ns();
        if (acked == last) t_last = now_ns();
    }
    double steady_per_s() const {
        const int64_t d = t_last - t_first;
        return t_first > 0 && d > 0 ? (last - first) * 1e9 / static_cast<double>(d) : 0;
    }
};

// Counts a burst; the reads of /proc are outside the window they measure.
class BurstMeter {
  public:
    BurstMeter() {
        sleeps0_ = process_wakeups();
        broker0_ = broker_cpu_ns();
        cpu0_ = process_cpu_ns();
        t0_ = now_ns();
    }
    int64_t started() const { return t0_; }
    Burst end(int acked, const AckClock &clock) const {
        const int64_t t = now_ns();
        const int64_t cpu = process_cpu_ns();
        const int64_t broker = broker_cpu_ns();
        const int64_t sleeps = process_wakeups();
        Burst b;
        const int n = std::max(1, acked);
        b.per_s = clock.steady_per_s();
        b.client_us_per_pub = static_cast<double>(cpu - cpu0_) / 1e3 / n;
        b.client_sleeps_per_pub = static_cast<double>(sleeps - sleeps0_) / n;
        if (broker >= 0 && broker0_ >= 0) {
            b.broker_us_per_pub = static_cast<double>(broker - broker0_) / 1e3 / n;
            b.broker_busy = static_cast<double>(broker - broker0_) / static_cast<double>(t - t0_);
        }
        return b;
    }

  private:
    int64_t sleeps0_, broker0_, cpu0_, t0_;
};

// Idle cost over idle_s seconds of each client's own threads, all measured in
// the same window.
void measure_idle(const std::vector<std::vector<int>> &own, int idle_s, std::vector<Result *> out) {
    std::vector<std::vector<ThreadCost>> start(own.size());
    for (size_t c = 0; c < own.size(); c++)
        for (int tid : own[c]) start[c].push_back(thread_cost(tid));
    const int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const double secs = static_cast<double>(now_ns() - t0) / 1e9;
    for (size_t c = 0; c < own.size(); c++) {
        int64_t cpu = 0, wakes = 0;
        for (size_t i = 0; i < own[c].size(); i++) {
            ThreadCost end = thread_cost(own[c][i]);
            cpu += end.cpu_ns - start[c][i].cpu_ns;
            wakes += end.wakeups - start[c][i].wakeups;
        }
        out[c]->threads = static_cast<int>(own[c].size());
        out[c]->idle_cpu_ms_per_min = static_cast<double>(cpu) / 1e6 * 60.0 / secs;
        out[c]->idle_wakeups_per_s = static_cast<double>(wakes) / secs;
    }
}

// The threads that appeared since `before`.
std::vector<int> threads_since(const std::set<int> &before) {
    std::vector<int> own;
    for (int tid : thread_ids())
        if (!before.count(tid)) own.push_back(tid);
    return own;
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
    // M stamped controls to each topic, taking turns, one every 23 ms, so they
    // fall anywhere in a client's read and sleep cycle.
    void send_controls(const std::vector<std::string> &topics, int count) {
        for (int i = 0; i < count; i++)
            for (const std::string &topic : topics) {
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
AckClock g_sdk_clock;
std::atomic<bool> g_sdk_subscribed{false};
Latencies g_sdk_latency;
std::mutex g_sdk_ack_mu;
std::condition_variable g_sdk_ack_cv;
std::atomic<bool> g_sdk_publisher_waits{false};
double g_sdk_resident_mb = 0;

// While a burst has its handler publish: what is left to send, and how.
std::atomic<int> g_sdk_handler_left{0};
void *g_sdk_handler_client = nullptr;
const char *g_sdk_handler_topic = nullptr;
PublishParams *g_sdk_handler_msg = nullptr;

void sdk_event(void *, void *, MQTTEventMsg *msg) {
    if (msg->event_type == MQTT_EVENT_PUBLISH_SUCCESS) {
        // The place this PUBACK freed takes the next message (left is only
        // touched here once the burst has begun).
        if (g_sdk_handler_left > 0 &&
            IOT_MQTT_Publish(g_sdk_handler_client, const_cast<char *>(g_sdk_handler_topic),
                             g_sdk_handler_msg) >= 0)
            g_sdk_handler_left--;
        g_sdk_clock.on_ack(++g_sdk_acked);
        // The publisher is woken only while it waits, so that the yield thread
        // does not wait on the benchmark's mutex while the publisher holds it.
        // It sets the flag, under the mutex, before it looks at the count.
        if (g_sdk_publisher_waits) {
            { std::lock_guard<std::mutex> lock(g_sdk_ack_mu); }
            g_sdk_ack_cv.notify_all();
        }
    }
    if (msg->event_type == MQTT_EVENT_SUBCRIBE_SUCCESS) g_sdk_subscribed = true;
}

void sdk_message(void *, MQTTMessage *m, void *) {
    g_sdk_latency.add_payload(m->payload, m->payload_len);
}

// A connected session with its yield thread, subscribed to its control topic.
class SdkClient {
  public:
    explicit SdkClient(std::map<std::string, std::string> &a)
        : ctrl_("bench/" + a["device"] + "/ctrl"), up_("bench/" + a["device"] + "/up"), payload_(64, 'p') {
        g_sdk_acked = 0;
        g_sdk_subscribed = false;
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
        c_ = IOT_MQTT_Construct(&p);
        if (!c_) {
            fprintf(stderr, "SDK client cannot connect\n");
            exit(2);
        }
        const std::set<int> before = thread_ids();
        IOT_MQTT_StartLoop(c_);
        own_ = threads_since(before);
        SubscribeParams sp{QOS1, sdk_message, nullptr, nullptr};
        IOT_MQTT_Subscribe(c_, const_cast<char *>(ctrl_.c_str()), &sp);
        for (int i = 0; i < 100 && !g_sdk_subscribed; i++) sleep_ms(20);
        msg_.qos = QOS1;
        msg_.payload = &payload_[0];
        msg_.payload_len = payload_.size();
    }
    ~SdkClient() { IOT_MQTT_Destroy(&c_); }
    SdkClient(const SdkClient &) = delete;
    SdkClient &operator=(const SdkClient &) = delete;

    const std::string &control_topic() const { return ctrl_; }
    const std::vector<int> &own_threads() const { return own_; }

    // The application's thread publishes, waiting for a place whenever the
    // client refuses; or, from_handler, it sends the first 20 and the
    // acknowledgement handler each next one, on the yield thread, as
    // libmosquitto's loop thread sends the next queued message when a PUBACK
    // frees a place.
    Burst burst(int count, bool from_handler) {
        const int base = g_sdk_acked;
        g_sdk_clock.arm(base, count);
        BurstMeter meter;
        if (from_handler) {
            g_sdk_handler_client = c_;
            g_sdk_handler_topic = up_.c_str();
            g_sdk_handler_msg = &msg_;
            g_sdk_handler_left = count - 20;
            for (int i = 0; i < 20; i++) IOT_MQTT_Publish(c_, const_cast<char *>(up_.c_str()), &msg_);
        }
        for (int i = 0; i < count && !from_handler; i++) {
            // -1001 while 20 publishes wait for their PUBACK: send again after the next one
            // (libmosquitto queues the message and sends it then).
            for (;;) {
                const int acked = g_sdk_acked;
                if (IOT_MQTT_Publish(c_, const_cast<char *>(up_.c_str()), &msg_) != NUBRA_ERR_FAILURE) break;
                std::unique_lock<std::mutex> lock(g_sdk_ack_mu);
                g_sdk_publisher_waits = true;
                g_sdk_ack_cv.wait_for(lock, std::chrono::milliseconds(5),
                                      [&] { return g_sdk_acked != acked; });
                g_sdk_publisher_waits = false;
            }
        }
        while (g_sdk_acked - base < count && now_ns() - meter.started() < 120000000000LL) sleep_ms(1);
        g_sdk_handler_left = 0;
        return meter.end(g_sdk_acked - base, g_sdk_clock);
    }

  private:
    void *c_ = nullptr;
    std::string ctrl_, up_, payload_;
    PublishParams msg_{};
    std::vector<int> own_;
};

// --- libmosquitto ----------------------------------------------------------------

std::atomic<int> g_ref_acked{0};
AckClock g_ref_clock;
std::atomic<bool> g_ref_subscribed{false};
std::atomic<bool> g_ref_connected{false};
Latencies g_ref_latency;

class RefClient {
  public:
    explicit RefClient(std::map<std::string, std::string> &a) : payload_(64, 'p') {
        g_ref_acked = 0;
        g_ref_subscribed = false;
        g_ref_connected = false;
        m_ = mosquitto_new("bench-reference", true, nullptr);
        mosquitto_max_inflight_messages_set(m_, 20);
        mosquitto_tls_psk_set(m_, a["ref_key"].c_str(), a["ref_identity"].c_str(), "PSK-AES128-CBC-SHA");
        mosquitto_tls_opts_set(m_, 1, "tlsv1.2", nullptr);
        mosquitto_connect_callback_set(m_, [](mosquitto *, void *, int rc) { g_ref_connected = rc == 0; });
        mosquitto_publish_callback_set(m_,
                                       [](mosquitto *, void *, int) { g_ref_clock.on_ack(++g_ref_acked); });
        mosquitto_subscribe_callback_set(
            m_, [](mosquitto *, void *, int, int, const int *) { g_ref_subscribed = true; });
        mosquitto_message_callback_set(m_, [](mosquitto *, void *, const mosquitto_message *msg) {
            g_ref_latency.add_payload(msg->payload, static_cast<size_t>(msg->payloadlen));
        });
        if (mosquitto_connect(m_, "127.0.0.1", atoi(a["tls_port"].c_str()), 240) != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "libmosquitto cannot connect\n");
            exit(2);
        }
        const std::set<int> before = thread_ids();
        mosquitto_loop_start(m_);
        own_ = threads_since(before);
        for (int i = 0; i < 250 && !g_ref_connected; i++) sleep_ms(20);
        mosquitto_subscribe(m_, nullptr, ctrl_.c_str(), 1);
        for (int i = 0; i < 100 && !g_ref_subscribed; i++) sleep_ms(20);
    }
    ~RefClient() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    RefClient(const RefClient &) = delete;
    RefClient &operator=(const RefClient &) = delete;

    const std::string &control_topic() const { return ctrl_; }
    const std::vector<int> &own_threads() const { return own_; }

    Burst burst(int count) {
        const int base = g_ref_acked;
        g_ref_clock.arm(base, count);
        BurstMeter meter;
        for (int i = 0; i < count; i++)
            mosquitto_publish(m_, nullptr, "bench/reference/up", static_cast<int>(payload_.size()),
                              payload_.data(), 1, false);
        while (g_ref_acked - base < count && now_ns() - meter.started() < 120000000000LL) sleep_ms(1);
        return meter.end(g_ref_acked - base, g_ref_clock);
    }

  private:
    mosquitto *m_ = nullptr;
    const std::string ctrl_ = "bench/reference/ctrl";
    std::string payload_;
    std::vector<int> own_;
};

// A round: both clients connected at once, the controls to each taking turns
// (which one first alternates), then both idle in the same window, so that
// the machine's drift favours neither. {this SDK, libmosquitto}.
std::vector<Result> run_round(std::map<std::string, std::string> &a, int round, int controls, int idle_s) {
    Cloud cloud(atoi(a["plain_port"].c_str()));
    SdkClient sdk(a);
    RefClient ref(a);
    g_sdk_latency.clear();
    g_ref_latency.clear();
    std::vector<std::string> topics = {sdk.control_topic(), ref.control_topic()};
    if (round % 2 == 0) std::swap(topics[0], topics[1]);
    cloud.send_controls(topics, controls);
    g_sdk_latency.wait(static_cast<size_t>(controls), 5000);
    g_ref_latency.wait(static_cast<size_t>(controls), 5000);
    std::vector<Result> r(2);
    r[0].name = "this SDK (mqtt_yield_thread)";
    r[1].name = "libmosquitto (loop thread)";
    r[0].latency_ms = g_sdk_latency.snapshot();
    r[1].latency_ms = g_ref_latency.snapshot();
    measure_idle({sdk.own_threads(), ref.own_threads()}, idle_s, {&r[0], &r[1]});
    return r;
}

// The process's resident memory with the SDK's session alone and idle, after
// some controls: the first session of the process, before libmosquitto's.
void sdk_memory(std::map<std::string, std::string> &a) {
    Cloud cloud(atoi(a["plain_port"].c_str()));
    SdkClient sdk(a);
    g_sdk_latency.clear();
    cloud.send_controls({sdk.control_topic()}, 50);
    g_sdk_latency.wait(50, 5000);
    sleep_ms(500);
    g_sdk_resident_mb = resident_mb();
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

static void report(int round, const std::vector<Result> &results, int controls, int idle_s) {
    printf("round %d: MQTT over TLS-PSK to mosquitto on loopback: %d controls, %d s idle\n", round, controls,
           idle_s);
    printf("%-30s %9s %9s %9s %9s %9s %13s %10s\n", "client", "p50 ms", "p90 ms", "p99 ms", "max ms",
           "received", "idle CPU ms/m", "wakeups/s");
    for (const Result &r : results)
        printf("%-30s %9.2f %9.2f %9.2f %9.2f %5zu/%-3d %13.1f %10.2f\n", r.name,
               percentile(r.latency_ms, 0.5), percentile(r.latency_ms, 0.9), percentile(r.latency_ms, 0.99),
               percentile(r.latency_ms, 1.0), r.latency_ms.size(), controls, r.idle_cpu_ms_per_min,
               r.idle_wakeups_per_s);
    const Result &s = results[0], &m = results[1];
    printf(
        "round %d ratios, this SDK / libmosquitto (goal): latency p99 %s (<= 1), idle CPU %s (<= 1), "
        "wake-ups %s (<= 1)\n",
        round, ratio(percentile(s.latency_ms, 0.99), percentile(m.latency_ms, 0.99)).c_str(),
        ratio(s.idle_cpu_ms_per_min, m.idle_cpu_ms_per_min).c_str(),
        ratio(s.idle_wakeups_per_s, m.idle_wakeups_per_s).c_str());
    if (round == 1)
        printf(
            "resident memory of the process, this SDK's session alone and idle: %.1f MB (client threads: SDK "
            "%d, libmosquitto %d)\n",
            g_sdk_resident_mb, s.threads, m.threads);
}

// The quartiles of a set of ratios, as "lower quartile / median / upper quartile".
std::string quartiles(std::vector<double> v) {
    char buf[64];
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    snprintf(buf, sizeof(buf), "%.2f / %.2f / %.2f", percentile(v, 0.25), median(v), percentile(v, 0.75));
    return buf;
}

// Both clients connected to the broker, taking turns: a burst of one, then of
// the other (the order alternating), `pairs` times after one burst each
// that is not counted (first sends, first allocations).
void publish_rate(std::map<std::string, std::string> &a, int burst, int pairs, bool from_handler) {
    SdkClient sdk(a);
    RefClient ref(a);
    sdk.burst(burst, from_handler);
    ref.burst(burst);
    std::vector<double> rate, client_cpu, client_sleeps, ref_sleeps, broker_cpu, sdk_busy, ref_busy;
    int ahead = 0;
    for (int i = 0; i < pairs; i++) {
        Burst s, m;
        if (i % 2) {
            m = ref.burst(burst);
            s = sdk.burst(burst, from_handler);
        } else {
            s = sdk.burst(burst, from_handler);
            m = ref.burst(burst);
        }
        rate.push_back(s.per_s / m.per_s);
        if (s.per_s >= m.per_s) ahead++;
        client_cpu.push_back(s.client_us_per_pub / m.client_us_per_pub);
        client_sleeps.push_back(s.client_sleeps_per_pub);
        ref_sleeps.push_back(m.client_sleeps_per_pub);
        if (s.broker_us_per_pub > 0 && m.broker_us_per_pub > 0) {
            broker_cpu.push_back(s.broker_us_per_pub / m.broker_us_per_pub);
            sdk_busy.push_back(s.broker_busy);
            ref_busy.push_back(m.broker_busy);
        }
    }
    printf(
        "publish rate, %s: %d pairs of bursts of %d QoS 1 publishes of 64 bytes (20 in flight), both "
        "clients connected, taking turns\n",
        from_handler ? "this SDK's next publish from the acknowledgement handler"
                     : "this SDK's publisher thread waiting for a place when refused",
        pairs, burst);
    printf("  this SDK / libmosquitto per pair, quartiles (lower / median / upper):\n");
    printf("    publish rate            %s (goal: median >= 1; this SDK ahead in %d of %d pairs)\n",
           quartiles(rate).c_str(), ahead, pairs);
    printf("    client CPU per publish  %s\n", quartiles(client_cpu).c_str());
    if (!broker_cpu.empty()) printf("    broker CPU per publish  %s\n", quartiles(broker_cpu).c_str());
    // Both clients feed one single-threaded broker: where it is busy most of a
    // burst, the publish rate is the broker's, whatever the client.
    printf("  medians per burst, this SDK / libmosquitto: client sleeps per publish %.2f / %.2f",
           median(client_sleeps), median(ref_sleeps));
    if (!sdk_busy.empty())
        printf(", broker busy over the burst %.2f / %.2f", median(sdk_busy), median(ref_busy));
    printf("\n");
}

int main(int argc, char **argv) {
    std::map<std::string, std::string> a;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq) a[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    const int burst = a.count("burst") ? std::max(20, atoi(a["burst"].c_str())) : 2000;
    const int pairs = a.count("pairs") ? std::max(1, atoi(a["pairs"].c_str())) : 80;
    const int controls = a.count("controls") ? atoi(a["controls"].c_str()) : 600;
    const int idle_s = a.count("idle_s") ? atoi(a["idle_s"].c_str()) : 30;
    const int rounds = a.count("rounds") ? std::max(1, atoi(a["rounds"].c_str())) : 4;
    if (a.count("broker_pid")) g_broker_pid = atoi(a["broker_pid"].c_str());
    IOT_Log_Set_MessageHandler(quiet_log);
    mosquitto_lib_init();
    // Rounds in a row, both clients against the same broker over TLS-PSK with the
    // same controls. On a shared machine one round's p99 ratio swings widely: the
    // median over the rounds closes the output.
    sdk_memory(a);
    std::vector<double> p99;
    for (int round = 1; round <= rounds; round++) {
        const std::vector<Result> results = run_round(a, round, controls, idle_s);
        report(round, results, controls, idle_s);
        p99.push_back(percentile(results[0].latency_ms, 0.99) / percentile(results[1].latency_ms, 0.99));
    }
    printf("latency p99, this SDK / libmosquitto: median over %d rounds %.2f (<= 1)\n", rounds, median(p99));
    publish_rate(a, burst, pairs, false);
    publish_rate(a, burst, pairs, true);
    mosquitto_lib_cleanup();
    return 0;
}
