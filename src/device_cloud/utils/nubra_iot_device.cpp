// Device identity: setting it from product id and device name, and the text checks.
#include <string.h>

#include "device_text.h"
#include "nubra_iot_device.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"

namespace device_text {

// Checks identity texts and fills a DeviceInfo from them. iot_device_info_set clears the struct,
// tests both lengths, passes both ids through safe_id, then copies them and joins them into
// client_id. json_string_body is a separate check that this path does not call.
bool safe_id(const char *text) {
    if (!text) return false;
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '+' || c == '#') return false;
        if (c == '.' && p[1] == '.') return false;
    }
    return true;
}

bool json_string_body(const char *text) {
    if (!text) return false;
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') continue;
        // Steps onto the character after the backslash, which may be the terminator.
        ++p;
        if (*p == 'u') {
            for (int i = 1; i <= 4; ++i) {
                const char h = p[i];
                if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
                    return false;
            }
            // Leaves p on the last hex digit; the loop's own step moves past it.
            p += 4;
        } else if (!*p || !strchr("\"\\/bfnrt", *p)) {
            // strchr also finds the terminator, so the !*p test is what refuses a text ending in a
            // lone backslash.
            return false;
        }
    }
    return true;
}

}  // namespace device_text

extern "C" {

int iot_device_info_set(DeviceInfo *device_info, const char *product_id, const char *device_name) {
    POINTER_SANITY_CHECK(device_info, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(product_id, NUBRA_ERR_INVAL);
    POINTER_SANITY_CHECK(device_name, NUBRA_ERR_INVAL);
    // Earlier contents are lost even when a later check fails, so neither id may point into
    // device_info. The copies below bring no terminator and rely on these zeros to end the ids.
    memset(device_info, 0, sizeof(DeviceInfo));
    const size_t pid_len = strlen(product_id);
    const size_t name_len = strlen(device_name);
    if (pid_len > MAX_SIZE_OF_PRODUCT_ID) {
        Log_e("product name(%s) length:(%lu) exceeding limitation", product_id,
              static_cast<unsigned long>(pid_len));
        return NUBRA_ERR_FAILURE;
    }
    if (name_len > MAX_SIZE_OF_DEVICE_NAME) {
        Log_e("device name(%s) length:(%lu) exceeding limitation", device_name,
              static_cast<unsigned long>(name_len));
        return NUBRA_ERR_FAILURE;
    }
    // An empty id passes both this check and the length checks.
    if (!device_text::safe_id(product_id) || !device_text::safe_id(device_name)) {
        Log_e("product id or device name holds characters not allowed in a path or topic");
        return NUBRA_ERR_FAILURE;
    }
    memcpy(device_info->product_id, product_id, pid_len);
    memcpy(device_info->device_name, device_name, name_len);
    const int n =
        HAL_Snprintf(device_info->client_id, sizeof(device_info->client_id), "%s%s", product_id, device_name);
    // A result equal to the buffer size already means a cut text, since the terminator needs a
    // byte. Both ids are already stored when this fails.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(device_info->client_id)) {
        Log_e("set device info failed");
        return NUBRA_ERR_FAILURE;
    }
    Log_i("SDK_Ver: %s, Product_ID: %s, Device_Name: %s", NUBRA_IOT_DEVICE_SDK_VERSION, product_id,
          device_name);
    return NUBRA_RET_SUCCESS;
}

}  // extern "C"
