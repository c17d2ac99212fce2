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
#include "core/ek_ota_retry.h"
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
// A download fails once no byte came for this long, whatever the link's rate.
constexpr uint32_t kStallSeconds = 30;
// How long a subscription may go unacknowledged before it is asked for again.
constexpr uint32_t kSubscribeWaitMs = 10000;
constexpr uint32_t kOfflinePollMs = 1000;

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
// Signalled by ek_ota_exit as well: the thread's connects and reads (a download stalled in a
// read) end at once instead of at their time-outs.
uintptr_t g_net_cancel = 0;
std::atomic<bool> g_running{false};
// Guards the OTA client against the thread destroying it while the application reports.
std::mutex g_handle_lock;
void *g_ota_handle = nullptr;
uint64_t g_ota_generation = 0;
bool g_burning_reported = false;
// The firmware last handed to the application: the version its results are reported for,
// also after the next version report has cleared the announcement.
char g_handed_version[32] = "";
// Set when the application reported the handed firmware's installation failed: the thread may
// fetch that version again.
bool g_install_failed = false;

// A pause of ms that an exit request ends early; false when an exit was asked.
bool pause_ms(uint32_t ms) {
    std::unique_lock<std::mutex> lk(g_exit_lock);
    return !g_exit_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_exit.load() != 0; });
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A pause of up to ms that ends once done() holds (looked at every 100 ms) or an exit is asked;
// true when done() held.
template <typename Done>
bool pause_until(uint64_t ms, Done done) {
    const uint64_t end = now_ms() + ms;
    for (;;) {
        if (g_exit.load()) return false;
        if (done()) return true;
        const uint64_t now = now_ms();
        if (now >= end) return false;
        pause_ms(static_cast<uint32_t>(end - now < 100 ? end - now : 100));
    }
}

// Whether the client the handle was made on lives (it may be reconnecting).
bool alive(const OTAContextData *c) {
    EkClientLease lease;
    return c->ota_handle != nullptr && lease.alive(c->generation);
}

// Whether the client the handle was made on lives and is connected.
bool connected(const OTAContextData *c) {
    EkClientLease lease;
    return lease.alive(c->generation) && IOT_MQTT_IsConnected(lease.live_mqtt());
}

// Lets go of a handle whose client was taken away; the application's reports then see none.
void drop_handle(OTAContextData *c) {
    if (c->ota_handle == nullptr) return;
    std::lock_guard<std::mutex> g(g_handle_lock);
    g_ota_handle = nullptr;
    IOT_OTA_Destroy(c->ota_handle);
    c->ota_handle = nullptr;
    c->generation = 0;
}

// Makes the handle on the running client under a lease; nothing here waits.
void *make_handle(uint64_t *generation, void **mqtt) {
    EkClientLease lease;
    const DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
    *mqtt = lease.mqtt();
    *generation = lease.generation();
    if (*mqtt == nullptr) return nullptr;
    return IOT_OTA_Init(dev->product_id, dev->device_name, *mqtt);
}

// A handle on a client that lives: the one made before, or a new one once the client it was
// made on was replaced. False while there is no client to make it on.
bool ensure_handle(OTAContextData *c) {
    if (alive(c)) return true;
    drop_handle(c);
    void *handle = make_handle(&c->generation, &c->mqtt_client);
    if (handle == nullptr) return false;
    Log_i("firmware update channel made on the new MQTT client");
    c->ota_handle = handle;
    std::lock_guard<std::mutex> g(g_handle_lock);
    g_ota_handle = handle;
    g_ota_generation = c->generation;
    g_burning_reported = false;
    return true;
}

// Waits for the update topic's acknowledgement; asks for it again, backing off, when it does
// not come. True once it is in place.
bool ensure_subscribed(OTAContextData *c, EkOtaRetry *retry) {
    auto ready = [c] { return IOT_OTA_IsSubscribed(c->ota_handle) > 0 || !connected(c); };
    if (pause_until(kSubscribeWaitMs, ready) && IOT_OTA_IsSubscribed(c->ota_handle) > 0) {
        retry->subscribed();
        return true;
    }
    if (g_exit.load() || !connected(c)) return false;
    const uint64_t wait = retry->subscribe_failed();
    Log_e("ota mqtt subscribe timeout!");
    pause_until(wait, [] { return false; });
    EkClientLease lease;  // the client lives over the call, which sends and does not wait
    if (!g_exit.load() && lease.alive(c->generation) && IOT_MQTT_IsConnected(lease.live_mqtt()))
        IOT_OTA_Subscribe(c->ota_handle);
    return false;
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

bool download(OTAContextData *c, char *buf, bool *progressed) {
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
    const uint32_t start = static_cast<uint32_t>(c->downloaded_size);
    do {
        // Each call hands out what came within the deadline; only a call that brought nothing
        // in all of it fails the download, so any link that delivers bytes gets there.
        const int len = IOT_OTA_FetchYield(c->ota_handle, buf, kBufLen, kStallSeconds);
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
        // The firmware comes over HTTP: an MQTT outage meanwhile only holds back the progress
        // reports, and the download goes on.
        pause_ms(100);
    } while (!IOT_OTA_IsFetchFinish(c->ota_handle) && !g_exit.load());
    fclose(f);
    *progressed = static_cast<uint32_t>(c->downloaded_size) > start;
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

enum class Waited { kAnnounced, kGone };

// Waits for an announcement while the session the report went out on lasts (a new session,
// however short the gap, renews the subscription and asks for a new report, as an announcement
// may have been lost in the gap). A refused version report (or one answered without a code) is
// sent again after a back-off; an announcement is taken meanwhile.
Waited wait_announcement(OTAContextData *c, EkOtaRetry *retry, int session) {
    uint64_t report_at = 0;  // 0: no report due
    for (;;) {
        if (IOT_OTA_IsFetching(c->ota_handle)) {
            retry->announced();
            return Waited::kAnnounced;
        }
        if (g_exit.load() || !connected(c) || IOT_OTA_IsSubscribed(c->ota_handle) != session)
            return Waited::kGone;
        const uint64_t now = now_ms();
        if (report_at == 0 && IOT_OTA_GetLastError(c->ota_handle) == IOT_OTA_ERR_REPORT_VERSION) {
            const uint64_t wait = retry->report_refused();
            Log_w("FW version %s refused by the cloud: reported again in %llu ms", c->running_version,
                  static_cast<unsigned long long>(wait));
            report_at = now + wait;
        }
        if (report_at != 0 && now >= report_at) {
            report_at = 0;
            const int rc = IOT_OTA_ReportVersion(c->ota_handle, c->running_version);
            if (rc < 0) Log_e("report FW version %s failed %d", c->running_version, rc);
        }
        pause_ms(1000);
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

struct Attempt {
    bool handed;    // the firmware went to the application
    uint64_t wait;  // the pause before the next attempt
    bool failed;    // an attempt at a firmware failed (and was reported)
};

Attempt process_ota(OTAContextData *c, EkOtaRetry *retry) {
    const int session = IOT_OTA_IsSubscribed(c->ota_handle);
    int rc = IOT_OTA_ReportVersion(c->ota_handle, c->running_version);
    if (rc < 0) {
        Log_e("report FW version %s failed %d", c->running_version, rc);
        return {false, retry->report_refused(), true};
    }
    Log_i("report running FW version: %s", c->running_version);
    // Without an announcement there is no upgrade to report as failed; the session's return
    // starts over with a report.
    if (wait_announcement(c, retry, session) != Waited::kAnnounced) return {false, 0, false};
    char announced[32] = {0};
    IOT_OTA_Ioctl(c->ota_handle, IOT_OTAG_VERSION, announced, sizeof(announced));
    {
        std::lock_guard<std::mutex> g(g_handle_lock);
        if (g_install_failed) {
            retry->install_failed(g_handed_version, now_ms());
            g_install_failed = false;
        }
    }
    if (!retry->may_fetch(announced, now_ms())) {
        const uint64_t wait = retry->held_off(announced, now_ms());
        Log_i("FW version %s announced again: not fetched for %llu ms", announced,
              static_cast<unsigned long long>(wait));
        return {false, wait, false};
    }
    auto failed = [&](EkOtaRetry::Failure why, bool progressed) {
        IOT_OTA_ReportUpgradeFail(c->ota_handle, nullptr);
        return Attempt{false, retry->failed(announced, why, progressed, now_ms()), true};
    };
    if (g_parm.ek_ota_prepare_cb != nullptr && (rc = g_parm.ek_ota_prepare_cb()) != 0) {
        Log_e("Failed to prepare for ota, error %d", rc);
        return failed(EkOtaRetry::Failure::kTransfer, false);
    }
    char *buf = static_cast<char *>(HAL_Malloc(kBufLen));
    if (buf == nullptr) {
        Log_e("malloc buf len %d for ota failed", static_cast<int>(kBufLen));
        return failed(EkOtaRetry::Failure::kTransfer, false);
    }
    bool ok = prepare_files(c);
    bool progressed = false;
    bool fetched = false;  // the whole image is on disk: a failure now is its digest's
    if (ok) {
        c->local_md5[0] = '\0';
        resume_offset(c, buf);
        bool fetched_now = true;
        if (c->downloaded_size > 0 && static_cast<uint32_t>(c->downloaded_size) == c->fw_file_size) {
            Log_i("FW download finished size: %u", static_cast<unsigned>(c->fw_file_size));
            fetched_now = false;
        } else {
            ok = download(c, buf, &progressed);
        }
        fetched = ok;
        ok = ok && firmware_valid(c, fetched_now);
    }
    HAL_Free(buf);
    c->is_backup_domain = !c->is_backup_domain;
    if (ok && rename(c->fw_file_path, c->fw_bin_path) != 0) {
        Log_e("rename %s failed: %s", c->fw_file_path, strerror(errno));
        ok = false;
        fetched = false;
    }
    if (!ok) {
        if (g_exit.load()) return {false, 0, false};
        return failed(fetched ? EkOtaRetry::Failure::kMd5 : EkOtaRetry::Failure::kTransfer, progressed);
    }
    // Also when the download had finished before a restart: the record has served.
    remove(c->fw_info_file_path);
    c->is_backup_domain = false;
    {
        std::lock_guard<std::mutex> g(g_handle_lock);
        snprintf(g_handed_version, sizeof(g_handed_version), "%s", c->remote_version);
        g_install_failed = false;
    }
    retry->handed(c->remote_version);
    g_parm.ek_ota_firmware_update_cb(c->fw_bin_path, c->fw_file_size);
    return {true, 0, false};
}

// Lives as long as the SDK asks: an MQTT outage of any length only pauses it, and a client
// made in place of the one the handle was made on gets a handle of its own.
void ota_thread(void *arg) {
    auto *c = static_cast<OTAContextData *>(arg);
    HAL_SetThreadCancel(g_net_cancel);
    EkOtaRetry retry(c->running_version,
                     static_cast<uint32_t>(now_ms()) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)));
    bool was_offline = false;
    while (!g_exit.load()) {
        if (!ensure_handle(c) || !connected(c)) {
            if (!was_offline) Log_i("firmware update waits for the MQTT session");
            was_offline = true;
            pause_ms(kOfflinePollMs);
            continue;
        }
        if (was_offline) Log_i("MQTT session back: firmware update goes on");
        was_offline = false;
        if (!ensure_subscribed(c, &retry)) continue;
        const Attempt a = process_ota(c, &retry);
        if (a.failed && !g_exit.load()) Log_e("OTA failed! Try again");
        if (a.wait > 0) pause_until(a.wait, [] { return false; });
    }
    drop_handle(c);
    HAL_Free(c);
    HAL_SetThreadCancel(0);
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
        g_install_failed = false;
    }
    // Without it the exit waits for the thread's reads to time out, as it may.
    g_net_cancel = HAL_WakeCreate();
    if (g_net_cancel == 0) Log_w("firmware download cannot be cut short at exit");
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
        HAL_WakeDestroy(g_net_cancel);
        g_net_cancel = 0;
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
    HAL_WakeSignal(g_net_cancel);
    for (int i = 0; i < kExitSteps; ++i) {
        if (g_end.load()) {
            HAL_WakeDestroy(g_net_cancel);
            g_net_cancel = 0;
            return 0;
        }
        HAL_SleepMs(100);
    }
    const int rc = HAL_ThreadDestroy(&g_thread.thread_id);
    Log_w("thread %s force exit %d", g_thread.thread_name, rc);
    {
        std::lock_guard<std::mutex> g(g_handle_lock);
        g_ota_handle = nullptr;
    }
    // Not closed: a thread stopped by force may still be in a wait on it.
    g_net_cancel = 0;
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
    // The camera runs the version it started with until it restarts into the new one, and a
    // rollback must find the cloud told so: the reports keep naming the init record's version.
    // A failed installation lets the thread fetch that firmware again.
    if (type == EK_OTA_PROGRESS_TYPE_FAIL && handed_version()) g_install_failed = true;
    // The handle reports through the client it was made on, which must still run: once the
    // connection was given up that client is gone, and so is any way to report. The lease is
    // let go before the report, which may wait on the socket: the channel publishes only on a
    // client that holds its subscription, which tells it of its destruction.
    auto runs = [] {
        EkClientLease lease;
        return lease.runs(g_ota_generation);
    };
    auto connected_now = [] {
        EkClientLease lease;
        return lease.runs(g_ota_generation) && IOT_MQTT_IsConnected(lease.mqtt());
    };
    if (g_ota_handle == nullptr || !runs()) {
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
    return rc >= 0 || connected_now() ? 0 : EK_ERR_DEVICE_OFFLINE;
}

}  // extern "C"
