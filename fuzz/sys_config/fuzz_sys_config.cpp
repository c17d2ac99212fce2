// The SDK's configuration file ("mr_ekora_cfg.conf": the modules' last hosts and the P2P
// configuration) on any content. What the loader keeps fits its slots and the P2P text is a
// JSON object or null; the file the SDK writes back from it loads the same again.
// Input: the file's content.
#include <cJSON.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_sys.h"
#include "../fuzz_check.h"

namespace {

// Memory-backed when the host has it: every input is written and read back twice.
char sg_dir[64];
std::string sg_file;

void remove_dir() {
    unlink(sg_file.c_str());
    unlink((sg_file + ".tmp").c_str());
    rmdir(sg_dir);
}

template <size_t N>
bool terminated(const char (&s)[N]) {
    return strnlen(s, N) < N;
}

void check(const ek_sys_cfg_s &c) {
    CHECK(terminated(c.domain_cfg.zelp_last_host) && terminated(c.domain_cfg.mqtt_last_host));
    CHECK(terminated(c.domain_cfg.gateway_last_host) && terminated(c.domain_cfg.duro_last_host));
    CHECK(terminated(c.p2p_auto_config));
    if (c.p2p_auto_config[0] == '\0') return;
    cJSON *j = cJSON_Parse(c.p2p_auto_config);
    CHECK(j != nullptr && (cJSON_IsObject(j) || cJSON_IsNull(j)));
    cJSON_Delete(j);
}

bool write_file(const uint8_t *data, size_t size) {
    FILE *f = fopen(sg_file.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    snprintf(sg_dir, sizeof(sg_dir), "%s/fuzz_sys_config.XXXXXX",
             access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (mkdtemp(sg_dir) == nullptr) abort();
    sg_file = std::string(sg_dir) + "/mr_ekora_cfg.conf";
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!write_file(data, size)) return 0;
    ek_sys_cfg_s first{};
    CHECK(nubra_ek_sys_load_conf(sg_file.c_str(), &first) == 0);
    check(first);
    // The SDK's own record from the same file, written back once a host changes.
    CHECK(nubra_ek_sys_cfg_init(sg_dir) == 0);
    char duro[128];
    nubra_ek_sys_cfg_copy_domain_host(EK_COMM_MODULE_DURO, duro, sizeof(duro));
    CHECK(strcmp(duro, first.domain_cfg.duro_last_host) == 0);
    char host[] = "gateway.fuzz.example";
    CHECK(ek_sys_cfg_set_domain_host(EK_COMM_MODULE_GATEWAY, host) == 0);
    CHECK(ek_sys_cfg_file_update() == 0);
    ek_sys_cfg_s again{};
    CHECK(nubra_ek_sys_load_conf(sg_file.c_str(), &again) == 0);
    check(again);
    CHECK(strcmp(again.domain_cfg.gateway_last_host, host) == 0);
    CHECK(strcmp(again.domain_cfg.mqtt_last_host, first.domain_cfg.mqtt_last_host) == 0);
    CHECK(strcmp(again.domain_cfg.zelp_last_host, first.domain_cfg.zelp_last_host) == 0);
    CHECK(strcmp(again.domain_cfg.duro_last_host, first.domain_cfg.duro_last_host) == 0);
    CHECK(strcmp(again.p2p_auto_config, first.p2p_auto_config) == 0 ||
          (first.p2p_auto_config[0] == '\0' && strcmp(again.p2p_auto_config, "null") == 0));
    return 0;
}
