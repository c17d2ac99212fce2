// The cloud's domain list of the service modules, as the configuration reply and as the
// "configureDNS" push carry it. Input: a byte (bit 0: the push form), then the document.
// What is read fits its slots, names a known module or none, and an MQTT host format gives a
// host that fits or none.
#include <stdint.h>
#include <string.h>

#include <string>

#include "core/ek_dns.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "../fuzz_check.h"

namespace {

template <size_t N>
bool terminated(const char (&s)[N]) {
    return strnlen(s, N) < N;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string doc(reinterpret_cast<const char *>(data + 1), size - 1);
    ek_domain_cfg_node out[EK_DNS_DOMAIN_NUM];
    const int num = nubra_ek_dns_read_domain_list(doc.c_str(), data[0] & 1, out);
    CHECK(num >= -1 && num <= EK_DNS_DOMAIN_NUM);
    for (int i = 0; i < num; ++i) {
        const ek_domain_cfg_node &n = out[i];
        CHECK(terminated(n.domain) && terminated(n.domain_back));
        CHECK(n.ip_num >= 0 && n.ip_num <= EK_DNS_IP_NUM);
        for (int k = 0; k < n.ip_num; ++k)
            CHECK(terminated(n.ip_cfg_list[k].ip_str) && terminated(n.ip_cfg_list[k].isp));
        CHECK(n.module_type == EK_COMM_MODULE_GATEWAY || n.module_type == EK_COMM_MODULE_ZELP ||
              n.module_type == EK_COMM_MODULE_MQTT || n.module_type == EK_COMM_MODULE_DURO ||
              n.module_type == EK_COMM_MODULE_BUTT);
        if (n.module_type != EK_COMM_MODULE_MQTT) continue;
        char host[256];
        if (nubra_ek_dns_format_host(n.domain, "FUZZPID001", host, sizeof(host)))
            CHECK(strlen(host) < sizeof(host));
    }
    return 0;
}
