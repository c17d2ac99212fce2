#ifndef NUBRA_IOT_EXPORT_DYNREG_H_
#define NUBRA_IOT_EXPORT_DYNREG_H_

#include "nubra_iot_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Obtains the device secret from the registration endpoint of the device's
 * region, signing the request with the product secret. 0 with device_secret
 * filled; NUBRA_ERR_FAILURE for a local failure or a bad reply; the HTTP
 * client's error when the exchange fails; the reply's non-zero "code" when the
 * cloud refuses; -1 when the reply has no valid "code". On failure the record
 * is left as it was. */
int IOT_DynReg_Device(DeviceInfo *pDevInfo);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_EXPORT_DYNREG_H_ */
