// Construction and tear-down of the MQTT client, the yield thread, and the
// public wrappers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <new>

#include "device_cloud_settings.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"
#include "utils_backoff.h"
#include "utils_base64.h"
#include "utils_timer.h"
#include "utils_wait_check.h"

namespace {

constexpr uint32_t kMinTlsTimeout = 5000;
// Any interval above this becomes kMaxKeepAlive; up to it, the division by 1000 gives at most 689,
// so 690000 ms is the first value that yields 690 s.
constexpr uint32_t kMaxKeepAliveMs = 689999;
constexpr uint16_t kMaxKeepAlive = 690;
// With the 100 ms sleep of each poll, IOT_MQTT_StopLoop waits at most 180 * 100 ms = 18 s for the
// thread.
constexpr int kStopLoopPolls = 180;
// An idle session without keep-alive still looks around this often.
constexpr uint32_t kLongestPauseMs = 600000;

// Frees what nubra_iot_mqtt_init created, but not the record or its client_id, which free_client
// handles. Init's failure paths also come here, so some of the buffers, locks and lists may not
// have been created yet. No other thread may be using the client by now, since the locks
// themselves go away.
void release_resources(Nubra_IoT_Client *c) {
    mqtt_wait_list_free_sub(c->list_sub_wait_ack);
    c->list_sub_wait_ack = nullptr;
    mqtt_wait_list_free_pub(c->list_pub_wait_ack);
    c->list_pub_wait_ack = nullptr;
    for (void **lock :
         {&c->lock_generic, &c->lock_write_buf, &c->lock_list_pub, &c->lock_list_sub, &c->lock_read}) {
        // A lock is still null here when init failed before creating it.
        if (*lock) HAL_MutexDestroy(*lock);
        *lock = nullptr;
    }
    HAL_WakeDestroy(c->yield_wake);
    c->yield_wake = 0;
    HAL_Free(c->read_buf);
    HAL_Free(c->write_buf);
    c->read_buf = c->write_buf = nullptr;
    // Overwrites the decoded pre-shared key before the record's memory is given back.
    // ssl_connect_params.psk points at this array, so no connection can be made with it
    // afterwards.
    memset(c->psk_decode, 0, sizeof(c->psk_decode));
}

// Counterpart of the placement new in IOT_MQTT_Construct: the storage came from HAL_Malloc, so the
// destructor, needed by the mutex and condition variable members, is run by hand before HAL_Free.
// client_id is still null if the connect options were never filled in. The buffers and locks are
// not touched, so release_resources must have run first if they exist.
void free_client(Nubra_IoT_Client *c) {
    HAL_Free(c->options.client_id);
    c->~Nubra_IoT_Client();
    HAL_Free(c);
}

// How long the pause may last: the usual pause while a request awaits its
// acknowledgement (its time-out is watched by the slices), else until the
// keep-alive is due. An idle session thus sleeps until it has something to do.
// `idle` tells which: only an idle pause needs a new request to end it.
uint32_t pause_length(Nubra_IoT_Client *c, uint32_t ms, bool *idle) {
    *idle = false;
    // A zero length skips the wait altogether: a stop is then seen at once by the thread's loop
    // test, and a connection left inside a packet is dropped by the next slice.
    if (!c->yield_thread_running || c->write_out_of_step) return 0;
    {
        // Each list is looked at under its own lock, which is released before the next one is
        // taken, so no two of these locks are held together.
        HalMutexGuard lock(c->lock_list_pub);
        if (c->list_pub_wait_ack->len > 0) return ms;
    }
    {
        HalMutexGuard lock(c->lock_list_sub);
        if (c->list_sub_wait_ack->len > 0) return ms;
    }
    *idle = true;
    if (c->options.keep_alive_interval == 0) return kLongestPauseMs;
    HalMutexGuard lock(c->lock_generic);
    // The smaller of the two counts: a ping due in 240000 ms gives 240000, while one due in 690000
    // ms is cut to 600000.
    return std::min(left_ms(&c->ping_timer), kLongestPauseMs);
}

// The pause between two yields of the thread, over as soon as a packet can be
// read (the network also sees what TLS already holds) or something else gives
// the thread work (mqtt_wake_yield), so nothing waits out the pause. It never
// spins: with nothing to do the thread sleeps here, not in a slice.
void pause_between_yields(Nubra_IoT_Client *c, uint32_t ms) {
    // Set before the lists are looked at: whoever adds an entry after that sees
    // it and wakes us. A pause that already watches a request keeps to its
    // usual length, so new requests leave it alone: a busy publisher would
    // otherwise wake the thread for nothing about once per publish.
    c->yield_pausing_idle = true;
    bool idle = false;
    const uint32_t wait_ms = pause_length(c, ms, &idle);
    if (!idle) c->yield_pausing_idle = false;
    // Stays positive when no wait takes place, so a zero pause does not fall into the sleep at the
    // end.
    int rc = 1;
    if (wait_ms > 0) {
        // Held so that no other thread closes the connection under the wait; a closer wakes it first.
        HalMutexGuard read_lock(c->lock_read);
        // The handle is tested under lock_read because a closer takes the same lock; tested
        // earlier, it could be gone by the time the wait starts.
        rc = c->network_stack.handle
                 ? nubra_network_wait_readable_or_wake(&c->network_stack, c->yield_wake, wait_ms)
                 : NUBRA_ERR_INVAL;
    }
    c->yield_pausing_idle = false;
    // A failed wait returns at once, so without this fixed sleep the thread would loop at full
    // speed on a closed or broken connection.
    if (rc < 0) HAL_SleepMs(ms);
}

// Body of the thread started by IOT_MQTT_StartLoop: it alternates slices of at most 200 ms with a
// pause chosen by the slice's result. It ends when the yield reports the application's disconnect
// or when IOT_MQTT_StopLoop clears yield_thread_running. Both ways out store the exit code, wake
// the waiters and set yield_thread_exit, in that order.
void mqtt_yield_thread(void *arg) {
    auto *c = static_cast<Nubra_IoT_Client *>(arg);
    Log_d("start mqtt_yield_thread...");
    int rc = NUBRA_RET_SUCCESS;
    while (c->yield_thread_running) {
        rc = nubra_iot_mqtt_yield_until_idle(c, 200);
        // Only the application's disconnect ends the thread: a lost broker is tried again for as
        // long as the client lives.
        if (rc == NUBRA_RET_MQTT_MANUALLY_DISCONNECTED) {
            Log_e("MQTT Yield thread exit with error: %d", rc);
            c->yield_thread_exit_code = rc;
            c->yield_thread_running = false;
            mqtt_note_progress(c);
            c->yield_thread_exit = true;  // last touch of the client: the owner may free it now
            return;
        }
        // While a reconnect is pending there is no connection to wait on, so the thread sleeps a
        // fixed time instead of pausing on the network.
        if (rc == NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT || rc == NUBRA_ERR_MQTT_RECONNECT_TIMEOUT) {
            HAL_SleepMs(500);
        } else if (rc == NUBRA_RET_SUCCESS || rc == NUBRA_RET_MQTT_RECONNECTED) {
            pause_between_yields(c, 200);
        } else {
            Log_e("MQTT Yield thread error: %d", rc);
            HAL_SleepMs(200);
        }
    }
    // Reached after a stop request, so the code is the result of the last slice, or success if the
    // stop came before the first one. It is stored before the exit flag, so whoever sees the flag
    // set also reads the final code.
    c->yield_thread_exit_code = rc;
    mqtt_note_progress(c);
    c->yield_thread_exit = true;
}

}  // namespace

// Builds the broker host in one of two ways: a configured format, used only for the China region,
// or the product id, a dot and the region's domain. With product id "ABC", the format "mq-%s-x"
// gives "mq-ABC-x".
int nubra_iot_mqtt_make_host(char *out, size_t out_len, const char *region, const char *product_id,
                             const char *host_fmt) {
    const char *pid = product_id ? product_id : "null";
    int n;
    if (iot_region_is_china(region) && host_fmt && host_fmt[0]) {
        // The format comes with the device's configuration: only the one
        // product-id placeholder is replaced, literally; it is never a printf format.
        const char *ph = strstr(host_fmt, "%s");
        // Exactly one percent sign may occur, the one that starts the placeholder. "a%d%s" fails
        // the second test because an earlier percent sign exists, and "%s%s" fails the third.
        if (!ph || strchr(host_fmt, '%') != ph || strchr(ph + 2, '%')) {
            Log_e("invalid mqtt host format, one %%s expected: %s", host_fmt);
            return NUBRA_ERR_FAILURE;
        }
        // The precision limits the first part to the bytes before the placeholder: for "mq-%s-x"
        // that is 3, so "mq-", the product id and "-x" are joined.
        n = snprintf(out, out_len, "%.*s%s%s", static_cast<int>(ph - host_fmt), host_fmt, pid, ph + 2);
    } else {
        const char *domain = iot_get_mqtt_domain(region);
        n = snprintf(out, out_len, "%s.%s", pid, domain ? domain : "null");
    }
    // snprintf returns the length the full text needs, without the terminator. For the 64-byte
    // host_addr a result of 64 therefore means a cut name, and 63 characters is the longest host
    // accepted.
    if (n < 0 || static_cast<size_t>(n) >= out_len) {
        Log_e("mqtt host too long: %d", n);
        return NUBRA_ERR_FAILURE;
    }
    return NUBRA_RET_SUCCESS;
}

// Translates the caller's millisecond settings into the fields of a CONNECT. On success
// o->client_id is a new heap text that the caller of this function must free; on failure nothing
// stays allocated.
int mqtt_fill_connect_options(MQTTConnectParams *o, const MQTTInitParams *p) {
    // struct_id has exactly four bytes, so no terminator is stored and the field must not be read
    // as a C string.
    memcpy(o->struct_id, "MQTC", 4);
    o->struct_version = 0;
    o->mqtt_version = 4;
    const size_t id_len = strlen(p->product_id) + strlen(p->device_name);
    // The id is the product id directly followed by the device name: "ABC" and "dev1" make 7
    // characters in 8 bytes. The length is tested first, so an id that is too long allocates
    // nothing.
    if (id_len > MAX_SIZE_OF_CLIENT_ID || !(o->client_id = static_cast<char *>(HAL_Malloc(id_len + 1))))
        return NUBRA_ERR_FAILURE;
    snprintf(o->client_id, id_len + 1, "%s%s", p->product_id, p->device_name);
    // Whole seconds, rounded down: 240500 ms becomes 240, and 700000 ms becomes 690. Anything
    // below 1000 ms becomes 0, which pause_length treats as no keep-alive. The cap also keeps the
    // cast within 16 bits.
    o->keep_alive_interval = p->keep_alive_interval_ms > kMaxKeepAliveMs
                                 ? kMaxKeepAlive
                                 : static_cast<uint16_t>(p->keep_alive_interval_ms / 1000);
    o->mqtt_send_ping_interval = 0;
    if (p->mqtt_send_ping_interval_ms) {
        uint32_t ping = p->mqtt_send_ping_interval_ms / 1000;
        // Never longer than the keep-alive, so keep_alive_interval must be set before this: 300 s
        // asked with a keep-alive of 240 s gives 240. A request below 1000 ms ends up as 0, which
        // means the keep-alive is used.
        o->mqtt_send_ping_interval =
            static_cast<uint16_t>(ping < o->keep_alive_interval ? ping : o->keep_alive_interval);
        Log_d("set mqtt send ping interval to %d", o->mqtt_send_ping_interval);
    }
    o->clean_session = p->clean_session;
    o->auto_connect_enable = p->auto_connect_enable;
    o->username = nullptr;
    o->password = nullptr;
    return NUBRA_RET_SUCCESS;
}

// Prepares a freshly constructed record up to the point where it can connect; it opens no
// connection itself. When a step fails it releases what it created, so the caller then only has to
// free the record, without calling nubra_iot_mqtt_fini.
int nubra_iot_mqtt_init(Nubra_IoT_Client *c, MQTTInitParams *params) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(params, NUBRA_ERR_INVAL);
    if (nubra_iot_mqtt_make_host(c->host_addr, sizeof(c->host_addr), params->region, params->product_id,
                                 params->host_fmt) != NUBRA_RET_SUCCESS)
        return NUBRA_ERR_FAILURE;

    for (SubTopicHandle &h : c->sub_handles) h = SubTopicHandle{};
    // The limits are written back into the caller's parameters as well: 100 ms becomes 500, and
    // 60000 ms becomes 20000.
    if (params->command_timeout < MIN_COMMAND_TIMEOUT) params->command_timeout = MIN_COMMAND_TIMEOUT;
    if (params->command_timeout > MAX_COMMAND_TIMEOUT) params->command_timeout = MAX_COMMAND_TIMEOUT;
    c->command_timeout_ms = params->command_timeout;

    srand(HAL_GetTimeMs());
    c->next_packet_id = static_cast<uint16_t>(rand() % 65536 + 1);

    c->write_buf_size = params->write_buf_max_size;
    c->read_buf_size = params->recv_buf_max_size;
    c->is_ping_outstanding = 0;
    c->was_manually_disconnected = 0;
    c->counter_network_disconnected = 0;
    c->event_handle = params->event_handle;

    c->lock_generic = HAL_MutexCreate();
    // Nothing else has been created at this point, so there is nothing to release.
    if (!c->lock_generic) return NUBRA_ERR_FAILURE;
    c->is_connected = 0;

    // Stays null as long as every step succeeds. The chain below stops at the first failing step,
    // so later resources are not created, and all failures share one release path. The two buffer
    // branches log their own message because it includes the size.
    const char *fail = nullptr;
    if (!(c->read_buf = static_cast<unsigned char *>(HAL_Malloc(static_cast<uint32_t>(c->read_buf_size))))) {
        Log_e("malloc mqtt recv buf failed, size[%u]", static_cast<unsigned>(c->read_buf_size));
        fail = "";
    } else if (!(c->write_buf =
                     static_cast<unsigned char *>(HAL_Malloc(static_cast<uint32_t>(c->write_buf_size))))) {
        Log_e("malloc mqtt write buf failed, size[%u]", static_cast<unsigned>(c->write_buf_size));
        fail = "";
    } else if (!(c->lock_write_buf = HAL_MutexCreate())) {
        fail = "create write buf lock failed.";
    } else if (!(c->lock_list_sub = HAL_MutexCreate())) {
        fail = "create sub list lock failed.";
    } else if (!(c->lock_list_pub = HAL_MutexCreate())) {
        fail = "create pub list lock failed.";
    } else if (!(c->lock_read = HAL_MutexCreate())) {
        fail = "create read lock failed.";
    } else if (!(c->yield_wake = HAL_WakeCreate())) {
        fail = "create yield wake-up failed.";
    } else if (!(c->list_pub_wait_ack = mqtt_wait_list_new())) {
        fail = "create pub wait list failed.";
    } else if (!(c->list_sub_wait_ack = mqtt_wait_list_new())) {
        fail = "create sub wait list failed.";
    } else if (!params->device_secret || !params->device_secret[0]) {
        fail = "psk is empty!";
    } else {
        size_t psk_len = 0;
        SSLConnectParams *ssl = &c->network_stack.ssl_connect_params;
        // The decoded key must fit the 48 bytes of psk_decode, and a secret that decodes to no
        // bytes is refused too.
        if (nubra_iot_utils_base64decode(c->psk_decode, sizeof(c->psk_decode), &psk_len,
                                         reinterpret_cast<const unsigned char *>(params->device_secret),
                                         strlen(params->device_secret)) != 0 ||
            psk_len == 0) {
            fail = "decode device secret failed";
        } else {
            // Only a pointer to the record's own array is handed over, so the key must stay in
            // place as long as connections, including reconnects, are made.
            ssl->psk = c->psk_decode;
            ssl->psk_length = psk_len;
            // The identity sent with the key is the same product id and device name pair that
            // forms the client id, cut if it exceeds psk_id.
            snprintf(ssl->psk_id, sizeof(ssl->psk_id), "%s%s",
                     params->product_id ? params->product_id : "null",
                     params->device_name ? params->device_name : "null");
            ssl->ca_crt = nullptr;
            ssl->ca_crt_len = 0;
            // The larger of the two values: a command time-out of 500 ms still leaves 5000 ms for
            // TLS, while 20000 ms is taken as it is.
            ssl->timeout_ms = c->command_timeout_ms > kMinTlsTimeout ? c->command_timeout_ms : kMinTlsTimeout;
        }
    }
    if (fail) {
        if (fail[0]) Log_e("%s", fail);
        release_resources(c);
        return NUBRA_ERR_FAILURE;
    }

    c->network_stack.host = c->host_addr;
    c->network_stack.port = DC_SET_MQTT_PORT_TLS;
    int rc = nubra_iot_mqtt_network_init(&c->network_stack);
    if (rc != NUBRA_RET_SUCCESS) {
        release_resources(c);
        return NUBRA_ERR_FAILURE;
    }
    InitTimer(&c->ping_timer);
    InitTimer(&c->reconnect_delay_timer);
    return NUBRA_RET_SUCCESS;
}

// Undoes nubra_iot_mqtt_init but leaves the record itself, so free_client must follow. It does not
// close the network; that has to happen before.
int nubra_iot_mqtt_fini(Nubra_IoT_Client *c) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    release_resources(c);
    Log_i("release mqtt client resources");
    return NUBRA_RET_SUCCESS;
}

extern "C" {

// Allocates the record, initialises it, fills in the connect options and then blocks until a
// connection stands or every address has failed. It returns the handle the other IOT_MQTT
// functions take, or null with everything released. The yield thread is not started here; that
// takes IOT_MQTT_StartLoop.
void *IOT_MQTT_Construct(MQTTInitParams *pParams) {
    POINTER_SANITY_CHECK(pParams, nullptr);
    STRING_PTR_SANITY_CHECK(pParams->product_id, nullptr);
    STRING_PTR_SANITY_CHECK(pParams->device_name, nullptr);

    void *mem = HAL_Malloc(sizeof(Nubra_IoT_Client));
    if (!mem) {
        Log_e("malloc MQTTClient failed");
        return nullptr;
    }
    // The member initialisers set every pointer to null, which the failure paths rely on when they
    // release a half-built client.
    auto *c = new (mem) Nubra_IoT_Client();
    int rc = nubra_iot_mqtt_init(c, pParams);
    if (rc != NUBRA_RET_SUCCESS) {
        Log_e("mqtt init failed: %d", rc);
        // Init has already released its resources; the later failures, which come after a
        // successful init, need nubra_iot_mqtt_fini before this.
        free_client(c);
        return nullptr;
    }

    MQTTConnectParams *o = &c->options;
    if (mqtt_fill_connect_options(o, pParams) != NUBRA_RET_SUCCESS) {
        Log_e("malloc client_id failed");
        nubra_iot_mqtt_fini(c);
        free_client(c);
        return nullptr;
    }

    rc = nubra_iot_mqtt_connect(c, o);
    // The first attempt used the host name; each further round takes the next backup address and
    // waits up to 10 * 100 ms = 1 s before trying it. The walk ends when an attempt succeeds,
    // nubra_iot_mqtt_get_ip has no more addresses, or the owner stops it.
    for (uint32_t backup = 0; rc != NUBRA_RET_SUCCESS; backup++) {
        Log_w("domain name connect failed %d", rc);
        const char *ip = nubra_iot_mqtt_get_ip(backup);
        // The owner stopping ends the walk over the addresses, before each pause and attempt.
        for (int step = 0; ip && step < 10 && !nubra_connect_aborted(); step++) HAL_SleepMs(100);
        if (!ip || nubra_connect_aborted()) {
            Log_e("mqtt connect with id: %s failed: %d", o->conn_id, rc);
            nubra_iot_mqtt_fini(c);
            free_client(c);
            return nullptr;
        }
        // Replaces the pointer to host_addr without copying the text, so the returned address must
        // stay valid as long as network_stack uses it.
        c->network_stack.host = ip;
        rc = nubra_iot_mqtt_connect(c, o);
    }
    Log_i("mqtt connect with id: %s success", o->conn_id);
    return c;
}

// Takes the client apart in an order that matters: stop the thread, end the session, tell the
// subscription handlers, then release memory. A failure result alone does not tell whether the
// client is gone; *pClient does, as it is set to null only once the record is freed.
int IOT_MQTT_Destroy(void **pClient) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    if (!*pClient) {
        Log_e("Invalid argument, %s = %p", "*pClient", *pClient);
        return NUBRA_ERR_INVAL;
    }
    auto *c = static_cast<Nubra_IoT_Client *>(*pClient);
    // The yield thread must be gone before the record is.
    if (c->yield_thread_running || (c->thread_params.thread_func && !c->yield_thread_exit))
        IOT_MQTT_StopLoop(c);
    // IOT_MQTT_StopLoop may give up after its 18 s. The client is then left whole and *pClient
    // unchanged, so the call can be repeated later.
    if (c->thread_params.thread_func && !c->yield_thread_exit) {
        Log_e("mqtt yield thread still running, client not released");
        return NUBRA_ERR_FAILURE;
    }

    int rc = nubra_iot_mqtt_disconnect(c);
    // Tear-down goes on when the disconnect fails, but the connection must still be closed before
    // its buffers and locks go. The failed result is kept and returned at the end.
    if (rc != NUBRA_RET_SUCCESS) mqtt_close_network(c);

    // The slots are copied and emptied under the lock, and the handlers are called after it is
    // released, so they may call functions that take lock_generic. Emptying the slots leaves this
    // array as the only owner of the filter texts.
    SubTopicHandle held[MAX_MESSAGE_HANDLERS];
    {
        HalMutexGuard lock(c->lock_generic);
        for (int i = 0; i < MAX_MESSAGE_HANDLERS; i++) {
            held[i] = c->sub_handles[i];
            c->sub_handles[i] = SubTopicHandle{};
        }
    }
    for (const SubTopicHandle &h : held) {
        if (!h.topic_filter) continue;
        // The record still exists during this call, but it is freed soon after, so a handler must
        // not keep the client pointer.
        if (h.sub_event_handler) h.sub_event_handler(c, MQTT_EVENT_CLIENT_DESTROY, h.handler_user_data);
        HAL_Free(const_cast<char *>(h.topic_filter));
    }
    reset_repeat_packet_id_buffer(c);
    nubra_iot_mqtt_fini(c);
    free_client(c);
    *pClient = nullptr;
    Log_i("mqtt release!");
    return rc;
}

// Ends the session only: the record and *pClient stay, and IOT_MQTT_Destroy is still needed to
// free them.
int IOT_MQTT_Disconnect(void **pClient) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(*pClient, NUBRA_ERR_INVAL);
    return nubra_iot_mqtt_disconnect(static_cast<Nubra_IoT_Client *>(*pClient));
}

void IOT_MQTT_SetEventHandler(void *pClient, MQTTEventHandler handler) {
    POINTER_SANITY_CHECK_RTN(pClient);
    auto *c = static_cast<Nubra_IoT_Client *>(pClient);
    // mqtt_raise_event copies the handler under the same lock and calls it afterwards, so an event
    // already being raised may still reach the old handler.
    HalMutexGuard lock(c->lock_generic);
    c->event_handle = handler;
}

int IOT_MQTT_Yield(void *pClient, uint32_t timeout_ms) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    auto *c = static_cast<Nubra_IoT_Client *>(pClient);
    // With the yield thread reading, a yield only waits its time (none for 0: a caller that
    // waits on its own work).
    if (c->yield_thread_running) {
        if (timeout_ms) HAL_SleepMs(timeout_ms);
        return NUBRA_RET_SUCCESS;
    }
    // The flag stays set from the thread's end until the next IOT_MQTT_StartLoop. Sleeping before
    // the failure is returned keeps a caller that yields in a loop from spinning.
    if (c->yield_thread_exit) {
        if (timeout_ms) HAL_SleepMs(timeout_ms);
        return NUBRA_ERR_FAILURE;
    }
    nubra_wait_check("an MQTT yield", timeout_ms);
    return nubra_iot_mqtt_yield(c, timeout_ms);
}

int IOT_MQTT_Wait(void *pClient, uint32_t timeout_ms, bool (*done)(void *arg), void *arg) {
    return nubra_iot_mqtt_wait(static_cast<Nubra_IoT_Client *>(pClient), timeout_ms, done, arg);
}

int IOT_MQTT_Publish(void *pClient, char *topicName, PublishParams *pParams) {
    return nubra_iot_mqtt_publish(static_cast<Nubra_IoT_Client *>(pClient), topicName, pParams);
}

int IOT_MQTT_Subscribe(void *pClient, char *topicFilter, SubscribeParams *pParams) {
    return nubra_iot_mqtt_subscribe(static_cast<Nubra_IoT_Client *>(pClient), topicFilter, pParams);
}

int IOT_MQTT_Unsubscribe(void *pClient, char *topicFilter) {
    return nubra_iot_mqtt_unsubscribe(static_cast<Nubra_IoT_Client *>(pClient), topicFilter);
}

bool IOT_MQTT_IsSubReady(void *pClient, char *topicFilter) {
    return nubra_iot_mqtt_is_sub_ready(static_cast<Nubra_IoT_Client *>(pClient), topicFilter);
}

bool IOT_MQTT_IsConnected(void *pClient) {
    POINTER_SANITY_CHECK(pClient, false);
    return get_client_conn_state(static_cast<Nubra_IoT_Client *>(pClient)) != 0;
}

// Starts the background thread that reads for the client; a second call while it runs changes
// nothing and succeeds.
int IOT_MQTT_StartLoop(void *pClient) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    auto *c = static_cast<Nubra_IoT_Client *>(pClient);
    if (c->yield_thread_running) {
        Log_w("mqtt yield thread already running");
        return NUBRA_RET_SUCCESS;
    }
    c->thread_params.thread_name = "mqtt_yield_thread";
    c->thread_params.thread_func = mqtt_yield_thread;
    c->thread_params.user_arg = c;
    c->thread_params.priority = 1;
    c->thread_params.stack_size = 4096;
    // Cleared here, not only by the thread, so a stop right after the start waits for it.
    c->yield_thread_exit = false;
    // Must be set before the thread is created: the thread tests it first and would end at once if
    // it were still false.
    c->yield_thread_running = true;
    int rc = HAL_ThreadCreate(&c->thread_params);
    if (rc != NUBRA_RET_SUCCESS) {
        Log_e("create mqtt yield thread fail: %d", rc);
        c->yield_thread_running = false;
        // IOT_MQTT_StopLoop and IOT_MQTT_Destroy take a non-null thread_func as a sign that a
        // thread was started. Left set, it would make them wait for an exit that never comes.
        c->thread_params.thread_func = nullptr;
        return NUBRA_ERR_FAILURE;
    }
    return NUBRA_RET_SUCCESS;
}

// Asks the thread to end and waits for it. The flag is cleared before the wake-up, so the woken
// thread finds it false. Success is returned even when the wait runs out, so a caller that needs
// the thread gone must check yield_thread_exit, as IOT_MQTT_Destroy does.
int IOT_MQTT_StopLoop(void *pClient) {
    POINTER_SANITY_CHECK(pClient, NUBRA_ERR_INVAL);
    auto *c = static_cast<Nubra_IoT_Client *>(pClient);
    c->yield_thread_running = false;
    mqtt_wake_yield(c);
    // Without a started thread the loop ends at once. Called from a handler running on the yield
    // thread, it would wait the full 18 s, as that thread cannot set its exit flag meanwhile.
    for (int i = 0; i < kStopLoopPolls && c->thread_params.thread_func && !c->yield_thread_exit; i++)
        HAL_SleepMs(100);
    return NUBRA_RET_SUCCESS;
}

bool IOT_MQTT_GetLoopStatus(void *pClient, int *exit_code) {
    POINTER_SANITY_CHECK(pClient, false);
    POINTER_SANITY_CHECK(exit_code, false);
    auto *c = static_cast<Nubra_IoT_Client *>(pClient);
    *exit_code = c->yield_thread_exit_code;
    // False can also mean that a stop was just requested and the thread is still finishing its
    // slice; exit_code then still holds 0 or the code of an earlier run, since IOT_MQTT_StartLoop
    // does not reset it.
    return c->yield_thread_running;
}

}  // extern "C"
