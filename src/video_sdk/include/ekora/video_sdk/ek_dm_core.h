#ifndef EKORA_VIDEO_SDK_EK_DM_CORE_H_
#define EKORA_VIDEO_SDK_EK_DM_CORE_H_

/* State of the connection core that the SDK's modules share, and its helpers. */

#include <stdint.h>

#include "ekora/video_sdk/ek_sys.h"
#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/device_cloud/nubra_iot_export_mqtt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The SDK-wide device identity. */
DeviceInfo *nubra_ek_dm_get_DeviceInfo2(void);
/* Copies the identity; -1 for null. */
int nubra_ek_dm_get_DeviceInfo(DeviceInfo *info);
/* The field, or " " when it is empty. */
const char *nubra_ek_dm_get_ProductId(void);
const char *nubra_ek_dm_get_DeviceName(void);
const char *nubra_ek_dm_get_DeviceRegion(void);
/* The application's system record, or null. */
void nubra_ek_dm_set_sys_callback(ek_sys_init_parm_s *parm);
ek_sys_init_parm_s *nubra_ek_dm_get_sys_callback(void);

/* Clients of the running connection; null while offline. A client may be destroyed right after
 * it was read here: these only tell whether there is one. The SDK's own modules use the clients
 * through the core's lease, which the core waits for before it destroys them. */
void *nubra_ek_dm_get_mqtt_client(void);
void *nubra_ek_dm_get_template_client(void);
void *nubra_ek_dm_get_mqtt_comm_handle(void);
void *nubra_ek_dm_get_http_comm_handle(void);
struct event_base *nubra_ek_dm_get_ev_base(void);
int nubra_ek_dm_get_init_sync_status(void);
int nubra_ek_dm_get_mqtt_status(void);
void nubra_ek_dm_set_mqtt_status(int status);
/* fn runs (on the core's threads) when the running clients are taken away (offline) and when
 * the MQTT status is set (the connection came back); null for none. */
void nubra_ek_dm_set_conn_notify(void (*fn)(void));

/* The service plan of cloud recording lives in a library above this one and installs these:
 * the connection core calls init when its gateway side starts (a failure fails the start),
 * loop on its event-loop timer and deinit when it stops. With due_ms, which tells in how many
 * ms loop next has timed work, loop runs every 40 ms while gateway requests are under way and
 * otherwise then, or at once when woken (a request sent, a plan change pushed); without it,
 * every 40 ms. Installed while the core runs, init is called at once. The record must outlive
 * the core; null uninstalls. */
typedef struct {
    int32_t (*init)(void);
    int32_t (*deinit)(void);
    int32_t (*loop)(void);
    uint32_t (*due_ms)(void);
} ek_dm_cs_balance_hooks_s;
void nubra_ek_dm_set_cs_balance_hooks(const ek_dm_cs_balance_hooks_s *hooks);

/* Disconnects the running MQTT client, if any; 0. */
int nubra_ek_mqtt_disconnect(void);
/* A firmware handle on the running client, and that client (valid while it runs: the firmware
 * thread reaches it through the core's lease). */
int ekm_ota_init(void **h_ota, void **mqtt_client);
/* 1 when the publish of packet_id was acknowledged within about 11 s. */
uint8_t nubra_ek_dm_ota_wait_for_pub_ack(int packet_id);
int nubra_ek_dm_subscribe_reply_topic(char *topic, OnMessageHandler on_message, void *user_data);
int nubra_ek_dm_publish(char *topic, char *payload, int size);
int nubra_ek_dm_send_user_cmd(char *data, int size, void *reply_cb);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_VIDEO_SDK_EK_DM_CORE_H_ */
