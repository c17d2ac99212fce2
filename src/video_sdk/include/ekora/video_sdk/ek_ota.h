#ifndef EKORA_VIDEO_SDK_EK_OTA_H_
#define EKORA_VIDEO_SDK_EK_OTA_H_

/* Firmware update: once the device is online, ek_ota_init starts a thread that reports the
 * running version, downloads an announced firmware into firmware_path (resuming an
 * interrupted download), checks its MD5 and hands "<firmware_path>/<version>.bin" to the
 * application, which then reports the installation with ek_ota_update_progress. Once it
 * reports that firmware installed (SUCCESS), the thread reports its version as the running
 * one. Stop it with ek_ota_exit before ek_dm_exit. */

#include <stdint.h>

#include "ekora/video_sdk/ek_err.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* required; runs on the update thread with the finished firmware's path and size */
    void (*ek_ota_firmware_update_cb)(char *path, uint32_t size);
    char firmware_path[128];   /* download folder; required */
    char firmware_version[32]; /* running version; required */
    /* optional; non-zero aborts the download attempt */
    int (*ek_ota_prepare_cb)(void);
} ek_ota_init_parm_s;

typedef enum {
    EK_OTA_PROGRESS_TYPE_WRITE_FLASH = 0,
    EK_OTA_PROGRESS_TYPE_REBOOT = 1,
    EK_OTA_PROGRESS_TYPE_SUCCESS = 2,
    EK_OTA_PROGRESS_TYPE_FAIL = 3,
    EK_OTA_PROGRESS_TYPE_BUTT = 4
} ek_ota_progress_type_e;

int ek_ota_init(const ek_ota_init_parm_s *parm);
/* Ends the thread: a download under way stops at once (its connect or read is cut short, not
 * reported as failed, and resumes from its record at the next start). Waits up to about 50 s
 * for a thread held elsewhere (the firmware callback), then stops it by force. */
int ek_ota_exit(void);
int ek_ota_update_progress(ek_ota_progress_type_e type, int value);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_VIDEO_SDK_EK_OTA_H_ */
