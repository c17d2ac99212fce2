#ifndef NUBRA_SERVICE_MQTT_H_
#define NUBRA_SERVICE_MQTT_H_

/* The device's service topic pair: posts go up on "$thing/up/service/<pid>/<name>",
 * messages arrive on "$thing/down/service/<pid>/<name>" and are handed to the
 * callback registered for the kind their "method" names. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    eSERVICE_RESOURCE = 0,
    eSERVICE_FACE_AI = 1,
    eSERVICE_BIND_DEV_NOTIFY = 2,
    eSERVICE_UNBIND_DEV_NOTIFY = 3,
    eSERVICE_UNBIND_DEV_REPLY = 4,
    eSERVICE_APP_BIND_TOKEN_REPLY = 5,
    eSERVICE_DEFAULT = 255
} eServiceEvent;

/* msg is a terminated copy of the payload, valid during the call only. Runs on
 * the thread that yields the MQTT client. */
typedef void (*OnServiceMessageCallback)(void *pContext, const char *msg, uint32_t msgLen);

/* Subscribes the down topic (once) and waits up to about 10 s for the broker's
 * acknowledgement: 0, NUBRA_ERR_FAILURE, or the error of a yield. */
int nubra_service_mqtt_init(const char *productId, const char *deviceName, void *mqtt_client);
/* The same without the wait, for callers that must not wait while they hold the client: 0 when
 * the down topic is already subscribed, 1 when its SUBSCRIBE went out (ready once
 * nubra_service_mqtt_is_ready says so), NUBRA_ERR_FAILURE otherwise. */
int nubra_service_mqtt_subscribe(const char *productId, const char *deviceName, void *mqtt_client);
/* Whether the down topic (of the last subscribe) is subscribed on mqtt_client. */
bool nubra_service_mqtt_is_ready(void *mqtt_client);
void nubra_service_mqtt_deinit(void *mqtt_client);
/* Publishes msg on the up topic with QoS 1 when qos is non-zero, else QoS 0:
 * the packet id or an error. */
int nubra_service_mqtt_post_msg(void *mqtt_client, const char *msg, int qos);
/* Replaces the callback of an event 0..5; NUBRA_ERR_INVAL for another event. */
int nubra_service_mqtt_event_register(eServiceEvent eEvent, OnServiceMessageCallback callback, void *context);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_SERVICE_MQTT_H_ */
