// Shared machinery of the MQTT client: packet ids, sending, connection state,
// events, text copies and the SUBSCRIBE/UNSUBSCRIBE request.
#include <stdlib.h>
#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"
#include "utils_timer.h"

// Holds the building blocks through which the client sends packets and reports events. A sender
// takes lock_write_buf, builds its packet in write_buf and passes the length to send_mqtt_packet;
// a write that stops part-way marks the stream out of step and wakes the yield thread. Where locks
// nest, the order is lock_read, lock_write_buf, lock_generic, then a list lock. The event handler
// runs with lock_generic released, so it can call back into the client.
char *mqtt_copy_text(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(n)));
    if (p) memcpy(p, s, n);
    return p;
}

// A wildcard counts only after a slash: a/# and a/+/b give true, plain a/b gives false.
bool mqtt_is_wildcard_filter(const char *filter) {
    return strstr(filter, "/#") || strstr(filter, "/+");
}

bool mqtt_is_connection_lost(int rc) {
    return rc == NUBRA_ERR_SSL_READ || rc == NUBRA_ERR_SSL_READ_TIMEOUT ||
           rc == NUBRA_ERR_TCP_PEER_SHUTDOWN || rc == NUBRA_ERR_TCP_READ_FAIL ||
           rc == NUBRA_ERR_MQTT_PACKET_READ;
}

uint16_t get_next_packet_id(Nubra_IoT_Client *c) {
    HalMutexGuard lock(c->lock_generic);
    // 65535 is followed by 1, not 0: MQTT forbids packet id 0, and the repeat buffer uses 0 for an
    // empty slot.
    c->next_packet_id = c->next_packet_id == 65535 ? 1 : static_cast<uint16_t>(c->next_packet_id + 1);
    return c->next_packet_id;
}

// conn_id needs room for six characters, five letters or digits and the terminating zero.
void get_next_conn_id(char *conn_id) {
    srand(HAL_GetTimeMs());
    for (int i = 0; i < 5; i++) {
        switch (rand() % 3) {
            case 0:
                conn_id[i] = static_cast<char>('a' + rand() % 26);
                break;
            case 1:
                conn_id[i] = static_cast<char>('A' + rand() % 26);
                break;
            default:
                conn_id[i] = static_cast<char>('0' + rand() % 10);
                break;
        }
    }
    conn_id[5] = '\0';
}

// The caller holds lock_write_buf, since write_buf is shared. The network may take a packet in
// pieces: if it accepts 60 of 100 bytes, the loop offers the other 40 from write_buf + 60, until
// the timer ends.
int send_mqtt_packet(Nubra_IoT_Client *c, size_t length, Timer *timer) {
    if (length >= c->write_buf_size) return NUBRA_ERR_BUF_TOO_SHORT;
    size_t sent = 0;
    while (sent < length && !expired(timer)) {
        size_t written = 0;
        int rc = c->network_stack.write(&c->network_stack, c->write_buf + sent, length - sent, left_ms(timer),
                                        &written);
        sent += written;
        if (rc != NUBRA_RET_SUCCESS) {
            // Even with nothing counted, a TLS layer may hold half a record.
            c->write_out_of_step = true;
            mqtt_wake_yield(c);  // the yield thread ends the connection
            return rc;
        }
    }
    if (sent == length) return NUBRA_RET_SUCCESS;
    // With nothing sent, the stream still stands between two packets. After 60 of 100 bytes, the
    // broker would read the next packet as the missing 40.
    if (sent > 0) {
        c->write_out_of_step = true;
        mqtt_wake_yield(c);
    }
    return NUBRA_ERR_FAILURE;
}

void set_client_conn_state(Nubra_IoT_Client *c, uint8_t connected) {
    HalMutexGuard lock(c->lock_generic);
    c->is_connected = connected;
}

uint8_t get_client_conn_state(Nubra_IoT_Client *c) {
    return c->is_connected.load();
}

// The caller holds lock_generic. A ping interval of 0 falls back to the keep-alive interval.
void mqtt_restart_ping_timer_locked(Nubra_IoT_Client *c) {
    uint16_t interval = c->options.mqtt_send_ping_interval ? c->options.mqtt_send_ping_interval
                                                           : c->options.keep_alive_interval;
    countdown(&c->ping_timer, interval);
}

void mqtt_raise_event(Nubra_IoT_Client *c, MQTTEventType type, void *msg) {
    MQTTEventHandler h;
    {
        HalMutexGuard lock(c->lock_generic);
        // Copied so that the handler runs unlocked; a handler that publishes at QoS 1 needs
        // lock_generic again for its packet id.
        h = c->event_handle;
    }
    if (h.h_fp) {
        MQTTEventMsg event{type, msg};
        h.h_fp(c, h.context, &event);
    }
    mqtt_note_progress(c);
}

void mqtt_note_progress(Nubra_IoT_Client *c) {
    std::lock_guard<std::mutex> lock(c->progress_lock);
    c->progress_seq++;
    c->progress_cv.notify_all();
}

void mqtt_wake_yield(Nubra_IoT_Client *c) {
    HAL_WakeSignal(c->yield_wake);
}

void mqtt_wake_yield_if_idle(Nubra_IoT_Client *c) {
    if (c->yield_pausing_idle.load()) HAL_WakeSignal(c->yield_wake);
}

void mqtt_close_network(Nubra_IoT_Client *c) {
    // The pause holds lock_read while it waits for the socket.
    mqtt_wake_yield(c);
    // With both locks held, no packet is half read or half written when the handle goes. A caller
    // already holding lock_write_buf would reverse the order and could deadlock.
    HalMutexGuard read_lock(c->lock_read);
    HalMutexGuard write_lock(c->lock_write_buf);
    if (c->network_stack.handle != 0 && c->network_stack.disconnect)
        c->network_stack.disconnect(&c->network_stack);
    c->network_stack.handle = 0;
    c->write_out_of_step = false;
    set_client_conn_state(c, 0);
}

// Takes over handle->topic_filter on every path: after success the wait entry owns it, otherwise
// it is freed. Returns the packet id or an error code.
int mqtt_send_filter_request(Nubra_IoT_Client *c, MessageTypes type, const SubTopicHandle *handle) {
    char *filter = const_cast<char *>(handle->topic_filter);
    Timer timer;
    InitTimer(&timer);
    countdown_ms(&timer, c->command_timeout_ms);
    int rc;
    {
        HalMutexGuard lock(c->lock_write_buf);
        if (!get_client_conn_state(c)) {
            HAL_Free(filter);
            return NUBRA_ERR_MQTT_NO_CONN;
        }
        const uint16_t id = get_next_packet_id(c);
        uint32_t len = 0;
        if (type == SUBSCRIBE) {
            Log_d("topicName=%s|packet_id=%d", filter, id);
            rc = serialize_subscribe_packet(c->write_buf, c->write_buf_size, id, filter, handle->qos, &len);
        } else {
            rc = serialize_unsubscribe_packet(c->write_buf, c->write_buf_size, id, filter, &len);
        }
        ListNode *node = nullptr;
        if (rc == NUBRA_RET_SUCCESS) {
            // Queued before sending, because another thread can read the acknowledgement as soon
            // as the bytes are out.
            HalMutexGuard list_lock(c->lock_list_sub);
            rc = mqtt_wait_push_sub(c->list_sub_wait_ack, c->write_buf, len, id, type, handle,
                                    c->command_timeout_ms, &node);
            if (rc != NUBRA_RET_SUCCESS) {
                if (type == SUBSCRIBE)
                    Log_e("push publish into to pubInfolist failed!");
                else
                    Log_e("push publish into to pubInfolist failed: %d", rc);
            }
        }
        if (rc == NUBRA_RET_SUCCESS) {
            mqtt_wake_yield_if_idle(c);  // its time-out is the yield thread's to watch
            rc = send_mqtt_packet(c, len, &timer);
            if (rc == NUBRA_RET_SUCCESS) return id;  // the filter copy now belongs to the wait entry
            HalMutexGuard list_lock(c->lock_list_sub);
            // The entry may have timed out meanwhile, and its filter copy with it.
            if (!mqtt_wait_remove(c->list_sub_wait_ack, node)) return rc;
        }
    }
    // The filter is still owned here: building or queueing failed, or the entry was just taken
    // back.
    HAL_Free(filter);
    return rc;
}

void reset_repeat_packet_id_buffer(Nubra_IoT_Client *c) {
    memset(c->repeat_packet_id_buf, 0, sizeof(c->repeat_packet_id_buf));
    c->current_packet_id_cnt = 0;
}
