#ifndef NUBRA_MQTT_CLIENT_H_
#define NUBRA_MQTT_CLIENT_H_

// The MQTT client record and the helpers its modules share (packet ids,
// sending, reading one packet, wait lists, delivery). Private to the library.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "network_interface.h"
#include "nubra_iot_device.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_import.h"
#include "protocol/mqtt/mqtt_packet.h"
#include "protocol/mqtt/mqtt_wait_list.h"
#include "utils_list.h"

constexpr int MAX_MESSAGE_HANDLERS = 10;     // subscription slots
constexpr int MQTT_MAX_REPEAT_BUF_LEN = 10;  // recently received QoS > 0 packet ids
constexpr size_t MAX_SIZE_OF_CLOUD_TOPIC = 128;
constexpr size_t HOST_STR_LENGTH = 64;
constexpr size_t DECODE_PSK_LENGTH = 48;
constexpr uint32_t MIN_COMMAND_TIMEOUT = 500;
constexpr uint32_t MAX_COMMAND_TIMEOUT = 20000;
constexpr int MAX_PING_OUTSTANDING = 5;
constexpr int MQTT_BACKUP_IP_COUNT = 2;
constexpr size_t MQTT_IP_TEXT_LENGTH = 16;  // "255.255.255.255" and its terminator

struct MQTTConnectParams {
    char *client_id;  // heap, owned by the client
    char *username;   // built for each CONNECT and freed after it
    char *password;   // always none: the pre-shared key authenticates
    char conn_id[6];
    char struct_id[4];
    uint8_t struct_version;
    uint8_t mqtt_version;
    uint16_t keep_alive_interval;      // s
    uint16_t mqtt_send_ping_interval;  // s, 0 = use the keep-alive
    uint8_t clean_session;
    uint8_t auto_connect_enable;
};

struct Nubra_IoT_Client {
    std::atomic<uint8_t> is_connected{0};  // written under lock_generic
    std::atomic<uint8_t> was_manually_disconnected{0};
    // A write failed part way: the broker is left inside a packet, so the
    // reader drops the connection at its next turn. Cleared when the network closes.
    std::atomic<bool> write_out_of_step{false};
    uint8_t is_ping_outstanding = 0;  // under lock_generic
    uint16_t next_packet_id = 0;      // under lock_generic
    uint32_t command_timeout_ms = 0;
    uint32_t current_reconnect_wait_interval = 0;  // nominal back-off (utils_backoff.h), ms
    bool reconnect_overdue_raised = false;         // MQTT_EVENT_RECONNECT_OVERDUE of this outage
    uint32_t counter_network_disconnected = 0;
    size_t write_buf_size = 0;
    size_t read_buf_size = 0;
    unsigned char *write_buf = nullptr;
    unsigned char *read_buf = nullptr;
    void *lock_generic = nullptr;
    void *lock_write_buf = nullptr;
    void *lock_list_pub = nullptr;
    void *lock_list_sub = nullptr;
    List *list_pub_wait_ack = nullptr;
    List *list_sub_wait_ack = nullptr;
    MQTTEventHandler event_handle{};  // under lock_generic
    MQTTConnectParams options{};
    Network network_stack{};
    Timer ping_timer{};  // under lock_generic
    Timer reconnect_delay_timer{};
    SubTopicHandle sub_handles[MAX_MESSAGE_HANDLERS]{};  // under lock_generic
    char host_addr[HOST_STR_LENGTH]{};
    unsigned char psk_decode[DECODE_PSK_LENGTH]{};
    uint16_t repeat_packet_id_buf[MQTT_MAX_REPEAT_BUF_LEN]{};  // reader thread only
    unsigned int current_packet_id_cnt = 0;
    std::atomic<bool> yield_thread_exit{false};
    std::atomic<bool> yield_thread_running{false};
    std::atomic<int> yield_thread_exit_code{0};
    ThreadParams thread_params{};
    // Held by the reader while it takes one packet off the network, and by
    // whoever closes the network, so a connection is never closed under a read.
    void *lock_read = nullptr;
    // Ends the yield thread's pause between passes early: signalled by what
    // gives the thread work before the pause would end (stop, a close, a cut
    // write, a new entry on a wait list while it pauses idle, that is with
    // no request to watch).
    uintptr_t yield_wake = 0;
    std::atomic<bool> yield_pausing_idle{false};
    // Counts what the client has done (a packet dispatched, an event raised, the yield
    // thread's end): a thread waiting for an outcome (nubra_iot_mqtt_wait) wakes at each step
    // instead of sleeping for a fixed time.
    std::mutex progress_lock;
    std::condition_variable progress_cv;
    uint64_t progress_seq = 0;
};

// --- shared helpers (mqtt_client_common.cpp) -------------------------------------

uint16_t get_next_packet_id(Nubra_IoT_Client *c);
void get_next_conn_id(char *conn_id);
// Sends write_buf[0..length); the caller holds lock_write_buf.
int send_mqtt_packet(Nubra_IoT_Client *c, size_t length, Timer *timer);
void set_client_conn_state(Nubra_IoT_Client *c, uint8_t connected);
uint8_t get_client_conn_state(Nubra_IoT_Client *c);
// Reads and dispatches at most one packet; 0 with *packet_type 0 when none came.
int cycle_for_read(Nubra_IoT_Client *c, Timer *timer, uint8_t *packet_type, QoS qos);
int wait_for_read(Nubra_IoT_Client *c, uint8_t packet_type, Timer *timer, QoS qos);
void reset_repeat_packet_id_buffer(Nubra_IoT_Client *c);
// Sends a SUBSCRIBE or UNSUBSCRIBE of handle->topic_filter (a heap copy) and
// records it for its acknowledgement: the packet id, or an error. The copy
// belongs to the wait entry on success and is freed on failure.
int mqtt_send_filter_request(Nubra_IoT_Client *c, MessageTypes type, const SubTopicHandle *handle);
// Calls the client's event handler (copied under lock_generic, called without any lock).
void mqtt_raise_event(Nubra_IoT_Client *c, MQTTEventType type, void *msg);
// Closes the network (under lock_read and lock_write_buf) and marks the client disconnected.
void mqtt_close_network(Nubra_IoT_Client *c);
// Ends the yield thread's pause, now or the next one.
void mqtt_wake_yield(Nubra_IoT_Client *c);
// Wakes the threads in nubra_iot_mqtt_wait to look at their outcome again.
void mqtt_note_progress(Nubra_IoT_Client *c);
// After an entry went onto a wait list: ends the pause only if the thread is in one
// (a pause that starts later sees the entry itself).
void mqtt_wake_yield_if_idle(Nubra_IoT_Client *c);
// Restarts ping_timer with the ping interval (or the keep-alive); caller holds lock_generic.
void mqtt_restart_ping_timer_locked(Nubra_IoT_Client *c);
// Heap copy of a text (HAL_Malloc), or none.
char *mqtt_copy_text(const char *s);
// Filters that hold "/#" or "/+" (treated as one group by is-ready and unsubscribe).
bool mqtt_is_wildcard_filter(const char *filter);
// True for the read results that mean the connection is gone.
bool mqtt_is_connection_lost(int rc);

// --- session operations -----------------------------------------------------------

int nubra_iot_mqtt_connect(Nubra_IoT_Client *c, MQTTConnectParams *options);
int nubra_iot_mqtt_attempt_reconnect(Nubra_IoT_Client *c);
int nubra_iot_mqtt_disconnect(Nubra_IoT_Client *c);
// DISCONNECT sent, network closed; by_application also makes it final (the
// yield then reports 2 and never reconnects).
int mqtt_end_session(Nubra_IoT_Client *c, bool by_application);
int nubra_iot_mqtt_publish(Nubra_IoT_Client *c, const char *topic, PublishParams *params);
int nubra_iot_mqtt_subscribe(Nubra_IoT_Client *c, const char *topic_filter, SubscribeParams *params);
int nubra_iot_mqtt_resubscribe(Nubra_IoT_Client *c);
bool nubra_iot_mqtt_is_sub_ready(Nubra_IoT_Client *c, const char *topic_filter);
// Logs an event of the subscription of a service's "<name> topic": 1 when the
// event made it ready, 0 when it ended it (time-out, refusal, unsubscription,
// client destroyed), -1 for any other event.
int mqtt_log_sub_event(MQTTEventType type, const char *name);
int nubra_iot_mqtt_unsubscribe(Nubra_IoT_Client *c, const char *topic_filter);
int nubra_iot_mqtt_yield(Nubra_IoT_Client *c, uint32_t timeout_ms);
// The yield thread's slice: as nubra_iot_mqtt_yield, but a connected slice
// ends once nothing is left to read (after its time-outs and keep-alive).
int nubra_iot_mqtt_yield_until_idle(Nubra_IoT_Client *c, uint32_t timeout_ms);
// Runs the client until done(arg) holds or timeout_ms has passed, and returns as soon as it
// holds: while the yield thread runs it waits for the thread's steps, otherwise it reads and
// dispatches itself, looking at the outcome after each packet. 0 when done,
// NUBRA_ERR_MQTT_REQUEST_TIMEOUT when the time ran out, NUBRA_ERR_FAILURE when the yield
// thread has ended, or the negative result of a read slice.
int nubra_iot_mqtt_wait(Nubra_IoT_Client *c, uint32_t timeout_ms, bool (*done)(void *), void *arg);
void nubra_iot_mqtt_pub_info_proc(Nubra_IoT_Client *c);
void nubra_iot_mqtt_sub_info_proc(Nubra_IoT_Client *c);

// Backup broker address number index, or none. The two addresses come from
// the settings' list, in its order.
const char *nubra_iot_mqtt_get_ip(uint32_t index);
// Splits a list text ("[\"a.b.c.d\", ...]") into at most two address slots; the count found.
int mqtt_parse_backup_ips(const char *list, char slots[][MQTT_IP_TEXT_LENGTH]);

// --- construction (mqtt_client.cpp) -------------------------------------------------

int nubra_iot_mqtt_init(Nubra_IoT_Client *c, MQTTInitParams *params);
int nubra_iot_mqtt_fini(Nubra_IoT_Client *c);
// The connect options of these parameters; the client id is a new heap text.
// NUBRA_ERR_FAILURE when it is longer than 80 characters or memory ran out.
int mqtt_fill_connect_options(MQTTConnectParams *o, const MQTTInitParams *p);
// The broker host for these parameters into out[0..out_len): 0, or NUBRA_ERR_FAILURE when
// the host format is refused or the host does not fit.
int nubra_iot_mqtt_make_host(char *out, size_t out_len, const char *region, const char *product_id,
                             const char *host_fmt);

#endif  // NUBRA_MQTT_CLIENT_H_
