#ifndef NUBRA_DYNREG_REPLY_H_
#define NUBRA_DYNREG_REPLY_H_

#include "nubra_iot_device.h"

namespace nubra_dynreg {

// Reads the registration service's reply ({"code":..,"payload":Base64 of the
// AES-128-CBC enciphered document}) into dev->device_secret, deciphering with the
// key from dev->product_secret. 0, the reply's non-zero code, or an error.
int parse_reply(const char *reply, DeviceInfo *dev);

}  // namespace nubra_dynreg

#endif  // NUBRA_DYNREG_REPLY_H_
