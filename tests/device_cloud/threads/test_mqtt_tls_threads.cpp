// Several application threads publishing over one MQTT session while the
// yield thread reads the messages the broker sends back: mosquitto over
// TLS-PSK on loopback. Also built and run under ThreadSanitizer (make tsan),
// where the TLS adapter declares every mbedtls call a write of the session's
// context, so two calls on it not ordered by one lock are reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nubra_iot_export.h"
#include "protocol/mqtt/mqtt_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kProduct = "EKTHREAD01";
constexpr const char *kDevice = "cam01";
constexpr const char *kSecret = "MDEyMzQ1Njc4OWFiY2RlZg==";  // "0123456789abcdef"
constexpr const char *kKeyHex = "30313233343536373839616263646566";
constexpr const char *kTopic = "ek/threads/echo";

// mosquitto with one TLS-PSK listener on 127.0.0.1 (the device's identity only).
class Mosquitto {
  public:
    Mosquitto() : port_(ektest::free_port()) {
        // Started as root, mosquitto drops to its own user: it must still read its files.
        chmod(dir_.path().c_str(), 0755);
        write(dir_.file("psk.txt"), std::string(kProduct) + kDevice + ":" + kKeyHex + "\n");
        write(dir_.file("mosquitto.conf"),
              "per_listener_settings true\npersistence false\nlog_dest stderr\nlog_type all\n"
              "listener " +
                  std::to_string(port_) +
                  " 127.0.0.1\npsk_hint ekora\n"
                  "psk_file " +
                  dir_.file("psk.txt") +
                  "\nciphers PSK-AES128-CBC-SHA:PSK-AES256-CBC-SHA\n"
                  "tls_version tlsv1.2\nallow_anonymous true\nmax_queued_messages 10000\n");
        proc_ = std::make_unique<ektest::ChildProcess>(
            std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")},
            dir_.file("mosquitto.log"));
    }
    bool ready() { return proc_->wait_log(" running", 20000); }
    std::string log() const { return proc_->log(); }
    uint16_t port() const { return port_; }

  private:
    static void write(const std::string &path, const std::string &text) {
        std::ofstream(path) << text;
        chmod(path.c_str(), 0644);
    }
    tool::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<ektest::ChildProcess> proc_;
};

// What the client's handlers saw, from the yield thread.
struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    std::multiset<std::string> delivered;
    std::multiset<uint16_t> acked;
    int timed_out = 0;
    bool subscribed = false;

    static void on_event(void *, void *ctx, MQTTEventMsg *msg) {
        auto *t = static_cast<Tally *>(ctx);
        std::lock_guard<std::mutex> lock(t->mu);
        const auto id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(msg->msg));
        if (msg->event_type == MQTT_EVENT_PUBLISH_SUCCESS) t->acked.insert(id);
        if (msg->event_type == MQTT_EVENT_PUBLISH_TIMEOUT) t->timed_out++;
        if (msg->event_type == MQTT_EVENT_SUBCRIBE_SUCCESS) t->subscribed = true;
        t->cv.notify_all();
    }
    static void on_message(void *, MQTTMessage *m, void *ctx) {
        auto *t = static_cast<Tally *>(ctx);
        std::lock_guard<std::mutex> lock(t->mu);
        t->delivered.emplace(static_cast<const char *>(m->payload), m->payload_len);
        t->cv.notify_all();
    }
    template <typename Pred>
    bool wait(Pred pred, int timeout_s = 60) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(timeout_s), pred);
    }
};

// A client made by the library's own init and connected over TLS-PSK to the broker.
Nubra_IoT_Client *connect_client(uint16_t port, Tally *tally) {
    auto *c = new (HAL_Malloc(sizeof(Nubra_IoT_Client))) Nubra_IoT_Client();
    MQTTInitParams p{};
    p.region = "china";
    p.product_id = kProduct;
    p.device_name = kDevice;
    p.device_secret = kSecret;
    p.command_timeout = 10000;
    p.keep_alive_interval_ms = 240000;
    p.recv_buf_max_size = 2048;
    p.write_buf_max_size = 2048;
    p.clean_session = 1;
    p.auto_connect_enable = 1;
    p.event_handle = MQTTEventHandler{Tally::on_event, tally};
    EXPECT_EQ(nubra_iot_mqtt_init(c, &p), 0);
    c->network_stack.host = "127.0.0.1";
    c->network_stack.port = port;
    EXPECT_EQ(mqtt_fill_connect_options(&c->options, &p), 0);
    EXPECT_EQ(nubra_iot_mqtt_connect(c, &c->options), 0);
    return c;
}

TEST(MqttTlsThreads, PublishersOnSeveralThreadsShareTheSessionWithTheReader) {
    constexpr int kPublishers = 4;
    constexpr int kEach = 150;
    Mosquitto broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    Tally tally;
    void *client = connect_client(broker.port(), &tally);
    ASSERT_TRUE(IOT_MQTT_IsConnected(client)) << broker.log();
    ASSERT_EQ(IOT_MQTT_StartLoop(client), 0);
    SubscribeParams sp{QOS1, Tally::on_message, nullptr, &tally};
    ASSERT_GT(IOT_MQTT_Subscribe(client, const_cast<char *>(kTopic), &sp), 0);
    ASSERT_TRUE(tally.wait([&] { return tally.subscribed; }));

    // Each publisher sends its own messages; the broker sends every one back,
    // so the yield thread reads (and acknowledges) while the publishers write.
    std::mutex ids_mu;
    std::multiset<uint16_t> sent_ids;
    std::vector<std::string> errors;
    std::vector<std::thread> publishers;
    for (int t = 0; t < kPublishers; t++) {
        publishers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                std::string text = "p" + std::to_string(t) + "-" + std::to_string(i);
                PublishParams m{};
                m.qos = QOS1;
                m.payload = text.data();
                m.payload_len = text.size();
                int rc;
                // -1001 while 20 publishes await their PUBACK: try again after the next one.
                while ((rc = IOT_MQTT_Publish(client, const_cast<char *>(kTopic), &m)) == NUBRA_ERR_FAILURE) {
                    std::unique_lock<std::mutex> lock(tally.mu);
                    const size_t acked = tally.acked.size();
                    tally.cv.wait_for(lock, std::chrono::milliseconds(100),
                                      [&] { return tally.acked.size() != acked; });
                }
                std::lock_guard<std::mutex> lock(ids_mu);
                if (rc > 0)
                    sent_ids.insert(static_cast<uint16_t>(rc));
                else
                    errors.push_back(text + ": " + std::to_string(rc));
            }
        });
    }
    for (auto &th : publishers) th.join();
    ASSERT_TRUE(errors.empty()) << errors.front();

    const size_t total = kPublishers * kEach;
    EXPECT_TRUE(tally.wait([&] { return tally.delivered.size() >= total && tally.acked.size() >= total; }))
        << tally.delivered.size() << " delivered, " << tally.acked.size() << " acknowledged of " << total;
    std::multiset<std::string> expected;
    for (int t = 0; t < kPublishers; t++)
        for (int i = 0; i < kEach; i++) expected.insert("p" + std::to_string(t) + "-" + std::to_string(i));
    {
        std::lock_guard<std::mutex> lock(tally.mu);
        EXPECT_EQ(tally.delivered, expected);
        EXPECT_EQ(tally.acked, sent_ids);
        EXPECT_EQ(tally.timed_out, 0);
    }
    EXPECT_EQ(IOT_MQTT_Destroy(&client), 0);
}

}  // namespace
