// A device with a data template (properties, events, an action) or a firmware
// updater, on the MQTT client, driven line by line from standard input by the
// integration tests. Replies and callbacks go to standard output, one per line;
// the library's log goes to standard error.
//
//   dt_probe product=P device=D secret=S [mode=template|ota] [timeout_ms=N]
//            [rbuf=N] [wbuf=N] [log=0..4] (and the MQTT options of mqtt_probe)
//
// Template commands: set KEY JSON-TEXT | report [KEY...] | report_async TIMEOUT_MS [KEY...] |
//   sysinfo | get_status | event COUNT [TIMESTAMP] | event_raw TEXT | flags | quit
// Firmware commands: ota VERSION BUF ATTEMPTS WAIT_S [backup=0|1] | quit
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nubra_iot_device.h"
#include "nubra_iot_export.h"
#include "nubra_iot_export_data_template.h"
#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_export_ota.h"
#include "probe_support.h"
#include "utils_json.h"

// Stores a control value into a property: the library's own routine (private).
bool update_value_if_key_match(const char *json, DeviceProperty *pProperty);

namespace {

using probe::hex;
using probe::now_ms;
using probe::rest;
using probe::say;

void *g_mqtt = nullptr;
// Stays null in firmware mode, and in late mode until the "template" command has built it.
void *g_template = nullptr;
DeviceInfo g_dev;
// Tells the pump thread to leave its loop. It is atomic because main sets it while that thread
// reads it.
std::atomic<bool> g_quit{false};
std::thread g_pump;

// --- the device's model -------------------------------------------------------------------

uint8_t g_power = 0;
int32_t g_brightness = 50;
float g_temperature = 21.5f;
char g_name[64] = "camera";
char g_mode[16] = "auto";
int32_t g_level = 3;
sDataPoint g_color_members[2];
DeviceProperty g_props[5];
// Finds a property by the key typed in a command. The pointers lead into g_props, a fixed array,
// so they stay valid for the whole run.
std::map<std::string, DeviceProperty *> g_by_key;

int32_t g_times = 0;
char g_label[32] = "";
uint8_t g_done = 0;
int32_t g_count = 0;
DeviceProperty g_action_in[2];
DeviceProperty g_action_out[2];
DeviceAction g_blink;

char g_ev_text[64] = "motion \"front\"";
int32_t g_ev_level = 2;
uint8_t g_ev_on = 1;
DeviceProperty g_ev_params[3];
sEvent g_events[2];

// Keeps the key and data pointers without copying, so what they point to must live as long as the
// property is in use. Zeroing the struct first leaves the fields not set here at 0. The length is
// given for strings held in a buffer that may be written and is 0 otherwise.
DeviceProperty make_prop(const char *key, void *data, JsonDataType type, uint16_t len = 0) {
    DeviceProperty p{};
    p.key = key;
    p.data = data;
    p.type = type;
    p.data_buff_len = len;
    return p;
}

// Ties the global variables to the tables that describe them. It has to run before anything is
// registered or reported, because registration reads the keys and passes on pointers to these
// entries.
void build_model() {
    g_color_members[0] = {make_prop("mode", g_mode, JSTRING, sizeof(g_mode)), eNOCHANGE};
    g_color_members[1] = {make_prop("level", &g_level, JINT32), eNOCHANGE};
    g_props[0] = make_prop("power_switch", &g_power, JBOOL);
    g_props[1] = make_prop("brightness", &g_brightness, JINT32);
    g_props[2] = make_prop("temperature", &g_temperature, JFLOAT);
    g_props[3] = make_prop("name", g_name, JSTRING, sizeof(g_name));
    g_props[4] = make_prop("color", g_color_members, JOBJECT);
    // For an object, data points to an array of members, and this count says how many there are:
    // mode and level.
    g_props[4].struct_obj_num = 2;
    for (DeviceProperty &p : g_props) g_by_key[p.key] = &p;

    g_action_in[0] = make_prop("times", &g_times, JINT32);
    g_action_in[1] = make_prop("label", g_label, JSTRING, sizeof(g_label));
    g_action_out[0] = make_prop("done", &g_done, JBOOL);
    g_action_out[1] = make_prop("count", &g_count, JINT32);
    // The two counts of 2 must match the sizes of the input and output arrays filled just above.
    g_blink = DeviceAction{"blink", 0, 2, 2, g_action_in, g_action_out};

    g_ev_params[0] = make_prop("text", g_ev_text, JSTRING, sizeof(g_ev_text));
    g_ev_params[1] = make_prop("level", &g_ev_level, JINT32);
    g_ev_params[2] = make_prop("on", &g_ev_on, JBOOL);
    g_events[0] = sEvent{"alarm", "alert", 0, 3, g_ev_params};
    // The second event has one parameter and shares it with the first: g_ev_params + 1 is "level".
    g_events[1] = sEvent{"status", "info", 0, 1, g_ev_params + 1};
}

// The value of a property as the report prints it.
std::string value_text(const DeviceProperty *p) {
    char buf[256] = {0};
    switch (p->type) {
        case JBOOL:
            return *static_cast<uint8_t *>(p->data) ? "1" : "0";
        case JINT32:
            return std::to_string(*static_cast<int32_t *>(p->data));
        case JFLOAT:
            snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(*static_cast<float *>(p->data)));
            return buf;
        case JSTRING:
            // Text goes out in hex, so a space or newline inside a value cannot break the
            // one-line, space-separated output.
            return hex(static_cast<char *>(p->data), strlen(static_cast<char *>(p->data)));
        case JOBJECT:
            // Reads the globals and not p->data, which works because "color" is the one object
            // property in the model.
            return hex(g_mode, strlen(g_mode)) + "," + std::to_string(g_level);
        default:
            return "?";
    }
}

std::string g_last_replied;  // control token already answered (callbacks run on one thread)

void on_property(void *client, const char *, uint32_t, DeviceProperty *p) {
    say(std::string("CONTROL ") + p->key + " " + value_text(p));
    // Answered at once, from the callback, as the device model does; once per control message.
    const std::string token = get_control_clientToken();
    if (token == g_last_replied) return;
    g_last_replied = token;
    char doc[512];
    sReplyPara para{};
    para.timeout_ms = 5000;
    para.code = eDEAL_SUCCESS;
    // The quotes in this status text have to be escaped on their way into the JSON reply.
    snprintf(para.status_msg, sizeof(para.status_msg), "%s", "set \"ok\"");
    say("CONTROL_REPLY " + std::to_string(IOT_Template_ControlReply(client, doc, sizeof(doc), &para)));
}

void on_action(void *client, const char *token, DeviceAction *a) {
    // The inputs are read from g_times and g_label, because the action's input table points at
    // these variables.
    say(std::string("ACTION ") + a->pActionId + " " + hex(token, strlen(token)) + " " +
        std::to_string(g_times) + " " + hex(g_label, strlen(g_label)) + " " + std::to_string(a->timestamp));
    // The results are set before the reply, since the action's output table points at g_done and
    // g_count. With times 3 the reply carries count 6.
    g_done = 1;
    g_count = g_times * 2;
    char doc[512];
    sReplyPara para{};
    para.code = eDEAL_SUCCESS;
    snprintf(para.status_msg, sizeof(para.status_msg), "%s", "blinked");
    say("ACTION_REPLY " + std::to_string(IOT_Action_Reply(client, token, doc, sizeof(doc), a, &para)));
}

void on_reply(void *, Method method, ReplyAck ack, const char *json, Request *req) {
    // The context is the number that report_async passed as a pointer, so a test can match a reply
    // to its request. A null json is printed as empty text.
    say("REPLY " + std::to_string(method) + " " + std::to_string(ack) + " " +
        std::to_string(reinterpret_cast<uintptr_t>(req->user_context)) + " " +
        hex(json, json ? strlen(json) : 0));
}

void on_event_reply(void *, MQTTMessage *msg) {
    say("EVENT_REPLY " + hex(msg->payload, msg->payload_len));
}

std::vector<DeviceProperty *> pick(std::istringstream &in) {
    std::vector<DeviceProperty *> out;
    std::string key;
    // Unknown keys are skipped. When no known key is left, the whole model is chosen, so a bare
    // "report" covers all five properties.
    while (in >> key)
        if (g_by_key.count(key)) out.push_back(g_by_key[key]);
    if (out.empty())
        for (DeviceProperty &p : g_props) out.push_back(&p);
    return out;
}

// How long a synchronous call waits for the cloud's answer: far above what an answer
// takes, even on a busy machine (the time-out itself is tested with report_async).
constexpr uint32_t kReplyWaitMs = 30000;

bool run_template(std::istringstream &in, const std::string &cmd) {
    // Numbers the asynchronous reports: the first passes 1 as its user context, the second 2, and
    // on_reply prints the number back.
    static std::atomic<uintptr_t> s_context{0};
    if (cmd == "set") {
        // Stores the value the way a control message would.
        std::string key;
        in >> key;
        // The value is pasted in as JSON, so "set brightness 70" stores a number, while a string
        // has to be typed with its quotes. An unknown key leaves p null and answers SET 0.
        std::string json = "{\"" + key + "\":" + rest(in) + "}";
        DeviceProperty *p = g_by_key.count(key) ? g_by_key[key] : nullptr;
        say(std::string("SET ") + (p && update_value_if_key_match(json.c_str(), p) ? "1" : "0"));
    } else if (cmd == "report" || cmd == "report_async") {
        uint32_t timeout = kReplyWaitMs;
        if (cmd == "report_async") in >> timeout;
        std::vector<DeviceProperty *> props = pick(in);
        char doc[2048];
        int rc = IOT_Template_JSON_ConstructReportArray(g_template, doc, sizeof(doc),
                                                        static_cast<uint8_t>(props.size()), props.data());
        // A report that could not be built is not sent, and the line below then prints the error
        // of the construction.
        if (rc == 0) {
            rc = cmd == "report" ? IOT_Template_Report_Sync(g_template, doc, sizeof(doc), timeout)
                                 : IOT_Template_Report(g_template, doc, sizeof(doc), on_reply,
                                                       reinterpret_cast<void *>(++s_context), timeout);
        }
        say((cmd == "report" ? "REPORT " : "REPORT_ASYNC ") + std::to_string(rc));
    } else if (cmd == "sysinfo") {
        // Arrays and not literals, because make_prop takes a pointer to writable data.
        static char fw[] = "1.0.0", model[] = "ipc \"x\"", label[] = "lab";
        // No count is passed for these two arrays; the entry with a null key marks the end of
        // each.
        DeviceProperty plat[] = {make_prop("fw_ver", fw, JSTRING),
                                 make_prop("module_hardinfo", model, JSTRING),
                                 make_prop(nullptr, nullptr, JINT32)};
        DeviceProperty self[] = {make_prop("append_info", label, JSTRING),
                                 make_prop(nullptr, nullptr, JINT32)};
        char doc[1024];
        int rc = IOT_Template_JSON_ConstructSysInfo(g_template, doc, sizeof(doc), plat, self);
        if (rc == 0) rc = IOT_Template_Report_SysInfo_Sync(g_template, doc, sizeof(doc), kReplyWaitMs);
        say("SYSINFO " + std::to_string(rc));
    } else if (cmd == "get_status") {
        say("GET_STATUS " + std::to_string(IOT_Template_GetStatus_sync(g_template, kReplyWaitMs)));
    } else if (cmd == "event") {
        // Words missing from the command leave these defaults, so a bare "event" posts one event
        // with timestamp 0.
        unsigned count = 1, ts = 0;
        in >> count >> ts;
        for (sEvent &e : g_events) e.timestamp = ts;
        // The list has two entries: COUNT 1 posts "alarm" alone, COUNT 2 adds "status".
        sEvent *list[2] = {&g_events[0], &g_events[1]};
        char doc[1024];
        say("EVENT " + std::to_string(IOT_Post_Event(g_template, doc, sizeof(doc),
                                                     static_cast<uint8_t>(count), list, on_event_reply)));
    } else if (cmd == "event_raw") {
        std::string text = rest(in);
        char doc[1024];
        say("EVENT_RAW " +
            std::to_string(IOT_Post_Event_Raw(g_template, doc, sizeof(doc), &text[0], on_event_reply)));
    } else {
        // False tells the caller that the word is none of these commands.
        return false;
    }
    return true;
}

// --- firmware update ---------------------------------------------------------------------

void *g_ota = nullptr;
std::string g_firmware;  // bytes downloaded so far: kept across attempts, as a partial file would be
// The version the bytes in g_firmware belong to. They are reused only if the next announcement
// names the same one.
std::string g_fw_version;

bool wait_fetching(int wait_s) {
    // The LL suffix keeps the multiplication in 64 bits. The time is checked between yields, so
    // the wait may run over by about one yield of 200 ms.
    const long long end = now_ms() + wait_s * 1000LL;
    while (now_ms() < end) {
        if (IOT_OTA_IsFetching(g_ota)) return true;
        IOT_MQTT_Yield(g_mqtt, 200);
    }
    return false;
}

// One attempt of the update: true when the firmware was taken.
bool ota_attempt(const std::string &running, uint32_t buf_len, int wait_s, bool backup) {
    // The running version is reported first, and then the attempt waits for a firmware to be
    // announced.
    say("OTA_VERSION " + std::to_string(IOT_OTA_ReportVersion(g_ota, running.c_str())));
    if (!wait_fetching(wait_s)) {
        say("OTA_NO_UPDATE");
        return false;
    }
    uint32_t size = 0;
    char version[64] = {0};
    IOT_OTA_Ioctl(g_ota, IOT_OTAG_FILE_SIZE, &size, sizeof(size));
    IOT_OTA_Ioctl(g_ota, IOT_OTAG_VERSION, version, sizeof(version));
    say("OTA_ANNOUNCED " + std::string(version) + " " + std::to_string(size));
    uint32_t offset = 0;
    // Resuming needs the same version and no more bytes than the new size. With 3000 of 10000
    // bytes held, the download starts at offset 3000; otherwise the bytes are dropped and it
    // starts at 0.
    if (!g_firmware.empty() && g_fw_version == version && g_firmware.size() <= size) {
        // The checksum covers the whole file, so it is restarted and fed the bytes already held
        // before any new ones arrive. Without this a resumed download would fail its check.
        IOT_OTA_ResetClientMD5(g_ota);
        IOT_OTA_UpdateClientMd5(g_ota, &g_firmware[0], static_cast<uint32_t>(g_firmware.size()));
        offset = static_cast<uint32_t>(g_firmware.size());
    } else {
        g_firmware.clear();
        g_fw_version = version;
    }
    say("OTA_START " + std::to_string(offset) + " " +
        std::to_string(IOT_OTA_StartDownload(g_ota, offset, size, backup)));
    std::vector<char> buf(buf_len);
    bool ok = true;
    while (!IOT_OTA_IsFetchFinish(g_ota)) {
        int n = IOT_OTA_FetchYield(g_ota, buf.data(), buf_len, 1);
        // A failed fetch leaves g_firmware as it is, so the next attempt can go on from there. A
        // result of 0 is no error: nothing is appended and the loop tries again.
        if (n < 0) {
            say("OTA_FETCH_FAIL " + std::to_string(n) + " " + std::to_string(g_firmware.size()));
            ok = false;
            break;
        }
        g_firmware.append(buf.data(), static_cast<size_t>(n));
        IOT_MQTT_Yield(g_mqtt, 100);
    }
    if (ok) {
        // Both are required below: the query itself has to succeed with 0, and it has to set valid
        // to 1.
        uint32_t valid = 0;
        int rc = IOT_OTA_Ioctl(g_ota, IOT_OTAG_CHECK_FIRMWARE, &valid, sizeof(valid));
        say("OTA_CHECK " + std::to_string(rc) + " " + std::to_string(valid) + " " +
            std::to_string(g_firmware.size()));
        ok = rc == 0 && valid == 1;
        if (!ok) g_firmware.clear();  // a wrong download is not resumed
    }
    // Reached with ok false after a broken fetch as well as after a failed check; both are
    // reported to the cloud as a failed upgrade.
    if (!ok) {
        say("OTA_FAILED " + std::to_string(IOT_OTA_ReportUpgradeFail(g_ota, version)));
        return false;
    }
    // Nothing is installed here: begin and success are reported one after the other, and the
    // received image is printed in hex.
    say("OTA_BURNING " + std::to_string(IOT_OTA_ReportUpgradeBegin(g_ota)));
    say("OTA_DONE " + std::to_string(IOT_OTA_ReportUpgradeSuccess(g_ota, version)) + " " + hex(g_firmware));
    return true;
}

bool run_ota(std::istringstream &in, const std::string &cmd) {
    if (cmd == "ota") {
        std::string running, opt;
        uint32_t buf_len = 1024;
        int attempts = 1, wait_s = 10;
        in >> running >> buf_len >> attempts >> wait_s;
        bool backup = false;
        // Options are read after the four fixed words. If one of the numbers cannot be parsed, the
        // stream has failed and no option is seen, so backup=1 needs all four before it.
        while (in >> opt)
            if (opt == "backup=1") backup = true;
        bool done = false;
        // Stops at the first success. What one attempt downloaded stays in the globals for the
        // next.
        for (int i = 0; i < attempts && !done; ++i) done = ota_attempt(running, buf_len, wait_s, backup);
        say(std::string("OTA_END ") + (done ? "1" : "0"));
    } else {
        return false;
    }
    return true;
}

}  // namespace

// mode=late: the MQTT client runs its yield thread first; "connected" answers CONNECTED 0|1 and
// "template" builds the template on the running client ("TEMPLATE ok <ms>" or "TEMPLATE fail").
bool run_late(std::istringstream &in, const std::string &cmd) {
    if (cmd == "connected") {
        say(std::string("CONNECTED ") + (IOT_MQTT_IsConnected(g_mqtt) ? "1" : "0"));
    } else if (cmd == "template") {
        TemplateInitParams tp{};
        tp.product_id = g_dev.product_id;
        tp.device_name = g_dev.device_name;
        const long long t0 = now_ms();
        // A second "template" keeps the one already built and still answers ok, with a time near
        // 0.
        g_template = g_template ? g_template : IOT_Template_Construct(&tp, g_mqtt);
        say(g_template ? "TEMPLATE ok " + std::to_string(now_ms() - t0) : std::string("TEMPLATE fail"));
    } else {
        // Before "template" has succeeded, the template commands are turned down here, as they
        // would run on a null handle.
        return g_template && run_template(in, cmd);
    }
    return true;
}

int main(int argc, char **argv) {
    probe::Args a = probe::parse_args(argc, argv);
    const bool ota = a["mode"] == "ota";
    const bool late = a["mode"] == "late";
    // Exit code 2 stands for a failed start of the probe, 1 for a client, updater or template that
    // could not be set up.
    if (!probe::start(a, &g_dev)) return 2;
    MQTTInitParams p = probe::mqtt_params(a, &g_dev);
    const long long t0 = now_ms();
    g_mqtt = IOT_MQTT_Construct(&p);
    if (!g_mqtt) {
        say("CONSTRUCT fail mqtt");
        return 1;
    }
    if (late) {
        // The loop thread runs before any template exists, so that a later "template" command has
        // to work on a client already in use.
        IOT_MQTT_StartLoop(g_mqtt);
        say("CONSTRUCT ok " + std::to_string(now_ms() - t0));
        probe::command_loop(run_late);
        // Which shutdown applies depends on whether the template was built: if so, the template's
        // own stop and destroy calls are used; if not, the MQTT client is stopped and destroyed
        // directly.
        if (g_template) {
            IOT_Template_Stop_Yield_Thread(g_template);
            IOT_Template_Destroy(g_template);
        } else {
            IOT_MQTT_StopLoop(g_mqtt);
            IOT_MQTT_Destroy(&g_mqtt);
        }
        say("BYE");
        return 0;
    }
    if (ota) {
        IOT_MQTT_StartLoop(g_mqtt);
        g_ota = IOT_OTA_Init(g_dev.product_id, g_dev.device_name, g_mqtt);
        // The update topic is acknowledged before the first report, as the SDK's thread waits.
        for (const long long end = now_ms() + 10000; g_ota && !IOT_OTA_IsSubscribed(g_ota) && now_ms() < end;)
            IOT_MQTT_Yield(g_mqtt, 100);
        // Reached when the topic was acknowledged, when the ten seconds ran out or when the init
        // failed, so both conditions are tested again.
        if (!g_ota || !IOT_OTA_IsSubscribed(g_ota)) {
            say("CONSTRUCT fail ota");
            return 1;
        }
    } else {
        // Has to precede the registrations below, which use the keys and tables it fills in.
        build_model();
        TemplateInitParams tp{};
        tp.product_id = g_dev.product_id;
        tp.device_name = g_dev.device_name;
        g_template = IOT_Template_Construct(&tp, g_mqtt);
        if (!g_template) {
            say("CONSTRUCT fail template");
            return 1;
        }
        for (DeviceProperty &prop : g_props)
            say(std::string("REGISTER ") + prop.key + " " +
                std::to_string(IOT_Template_Register_Property(g_template, &prop, on_property)));
        say("REGISTER blink " +
            std::to_string(IOT_Template_Register_Action(g_template, &g_blink, on_action)));
        // Properties and the action are registered by now, so their handlers are in place when the
        // thread starts.
        say("START " + std::to_string(IOT_Template_Start_Yield_Thread(g_template)));
        // As the connection core's loop does: time out requests and event posts.
        g_pump = std::thread([] {
            while (!g_quit) IOT_Template_Yield(g_template, 200);
        });
    }
    // The time covers everything since t0: the MQTT client plus the updater's subscription, or the
    // template with its registrations.
    say("CONSTRUCT ok " + std::to_string(now_ms() - t0));

    probe::command_loop(ota ? run_ota : run_template);
    if (ota) {
        // The updater was set up on the MQTT client, so it goes first, then the loop thread and
        // last the client.
        IOT_OTA_Destroy(g_ota);
        IOT_MQTT_StopLoop(g_mqtt);
        IOT_MQTT_Destroy(&g_mqtt);
    } else {
        // The order matters: the pump thread uses g_template, so it is told to stop and joined
        // before the template is destroyed. The join can wait for a yield of 200 ms to end.
        g_quit = true;
        g_pump.join();
        IOT_Template_Stop_Yield_Thread(g_template);
        IOT_Template_Destroy(g_template);
    }
    say("BYE");
    return 0;
}
