// Firmware update thread: waits for an announced firmware, downloads it into the
// application's folder (resuming from the progress record), checks its MD5 and hands the
// finished file to the application.
#include <cJSON.h>
#include <errno.h>
#include <mbedtls/md5.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/ek_dm_client.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_export_ota.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_ota.h"

namespace {

constexpr uint32_t kBufLen = 8193;
constexpr size_t kChunk = 8192;
constexpr size_t kInfoLen = 128;
constexpr int kExitSteps = 501;

struct OTAContextData {
    void *ota_handle;
    void *mqtt_client;  // the client the handle was made on, for the record: every use goes through a lease
    char ota_file_path[128];
    char running_version[32];
    char fw_file_path[128];
    char fw_info_file_path[128];
    char remote_version[32];
    uint32_t fw_file_size;
    char local_version[32];
    int downloaded_size;
    bool report_pub_ack;
    int report_packet_id;
    bool is_backup_domain;
    char fw_bin_path[128];
    // MD5 of the bytes already on disk, for a download that finished before a restart.
    char local_md5[33];
    // The connection core's client the handle was made on: the handle is used while that
    // client runs, and the client itself only through a lease of the core.
    uint64_t generation;
};

ek_ota_init_parm_s g_parm{};
ThreadParams g_thread{};
std::atomic<uint8_t> g_exit{0};
// Signalled by ek_ota_exit: the thread's pauses end at once.
std::mutex g_exit_lock;
std::condition_variable g_exit_cv;
std::atomic<uint8_t> g_end{1};
std::atomic<bool> g_running{false};
// Guards the OTA client against the thread destroying it while the application reports.
std::mutex g_handle_lock;
void *g_ota_handle = nullptr;
uint64_t g_ota_generation = 0;
bool g_burning_reported = false;
// The firmware last handed to the application: the version its results are reported for,
// also after the next version report has cleared the announcement.
char g_handed_version[32] = "";
// The version the thread reports: the one the application runs, and after it reported a
// handed firmware installed, that firmware's (else the cloud would announce it again).
char g_running_version[32] = "";

// A pause of ms that an exit request ends early; false when an exit was asked.
bool pause_ms(uint32_t ms) {
    std::unique_lock<std::mutex> lk(g_exit_lock);
    return !g_exit_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_exit.load() != 0; });
}

// Whether the client the handle was made on lives and is connected.
bool connected(const OTAContextData *c) {
    EkClientLease lease;
    return lease.alive(c->generation) && IOT_MQTT_IsConnected(lease.live_mqtt());
}

// What IOT_MQTT_Yield(client, ms) says of the handle's client, with the pause taken outside the
// lease: the client is never held while this thread sleeps.
int yield(const OTAContextData *c, uint32_t ms) {
    int rc;
    {
        EkClientLease lease;
        // A client taken away is about to be destroyed, and the handle made on it is of no use.
        rc = lease.alive(c->generation) ? IOT_MQTT_Yield(lease.live_mqtt(), 1) : NUBRA_ERR_MQTT_NO_CONN;
    }
    if (rc == 0 || rc == NUBRA_RET_MQTT_RECONNECTED) pause_ms(ms);
    return rc;
}

// The announced version names three files in the folder: it must stay a plain name there.
bool usable_file_name(const char *name) {
    if (name[0] == '\0' || name[0] == '.') return false;
    for (const char *p = name; *p; ++p) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (ch < 0x20 || ch > 0x7e || ch == '/' || ch == '\\' || ch == '"') return false;
    }
    return true;
}

bool form_name(char *out, size_t size, const char *folder, const char *version, const char *ext) {
    const int n = snprintf(out, size, "%s/%s.%s", folder, version, ext);
    return n > 0 && static_cast<size_t>(n) < size;
}

void to_hex(const unsigned char *digest, char *out) {
    for (int i = 0; i < 16; ++i) snprintf(out + i * 2, 3, "%02x", digest[i]);
}

int update_local_fw_info(const OTAContextData *c) {
    char data[kInfoLen + 1] = {0};
    snprintf(data, sizeof(data), "{\"version\":\"%s\", \"downloaded_size\":%d}", c->remote_version,
             c->downloaded_size);
    FILE *f = fopen(c->fw_info_file_path, "wb");
    if (f == nullptr) {
        Log_e("open file %s failed", c->fw_info_file_path);
        return -1;
    }
    const size_t n = fwrite(data, 1, kInfoLen, f);
    const int closed = fclose(f);
    if (n != kInfoLen || closed != 0) {
        Log_e("save version to file err");
        return -1;
    }
    return 0;
}

void get_local_fw_info(OTAContextData *c) {
    c->local_version[0] = '\0';
    c->downloaded_size = 0;
    FILE *f = fopen(c->fw_info_file_path, "rb");
    if (f == nullptr) {
        Log_w("open file %s failed:%s", c->fw_info_file_path, strerror(errno));
        return;
    }
    char data[kInfoLen + 1] = {0};
    long len = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    if (len < 1 || len > static_cast<long>(kInfoLen)) {
        Log_e("%s fw info file invalid len %d", c->fw_info_file_path, static_cast<int>(len));
        fclose(f);
        return;
    }
    rewind(f);
    const size_t n = fread(data, 1, static_cast<size_t>(len), f);
    fclose(f);
    if (n != static_cast<size_t>(len)) {
        Log_e("read data len (%d) less than needed (%d), %s", static_cast<int>(n), static_cast<int>(len),
              data);
        return;
    }
    Log_d("fw_info: %s", data);
    cJSON *root = cJSON_Parse(data);
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(root, "version");
    const cJSON *size = cJSON_GetObjectItemCaseSensitive(root, "downloaded_size");
    if (cJSON_IsString(version) && cJSON_IsNumber(size)) {
        snprintf(c->local_version, sizeof(c->local_version), "%.31s", version->valuestring);
        const double v = size->valuedouble;
        c->downloaded_size = v > 0 && v < 2147483647.0 ? static_cast<int>(v) : 0;
        Log_d("FW local version: %s local_size %d", c->local_version, c->downloaded_size);
    }
    cJSON_Delete(root);
}

// Feeds the OTA client's MD5 with the bytes already on disk; 0 when all of them were there.
int regen_ota_md5(OTAContextData *c, char *buf) {
    int rc = IOT_OTA_ResetClientMD5(c->ota_handle);
    if (rc != 0) {
        Log_e("reset MD5 failed: %d", rc);
        return rc;
    }
    FILE *f = fopen(c->fw_file_path, "rb");
    if (f == nullptr) {
        Log_e("open file %s failed", c->fw_file_path);
        return -1;
    }
    mbedtls_md5_context md5;
    mbedtls_md5_init(&md5);
    mbedtls_md5_starts_ret(&md5);
    size_t total = 0;
    const size_t want = static_cast<size_t>(c->downloaded_size);
    rc = 0;
    while (total < want) {
        const size_t part = want - total < kChunk ? want - total : kChunk;
        const size_t n = fread(buf, 1, part, f);
        if (n != part) {
            Log_e("read from %s data len %u not expected", c->fw_file_path, static_cast<unsigned>(n));
            rc = -1;
            break;
        }
        IOT_OTA_UpdateClientMd5(c->ota_handle, buf, static_cast<uint32_t>(n));
        mbedtls_md5_update_ret(&md5, reinterpret_cast<unsigned char *>(buf), n);
        total += n;
    }
    fclose(f);
    Log_d("total read: %d", static_cast<int>(total));
    unsigned char digest[16];
    mbedtls_md5_finish_ret(&md5, digest);
    mbedtls_md5_free(&md5);
    if (rc == 0) {
        to_hex(digest, c->local_md5);
        Log_i("local MD5 update done!");
    }
    return rc;
}

// Step 5: the offset to resume from, 0 when nothing on disk can be trusted.
void resume_offset(OTAContextData *c, char *buf) {
    get_local_fw_info(c);
    if (c->downloaded_size <= 0) {
        Log_w("local info offset invalid: %d", c->downloaded_size);
        c->downloaded_size = 0;
        return;
    }
    if (strcmp(c->local_version, c->remote_version) != 0 ||
        static_cast<uint32_t>(c->downloaded_size) > c->fw_file_size) {
        c->downloaded_size = 0;
        return;
    }
    Log_i("calc MD5 for resuming download from offset: %d", c->downloaded_size);
    const int rc = regen_ota_md5(c, buf);
    if (rc != 0) {
        Log_e("regen OTA MD5 error: %d", rc);
        c->downloaded_size = 0;
    }
}

bool download(OTAContextData *c, char *buf) {
    if (c->downloaded_size == 0) {
        Log_i("delete obsolete local FW files");
        remove(c->fw_file_path);
        remove(c->fw_info_file_path);
    }
    int rc = IOT_OTA_StartDownload(c->ota_handle, static_cast<uint32_t>(c->downloaded_size), c->fw_file_size,
                                   c->is_backup_domain);
    if (rc != 0) {
        Log_e("OTA download start err,rc:%d", rc);
        return false;
    }
    // Written at the recorded offset: bytes past it (written before the record was) go.
    FILE *f = fopen(c->fw_file_path, c->downloaded_size == 0 ? "wb+" : "rb+");
    if (f != nullptr && c->downloaded_size > 0 &&
        (ftruncate(fileno(f), c->downloaded_size) != 0 || fseek(f, c->downloaded_size, SEEK_SET) != 0)) {
        fclose(f);
        f = nullptr;
    }
    if (f == nullptr) {
        Log_e("open file failed");
        Log_e("write data to file failed");
        return false;
    }
    bool failed = false;
    do {
        const int len = IOT_OTA_FetchYield(c->ota_handle, buf, kBufLen, 1);
        if (len > 0) {
            if (fwrite(buf, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len) || fflush(f) != 0) {
                Log_e("write %d data to file %s failed %d", len, c->fw_file_path, errno);
                Log_e("write data to file failed");
                failed = true;
                break;
            }
        } else if (len < 0) {
            Log_e("download fail rc=%d", len);
            failed = true;
            break;
        }
        uint32_t fetched = 0;
        IOT_OTA_Ioctl(c->ota_handle, IOT_OTAG_FETCHED_SIZE, &fetched, sizeof(fetched));
        c->downloaded_size = static_cast<int>(fetched);
        rc = update_local_fw_info(c);
        if (rc != 0) {
            Log_e("update local fw info err,rc:%d", rc);
        } else {
            Log_d("update local fw info success, size;%d", c->downloaded_size);
        }
        rc = yield(c, 100);
        if (rc < 0) {
            Log_e("MQTT error: %d", rc);
            break;
        }
    } while (!IOT_OTA_IsFetchFinish(c->ota_handle) && !g_exit.load());
    fclose(f);
    if (failed || !IOT_OTA_IsFetchFinish(c->ota_handle)) return false;
    remove(c->fw_info_file_path);
    return true;
}

bool firmware_valid(OTAContextData *c, bool fetched_now) {
    bool valid = false;
    if (fetched_now) {
        uint32_t ok = 0;
        valid = IOT_OTA_Ioctl(c->ota_handle, IOT_OTAG_CHECK_FIRMWARE, &ok, sizeof(ok)) == 0 && ok == 1;
    } else {
        // Nothing was fetched, so the client cannot check: compare with the announced MD5.
        char announced[33] = {0};
        valid = IOT_OTA_Ioctl(c->ota_handle, IOT_OTAG_MD5SUM, announced, sizeof(announced)) == 0 &&
                strcmp(announced, c->local_md5) == 0;
    }
    if (valid) {
        Log_i("The firmware is valid! OTA success!");
    } else {
        Log_e("The firmware is invalid");
        // A record of a complete but wrong file would fail every retry the same way.
        remove(c->fw_info_file_path);
    }
    return valid;
}

// Waits for an announcement; true when one came.
bool wait_announcement(OTAContextData *c) {
    while (true) {
        const int rc = yield(c, 1000);
        if (rc < 0) {
            Log_e("MQTT error: %d", rc);
            return false;
        }
        if (IOT_OTA_IsFetching(c->ota_handle)) return true;
        if (g_exit.load() || !connected(c)) return false;
    }
}

bool prepare_files(OTAContextData *c) {
    IOT_OTA_Ioctl(c->ota_handle, IOT_OTAG_FILE_SIZE, &c->fw_file_size, sizeof(c->fw_file_size));
    IOT_OTA_Ioctl(c->ota_handle, IOT_OTAG_VERSION, c->remote_version, sizeof(c->remote_version));
    if (!usable_file_name(c->remote_version)) {
        Log_e("announced firmware version cannot name a file");
        return false;
    }
    if (!form_name(c->fw_file_path, sizeof(c->fw_file_path), c->ota_file_path, c->remote_version, "tmp") ||
        !form_name(c->fw_info_file_path, sizeof(c->fw_info_file_path), c->ota_file_path, c->remote_version,
                   "txt") ||
        !form_name(c->fw_bin_path, sizeof(c->fw_bin_path), c->ota_file_path, c->remote_version, "bin")) {
        Log_e("firmware file name too long");
        return false;
    }
    return true;
}

int process_ota(OTAContextData *c) {
    {
        std::lock_guard<std::mutex> g(g_handle_lock);
        snprintf(c->running_version, sizeof(c->running_version), "%s", g_running_version);
    }
    int rc = IOT_OTA_ReportVersion(c->ota_handle, c->running_version);
    if (rc < 0) {
        Log_e("report FW version %s failed %d", c->running_version, rc);
        return 0;
    }
    Log_i("report running FW version: %s", c->running_version);
    // Without an announcement there is no upgrade to report as failed.
    if (!wait_announcement(c)) return 0;
    if (g_parm.ek_ota_prepare_cb != nullptr && (rc = g_parm.ek_ota_prepare_cb()) != 0) {
        Log_e("Failed to prepare for ota, error %d", rc);
        IOT_OTA_ReportUpgradeFail(c->ota_handle, nullptr);
        return 0;
    }
    char *buf = static_cast<char *>(HAL_Malloc(kBufLen));
    if (buf == nullptr) {
        Log_e("malloc buf len %d for ota failed", static_cast<int>(kBufLen));
        IOT_OTA_ReportUpgradeFail(c->ota_handle, nullptr);
        return 0;
    }
    bool ok = prepare_files(c);
    if (ok) {
        c->local_md5[0] = '\0';
        resume_offset(c, buf);
        bool fetched_now = true;
        if (c->downloaded_size > 0 && static_cast<uint32_t>(c->downloaded_size) == c->fw_file_size) {
            Log_i("FW download finished size: %u", static_cast<unsigned>(c->fw_file_size));
            fetched_now = false;
        } else {
            ok = download(c, buf);
        }
        ok = ok && firmware_valid(c, fetched_now);
    }
    HAL_Free(buf);
    c->is_backup_domain = !c->is_backup_domain;
    if (ok && rename(c->fw_file_path, c->fw_bin_path) != 0) {
        Log_e("rename %s failed: %s", c->fw_file_path, strerror(errno));
        ok = false;
    }
    if (!ok) {
        IOT_OTA_ReportUpgradeFail(c->ota_handle, nullptr);
        return 0;
    }
    // Also when the download had finished before a restart: the record has served.
    remove(c->fw_info_file_path);
    c->is_backup_domain = false;
    {
        std::lock_guard<std::mutex> g(g_handle_lock);
        snprintf(g_handed_version, sizeof(g_handed_version), "%s", c->remote_version);
    }
    g_parm.ek_ota_firmware_update_cb(c->fw_bin_path, c->fw_file_size);
    return 1;
}

void ota_thread(void *arg) {
    auto *c = static_cast<OTAContextData *>(arg);
    while (!g_exit.load() && connected(c)) {
        const int rc = yield(c, 500);
        if (rc == NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT) {
            pause_ms(1000);
            continue;
        }
        if (rc != 0 && rc != NUBRA_RET_MQTT_RECONNECTED) {
            Log_e("exit with error: %d", rc);
            break;
        }
        if (process_ota(c) == 0 && !g_exit.load()) {
            Log_e("OTA failed! Try again");
            pause_ms(2000);
        }
    }
    {
        std::lock_guard<std::mutex> g(g_handle_lock);
        g_ota_handle = nullptr;
        IOT_OTA_Destroy(c->ota_handle);
    }
    HAL_Free(c);
    g_running = false;
    g_end = 1;
}

// The caller holds g_handle_lock.
const char *handed_version() {
    return g_handed_version[0] ? g_handed_version : nullptr;
}

}  // namespace

extern "C" {

int ek_ota_init(const ek_ota_init_parm_s *parm) {
    if (parm == nullptr || parm->firmware_path[0] == '\0' || parm->firmware_version[0] == '\0') {
        Log_e("invalid parameter!");
        return EK_ERR_OTA_INIT_PRM_NULL;
    }
    if (parm->ek_ota_firmware_update_cb == nullptr) {
        Log_e("invalid parameter!");
        return EK_ERR_OTA_INIT_CB_NULL;
    }
    // One thread: a second would share the flags and the files.
    if (g_running.exchange(true)) {
        Log_e("ota thread already running");
        return EK_ERR_OTA_START_FAIL;
    }
    g_parm = *parm;
    auto *c = static_cast<OTAContextData *>(HAL_Malloc(sizeof(OTAContextData)));
    if (c == nullptr) {
        Log_e("malloc failed");
        g_running = false;
        return -1;
    }
    memset(c, 0, sizeof(*c));
    {
        // Made on the running client, under a lease: the client cannot go meanwhile.
        EkClientLease lease;
        const DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
        c->mqtt_client = lease.mqtt();
        c->generation = lease.generation();
        c->ota_handle =
            c->mqtt_client ? IOT_OTA_Init(dev->product_id, dev->device_name, c->mqtt_client) : nullptr;
        if (c->mqtt_client == nullptr) Log_e("mqtt is not construct");
    }
    if (c->ota_handle == nullptr) {
        Log_e("ota init failed");
        HAL_Free(c);
        g_running = false;
        return EK_ERR_OTA_START_FAIL;
    }
    snprintf(c->ota_file_path, sizeof(c->ota_file_path), "%.127s", parm->firmware_path);
    snprintf(c->running_version, sizeof(c->running_version), "%.31s", parm->firmware_version);
    {
        std::lock_guard<std::mutex> g(g_handle_lock);
        g_ota_handle = c->ota_handle;
        g_ota_generation = c->generation;
        g_burning_reported = false;
        g_handed_version[0] = '\0';
        snprintf(g_running_version, sizeof(g_running_version), "%s", c->running_version);
    }
    // Cleared before the thread starts, so an exit asked at once is not lost.
    g_exit = 0;
    g_end = 0;
    g_thread = ThreadParams{};
    g_thread.thread_name = "ota_thread";
    g_thread.thread_func = ota_thread;
    g_thread.user_arg = c;
    g_thread.stack_size = 4096;
    g_thread.priority = 1;
    const int rc = HAL_ThreadCreate(&g_thread);
    if (rc != 0) {
        Log_e("create thread %s fail: %d", g_thread.thread_name, rc);
        {
            std::lock_guard<std::mutex> g(g_handle_lock);
            g_ota_handle = nullptr;
        }
        IOT_OTA_Destroy(c->ota_handle);
        HAL_Free(c);
        g_end = 1;
        g_running = false;
        return EK_ERR_OTA_START_FAIL;
    }
    return 0;
}

int ek_ota_exit(void) {
    {
        std::lock_guard<std::mutex> g(g_exit_lock);
        g_exit = 1;
        g_exit_cv.notify_all();
    }
    for (int i = 0; i < kExitSteps; ++i) {
        if (g_end.load()) return 0;
        HAL_SleepMs(100);
    }
    const int rc = HAL_ThreadDestroy(&g_thread.thread_id);
    Log_w("thread %s force exit %d", g_thread.thread_name, rc);
    {
        std::lock_guard<std::mutex> g(g_handle_lock);
        g_ota_handle = nullptr;
    }
    g_end = 1;
    g_running = false;
    return rc;
}

int ek_ota_update_progress(ek_ota_progress_type_e type, int value) {
    (void)value;
    if (type < EK_OTA_PROGRESS_TYPE_WRITE_FLASH || type >= EK_OTA_PROGRESS_TYPE_BUTT) {
        Log_e("progress type not support");
        return EK_ERR_OTA_PROGRESS_TYPE_ERROR;
    }
    std::lock_guard<std::mutex> g(g_handle_lock);
    if (type == EK_OTA_PROGRESS_TYPE_REBOOT) return 0;
    if (type == EK_OTA_PROGRESS_TYPE_WRITE_FLASH && g_burning_reported) return 0;
    // Installed is installed, reported or not: from now on the thread reports that version, or
    // the cloud would announce the same firmware again.
    if (type == EK_OTA_PROGRESS_TYPE_SUCCESS && handed_version()) {
        snprintf(g_running_version, sizeof(g_running_version), "%s", g_handed_version);
        Log_i("FW version %s installed: it is the running version from now on", g_running_version);
    }
    // The handle reports through the client it was made on, which must still run: once the
    // connection was given up that client is gone, and so is any way to report.
    EkClientLease lease;
    if (g_ota_handle == nullptr || !lease.runs(g_ota_generation)) {
        Log_e("device is offline, firmware progress %d not reported", static_cast<int>(type));
        return EK_ERR_DEVICE_OFFLINE;
    }
    int rc;
    switch (type) {
        case EK_OTA_PROGRESS_TYPE_WRITE_FLASH:
            rc = IOT_OTA_ReportUpgradeBegin(g_ota_handle);
            g_burning_reported = rc >= 0;
            break;
        case EK_OTA_PROGRESS_TYPE_SUCCESS:
            g_burning_reported = false;
            rc = IOT_OTA_ReportUpgradeSuccess(g_ota_handle, handed_version());
            break;
        default:
            g_burning_reported = false;
            rc = IOT_OTA_ReportUpgradeFail(g_ota_handle, handed_version());
            break;
    }
    // A report refused for another reason (no version to report) is no news to the caller.
    return rc >= 0 || IOT_MQTT_IsConnected(lease.mqtt()) ? 0 : EK_ERR_DEVICE_OFFLINE;
}

}  // extern "C"
