#ifndef EK_DM_MODEL_H_
#define EK_DM_MODEL_H_

// The standard and the user device model as the connection core drives them.

#include <stdint.h>

#include "ekora/device_cloud/nubra_iot_export_data_template.h"
#include "ekora/video_sdk/ek_dm.h"

#define EK_DM_STANDARD_PROPERTY_NUM 6
#define EK_DM_CAMERA_EVENT_MAX 2047
// The MQTT buffers when the system record leaves them 0. The write buffer takes the longest
// camera event (EK_DM_CAMERA_EVENT_MAX characters) with its envelope and topic.
#define EK_DM_MQTT_RECV_BUF_DEFAULT 2048
#define EK_DM_MQTT_WRITE_BUF_DEFAULT 4096

// Stores a property's value from a JSON document of the data template (its own helper).
bool update_value_if_key_match(const char *json, DeviceProperty *pProperty);

int nubra_ek_dm_standard_func_init(void);
void nubra_ek_dm_standard_func_deinit(void);
int nubra_ek_dm_register_standard_property(void *template_client);
int nubra_ek_dm_report_standard_property(DeviceProperty **list, int *count, int flag);
int nubra_ek_dm_standard_property_result(int reply_ack, void *flag);
void nubra_ek_dm_standard_sync(char *reported);
int nubra_ek_dm_is_sys_property_changed(void);
uint8_t nubra_ek_dm_get_cs_status(void);
uint8_t nubra_ek_dm_get_cloudai_status(void);
int nubra_ek_dm_is_cs_balance_changed(void);
// Runs the connection core's housekeeping (the plan module's step) soon: a plan change came.
void nubra_ek_dm_housekeeping_wake(void);
// Runs the MQTT thread's pass soon: a property or event to report, or a control to answer.
void nubra_ek_dm_mqtt_wake(void);
void nubra_ek_dm_camera_event_notify(char *text);
int nubra_ek_dm_post_camera_event(void *template_client);
void nubra_ek_dm_set_ai_status(int status);
int nubra_ek_ai_contronl(int state);
// Bytes the camera event's text takes once written as a JSON string (without quotes).
size_t nubra_ek_dm_camera_event_json_len(const char *text);

int nubra_ek_dm_usr_function_init(void);
void nubra_ek_dm_usr_function_deinit(void);
int nubra_ek_dm_register_usr_function(void *template_client);
int nubra_ek_dm_get_all_property_num(void);
DeviceProperty **nubra_ek_dm_get_property_report_list(void);
int nubra_ek_dm_report_usr_property(DeviceProperty **list, int *count, void *flag);
int nubra_ek_dm_usr_property_result(int reply_ack, void *flag);
int nubra_ek_dm_set_usr_property(char *key, ekm_property_report_cb cb, void *param);
int nubra_ek_dm_set_usr_event(void *template_client, char *name);
void nubra_ek_dm_post_usr_event(void *template_client);
void nubra_ek_dm_usr_sync(char *reported);

int nubra_ek_dm_init(void);
void nubra_ek_dm_deinit(void);
int nubra_ek_dm_pandor_entry(void);
void nubra_ek_dm_pandor_exit(void);
int nubra_ek_dm_standard_property_async(void *template_client, int timeout_ms, int type);
// The same on the running connection's template client, for application threads.
int nubra_ek_dm_running_property_sync(int timeout_ms, int type);
int nubra_ek_send_msg(uint32_t msg_type, int id, char *ext, int ext_len, uint64_t timestamp);

#endif  // EK_DM_MODEL_H_
