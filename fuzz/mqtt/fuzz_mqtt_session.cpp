// The MQTT session's start and upkeep on an untrusted byte stream: the connect
// (CONNACK read by wait_for_read and its parser), then turns of the yield with the
// keep-alive due at every turn (PINGREQ out, PINGRESP or anything else in), and the
// disconnect handling when the stream breaks off or sends what ends the session.
// Input: the bytes the network yields, in order.
#include <stdint.h>
#include <string.h>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "fake_network.h"
#include "protocol/mqtt/mqtt_client.h"
#include "utils_timer.h"

namespace {

Nubra_IoT_Client *make_client() {
    Nubra_IoT_Client *c = new_fuzz_client();
    c->command_timeout_ms = 5;           // an exhausted stream ends a wait at once
    c->options.auto_connect_enable = 0;  // a lost session ends the run instead of reconnecting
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
