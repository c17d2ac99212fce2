#ifndef EKORA_VIDEO_SDK_EK_DM_CORE_H_
#define EKORA_VIDEO_SDK_EK_DM_CORE_H_

/* State of the connection core that the system API and the gateway layer share. */

#include "ekora/video_sdk/ek_sys.h"
#include "ekora/device_cloud/nubra_iot_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The SDK-wide device identity. */
DeviceInfo *nubra_ek_dm_get_DeviceInfo2(void);
/* The application's system record, or null. */
void nubra_ek_dm_set_sys_callback(ek_sys_init_parm_s *parm);
ek_sys_init_parm_s *nubra_ek_dm_get_sys_callback(void);
/* Disconnects the running MQTT client, if any; 0. */
int nubra_ek_mqtt_disconnect(void);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_VIDEO_SDK_EK_DM_CORE_H_ */
