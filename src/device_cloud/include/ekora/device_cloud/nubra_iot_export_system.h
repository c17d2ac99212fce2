#ifndef NUBRA_IOT_EXPORT_SYSTEM_H_
#define NUBRA_IOT_EXPORT_SYSTEM_H_

/* System topic: resources asked of the cloud ("$sys/operation/<pid>/<name>",
 * answered on "$sys/operation/result/<pid>/<name>"), in use for the cloud
 * time. The requests yield the MQTT client themselves: one thread at a time,
 * one that may yield the client. */

#include <stdint.h>

#include "nubra_iot_device.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { eRESOURCE_TIME = 0, eRESOURCE_IP = 1 } eSysResourcType;

/* For eRESOURCE_TIME, usrArg is a long that receives the server time in seconds (where long
 * is 32 bits, a time past January 2038 is stored as LONG_MAX: IOT_Get_Ntp_Time has 64 bits).
 * 0 when an answer arrived, NUBRA_ERR_FAILURE otherwise, NUBRA_ERR_INVAL for an unknown type. */
int IOT_Get_Sys_Resource(void *pClient, eSysResourcType eType, DeviceInfo *pDevInfo, void *usrArg);

/* The cloud time in milliseconds, estimated from one request and its round
 * trip: 0, NUBRA_ERR_FAILURE without an answer, NUBRA_ERR_MQTT_NO_CONN when the client is not connected. */
int IOT_Get_Ntp_Time(void *pClient, DeviceInfo *pDevInfo, uint64_t *ntptime);

/* As IOT_Get_Ntp_Time, and sets the system clock from it. */
int IOT_Sync_NtpTime(void *pClient, DeviceInfo *pDevInfo, uint64_t *ntptime);

/* The client's broker host name, or NULL for no client. */
const char *IOT_Get_MQTTAddr(void *pClient);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_EXPORT_SYSTEM_H_ */
