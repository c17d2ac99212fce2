// What the cloud sends down to the device's services, delivered through the MQTT
// client to the handlers the services subscribed: the data template's property
// topic (controls stored into registered properties of every type, replies to a
// pending get_status), its action topic (inputs of every type), its event topic,
// the firmware update topic, the service topic and the system result topic.
// Input: one byte choosing the topic, then the payload.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <new>
#include <string>

#include "ekora/device_cloud/hal_mutex_guard.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/device_cloud/nubra_iot_export_data_template.h"
#include "ekora/device_cloud/nubra_iot_export_ota.h"
#include "ekora/device_cloud/nubra_iot_export_system.h"
#include "network_interface.h"
#include "protocol/mqtt/mqtt_client.h"
#include "services/data_template/data_template_client.h"
#include "services/service_mqtt.h"
#include "utils_list.h"
#include "utils_timer.h"
#include "fake_broker.h"

namespace {

volatile unsigned g_sink;

constexpr char kPid[] = "FUZZPID001";
constexpr char kName[] = "dev";

// Storage of the registered properties and action inputs, one of each type.
struct Values {
    int32_t i32 = 0;
    int16_t i16 = 0;
    int8_t i8 = 0;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0, b = 0;
    float f = 0;
    double d = 0;
    char s[8] = "";
    char arr[16] = "";
    char member[4] = "";
    sDataPoint members[1];
    DeviceProperty props[12];
    Values() : members{{{"m", member, {sizeof(member)}, JSTRING}, eNOCHANGE}} {
        const DeviceProperty all[] = {
            {"i32", &i32, {0}, JINT32},     {"i16", &i16, {0}, JINT16},        {"i8", &i8, {0}, JINT8},
            {"u32", &u32, {0}, JUINT32},    {"u16", &u16, {0}, JUINT16},       {"u8", &u8, {0}, JUINT8},
            {"f", &f, {0}, JFLOAT},         {"d", &d, {0}, JDOUBLE},           {"b", &b, {0}, JBOOL},
            {"s", s, {sizeof(s)}, JSTRING}, {"a", arr, {sizeof(arr)}, JARRAY}, {"o", members, {1}, JOBJECT},
        };
        memcpy(props, all, sizeof(props));
    }
};
Values g_props;
DeviceProperty g_inputs[] = {
    {"n", &g_props.i32, {0}, JINT32},
    {"x", &g_props.d, {0}, JDOUBLE},
    {"on", &g_props.b, {0}, JBOOL},
    {"label", g_props.s, {sizeof(g_props.s)}, JSTRING},
};
DeviceAction g_action = {"blink", 0, 4, 0, g_inputs, nullptr};

void touch(const char *text) {
    for (const char *p = text; p && *p; p++) g_sink = g_sink + static_cast<unsigned char>(*p);
}
void on_property(void *, const char *json, uint32_t len, DeviceProperty *) {
    for (uint32_t i = 0; i < len; i++) g_sink = g_sink + static_cast<unsigned char>(json[i]);
}
void on_action(void *, const char *token, DeviceAction *a) {
    touch(token);
    touch(g_props.s);
    g_sink = g_sink + a->timestamp;
}
void on_reply(void *, Method, ReplyAck ack, const char *json, Request *) {
    touch(json);
    g_sink = g_sink + static_cast<unsigned>(ack);
}
void on_service(void *, const char *msg, uint32_t len) {
    if (strlen(msg) > len) __builtin_trap();
    touch(msg);
}

struct Setup {
    Nubra_IoT_Client *c = nullptr;
    void *tpl = nullptr;
    void *ota = nullptr;
};

Setup set_up() {
    Setup s;
    s.c = fuzz_broker::connected_client(kPid, kName);

    TemplateInitParams tp{};
    tp.product_id = kPid;
    tp.device_name = kName;
    tp.recv_buf_max_size = 2048;
    s.tpl = IOT_Template_Construct(&tp, s.c);
    if (!s.tpl) __builtin_trap();
    for (DeviceProperty &prop : g_props.props) IOT_Template_Register_Property(s.tpl, &prop, on_property);
    IOT_Template_Register_Action(s.tpl, &g_action, on_action);
    s.ota = IOT_OTA_Init(kPid, kName, s.c);
    if (!s.ota) __builtin_trap();
    if (nubra_service_mqtt_init(kPid, kName, s.c) != 0) __builtin_trap();
    for (int e = eSERVICE_RESOURCE; e <= eSERVICE_APP_BIND_TOKEN_REPLY; e++)
        nubra_service_mqtt_event_register(static_cast<eServiceEvent>(e), on_service, nullptr);
    // Subscribes the result topic; no answer comes while setting up.
    DeviceInfo dev{};
    snprintf(dev.product_id, sizeof(dev.product_id), "%s", kPid);
    snprintf(dev.device_name, sizeof(dev.device_name), "%s", kName);
    long t = 0;
    IOT_Get_Sys_Resource(s.c, eRESOURCE_TIME, &dev, &t);
    return s;
}

const char *const kTopics[] = {
    "$thing/down/property/FUZZPID001/dev", "$thing/down/action/FUZZPID001/dev",
    "$thing/down/event/FUZZPID001/dev",    "$ota/update/FUZZPID001/dev",
    "$thing/down/service/FUZZPID001/dev",  "$sys/operation/result/FUZZPID001/dev",
};
constexpr size_t kTopicCount = sizeof(kTopics) / sizeof(kTopics[0]);

void clear(List *list) {
    while (list && list->head) list_remove(list, list->head);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup s = set_up();
    if (size < 1) return 0;
    auto *t = static_cast<Nubra_IoT_Template *>(s.tpl);
    const size_t which = data[0] % kTopicCount;
    // A get_status waits with the token "FUZZPID001-dev-0", so a reply can match it.
    t->inner_data.token_num = 0;
    reset_repeat_packet_id_buffer(s.c);  // every input's QoS 1 packet is a new one
    IOT_Template_GetStatus(s.tpl, on_reply, nullptr, 5);
    fuzz_broker::g_input =
        fuzz_broker::publish_packet(kTopics[which], data + 1, size - 1, which >= 3 && which <= 4);
    fuzz_broker::g_input_pos = 0;
    Timer timer;
    countdown_ms(&timer, 5);
    uint8_t type = 0;
    while (s.c->is_connected && fuzz_broker::pending())
        if (cycle_for_read(s.c, &timer, &type, QOS0) != NUBRA_RET_SUCCESS) break;
    fuzz_broker::g_answers.clear();
    {
        HalMutexGuard lock(t->mutex);
        clear(t->inner_data.reply_list);
        clear(t->inner_data.event_list);
    }
    {
        HalMutexGuard lock(s.c->lock_list_pub);
        clear(s.c->list_pub_wait_ack);
    }
    if (!s.c->is_connected) __builtin_trap();  // one well-formed packet never ends the session
    return 0;
}
