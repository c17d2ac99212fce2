// System topic (cloud time) and service topic against the scripted broker.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <climits>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mqtt_test_support.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_system.h"
#include "service_mqtt.h"

namespace {

using namespace mqtttest;

class MqttServiceTest : public ClientTest {
  protected:
    // The identity is set before the connection is made; the topics below carry this product id
    // and device name.
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_EQ(iot_device_info_set(&dev, "PRODUCT001", "cam01"), 0);
        connect_ok();
    }

    // Answers the next SUBSCRIBE on the broker side; its filter.
    std::string grant_subscribe() {
        // Runs while the client call waits on another thread. The SUBSCRIBE body is 2 bytes of
        // packet id, 2 of filter length, the filter, then the requested QoS; dropping 4 in front
        // and 1 behind leaves the filter, and the last byte goes back as the granted QoS. Another
        // packet, or none, gives an empty string.
        auto p = conn->read();
        if (!p || p->type() != SUBSCRIBE) return "";
        conn->send(suback(p->id(), std::string(1, static_cast<char>(p->body.back()))));
        return p->body.substr(4, p->body.size() - 5);
    }

    DeviceInfo dev{};
};

using MqttSystemTest = MqttServiceTest;

constexpr const char *kResultTopic = "$sys/operation/result/PRODUCT001/cam01";

TEST_F(MqttSystemTest, TimeFromTheResultAndHalfTheRoundTrip) {
    // The call blocks until the broker answers, and the test plays the broker, so the call gets
    // its own thread while this one reads and replies.
    auto fut = std::async(std::launch::async, [this] {
        uint64_t ms = 0;
        int rc = IOT_Get_Ntp_Time(c, &dev, &ms);
        return std::make_pair(rc, ms);
    });
    EXPECT_EQ(grant_subscribe(), kResultTopic);
    auto req = conn->read();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->header, 0x30);
    EXPECT_EQ(req->body,
              str16("$sys/operation/PRODUCT001/cam01") + "{\"type\": \"get\", \"resource\": [\"time\"]}");
    conn->send(publish(kResultTopic,
                       "{\"type\":\"get\",\"time\":1700000000,\"ntptime1\":1700000000100,"
                       "\"ntptime2\":1700000000300}"));
    auto [rc, ms] = fut.get();
    EXPECT_EQ(rc, 0);
    // The ntptime members win over time: their mean is 1700000000200 ms, and the second allowed
    // above it leaves room for the share of the round trip that is added.
    EXPECT_GE(ms, 1700000000200u);
    EXPECT_LT(ms, 1700000000200u + 1000);
}

TEST_F(MqttSystemTest, WithoutNtpMembersTheSecondsStandForBoth) {
    auto fut = std::async(std::launch::async, [this] {
        uint64_t ms = 0;
        int rc = IOT_Get_Ntp_Time(c, &dev, &ms);
        return std::make_pair(rc, ms);
    });
    grant_subscribe();
    ASSERT_TRUE(conn->read());
    // 600 bytes: cut to 512 and still read.
    std::string reply = "{\"time\":1700000000,\"pad\":\"" + std::string(600, 'p') + "\"}";
    // The time member stands ahead of the padding, so it survives the cut although the closing
    // brace does not.
    conn->send(publish(kResultTopic, reply));
    auto [rc, ms] = fut.get();
    EXPECT_EQ(rc, 0);
    // The whole seconds are scaled: 1700000000 s becomes 1700000000000 ms.
    EXPECT_GE(ms, 1700000000000u);
    EXPECT_LT(ms, 1700000000000u + 1000);

    // The subscription holds: the next request only publishes.
    fut = std::async(std::launch::async, [this] {
        uint64_t t = 0;
        int r = IOT_Get_Ntp_Time(c, &dev, &t);
        return std::make_pair(r, t);
    });
    auto req = conn->read();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->type(), PUBLISH);
    // No answer: -1001 after about 2 s of yields.
    EXPECT_EQ(fut.get().first, NUBRA_ERR_FAILURE);

    // The caller's long, on every CPU: past 2038 where it is 32 bits it stays the latest it holds;
    // a time before 1970 leaves the last good one.
    const struct {
        const char *answer;
        long long seconds;
    } cases[] = {{"{\"time\":1700000042}", 1700000042},
                 {"{\"time\":4102444800}", std::min<long long>(4102444800LL, LONG_MAX)},
                 {"{\"time\":-5}", std::min<long long>(4102444800LL, LONG_MAX)}};
    // The order of the rows matters: -5 is answered with the value the second row left behind.
    // seconds starts at 0 in each pass, so that value can only come from what the library kept.
    // With a 64-bit long it is 4102444800, with a 32-bit one 2147483647.
    for (const auto &k : cases) {
        long seconds = 0;
        // The task writes to seconds by reference. res is declared after it, so an early return
        // from the assertion below first waits in the future's destructor and only then drops
        // seconds.
        auto res = std::async(std::launch::async,
                              [&] { return IOT_Get_Sys_Resource(c, eRESOURCE_TIME, &dev, &seconds); });
        ASSERT_TRUE(conn->read());
        conn->send(publish(kResultTopic, k.answer));
        EXPECT_EQ(res.get(), 0) << k.answer;
        EXPECT_EQ(seconds, k.seconds) << k.answer;
    }
    long seconds = 0;
    EXPECT_EQ(IOT_Get_Sys_Resource(c, static_cast<eSysResourcType>(7), &dev, &seconds), NUBRA_ERR_INVAL);
}

TEST_F(MqttSystemTest, DisconnectedClientPublishesNothing) {
    mqtt_close_network(c);
    uint64_t ms = 0;
    EXPECT_EQ(IOT_Get_Ntp_Time(c, &dev, &ms), NUBRA_ERR_MQTT_NO_CONN);
    EXPECT_EQ(IOT_Get_Ntp_Time(nullptr, &dev, &ms), NUBRA_ERR_INVAL);
    EXPECT_EQ(IOT_Sync_NtpTime(nullptr, &dev, &ms), NUBRA_ERR_INVAL);
    EXPECT_STREQ(IOT_Get_MQTTAddr(c), "127.0.0.1");
    EXPECT_EQ(IOT_Get_MQTTAddr(nullptr), nullptr);
}

TEST_F(MqttSystemTest, SyncReportsAClockItCannotSetAndStillGivesTheTime) {
    // A time no clock can hold (year 146 million): setting it fails whatever
    // the permissions, so this test never moves the machine's clock.
    const uint64_t impossible = 1ull << 62;
    EXPECT_NE(HAL_Timer_set_systime_ms(impossible), 0);
    auto fut = std::async(std::launch::async, [this] {
        uint64_t ms = 0;
        int rc = IOT_Sync_NtpTime(c, &dev, &ms);
        return std::make_pair(rc, ms);
    });
    grant_subscribe();
    ASSERT_TRUE(conn->read());
    const std::string t = std::to_string(impossible);
    conn->send(publish(kResultTopic, "{\"time\":1,\"ntptime1\":" + t + ",\"ntptime2\":" + t + "}"));
    auto [rc, ms] = fut.get();
    EXPECT_EQ(rc, 0);
    // time alone would have given 1000 ms, so this also shows that the ntptime values were used;
    // their sum, 2^63, still fits an unsigned 64-bit integer. The failed clock setting does not
    // reach the return code.
    EXPECT_GE(ms, impossible);
}

struct ServiceInbox {
    std::mutex mu;
    std::vector<std::string> got;
    // A plain function pointer is registered, so the inbox arrives through ctx. The text is copied
    // by its length, since the test looks at it after the callback has returned.
    static void cb(void *ctx, const char *msg, uint32_t len) {
        auto *self = static_cast<ServiceInbox *>(ctx);
        std::lock_guard<std::mutex> lock(self->mu);
        self->got.emplace_back(msg, len);
    }
};

constexpr const char *kDown = "$thing/down/service/PRODUCT001/cam01";

TEST_F(MqttServiceTest, MessagesReachTheCallbackOfTheirMethod) {
    auto init =
        std::async(std::launch::async, [this] { return nubra_service_mqtt_init("PRODUCT001", "cam01", c); });
    EXPECT_EQ(grant_subscribe(), kDown);
    EXPECT_EQ(init.get(), 0);

    ServiceInbox resource, unbind;
    ASSERT_EQ(nubra_service_mqtt_event_register(eSERVICE_RESOURCE, ServiceInbox::cb, &resource), 0);
    ASSERT_EQ(nubra_service_mqtt_event_register(eSERVICE_UNBIND_DEV_REPLY, ServiceInbox::cb, &unbind), 0);
    EXPECT_EQ(nubra_service_mqtt_event_register(static_cast<eServiceEvent>(6), ServiceInbox::cb, &unbind),
              NUBRA_ERR_INVAL);

    // Sent in one piece, so the client has to split four packets out of one stretch of bytes. Two
    // of them reach no callback: one names an unknown method, the other has no method member.
    conn->send(publish(kDown, "{\"method\":\"del_resource\",\"x\":1}", 1, 11) +
               publish(kDown, "{\"method\":\"no_such_method\"}", 1, 12) +
               publish(kDown, "{\"nomethod\":1}", 1, 13) +
               publish(kDown, "{\"method\":\"unbind_device_reply\",\"code\":0}", 1, 14));
    for (int i = 0; i < 4; i++) yield();
    ASSERT_EQ(resource.got.size(), 1u);
    EXPECT_EQ(resource.got[0], "{\"method\":\"del_resource\",\"x\":1}");
    ASSERT_EQ(unbind.got.size(), 1u);
    for (uint16_t id = 11; id <= 14; id++) {  // each QoS 1 message acknowledged, handled or not
        auto ack = conn->read();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->header, 0x40);
        EXPECT_EQ(ack->id(), id);
    }

    EXPECT_GT(nubra_service_mqtt_post_msg(c, "{\"method\":\"app_bind_token\"}", 1), 0);
    auto post = conn->read();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->header, 0x32);
    // Two length bytes and 34 characters of topic make 36; the packet id and the JSON text follow.
    EXPECT_EQ(post->body.substr(0, 36), str16("$thing/up/service/PRODUCT001/cam01"));

    // Already held: no second SUBSCRIBE.
    EXPECT_EQ(nubra_service_mqtt_init("PRODUCT001", "cam01", c), 0);
    EXPECT_TRUE(conn->silent(100));

    // Deinit, then init subscribes again.
    nubra_service_mqtt_deinit(c);
    auto unsub = conn->read();
    ASSERT_TRUE(unsub);
    EXPECT_EQ(unsub->type(), UNSUBSCRIBE);
    // The test sends no UNSUBACK; the deinit alone is enough for init to subscribe afresh.
    init =
        std::async(std::launch::async, [this] { return nubra_service_mqtt_init("PRODUCT001", "cam01", c); });
    EXPECT_EQ(grant_subscribe(), kDown);
    EXPECT_EQ(init.get(), 0);
    // Registration takes no client and so is not tied to one, while the inboxes are locals of this
    // test. Clearing both keeps a later message from being delivered to an inbox that is gone.
    nubra_service_mqtt_event_register(eSERVICE_RESOURCE, nullptr, nullptr);
    nubra_service_mqtt_event_register(eSERVICE_UNBIND_DEV_REPLY, nullptr, nullptr);
}

// The broker answers with 0x80, the code by which MQTT refuses a filter, so init ends on that
// answer and not on a wait that runs out.
TEST_F(MqttServiceTest, RefusedSubscriptionTimesOut) {
    auto init =
        std::async(std::launch::async, [this] { return nubra_service_mqtt_init("PRODUCT001", "cam02", c); });
    auto p = conn->read();
    ASSERT_TRUE(p);
    conn->send(suback(p->id(), "\x80"));
    // The refusal ends the yield with -108, which init hands back.
    EXPECT_EQ(init.get(), NUBRA_ERR_MQTT_SUB);
}

// The services' subscription events: the readiness each one leaves and the line it logs.
TEST(MqttSubEvent, ReadinessAndLogLineOfEachEvent) {
    // A ready value of -1 marks an event that says nothing about the subscription, as opposed to 0
    // for not ready; a null line means that nothing may be logged.
    const struct {
        MQTTEventType type;
        int ready;
        const char *line;
    } cases[] = {
        {MQTT_EVENT_SUBCRIBE_SUCCESS, 1, "OTA topic subscribe success"},
        {MQTT_EVENT_SUBCRIBE_TIMEOUT, 0, "OTA topic subscribe timeout"},
        {MQTT_EVENT_SUBCRIBE_NACK, 0, "OTA topic subscribe NACK"},
        {MQTT_EVENT_UNSUBSCRIBE, 0, "OTA topic has been unsubscribed"},
        {MQTT_EVENT_CLIENT_DESTROY, 0, "mqtt client has been destroyed"},
        {MQTT_EVENT_PUBLISH_SUCCESS, -1, nullptr},
    };
    for (const auto &c : cases) {
        // A fresh capture for each row keeps an earlier row's line from satisfying this one.
        LogCapture log;
        EXPECT_EQ(mqtt_log_sub_event(c.type, "OTA"), c.ready) << c.type;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.all();
        } else {
            EXPECT_EQ(log.all(), "");
        }
    }
}

}  // namespace
