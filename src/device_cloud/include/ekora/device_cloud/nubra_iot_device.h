#ifndef NUBRA_IOT_DEVICE_H_
#define NUBRA_IOT_DEVICE_H_

/* Device identity, the device-information file and the region endpoint table. */

#ifdef __cplusplus
extern "C" {
#endif

#define NUBRA_IOT_DEVICE_SDK_VERSION "3.1.5"

#define MAX_SIZE_OF_PRODUCT_ID 10
#define MAX_SIZE_OF_DEVICE_NAME 48
#define MAX_SIZE_OF_CLIENT_ID 80
#define MAX_SIZE_OF_DEVICE_SECRET 64
#define MAX_SIZE_OF_PRODUCT_SECRET 32
#define MAX_SIZE_OF_REGION 63
#define MAX_SIZE_OF_MQTT_HOST_FMT 127
#define MAX_SIZE_OF_DEVICE_INFO_PATH 128

typedef enum { eCOMMON_DEV = 0, eGW_DEV = 1, eGW_SUB_DEV = 2, eDEFAULT_DEV = 3 } eDevType;

/* The one identity record of the system; every text is terminated. */
typedef struct {
    char product_id[MAX_SIZE_OF_PRODUCT_ID + 1];
    char device_name[MAX_SIZE_OF_DEVICE_NAME + 1];
    char client_id[MAX_SIZE_OF_CLIENT_ID + 1];         /* product id then device name */
    char device_secret[MAX_SIZE_OF_DEVICE_SECRET + 1]; /* Base64 text */
    char product_secret[MAX_SIZE_OF_PRODUCT_SECRET + 1];
    char region[MAX_SIZE_OF_REGION + 1];
    char mqtt_host_fmt[MAX_SIZE_OF_MQTT_HOST_FMT + 1]; /* optional, one %s for the product id */
    eDevType dev_type;
} DeviceInfo;

/* Device-information file (JSON). The path starts as "./device_info.json".
 * Product id and device name must not hold '/', "..", '+', '#' or control
 * characters: they become parts of file names and MQTT topics. */

/* 0; NUBRA_ERR_INVAL for a missing or too long path; NUBRA_ERR_FAILURE when the file does not exist. */
int HAL_SetDevInfoFile(const char *file_name);
/* Zeroes the record, then reads it from the file; 0 or NUBRA_ERR_FAILURE. */
int HAL_GetDevInfoFromFile(const char *file_name, DeviceInfo *dev_info);
/* Reads the record from the stored path; 0 or NUBRA_ERR_DEV_INFO. */
int HAL_GetDevInfo(DeviceInfo *dev_info);
/* Writes the record to the stored path; 0 or NUBRA_ERR_DEV_INFO. */
int HAL_SetDevInfo(DeviceInfo *dev_info);
/* Writes the record to the stored path (a sub-device to its own
 * "./<product id>_<device name>_device_info.json", which then stays the path),
 * through a private temporary file renamed over the old one: a failed write
 * leaves the old file whole. 0 or NUBRA_ERR_FAILURE. */
int iot_save_devinfo_to_json_file(DeviceInfo *dev_info);

/* Clears the record and sets product id, device name and client id; 0 or NUBRA_ERR_FAILURE. */
int iot_device_info_set(DeviceInfo *device_info, const char *product_id, const char *device_name);

/* The one region rule of the whole SDK: a region is one of the table's names, matched
 * exactly ("china", "us-east", "ap-singapore"); a NULL, empty or unlisted one is the default
 * region "china" in every part (endpoints, broker host format, DNS configuration, gateway
 * host and gateway CA). Returns the table's name for region. */
const char *iot_region_of(const char *region);
/* 1 when region is the default region "china" by the rule above. */
int iot_region_is_china(const char *region);

/* Region table; a NULL or unlisted region gets the default ("china") entry. */
const char *iot_get_mqtt_domain(const char *region);
const char *iot_get_dyn_reg_domain(const char *region);
const char *iot_get_log_domain(const char *region);
/* PEM root certificate for "china" and "ap-singapore" by name, NULL for other regions
 * (the TLS layers bring their own CA: this one is not used by the SDK). */
const char *iot_ca_get(const char *region);
/* NULL: the URL transfer helpers pass no CA. */
const char *iot_https_ca_get(void);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_DEVICE_H_ */
