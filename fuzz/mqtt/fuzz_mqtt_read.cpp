// The MQTT reader on an untrusted byte stream: every packet the broker side
// can send goes through cycle_for_read's framing, parsers and dispatch
// (delivery to wildcard subscriptions, acks, wait lists), with the stream cut
// at any point. Input: the bytes the network yields, in order.
#include <stdint.h>
#include <string.h>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "fake_network.h"
#include "protocol/mqtt/mqtt_client.h"
#include "utils_timer.h"

namespace {

Nubra_IoT_Client *make_client() {
    Nubra_IoT_Client *c = new_fuzz_client();
    c->network_stack.handle = 1;
    c->is_connected = 1;
    const char *filters[] = {"a/+/c", "t/#", "$sys/operation/result/FUZZPID001/dev", "x"};
    for (int i = 0; i < 4; i++)
        c->sub_handles[i] = SubTopicHandle{mqtt_copy_text(filters[i]), on_message, nullptr, nullptr, QOS1};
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
    c->is_connected = 1;
    c->network_stack.handle = 1;
    reset_repeat_packet_id_buffer(c);
    // Pending SUBSCRIBEs and QoS 1 PUBLISHes for the acks in the stream to find.
    const uint16_t ids[] = {1, 2, 0x0102};
    for (uint16_t id : ids) {
        c->next_packet_id = static_cast<uint16_t>(id - 1);
        SubTopicHandle h{mqtt_copy_text("s/t"), on_message, nullptr, nullptr, QOS0};
        mqtt_send_filter_request(c, SUBSCRIBE, &h);
        c->next_packet_id = static_cast<uint16_t>(id + 2);
        char payload[] = "p";
        PublishParams msg{};
        msg.qos = QOS1;
        msg.payload = payload;
        msg.payload_len = 1;
        nubra_iot_mqtt_publish(c, "up", &msg);
    }
    while (g_stream.pos < g_stream.size) {
        Timer t;
        countdown_ms(&t, 10);
        uint8_t type = 0;
        size_t before = g_stream.pos;
        int rc = cycle_for_read(c, &t, &type, QOS0);
        if (mqtt_is_connection_lost(rc) || g_stream.pos == before) break;
    }
    nubra_iot_mqtt_pub_info_proc(c);
    // Drop what the stream installed or left waiting, so runs stay independent.
    for (int i = 4; i < MAX_MESSAGE_HANDLERS; i++) {
        HAL_Free(const_cast<char *>(c->sub_handles[i].topic_filter));
        c->sub_handles[i] = SubTopicHandle{};
    }
    while (ListNode *n = list_lpop(c->list_sub_wait_ack)) {
        auto *info = static_cast<NubraIotSubInfo *>(n->val);
        HAL_Free(const_cast<char *>(info->handler.topic_filter));  // none once handed over
        HAL_Free(info);
        HAL_Free(n);
    }
    while (ListNode *n = list_lpop(c->list_pub_wait_ack)) {
        HAL_Free(n->val);
        HAL_Free(n);
    }
    return 0;
}
