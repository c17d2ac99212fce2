// A device on the MQTT client, driven line by line from standard input by the
// integration tests. Replies and events go to standard output, one per line;
// the library's log goes to standard error.
//
//   mqtt_probe product=P device=D secret=S [region=china] [host_fmt=F]
//              [keepalive_ms=N] [ping_ms=N] [timeout_ms=N] [rbuf=N] [wbuf=N]
//              [clean=0|1] [auto=0|1] [loop=0|1] [log=0..4]
//
// Commands: sub QOS FILTER | unsub FILTER | pub QOS TOPIC PAYLOAD | ready FILTER |
// connected | yield MS | start | stop | status | ntp | service_init |
// service_on EVENT | service_post QOS TEXT | disconnect | destroy | quit
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "nubra_iot_export.h"
#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_export_system.h"
#include "service_mqtt.h"

namespace {

// main builds the client from the arguments, then passes each input line to run, which matches the
// command word, calls the library and prints a reply that starts with the command's name in
// capitals. The callbacks on_event, on_message, on_sub_event and on_service print lines of their
// own, possibly from the library's loop thread. Replies and events therefore go out under g_out,
// which keeps each line whole. The client handle, the device identity and the filter texts are
// globals because commands and callbacks use them long after the line that set them up.
std::mutex g_out;
// Null until IOT_MQTT_Construct succeeds. The destroy command passes its address, so main tests it
// again before the final destroy.
void *g_client = nullptr;
// Set nodes do not move when others are inserted, so the c_str() given to a subscription stays
// valid. Nothing is erased, not even on unsub, because a late callback may still read the text.
std::set<std::string> g_filters;  // user data of the subscriptions: the filter text
// Static storage matters here: the init parameters built in main point into these arrays.
DeviceInfo g_dev;

// Text, newline and flush happen under one lock, so lines from two threads cannot mix. The flush
// is needed because standard output to a pipe is block buffered and the test would wait for its
// reply. The mutex is not recursive: do not call this while holding g_out.
void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_out);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

bool log_to_stderr(const char *message) {
    fputs(message, stderr);
    return true;
}

// Writes the high half of each byte first, so the bytes 0x0a 0xff give "0aff". No bytes give "-",
// which keeps the field present for a reader that splits the line at blanks.
std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char b = static_cast<const unsigned char *>(p)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out.empty() ? "-" : out;
}

// The table is indexed by the numeric event type, so its order must follow the library's enum. The
// bound 14 is the index of the last of 15 names and has to change with the table; any other value
// prints "?".
const char *event_name(int t) {
    static const char *names[] = {"UNDEF",
                                  "DISCONNECT",
                                  "RECONNECT",
                                  "SUBSCRIBE_SUCCESS",
                                  "SUBSCRIBE_TIMEOUT",
                                  "SUBSCRIBE_NACK",
                                  "UNSUBSCRIBE_SUCCESS",
                                  "UNSUBSCRIBE_TIMEOUT",
                                  "UNSUBSCRIBE_NACK",
                                  "PUBLISH_SUCCESS",
                                  "PUBLISH_TIMEOUT",
                                  "PUBLISH_NACK",
                                  "PUBLISH_RECEIVED",
                                  "CLIENT_DESTROY",
                                  "UNSUBSCRIBE"};
    return t >= 0 && t <= 14 ? names[t] : "?";
}

// The monotonic clock does not jump when the system time is set, so differences between two t=
// values are real durations. 3 s and 250000000 ns give 3250.
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void on_event(void *, void *, MQTTEventMsg *msg) {
    std::ostringstream line;
    line << "EVENT " << event_name(msg->event_type);
    // The msg field changes meaning with the event type: here it is a message to read through, in
    // the other branch it is only printed as a number and never dereferenced.
    if (msg->event_type == MQTT_EVENT_PUBLISH_RECVEIVED) {
        auto *m = static_cast<MQTTMessage *>(msg->msg);
        line << " " << std::string(m->ptopic, m->topic_len) << " " << hex(m->payload, m->payload_len);
    } else {
        line << " " << reinterpret_cast<uintptr_t>(msg->msg);
    }
    line << " t=" << now_ms();
    say(line.str());
}

// The topic is built from pointer and length, so it needs no terminator. Hex keeps blanks and
// newlines in the payload from breaking the one-line format.
void on_message(void *, MQTTMessage *m, void *) {
    std::ostringstream line;
    line << "MSG " << std::string(m->ptopic, m->topic_len) << " " << m->qos << " " << m->id << " "
         << hex(m->payload, m->payload_len) << " t=" << now_ms();
    say(line.str());
}

// The user pointer is the filter text that the sub command stored in g_filters.
void on_sub_event(void *, MQTTEventType t, void *user) {
    say(std::string("SUBEVENT ") + event_name(t) + " " + static_cast<const char *>(user));
}

// The context is an event number cast to a pointer by service_on, not an address. The text is
// measured with strlen, so it is printed up to its first zero byte.
void on_service(void *ctx, const char *msg, uint32_t) {
    say("SERVICE " + std::to_string(reinterpret_cast<uintptr_t>(ctx)) + " " + hex(msg, strlen(msg)));
}

// Splits at the first '=', so "host_fmt=a=b" gives the value "a=b". Arguments without '=' are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_args(int argc, char **argv) {
    std::map<std::string, std::string> a;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq) a[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    return a;
}

// The default applies only to an absent key; a present value without leading digits, such as
// "log=", becomes 0.
uint32_t num(const std::map<std::string, std::string> &a, const char *k, uint32_t dflt) {
    auto it = a.find(k);
    return it == a.end() ? dflt : static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 10));
}

// Removes just one blank, so a payload may itself begin with blanks: "pub 1 t  x" with two blanks
// before the x publishes " x".
std::string rest(std::istringstream &in) {
    std::string r;
    std::getline(in, r);
    if (!r.empty() && r[0] == ' ') r.erase(0, 1);
    return r;
}

// Returns 1 only for quit, which ends the loop in main. An unknown command is reported and the
// session goes on.
int run(std::istringstream &in, const std::string &cmd) {
    if (cmd == "sub") {
        int qos;
        std::string filter;
        in >> qos >> filter;
        // Inserting a filter already present returns the existing node, so repeated subscriptions
        // share one pointer.
        void *name = const_cast<char *>(g_filters.insert(filter).first->c_str());
        SubscribeParams p{static_cast<QoS>(qos), on_message, on_sub_event, name};
        // The acknowledgement's lines (from the yield thread) wait for this one: SUB always comes first.
        std::lock_guard<std::mutex> lock(g_out);
        const int rc = IOT_MQTT_Subscribe(g_client, const_cast<char *>(filter.c_str()), &p);
        // Printed directly because say would lock g_out a second time.
        printf("SUB %d\n", rc);
        fflush(stdout);
    } else if (cmd == "unsub") {
        std::string filter;
        in >> filter;
        say("UNSUB " + std::to_string(IOT_MQTT_Unsubscribe(g_client, const_cast<char *>(filter.c_str()))));
    } else if (cmd == "pub") {
        int qos;
        std::string topic;
        in >> qos >> topic;
        std::string payload = rest(in);
        PublishParams p{};
        p.qos = static_cast<QoS>(qos);
        p.payload = payload.data();
        p.payload_len = payload.size();
        say("PUB " + std::to_string(IOT_MQTT_Publish(g_client, const_cast<char *>(topic.c_str()), &p)));
    } else if (cmd == "ready") {
        std::string filter;
        in >> filter;
        say(std::string("READY ") +
            (IOT_MQTT_IsSubReady(g_client, const_cast<char *>(filter.c_str())) ? "1" : "0"));
    } else if (cmd == "connected") {
        say(std::string("CONNECTED ") + (IOT_MQTT_IsConnected(g_client) ? "1" : "0"));
    } else if (cmd == "yield") {
        uint32_t ms;
        in >> ms;
        say("YIELD " + std::to_string(IOT_MQTT_Yield(g_client, ms)));
    } else if (cmd == "start") {
        say("START " + std::to_string(IOT_MQTT_StartLoop(g_client)));
    } else if (cmd == "stop" || cmd == "status") {
        // The status is read after the stop, so the reply shows the state the stop left behind.
        // The bool prints as 0 or 1.
        if (cmd == "stop") IOT_MQTT_StopLoop(g_client);
        int code = 0;
        bool running = IOT_MQTT_GetLoopStatus(g_client, &code);
        say((cmd == "stop" ? "STOP " : "STATUS ") + std::to_string(running) + " " + std::to_string(code));
    } else if (cmd == "ntp") {
        uint64_t ms = 0;
        int rc = IOT_Get_Ntp_Time(g_client, &g_dev, &ms);
        say("NTP " + std::to_string(rc) + " " + std::to_string(ms));
    } else if (cmd == "service_init") {
        say("SERVICE_INIT " +
            std::to_string(nubra_service_mqtt_init(g_dev.product_id, g_dev.device_name, g_client)));
    } else if (cmd == "service_on") {
        int ev;
        in >> ev;
        // The event number doubles as the context, so on_service can show which registration
        // fired: event 2 prints lines starting "SERVICE 2".
        say("SERVICE_ON " + std::to_string(nubra_service_mqtt_event_register(
                                static_cast<eServiceEvent>(ev), on_service,
                                reinterpret_cast<void *>(static_cast<uintptr_t>(ev)))));
    } else if (cmd == "service_post") {
        int qos;
        in >> qos;
        std::string text = rest(in);
        say("SERVICE_POST " + std::to_string(nubra_service_mqtt_post_msg(g_client, text.c_str(), qos)));
    } else if (cmd == "disconnect") {
        // The call takes the address of a handle. Passing a copy keeps g_client unchanged whatever
        // the call writes there, so later commands such as status or destroy still have the
        // handle.
        void *alias = g_client;
        say("DISCONNECT " + std::to_string(IOT_MQTT_Disconnect(&alias)));
    } else if (cmd == "destroy") {
        say("DESTROY " + std::to_string(IOT_MQTT_Destroy(&g_client)));
    } else if (cmd == "quit") {
        return 1;
    } else {
        say("ERROR unknown command " + cmd);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Not const: operator[] below adds an empty string for a missing key, so an absent product or
    // secret is passed on as "".
    auto a = parse_args(argc, argv);
    // Installed before the other library calls, so that log text does not mix with the replies on
    // standard output.
    IOT_Log_Set_MessageHandler(log_to_stderr);
    IOT_Log_Set_Level(static_cast<LOG_LEVEL>(num(a, "log", eLOG_DEBUG)));
    if (iot_device_info_set(&g_dev, a["product"].c_str(), a["device"].c_str()) != 0) {
        say("CONSTRUCT fail identity");
        return 2;
    }
    snprintf(g_dev.device_secret, sizeof(g_dev.device_secret), "%s", a["secret"].c_str());
    snprintf(g_dev.region, sizeof(g_dev.region), "%s", a.count("region") ? a["region"].c_str() : "china");
    snprintf(g_dev.mqtt_host_fmt, sizeof(g_dev.mqtt_host_fmt), "%s", a["host_fmt"].c_str());

    MQTTInitParams p{};
    p.region = g_dev.region;
    p.product_id = g_dev.product_id;
    p.device_name = g_dev.device_name;
    p.device_secret = g_dev.device_secret;
    p.command_timeout = num(a, "timeout_ms", 5000);
    p.keep_alive_interval_ms = num(a, "keepalive_ms", 240000);
    p.mqtt_send_ping_interval_ms = num(a, "ping_ms", 0);
    p.recv_buf_max_size = num(a, "rbuf", 2048);
    p.write_buf_max_size = num(a, "wbuf", 2048);
    p.clean_session = static_cast<uint8_t>(num(a, "clean", 1));
    p.auto_connect_enable = static_cast<uint8_t>(num(a, "auto", 1));
    p.event_handle = MQTTEventHandler{on_event, nullptr};
    // An absent or empty host_fmt is passed as null rather than as an empty format.
    p.host_fmt = g_dev.mqtt_host_fmt[0] ? g_dev.mqtt_host_fmt : nullptr;

    // Construction is timed on success and on failure alike, so a test can check how long either
    // took.
    const long long t0 = now_ms();
    g_client = IOT_MQTT_Construct(&p);
    if (!g_client) {
        say("CONSTRUCT fail " + std::to_string(now_ms() - t0));
        return 1;
    }
    say("CONSTRUCT ok " + std::to_string(now_ms() - t0) + " " + IOT_Get_MQTTAddr(g_client));
    // With loop=0 no loop is started here, and the test drives the client with yield or start.
    if (num(a, "loop", 1)) say("START " + std::to_string(IOT_MQTT_StartLoop(g_client)));

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) continue;
        if (run(in, cmd)) break;
    }
    // Reached by quit and by end of input alike. BYE follows the destroy call, so lines printed
    // during that call come before it.
    if (g_client) IOT_MQTT_Destroy(&g_client);
    say("BYE");
    return 0;
}
