// The MQTT session operations, reader and yield loop against a scripted broker
// over real loopback TCP.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mqtt_test_support.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_mqtt.h"
#include "protocol/mqtt/mqtt_client.h"
#include "utils_timer.h"

namespace {

using namespace mqtttest;

using MqttClientTest = ClientTest;

// The fixture's connect helper plays the broker: it answers with the given CONNACK and hands back
// the CONNECT it received. The body is then cut by fixed offsets. The first 10 bytes are the
// variable header (2 + 4 + 4), the next 22 are the length-prefixed client id, so the id is 20
// characters, and the user name has its length at 32 and its text at 34.
TEST_F(MqttClientTest, ConnectSendsClientIdAndUserNameAndStartsPingTimer) {
    Packet p;
    ASSERT_EQ(connect(connack(0), &p), 0);
    EXPECT_TRUE(c->is_connected);
    ASSERT_EQ(p.header, 0x10);
    // protocol name, level 4, flags (user name, clean session), keep-alive 240
    EXPECT_EQ(p.body.substr(0, 10), str16("MQTT") + std::string("\x04\x82\x00\xF0", 4));
    EXPECT_EQ(p.body.substr(10, 22), str16(client_id));
    const std::string user = p.body.substr(34);
    ASSERT_EQ(p.body.substr(32, 2), u16(static_cast<uint16_t>(user.size())));
    // The 55 characters are 20 of client id, 10 of ";64307537;", 5 of connection id and 20 for the
    // semicolon with the 19-digit number. A change to one of these parts moves the offsets 30 and
    // 35 used below.
    EXPECT_EQ(user.size(), 55u);
    EXPECT_EQ(user.substr(0, 30), client_id + ";64307537;");
    EXPECT_EQ(user.substr(35), ";9223372036854775807");
    EXPECT_EQ(user.substr(30, 5), std::string(c->options.conn_id));
    // The ping timer starts with the full 240 s keep-alive. The bound leaves one second for the
    // time the test has used since the CONNACK.
    EXPECT_GT(left_ms(&c->ping_timer), 239000u);
    // A second connect on a live session has to return without touching the socket, as no broker
    // script runs here to answer another CONNECT.
    EXPECT_EQ(nubra_iot_mqtt_connect(c, &c->options), NUBRA_RET_MQTT_ALREADY_CONNECTED);
}

// Return codes 1 to 5 each have their own error and 6 stands for any value beyond them. The last
// row is a CONNACK with a body of three bytes instead of two. The same client object is used for
// the whole table, so a failure that left the socket handle behind would also disturb the next
// row.
TEST_F(MqttClientTest, RefusedOrMalformedConnackClosesTheNetwork) {
    const std::pair<std::string, int> cases[] = {
        {connack(1), NUBRA_ERR_MQTT_CONNACK_UNACCEPTABLE_PROTOCOL_VERSION},
        {connack(2), NUBRA_ERR_MQTT_CONNACK_IDENTIFIER_REJECTED},
        {connack(3), NUBRA_ERR_MQTT_CONNACK_SERVER_UNAVAILABLE},
        {connack(4), NUBRA_ERR_MQTT_CONNACK_BAD_USERDATA},
        {connack(5), NUBRA_ERR_MQTT_CONNACK_NOT_AUTHORIZED},
        {connack(6), NUBRA_ERR_MQTT_CONNACK_UNKNOWN},
        {pkt(0x20, std::string("\0\0\0", 3)), NUBRA_ERR_FAILURE},
    };
    for (const auto &[reply, rc] : cases) {
        EXPECT_EQ(connect(reply), rc);
        EXPECT_FALSE(c->is_connected);
        EXPECT_EQ(c->network_stack.handle, 0u);
        EXPECT_TRUE(conn->closed());
    }
    // No CONNACK within the command time-out.
    auto fut = std::async(std::launch::async, [this] { return nubra_iot_mqtt_connect(c, &c->options); });
    // The connect call blocks until it has an answer, so it runs on its own thread while this one
    // accepts and reads the CONNECT, then stays quiet.
    conn = broker.accept();
    ASSERT_TRUE(conn && conn->read());
    EXPECT_EQ(fut.get(), NUBRA_ERR_MQTT_REQUEST_TIMEOUT);
    EXPECT_TRUE(conn->closed());
}

// The refusals are checked in turn with one message struct that keeps its earlier changes, so the
// order of the steps matters: the QoS 1 setting made half way down still holds for the oversized
// packet at the end.
TEST_F(MqttClientTest, PublishChecksAndWireForm) {
    char payload[] = "hello";
    PublishParams msg{};
    msg.payload = payload;
    msg.payload_len = 5;
    // Before the connect there is no session, and the publish is refused even at QoS 0, which
    // leaves nothing to wait for.
    EXPECT_EQ(nubra_iot_mqtt_publish(c, "t", &msg), NUBRA_ERR_MQTT_NO_CONN);
    connect_ok();

    // 128 characters is the longest topic accepted and 129 the first one refused, so the pair pins
    // both sides of the limit.
    const std::string t128(128, 't'), t129(129, 't');
    EXPECT_EQ(nubra_iot_mqtt_publish(c, t128.c_str(), &msg), 0);
    auto p = conn->read();
    ASSERT_TRUE(p);
    // 0x30 is PUBLISH with QoS 0. Such a packet carries no packet id, so the payload follows the
    // topic directly.
    EXPECT_EQ(p->header, 0x30);
    EXPECT_EQ(p->body, str16(t128) + "hello");

    EXPECT_EQ(nubra_iot_mqtt_publish(c, t129.c_str(), &msg), NUBRA_ERR_MAX_TOPIC_LENGTH);
    msg.qos = QOS2;
    EXPECT_EQ(nubra_iot_mqtt_publish(c, "t", &msg), NUBRA_ERR_MQTT_QOS_NOT_SUPPORT);
    msg.qos = QOS1;
    // The length is still 5, so this is a null payload that claims to have content.
    msg.payload = nullptr;
    EXPECT_EQ(nubra_iot_mqtt_publish(c, "t", &msg), NUBRA_ERR_INVAL);
    EXPECT_TRUE(conn->silent(100));  // none of the refused ones went out

    msg.payload = payload;
    // At QoS 1 the return value is the packet id, which is needed later to match the PUBACK. It
    // travels high byte first between topic and payload, and the header becomes 0x32 because QoS 1
    // sets bit 1.
    int id = nubra_iot_mqtt_publish(c, "a/b", &msg);
    ASSERT_GT(id, 0);
    p = conn->read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header, 0x32);
    EXPECT_EQ(p->body, str16("a/b") + u16(static_cast<uint16_t>(id)) + "hello");

    // A packet larger than the write buffer is refused before anything is recorded.
    std::string big(2000, 'x');
    msg.payload = big.data();
    msg.payload_len = big.size();
    EXPECT_EQ(nubra_iot_mqtt_publish(c, "t", &msg), NUBRA_ERR_BUF_TOO_SHORT);
    // The one entry is the "a/b" publish above, still unacknowledged. The oversized message is QoS
    // 1 too, so recording it before the size check would make this 2 and later report a time-out
    // for a packet that was not sent.
    EXPECT_EQ(c->list_pub_wait_ack->len, 1u);
}

// A write that fails part way (a stalled peer, a TLS record left half sent)
// leaves the broker in the middle of a packet: whatever follows would be read
// as garbage, so the connection is given up and made again.
TEST_F(MqttClientTest, PacketCutShortByAFailedWriteEndsTheConnection) {
    connect_ok();
    // The replacement has to be a plain function pointer, so the lambda can't capture anything;
    // the static variable is how it reaches the real write.
    static int (*real_write)(Network *, unsigned char *, size_t, uint32_t, size_t *);
    real_write = c->network_stack.write;
    c->network_stack.write = [](Network *n, unsigned char *data, size_t len, uint32_t ms, size_t *written) {
        // The packet for "a/b" and "hello" has 12 bytes: 2 of fixed header, 5 of topic with its
        // length, 5 of payload. Passed in one call, 6 of them reach the broker before the time-out
        // is reported. A real failure is handed on unchanged.
        int rc = real_write(n, data, len / 2, ms, written);
        return rc == NUBRA_RET_SUCCESS ? static_cast<int>(NUBRA_ERR_TCP_WRITE_TIMEOUT) : rc;
    };
    char payload[] = "hello";
    PublishParams msg{};
    msg.payload = payload;
    msg.payload_len = 5;
    EXPECT_LT(nubra_iot_mqtt_publish(c, "a/b", &msg), 0);
    // The real write is back before the yield, so the disconnect that follows comes from the half
    // packet and not from another failing write.
    c->network_stack.write = real_write;

    // The publish reports its own error, and the next yield turns the broken stream into the usual
    // lost-connection path: one disconnect event, then reconnecting.
    EXPECT_EQ(yield(50), NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT);
    EXPECT_EQ(events.count(MQTT_EVENT_DISCONNECT), 1);
    EXPECT_TRUE(conn->closed()) << "the stream stayed open behind half a packet";
}

TEST_F(MqttClientTest, PubackSucceedsAndAMissingOneTimesOutOnceWithoutResend) {
    connect_ok();
    char payload[] = "x";
    PublishParams msg{};
    msg.qos = QOS1;
    msg.payload = payload;
    msg.payload_len = 1;
    // Two messages wait at the same time and the broker acknowledges just the first. This shows
    // that a PUBACK is matched by id and leaves the other entry in the list.
    int a = nubra_iot_mqtt_publish(c, "t", &msg);
    int b = nubra_iot_mqtt_publish(c, "t", &msg);
    ASSERT_TRUE(conn->read() && conn->read());
    conn->send(puback(static_cast<uint16_t>(a)));
    EXPECT_EQ(yield(), 0);
    EXPECT_EQ(events.count(MQTT_EVENT_PUBLISH_SUCCESS), 1);
    // The second half of a recorded event is the packet id, which is how the application learns
    // which message went through.
    EXPECT_EQ(events.events()[0].second, static_cast<uintptr_t>(a));

    // Sleeping past the command time-out without yielding makes the entry overdue; the time-out is
    // found by the next yield. The second yield proves that it was taken out of the list and isn't
    // reported again.
    HAL_SleepMs(kCommandTimeout + 50);
    EXPECT_EQ(yield(), 0);
    EXPECT_EQ(yield(), 0);
    ASSERT_EQ(events.count(MQTT_EVENT_PUBLISH_TIMEOUT), 1);
    EXPECT_EQ(events.events().back(), std::make_pair(MQTT_EVENT_PUBLISH_TIMEOUT, static_cast<uintptr_t>(b)));
    EXPECT_EQ(c->list_pub_wait_ack->len, 0u);
    // A time-out is a report to the application and no retry: the broker must not see the message
    // a second time.
    EXPECT_TRUE(conn->silent(100));
}

TEST_F(MqttClientTest, TwentyFirstWaitingPublishIsRefusedAndNotSent) {
    connect_ok();
    char payload[] = "x";
    PublishParams msg{};
    msg.qos = QOS1;
    msg.payload = payload;
    msg.payload_len = 1;
    // Nothing is acknowledged, so each publish keeps its place in the waiting list until
    // MAX_REPUB_NUM places are taken.
    for (int i = 0; i < MAX_REPUB_NUM; i++) ASSERT_GT(nubra_iot_mqtt_publish(c, "t", &msg), 0);
    EXPECT_EQ(nubra_iot_mqtt_publish(c, "t", &msg), NUBRA_ERR_FAILURE);
    // Reading exactly the accepted packets and then finding silence shows that the list is checked
    // before the write. A message sent without a place in the list could have its PUBACK arrive
    // unmatched.
    for (int i = 0; i < MAX_REPUB_NUM; i++) ASSERT_TRUE(conn->read());
    EXPECT_TRUE(conn->silent(100));
}

// An acknowledged publish no longer waits, even before the yield has swept it
// out: a handler of the acknowledgement that publishes the next message is not
// refused while 20 were in flight.
TEST_F(MqttClientTest, PublishFromTheAcknowledgementHandlerTakesTheFreedPlace) {
    connect_ok();
    char payload[] = "x";
    PublishParams msg{};
    msg.qos = QOS1;
    msg.payload = payload;
    msg.payload_len = 1;
    std::vector<int> ids;
    for (int i = 0; i < MAX_REPUB_NUM; i++) ids.push_back(nubra_iot_mqtt_publish(c, "t", &msg));
    for (int i = 0; i < MAX_REPUB_NUM; i++) ASSERT_TRUE(conn->read());
    // The handler gets this struct through its context pointer. The rc field holds the result of
    // the nested publish and also marks it as done: a packet id or an error is non-zero, so a
    // later acknowledgement doesn't publish again.
    struct Next {
        Nubra_IoT_Client *c;
        PublishParams *msg;
        int rc = 0;
    } next{c, &msg};
    IOT_MQTT_SetEventHandler(c,
                             MQTTEventHandler{[](void *, void *ctx, MQTTEventMsg *e) {
                                                  auto *n = static_cast<Next *>(ctx);
                                                  if (e->event_type == MQTT_EVENT_PUBLISH_SUCCESS && !n->rc)
                                                      n->rc = nubra_iot_mqtt_publish(n->c, "t", n->msg);
                                              },
                                              &next});
    // One acknowledgement arrives while the list is full, and the handler publishes from inside
    // the yield that is still working on it.
    conn->send(puback(static_cast<uint16_t>(ids[0])));
    EXPECT_EQ(yield(), 0);
    EXPECT_GT(next.rc, 0);
    auto sent = conn->read();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type(), PUBLISH);
    // The count is back at the maximum: one entry was swept out and the one made by the handler
    // took its place.
    EXPECT_EQ(c->list_pub_wait_ack->len, static_cast<unsigned>(MAX_REPUB_NUM));
    // The handler points at a local struct, so it has to be replaced before the test returns; an
    // event raised later would otherwise reach a dead object.
    IOT_MQTT_SetEventHandler(c, events.as_handler());
}

TEST_F(MqttClientTest, SubackOutcomes) {
    // A SUBACK is told in two places: client_event goes to the client-wide handler and sub_event
    // to the handler given with the subscription. MQTT_EVENT_UNDEF here means that neither of them
    // may hear anything.
    struct Case {
        const char *name;
        std::string codes;
        int yield_rc;
        int slots;
        MQTTEventType client_event;
        MQTTEventType sub_event;
    };
    // The code 0x01 grants QoS 1 and 0x80 is the refusal of MQTT 3.1.1. Only the granted row
    // leaves a slot behind.
    const Case cases[] = {
        {"granted", "\x01", 0, 1, MQTT_EVENT_SUBCRIBE_SUCCESS, MQTT_EVENT_SUBCRIBE_SUCCESS},
        {"refused", "\x80", NUBRA_ERR_MQTT_SUB, 0, MQTT_EVENT_SUBCRIBE_NACK, MQTT_EVENT_SUBCRIBE_NACK},
        // One filter was asked for: two codes are malformed and nothing is stored.
        {"two codes", std::string("\x01\x01", 2), NUBRA_ERR_FAILURE, 0, MQTT_EVENT_UNDEF, MQTT_EVENT_UNDEF},
    };
    connect_ok();
    for (const Case &k : cases) {
        // A new inbox and a cleared event record let each row count from zero.
        Inbox &inbox = new_inbox();
        events.clear();
        EXPECT_EQ(subscribe("s/t", inbox.params(QOS1), k.codes), k.yield_rc) << k.name;
        EXPECT_EQ(held_slots(), k.slots) << k.name;
        EXPECT_EQ(nubra_iot_mqtt_is_sub_ready(c, "s/t"), k.slots == 1) << k.name;
        if (k.client_event != MQTT_EVENT_UNDEF) {
            EXPECT_EQ(events.count(k.client_event), 1) << k.name;
            ASSERT_EQ(inbox.sub_events.size(), 1u) << k.name;
            EXPECT_EQ(inbox.sub_events[0].first, k.sub_event) << k.name;
        } else {
            EXPECT_TRUE(events.events().empty()) << k.name;
            EXPECT_TRUE(inbox.sub_events.empty()) << k.name;
        }
        // The granted row gives its slot back, so the next one starts with none held. The loop
        // below then drains what the client has sent, until 100 ms pass without a packet, so that
        // the next row doesn't read an old one.
        if (k.slots) nubra_iot_mqtt_unsubscribe(c, "s/t");
        while (conn->read(100)) {
        }
    }
}

// A wait ends with its outcome, read by the waiter itself or by the yield thread, within its
// bound otherwise; after the yield thread has ended nothing can come.
TEST_F(MqttClientTest, WaitEndsWithItsOutcome) {
    connect_ok();
    // The condition is passed as a plain function with a void pointer, hence the static member and
    // the struct that carries its two arguments.
    struct Ready {
        Nubra_IoT_Client *c;
        const char *filter;
        static bool done(void *arg) {
            auto *r = static_cast<Ready *>(arg);
            return nubra_iot_mqtt_is_sub_ready(r->c, r->filter);
        }
    };
    auto never = [](void *) { return false; };
    // The order matters: the first round needs a client without a yield thread, so that the waiter
    // itself reads the SUBACK. The second round starts the thread, which stays up until the stop
    // after the loop.
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "yield thread" : "read by the waiter");
        if (thread) {
            ASSERT_EQ(IOT_MQTT_StartLoop(c), 0);
        }
        const char *filter = thread ? "w/thread" : "w/self";
        Inbox &inbox = new_inbox();
        SubscribeParams p = inbox.params();
        ASSERT_GT(nubra_iot_mqtt_subscribe(c, filter, &p), 0);
        Ready ready{c, filter};
        // The wait blocks, so it runs beside the broker script. Its 20 s are far more than needed:
        // a wait that missed the SUBACK would come back with the time-out error and not with 0.
        auto waiting =
            std::async(std::launch::async, [&] { return IOT_MQTT_Wait(c, 20000, Ready::done, &ready); });
        auto sub = conn->read();
        ASSERT_TRUE(sub && sub->type() == SUBSCRIBE);
        // Not done before the broker answers.
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        conn->send(suback(sub->id(), "\x01"));
        EXPECT_EQ(waiting.get(), 0);
        // A condition that stays false must end at its own bound of 30 ms, with or without the
        // thread.
        EXPECT_EQ(IOT_MQTT_Wait(c, 30, never, nullptr), NUBRA_ERR_MQTT_REQUEST_TIMEOUT);
    }
    IOT_MQTT_StopLoop(c);
    // Nothing reads the socket after the stop, so the wait reports failure although its 20 s are
    // not used up. A time-out code here would mean that it had waited for an event that can't
    // come.
    EXPECT_EQ(IOT_MQTT_Wait(c, 20000, never, nullptr), NUBRA_ERR_FAILURE);
}

TEST_F(MqttClientTest, SameFilterAndHandlersKeepOneSlotWithTheNewestUserData) {
    connect_ok();
    Inbox &first = new_inbox(), &second = new_inbox();
    EXPECT_EQ(subscribe("dup/t", first.params()), 0);
    // Both inboxes use the same handlers and differ just in user data, so the second subscription
    // replaces the first one's. A second slot would deliver the message twice, and to a receiver
    // that the caller has already replaced.
    EXPECT_EQ(subscribe("dup/t", second.params()), 0);
    EXPECT_EQ(held_slots(), 1);
    conn->send(publish("dup/t", "m"));
    EXPECT_EQ(yield(), 0);
    EXPECT_TRUE(first.got.empty());
    EXPECT_EQ(second.got.size(), 1u);
}

TEST_F(MqttClientTest, SubscriptionTimeOut) {
    connect_ok();
    Inbox &inbox = new_inbox();
    SubscribeParams p = inbox.params();
    ASSERT_GT(nubra_iot_mqtt_subscribe(c, "never/acked", &p), 0);
    // The request went out and no SUBACK is scripted. As with publishes, the yield finds the
    // overdue entry, tells both the client handler and the subscription's own, and removes it.
    HAL_SleepMs(kCommandTimeout + 50);
    EXPECT_EQ(yield(), 0);
    EXPECT_EQ(events.count(MQTT_EVENT_SUBCRIBE_TIMEOUT), 1);
    ASSERT_EQ(inbox.sub_events.size(), 1u);
    EXPECT_EQ(inbox.sub_events[0].first, MQTT_EVENT_SUBCRIBE_TIMEOUT);
    EXPECT_EQ(c->list_sub_wait_ack->len, 0u);

    // Without a client event handler the request is dropped without a word.
    c->event_handle = MQTTEventHandler{};
    Inbox &quiet = new_inbox();
    p = quiet.params();
    ASSERT_GT(nubra_iot_mqtt_subscribe(c, "never/acked", &p), 0);
    HAL_SleepMs(kCommandTimeout + 50);
    EXPECT_EQ(yield(), 0);
    // The subscription still has its own handler, but the missing client handler silences that one
    // as well. The entry must leave the waiting list all the same, or it would hold its place for
    // good.
    EXPECT_TRUE(quiet.sub_events.empty());
    EXPECT_EQ(c->list_sub_wait_ack->len, 0u);
}

TEST_F(MqttClientTest, DeliveryByFilterWithLongTopicsCut) {
    connect_ok();
    // "+" stands for exactly one level, which may be empty, so "a//c" matches "a/+/c" and "ab/c"
    // doesn't. "t/#" also covers its parent, the plain "t".
    Inbox &wild = new_inbox(), &exact = new_inbox();
    ASSERT_EQ(subscribe("a/+/c", wild.params()), 0);
    ASSERT_EQ(subscribe("t/#", exact.params()), 0);
    const std::string t200 = "t/" + std::string(198, 'x');
    const std::string t128 = "t/" + std::string(126, 'x');
    // The six packets go out in one send, so the reader has to find their borders from the length
    // fields. The yields below give it several slices to do so.
    conn->send(publish("a/b/c", "1") + publish("a//c", "2") + publish("ab/c", "3") + publish(t200, "4") +
               publish(t128, "5") + publish("t", "6"));
    for (int i = 0; i < 3; i++) yield();
    ASSERT_EQ(wild.got.size(), 2u);
    EXPECT_EQ(wild.got[1], std::make_pair(std::string("a//c"), std::string("2")));
    ASSERT_EQ(exact.got.size(), 3u);
    // Handlers get at most 127 characters of a topic. The one of 200 loses 73 and the one of 128
    // loses its last, which makes it the smallest topic that is cut. Matching still works for
    // both.
    EXPECT_EQ(exact.got[0].first, t200.substr(0, 127));
    EXPECT_EQ(exact.got[1].first, t128.substr(0, 127));
    EXPECT_EQ(exact.got[2].first, "t");
    // A message that no filter takes goes to the client-wide handler and isn't lost.
    EXPECT_EQ(events.unrouted(), std::vector<std::string>{"ab/c"});
}

TEST_F(MqttClientTest, RepeatedQos1IdIsDeliveredOnceAndAckedEachTime) {
    connect_ok();
    Inbox &inbox = new_inbox();
    ASSERT_EQ(subscribe("q/1", inbox.params(QOS1)), 0);
    // Both packets carry id 7, as when a broker sends again because it missed the PUBACK. The
    // second must not reach the application, but it has to be acknowledged too, or the broker
    // would keep sending it.
    conn->send(publish("q/1", "first", 1, 7) + publish("q/1", "again", 1, 7));
    for (int i = 0; i < 2; i++) yield();
    ASSERT_EQ(inbox.got.size(), 1u);
    for (int i = 0; i < 2; i++) {
        auto ack = conn->read();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->header, 0x40);
        EXPECT_EQ(ack->id(), 7);
    }
    // Ten other ids push 7 out of the ring: it is delivered again.
    std::string burst;
    // The ids 100 to 109 are ten new ones, enough to overwrite the whole memory of seen ids. The
    // inbox then holds 1 + 10 + 1 = 12 messages. This is the limit of the duplicate check: it
    // covers recent ids, not the whole session.
    for (uint16_t id = 100; id < 110; id++) burst += publish("q/1", "other", 1, id);
    conn->send(burst + publish("q/1", "later", 1, 7));
    for (int i = 0; i < 3; i++) yield();
    ASSERT_EQ(inbox.got.size(), 12u);
    EXPECT_EQ(inbox.got.back().second, "later");
}

TEST_F(MqttClientTest, NewCleanSessionForgetsThePacketIdsOfTheLastOne) {
    connect_ok();
    Inbox &inbox = new_inbox();
    ASSERT_EQ(subscribe("q/1", inbox.params(QOS1)), 0);
    conn->send(publish("q/1", "old session", 1, 1));
    yield();
    // The broker starts its ids again in a new session: id 1 is a new message.
    mqtt_close_network(c);
    // The test makes no second subscribe call, so the local subscription outlives the closed
    // network while the remembered ids do not. If they stayed, the new message with id 1 would be
    // acknowledged and dropped as a repeat.
    ASSERT_EQ(connect(), 0);
    conn->send(publish("q/1", "new session", 1, 1));
    yield();
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_EQ(inbox.got[1].second, "new session");
}

TEST_F(MqttClientTest, OversizedPacketsAreDrainedAndTheStreamStaysInStep) {
    connect_ok();
    Inbox &inbox = new_inbox();
    ASSERT_EQ(subscribe("big", inbox.params()), 0);
    // Remaining length equal to the read buffer's size, then one that fits only without its
    // header, then a burst of a hundred larger ones: each is skipped as it comes, in the slice
    // that reads it, and the burst is one log line.
    LogCapture log(eLOG_INFO);
    // The topic and its length take 5 bytes, so the first packet has a remaining length of exactly
    // 1024. The second has 1022, and its 3 bytes of fixed header bring it to 1025, one more than
    // the buffer of 1024.
    std::string burst =
        publish("big", std::string(1024 - 5, 'x')) + publish("big", std::string(1022 - 5, 'y'));
    for (int i = 0; i < 100; i++) burst += publish("big", std::string(4500, 'z'));
    // The small message at the end is the proof of step: one byte too many or too few skipped
    // before it and its header would be read from the wrong place.
    conn->send(burst + publish("big", "after"));
    Timer deadline;
    // The burst is about 450 KB and may take many yields, so the loop runs until the message is
    // there or ten seconds are over. Each yield must return 0, as skipping is no error.
    countdown_ms(&deadline, 10000);
    while (inbox.size() == 0 && !expired(&deadline)) EXPECT_EQ(yield(), 0);
    ASSERT_EQ(inbox.got.size(), 1u);
    EXPECT_EQ(inbox.got[0].second, "after");
    EXPECT_TRUE(c->is_connected);
    // One line has to cover all 102 oversized packets, so that a flood from the broker doesn't
    // become a flood in the log.
    EXPECT_EQ(log.count("MQTT Recv buffer not enough"), 1u) << log.all();
}

TEST_F(MqttClientTest, UnknownTypePubrelAndStrayPackets) {
    connect_ok();
    Inbox &inbox = new_inbox();
    ASSERT_EQ(subscribe("x", inbox.params()), 0);
    // Type 15 is reserved in MQTT 3.1.1. The yield reports it, but the packet is complete and the
    // stream still in step, so the connection stays.
    conn->send(pkt(0xF0, ""));
    EXPECT_EQ(yield(), NUBRA_ERR_RX_MESSAGE_INVAL);
    // A PUBREL, a PUBCOMP and a PUBACK for an id that nobody waits for must not make the yield
    // fail, and the message behind them still has to arrive.
    conn->send(pkt(0x62, u16(9)) + pkt(0x70, u16(9)) + puback(4242) + publish("x", "ok"));
    for (int i = 0; i < 3; i++) EXPECT_EQ(yield(), 0);
    EXPECT_EQ(inbox.got.size(), 1u);
    EXPECT_TRUE(c->is_connected);
}

TEST_F(MqttClientTest, FifthLengthByteIsALostConnection) {
    connect_ok();
    // A remaining length has at most four bytes, and the high bit of each says that another
    // follows. Here the fourth still has it set, so the packet's end can't be known and the stream
    // can't be brought back in step.
    conn->send(std::string("\x30\xFF\xFF\xFF\xFF\x01", 6));
    EXPECT_EQ(yield(), NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT);
    EXPECT_FALSE(c->is_connected);
    EXPECT_EQ(events.count(MQTT_EVENT_DISCONNECT), 1);
    EXPECT_EQ(c->counter_network_disconnected, 1u);
    // The loss counts as a network fault and not as the application's wish, which is what leaves
    // the automatic reconnect open.
    EXPECT_FALSE(c->was_manually_disconnected);
    EXPECT_TRUE(conn->closed());
}

TEST_F(MqttClientTest, UnsubscribeDropsLocallyFirst) {
    connect_ok();
    Inbox &a = new_inbox(), &b = new_inbox();
    ASSERT_EQ(subscribe("u/a", a.params()), 0);
    ASSERT_EQ(subscribe("u/b", b.params()), 0);
    // A filter without a local slot is refused with an error of its own, and the broker is not
    // asked.
    EXPECT_EQ(nubra_iot_mqtt_unsubscribe(c, "u/none"), NUBRA_ERR_MQTT_UNSUB_FAIL);

    int id = nubra_iot_mqtt_unsubscribe(c, "u/a");
    ASSERT_GT(id, 0);
    auto p = conn->read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header, 0xA2);
    EXPECT_EQ(p->body, u16(static_cast<uint16_t>(id)) + str16("u/a"));
    conn->send(pkt(0xB0, u16(static_cast<uint16_t>(id))));
    EXPECT_EQ(yield(), 0);
    EXPECT_EQ(events.count(MQTT_EVENT_UNSUBCRIBE_SUCCESS), 1);
    // The slot of "u/a" is gone and "u/b" is untouched, so a plain filter removes just its own
    // subscription.
    EXPECT_EQ(held_slots(), 1);

    // A filter holding "/+" drops every slot and tells each handler.
    ASSERT_EQ(subscribe("u/c", a.params()), 0);
    // The slots at this point are "u/b" and "u/c". The request itself still goes to the broker
    // with the wildcard filter as given.
    ASSERT_GT(nubra_iot_mqtt_unsubscribe(c, "u/+"), 0);
    ASSERT_TRUE(conn->read());
    EXPECT_EQ(held_slots(), 0);
    EXPECT_EQ(a.sub_events.back().first, MQTT_EVENT_UNSUBSCRIBE);
    EXPECT_EQ(b.sub_events.back().first, MQTT_EVENT_UNSUBSCRIBE);

    // Disconnected: the local subscription goes, the request cannot.
    ASSERT_EQ(subscribe("u/d", a.params()), 0);
    mqtt_close_network(c);
    // The error concerns the request. A caller must not take it to mean that the subscription is
    // still held: the slot is free already.
    EXPECT_EQ(nubra_iot_mqtt_unsubscribe(c, "u/d"), NUBRA_ERR_MQTT_NO_CONN);
    EXPECT_EQ(held_slots(), 0);
}

TEST_F(MqttClientTest, KeepAlivePingSpacing) {
    // next_s is the wait after a ping without an answer. The rows fit half the interval in use,
    // held between 1 and 10 s: 240 gives 120 and so 10, 10 gives 5, and 1 gives 0 and so 1. A ping
    // interval of 0 means that the keep-alive is used.
    struct Case {
        uint16_t keep_alive, ping_interval;
        uint32_t next_s;
    };
    const Case cases[] = {{240, 0, 10}, {240, 20, 10}, {240, 10, 5}, {20, 0, 10}, {1, 0, 1}};
    connect_ok();
    for (const Case &k : cases) {
        // The options are changed on the live session, since the ping code reads them anew. The
        // count and the timer are set by hand so that a row neither waits nor depends on the one
        // before.
        c->options.keep_alive_interval = k.keep_alive;
        c->options.mqtt_send_ping_interval = k.ping_interval;
        c->is_ping_outstanding = 0;
        InitTimer(&c->ping_timer);  // due now
        EXPECT_EQ(yield(20), 0);
        auto p = conn->read();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->header, 0xC0);
        EXPECT_EQ(c->is_ping_outstanding, 1);
        uint32_t left = left_ms(&c->ping_timer);
        EXPECT_LE(left, k.next_s * 1000);
        EXPECT_GT(left, k.next_s * 1000 - 200);

        // Any answer resets the count and the full interval starts again.
        conn->send(pkt(0xD0, ""));
        EXPECT_EQ(yield(20), 0);
        EXPECT_EQ(c->is_ping_outstanding, 0);
        // For {240, 20} the full interval is 20 s, for {240, 0} it is 240 s. The 200 ms allow for
        // the time since the timer was set.
        uint32_t full = (k.ping_interval ? k.ping_interval : k.keep_alive) * 1000u;
        EXPECT_GT(left_ms(&c->ping_timer), full - 200);
    }
}

TEST_F(MqttClientTest, FiveUnansweredPingsDisconnect) {
    connect_ok();
    // Setting the count to its limit stands in for the unanswered pings, which would take too long
    // to wait for. With the timer due, the next yield has to give up and not ping again.
    c->is_ping_outstanding = MAX_PING_OUTSTANDING;
    InitTimer(&c->ping_timer);
    EXPECT_EQ(yield(20), NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT);
    EXPECT_EQ(events.count(MQTT_EVENT_DISCONNECT), 1);
    // The first packet read is the DISCONNECT, so no further PINGREQ was sent before it.
    auto p = conn->read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header, 0xE0);  // an orderly DISCONNECT first
    EXPECT_TRUE(conn->closed());
}

TEST_F(MqttClientTest, ReconnectResubscribesAndBackOffNeverGivesUp) {
    connect_ok();
    Inbox &inbox = new_inbox();
    ASSERT_EQ(subscribe("r/t", inbox.params()), 0);
    conn.reset();  // the broker drops the connection
    EXPECT_EQ(yield(), NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT);
    // The first wait is between 1 and 2 s. The next yield lasts 50 ms, too short for it, and
    // therefore returns without trying to connect.
    EXPECT_GE(c->current_reconnect_wait_interval, 1000u);
    EXPECT_LE(c->current_reconnect_wait_interval, 1990u);
    // The first attempt waits for the delay.
    EXPECT_EQ(yield(50), NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT);

    // Making the timer due now spares the test the real wait. The yield then does the whole
    // reconnect and needs the broker's answers, so it runs on its own thread.
    InitTimer(&c->reconnect_delay_timer);
    auto fut = std::async(std::launch::async, [this] { return yield(1000); });
    conn = broker.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->read());  // CONNECT
    conn->send(connack(0));
    auto sub = conn->read();  // the held filter is subscribed again
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->type(), SUBSCRIBE);
    // The first two bytes are the packet id, which can't be foreseen. After them come the filter
    // and one byte with the requested QoS 0, taken from the held slot.
    EXPECT_EQ(sub->body.substr(2), str16("r/t") + std::string(1, '\0'));
    conn->send(suback(sub->id(), std::string(1, '\0')));
    EXPECT_EQ(fut.get(), 0);
    EXPECT_EQ(events.count(MQTT_EVENT_RECONNECT), 1);
    // Subscribing again reuses the slot. A second one would deliver each message twice after a
    // reconnect.
    EXPECT_EQ(held_slots(), 1);

    // Lost again with nobody listening: the wait doubles; past 30 s the outage is told once as
    // long (-106 and the overdue event), and the attempts go on, at most 60 s apart.
    broker.stop_listening();
    conn.reset();
    EXPECT_EQ(yield(), NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT);
    // The interval is set by hand to 16 s. The failed attempt doubles it to 32 s, which is the
    // step past 30 s that turns the return code and raises the overdue event.
    c->current_reconnect_wait_interval = 16000;
    InitTimer(&c->reconnect_delay_timer);
    EXPECT_EQ(yield(), NUBRA_ERR_MQTT_RECONNECT_TIMEOUT);
    EXPECT_EQ(c->current_reconnect_wait_interval, 32000u);
    EXPECT_GE(left_ms(&c->reconnect_delay_timer), 23000u);  // the wait drawn from 24..32 s
    EXPECT_EQ(events.count(MQTT_EVENT_RECONNECT_OVERDUE), 1);
    // Doubling 32 s would give 64 s, so the cap of 60 s applies from here on. The real wait is at
    // least three quarters of the nominal one, 45 s of 60, and the lower bound allows one second
    // for the test's own time.
    for (uint32_t nominal : {60000u, 60000u, 60000u}) {
        InitTimer(&c->reconnect_delay_timer);
        EXPECT_EQ(yield(), NUBRA_ERR_MQTT_RECONNECT_TIMEOUT);
        EXPECT_EQ(c->current_reconnect_wait_interval, nominal);
        EXPECT_LE(left_ms(&c->reconnect_delay_timer), 60000u);
        EXPECT_GE(left_ms(&c->reconnect_delay_timer), 44000u);
    }
    // Three more failed attempts have added no event: the outage is told once, while the return
    // code repeats.
    EXPECT_EQ(events.count(MQTT_EVENT_RECONNECT_OVERDUE), 1);

    // However long it took, the broker that is back takes the client, and the next outage is
    // told as long again only once it is.
    FakeBroker back;
    // The first broker has stopped listening, so the client is pointed at the new one's port
    // before the timer is made due.
    c->network_stack.port = back.port();
    c->network_stack.host = "127.0.0.1";
    InitTimer(&c->reconnect_delay_timer);
    auto again = std::async(std::launch::async, [this] { return yield(2000); });
    auto conn2 = back.accept();
    ASSERT_TRUE(conn2);
    ASSERT_TRUE(conn2->read());  // CONNECT
    conn2->send(connack(0));
    auto sub2 = conn2->read();
    ASSERT_TRUE(sub2);
    conn2->send(suback(sub2->id(), std::string(1, '\0')));
    EXPECT_EQ(again.get(), 0);
    EXPECT_EQ(events.count(MQTT_EVENT_RECONNECT), 2);
    // The flag is cleared by the successful reconnect. If it stayed set, the next long outage
    // would pass without its event.
    EXPECT_FALSE(c->reconnect_overdue_raised);
}

TEST_F(MqttClientTest, ManualDisconnectEndsTheSessionForGood) {
    connect_ok();
    // The application asked for this end, so the yield reports it by its own code, makes no
    // attempt to reconnect and raises no disconnect event.
    EXPECT_EQ(nubra_iot_mqtt_disconnect(c), 0);
    auto p = conn->read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header, 0xE0);
    EXPECT_TRUE(conn->closed());
    EXPECT_EQ(yield(), NUBRA_RET_MQTT_MANUALLY_DISCONNECTED);
    EXPECT_EQ(nubra_iot_mqtt_disconnect(c), NUBRA_ERR_MQTT_NO_CONN);
    EXPECT_TRUE(events.events().empty());

    // The manual flag is checked first and would hide the other case. With it cleared and
    // automatic connecting switched off, the yield has nothing to do but report the missing
    // connection.
    c->was_manually_disconnected = 0;
    c->options.auto_connect_enable = 0;
    EXPECT_EQ(yield(), NUBRA_ERR_MQTT_NO_CONN);
}

// MQTT doesn't allow the packet id 0, so after 65535 the counter has to skip it. An id of 0 would
// also look like no id in the publish and subscribe results, where ids are greater than 0.
TEST_F(MqttClientTest, PacketIdsWrapPast65535ToOne) {
    c->next_packet_id = 65534;
    EXPECT_EQ(get_next_packet_id(c), 65535);
    EXPECT_EQ(get_next_packet_id(c), 1);
}

TEST(MqttBackupIps, SlotsFilledInOrderAndBounded) {
    struct Case {
        const char *list;
        std::vector<std::string> ips;
    };
    const Case cases[] = {
        {"[\"10.0.0.1\",\"10.0.0.2\"]", {"10.0.0.1", "10.0.0.2"}},
        {"[\"10.0.0.1\", \"x.y\", \"10.0.0.2\", \"10.0.0.3\"]", {"10.0.0.1", "10.0.0.2"}},
        {"[\"1.2.3\",\"123.123.123.123\"]", {"123.123.123.123"}},
        {"[\"1234567890123456789\",\"9.9.9.9\"]", {"9.9.9.9"}},
        {"[]", {}},
        {"", {}},
    };
    for (const Case &k : cases) {
        char slots[MQTT_BACKUP_IP_COUNT][MQTT_IP_TEXT_LENGTH];
        // The filler is non-zero, so a slot written without its terminator would compare as a
        // longer text and fail.
        memset(slots, 0x7F, sizeof(slots));
        int n = mqtt_parse_backup_ips(k.list, slots);
        ASSERT_EQ(n, static_cast<int>(k.ips.size())) << k.list;
        for (int i = 0; i < n; i++) EXPECT_EQ(slots[i], k.ips[static_cast<size_t>(i)]) << k.list;
    }
    // The settings' list: two addresses, the same order every time.
    ASSERT_NE(nubra_iot_mqtt_get_ip(0), nullptr);
    ASSERT_NE(nubra_iot_mqtt_get_ip(1), nullptr);
    // The index past the last address gives null, which is how a caller walking through the list
    // finds its end.
    EXPECT_EQ(nubra_iot_mqtt_get_ip(2), nullptr);
    EXPECT_NE(std::string(nubra_iot_mqtt_get_ip(0)), std::string(nubra_iot_mqtt_get_ip(1)));
}

}  // namespace
