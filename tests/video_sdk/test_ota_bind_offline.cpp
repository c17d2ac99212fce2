// The firmware update and app binding calls refuse what they cannot start: bad records,
// unknown progress types, and an SDK that is not online.
#include <gtest/gtest.h>
#include <string.h>

#include "ekora/video_sdk/ek_app_bind.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_ota.h"

namespace {

void firmware(char *, uint32_t) {}

ek_ota_init_parm_s good_record() {
    ek_ota_init_parm_s p{};
    p.ek_ota_firmware_update_cb = firmware;
    strcpy(p.firmware_path, "/tmp");
    strcpy(p.firmware_version, "1.0.0");
    return p;
}

TEST(OtaInit, RefusesIncompleteRecordsAndStartsOnlyOnline) {
    struct Case {
        const char *name;
        void (*spoil)(ek_ota_init_parm_s &);
        int want;
    };
    const Case cases[] = {
        {"empty folder", [](ek_ota_init_parm_s &p) { p.firmware_path[0] = '\0'; }, EK_ERR_OTA_INIT_PRM_NULL},
        {"empty version", [](ek_ota_init_parm_s &p) { p.firmware_version[0] = '\0'; },
         EK_ERR_OTA_INIT_PRM_NULL},
        {"no callback", [](ek_ota_init_parm_s &p) { p.ek_ota_firmware_update_cb = nullptr; },
         EK_ERR_OTA_INIT_CB_NULL},
        {"offline", [](ek_ota_init_parm_s &) {}, EK_ERR_OTA_START_FAIL},
    };
    EXPECT_EQ(ek_ota_init(nullptr), EK_ERR_OTA_INIT_PRM_NULL);
    for (const Case &c : cases) {
        ek_ota_init_parm_s p = good_record();
        c.spoil(p);
        EXPECT_EQ(ek_ota_init(&p), c.want) << c.name;
    }
    // A refused start leaves nothing to stop.
    EXPECT_EQ(ek_ota_exit(), 0);
}

TEST(OtaProgress, KnownTypesAreAcceptedOthersRefused) {
    // Without a connection nothing can be reported, and the caller hears so; a reboot is never
    // reported.
    for (int type = EK_OTA_PROGRESS_TYPE_WRITE_FLASH; type < EK_OTA_PROGRESS_TYPE_BUTT; ++type)
        EXPECT_EQ(ek_ota_update_progress(static_cast<ek_ota_progress_type_e>(type), 0),
                  type == EK_OTA_PROGRESS_TYPE_REBOOT ? 0 : EK_ERR_DEVICE_OFFLINE)
            << type;
    EXPECT_EQ(ek_ota_update_progress(EK_OTA_PROGRESS_TYPE_BUTT, 0), EK_ERR_OTA_PROGRESS_TYPE_ERROR);
    EXPECT_EQ(ek_ota_update_progress(static_cast<ek_ota_progress_type_e>(-1), 0),
              EK_ERR_OTA_PROGRESS_TYPE_ERROR);
}

TEST(AppBind, OfflineCallsFailAtOnce) {
    char token[] = "tok";
    EXPECT_EQ(ek_ad_send_bind_info(token, 60000), -1001);
    EXPECT_EQ(ek_ad_unbind_device_request(60000), -1001);
}

}  // namespace
