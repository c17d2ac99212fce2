#ifndef NUBRA_IOT_EXPORT_OTA_H_
#define NUBRA_IOT_EXPORT_OTA_H_

/* Firmware update over MQTT: version report, the cloud's update command, the
 * firmware download in pieces with progress reports, the MD5 check and the
 * result reports. A passive state machine driven by one thread. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    IOT_OTAS_UNINITED = 0,
    IOT_OTAS_INITED = 1,
    IOT_OTAS_FETCHING = 2,
    IOT_OTAS_FETCHED = 3,
    IOT_OTAS_DISCONNECTED = 4
} IOT_OTA_State_Code;

typedef enum {
    IOT_OTA_ERR_NONE = 0,
    IOT_OTA_ERR_FAIL = -1,
    IOT_OTA_ERR_INVALID_PARAM = -2,
    IOT_OTA_ERR_INVALID_STATE = -3,
    IOT_OTA_ERR_STR_TOO_LONG = -4,
    IOT_OTA_ERR_FETCH_FAILED = -5,
    IOT_OTA_ERR_FETCH_NOT_EXIST = -6,
    IOT_OTA_ERR_FETCH_AUTH_FAIL = -7,
    IOT_OTA_ERR_FETCH_TIMEOUT = -8,
    IOT_OTA_ERR_NOMEM = -9,
    IOT_OTA_ERR_OSC_FAILED = -10,
    IOT_OTA_ERR_REPORT_VERSION = -11
} IOT_OTA_Error_Code;

typedef enum {
    IOT_OTAR_DOWNLOAD_TIMEOUT = -1,
    IOT_OTAR_FILE_NOT_EXIST = -2,
    IOT_OTAR_AUTH_FAIL = -3,
    IOT_OTAR_MD5_NOT_MATCH = -4,
    IOT_OTAR_UPGRADE_FAIL = -5,
    IOT_OTAR_NONE = 0,
    IOT_OTAR_DOWNLOAD_BEGIN = 1,
    IOT_OTAR_DOWNLOADING = 2,
    IOT_OTAR_UPGRADE_BEGIN = 3,
    IOT_OTAR_UPGRADE_SUCCESS = 4
} IOT_OTAReportType;

typedef enum {
    IOT_OTAP_BURN_FAILED = -4,
    IOT_OTAP_CHECK_FALIED = -3,
    IOT_OTAP_FETCH_FAILED = -2,
    IOT_OTAP_GENERAL_FAILED = -1,
    IOT_OTAP_FETCH_PERCENTAGE_MIN = 0,
    IOT_OTAP_FETCH_PERCENTAGE_MAX = 100
} IOT_OTA_Progress_Code;

typedef enum {
    IOT_OTAG_FETCHED_SIZE = 0,  /* uint32_t */
    IOT_OTAG_FILE_SIZE = 1,     /* uint32_t */
    IOT_OTAG_MD5SUM = 2,        /* text */
    IOT_OTAG_VERSION = 3,       /* text */
    IOT_OTAG_CHECK_FIRMWARE = 4 /* uint32_t: 1 valid, 0 not; once per download */
} IOT_OTA_CmdType;

/* product_id and device_name are kept by reference; ch_signal is the MQTT client. The
 * update topic is asked for and not waited for: IOT_OTA_IsSubscribed tells when the broker
 * acknowledged it. */
void *IOT_OTA_Init(const char *product_id, const char *device_name, void *ch_signal);
int IOT_OTA_Destroy(void *handle);
/* 0 while the update topic's subscription is not acknowledged (also after the broker refused
 * it or let it time out); else how many times it was acknowledged, which grows by one with each
 * session, as the client renews it after every reconnect. */
int IOT_OTA_IsSubscribed(void *handle);
/* Asks for the update topic again: the subscribe call's result. The caller keeps the MQTT
 * client alive over the call. Reports are published only once the client holds the
 * subscription (it was acknowledged), as only then does the client tell the handle of its
 * destruction. */
int IOT_OTA_Subscribe(void *handle);
/* version: 1 to 32 characters. A refused answer (or one without a result code) leaves
 * IOT_OTA_GetLastError at IOT_OTA_ERR_REPORT_VERSION and the state as it was, so an update
 * command is still taken; the caller reports again later. */
int IOT_OTA_ReportVersion(void *handle, const char *version);
int IOT_OTA_ReportUpgradeBegin(void *handle);
/* A NULL version means the announced one. */
int IOT_OTA_ReportUpgradeSuccess(void *handle, const char *version);
int IOT_OTA_ReportUpgradeFail(void *handle, const char *version);
/* Opens the download of the announced firmware from offset; a non-zero offset
 * keeps the running MD5, which the caller has fed with the bytes it holds. An
 * https URL is fetched over TLS verified against the deployment's root
 * certificate. */
int IOT_OTA_StartDownload(void *handle, uint32_t offset, uint32_t size, bool is_backup);
/* Up to buf_len - 1 bytes of firmware within timeout seconds: the count (never
 * past the announced size), or a negative code. */
int IOT_OTA_FetchYield(void *handle, char *buf, uint32_t buf_len, uint32_t timeout);
int IOT_OTA_IsFetching(void *handle);
int IOT_OTA_IsFetchFinish(void *handle);
void IOT_OTA_UpdateClientMd5(void *handle, char *buff, uint32_t size);
int IOT_OTA_ResetClientMD5(void *handle);
int IOT_OTA_Ioctl(void *handle, IOT_OTA_CmdType type, void *buf, size_t buf_len);
int IOT_OTA_GetLastError(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_EXPORT_OTA_H_ */
