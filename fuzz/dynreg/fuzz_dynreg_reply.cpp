// The dynamic-registration reply on any input. The first byte picks what the
// rest is: 0, the reply text as the service sent it; otherwise the document
// inside, which the target enciphers and wraps the way the service does, so the
// deciphered document's reader sees any text too. A secret taken must fit its slot.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "device_cloud_settings.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "services/dynreg/dynreg_reply.h"
#include "utils_aes.h"
#include "utils_base64.h"
#include "../fuzz_check.h"

namespace {
constexpr char kProductSecret[] = "k3yS3cretOfTheProduct0123456789Z";

std::string wrap(const uint8_t *doc, size_t len) {
    uint8_t plain[256] = {0};  // zero padding, as the service pads
    if (len > sizeof(plain)) len = sizeof(plain);
    memcpy(plain, doc, len);
    const uint32_t blocks = static_cast<uint32_t>((len + 15) / 16 * 16);
    uint8_t cipher[256];
    uint8_t iv[16];
    memcpy(iv, DC_SET_DYN_REG_AES_IV, sizeof(iv));
    if (blocks == 0 || utils_aes_cbc(plain, blocks, cipher, sizeof(cipher), UTILS_AES_ENCRYPT,
                                     reinterpret_cast<const uint8_t *>(kProductSecret), 128, iv) != 0)
        return "{\"code\":0,\"payload\":\"\"}";
    unsigned char b64[400];
    size_t olen = 0;
    if (nubra_iot_utils_base64encode(b64, sizeof(b64), &olen, cipher, blocks) != 0) abort();
    return "{\"code\":0,\"payload\":\"" + std::string(reinterpret_cast<char *>(b64), olen) + "\"}";
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string reply = data[0] == 0 ? std::string(reinterpret_cast<const char *>(data + 1), size - 1)
                                           : wrap(data + 1, size - 1);
    DeviceInfo dev;
    memset(&dev, 0, sizeof(dev));
    memcpy(dev.product_secret, kProductSecret, sizeof(kProductSecret));
    memset(dev.device_secret, 0x5a, sizeof(dev.device_secret));
    if (nubra_dynreg::parse_reply(reply.c_str(), &dev) == 0)
        CHECK(strnlen(dev.device_secret, sizeof(dev.device_secret)) < sizeof(dev.device_secret));
    return 0;
}
