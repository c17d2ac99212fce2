#ifndef EK_DNS_H_
#define EK_DNS_H_

// Hosts of the cloud's service modules learned from the cloud, checked by resolving them. The
// device record and the handles are given by the caller: this module calls back into no module
// of the connection core.

#include <stdint.h>

#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "ekora/video_sdk/ek_sys.h"

#define EK_DNS_DOMAIN_NUM 4
#define EK_DNS_IP_NUM 5
#define EK_DNS_DETECT_PERIOD_S 300

typedef enum {
    EK_COMM_DNS_OK = 0,
    EK_COMM_DNS_PARAM_NULL_PTR = 1,
    EK_COMM_DNS_PARAM_INVALID = 2,
    EK_COMM_DNS_MALLOC_FAILED = 3,
    EK_COMM_DNS_OTHER_ERR = 100
} comm_dns_err_code;

typedef struct {
    char ip_str[128];
    char isp[16];
} ek_dns_ip_cfg_node;

typedef struct {
    int server_req_flag;
    int domain_change_flag;
    ek_comm_module_e module_type; /* 0: ignored */
    char domain[128];             /* for MQTT a format with one "%s" for the product id */
    char domain_back[128];
    int32_t ip_num;
    ek_dns_ip_cfg_node ip_cfg_list[EK_DNS_IP_NUM];
} ek_domain_cfg_node;

// dev (its product id names the MQTT host) must outlive the module.
int nubra_ek_dns_domain_init(const DeviceInfo *dev);
int nubra_ek_dns_domain_deinit(void);
// The "configureDNS" push on the service messaging of mqtt_comm_handle.
int nubra_ek_dns_mqtt_reg(void *mqtt_comm_handle);
int nubra_ek_dns_domain_unreg(void *mqtt_comm_handle);
// The configuration request through the gateway handle.
int nubra_ek_dns_cfg_update(void *http_comm_handle);
int nubar_ek_dns_detect(int is_init);
// In how many ms the detection's next pass is due (0: now).
uint32_t nubar_ek_dns_detect_due_ms(void);
// fn runs (on the pushing thread) when a push made the next pass due at once; null for none.
void nubar_ek_dns_set_due_notify(void (*fn)(void));

// A domain list as the configuration reply carries it (push false: "DomainList" of "Name",
// "Domain", "Backup", "IPList" of "IP", "ISP") or the "configureDNS" push (push true:
// "params"."domainList" of "name", "domain", "backup", "ipList" of "ip", "isp"): the number of
// entries read into out (EK_DNS_DOMAIN_NUM at most), or -1 when the document holds no list.
int nubra_ek_dns_read_domain_list(const char *doc, bool push, ek_domain_cfg_node *out);

// The MQTT host format with its one "%s" replaced by the product id, literally; false when it
// does not fit.
bool nubra_ek_dns_format_host(const char *fmt, const char *product_id, char *out, size_t out_size);

#endif  // EK_DNS_H_
