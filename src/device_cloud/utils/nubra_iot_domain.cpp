// Region endpoint table and root certificate, from the deployment settings.
#include <string.h>

#include "device_cloud_settings.h"
#include "nubra_iot_device.h"

namespace {

// Maps a region name to its endpoints and root certificate using constant tables, so the returned
// pointers stay valid and must not be freed. The endpoint getters share lookup, which falls back
// to a table's first row; the certificate getters have no such fallback.
struct RegionDomain {
    const char *region;
    const char *domain;
};

// The first row of each table is the default.
constexpr RegionDomain kMqttDomains[] = {
    {"china", DC_SET_MQTT_DOMAIN_DEFAULT},
    {"us-east", DC_SET_MQTT_DOMAIN_US_EAST},
    {"ap-singapore", DC_SET_MQTT_DOMAIN_AP_SINGAPORE},
};
// With no ap-singapore row here or in kLogUrls, that region gets the china entry from both.
constexpr RegionDomain kDynRegDomains[] = {
    {"china", DC_SET_DYN_REG_DOMAIN_DEFAULT},
    {"us-east", DC_SET_DYN_REG_DOMAIN_US_EAST},
};
constexpr RegionDomain kLogUrls[] = {
    {"china", DC_SET_LOG_URL_DEFAULT},
    {"us-east", DC_SET_LOG_URL_US_EAST},
};

constexpr const char kRootCaPem[] = DC_SET_ROOT_CA_PEM;

// Names must match exactly, including case. A null region takes the default too.
template <size_t N>
const char *lookup(const RegionDomain (&table)[N], const char *region) {
    if (region) {
        for (const RegionDomain &row : table)
            if (strcmp(row.region, region) == 0) return row.domain;
    }
    return table[0].domain;
}

}  // namespace

extern "C" {

// Returns the table's own string, not the argument, so the result outlives the caller's buffer.
const char *iot_region_of(const char *region) {
    if (region) {
        for (const RegionDomain &row : kMqttDomains)
            if (strcmp(row.region, region) == 0) return row.region;
    }
    return kMqttDomains[0].region;
}

// Null and unknown regions count as china, because iot_region_of maps them there first.
int iot_region_is_china(const char *region) {
    return strcmp(iot_region_of(region), "china") == 0 ? 1 : 0;
}

const char *iot_get_mqtt_domain(const char *region) {
    return lookup(kMqttDomains, region);
}
const char *iot_get_dyn_reg_domain(const char *region) {
    return lookup(kDynRegDomains, region);
}
const char *iot_get_log_domain(const char *region) {
    return lookup(kLogUrls, region);
}

// Compares the raw name, so null or an unknown region gives null here even though the endpoint
// lookups treat it as china.
const char *iot_ca_get(const char *region) {
    if (region && (strcmp(region, "china") == 0 || strcmp(region, "ap-singapore") == 0)) return kRootCaPem;
    return nullptr;
}

const char *iot_https_ca_get(void) {
    return nullptr;
}

}  // extern "C"
