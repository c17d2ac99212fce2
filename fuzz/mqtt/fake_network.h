// The network under the MQTT fuzz targets: reads come from the fuzz input in
// order (a short read is a time-out, none left is nothing to read), writes are
// swallowed, and the callbacks touch every byte they are handed; and a client on it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <new>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "network_interface.h"
#include "protocol/mqtt/mqtt_client.h"

namespace {

struct Stream {
    const uint8_t *data;
    size_t size;
    size_t pos;
};
Stream g_stream;
volatile unsigned g_sink;

int stream_read(Network *, unsigned char *buf, size_t len, uint32_t, size_t *read_len) {
    size_t n = g_stream.size - g_stream.pos;
    if (n > len) n = len;
    memcpy(buf, g_stream.data + g_stream.pos, n);
    g_stream.pos += n;
    *read_len = n;
    if (n == len) return 0;
    return n ? NUBRA_ERR_SSL_READ_TIMEOUT : NUBRA_ERR_SSL_NOTHING_TO_READ;
}

int sink_write(Network *, unsigned char *data, size_t len, uint32_t, size_t *written) {
    for (size_t i = 0; i < len; i++) g_sink = g_sink + data[i];
    *written = len;
    return 0;
}

int sink_connect(Network *n) {
    n->handle = 1;
    return 0;
}
void sink_disconnect(Network *n) {
    n->handle = 0;
}
int always(Network *) {
    return 1;
}

void on_message(void *, MQTTMessage *m, void *) {
    for (size_t i = 0; i < m->topic_len; i++) g_sink = g_sink + static_cast<unsigned char>(m->ptopic[i]);
    if (strlen(m->ptopic) != m->topic_len) __builtin_trap();
    for (size_t i = 0; i < m->payload_len; i++) g_sink = g_sink + static_cast<unsigned char *>(m->payload)[i];
}
void on_event(void *, void *, MQTTEventMsg *e) {
    g_sink = g_sink + e->event_type;
}

// A client of a fixed identity with small buffers (oversized packets are common)
// on the network above.
Nubra_IoT_Client *new_fuzz_client() {
    auto *c = new (HAL_Malloc(sizeof(Nubra_IoT_Client))) Nubra_IoT_Client();
    MQTTInitParams p{};
    p.region = "china";
    p.product_id = "FUZZPID001";
    p.device_name = "dev";
    p.device_secret = "MDEyMzQ1Njc4OWFiY2RlZg==";
    p.command_timeout = 500;
    p.recv_buf_max_size = 256;
    p.write_buf_max_size = 256;
    p.event_handle = MQTTEventHandler{on_event, nullptr};
    if (nubra_iot_mqtt_init(c, &p) != 0) __builtin_trap();
    c->options.client_id = mqtt_copy_text("FUZZPID001dev");
    c->options.keep_alive_interval = 240;
    Network &n = c->network_stack;
    n.read = stream_read;
    n.write = sink_write;
    n.connect = sink_connect;
    n.disconnect = sink_disconnect;
    n.is_connected = always;
    return c;
}

}  // namespace
