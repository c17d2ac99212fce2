/* The demo's two user properties and its part in firmware update. */
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "demo.h"
#include "ekora/device_cloud/nubra_iot_export_data_template.h"
#include "ekora/device_cloud/nubra_iot_export_error.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_dm.h"
#include "ekora/video_sdk/ek_ota.h"
#include "utils_json.h"

namespace {

// Keeps two device properties, a record switch and a list of presets, and carries out firmware
// updates for the SDK. dm_init starts the device model with dm_env_init as its callback, which
// ties the globals here to property entries and registers a callback for each of the two. The
// preset list is held as JSON text and turned into records by _parse_presetList_obj. upgrade_init,
// called by main after the wait for the online status, registers the update callbacks, which
// report their outcome through ek_ota_update_progress.
int8_t g_record_enable = 0;
// One byte more than the array_size of 512 declared in dm_env_init, leaving room for the
// terminator.
char g_preset_text[513];
sDataPoint g_props[2];
preset_s g_presets[kMaxPresets];

void ek_usrcb_ProWritable_record_enable(const void *) {
    Log_d("Get record_enable %d", g_record_enable);
}

void ek_usrcb_ProWritable_presetList(const void *) {
    Log_d("Get presetList %s", g_preset_text);
    /* The array reader walks (and restores) its text: work on a copy. */
    char text[sizeof g_preset_text];
    memcpy(text, g_preset_text, sizeof text);
    // Clears the previous list, so that a shorter one leaves no old records behind it.
    memset(g_presets, 0, sizeof g_presets);
    const int n =
        LITE_dt_parse_obj_array(g_presets, sizeof g_presets, sizeof(preset_s), text, _parse_presetList_obj);
    if (n > 0) {
        Log_d("size: %d", n);
        // The count is bounded by kMaxPresets as well, so the loop stays inside g_presets whatever
        // the reader returns.
        for (int i = 0; i < n && i < kMaxPresets; i++)
            Log_d("Info %d - enabled %d name %s url %s", i, g_presets[i].enabled, g_presets[i].name,
                  g_presets[i].picURL);
    }
}

}  // namespace

// Fills one preset_s from one JSON object. The three keys enabled, name and picURL are required; a
// missing or unreadable one ends with an error, and fields read before it stay written in out.
int _parse_presetList_obj(const char *obj, size_t len, void *out, size_t elem_size) {
    // The limit of 1023 leaves the last byte of text for the terminator: with len 1023 it lands at
    // text[1023].
    if (elem_size != sizeof(preset_s) || len > 1023 || !obj || !out) {
        Log_e("obj_len %zu != %zu", elem_size, sizeof(preset_s));
        return NUBRA_ERR_FAILURE;
    }
    char text[1024];
    memcpy(text, obj, len);
    text[len] = '\0';
    auto *p = static_cast<preset_s *>(out);
    struct {
        const char *key;
        char *dst;
        uint16_t cap;
    } const texts[] = {{"name", p->name, sizeof p->name}, {"picURL", p->picURL, sizeof p->picURL}};
    char *v = LITE_json_value_of("enabled", text);
    if (!v) return NUBRA_ERR_FAILURE;
    int r = LITE_get_int32(&p->enabled, v);
    // The value is a separate allocation, released before r is tested so that the error return
    // does not leak it.
    HAL_Free(v);
    if (r != 0) return r;
    for (const auto &t : texts) {
        v = LITE_json_value_of(t.key, text);
        if (!v) return NUBRA_ERR_FAILURE;
        /* The capacity counts the terminator: a 128-character name is cut to 127. */
        r = LITE_get_string(t.dst, v, t.cap);
        HAL_Free(v);
        if (r != 0) return r;
    }
    return 0;
}

// The entries point at the globals instead of holding values, so data and type must agree with
// them: JINT8 for the int8_t, JARRAY of JOBJECT for the preset text. The keys given to
// ekm_init_ProWritable must equal those set in g_props.
int dm_env_init() {
    g_record_enable = 0;
    memset(g_preset_text, 0, sizeof g_preset_text);
    g_props[0] = sDataPoint{};
    g_props[0].data_property.key = "record_enable";
    g_props[0].data_property.data = &g_record_enable;
    g_props[0].data_property.type = JINT8;
    g_props[0].state = eNOCHANGE;
    g_props[1] = sDataPoint{};
    g_props[1].data_property.key = "presetList";
    g_props[1].data_property.data = g_preset_text;
    g_props[1].data_property.array_info.array_size = 512;
    g_props[1].data_property.array_info.array_type = JOBJECT;
    g_props[1].data_property.type = JARRAY;
    g_props[1].state = eNOCHANGE;
    ekm_init_ProWritable(g_props, 2, const_cast<char *>("record_enable"), ek_usrcb_ProWritable_record_enable,
                         0);
    ekm_init_ProWritable(g_props, 2, const_cast<char *>("presetList"), ek_usrcb_ProWritable_presetList, 0);
    return 0;
}

int dm_init() {
    ek_dm_init_parm_s p{};
    p.ek_dm_env_init_cb = dm_env_init;
    const int r = ek_dm_init(&p);
    if (r != 0) {
        Log_e("model init failed!");
        return r;
    }
    /* The report takes the model lock itself (it is not recursive): only the change is made
     * under it. */
    ekm_lock();
    g_record_enable = 0;
    ekm_unlock();
    ek_dm_property_report("record_enable", nullptr, nullptr);
    return r;
}

int upgrade_prepare() {
    return 0;
}

// Compares the file's size with the announced length, then reports writing and success. Progress
// FAIL carries 0 when the file cannot be opened and 1 when the size differs. The calling thread is
// held for the second of simulated flashing.
void upgrade_firmware_update(char *path, uint32_t length) {
    Log_d("firmware file:%s,len:%d", path, int(length));
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        Log_e("open firmware file:%s failed", path);
        ek_ota_update_progress(EK_OTA_PROGRESS_TYPE_FAIL, 0);
        return;
    }
    // Stays -1 if seeking fails, which can never equal the unsigned length, so that case ends as a
    // size mismatch.
    long long size = -1;  // a length of 32 bits may pass what a 32-bit long holds
    if (fseeko(fp, 0, SEEK_END) == 0) size = (long long)ftello(fp);
    fclose(fp);
    if (size != (long long)length) {
        Log_e("%s real size is wrong, u32FirmwareLen:%lld, fileLen:%lld.\n", path, (long long)length, size);
        ek_ota_update_progress(EK_OTA_PROGRESS_TYPE_FAIL, 1);
        return;
    }
    ek_ota_update_progress(EK_OTA_PROGRESS_TYPE_WRITE_FLASH, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); /* stands for writing the flash */
    ek_ota_update_progress(EK_OTA_PROGRESS_TYPE_SUCCESS, 0);
}

int upgrade_init() {
    ek_ota_init_parm_s p{};
    p.ek_ota_firmware_update_cb = upgrade_firmware_update;
    snprintf(p.firmware_path, sizeof p.firmware_path, "%s/firmware", kDemoDataDir);
    // The folder must exist before ek_ota_init is given its path; without it the update part is
    // not started and -1 is returned.
    if (!demo_private_dir(p.firmware_path)) return -1;
    snprintf(p.firmware_version, sizeof p.firmware_version, "%s", "1.0.0");
    p.ek_ota_prepare_cb = upgrade_prepare;
    const int r = ek_ota_init(&p);
    if (r < 0) Log_e("ek_ota_init failed:%d", r);
    return 0;
}
