#ifndef NUBRA_IOT_EXPORT_H_
#define NUBRA_IOT_EXPORT_H_

/* Public API of the device-cloud library. */
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "nubra_iot_device.h"
#include "nubra_iot_export_dynreg.h"

#endif /* NUBRA_IOT_EXPORT_H_ */
