#ifndef EKORA_VIDEO_SDK_EK_APP_BIND_H_
#define EKORA_VIDEO_SDK_EK_APP_BIND_H_

/* Binding the camera to a user's app account over the device cloud's service topic. Both
 * calls are synchronous, need the device online and should not run at the same time. */

#include "ekora/video_sdk/ek_err.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the app's binding token and waits for the cloud's answer: 0 on success, -1001
 * offline, EK_ERR_DM_REPORT_BUSY when it could not be sent, EK_ERR_DM_REPORT_EVENT_FAIL
 * when no successful answer came within timeout_ms. */
int ek_ad_send_bind_info(char *token, int timeout_ms);
/* Asks the cloud to remove the binding; results as above. */
int ek_ad_unbind_device_request(int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_VIDEO_SDK_EK_APP_BIND_H_ */
