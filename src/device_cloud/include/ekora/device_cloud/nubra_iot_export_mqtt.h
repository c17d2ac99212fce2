#ifndef NUBRA_IOT_EXPORT_MQTT_H_
#define NUBRA_IOT_EXPORT_MQTT_H_

/* MQTT 3.1.1 client of the device cloud: construction, session operations,
 * the yield loop and the records shared with applications. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _QoS { QOS0 = 0, QOS1 = 1, QOS2 = 2 } QoS;

/* One message: topic and payload are borrowed from the sender (publish) or
 * from the client's read buffer (delivery, valid during the callback only). */
typedef struct {
    QoS qos;
    uint8_t retained;
    uint8_t dup;
    uint16_t id;
    const char *ptopic;
    size_t topic_len;
    void *payload;
    size_t payload_len;
} MQTTMessage;

typedef MQTTMessage PublishParams;

typedef enum {
    MQTT_EVENT_UNDEF = 0,
    MQTT_EVENT_DISCONNECT = 1,
    MQTT_EVENT_RECONNECT = 2,
    MQTT_EVENT_SUBCRIBE_SUCCESS = 3,
    MQTT_EVENT_SUBCRIBE_TIMEOUT = 4,
    MQTT_EVENT_SUBCRIBE_NACK = 5,
    MQTT_EVENT_UNSUBCRIBE_SUCCESS = 6,
    MQTT_EVENT_UNSUBCRIBE_TIMEOUT = 7,
    MQTT_EVENT_UNSUBCRIBE_NACK = 8,
    MQTT_EVENT_PUBLISH_SUCCESS = 9,
    MQTT_EVENT_PUBLISH_TIMEOUT = 10,
    MQTT_EVENT_PUBLISH_NACK = 11,
    MQTT_EVENT_PUBLISH_RECVEIVED = 12,
    MQTT_EVENT_CLIENT_DESTROY = 13,
    MQTT_EVENT_UNSUBSCRIBE = 14,
    /* Raised once per outage when the reconnect back-off has grown past 30 s: the outage is a
     * long one. The client keeps trying (at most 60 s between attempts); MQTT_EVENT_RECONNECT
     * follows once the broker takes it again. */
    MQTT_EVENT_RECONNECT_OVERDUE = 15
} MQTTEventType;

/* msg: the packet id as a pointer-sized integer for acknowledgement and
 * time-out events, the MQTTMessage for MQTT_EVENT_PUBLISH_RECVEIVED, else none. */
typedef struct {
    MQTTEventType event_type;
    void *msg;
} MQTTEventMsg;

typedef void (*MQTTEventHandleFun)(void *pclient, void *handle_context, MQTTEventMsg *msg);

typedef struct {
    MQTTEventHandleFun h_fp;
    void *context;
} MQTTEventHandler;

typedef void (*OnMessageHandler)(void *pClient, MQTTMessage *message, void *pUserData);
typedef void (*OnSubEventHandler)(void *pClient, MQTTEventType event_type, void *pUserData);

typedef struct {
    QoS qos;
    OnMessageHandler on_message_handler;
    OnSubEventHandler on_sub_event_handler;
    void *user_data;
} SubscribeParams;

typedef struct {
    const char *region;
    const char *product_id;
    const char *device_name;
    const char *device_secret; /* Base64 text; its decoding is the TLS pre-shared key */
    uint32_t command_timeout;  /* ms, clamped to 500..20000 */
    uint32_t keep_alive_interval_ms;
    uint32_t mqtt_send_ping_interval_ms;
    uint32_t recv_buf_max_size;
    uint32_t write_buf_max_size;
    uint8_t clean_session;
    uint8_t auto_connect_enable;
    MQTTEventHandler event_handle;
    /* Broker host with exactly one "%s" standing for the product id, or none.
     * Used for the region "china" only (iot_region_is_china). */
    const char *host_fmt;
} MQTTInitParams;

/* Construction connects; none when the broker could not be reached. */
void *IOT_MQTT_Construct(MQTTInitParams *pParams);
/* Disconnects and frees the client; clears *pClient; returns the disconnect result. */
int IOT_MQTT_Destroy(void **pClient);
/* Ends the session in order (DISCONNECT sent, network closed) and leaves the
 * record for its owner to destroy; the yield loop then reports 2 and never
 * reconnects. *pClient is left as it is. */
int IOT_MQTT_Disconnect(void **pClient);
void IOT_MQTT_SetEventHandler(void *pClient, MQTTEventHandler handler);
int IOT_MQTT_Yield(void *pClient, uint32_t timeout_ms);
/* Waits until done(arg) is true (a subscription acknowledged, a reply received), at most
 * timeout_ms, and returns as soon as it is: while the yield thread runs, each packet it
 * dispatches and each event wakes the wait; without the thread the client is read and
 * dispatched here. done runs on the waiting thread. 0 when done,
 * NUBRA_ERR_MQTT_REQUEST_TIMEOUT when the time ran out, NUBRA_ERR_FAILURE when the yield
 * thread has ended, or the error of a read (as IOT_MQTT_Yield gives it). */
int IOT_MQTT_Wait(void *pClient, uint32_t timeout_ms, bool (*done)(void *arg), void *arg);
int IOT_MQTT_Publish(void *pClient, char *topicName, PublishParams *pParams);
int IOT_MQTT_Subscribe(void *pClient, char *topicFilter, SubscribeParams *pParams);
int IOT_MQTT_Unsubscribe(void *pClient, char *topicFilter);
bool IOT_MQTT_IsSubReady(void *pClient, char *topicFilter);
bool IOT_MQTT_IsConnected(void *pClient);
int IOT_MQTT_StartLoop(void *pClient);
int IOT_MQTT_StopLoop(void *pClient);
/* Stores the last yield result of the loop into exit_code; answers whether the loop runs. */
bool IOT_MQTT_GetLoopStatus(void *pClient, int *exit_code);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_EXPORT_MQTT_H_ */
