// The data-template client (properties, events, actions) over the MQTT client,
// against the scripted broker: the test plays the cloud packet by packet.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mqtt_test_support.h"
#include "nubra_iot_export_data_template.h"
#include "nubra_iot_export_error.h"
#include "services/data_template/data_template_client.h"
#include "utils_timer.h"

namespace {

using namespace mqtttest;

// Checks the JSON the template client publishes and what it does with the answers, using exact
// text comparison. TemplateTest first connects the client, then a test calls construct, which
// grants the downstream subscriptions; sent reads the device's next publish and deliver injects a
// message and yields so that callbacks run on the test thread. The token in a published document
// links a request to its reply, so tests take it out with token_of and put it into the answer.
// Callbacks that carry no user data record into static members, which tests clear where earlier
// entries would matter.
const std::string kPid = "ABCDEFGHIJ";
const std::string kName = "0123456789";
// Tokens of reports and status requests are this prefix and a running number, so the first one in
// a fresh template ends in "-0".
const std::string kTokenPrefix = kPid + "-" + kName + "-";

std::string topic(const char *dir, const char *kind) {
    return std::string("$thing/") + dir + "/" + kind + "/" + kPid + "/" + kName;
}

// One PUBLISH the device sent.
struct Sent {
    std::string topic, payload;
    int qos = 0;
};

// The request's user_context leads back to this object, so it must outlive the requests that name
// it. The token is copied because only its text is needed after the callback.
struct Replies {
    std::mutex mu;
    std::vector<std::pair<ReplyAck, std::string>> got;  // outcome, context text
    static void cb(void *, Method, ReplyAck ack, const char *, Request *req) {
        auto *self = static_cast<Replies *>(req->user_context);
        std::lock_guard<std::mutex> lock(self->mu);
        self->got.emplace_back(ack, req->client_token);
    }
};

struct Controls {
    std::vector<std::pair<std::string, eControlType>> got;
    // The control callback receives no user data, so it finds the current test's object through
    // this pointer, which SetUp sets again for each test.
    static Controls *self;
    static void cb(void *, const char *json, eControlType type) { self->got.emplace_back(json, type); }
};
Controls *Controls::self = nullptr;

class TemplateTest : public ClientTest {
  protected:
    // The base builds the client first, and the connection must stand before construct can
    // exchange SUBSCRIBE packets on it.
    void SetUp() override {
        ClientTest::SetUp();
        connect_ok();
        Controls::self = &controls;
    }
    void TearDown() override {
        if (t) {
            // t is destroyed before the base runs, and c is cleared so that the base does not
            // destroy the same client a second time.
            IOT_Template_Destroy(t);  // and the MQTT client with it
            c = nullptr;
        }
        ClientTest::TearDown();
    }

    // Constructs the template on c, granting its subscriptions with codes[i]; the filters asked for.
    std::vector<std::string> construct(bool user_control = false,
                                       const std::string &codes = std::string(3, '\0')) {
        TemplateInitParams p{};
        p.product_id = kPid.c_str();
        p.device_name = kName.c_str();
        p.event_handle = events.as_handler();
        p.usr_control_handle = user_control ? Controls::cb : nullptr;
        // Construction waits for its SUBACKs, so it runs on another thread while this one plays
        // the broker.
        auto fut = std::async(std::launch::async, [&] { return IOT_Template_Construct(&p, c); });
        std::vector<std::string> filters;
        for (size_t i = 0; i < codes.size(); ++i) {
            auto pk = conn->read();
            if (!pk || pk->type() != SUBSCRIBE) break;
            // The body holds a two-byte packet id, a two-byte filter length, the filter and one
            // QoS byte. The filter therefore starts at 4 and is 5 bytes shorter than the body: a
            // 30-byte body has a 25-byte filter.
            filters.push_back(pk->body.substr(4, pk->body.size() - 5) + " qos" +
                              std::to_string(pk->body.back()));
            conn->send(suback(pk->id(), std::string(1, codes[i])));
            // After a refusal no further SUBSCRIBE is expected, so waiting for one would just run
            // into the read timeout.
            if (codes[i] == '\x80') break;
        }
        t = fut.get();
        return filters;
    }

    // The next PUBLISH of the device (acknowledged when QoS 1).
    Sent sent(int timeout_ms = 2000) {
        Sent s;
        auto pk = conn->read(timeout_ms);
        // With no packet, or one of another type, the result is an empty topic and payload, which
        // the comparison in the test then shows.
        if (!pk || pk->type() != PUBLISH) return s;
        // Header 0x32 shifted right by one is 0x19, and its low two bits give QoS 1.
        s.qos = (pk->header >> 1) & 3;
        const size_t tlen =
            (static_cast<unsigned char>(pk->body[0]) << 8) | static_cast<unsigned char>(pk->body[1]);
        s.topic = pk->body.substr(2, tlen);
        size_t off = 2 + tlen;
        if (s.qos) {
            // At QoS 1 a packet id follows the topic. Answering it keeps the client from waiting
            // for the acknowledgement, and skipping its two bytes leaves off at the start of the
            // payload.
            conn->send(puback(static_cast<uint16_t>((static_cast<unsigned char>(pk->body[off]) << 8) |
                                                    static_cast<unsigned char>(pk->body[off + 1]))));
            off += 2;
        }
        s.payload = pk->body.substr(off);
        return s;
    }

    // The cloud sends payload on a downstream topic; the template reads it.
    void deliver(const char *kind, const std::string &payload) {
        conn->send(publish(topic("down", kind), payload));
        IOT_Template_Yield(t, 100);
    }

    // Takes the text up to the next quote, so it suits tokens without escaped quotes. It also
    // finds the token inside a whole raw packet, and gives an empty string when there is none.
    static std::string token_of(const std::string &doc) {
        const std::string key = "\"clientToken\":\"";
        size_t a = doc.find(key);
        if (a == std::string::npos) return "";
        a += key.size();
        return doc.substr(a, doc.find('"', a) - a);
    }

    // Builds and sends a report of one int property; the token the document carries.
    std::string report(Replies *r, uint32_t timeout_ms = 5000, int *rc = nullptr) {
        // Static because p.data points at it; the value stays 1 in every report.
        static int32_t value = 1;
        DeviceProperty p{};
        p.key = "brightness";
        p.data = &value;
        p.type = JINT32;
        DeviceProperty *list[] = {&p};
        char doc[256];
        // The document gets its token here, and the report call below sends it with the method put
        // in front.
        EXPECT_EQ(IOT_Template_JSON_ConstructReportArray(t, doc, sizeof(doc), 1, list), 0);
        // A null r means no callback, so a reply or time-out leaves no record.
        int got = IOT_Template_Report(t, doc, sizeof(doc), r ? Replies::cb : nullptr, r, timeout_ms);
        if (rc) {
            *rc = got;
        } else {
            EXPECT_EQ(got, 0);
        }
        return token_of(doc);
    }

    Nubra_IoT_Template *tpl() { return static_cast<Nubra_IoT_Template *>(t); }

    void *t = nullptr;
    Controls controls;
};

TEST_F(TemplateTest, ConstructionSubscribesTheThreeDownstreamTopics) {
    // The default codes are three zero bytes, which grant each subscription at QoS 0.
    EXPECT_EQ(construct(),
              (std::vector<std::string>{topic("down", "property") + " qos0", topic("down", "event") + " qos0",
                                        topic("down", "action") + " qos0"}));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(IOT_Template_Get_MQTT_Client(t), c);
    EXPECT_TRUE(IOT_Template_IsConnected(t));
}

// A client whose yield thread runs reads each SUBACK as it comes, possibly before the template
// knows the packet id it waits for; after any number of reconnects the construction still
// ends with its three subscriptions granted.
TEST_F(TemplateTest, ConstructionOnARunningLoopAfterReconnects) {
    // From here on the client's own thread reads the socket, so the test just answers packets and
    // does not yield.
    ASSERT_EQ(IOT_MQTT_StartLoop(c), 0);
    for (int round = 0; round < 3; ++round) {
        conn.reset();  // the broker drops the session; the client comes back by itself
        // The long wait leaves room for the client to notice the loss and pause before it connects
        // again.
        conn = broker.accept(15000);
        ASSERT_TRUE(conn) << round;
        auto p = conn->read(5000);
        ASSERT_TRUE(p && p->type() == CONNECT) << round;
        conn->send(connack(0));
        Timer deadline;
        countdown_ms(&deadline, 10000);
        while (!IOT_MQTT_IsConnected(c) && !expired(&deadline)) HAL_SleepMs(10);
        // Construction must not start until the client has taken in the CONNACK, which happens on
        // its own thread.
        ASSERT_TRUE(IOT_MQTT_IsConnected(c)) << round;
    }
    const auto filters = construct();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(filters.size(), 3u);
}

TEST_F(TemplateTest, RefusedSubscriptionFailsTheConstructionAndTakesTheClient) {
    LogCapture log;
    // The explicit length keeps the zero bytes, which would otherwise end the string at once. The
    // first filter is granted and the second refused, so the third is not asked for and two are
    // returned.
    EXPECT_EQ(construct(false, std::string("\x00\x80\x00", 3)).size(), 2u);
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(log.contains("Sync device data failed"));
    c = nullptr;  // destroyed with the template
}

TEST_F(TemplateTest, ReportIsSentWithItsMethodFirstAndRepliesAreJudgedByCode) {
    construct();
    Replies r;
    const std::string tok = report(&r);
    Sent s = sent();
    EXPECT_EQ(s.topic, topic("up", "property"));
    EXPECT_EQ(s.qos, 0);
    // The builder writes clientToken first; the method member is put in before it on sending,
    // which the exact comparison pins down.
    EXPECT_EQ(s.payload, "{\"method\":\"report\", \"clientToken\":\"" + kTokenPrefix +
                             "0\", \"params\":{\"brightness\":1}}");
    deliver("property", "{\"method\":\"report_reply\",\"clientToken\":\"" + tok + "\",\"code\":0}");

    // Any code other than 0 should count as a refusal; 403 stands for that case.
    const std::string rejected = report(&r);
    sent();
    deliver("property", "{\"method\":\"report_reply\",\"clientToken\":\"" + rejected + "\",\"code\":403}");

    // A reply without a code removes the request but runs no callback, and the unknown token sent
    // next matches nothing. The pause then outlasts the 1000 ms limit, so a request still held
    // would show up as a time-out.
    const std::string no_code = report(&r, 1000);
    sent();
    deliver("property", "{\"method\":\"report_reply\",\"clientToken\":\"" + no_code + "\"}");
    deliver("property", "{\"method\":\"report_reply\",\"clientToken\":\"never-sent\",\"code\":0}");
    HAL_SleepMs(1100);
    IOT_Template_Yield(t, 10);  // the removed request does not time out later

    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.got,
              (std::vector<std::pair<ReplyAck, std::string>>{{ACK_ACCEPTED, tok}, {ACK_REJECTED, rejected}}));
    // An empty list shows that the request without a code was removed and is not just silent.
    EXPECT_EQ(tpl()->inner_data.reply_list->len, 0u);
}

TEST_F(TemplateTest, EleventhPendingRequestGoesOutButIsNotKept) {
    construct();
    Replies r;
    // None of these ten is answered, so they fill the list of waiting requests.
    for (int i = 0; i < 10; ++i) {
        report(&r);
        sent();
    }
    int rc = 0;
    const std::string eleventh = report(&r, 5000, &rc);
    // The error says that no reply will be tracked, not that nothing was sent: the document is on
    // the wire, and the reply delivered below finds no request to call back.
    EXPECT_EQ(rc, NUBRA_ERR_MAX_APPENDING_REQUEST);
    EXPECT_EQ(token_of(sent().payload), eleventh);  // published all the same
    deliver("property", "{\"method\":\"report_reply\",\"clientToken\":\"" + eleventh + "\",\"code\":0}");
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_TRUE(r.got.empty());
}

TEST_F(TemplateTest, TimeOutsKeepTheirLengthAndShortOnesExpireAtTheNextYield) {
    construct();
    Replies r;
    report(&r, 300000);
    sent();
    // The first request is still the head of the list, so its timer can be read directly.
    auto *req = static_cast<Request *>(tpl()->inner_data.reply_list->head->val);
    EXPECT_GT(left_ms(&req->timer), 290000u);  // 300 s, not 300 mod 256

    // A limit of 999 ms is below one second and is already over at a yield of 10 ms, whereas the
    // 300 s request stays in the list.
    const std::string quick = report(&r, 999);
    sent();
    IOT_Template_Yield(t, 10);
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.got, (std::vector<std::pair<ReplyAck, std::string>>{{ACK_TIMEOUT, quick}}));
    EXPECT_EQ(tpl()->inner_data.reply_list->len, 1u);
}

TEST_F(TemplateTest, GetStatusWithControlDataRunsTheControlHandlerAndClearsIt) {
    // With a control callback installed, the control part of a status reply is passed on; the
    // other tests leave it out.
    construct(true);
    Replies r;
    ASSERT_EQ(IOT_Template_GetStatus(t, Replies::cb, &r, 5000), 0);
    Sent s = sent();
    EXPECT_EQ(s.payload, "{\"method\":\"get_status\", \"clientToken\":\"" + kTokenPrefix + "0\"}");
    const std::string tok = token_of(s.payload);
    deliver("property",
            "{\"method\":\"get_status_reply\",\"clientToken\":\"" + tok +
                "\",\"code\":0,\"data\":{\"reported\":{\"a\":1},\"control\":{\"brightness\":7}}}");
    ASSERT_EQ(controls.got.size(), 1u);
    // The callback gets the inner control object as JSON text, without the reported part, and the
    // type that marks it as coming from a status reply.
    EXPECT_EQ(controls.got[0], std::make_pair(std::string("{\"brightness\":7}"), eGET_CTL));
    // The token of the status reply is kept as the current control token, and the clear_control
    // message must carry the same one.
    EXPECT_STREQ(get_control_clientToken(), tok.c_str());
    Sent clear = sent();
    EXPECT_EQ(clear.payload, "{\"method\":\"clear_control\", \"clientToken\":\"" + tok + "\"}");
    EXPECT_TRUE(conn->silent(300));  // one clear_control only

    // A refused get_status carries no control to apply.
    ASSERT_EQ(IOT_Template_GetStatus(t, Replies::cb, &r, 5000), 0);
    const std::string tok2 = token_of(sent().payload);
    deliver("property", "{\"method\":\"get_status_reply\",\"clientToken\":\"" + tok2 +
                            "\",\"code\":1,\"data\":{\"control\":{\"brightness\":9}}}");
    // The count is still 1 from the first reply, so the refused one added no control, and the
    // silence below shows it sent no clear_control either.
    EXPECT_EQ(controls.got.size(), 1u);
    EXPECT_TRUE(conn->silent(300));
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.got,
              (std::vector<std::pair<ReplyAck, std::string>>{{ACK_ACCEPTED, tok}, {ACK_REJECTED, tok2}}));
}

// The network under c with a hook run on the publishing thread once a packet has
// been written (or in place of the write, to fail it).
struct WriteHook {
    // The network's write is a plain function pointer, so the replacement finds its hook through
    // this static. It must be set before the pointer is swapped in.
    static WriteHook *on;
    int (*real)(Network *, unsigned char *, size_t, uint32_t, size_t *) = nullptr;
    std::function<void(const std::string &)> after;
    bool fail = false;
    static int write(Network *n, unsigned char *d, size_t len, uint32_t ms, size_t *written) {
        if (on->fail) {
            *written = 0;
            return NUBRA_ERR_TCP_WRITE_FAIL;
        }
        const int rc = on->real(n, d, len, ms, written);
        // The callback runs once. It is moved out and the member cleared before the call, because
        // the callback may cause further writes through this same function; a moved-from
        // std::function has no defined content, hence the explicit null.
        if (auto f = std::move(on->after)) {
            on->after = nullptr;
            f(std::string(reinterpret_cast<char *>(d), len));
        }
        return rc;
    }
};
WriteHook *WriteHook::on = nullptr;

// A reply may come back and be handled on the yield thread before the publish
// of its request has returned: it is still the request's reply.
TEST_F(TemplateTest, ReplyHandledBeforeThePublishReturnsAnswersTheRequest) {
    construct();
    WriteHook hook;
    WriteHook::on = &hook;
    // The original function is saved before it is replaced, as the hook calls it and the end of
    // the test puts it back.
    hook.real = c->network_stack.write;
    c->network_stack.write = WriteHook::write;
    std::string tok;
    hook.after = [&](const std::string &packet) {
        // The packet is the raw PUBLISH, but the token can still be found in it because the
        // payload is plain text.
        tok = token_of(packet);
        conn->send(publish(topic("down", "property"),
                           "{\"method\":\"get_status_reply\",\"clientToken\":\"" + tok + "\",\"code\":0}"));
        // Another thread reads and handles the reply while this publish is still in progress.
        std::async(std::launch::async, [&] {
            // The assertion leaves just this lambda, and get() makes the publishing thread wait
            // for it, so the reply is handled while the publish call is still on the stack.
            ASSERT_GT(nubra_network_wait_readable(&c->network_stack, 30000), 0);
            // Until the reply is read: a slice may run out before it reads anything on a busy machine.
            while (nubra_network_wait_readable(&c->network_stack, 0) > 0) nubra_iot_mqtt_yield(c, 100);
        }).get();
    };
    Replies r;
    ASSERT_EQ(IOT_Template_GetStatus(t, Replies::cb, &r, 5000), 0);
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // Exactly one accepted entry shows that the request was already registered when its reply
        // came in, and that it was not answered or timed out again.
        EXPECT_EQ(r.got, (std::vector<std::pair<ReplyAck, std::string>>{{ACK_ACCEPTED, tok}}));
    }
    EXPECT_EQ(tpl()->inner_data.reply_list->len, 0u);

    // A request that could not be sent is not left waiting for a reply.
    hook.fail = true;
    EXPECT_LT(IOT_Template_GetStatus(t, Replies::cb, &r, 5000), 0);
    EXPECT_EQ(tpl()->inner_data.reply_list->len, 0u);
    // The hook lives on this test's stack, so the real function must be back before TearDown,
    // which still uses the connection.
    c->network_stack.write = hook.real;
    WriteHook::on = nullptr;
}

// The property callback has no user data, so the keys go into a static list; it outlives a test
// and is cleared before use.
struct PropertyCalls {
    static std::vector<std::string> keys;
    static void cb(void *, const char *, uint32_t, DeviceProperty *p) { keys.push_back(p->key); }
};
std::vector<std::string> PropertyCalls::keys;

TEST_F(TemplateTest, ControlStoresRegisteredPropertiesAndTheReplyCarriesItsToken) {
    construct();
    int32_t brightness = 1;
    uint8_t power = 1, flag = 0;
    char name[16] = "old";
    DeviceProperty props[4]{};
    props[0] = DeviceProperty{"brightness", &brightness, {0}, JINT32};
    props[1] = DeviceProperty{"power", &power, {0}, JBOOL};
    // The third member gives the size of the text buffer, which limits what a control message may
    // store there; the number and flag entries leave it at 0.
    props[2] = DeviceProperty{"name", name, {sizeof(name)}, JSTRING};
    props[3] = DeviceProperty{"flag", &flag, {0}, JBOOL};
    PropertyCalls::keys.clear();
    for (DeviceProperty &p : props) ASSERT_EQ(IOT_Template_Register_Property(t, &p, PropertyCalls::cb), 0);
    // The second registration of the same property is refused, so the callback list below cannot
    // hold brightness twice.
    EXPECT_EQ(IOT_Template_Register_Property(t, &props[0], PropertyCalls::cb), NUBRA_ERR_PROPERTY_EXIST);

    deliver("property",
            "{\"method\":\"control\",\"clientToken\":\"ctl \\\"9\\\"\",\"params\":{\"brightness\":80,"
            "\"power\":null,\"name\":\"a \\\"q\\\" \\u00e9\",\"flag\":1}}");
    // All four keys are in the message, but power is null, so neither its callback runs nor its
    // value changes.
    EXPECT_EQ(PropertyCalls::keys, (std::vector<std::string>{"brightness", "name", "flag"}));
    EXPECT_EQ(brightness, 80);
    EXPECT_EQ(power, 1);  // null stores nothing
    EXPECT_STREQ(name, "a \"q\" \xC3\xA9");
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(get_control_clientToken(), "ctl \"9\"");

    char doc[256];
    sReplyPara para{};
    para.timeout_ms = 5000;
    // The reply takes no token argument; it uses the one kept from the last control message and
    // escapes its quotes again.
    ASSERT_EQ(IOT_Template_ControlReply(t, doc, sizeof(doc), &para), 0);
    // para was zeroed, so the code is 0, and its empty status_msg leaves the status member out
    // altogether.
    EXPECT_EQ(sent().payload,
              "{\"method\":\"control_reply\", \"code\":0, \"clientToken\":\"ctl \\\"9\\\"\"}");
    para.code = eDEAL_FAIL;
    snprintf(para.status_msg, sizeof(para.status_msg), "bad \"value\"");
    ASSERT_EQ(IOT_Template_ControlReply(t, doc, sizeof(doc), &para), 0);
    EXPECT_EQ(sent().payload,
              "{\"method\":\"control_reply\", \"code\":-1, \"clientToken\":\"ctl \\\"9\\\"\","
              "\"status\":\"bad \\\"value\\\"\"}");

    EXPECT_EQ(IOT_Template_UnRegister_Property(t, &props[0]), 0);
    EXPECT_EQ(IOT_Template_UnRegister_Property(t, &props[0]), NUBRA_ERR_NOT_PROPERTY_EXIST);
    PropertyCalls::keys.clear();
    // With brightness no longer registered, the 5 is dropped and the variable keeps the 80 stored
    // earlier.
    deliver("property", "{\"method\":\"control\",\"clientToken\":\"c2\",\"params\":{\"brightness\":5}}");
    EXPECT_TRUE(PropertyCalls::keys.empty());
    EXPECT_EQ(brightness, 80);
}

TEST_F(TemplateTest, DocumentWithoutRoomForTheMethodIsRefusedBeforeSending) {
    construct();
    char doc[64];
    snprintf(doc, sizeof(doc), "{\"clientToken\":\"x-1\"}");
    // The document has 21 characters and the inserted member 19, so room is 41 and refused, while
    // 42 is accepted. The array itself is larger, so only the size passed in decides.
    const size_t room = strlen(doc) + strlen("\"method\":\"report\", ") + 1;  // one byte short
    EXPECT_EQ(IOT_Template_Report(t, doc, room, nullptr, nullptr, 1000), NUBRA_ERR_INVAL);
    EXPECT_TRUE(conn->silent(300));
    // The same buffer is used again, so this also shows that the refused call left the document as
    // it was; otherwise the method would appear twice.
    EXPECT_EQ(IOT_Template_Report(t, doc, room + 1, nullptr, nullptr, 1000), 0);
    EXPECT_EQ(sent().payload, "{\"method\":\"report\", \"clientToken\":\"x-1\"}");
    // Without a clientToken there is nothing to match a reply with, so the report is refused.
    char no_token[32] = "{\"params\":{}}";
    EXPECT_EQ(IOT_Template_Report(t, no_token, sizeof(no_token), nullptr, nullptr, 1000), NUBRA_ERR_INVAL);
    EXPECT_EQ(IOT_Template_Report(t, no_token, sizeof(no_token), nullptr, nullptr, 0), NUBRA_ERR_INVAL);
}

TEST_F(TemplateTest, ReportDocumentsAreValidWithoutMembersToo) {
    construct();
    DeviceProperty *none[1] = {nullptr};
    char doc[256];
    ASSERT_EQ(IOT_Template_JSON_ConstructReportArray(t, doc, sizeof(doc), 0, none), 0);
    EXPECT_EQ(std::string(doc), "{\"clientToken\":\"" + kTokenPrefix + "0\", \"params\":{}}");
    // A count of 1 promises a property, but the entry is null, which is refused.
    EXPECT_EQ(IOT_Template_JSON_ConstructReportArray(t, doc, sizeof(doc), 1, none), NUBRA_ERR_INVAL);

    char fw[] = "1.0", label[] = "x";
    // These lists carry no count: an entry with a null key ends them, so each one needs that last
    // element.
    DeviceProperty plat[] = {{"fw_ver", fw, {0}, JSTRING}, {nullptr, nullptr, {0}, JINT32}};
    DeviceProperty self[] = {{"append_info", label, {0}, JSTRING}, {nullptr, nullptr, {0}, JINT32}};
    DeviceProperty empty[] = {{nullptr, nullptr, {0}, JINT32}};
    ASSERT_EQ(IOT_Template_JSON_ConstructSysInfo(t, doc, sizeof(doc), plat, self), 0);
    // The number is 2 although this is the second document built: the first took 0 and the refused
    // call used up 1.
    EXPECT_EQ(std::string(doc),
              "{\"clientToken\":\"" + kTokenPrefix +
                  "2\", \"params\":{\"fw_ver\":\"1.0\", \"device_label\":{\"append_info\":\"x\"}}}");
    ASSERT_EQ(IOT_Template_JSON_ConstructSysInfo(t, doc, sizeof(doc), plat, empty), 0);
    // An empty second list drops the device_label member entirely, and with an empty first list,
    // tested next, no stray comma remains before it.
    EXPECT_EQ(std::string(doc),
              "{\"clientToken\":\"" + kTokenPrefix + "3\", \"params\":{\"fw_ver\":\"1.0\"}}");
    ASSERT_EQ(IOT_Template_JSON_ConstructSysInfo(t, doc, sizeof(doc), empty, self), 0);
    EXPECT_EQ(std::string(doc), "{\"clientToken\":\"" + kTokenPrefix +
                                    "4\", \"params\":{\"device_label\":{\"append_info\":\"x\"}}}");
}

// --- events -------------------------------------------------------------------------------

struct EventReplies {
    // Event callbacks receive the whole message and no user data, so the payloads are copied into
    // a static list.
    static std::vector<std::string> got;
    static void cb(void *, MQTTMessage *m) {
        got.emplace_back(static_cast<const char *>(m->payload), m->payload_len);
    }
};
std::vector<std::string> EventReplies::got;

TEST_F(TemplateTest, EventPostsOneOrSeveralEvents) {
    construct();
    char text[] = "door \"A\"";
    uint8_t on = 1;
    DeviceProperty params[] = {{"text", text, {0}, JSTRING}, {"on", &on, {0}, JBOOL}};
    sEvent alarm{"alarm", "alert", 1700000000, 2, params};
    // params + 1 with a count of 1 makes this event share just the "on" property of the array
    // above.
    sEvent info{"info", "info", 0, 1, params + 1};
    sEvent *list[] = {&alarm, &info};
    char doc[512];
    // Success is the positive packet id, so the check is for greater than 0 and not for 0.
    ASSERT_GT(IOT_Post_Event(t, doc, sizeof(doc), 1, list, nullptr), 0);  // a QoS 1 packet id
    Sent one = sent();
    EXPECT_EQ(one.topic, topic("up", "event"));
    EXPECT_EQ(one.qos, 1);
    // The event gives its time in seconds and the document carries milliseconds: 1700000000
    // becomes 1700000000000. Event tokens start with the product id alone, without the device
    // name.
    EXPECT_EQ(one.payload,
              "{\"method\":\"event_post\", \"clientToken\":\"" + kPid +
                  "-0\", \"eventId\":\"alarm\", \"type\":\"alert\", \"timestamp\":1700000000000, "
                  "\"params\":{\"text\":\"door \\\"A\\\"\",\"on\":1}}");
    // Two events change the method to events_post and move them into an array, where each has its
    // own timestamp and params.
    ASSERT_GT(IOT_Post_Event(t, doc, sizeof(doc), 2, list, nullptr), 0);
    EXPECT_EQ(sent().payload,
              "{\"method\":\"events_post\", \"clientToken\":\"" + kPid +
                  "-1\", \"events\":[{\"eventId\":\"alarm\", \"type\":\"alert\", "
                  "\"timestamp\":1700000000000, \"params\":{\"text\":\"door \\\"A\\\"\",\"on\":1}},"
                  "{\"eventId\":\"info\", \"type\":\"info\", \"timestamp\":0, \"params\":{\"on\":1}}]}");
    char raw[] = "{\"eventId\":\"x\"}";
    // Raw text goes into the events array as given, so the plural method is used even for a single
    // event.
    ASSERT_GT(IOT_Post_Event_Raw(t, doc, sizeof(doc), raw, nullptr), 0);
    EXPECT_EQ(sent().payload, "{\"method\":\"events_post\", \"clientToken\":\"" + kPid +
                                  "-2\", \"events\":[{\"eventId\":\"x\"}]}");
    // A count of 0 allows a null list, and the document still has an empty params object.
    sEvent bare{"bare", "info", 0, 0, nullptr};
    sEvent *bare_list[] = {&bare};
    ASSERT_GT(IOT_Post_Event(t, doc, sizeof(doc), 1, bare_list, nullptr), 0);
    EXPECT_EQ(sent().payload,
              "{\"method\":\"event_post\", \"clientToken\":\"" + kPid +
                  "-3\", \"eventId\":\"bare\", \"type\":\"info\", \"timestamp\":0, \"params\":{}}");
}

TEST_F(TemplateTest, EventRepliesReleaseOnlyPostsWithACallback) {
    LogCapture log;
    construct();
    uint8_t on = 1;
    DeviceProperty params[] = {{"on", &on, {0}, JBOOL}};
    sEvent ev{"e", "info", 0, 1, params};
    sEvent *list[] = {&ev};
    char doc[256];
    EventReplies::got.clear();
    // The first post has a callback and the second has none; both get the same kind of reply
    // below, so the difference in the list comes from the callback alone.
    ASSERT_GT(IOT_Post_Event(t, doc, sizeof(doc), 1, list, EventReplies::cb), 0);
    const std::string with_cb = token_of(sent().payload);
    ASSERT_GT(IOT_Post_Event(t, doc, sizeof(doc), 1, list, nullptr), 0);
    const std::string without = token_of(sent().payload);
    for (const std::string &tok : {with_cb, without})
        deliver("event",
                "{\"method\":\"event_reply\",\"clientToken\":\"" + tok + "\",\"code\":0,\"status\":\"\"}");
    ASSERT_EQ(EventReplies::got.size(), 1u);
    // The single payload belongs to the first post; the reply to the second found no callback to
    // run.
    EXPECT_NE(EventReplies::got[0].find(with_cb), std::string::npos);
    EXPECT_EQ(tpl()->inner_data.event_list->len, 1u);  // left to expire

    // Ten posts wait at most; the eleventh is refused and leaves the buffer alone.
    for (int i = 0; i < 9; ++i) {
        // One post is still waiting, so nine more make ten, the most that may wait.
        ASSERT_GT(IOT_Post_Event(t, doc, sizeof(doc), 1, list, nullptr), 0);
        sent();
    }
    // The marker text shows that the refusal comes before anything is written to the buffer.
    strcpy(doc, "untouched");
    EXPECT_EQ(IOT_Post_Event(t, doc, sizeof(doc), 1, list, nullptr), NUBRA_ERR_FAILURE);
    EXPECT_STREQ(doc, "untouched");
    EXPECT_TRUE(log.contains("Too many event wait for reply"));
    // The pause is just over 5 s, after which the next yield drops the waiting posts and logs
    // their tokens.
    HAL_SleepMs(5100);
    IOT_Template_Yield(t, 10);
    EXPECT_EQ(tpl()->inner_data.event_list->len, 0u);
    EXPECT_TRUE(log.contains("eventToken[" + without + "] timeout"));
}

TEST_F(TemplateTest, EventFlagsAreSetAndCleared) {
    construct();
    IOT_Event_setFlag(t, 0x5);
    IOT_Event_setFlag(t, 0x2);
    // 0x5 and 0x2 add up to 0x7, and clearing 0x4 leaves 0x3: setting keeps earlier flags, and
    // clearing touches only the bits named.
    IOT_Event_clearFlag(t, 0x4);
    EXPECT_EQ(IOT_Event_getFlag(t), 0x3u);
}

// --- actions --------------------------------------------------------------------------------

struct ActionCalls {
    static std::vector<std::string> got;  // action id and token
    static void cb(void *, const char *token, DeviceAction *a) {
        got.push_back(std::string(a->pActionId) + " " + token);
    }
};
std::vector<std::string> ActionCalls::got;

TEST_F(TemplateTest, ActionRequestsStoreTheirInputsAndCallTheHandler) {
    LogCapture log;
    construct();
    int32_t times = 0;
    char label[8] = "";
    uint8_t ok = 0;
    double gain = 0;
    // The entries point at the locals above, so an incoming action writes its inputs straight into
    // them before the callback runs.
    DeviceProperty in[] = {
        {"times", &times, {0}, JINT32}, {"label", label, {sizeof(label)}, JSTRING}, {"ok", &ok, {0}, JBOOL}};
    DeviceProperty dbl[] = {{"gain", &gain, {0}, JDOUBLE}};
    // The 3 is the number of inputs and the 0 after it the number of outputs; both must agree with
    // the arrays that follow.
    DeviceAction blink{"blink", 0, 3, 0, in, nullptr};
    DeviceAction ping{"ping", 0, 0, 0, nullptr, nullptr};
    DeviceAction tune{"tune", 0, 1, 0, dbl, nullptr};
    ActionCalls::got.clear();
    for (DeviceAction *a : {&blink, &ping, &tune})
        ASSERT_EQ(IOT_Template_Register_Action(t, a, ActionCalls::cb), 0);
    EXPECT_EQ(IOT_Template_Register_Action(t, &blink, ActionCalls::cb), NUBRA_ERR_ACTION_EXIST);

    deliver("action",
            "{\"method\":\"action\",\"clientToken\":\"a1\",\"actionId\":\"blink\",\"timestamp\":17,"
            "\"params\":{\"times\":3,\"label\":\"tab\\tlong label\",\"ok\":true}}");
    EXPECT_EQ(times, 3);
    EXPECT_STREQ(label, "tab\tlon");  // bounded by its buffer
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(blink.timestamp, 17u);
    // An action registered without inputs needs no params member in the message.
    deliver("action", "{\"method\":\"action\",\"clientToken\":\"a2\",\"actionId\":\"ping\",\"timestamp\":1}");
    // The handler is not run for tune, because its JDOUBLE input is of a type that actions do not
    // store; the log check below looks for that message.
    deliver("action",
            "{\"method\":\"action\",\"clientToken\":\"a3\",\"actionId\":\"tune\",\"timestamp\":1,"
            "\"params\":{\"gain\":1.5}}");
    // The label and ok inputs are missing here, so the callback is held back although the action
    // is known.
    deliver("action",
            "{\"method\":\"action\",\"clientToken\":\"a4\",\"actionId\":\"blink\",\"timestamp\":1,"
            "\"params\":{\"times\":3}}");
    // The last three messages each break one condition: an unregistered action, a different
    // method, and a missing timestamp. None of them may reach the callback.
    deliver("action",
            "{\"method\":\"action\",\"clientToken\":\"a5\",\"actionId\":\"nobody\",\"timestamp\":1}");
    deliver("action", "{\"method\":\"other\",\"clientToken\":\"a6\",\"actionId\":\"ping\",\"timestamp\":1}");
    deliver("action", "{\"method\":\"action\",\"clientToken\":\"a7\",\"actionId\":\"ping\"}");
    EXPECT_EQ(ActionCalls::got, (std::vector<std::string>{"blink a1", "ping a2"}));
    EXPECT_TRUE(log.contains("type 7 not supported"));
    EXPECT_TRUE(log.contains("action input data [label] not found!"));
    EXPECT_TRUE(log.contains("fail to parse timestamp!"));

    EXPECT_EQ(IOT_Template_UnRegister_Action(t, &ping), 0);
    EXPECT_EQ(IOT_Template_UnRegister_Action(t, &ping), NUBRA_ERR_NOT_ACTION_EXIST);
}

TEST_F(TemplateTest, ActionRepliesCarryCodeStatusAndResponse) {
    construct();
    uint8_t done = 1;
    int32_t count = 6;
    char note[] = "x\"y";
    DeviceProperty out[] = {
        {"done", &done, {0}, JBOOL}, {"count", &count, {0}, JINT32}, {"note", note, {0}, JSTRING}};
    // No inputs and three outputs; the response lists the outputs in array order, with their
    // values read when the reply is built.
    DeviceAction blink{"blink", 0, 0, 3, nullptr, out};
    DeviceAction quiet{"quiet", 0, 0, 0, nullptr, nullptr};
    sReplyPara para{};
    para.code = eDEAL_SUCCESS;
    snprintf(para.status_msg, sizeof(para.status_msg), "ok");
    char doc[256];
    // The caller passes the token in plain form and the quote in it is escaped in the document.
    ASSERT_GT(IOT_Action_Reply(t, "tok\"1", doc, sizeof(doc), &blink, &para), 0);
    Sent s = sent();
    EXPECT_EQ(s.topic, topic("up", "action"));
    EXPECT_EQ(s.qos, 1);
    EXPECT_EQ(s.payload,
              "{\"method\":\"action_reply\", \"clientToken\":\"tok\\\"1\", \"code\":0, \"status\":\"ok\", "
              "\"response\":{\"done\":1,\"count\":6,\"note\":\"x\\\"y\"}}");
    para.status_msg[0] = '\0';
    ASSERT_GT(IOT_Action_Reply(t, "t2", doc, sizeof(doc), &quiet, &para), 0);
    // Here an empty status is still written as "", unlike in a control reply, which leaves the
    // member out.
    EXPECT_EQ(sent().payload,
              "{\"method\":\"action_reply\", \"clientToken\":\"t2\", \"code\":0, \"status\":\"\", "
              "\"response\":{}}");
    EXPECT_EQ(IOT_Action_Reply(t, nullptr, doc, sizeof(doc), &quiet, &para), NUBRA_ERR_INVAL);
}

TEST_F(TemplateTest, DestroyExceptMqttLeavesNothingOfTheTemplateInTheClient) {
    construct();
    // This variant frees the template but keeps the client, so t is cleared while c stays set and
    // TearDown destroys just the client.
    ASSERT_EQ(IOT_Template_Destroy_Except_MQTT(t), 0);
    t = nullptr;
    // The three unsubscriptions go out; messages on the old topics reach no freed record.
    for (int i = 0; i < 3; ++i) {
        auto pk = conn->read();
        ASSERT_TRUE(pk);
        EXPECT_EQ(pk->type(), UNSUBSCRIBE);
    }
    // No subscription slot may still hold a filter, as its handler data belonged to the template
    // that is gone.
    EXPECT_EQ(held_slots(), 0);
    conn->send(
        publish(topic("down", "property"), "{\"method\":\"control\",\"clientToken\":\"x\",\"params\":{}}"));
    // The late message on an old topic must be read without an error, even though nobody is
    // subscribed to it any more.
    EXPECT_EQ(nubra_iot_mqtt_yield(c, 100), 0);
}

}  // namespace
