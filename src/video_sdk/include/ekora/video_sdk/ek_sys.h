#ifndef EKORA_VIDEO_SDK_EK_SYS_H_
#define EKORA_VIDEO_SDK_EK_SYS_H_

/* System start and stop of the video SDK, system services, and the SDK configuration file
 * "mr_ekora_cfg.conf" that keeps the learned endpoint hosts and the pushed P2P settings. */

#include <stddef.h>
#include <stdint.h>

#include "ekora/video_sdk/ek_err.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    EK_SYS_CERTIFICATE_TYPE_CERT = 0,
    EK_SYS_CERTIFICATE_TYPE_KEY = 1,
    EK_SYS_CERTIFICATE_TYPE_BUTT = 2
} ek_sys_certificate_type_e;

typedef enum {
    EK_SYS_RECONNECT_STATUS = 0,  /* the SDK reconnects by itself */
    EK_SYS_DISCONNECT_STATUS = 1, /* the connection is given up */
    EK_SYS_INVALID_STATUS = 2
} ek_sys_offline_status_type_e;

typedef enum {
    EK_eLOG_DISABLE = 0,
    EK_eLOG_ERROR = 1,
    EK_eLOG_WARN = 2,
    EK_eLOG_INFO = 3,
    EK_eLOG_DEBUG = 4
} ek_sys_log_level_type_e;

typedef enum {
    EK_COMM_MODULE_BUTT = 0,
    EK_COMM_MODULE_ZELP = 1, /* P2P and STUN */
    EK_COMM_MODULE_MQTT = 2,
    EK_COMM_MODULE_GATEWAY = 3,
    EK_COMM_MODULE_DURO = 4 /* object storage */
} ek_comm_module_e;

typedef struct {
    char dev_cert_file[128];
    char dev_pkey_file[128];
} ek_sys_cert_info;

/* Borrowed texts. */
typedef struct {
    const char *product_id;
    const char *device_name;
    const char *region;         /* null: "china" */
    const char *product_secret; /* dynamic registration only */
    union {
        ek_sys_cert_info *device_cert;
        const char *device_key; /* the device secret */
    };
} ek_sys_device_info;

typedef struct {
    char sys_cache_path[128];
    char sys_store_path[128]; /* folder of the configuration file; not empty */
    char *dev_info_path;      /* read when device_info is null */
    ek_sys_device_info *device_info;
    uint32_t command_timeout; /* ms; 0 keeps the defaults */
    uint32_t keep_alive_ms;   /* 0 keeps the default */
    uint32_t mqtt_ping_interval_ms;
    uint8_t auto_connect_enable;
    uint32_t mqtt_recv_buf_max_size;  /* bytes; 0: 2048 */
    uint32_t mqtt_write_buf_max_size; /* bytes; 0: 4096, room for the longest camera event */
    uint32_t max_channel_num;         /* at most 64 */
    uint32_t comm_use_http;           /* non-zero: plain HTTP with enciphered bodies */
    uint32_t p2p_use_proxy;
    void (*ek_sys_online_cb)(uint64_t time_ms);
    void (*ek_sys_offline_cb)(ek_sys_offline_status_type_e status);
    void (*ek_func_module_status_cb)(uint32_t bits); /* optional */
} ek_sys_init_parm_s;

int ek_sys_init(const ek_sys_init_parm_s *parm);
int ek_sys_exit(void);
void ek_sys_set_log_level(ek_sys_log_level_type_e level);
int ek_sys_set_upload_level(ek_sys_log_level_type_e level);
ek_sys_certificate_type_e ek_sys_get_certificate_type(void);
int ek_sys_get_time(uint64_t *time_ms);
int ek_sys_dyn_reg_device(ek_sys_device_info *info, char *dev_psk, int dev_psk_len);
int ek_sys_active_offline(void);

char *ek_sys_cfg_get_domain_host(ek_comm_module_e module);
int ek_sys_cfg_set_domain_host(ek_comm_module_e module, char *host);
char *ek_sys_cfg_get_p2p_auto_config(void);
/* A JSON object (or null) of at most 127 characters; anything else is refused with -1. */
int ek_sys_cfg_set_p2p_auto_config(char *text);
int ek_sys_cfg_file_update(void);

/* For the SDK's own modules. */
typedef struct {
    char zelp_last_host[128];
    char mqtt_last_host[128];
    char gateway_last_host[128];
    char duro_last_host[128];
} ek_sys_domain_cfg_s;

typedef struct {
    int32_t cfg_opt_count; /* changes since the file was last written */
    ek_sys_domain_cfg_s domain_cfg;
    char p2p_auto_config[128];
    char file_name[192];
} ek_sys_cfg_s;

/* Copies the module's last host into buf (cut to cap - 1 characters) and returns its full
 * length; 0 when there is none or the module is not one of 1..4. */
size_t nubra_ek_sys_cfg_copy_domain_host(ek_comm_module_e module, char *buf, size_t cap);
const char *nubra_ek_sys_get_store_path(void);
const char *nubra_ek_sys_get_cache_path(void);
uint32_t nubra_ek_sys_get_max_chn_num(void);
int nubra_ek_sys_cfg_init(const char *path);
int nubra_ek_sys_load_conf(const char *file_name, ek_sys_cfg_s *cfg);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_VIDEO_SDK_EK_SYS_H_ */
