// What the devices driven by the integration tests (mqtt_probe, dt_probe)
// share: KEY=VALUE arguments, the identity and MQTT options they name, one
// line per reply on standard output, the library's log on standard error,
// and the loop over the command lines of standard input.
#ifndef TESTS_DEVICE_CLOUD_TOOLS_PROBE_SUPPORT_H_
#define TESTS_DEVICE_CLOUD_TOOLS_PROBE_SUPPORT_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "nubra_iot_device.h"
#include "nubra_iot_export.h"
#include "nubra_iot_export_mqtt.h"
#include "test_support.h"

namespace probe {

using Args = std::map<std::string, std::string>;

// Held while a line goes to standard output.
inline std::mutex &out_lock() {
    static std::mutex m;
    return m;
}

inline void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(out_lock());
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

inline bool log_to_stderr(const char *message) {
    fputs(message, stderr);
    return true;
}

// Lower-case hex of the bytes, "-" for none.
inline std::string hex(const void *p, size_t n) {
    return n ? ek_test::to_hex(p, n) : "-";
}

inline std::string hex(const std::string &s) {
    return hex(s.data(), s.size());
}

inline long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

inline Args parse_args(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq) a[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    return a;
}

inline uint32_t num(const Args &a, const char *k, uint32_t dflt) {
    auto it = a.find(k);
    return it == a.end() ? dflt : static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 10));
}

// The rest of a command line, without the blank that separates it.
inline std::string rest(std::istringstream &in) {
    std::string r;
    std::getline(in, r);
    if (!r.empty() && r[0] == ' ') r.erase(0, 1);
    return r;
}

// The library's log to standard error at the level of log= (debug unless
// given), and the device of product=, device=, secret=; false, after
// "CONSTRUCT fail identity", when the identity is refused.
inline bool start(Args &a, DeviceInfo *dev) {
    IOT_Log_Set_MessageHandler(log_to_stderr);
    IOT_Log_Set_Level(static_cast<LOG_LEVEL>(num(a, "log", eLOG_DEBUG)));
    if (iot_device_info_set(dev, a["product"].c_str(), a["device"].c_str()) != 0) {
        say("CONSTRUCT fail identity");
        return false;
    }
    snprintf(dev->device_secret, sizeof(dev->device_secret), "%s", a["secret"].c_str());
    return true;
}

// The MQTT client's parameters: region=china, host_fmt=, timeout_ms=5000,
// keepalive_ms=240000, ping_ms=0, rbuf=2048, wbuf=2048, clean=1, auto=1
// (the texts are kept in dev).
inline MQTTInitParams mqtt_params(Args &a, DeviceInfo *dev) {
    snprintf(dev->region, sizeof(dev->region), "%s", a.count("region") ? a["region"].c_str() : "china");
    snprintf(dev->mqtt_host_fmt, sizeof(dev->mqtt_host_fmt), "%s", a["host_fmt"].c_str());
    MQTTInitParams p{};
    p.region = dev->region;
    p.product_id = dev->product_id;
    p.device_name = dev->device_name;
    p.device_secret = dev->device_secret;
    p.command_timeout = num(a, "timeout_ms", 5000);
    p.keep_alive_interval_ms = num(a, "keepalive_ms", 240000);
    p.mqtt_send_ping_interval_ms = num(a, "ping_ms", 0);
    p.recv_buf_max_size = num(a, "rbuf", 2048);
    p.write_buf_max_size = num(a, "wbuf", 2048);
    p.clean_session = static_cast<uint8_t>(num(a, "clean", 1));
    p.auto_connect_enable = static_cast<uint8_t>(num(a, "auto", 1));
    p.host_fmt = dev->mqtt_host_fmt[0] ? dev->mqtt_host_fmt : nullptr;
    return p;
}

// Hands each non-empty line of standard input to run(rest of the line,
// command word), false for a command it does not know, until standard input
// ends or the command is quit.
template <typename Run>
void command_loop(Run run) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) continue;
        if (cmd == "quit") break;
        if (!run(in, cmd)) say("ERROR unknown command " + cmd);
    }
}

}  // namespace probe

#endif  // TESTS_DEVICE_CLOUD_TOOLS_PROBE_SUPPORT_H_
