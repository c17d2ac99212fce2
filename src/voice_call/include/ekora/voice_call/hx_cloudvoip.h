#ifndef HX_CLOUDVOIP_H_
#define HX_CLOUDVOIP_H_

/* Messenger voice-call client: device registration, login and call over HTTPS.
 * Synchronous, with process-wide state: one caller at a time. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results: 0 success, positive client errors; a service error code comes back negated,
 * hence a plain int. */
typedef int hx_error_t;
enum {
    HXERROR_OK = 0,
    HXERROR_CANCELLED = 1,
    HXERROR_UNKNOWN = 2,
    HXERROR_INVALID_ARGUMENT = 3,
    HXERROR_TIMEOUT = 4,
    HXERROR_NOT_FOUND = 5,
    HXERROR_ALREADY_EXISTS = 6,
    HXERROR_PERMISSION_DENIED = 7,
    HXERROR_RESOURCE_EXHAUSTED = 8,
    HXERROR_FAILED_PRECONDITION = 9,
    HXERROR_ABORTED = 10,
    HXERROR_OUT_OF_RANGE = 11,
    HXERROR_UNIMPLEMENTED = 12,
    HXERROR_INTERNAL = 13,
    HXERROR_UNAVAILABLE = 14,
    HXERROR_DATA_LOSS = 15,
    HXERROR_UNAUTHENTICATED = 16,
    HXERROR_IO = 17,
    HXERROR_RESPONSE = 18,
    HXERROR_INVALID_DEVICEID = 19
};

typedef enum hx_hxa_flavor {
    HX_HXA_FLAVOR_RELEASE = 0,
    HX_HXA_FLAVOR_DEBUG = 1,
    HX_HXA_FLAVOR_DEMO = 2
} hx_hxa_flavor_t;

typedef enum hx_sdk_debug_level {
    HX_VOIPSDK_DEBUG_ERROR = 0,
    HX_VOIPSDK_DEBUG_INFO = 1
} hx_sdk_debug_level_t;

typedef struct hx_cloudvoip_config {
    const char *data_dir; /* folder of the identity file, without a trailing '/' */
    const char *device_id;
    const char *model_id;
    const char *hxa_appid;
    hx_hxa_flavor_t hxa_flavor;
    hx_sdk_debug_level_t log_level;
} hx_cloudvoip_config_t;

typedef enum hx_cloudvoip_member_camera_status {
    HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_OPEN = 0,
    HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_CLOSE = 1
} hx_cloudvoip_member_camera_status_t;

typedef struct hx_cloudvoip_member {
    const char *name;
    const char *id;
    hx_cloudvoip_member_camera_status_t camera_status;
} hx_cloudvoip_member_t;

typedef enum hx_cloudvoip_session_type {
    HX_CLOUDVOIP_SESSION_VIDEO = 0,
    HX_CLOUDVOIP_SESSION_AUDIO = 1
} hx_cloudvoip_session_type_t;

/* The caller's network: one connection at a time. `self` is the client's own copy of
 * the table, so `handle` set by connect is seen by the other operations. */
typedef struct hxvoip_network_impl {
    int (*connect)(struct hxvoip_network_impl *self, const char *host, int port); /* 0 on success */
    int (*disconnect)(struct hxvoip_network_impl *self);
    /* Waits briefly for data; 0 with *got (possibly 0) bytes, -5 when the connection failed or closed. */
    int (*recv)(struct hxvoip_network_impl *self, uint8_t *buf, size_t len, size_t *got);
    /* 0 with *sent bytes, -3 when the connection failed. */
    int (*send)(struct hxvoip_network_impl *self, const uint8_t *buf, size_t len, size_t *sent);
    void *handle;
    size_t buffer_size; /* the shared request/response buffer; 0 means 1024 */
} hxvoip_network_impl_t;

/* The caller's operating system. */
typedef struct hxvoip_os_impl {
    void *(*os_malloc)(size_t size);
    void (*os_free)(void *ptr);
    void (*os_printf)(const char *fmt, va_list args);
    uint32_t (*os_gettime_ms)(void);     /* monotonic */
    uint32_t (*os_gettime_second)(void); /* wall clock, seconds since 1970 */
    void (*os_msleep)(uint32_t ms);
    void (*os_getmac)(uint8_t *mac, size_t len);
    size_t (*os_get_disksize)(void);
    size_t (*os_get_memsize)(void);
    const char *(*os_get_platform)(void);
    /* Opens for reading and writing, creating when absent: a positive descriptor, else 0 or negative. */
    int (*os_create_file)(const char *path);
    int (*os_read_file)(int fd, void *buf, size_t len);        /* bytes read, 0 when none */
    int (*os_write_file)(int fd, const void *buf, size_t len); /* bytes written */
    int (*os_close_file)(int fd);
    int (*os_random)(void); /* non-negative, unpredictable */
    /* Replaces the file at path with exactly these bytes, readable by the owner only, so that a
     * reader sees the old file or the new one whole: len on success, -1 when it cannot be
     * created, fewer bytes when writing or replacing failed. */
    int (*os_save_file)(const char *path, const void *data, size_t len);
} hxvoip_os_impl_t;

/* Both tables are copied; the texts of config are copied. INVALID_DEVICEID when the identity
 * file on disk belongs to another device or model. */
hx_error_t hx_init(hxvoip_network_impl_t *net, hxvoip_os_impl_t *os, hx_cloudvoip_config_t *config);
void hx_destory(void);

hx_error_t hx_device_is_registered(int *is_registered);
/* Exchanges the registration ticket for the device key once; 0 when already registered. */
hx_error_t hx_device_register(const char *sn_ticket);

/* Logs in and asks the service to ring `listener`. custom_query (may be null) is appended to the
 * call's query as key=value pairs; payload (may be null) is plain text, escaped here. */
hx_error_t hx_cloudvoip_client_call(hx_cloudvoip_session_type_t type, hx_cloudvoip_member_t *caller,
                                    hx_cloudvoip_member_t *listener, const char *custom_query,
                                    const char *payload);

#ifdef __cplusplus
}
#endif

#endif /* HX_CLOUDVOIP_H_ */
