// The MQTT session's start and upkeep on an untrusted byte stream: the connect
// (CONNACK read by wait_for_read and its parser), then turns of the yield with the
// keep-alive due at every turn (PINGREQ out, PINGRESP or anything else in), and the
// disconnect handling when the stream breaks off or sends what ends the session.
// Input: the bytes the network yields, in order.
#include <stdint.h>
#include <string.h>

#include <new>

#include "network_interface.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "protocol/mqtt/mqtt_client.h"
#include "utils_timer.h"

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

Nubra_IoT_Client *make_client() {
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
    c->command_timeout_ms = 5;  // an exhausted stream ends a wait at once
    c->options.client_id = mqtt_copy_text("FUZZPID001dev");
    c->options.keep_alive_interval = 240;
    c->options.auto_connect_enable = 0;  // a lost session ends the run instead of reconnecting
    Network &n = c->network_stack;
    n.read = stream_read;
    n.write = sink_write;
    n.connect = sink_connect;
    n.disconnect = sink_disconnect;
    n.is_connected = always;
    const char *filters[] = {"a/+/c", "t/#"};
    for (int i = 0; i < 2; i++)
        c->sub_handles[i] = SubTopicHandle{mqtt_copy_text(filters[i]), on_message, nullptr, nullptr, QOS0};
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Nubra_IoT_Client *c = make_client();
    g_stream = Stream{data, size, 0};
    c->is_connected = 0;
    c->network_stack.handle = 0;
    c->was_manually_disconnected = 0;
    c->is_ping_outstanding = 0;
    reset_repeat_packet_id_buffer(c);
    if (nubra_iot_mqtt_connect(c, &c->options) != NUBRA_RET_SUCCESS) return 0;
    for (int turn = 0; turn < 16 && g_stream.pos < g_stream.size; turn++) {
        countdown_ms(&c->ping_timer, 0);  // the keep-alive is due
        if (nubra_iot_mqtt_yield(c, 5) == NUBRA_ERR_MQTT_NO_CONN) break;
    }
    if (c->is_connected) mqtt_close_network(c);
    c->is_connected = 0;
    return 0;
}
