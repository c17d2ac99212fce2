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
#include <string.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "nubra_iot_export.h"
#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_export_system.h"
#include "probe_support.h"
#include "service_mqtt.h"

namespace {

using probe::hex;
using probe::now_ms;
using probe::num;
using probe::rest;
using probe::say;

void *g_client = nullptr;
std::set<std::string> g_filters;  // user data of the subscriptions: the filter text
DeviceInfo g_dev;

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

void on_event(void *, void *, MQTTEventMsg *msg) {
    std::ostringstream line;
    line << "EVENT " << event_name(msg->event_type);
    if (msg->event_type == MQTT_EVENT_PUBLISH_RECVEIVED) {
        auto *m = static_cast<MQTTMessage *>(msg->msg);
        line << " " << std::string(m->ptopic, m->topic_len) << " " << hex(m->payload, m->payload_len);
    } else {
        line << " " << reinterpret_cast<uintptr_t>(msg->msg);
    }
    line << " t=" << now_ms();
    say(line.str());
}

void on_message(void *, MQTTMessage *m, void *) {
    std::ostringstream line;
    line << "MSG " << std::string(m->ptopic, m->topic_len) << " " << m->qos << " " << m->id << " "
         << hex(m->payload, m->payload_len) << " t=" << now_ms();
    say(line.str());
}

void on_sub_event(void *, MQTTEventType t, void *user) {
    say(std::string("SUBEVENT ") + event_name(t) + " " + static_cast<const char *>(user));
}

void on_service(void *ctx, const char *msg, uint32_t) {
    say("SERVICE " + std::to_string(reinterpret_cast<uintptr_t>(ctx)) + " " + hex(msg, strlen(msg)));
}

bool run(std::istringstream &in, const std::string &cmd) {
    if (cmd == "sub") {
        int qos;
        std::string filter;
        in >> qos >> filter;
        void *name = const_cast<char *>(g_filters.insert(filter).first->c_str());
        SubscribeParams p{static_cast<QoS>(qos), on_message, on_sub_event, name};
        // The acknowledgement's lines (from the yield thread) wait for this one: SUB always comes first.
        std::lock_guard<std::mutex> lock(probe::out_lock());
        const int rc = IOT_MQTT_Subscribe(g_client, const_cast<char *>(filter.c_str()), &p);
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
        say("SERVICE_ON " + std::to_string(nubra_service_mqtt_event_register(
                                static_cast<eServiceEvent>(ev), on_service,
                                reinterpret_cast<void *>(static_cast<uintptr_t>(ev)))));
    } else if (cmd == "service_post") {
        int qos;
        in >> qos;
        std::string text = rest(in);
        say("SERVICE_POST " + std::to_string(nubra_service_mqtt_post_msg(g_client, text.c_str(), qos)));
    } else if (cmd == "disconnect") {
        void *alias = g_client;
        say("DISCONNECT " + std::to_string(IOT_MQTT_Disconnect(&alias)));
    } else if (cmd == "destroy") {
        say("DESTROY " + std::to_string(IOT_MQTT_Destroy(&g_client)));
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    probe::Args a = probe::parse_args(argc, argv);
    if (!probe::start(a, &g_dev)) return 2;
    MQTTInitParams p = probe::mqtt_params(a, &g_dev);
    p.event_handle = MQTTEventHandler{on_event, nullptr};

    const long long t0 = now_ms();
    g_client = IOT_MQTT_Construct(&p);
    if (!g_client) {
        say("CONSTRUCT fail " + std::to_string(now_ms() - t0));
        return 1;
    }
    say("CONSTRUCT ok " + std::to_string(now_ms() - t0) + " " + IOT_Get_MQTTAddr(g_client));
    if (num(a, "loop", 1)) say("START " + std::to_string(IOT_MQTT_StartLoop(g_client)));

    probe::command_loop(run);
    if (g_client) IOT_MQTT_Destroy(&g_client);
    say("BYE");
    return 0;
}
