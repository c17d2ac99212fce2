// System API and the SDK configuration file.
#include "ekora/video_sdk/ek_sys.h"

#include <cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/device_cloud/nubra_iot_export_dynreg.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

namespace {

// Validates the start parameters, fills the device record, and keeps a small JSON file of host
// names and a P2P setting under the store path. ek_sys_init copies the caller's parameters into
// sg_sys_parm, loads the file into sg_sys_cfg, fills the shared DeviceInfo and installs the
// callbacks last. Setters change only sg_sys_cfg in memory and count the change;
// ek_sys_cfg_file_update writes the file when that count is not zero. The path getters answer from
// sg_sys_parm, so they have nothing to give before a successful parameter check or after
// ek_sys_exit.
constexpr const char *kSdkVersion = EK_SDK_VERSION;
constexpr const char *kCfgFileName = "mr_ekora_cfg.conf";
// Inclusive limit: 64 channels are accepted, 65 are refused.
constexpr uint32_t kMaxChannels = 64;
// The connection core's keep-alive when the application leaves it 0.
constexpr uint32_t kDefaultKeepAliveMs = 15000;
// Longest host or P2P text in characters; the terminating zero comes on top, so a field needs 128
// bytes.
constexpr size_t kTextMax = 127;

// The SDK's own copy of the start parameters. The callback registration gets its address, so it
// has to be static rather than the caller's structure.
ek_sys_init_parm_s sg_sys_parm{};
ek_sys_cfg_s sg_sys_cfg{};
// Setters, loader and writer change the record and the file together.
std::recursive_mutex sg_cfg_lock;

// Copies text into a fixed array, cutting it to fit and always terminating it. A NULL source gives
// an empty string. A max above the array's room is lowered: with a 16-byte array and max 64, at
// most 15 characters are copied.
template <size_t N>
void copy_text(char (&dst)[N], const char *src, size_t max = N - 1) {
    if (max > N - 1) max = N - 1;
    snprintf(dst, max + 1, "%s", src ? src : "");
}

// Finds the host buffer of a module inside sg_sys_cfg, so that getters and setters share one
// mapping. An unlisted module gives NULL, which callers must test before use.
char *domain_field(ek_comm_module_e module) {
    switch (module) {
        case EK_COMM_MODULE_ZELP:
            return sg_sys_cfg.domain_cfg.zelp_last_host;
        case EK_COMM_MODULE_MQTT:
            return sg_sys_cfg.domain_cfg.mqtt_last_host;
        case EK_COMM_MODULE_GATEWAY:
            return sg_sys_cfg.domain_cfg.gateway_last_host;
        case EK_COMM_MODULE_DURO:
            return sg_sys_cfg.domain_cfg.duro_last_host;
        default:
            return nullptr;
    }
}

// A P2P auto configuration is written into the file as it is, so only a JSON object or null
// that fits the record is taken.
bool p2p_config_acceptable(const char *text) {
    // Too long a text is refused here because cutting JSON at 127 characters would leave it
    // unparsable. 127 characters pass, 128 do not.
    if (strlen(text) > kTextMax) return false;
    cJSON *j = cJSON_Parse(text);
    bool ok = j != nullptr && (cJSON_IsObject(j) || cJSON_IsNull(j));
    cJSON_Delete(j);
    return ok;
}

// Builds the file content from sg_sys_cfg. The key names must match those read by
// nubra_ek_sys_load_conf, or saved values are lost at the next start. The caller holds
// sg_cfg_lock.
std::string cfg_text() {
    cJSON *root = cJSON_CreateObject();
    cJSON *domain = cJSON_AddObjectToObject(root, "domain_cfg");
    cJSON_AddStringToObject(domain, "mqtt_host", sg_sys_cfg.domain_cfg.mqtt_last_host);
    cJSON_AddStringToObject(domain, "zelp_host", sg_sys_cfg.domain_cfg.zelp_last_host);
    cJSON_AddStringToObject(domain, "gateway_host", sg_sys_cfg.domain_cfg.gateway_last_host);
    cJSON_AddStringToObject(domain, "duro_host", sg_sys_cfg.domain_cfg.duro_last_host);
    const char *p2p = sg_sys_cfg.p2p_auto_config;
    // cJSON_AddRawToObject inserts text without checking it, so one bad value would spoil the
    // whole document. An empty or unacceptable setting is therefore written as null.
    if (p2p[0] == '\0' || !p2p_config_acceptable(p2p)) p2p = "null";
    cJSON_AddRawToObject(root, "p2p_auto_cfg", p2p);
    char *printed = cJSON_PrintUnformatted(root);
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(root);
    return text;
}

// Goes on until the whole text is written, since write may take only a part: of 300 bytes a first
// call may take 200, and the next one then starts at offset 200. An interrupted call is repeated;
// a result of 0 counts as failure, so the loop cannot spin.
bool write_all(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The new content goes to a private temporary file beside the old one and replaces it by
// rename, so a crash leaves either the old or the new file, never a cut one; a link placed
// at either name is replaced, never followed.
int write_cfg_file(const char *file_name, const std::string &text) {
    std::string tmp = std::string(file_name) + ".tmp";
    unlink(tmp.c_str());  // left by a crash, or planted
    // O_EXCL demands that the name does not exist, which is why the unlink comes first. Mode 0600
    // limits the file to its owner, and rename carries that mode over to the final name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log_e("fail to open cfg file %s", file_name);
        return -1;
    }
    // fsync comes before the rename so that the final name does not come to point at data still
    // missing on disk.
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    // close stands on the left of && so that it runs even when writing failed; the other order
    // would leak the descriptor.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        Log_e("write data to file failed");
        unlink(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), file_name) != 0) {
        Log_e("fail to open cfg file %s", file_name);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// Overwrites only those fields of cfg for which the file holds a usable value, so the caller sets
// the defaults beforehand. A file that cannot be opened, as on a first start, and one without a
// domain_cfg object both return 0; only a read error gives -1. It takes no lock itself.
int nubra_ek_sys_load_conf(const char *file_name, ek_sys_cfg_s *cfg) {
    FILE *fp = file_name ? fopen(file_name, "rb") : nullptr;
    if (fp == nullptr) {
        Log_w("can't to open cfg file %s", file_name ? file_name : "");
        return 0;
    }
    std::string text;
    char chunk[1024];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), fp)) > 0) text.append(chunk, n);
    // ferror has to be asked before fclose, because the stream is gone afterwards.
    bool read_error = ferror(fp) != 0;
    fclose(fp);
    if (read_error) {
        Log_e("Read file wrong, read_len %d(%d)", static_cast<int>(text.size()), -1);
        return -1;
    }
    cJSON *root = cJSON_Parse(text.c_str());
    cJSON *domain = root ? cJSON_GetObjectItemCaseSensitive(root, "domain_cfg") : nullptr;
    // cJSON_IsObject is false for NULL, so this covers unparsable text, a missing node and a node
    // of another type. The P2P setting is not read in these cases either.
    if (!cJSON_IsObject(domain)) {
        Log_w("get domain_cfg node fail");
        cJSON_Delete(root);
        return 0;
    }
    cJSON *zelp = cJSON_GetObjectItemCaseSensitive(domain, "zelp_host");
    cJSON *mqtt = cJSON_GetObjectItemCaseSensitive(domain, "mqtt_host");
    cJSON *gateway = cJSON_GetObjectItemCaseSensitive(domain, "gateway_host");
    cJSON *duro = cJSON_GetObjectItemCaseSensitive(domain, "duro_host");
    if (!cJSON_IsString(zelp) || !cJSON_IsString(mqtt) || !cJSON_IsString(gateway) || !cJSON_IsString(duro))
        Log_w("get cfg node is null, zelp:%p, mqtt:%p, gataway:%p, duro:%p", static_cast<void *>(zelp),
              static_cast<void *>(mqtt), static_cast<void *>(gateway), static_cast<void *>(duro));
    // Each host is taken on its own: if only mqtt_host is a string, that one is copied and the
    // other three stay as they were. The strings belong to the tree, so they are copied before
    // cJSON_Delete.
    if (cJSON_IsString(zelp)) copy_text(cfg->domain_cfg.zelp_last_host, zelp->valuestring);
    if (cJSON_IsString(mqtt)) copy_text(cfg->domain_cfg.mqtt_last_host, mqtt->valuestring);
    if (cJSON_IsString(gateway)) copy_text(cfg->domain_cfg.gateway_last_host, gateway->valuestring);
    if (cJSON_IsString(duro)) copy_text(cfg->domain_cfg.duro_last_host, duro->valuestring);
    cJSON *p2p = cJSON_GetObjectItemCaseSensitive(root, "p2p_auto_cfg");
    if (p2p) {
        // Printing the node again without whitespace turns it back into text, so indentation in
        // the file does not count towards the length limit. A JSON null becomes the text "null",
        // which the getter reports as no configuration.
        char *raw = cJSON_PrintUnformatted(p2p);
        if (raw && p2p_config_acceptable(raw)) copy_text(cfg->p2p_auto_config, raw);
        cJSON_free(raw);
    }
    cJSON_Delete(root);
    return 0;
}

int nubra_ek_sys_cfg_init(const char *path) {
    if (path == nullptr) {
        Log_w("cfg store path is wrong");
        return EK_ERR_SYS_INIT_PRM_NULL;
    }
    std::lock_guard<std::recursive_mutex> guard(sg_cfg_lock);
    // Clearing the record also sets cfg_opt_count to 0, so values just loaded do not count as
    // unsaved changes. It must come before file_name is built, which it would otherwise erase.
    sg_sys_cfg = ek_sys_cfg_s{};
    snprintf(sg_sys_cfg.file_name, sizeof(sg_sys_cfg.file_name), "%s/%s", path, kCfgFileName);
    if (nubra_ek_sys_load_conf(sg_sys_cfg.file_name, &sg_sys_cfg) != 0) {
        Log_e("load conf failed");
        return EK_ERR_SYS_FILE_OPT_FAIL;
    }
    return 0;
}

int ek_sys_init(const ek_sys_init_parm_s *parm) {
    Log_i("Ekora C SDK Version %s Produce Time %s:%s", kSdkVersion, __DATE__, __TIME__);
    Log_i("git info %s:%s ", "ekora", kSdkVersion);
    if (parm == nullptr) {
        Log_e("input parameter is NULL!");
        return EK_ERR_SYS_INIT_PRM_NULL;
    }
    if (parm->ek_sys_online_cb == nullptr || parm->ek_sys_offline_cb == nullptr) {
        Log_e("callback is NULL!");
        return EK_ERR_SYS_INIT_CB_NULL;
    }
    if (parm->max_channel_num > kMaxChannels) {
        Log_e("invalid channel number %d!", static_cast<int>(parm->max_channel_num));
        return EK_ERR_SYS_INIT_PRM_RANGE;
    }
    // 0 stands for the connection core's default keep-alive.
    const uint32_t keep_alive = parm->keep_alive_ms ? parm->keep_alive_ms : kDefaultKeepAliveMs;
    // Compares against the effective keep-alive, not the raw field. With keep_alive_ms 0 the limit
    // is 15000, so a ping interval of 15000 is refused and 14999 passes.
    if (parm->mqtt_ping_interval_ms >= keep_alive) {
        Log_e("mqtt_ping_interval_ms is larger than keep_alive_ms");
        return EK_ERR_SYS_INIT_PRM_RANGE;
    }
    if (parm->sys_store_path[0] == '\0') {
        Log_e("sys store path is empty");
        return EK_ERR_SYS_INIT_PRM_RANGE;
    }
    sg_sys_parm = *parm;
    // The caller's arrays may be filled to the last byte, so both paths are terminated before they
    // are used as strings.
    sg_sys_parm.sys_cache_path[sizeof(sg_sys_parm.sys_cache_path) - 1] = '\0';
    sg_sys_parm.sys_store_path[sizeof(sg_sys_parm.sys_store_path) - 1] = '\0';
    // The configuration must be loaded before the device record is completed, since a stored MQTT
    // host goes into that record below.
    if (nubra_ek_sys_cfg_init(sg_sys_parm.sys_store_path) != 0) {
        Log_e("get device cfg failed");
        return EK_ERR_SYS_DEVICE_INFORMATION;
    }
    DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
    *dev = DeviceInfo{};
    // Stays -1 when neither device_info nor dev_info_path is given, which ends in the error return
    // below. When both are given, device_info wins and the file is not read.
    int rc = -1;
    if (parm->device_info) {
        const ek_sys_device_info *info = parm->device_info;
        copy_text(dev->product_id, info->product_id, MAX_SIZE_OF_PRODUCT_ID);
        copy_text(dev->device_name, info->device_name, MAX_SIZE_OF_DEVICE_NAME);
        copy_text(dev->region, info->region ? info->region : "china", 64);
        copy_text(dev->device_secret, info->device_key, MAX_SIZE_OF_DEVICE_SECRET);
        rc = 0;
    } else if (parm->dev_info_path) {
        Log_i("read device information from %s", parm->dev_info_path);
        rc = HAL_GetDevInfoFromFile(parm->dev_info_path, dev);
    } else {
        Log_e("read device information failed!");
    }
    {
        std::lock_guard<std::recursive_mutex> guard(sg_cfg_lock);
        // A host saved in the configuration replaces whatever the device source left in
        // mqtt_host_fmt; an empty one leaves it alone.
        if (sg_sys_cfg.domain_cfg.mqtt_last_host[0])
            copy_text(dev->mqtt_host_fmt, sg_sys_cfg.domain_cfg.mqtt_last_host);
    }
    if (rc != 0) {
        Log_e("get device informatin failed!");
        return EK_ERR_SYS_DEVICE_INFORMATION;
    }
    Log_i("Device %s %s region %s", dev->product_id, dev->device_name, dev->region);
    nubra_ek_dm_set_sys_callback(&sg_sys_parm);
    return 0;
}

// Does not write the configuration file. Changes made by the setters have to be stored with
// ek_sys_cfg_file_update first, because the next ek_sys_init clears the record and loads the file
// again.
int ek_sys_exit(void) {
    sg_sys_parm = ek_sys_init_parm_s{};
    nubra_ek_dm_set_sys_callback(nullptr);
    *nubra_ek_dm_get_DeviceInfo2() = DeviceInfo{};
    return 0;
}

void ek_sys_set_log_level(ek_sys_log_level_type_e level) {
    // The number is passed on unchanged, so the two enums must keep equal values for equal levels.
    IOT_Log_Set_Level(static_cast<LOG_LEVEL>(level));
}

int ek_sys_set_upload_level(ek_sys_log_level_type_e) {
    return EK_ERR_SYS_NOT_SUPPORT;
}

ek_sys_certificate_type_e ek_sys_get_certificate_type(void) {
    return EK_SYS_CERTIFICATE_TYPE_KEY;
}

// Stores a time even when it returns EK_ERR_SYS_NTP_NOT_AVAILABLE. That value is then the
// monotonic clock in milliseconds, usable for differences but not as a date.
int ek_sys_get_time(uint64_t *time_ms) {
    if (time_ms == nullptr) return EK_ERR_SYS_INIT_PRM_NULL;
    *time_ms = nubra_ek_tm_get_current_time_ms();
    return nubra_ek_tm_ntp_is_valid() ? 0 : EK_ERR_SYS_NTP_NOT_AVAILABLE;
}

// Registers with the product's secret and hands back the device secret obtained. It works on a
// local DeviceInfo, so the shared record used by ek_sys_init is not touched.
int ek_sys_dyn_reg_device(ek_sys_device_info *info, char *dev_psk, int dev_psk_len) {
    if (info == nullptr || dev_psk == nullptr || dev_psk_len <= 0) return EK_ERR_SYS_INIT_PRM_NULL;
    DeviceInfo dev{};
    copy_text(dev.product_id, info->product_id, MAX_SIZE_OF_PRODUCT_ID);
    copy_text(dev.product_secret, info->product_secret, MAX_SIZE_OF_PRODUCT_SECRET);
    copy_text(dev.device_name, info->device_name, MAX_SIZE_OF_DEVICE_NAME);
    // The registration host of the device's own region (the region table's; none given: china).
    copy_text(dev.region, info->region ? info->region : "china", MAX_SIZE_OF_REGION);
    if (IOT_DynReg_Device(&dev) != 0) {
        Log_e("dynamic register fail");
        return EK_ERR_SYS_DYNAMIC_REG_DEVIECE;
    }
    size_t len = strlen(dev.device_secret);
    // The terminating zero needs a byte too: a secret of 24 characters needs a buffer of at least
    // 25. Nothing is written to dev_psk when it does not fit.
    if (len >= static_cast<size_t>(dev_psk_len)) {
        Log_w("input dev psk buf not enough");
        memset(&dev, 0, sizeof(dev));
        return EK_ERR_SYS_INIT_PRM_NULL;
    }
    memcpy(dev_psk, dev.device_secret, len);
    dev_psk[len] = '\0';
    memset(&dev, 0, sizeof(dev));
    return 0;
}

int ek_sys_active_offline(void) {
    nubra_ek_mqtt_disconnect();
    return 0;
}

// Returns a pointer into sg_sys_cfg, not a copy, so the text behind it changes with a later setter
// call or a new init. NULL stands both for an unsupported module and for a host that is not set.
char *ek_sys_cfg_get_domain_host(ek_comm_module_e module) {
    char *field = domain_field(module);
    if (field == nullptr) {
        Log_w("don't support module:%d", static_cast<int>(module));
        return nullptr;
    }
    return field[0] ? field : nullptr;
}

// Returns the full length of the host, not the number of characters stored, so a result of cap or
// more tells that it was cut. A 40-character host with cap 32 stores 31 characters and returns 40.
size_t nubra_ek_sys_cfg_copy_domain_host(ek_comm_module_e module, char *buf, size_t cap) {
    if (buf == nullptr || cap == 0) return 0;
    buf[0] = '\0';
    // Copied under the lock: the DNS detection rewrites the hosts on another thread.
    std::lock_guard<std::recursive_mutex> guard(sg_cfg_lock);
    const char *field = domain_field(module);
    if (field == nullptr) return 0;
    snprintf(buf, cap, "%s", field);
    return strlen(field);
}

int ek_sys_cfg_set_domain_host(ek_comm_module_e module, char *host) {
    if (host == nullptr) {
        Log_e("module:%d input host is NULL", static_cast<int>(module));
        return -1;
    }
    if (host[0] == '\0') {
        Log_e("module:%d input host is invaild", static_cast<int>(module));
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(sg_cfg_lock);
    char *field = domain_field(module);
    if (field == nullptr) {
        Log_w("don't support module:%d", static_cast<int>(module));
        return -1;
    }
    // The array size is lost behind the char pointer, so the bound comes from kTextMax; the four
    // host fields must therefore hold at least 128 bytes. A longer host is cut.
    snprintf(field, kTextMax + 1, "%s", host);
    // Marks the record as changed. Without it ek_sys_cfg_file_update would skip the write and the
    // new host would be gone after a restart.
    sg_sys_cfg.cfg_opt_count++;
    return 0;
}

// An empty setting and the text "null" both mean no configuration and give NULL. Otherwise the
// pointer leads into the shared record and is not the caller's to free.
char *ek_sys_cfg_get_p2p_auto_config(void) {
    std::lock_guard<std::recursive_mutex> guard(sg_cfg_lock);
    if (sg_sys_cfg.p2p_auto_config[0] == '\0') copy_text(sg_sys_cfg.p2p_auto_config, "null");
    if (strcmp(sg_sys_cfg.p2p_auto_config, "null") == 0) return nullptr;
    return sg_sys_cfg.p2p_auto_config;
}

int ek_sys_cfg_set_p2p_auto_config(char *text) {
    if (text == nullptr || text[0] == '\0') {
        Log_e("input config_str is invaild");
        return -1;
    }
    // Checked before the lock is taken, since only the caller's text is involved. The text "null"
    // is accepted and so serves to clear the setting.
    if (!p2p_config_acceptable(text)) {
        Log_e("p2p auto config refused: not a JSON object of at most %d characters",
              static_cast<int>(kTextMax));
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(sg_cfg_lock);
    copy_text(sg_sys_cfg.p2p_auto_config, text);
    sg_sys_cfg.cfg_opt_count++;
    return 0;
}

int ek_sys_cfg_file_update(void) {
    // Held from building the text until the count is reset. A setter getting in between would have
    // its change counted as saved although the file lacks it.
    std::lock_guard<std::recursive_mutex> guard(sg_cfg_lock);
    if (sg_sys_cfg.cfg_opt_count == 0) return 0;
    if (write_cfg_file(sg_sys_cfg.file_name, cfg_text()) != 0) return EK_ERR_SYS_FILE_OPT_FAIL;
    // Reset only after the write succeeded, so after a failure the next call tries again.
    sg_sys_cfg.cfg_opt_count = 0;
    return 0;
}

const char *nubra_ek_sys_get_store_path(void) {
    return sg_sys_parm.sys_store_path[0] ? sg_sys_parm.sys_store_path : nullptr;
}

const char *nubra_ek_sys_get_cache_path(void) {
    return sg_sys_parm.sys_cache_path[0] ? sg_sys_parm.sys_cache_path : nullptr;
}

// Gives 0 before ek_sys_init and after ek_sys_exit.
uint32_t nubra_ek_sys_get_max_chn_num(void) {
    return sg_sys_parm.max_channel_num;
}

}  // extern "C"
