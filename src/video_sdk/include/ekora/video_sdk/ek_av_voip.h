#ifndef EK_AV_VOIP_H_
#define EK_AV_VOIP_H_

/* Voice and video calls to a messenger user: the device registers once with the messenger's
 * voice-call service and then asks it to ring a user, handing over what the user's app needs to
 * reach the camera over P2P. The media then flows over the ordinary viewer path. All functions
 * run on the application's thread and block while the service answers; one call at a time. */

#include <stdint.h>

#include "ek_cm.h"
#include "ekora/voice_call/hx_cloudvoip.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    ek_cm_venc_type_e v_enc; /* H264 or H265 */
    ek_cm_pixel_type_e pixel;
} voip_video_info_s;

/* The mini-app flavour, passed on as hx_hxa_flavor_t. */
typedef enum {
    VOIP_HXA_TYPE_RELEASE = 0,
    VOIP_HXA_TYPE_DEBUG = 1,
    VOIP_HXA_TYPE_DEMO = 2,
} voip_hxa_type;

/* Initialises the voice-call client (identity file under data_path) and registers the device
 * with ticket unless it is registered already. 0, -1 for a NULL argument, else the client's
 * code. */
int ek_avt_voip_init(hxvoip_os_impl_t *hal, voip_hxa_type type, const char *data_path, const char *model_id,
                     const char *device_id, const char *hxa_appid, const char *ticket);
void ek_avt_voip_exit(void);

/* Rings the messenger user open_id: a video call for EK_CM_STREAM_TYPE_VIDEO, else audio; the
 * camera switches say whether each side starts with its camera on. 0;
 * EK_ERR_AVT_INPUT_PARAM_INVAILD (not initialised, bad v_info, a NULL text, or the call's data
 * longer than 511 characters); EK_ERR_AVT_REQ_CHN_BUSY (a viewer is connected; the service is
 * not contacted); EK_ERR_AVT_FAILED (no P2P information yet); else negative: the client's
 * hx_error_t negated, or the service's error code negated. */
int ek_avt_voip_call(ek_cm_stream_type_e type, const char *open_id, const char *device_id,
                     const char *model_id, const char *hxa_appid, voip_video_info_s v_info,
                     uint32_t caller_camera_switch, uint32_t callee_camera_switch);
/* Tells every viewer watching live or playback that the call ended and stops those streams:
 * the result of the last stop, 0 when there was nothing to stop. */
int ek_avt_voip_hang_up(void);
/* 1 while a viewer is connected, else 0. */
int ek_avt_voip_is_busy(void);

#ifdef __cplusplus
}
#endif

#endif /* EK_AV_VOIP_H_ */
