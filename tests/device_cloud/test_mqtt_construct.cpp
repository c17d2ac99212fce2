// Building the client from its init parameters, and the yield thread.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "device_cloud_settings.h"
#include "log_capture.h"
#include "mqtt_test_support.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_mqtt.h"
#include "protocol/mqtt/mqtt_client.h"
#include "test_support.h"

namespace {

using namespace mqtttest;

// These parameters pass the init as they are, and each test changes the field it is about. The
// fields not named are zero, and the command time-out of 5000 lies inside the allowed range, so it
// isn't clamped.
MQTTInitParams base_params() {
    MQTTInitParams p{};
    p.region = "china";
    p.product_id = "PRODUCT001";
    p.device_name = "cam01";
    p.device_secret = "MDLvPcS7Lhv6ZTFgE7GzHw==";  // 16 bytes
    p.command_timeout = 5000;
    p.recv_buf_max_size = 512;
    p.write_buf_max_size = 512;
    return p;
}

// The client comes back even when the init failed, because its memory belongs to the test in both
// cases and has to go through release.
struct InitResult {
    int rc;
    Nubra_IoT_Client *c;
};

InitResult init(MQTTInitParams *p) {
    // The client is built inside memory from HAL_Malloc, so a plain delete would be wrong. It has
    // to be taken down by an explicit destructor call and HAL_Free, as release does.
    auto *c = new (HAL_Malloc(sizeof(Nubra_IoT_Client))) Nubra_IoT_Client();
    int rc = nubra_iot_mqtt_init(c, p);
    return {rc, c};
}

// The flag says whether the init succeeded. The fini call is the counterpart of a successful init
// and is left out after a failed one; the destructor and the free are needed either way, in this
// order.
void release(Nubra_IoT_Client *c, bool initialised) {
    if (initialised) nubra_iot_mqtt_fini(c);
    c->~Nubra_IoT_Client();
    HAL_Free(c);
}

TEST(MqttConstruct, KeepAliveAndPingIntervalFromMilliseconds) {
    struct Case {
        uint32_t keep_ms, ping_ms;
        uint16_t keep, ping;
    };
    // Milliseconds become whole seconds by cutting, so 689999 gives 689 and 999 gives 0. The
    // keep-alive is capped at 690 s, and a ping interval longer than the keep-alive is lowered to
    // it: 300000 becomes 240.
    const Case cases[] = {
        {240000, 0, 240, 0},        {700000, 0, 690, 0},      {689999, 0, 689, 0},
        {240000, 300000, 240, 240}, {240000, 20000, 240, 20}, {240000, 999, 240, 0},
    };
    for (const Case &k : cases) {
        MQTTInitParams p = base_params();
        p.keep_alive_interval_ms = k.keep_ms;
        p.mqtt_send_ping_interval_ms = k.ping_ms;
        MQTTConnectParams o{};
        ASSERT_EQ(mqtt_fill_connect_options(&o, &p), 0);
        EXPECT_EQ(o.keep_alive_interval, k.keep) << k.keep_ms;
        EXPECT_EQ(o.mqtt_send_ping_interval, k.ping) << k.ping_ms;
        EXPECT_STREQ(o.client_id, "PRODUCT001cam01");
        EXPECT_EQ(o.mqtt_version, 4);
        // The client id is allocated while the options are filled, and here no client takes it
        // over, so the test has to free it.
        HAL_Free(o.client_id);
    }
    MQTTInitParams p = base_params();
    // The client id is product id and device name joined. One of 81 characters is refused and not
    // cut, since a shortened id could belong to another device.
    const std::string name(71, 'n');  // 10 + 71 = 81 characters
    p.device_name = name.c_str();
    MQTTConnectParams o{};
    EXPECT_EQ(mqtt_fill_connect_options(&o, &p), NUBRA_ERR_FAILURE);
}

TEST(MqttConstruct, CommandTimeoutClampedAndTlsTimeoutAtLeastFiveSeconds) {
    struct Case {
        uint32_t in, clamped, tls;
    };
    // The command time-out is held between 500 and 20000 ms. The TLS one is the clamped value but
    // at least 5000, as a handshake needs more time than a single command: 100 gives 500 and 5000,
    // 60000 gives 20000 for both.
    const Case cases[] = {{100, 500, 5000}, {60000, 20000, 20000}, {7000, 7000, 7000}, {500, 500, 5000}};
    for (const Case &k : cases) {
        MQTTInitParams p = base_params();
        p.command_timeout = k.in;
        InitResult r = init(&p);
        ASSERT_EQ(r.rc, 0);
        // The clamp changes the caller's own struct, so parameters used for a second client
        // already hold the corrected value.
        EXPECT_EQ(p.command_timeout, k.clamped);  // written back
        EXPECT_EQ(r.c->command_timeout_ms, k.clamped);
        EXPECT_EQ(r.c->network_stack.ssl_connect_params.timeout_ms, k.tls);
        EXPECT_EQ(r.c->network_stack.type, NETWORK_TLS);
        EXPECT_EQ(r.c->network_stack.port, DC_SET_MQTT_PORT_TLS);
        release(r.c, true);
    }
}

TEST(MqttConstruct, PreSharedKeyIsTheDecodedSecret) {
    MQTTInitParams p = base_params();
    InitResult r = init(&p);
    ASSERT_EQ(r.rc, 0);
    const SSLConnectParams &ssl = r.c->network_stack.ssl_connect_params;
    EXPECT_EQ(ssl.psk_length, 16u);
    // The key is raw bytes with a length and not a terminated text, so the comparison is told to
    // take 16 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ssl.psk), 16), "0123456789abcdef");
    EXPECT_STREQ(ssl.psk_id, "PRODUCT001cam01");
    // With a pre-shared key the client has no CA certificate to hand over.
    EXPECT_EQ(ssl.ca_crt, nullptr);
    release(r.c, true);

    // 48 bytes is the most the key can hold.
    const std::string b48 = std::string(64, 'A');  // 48 zero bytes
    const std::string b51 = std::string(68, 'A');  // 51
    const char *refused[] = {"", "not base64!", "====", b51.c_str()};
    for (const char *secret : refused) {
        p = base_params();
        p.device_secret = secret;
        r = init(&p);
        EXPECT_EQ(r.rc, NUBRA_ERR_FAILURE) << secret;
        // The init has failed, so the client is released without fini.
        release(r.c, false);
    }
    p = base_params();
    p.device_secret = b48.c_str();
    r = init(&p);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.c->network_stack.ssl_connect_params.psk_length, 48u);
    release(r.c, true);
}

TEST(MqttConstruct, BrokerHostFromRegionOrFormat) {
    struct Case {
        const char *region;
        const char *pid;
        const char *fmt;
        int rc;
        std::string host;
    };
    const std::string long_fmt = "%s." + std::string(60, 'd');
    // The format counts for "china" and for regions that the table doesn't list, while "us-east"
    // and "ap-singapore" keep their own domain and ignore it. Regions are compared whole and with
    // case, so "us-east-2" and "US-EAST" are both unlisted. A missing product id becomes the text
    // "null".
    const Case cases[] = {
        {"china", "PID", "%s.mqtt.example", 0, "PID.mqtt.example"},
        {"china", "PID", "mqtt-%s.example", 0, "mqtt-PID.example"},
        {"china", "PID", "", 0, std::string("PID.") + iot_get_mqtt_domain("china")},
        {"china", "PID", nullptr, 0, std::string("PID.") + iot_get_mqtt_domain("china")},
        {"us-east", "PID", "%s.mqtt.example", 0, std::string("PID.") + iot_get_mqtt_domain("us-east")},
        {"ap-singapore", "PID", "%s.mqtt.example", 0,
         std::string("PID.") + iot_get_mqtt_domain("ap-singapore")},
        // A region the table does not list is the default region everywhere, whatever it begins with.
        {"china-2", "PID", "%s.mqtt.example", 0, "PID.mqtt.example"},
        {"chin", "PID", "%s.mqtt.example", 0, "PID.mqtt.example"},
        {"us-east-2", "PID", "%s.mqtt.example", 0, "PID.mqtt.example"},
        {"US-EAST", "PID", "%s.mqtt.example", 0, "PID.mqtt.example"},
        {"china", nullptr, nullptr, 0, std::string("null.") + iot_get_mqtt_domain("china")},
        // The format is replaced literally; anything but one "%s" is refused.
        {"china", "PID", "%d.example", NUBRA_ERR_FAILURE, ""},
        {"china", "PID", "%s.%s", NUBRA_ERR_FAILURE, ""},
        {"china", "PID", "%n%s", NUBRA_ERR_FAILURE, ""},
        {"china", "PID", "%%s.example", NUBRA_ERR_FAILURE, ""},
        {"china", "PID", "fixed.example", NUBRA_ERR_FAILURE, ""},
        {"china", "PID", long_fmt.c_str(), NUBRA_ERR_FAILURE, ""},
    };
    for (const Case &k : cases) {
        char host[HOST_STR_LENGTH];
        memset(host, 0, sizeof(host));
        EXPECT_EQ(nubra_iot_mqtt_make_host(host, sizeof(host), k.region, k.pid, k.fmt), k.rc)
            << (k.fmt ? k.fmt : "-");
        // The host text is compared after a success only; a refused format makes no promise about
        // what the buffer holds.
        if (k.rc == 0) {
            EXPECT_EQ(std::string(host), k.host);
        }
    }
    // The longest host that fits is 63 characters.
    const std::string fmt63 = "%s." + std::string(59, 'd');  // "PID." + 59
    char host[HOST_STR_LENGTH];
    EXPECT_EQ(nubra_iot_mqtt_make_host(host, sizeof(host), "china", "PID", fmt63.c_str()), 0);
    EXPECT_EQ(strlen(host), 63u);

    MQTTInitParams p = base_params();
    // The same refusal has to come through the init, before a client with an unusable host can try
    // to connect.
    p.host_fmt = "%x";
    InitResult r = init(&p);
    EXPECT_EQ(r.rc, NUBRA_ERR_FAILURE);
    release(r.c, false);
}

TEST(MqttConstruct, NullArguments) {
    EXPECT_FALSE(IOT_MQTT_IsConnected(nullptr));
    EXPECT_EQ(IOT_MQTT_Destroy(nullptr), NUBRA_ERR_INVAL);
    // Destroy takes the address of the handle, so there are two kinds of null: no address at all,
    // and a handle that is null already.
    void *none = nullptr;
    EXPECT_EQ(IOT_MQTT_Destroy(&none), NUBRA_ERR_INVAL);
    EXPECT_EQ(IOT_MQTT_Construct(nullptr), nullptr);
    MQTTInitParams p = base_params();
    p.device_name = "";
    EXPECT_EQ(IOT_MQTT_Construct(&p), nullptr);
    int code = 0;
    // Without a client the status is false, the same answer as for a loop that isn't running.
    EXPECT_FALSE(IOT_MQTT_GetLoopStatus(nullptr, &code));
}

using MqttLoopTest = ClientTest;

TEST_F(MqttLoopTest, StopLoopLeavesTheLastYieldResult) {
    c->options.auto_connect_enable = 0;  // never connected: every yield is -103
    // The capture has to be there before the thread starts, or its first error line could be
    // missed.
    LogCapture log;
    ASSERT_EQ(IOT_MQTT_StartLoop(c), 0);
    int code = 0;
    EXPECT_TRUE(IOT_MQTT_GetLoopStatus(c, &code));
    EXPECT_EQ(IOT_MQTT_Yield(c, 10), 0);  // the thread yields: this only sleeps
    // The line proves that the thread has finished at least one yield, so the code read after the
    // stop is a real result and not a starting value.
    ASSERT_TRUE(ek_test::wait_for([&] { return log.contains("MQTT Yield thread error: -103"); }));
    EXPECT_EQ(IOT_MQTT_StopLoop(c), 0);
    EXPECT_TRUE(c->yield_thread_exit);
    EXPECT_FALSE(IOT_MQTT_GetLoopStatus(c, &code));
    EXPECT_EQ(code, NUBRA_ERR_MQTT_NO_CONN);
    // Once the loop has been stopped, a yield from the application is refused and doesn't take
    // over the thread's work.
    EXPECT_EQ(IOT_MQTT_Yield(c, 10), NUBRA_ERR_FAILURE);
}

TEST_F(MqttLoopTest, ThreadEndsByItselfAfterAnApplicationDisconnect) {
    connect_ok();
    ASSERT_EQ(IOT_MQTT_StartLoop(c), 0);
    // The disconnect takes the address of a void pointer, so it gets a copy of the handle and the
    // fixture's own pointer stays out of reach.
    void *alias = c;
    EXPECT_EQ(IOT_MQTT_Disconnect(&alias), 0);
    EXPECT_EQ(alias, c);  // the record stays for its owner
    auto p = conn->read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header, 0xE0);
    int code = 0;
    // Nobody calls StopLoop here. The thread has to see the manual disconnect in its own yield and
    // leave, with that result as its final code.
    EXPECT_TRUE(ek_test::wait_for([&] { return !IOT_MQTT_GetLoopStatus(c, &code); }));
    EXPECT_EQ(code, NUBRA_RET_MQTT_MANUALLY_DISCONNECTED);
    EXPECT_FALSE(IOT_MQTT_IsConnected(c));
}

TEST_F(MqttLoopTest, DestroyStopsARunningLoopFirst) {
    connect_ok();
    Inbox &inbox = new_inbox();
    ASSERT_EQ(subscribe("d/t", inbox.params()), 0);
    ASSERT_EQ(IOT_MQTT_StartLoop(c), 0);
    conn->send(publish("d/t", "live"));
    // The delivery shows that the loop is at work when the destroy begins. Destroy has to end the
    // thread before it frees the client that the thread uses.
    EXPECT_TRUE(ek_test::wait_for([&] { return inbox.size() != 0; }));
    EXPECT_EQ(inbox.size(), 1u);
    void *p = c;
    EXPECT_EQ(IOT_MQTT_Destroy(&p), 0);
    // The client is gone, so the fixture must not find a pointer that it would release again.
    c = nullptr;
    // The inbox belongs to the fixture and outlives the client, so this last event can still be
    // read after the destroy.
    EXPECT_EQ(inbox.sub_events.back().first, MQTT_EVENT_CLIENT_DESTROY);
    auto last = conn->read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header, 0xE0);
}

// An idle loop sleeps until its keep-alive is due (240 s here): each kind of
// work must end that sleep, or its step would run out of time.
TEST_F(MqttLoopTest, IdleLoopIsWokenByEachKindOfWork) {
    connect_ok();
    Inbox &inbox = new_inbox();
    ASSERT_EQ(subscribe("d/t", inbox.params()), 0);
    ASSERT_EQ(IOT_MQTT_StartLoop(c), 0);
    // The flag is set while the loop is in its long sleep. Waiting for it before each step makes
    // sure that the work meets a sleeping loop; otherwise the loop might pick it up by chance,
    // without being woken.
    auto paused = [&] { return ek_test::wait_for([&] { return c->yield_pausing_idle.load(); }); };

    ASSERT_TRUE(paused());
    conn->send(publish("d/t", "in"));
    EXPECT_TRUE(ek_test::wait_for([&] { return inbox.size() == 1; }));

    // Never acknowledged: the time-out still comes, from the loop.
    ASSERT_TRUE(paused());
    std::string payload = "out";
    PublishParams pub{};
    pub.qos = QOS1;
    pub.payload = &payload[0];
    pub.payload_len = payload.size();
    const int id = nubra_iot_mqtt_publish(c, "d/up", &pub);
    ASSERT_GT(id, 0);
    auto sent = conn->read();
    ASSERT_TRUE(sent && sent->type() == PUBLISH);
    // The time-out is due long before the keep-alive. If the publish didn't wake the loop, the
    // sleep would go on with its old end and the event would come far too late.
    EXPECT_TRUE(ek_test::wait_for([&] { return events.count(MQTT_EVENT_PUBLISH_TIMEOUT) == 1; }));

    ASSERT_TRUE(paused());
    SubscribeParams sp = inbox.params();
    ASSERT_GT(nubra_iot_mqtt_subscribe(c, "d/other", &sp), 0);
    auto sub = conn->read();
    ASSERT_TRUE(sub && sub->type() == SUBSCRIBE);
    // The subscribe has a waiting list of its own, so waking for publishes alone would not be
    // enough.
    EXPECT_TRUE(ek_test::wait_for([&] { return events.count(MQTT_EVENT_SUBCRIBE_TIMEOUT) == 1; }));

    ASSERT_TRUE(paused());
    // StopLoop waits for a thread that is asleep, so the stop has to end the sleep as well.
    EXPECT_EQ(IOT_MQTT_StopLoop(c), 0);
    EXPECT_TRUE(c->yield_thread_exit);
}

TEST_F(MqttLoopTest, IdleLoopPingsWhenTheKeepAliveIsDue) {
    // The interval is set before the connect, because the CONNECT carries it and the ping timer is
    // started from it.
    c->options.keep_alive_interval = 1;
    connect_ok();
    ASSERT_EQ(IOT_MQTT_StartLoop(c), 0);
    for (int i = 0; i < 2; i++) {
        // The read waits up to 20 s, far more than the 1 s interval, so a slow machine doesn't
        // fail the test. The second round shows that the loop sets its sleep anew after a ping has
        // been answered.
        auto ping = conn->read(20000);
        ASSERT_TRUE(ping) << "ping " << i;
        EXPECT_EQ(ping->header, 0xC0);
        conn->send(std::string("\xD0\x00", 2));
    }
    EXPECT_TRUE(IOT_MQTT_IsConnected(c));
}

}  // namespace
