#ifndef EKORA_VIDEO_SDK_EK_DM_H_
#define EKORA_VIDEO_SDK_EK_DM_H_

/* The device model and the cloud connection: ek_dm_init brings the device online, the
 * application binds its own data-template tables with the ekm_init_* functions inside its
 * environment callback, reports properties and events, and sends notices. */

#include <stdint.h>

#include "ekora/video_sdk/ek_err.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int (*ek_dm_env_init_cb)(void); /* optional; binds the application's tables */
} ek_dm_init_parm_s;

typedef enum { REPORT_TIMEOUT = -2, REPORT_REJECTED = -1, REPORT_ACCEPTED = 0 } ek_dm_report_result_e;

typedef int (*ekm_property_report_cb)(void *param, ek_dm_report_result_e result);
/* Run on the MQTT thread with the model lock held: they must not call ekm_lock. */
typedef void (*ekm_callback_ProWritable)(const void *value);
typedef int (*ekm_callback_Action)(void *value); /* 0: success */

int ek_dm_init(const ek_dm_init_parm_s *parm);
int ek_dm_exit(void);
int ek_dm_property_report(const char *key, ekm_property_report_cb cb, void *param);
int ek_dm_event_report(const char *event_name);
/* Refused with EK_ERR_DM_REPORT_EVENT_FAIL when the event cannot fit the MQTT write buffer. */
int ek_dm_camera_event_report(const char *text);
int ek_dm_property_sync(int timeout_ms);
int ek_dm_init_sync_status(void);
int ek_msg_send_notice(int msg_id, uint64_t utc_time_sec);
int ek_msg_send_notice_ext(int msg_id, char *msg_data, int msg_data_len, uint64_t utc_time_sec);

/* Tables are the data template's: sDataPoint[] for properties, DeviceAction[] for actions,
 * sEvent[] for events. */
int ekm_init_ProWritable(void *table, int num, char *name, ekm_callback_ProWritable cb, char close_auto_sync);
int ekm_init_ProReadonly(void *table, int num, char *name);
int ekm_init_ProConst(void *table, int num, char *name);
int ekm_init_Action(void *table, int num, char *name, ekm_callback_Action cb);
int ekm_init_Event(void *table, int num);
/* The model lock: the SDK reads and writes the tables' values (properties, event parameters)
 * under it on the MQTT thread; the application changes them under it too. */
void ekm_lock(void);
void ekm_unlock(void);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_VIDEO_SDK_EK_DM_H_ */
