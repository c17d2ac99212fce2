// The yield loop: read and dispatch, acknowledgement time-outs, keep-alive,
// and reconnection with a jittered, doubling back-off that is capped and never gives up.
#include <stdlib.h>

#include <chrono>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"
#include "utils_backoff.h"
#include "utils_timer.h"
#include "utils_wait_check.h"

namespace {

constexpr int kPingSendTries = 4;

// A loss: the session ends without marking it the application's wish, so the
// loop reconnects (unless the application disconnected meanwhile).
int handle_disconnect(Nubra_IoT_Client *c) {
    if (!get_client_conn_state(c)) return NUBRA_ERR_MQTT_NO_CONN;
    // After a cut packet no orderly DISCONNECT: the broker would read it as the rest of that packet.
    if (c->write_out_of_step || mqtt_end_session(c, false) != NUBRA_RET_SUCCESS) mqtt_close_network(c);
    Log_e("disconnect MQTT for some reasons..");
    mqtt_raise_event(c, MQTT_EVENT_DISCONNECT, nullptr);
    return NUBRA_ERR_MQTT_NO_CONN;
}

int keep_alive(Nubra_IoT_Client *c) {
    if (c->options.keep_alive_interval == 0) return NUBRA_RET_SUCCESS;
    uint8_t outstanding;
    {
        HalMutexGuard lock(c->lock_generic);
        if (!expired(&c->ping_timer)) return NUBRA_RET_SUCCESS;
        outstanding = c->is_ping_outstanding;
    }
    if (outstanding >= MAX_PING_OUTSTANDING) {
        Log_e("Fail to recv MQTT msg. Something wrong with the connection.");
        return handle_disconnect(c);
    }
    int rc = NUBRA_ERR_FAILURE;
    for (int i = 0; i < kPingSendTries && rc != NUBRA_RET_SUCCESS; i++) {
        Timer timer;
        InitTimer(&timer);
        countdown_ms(&timer, c->command_timeout_ms);
        HalMutexGuard lock(c->lock_write_buf);
        uint32_t len = 0;
        rc = serialize_packet_with_zero_payload(c->write_buf, c->write_buf_size, PINGREQ, &len);
        if (rc == NUBRA_RET_SUCCESS) rc = send_mqtt_packet(c, len, &timer);
    }
    if (rc != NUBRA_RET_SUCCESS) {
        Log_e("Fail to send PING request. Something wrong with the connection..");
        return handle_disconnect(c);
    }
    unsigned count;
    {
        HalMutexGuard lock(c->lock_generic);
        count = ++c->is_ping_outstanding;
        unsigned interval = c->options.mqtt_send_ping_interval ? c->options.mqtt_send_ping_interval
                                                               : c->options.keep_alive_interval;
        // Re-pings come quicker than the interval, so a dead peer is found in time.
        unsigned next = interval > 21 ? 10 : interval / 2;
        countdown(&c->ping_timer, next ? next : 1);
    }
    Log_d("PING request %u has been sent...", count);
    return NUBRA_RET_SUCCESS;
}

}  // namespace

void nubra_iot_mqtt_pub_info_proc(Nubra_IoT_Client *c) {
    POINTER_SANITY_CHECK_RTN(c);
    uint16_t timed_out[MAX_REPUB_NUM];
    int n;
    {
        HalMutexGuard lock(c->lock_list_pub);
        n = mqtt_wait_sweep_pub(c->list_pub_wait_ack, get_client_conn_state(c), timed_out, MAX_REPUB_NUM);
        if (n < 0) return;
    }
    // Raised with no lock held: the handler may publish again.
    for (int i = 0; i < n; i++)
        mqtt_raise_event(c, MQTT_EVENT_PUBLISH_TIMEOUT,
                         reinterpret_cast<void *>(static_cast<uintptr_t>(timed_out[i])));
}

void nubra_iot_mqtt_sub_info_proc(Nubra_IoT_Client *c) {
    POINTER_SANITY_CHECK_RTN(c);
    MqttSubTimeout timed_out[MAX_SUB_WAIT_ACK];
    int n;
    {
        HalMutexGuard lock(c->lock_list_sub);
        n = mqtt_wait_sweep_sub(c->list_sub_wait_ack, get_client_conn_state(c), timed_out, MAX_SUB_WAIT_ACK);
        if (n < 0) return;
    }
    MQTTEventHandler client_handler;
    {
        HalMutexGuard lock(c->lock_generic);
        client_handler = c->event_handle;
    }
    // Without a client event handler a timed-out request is dropped silently.
    if (!client_handler.h_fp) return;
    for (int i = 0; i < n; i++) {
        void *id = reinterpret_cast<void *>(static_cast<uintptr_t>(timed_out[i].id));
        if (timed_out[i].type == SUBSCRIBE) {
            if (timed_out[i].handler)
                timed_out[i].handler(c, MQTT_EVENT_SUBCRIBE_TIMEOUT, timed_out[i].user_data);
            mqtt_raise_event(c, MQTT_EVENT_SUBCRIBE_TIMEOUT, id);
        } else {
            mqtt_raise_event(c, MQTT_EVENT_UNSUBCRIBE_TIMEOUT, id);
        }
    }
}

namespace {

// Whether a packet can be read at once (TLS: also what the session already holds).
bool readable_now(Nubra_IoT_Client *c) {
    HalMutexGuard read_lock(c->lock_read);
    return c->network_stack.handle && nubra_network_wait_readable(&c->network_stack, 0) == 1;
}

enum class SliceEnd {
    kTimer,      // runs out its time
    kIdle,       // ends once nothing is left to read
    kAnyPacket,  // ends after the first packet read and dispatched
};

// A slice of reading and dispatching, time-outs and keep-alive. kIdle ends a
// connected slice as soon as nothing is left to read: the yield thread then
// waits for the socket in its pause, which also ends at the next time-out or
// keep-alive, so an idle session has no slice to run out. kAnyPacket lets a
// waiter look at its outcome after each packet.
int yield_slice(Nubra_IoT_Client *c, uint32_t timeout_ms, SliceEnd end) {
    const bool until_idle = end == SliceEnd::kIdle;
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    NUMERIC_SANITY_CHECK(timeout_ms, NUBRA_ERR_INVAL);
    if (!get_client_conn_state(c) && c->was_manually_disconnected)
        return NUBRA_RET_MQTT_MANUALLY_DISCONNECTED;
    if (!get_client_conn_state(c) && !c->options.auto_connect_enable) return NUBRA_ERR_MQTT_NO_CONN;

    Timer timer;
    InitTimer(&timer);
    countdown_ms(&timer, timeout_ms);
    int rc = NUBRA_RET_SUCCESS;
    while (!expired(&timer)) {
        if (get_client_conn_state(c)) {
            uint8_t type = 0;
            bool idle = false;
            if (c->write_out_of_step) {
                Log_e("network write failed part way. MQTT Disconnect.");
                rc = handle_disconnect(c);
            } else if (until_idle && !readable_now(c)) {
                idle = true;
                rc = NUBRA_RET_SUCCESS;
            } else {
                rc = cycle_for_read(c, &timer, &type, QOS0);
                // A message too large for the read buffer was skipped whole: the stream is in
                // step, so the slice reads on.
                if (rc == NUBRA_ERR_BUF_TOO_SHORT) rc = NUBRA_RET_SUCCESS;
            }
            if (rc == NUBRA_RET_SUCCESS) {
                nubra_iot_mqtt_pub_info_proc(c);
                nubra_iot_mqtt_sub_info_proc(c);
                rc = keep_alive(c);
                if (idle && rc == NUBRA_RET_SUCCESS) return rc;
                if (end == SliceEnd::kAnyPacket && type != 0 && rc == NUBRA_RET_SUCCESS) return rc;
            } else if (mqtt_is_connection_lost(rc)) {
                Log_e("network read failed, rc: %d. MQTT Disconnect.", rc);
                rc = handle_disconnect(c);
            } else if (rc != NUBRA_ERR_MQTT_NO_CONN) {
                return rc;
            }
            if (rc == NUBRA_ERR_MQTT_NO_CONN) {
                c->counter_network_disconnected++;
                if (!c->options.auto_connect_enable) return NUBRA_ERR_MQTT_NO_CONN;
                NubraBackoff b;
                countdown_ms(&c->reconnect_delay_timer, nubra_backoff_first(&b));
                c->current_reconnect_wait_interval = b.nominal_ms;
                c->reconnect_overdue_raised = false;
                rc = NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT;
            }
            continue;
        }
        // Disconnected by the application while this slice ran: no reconnect.
        if (c->was_manually_disconnected) return NUBRA_RET_MQTT_MANUALLY_DISCONNECTED;
        // The yield thread is asked to stop: no new attempt, which could take the whole connect
        // time-out of a broker that does not answer.
        if (c->thread_params.thread_func && !c->yield_thread_running) return rc;
        // A long outage is told apart (-106), yet the attempts go on as long as the client lives.
        const int waiting = c->current_reconnect_wait_interval > NUBRA_BACKOFF_LONG_MS
                                ? NUBRA_ERR_MQTT_RECONNECT_TIMEOUT
                                : NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT;
        if (!expired(&c->reconnect_delay_timer)) {
            HAL_SleepMs(10);
            rc = waiting;
            continue;
        }
        rc = NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT;
        if (c->network_stack.is_connected && c->network_stack.is_connected(&c->network_stack))
            rc = nubra_iot_mqtt_attempt_reconnect(c);
        if (rc == NUBRA_RET_MQTT_RECONNECTED) {
            c->reconnect_overdue_raised = false;
            Log_e("attempt to reconnect success.");
            mqtt_raise_event(c, MQTT_EVENT_RECONNECT, nullptr);
            continue;
        }
        NubraBackoff b{c->current_reconnect_wait_interval};
        const uint32_t delay = nubra_backoff_next(&b);
        c->current_reconnect_wait_interval = b.nominal_ms;
        Log_e("attempt to reconnect failed, errCode: %d", rc);
        Log_d("next reconnect attempt in %u ms", static_cast<unsigned>(delay));
        countdown_ms(&c->reconnect_delay_timer, delay);
        rc = NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT;
        if (nubra_backoff_long(&b)) {
            rc = NUBRA_ERR_MQTT_RECONNECT_TIMEOUT;
            if (!c->reconnect_overdue_raised) {
                c->reconnect_overdue_raised = true;
                Log_e("mqtt reconnect back-off past %u ms: a long outage, trying on", NUBRA_BACKOFF_LONG_MS);
                mqtt_raise_event(c, MQTT_EVENT_RECONNECT_OVERDUE, nullptr);
            }
        }
        HAL_SleepMs(10);
    }
    return rc;
}

}  // namespace

int nubra_iot_mqtt_yield(Nubra_IoT_Client *c, uint32_t timeout_ms) {
    return yield_slice(c, timeout_ms, SliceEnd::kTimer);
}

int nubra_iot_mqtt_yield_until_idle(Nubra_IoT_Client *c, uint32_t timeout_ms) {
    return yield_slice(c, timeout_ms, SliceEnd::kIdle);
}

int nubra_iot_mqtt_wait(Nubra_IoT_Client *c, uint32_t timeout_ms, bool (*done)(void *), void *arg) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(done, NUBRA_ERR_INVAL);
    nubra_wait_check("an MQTT wait", timeout_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        uint64_t seen;
        {
            // Read before the outcome is looked at: a step made after the look changes it.
            std::lock_guard<std::mutex> lock(c->progress_lock);
            seen = c->progress_seq;
        }
        if (done(arg)) return NUBRA_RET_SUCCESS;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return NUBRA_ERR_MQTT_REQUEST_TIMEOUT;
        if (c->yield_thread_running) {
            std::unique_lock<std::mutex> lock(c->progress_lock);
            c->progress_cv.wait_until(lock, deadline,
                                      [&] { return c->progress_seq != seen || !c->yield_thread_running; });
            continue;
        }
        // A thread that was started and is no longer running reads nothing more; this one must
        // not read in its place while it may still be on its way out.
        if (c->thread_params.thread_func) return NUBRA_ERR_FAILURE;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        const int rc = yield_slice(c, static_cast<uint32_t>(left > 0 ? left : 1), SliceEnd::kAnyPacket);
        if (rc < 0) return rc;
    }
}
