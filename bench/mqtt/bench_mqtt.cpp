// Two figures of a device's MQTT client against one broker, for this SDK's
// client and for libmosquitto in the same run:
//   - QoS 1 publishes per second: N publishes sent as fast as the client
//     allows (20 awaiting their PUBACK at most), until the last PUBACK;
//   - control-to-callback latency: the cloud side publishes a control message
//     (QoS 1) stamped with the monotonic clock, the device's message callback
//     takes the difference.
// Started by run_mqtt_bench.py, which provides the broker (TLS-PSK and plain
// listeners) in a private network.
//
//   bench_mqtt plain_port=P tls_port=T product=PID device=NAME secret=B64
//              ref_identity=ID ref_key=HEX [count=N] [controls=M]
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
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
    bool wait(size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ms.size() >= n; });
    }
};

struct Result {
    const char *name = "";
    double publishes_per_s = 0;
    std::vector<double> latency_ms;
};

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

void sdk_event(void *, void *, MQTTEventMsg *msg) {
    if (msg->event_type == MQTT_EVENT_PUBLISH_SUCCESS) g_sdk_acked++;
    if (msg->event_type == MQTT_EVENT_SUBCRIBE_SUCCESS) g_sdk_subscribed = true;
}

void sdk_message(void *, MQTTMessage *m, void *) {
    g_sdk_latency.add_payload(m->payload, m->payload_len);
}

Result run_sdk(std::map<std::string, std::string> &a, Cloud &cloud, int count, int controls) {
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
    const int64_t t0 = now_ns();
    for (int i = 0; i < count; i++) {
        // -1001 while 20 publishes wait for their PUBACK: wait a little and send again.
        while (IOT_MQTT_Publish(c, const_cast<char *>(up.c_str()), &msg) == NUBRA_ERR_FAILURE) sleep_ms(1);
    }
    while (g_sdk_acked < count && now_ns() - t0 < 120000000000LL) sleep_ms(1);
    r.publishes_per_s = g_sdk_acked * 1e9 / static_cast<double>(now_ns() - t0);

    cloud.send_controls(ctrl, controls);
    g_sdk_latency.wait(static_cast<size_t>(controls), 5000);
    r.latency_ms = g_sdk_latency.ms;
    IOT_MQTT_Destroy(&c);
    return r;
}

// --- libmosquitto ----------------------------------------------------------------

std::atomic<int> g_ref_acked{0};
std::atomic<bool> g_ref_subscribed{false};
std::atomic<bool> g_ref_connected{false};
Latencies g_ref_latency;

Result run_reference(std::map<std::string, std::string> &a, Cloud &cloud, int count, int controls) {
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
    mosquitto_loop_start(m);
    for (int i = 0; i < 250 && !g_ref_connected; i++) sleep_ms(20);
    const std::string ctrl = "bench/reference/ctrl";
    mosquitto_subscribe(m, nullptr, ctrl.c_str(), 1);
    for (int i = 0; i < 100 && !g_ref_subscribed; i++) sleep_ms(20);

    std::string payload(64, 'p');
    const int64_t t0 = now_ns();
    for (int i = 0; i < count; i++)
        mosquitto_publish(m, nullptr, "bench/reference/up", static_cast<int>(payload.size()), payload.data(),
                          1, false);
    while (g_ref_acked < count && now_ns() - t0 < 120000000000LL) sleep_ms(1);
    r.publishes_per_s = g_ref_acked * 1e9 / static_cast<double>(now_ns() - t0);

    cloud.send_controls(ctrl, controls);
    g_ref_latency.wait(static_cast<size_t>(controls), 5000);
    r.latency_ms = g_ref_latency.ms;
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return r;
}

bool quiet_log(const char *) {
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> a;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq) a[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    const int count = a.count("count") ? atoi(a["count"].c_str()) : 2000;
    const int controls = a.count("controls") ? atoi(a["controls"].c_str()) : 200;
    IOT_Log_Set_MessageHandler(quiet_log);
    mosquitto_lib_init();
    std::vector<Result> results;
    {
        Cloud cloud(atoi(a["plain_port"].c_str()));
        results.push_back(run_sdk(a, cloud, count, controls));
        results.push_back(run_reference(a, cloud, count, controls));
    }
    mosquitto_lib_cleanup();

    printf("MQTT over TLS-PSK to mosquitto on loopback: %d QoS 1 publishes of 64 bytes, %d controls\n", count,
           controls);
    printf("%-30s %14s %12s %12s %12s %9s\n", "client", "QoS1 pub/s", "lat p50 ms", "lat p90 ms",
           "lat max ms", "received");
    for (const Result &r : results)
        printf("%-30s %14.0f %12.1f %12.1f %12.1f %5zu/%d\n", r.name, r.publishes_per_s,
               percentile(r.latency_ms, 0.5), percentile(r.latency_ms, 0.9), percentile(r.latency_ms, 1.0),
               r.latency_ms.size(), controls);
    return 0;
}
