// A broker under the MQTT fuzz targets: it answers what the client writes (CONNACK, SUBACK,
// PUBACK) before the fuzz input's packets, which it then hands over in order; and a client
// connected through it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>
#include <new>
#include <string>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "network_interface.h"
#include "protocol/mqtt/mqtt_client.h"

namespace fuzz_broker {

// The broker's answers to what the client wrote (CONNACK, SUBACK, PUBACK), read before the
// input; the input's packets after them.
inline std::deque<uint8_t> g_answers;
inline std::string g_input;
inline size_t g_input_pos = 0;
inline volatile unsigned g_sink;

inline int take(uint8_t *out) {
    if (!g_answers.empty()) {
        *out = g_answers.front();
        g_answers.pop_front();
        return 1;
    }
    if (g_input_pos < g_input.size()) {
        *out = static_cast<uint8_t>(g_input[g_input_pos++]);
        return 1;
    }
    return 0;
}

inline int broker_read(Network *, unsigned char *buf, size_t len, uint32_t, size_t *read_len) {
    size_t n = 0;
    while (n < len && take(&buf[n])) n++;
    *read_len = n;
    if (n == len) return 0;
    return n ? NUBRA_ERR_SSL_READ_TIMEOUT : NUBRA_ERR_SSL_NOTHING_TO_READ;
}

inline void answer(uint8_t header, uint16_t id, int granted) {
    g_answers.push_back(header);
    g_answers.push_back(granted >= 0 ? 3 : 2);
    g_answers.push_back(static_cast<uint8_t>(id >> 8));
    g_answers.push_back(static_cast<uint8_t>(id & 0xFF));
    if (granted >= 0) g_answers.push_back(static_cast<uint8_t>(granted));
}

// Answers as a broker would: every packet written is whole, one per call.
inline int broker_write(Network *, unsigned char *data, size_t len, uint32_t, size_t *written) {
    *written = len;
    if (len < 2) return 0;
    size_t at = 1;
    while (at < len && (data[at] & 0x80)) at++;
    at++;  // first byte after the remaining length
    const uint8_t type = data[0] >> 4;
    if (type == CONNECT) {
        for (uint8_t b : {0x20, 0x02, 0x00, 0x00}) g_answers.push_back(b);
    } else if (type == SUBSCRIBE && at + 2 <= len) {
        answer(0x90, static_cast<uint16_t>(data[at] << 8 | data[at + 1]), 1);
    } else if (type == PUBLISH && ((data[0] >> 1) & 3) == 1 && at + 2 <= len) {
        const size_t topic_len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        const size_t id_at = at + 2 + topic_len;
        if (id_at + 2 <= len) answer(0x40, static_cast<uint16_t>(data[id_at] << 8 | data[id_at + 1]), -1);
    }
    for (size_t i = 0; i < len; i++) g_sink = g_sink + data[i];
    return 0;
}

inline int net_connect(Network *n) {
    n->handle = 1;
    return 0;
}
inline void net_disconnect(Network *n) {
    n->handle = 0;
}
inline int always(Network *) {
    return 1;
}

// Answers and input both handed over.
inline bool pending() {
    return !g_answers.empty() || g_input_pos < g_input.size();
}

inline std::string publish_packet(const char *topic, const uint8_t *payload, size_t len, bool qos1) {
    std::string body;
    const size_t tl = strlen(topic);
    body.push_back(static_cast<char>(tl >> 8));
    body.push_back(static_cast<char>(tl & 0xFF));
    body += topic;
    if (qos1) body += std::string("\x00\x07", 2);
    body.append(reinterpret_cast<const char *>(payload), len);
    std::string out(1, static_cast<char>(qos1 ? 0x32 : 0x30));
    size_t rem = body.size();
    do {
        uint8_t d = rem % 128;
        rem /= 128;
        if (rem) d |= 0x80;
        out.push_back(static_cast<char>(d));
    } while (rem);
    return out + body;
}

// A client of this identity with 2 KiB buffers, connected through the broker.
inline Nubra_IoT_Client *connected_client(const char *product_id, const char *device_name) {
    auto *c = new (HAL_Malloc(sizeof(Nubra_IoT_Client))) Nubra_IoT_Client();
    MQTTInitParams p{};
    p.region = "china";
    p.product_id = product_id;
    p.device_name = device_name;
    p.device_secret = "MDEyMzQ1Njc4OWFiY2RlZg==";
    p.command_timeout = 500;
    p.recv_buf_max_size = 2048;
    p.write_buf_max_size = 2048;
    if (nubra_iot_mqtt_init(c, &p) != 0) __builtin_trap();
    c->options.client_id = mqtt_copy_text((std::string(product_id) + device_name).c_str());
    c->options.keep_alive_interval = 240;
    c->options.auto_connect_enable = 0;
    Network &n = c->network_stack;
    n.read = broker_read;
    n.write = broker_write;
    n.connect = net_connect;
    n.disconnect = net_disconnect;
    n.is_connected = always;
    if (nubra_iot_mqtt_connect(c, &c->options) != 0) __builtin_trap();
    return c;
}

}  // namespace fuzz_broker
