// The P2P configuration from the cloud on arbitrary documents: the reader on the object as the
// SDK lower-cases it (a configuration it accepts always carries values the P2P library knows),
// and the whole reply or "configureP2P" push through its handler, which applies the "params"
// object and keeps it in the SDK's configuration file (here in a folder of the target's own):
// what is kept is always a JSON object or null that fits the record.
#include <cJSON.h>
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/ek_avt_message.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_sys.h"
#include "../fuzz_check.h"

namespace {
char sg_dir[] = "/tmp/fuzz_p2p_config.XXXXXX";

void remove_dir() {
    const std::string file = std::string(sg_dir) + "/mr_ekora_cfg.conf";
    unlink(file.c_str());
    unlink((file + ".tmp").c_str());
    rmdir(sg_dir);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    if (mkdtemp(sg_dir) == nullptr || nubra_ek_sys_cfg_init(sg_dir) != 0) abort();
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string lower = text;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    p2p_auto_info_t info{};
    if (nubra_avt_parse_p2p_config(lower.c_str(), &info) == 0)
        CHECK(info.protocol >= 0 && info.protocol <= 2 && info.check_mtu_block >= 0 &&
              info.check_mtu_block <= 1);

    char token[] = "token";
    nubra_avt_zelp_config_reply(nullptr, token, &text[0], static_cast<int32_t>(size), CS_COMM_MSG_OK);
    const char *kept = ek_sys_cfg_get_p2p_auto_config();
    if (kept != nullptr) {
        CHECK(strlen(kept) <= 127);
        cJSON *j = cJSON_Parse(kept);
        CHECK(j != nullptr && (cJSON_IsObject(j) || cJSON_IsNull(j)));
        cJSON_Delete(j);
    }
    return 0;
}
