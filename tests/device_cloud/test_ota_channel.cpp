// The firmware client's MQTT channel against the scripted broker: it asks for the update topic
// and returns at once, counts the sessions the subscription was acknowledged in, publishes only
// while the client holds the subscription, and outlives a client destroyed under it.
#include <gtest/gtest.h>

#include <string>

#include "mqtt_test_support.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_ota.h"

namespace {

using namespace mqtttest;

constexpr const char *kUpdate = "$ota/update/ABCDEFGHIJ/0123456789";
constexpr const char *kReport = "$ota/report/ABCDEFGHIJ/0123456789";

class OtaChannelTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        connect_ok();
    }
    void TearDown() override {
        // The client goes first: the handle must not reach it afterwards.
        if (c) free_client(c);
        c = nullptr;
        if (ota) {
            EXPECT_EQ(IOT_OTA_Destroy(ota), 0);
        }
    }

    // The next SUBSCRIBE of the update topic, answered with code; false when none came.
    bool answer_subscribe(char code) {
        auto p = conn->read();
        if (!p || p->type() != SUBSCRIBE) return false;
        EXPECT_NE(p->body.find(kUpdate), std::string::npos);
        conn->send(suback(p->id(), std::string(1, code)));
        return true;
    }

    // Yields until the handle's subscription count is `want`.
    bool subscribed_becomes(int want) {
        for (int i = 0; i < 200; ++i) {
            if (IOT_OTA_IsSubscribed(ota) == want) return true;
            yield(50);
        }
        return IOT_OTA_IsSubscribed(ota) == want;
    }

    void *ota = nullptr;
    const char *pid = "ABCDEFGHIJ";
    const char *name = "0123456789";
};

TEST_F(OtaChannelTest, AsksWithoutWaitingAndPublishesOnlyOnAHeldSubscription) {
    // Nothing answers the SUBSCRIBE yet: the handle is there all the same.
    ota = IOT_OTA_Init(pid, name, c);
    ASSERT_NE(ota, nullptr);
    EXPECT_EQ(IOT_OTA_IsSubscribed(ota), 0);
    // Not held, so the client would not tell the handle of its destruction: no report goes.
    EXPECT_EQ(IOT_OTA_ReportVersion(ota, "1.0.0"), NUBRA_ERR_FAILURE);
    EXPECT_EQ(IOT_OTA_GetLastError(ota), IOT_OTA_ERR_OSC_FAILED);

    ASSERT_TRUE(answer_subscribe('\x01'));
    ASSERT_TRUE(subscribed_becomes(1));
    EXPECT_GE(IOT_OTA_ReportVersion(ota, "1.0.0"), 0);
    auto pub = conn->read();
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->type(), PUBLISH);
    EXPECT_NE(pub->body.find(kReport), std::string::npos);
    EXPECT_NE(pub->body.find("\"version\":\"1.0.0\""), std::string::npos);

    // A renewal acknowledged again counts one more session; a refused one leaves the held
    // subscription, so reports still go.
    ASSERT_GE(IOT_OTA_Subscribe(ota), 0);
    ASSERT_TRUE(answer_subscribe('\x01'));
    ASSERT_TRUE(subscribed_becomes(2));
    ASSERT_GE(IOT_OTA_Subscribe(ota), 0);
    ASSERT_TRUE(answer_subscribe('\x80'));
    ASSERT_TRUE(subscribed_becomes(0));
    EXPECT_GE(IOT_OTA_ReportVersion(ota, "1.0.0"), 0);
    pub = conn->read();
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->type(), PUBLISH);
}

TEST_F(OtaChannelTest, ARefusedFirstSubscriptionPublishesNothingAndOutlivesTheClient) {
    ota = IOT_OTA_Init(pid, name, c);
    ASSERT_NE(ota, nullptr);
    ASSERT_TRUE(answer_subscribe('\x80'));
    for (int i = 0; i < 200 && events.count(MQTT_EVENT_SUBCRIBE_NACK) == 0; ++i) yield(50);
    ASSERT_EQ(events.count(MQTT_EVENT_SUBCRIBE_NACK), 1);
    EXPECT_EQ(IOT_OTA_IsSubscribed(ota), 0);
    EXPECT_EQ(IOT_OTA_ReportVersion(ota, "1.0.0"), NUBRA_ERR_FAILURE);
    // TearDown destroys the client, then the handle: under AddressSanitizer a handle that
    // reached the freed client would abort here.
}

}  // namespace
