// Opening, re-opening and closing the MQTT session.
#include <cinttypes>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "device_cloud_settings.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "protocol/mqtt/mqtt_client.h"
#include "hal_mutex_guard.h"
#include "utils_timer.h"

namespace {

// The SDK's application id in the CONNECT user name.
constexpr const char *kSdkAppId = "64307537";

// Selects the backup broker address of the next reconnect attempt.
std::atomic<uint32_t> s_reconnect_counter{0};

struct BackupIps {
    char slot[MQTT_BACKUP_IP_COUNT][MQTT_IP_TEXT_LENGTH];
    int count;
};

const BackupIps &backup_ips() {
    // The list is a build setting: parsed once, then only read, so a host
    // pointer handed to a network stays valid and unchanged.
    static const BackupIps ips = [] {
        BackupIps b{};
        b.count = mqtt_parse_backup_ips(DC_SET_MQTT_BACKUP_IPS, b.slot);
        for (int i = 0; i < b.count; i++) Log_d("MQTT SRV IP #%u: %s", static_cast<unsigned>(i), b.slot[i]);
        if (b.count == 0) {
            Log_e("invalid serverip list: %s", DC_SET_MQTT_BACKUP_IPS);
            Log_e("init srv ip list failed: %d", NUBRA_ERR_FAILURE);
        }
        return b;
    }();
    return ips;
}

int connack_result(uint8_t code) {
    switch (code) {
        case 0:
            return NUBRA_RET_SUCCESS;
        case 1:
            return NUBRA_ERR_MQTT_CONNACK_UNACCEPTABLE_PROTOCOL_VERSION;
        case 2:
            return NUBRA_ERR_MQTT_CONNACK_IDENTIFIER_REJECTED;
        case 3:
            return NUBRA_ERR_MQTT_CONNACK_SERVER_UNAVAILABLE;
        case 4:
            return NUBRA_ERR_MQTT_CONNACK_BAD_USERDATA;
        case 5:
            return NUBRA_ERR_MQTT_CONNACK_NOT_AUTHORIZED;
        default:
            return NUBRA_ERR_MQTT_CONNACK_UNKNOWN;
    }
}

int send_connect(Nubra_IoT_Client *c, Timer *timer) {
    HalMutexGuard lock(c->lock_write_buf);
    MQTTConnectParams *o = &c->options;
    if (!o->client_id) {
        Log_e("Invalid argument, %s = %p", "options->client_id", static_cast<void *>(o->client_id));
        return NUBRA_ERR_INVAL;
    }
    get_next_conn_id(o->conn_id);
    // The expiry is the largest signed 64-bit value (no expiry) on every CPU, not LONG_MAX.
    const int ulen =
        snprintf(nullptr, 0, "%s;%s;%s;%" PRId64, o->client_id, kSdkAppId, o->conn_id, INT64_MAX);
    o->username = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(ulen + 1)));
    if (!o->username) {
        Log_e("malloc username failed!");
        return NUBRA_ERR_MALLOC;
    }
    snprintf(o->username, static_cast<size_t>(ulen + 1), "%s;%s;%s;%" PRId64, o->client_id, kSdkAppId,
             o->conn_id, INT64_MAX);

    MQTTConnectFields fields = {o->mqtt_version, o->client_id, o->username, o->keep_alive_interval,
                                o->clean_session};
    uint32_t len = 0;
    int rc;
    if (get_mqtt_packet_len(mqtt_connect_rem_len(&fields)) > c->write_buf_size) {
        Log_e("get_mqtt_packet_len failed!");
        rc = NUBRA_ERR_BUF_TOO_SHORT;
    } else {
        rc = serialize_connect_packet(c->write_buf, c->write_buf_size, &fields, &len);
        if (rc != NUBRA_RET_SUCCESS) Log_e("mqtt_init_packet_header failed!");
    }
    HAL_Free(o->username);
    o->username = nullptr;
    if (rc != NUBRA_RET_SUCCESS) return rc;
    return send_mqtt_packet(c, len, timer);
}

}  // namespace

int mqtt_parse_backup_ips(const char *list, char slots[][MQTT_IP_TEXT_LENGTH]) {
    int count = 0;
    const char *p = list ? list : "";
    while (*p && count < MQTT_BACKUP_IP_COUNT) {
        p += strspn(p, " []\",");
        size_t len = strcspn(p, " []\",");
        if (len == 0) break;
        // Longer parts cannot be IPv4 addresses and would not fit their slot.
        if (p[0] >= '0' && p[0] <= '9' && len >= 7 && len < MQTT_IP_TEXT_LENGTH) {
            memcpy(slots[count], p, len);
            slots[count][len] = '\0';
            count++;
        }
        p += len;
    }
    return count;
}

const char *nubra_iot_mqtt_get_ip(uint32_t index) {
    const BackupIps &ips = backup_ips();
    return index < static_cast<uint32_t>(ips.count) ? ips.slot[index] : nullptr;
}

int nubra_iot_mqtt_connect(Nubra_IoT_Client *c, MQTTConnectParams *options) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(options, NUBRA_ERR_INVAL);
    if (get_client_conn_state(c)) return NUBRA_RET_MQTT_ALREADY_CONNECTED;

    Timer timer;
    InitTimer(&timer);
    countdown_ms(&timer, c->command_timeout_ms);

    if (options != &c->options) {
        c->options.mqtt_version = options->mqtt_version;
        c->options.client_id = options->client_id;
        c->options.username = nullptr;
        c->options.keep_alive_interval = options->keep_alive_interval;
        c->options.mqtt_send_ping_interval = options->mqtt_send_ping_interval;
        c->options.clean_session = options->clean_session;
        c->options.auto_connect_enable = options->auto_connect_enable;
    }

    int rc = c->network_stack.connect(&c->network_stack);
    if (rc != NUBRA_RET_SUCCESS) {
        mqtt_close_network(c);
        return rc;
    }
    if (expired(&timer)) {
        Log_i("increase connect timer");
        countdown_ms(&timer, c->command_timeout_ms);
    }

    rc = send_connect(c, &timer);
    if (rc == NUBRA_RET_SUCCESS) rc = wait_for_read(c, CONNACK, &timer, QOS0);
    if (rc == NUBRA_RET_SUCCESS) {
        uint8_t session_present = 0, code = 0;
        rc = deserialize_connack_packet(&session_present, &code, c->read_buf, c->read_buf_size);
        if (rc == NUBRA_RET_SUCCESS) rc = connack_result(code);
    }
    if (rc != NUBRA_RET_SUCCESS) {
        mqtt_close_network(c);
        return rc;
    }

    // A clean session starts a new run of packet ids at the broker: the ids
    // of the last session are no duplicates of the new one's.
    if (c->options.clean_session) reset_repeat_packet_id_buffer(c);
    {
        HalMutexGuard lock(c->lock_generic);
        c->is_connected = 1;
        c->was_manually_disconnected = 0;
        c->is_ping_outstanding = 0;
        Log_d("mqtt keep_alive_interval: %d, mqtt_send_ping_interval: %d", c->options.keep_alive_interval,
              c->options.mqtt_send_ping_interval);
        mqtt_restart_ping_timer_locked(c);
    }
    return NUBRA_RET_SUCCESS;
}

int nubra_iot_mqtt_attempt_reconnect(Nubra_IoT_Client *c) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    Log_i("attempt to reconnect...");
    if (get_client_conn_state(c)) return NUBRA_RET_MQTT_ALREADY_CONNECTED;

    int rc = nubra_iot_mqtt_connect(c, &c->options);
    if (!get_client_conn_state(c)) {
        // After a failure on the broker's name the next attempts try each
        // backup address once, then the name again.
        const char *ip = nubra_iot_mqtt_get_ip(s_reconnect_counter.fetch_add(1));
        c->network_stack.host = ip ? ip : c->host_addr;
        return rc;
    }
    s_reconnect_counter = 0;
    c->network_stack.host = c->host_addr;
    rc = nubra_iot_mqtt_resubscribe(c);
    return rc == NUBRA_RET_SUCCESS ? NUBRA_RET_MQTT_RECONNECTED : rc;
}

int mqtt_end_session(Nubra_IoT_Client *c, bool by_application) {
    if (!get_client_conn_state(c)) return NUBRA_ERR_MQTT_NO_CONN;
    Timer timer;
    InitTimer(&timer);
    countdown_ms(&timer, c->command_timeout_ms);
    {
        HalMutexGuard lock(c->lock_write_buf);
        uint32_t len = 0;
        int rc = serialize_packet_with_zero_payload(c->write_buf, c->write_buf_size, DISCONNECT, &len);
        if (rc == NUBRA_RET_SUCCESS) rc = send_mqtt_packet(c, len, &timer);
        if (rc != NUBRA_RET_SUCCESS) return rc;
    }
    // Set before the state changes, so a yield that sees the client
    // disconnected also sees why and does not reconnect. A loss never clears
    // it: an application disconnect racing with one stays final.
    if (by_application) c->was_manually_disconnected = 1;
    mqtt_close_network(c);
    Log_i("mqtt disconnect!");
    return NUBRA_RET_SUCCESS;
}

int nubra_iot_mqtt_disconnect(Nubra_IoT_Client *c) {
    POINTER_SANITY_CHECK(c, NUBRA_ERR_INVAL);
    return mqtt_end_session(c, true);
}
