// OTA client: the handle, the MQTT signal channel, the firmware fetch and the
// message helpers. Private to the library.
#ifndef NUBRA_OTA_INTERNAL_H_
#define NUBRA_OTA_INTERNAL_H_

#include <atomic>
#include <mutex>
#include <stddef.h>
#include <stdint.h>

#include "nubra_iot_export_ota.h"
#include "nubra_iot_import.h"

constexpr size_t OTA_TOPIC_SIZE = 64;
constexpr size_t OTA_MD5_TEXT_LEN = 32;
constexpr size_t OTA_FILE_SIZE_TEXT_LEN = 16;
constexpr size_t OTA_VERSION_MAX_LEN = 32;
constexpr size_t OTA_INFO_MSG_SIZE = 128;
constexpr size_t OTA_REPORT_MSG_SIZE = 256;
constexpr int OTA_VERSION_ABILITY = 10;

enum { MQTT_CHANNEL = 0, COAP_CHANNEL = 1 };

typedef void (*OnOTAMessageCallback)(void *pcontext, const char *msg, uint32_t msgLen);

struct OTA_MQTT_Struct_t {
    // The client the channel publishes on; none once that client was destroyed, so a channel
    // that outlives its client never reaches it. Read and cleared under mqtt_lock.
    void *mqtt;
    std::mutex mqtt_lock;
    const char *product_id;
    const char *device_name;
    char topic_upgrade[OTA_TOPIC_SIZE];
    OnOTAMessageCallback msg_callback;
    void *context;
    std::atomic<bool> topic_ready{false};  // set on the thread that yields the MQTT client
    // Acknowledgements of the subscription so far: one more for each session, as the client
    // renews it after every reconnect.
    std::atomic<int> acks{0};
    // The client holds the subscription (acknowledged once, not taken back): only then does
    // it tell the channel of its destruction, so only then may the channel publish on it alone.
    std::atomic<bool> held{false};
};

struct OTA_Struct_t {
    const char *product_id;
    const char *device_name;
    uint32_t id;
    std::atomic<int> state{IOT_OTAS_UNINITED};  // IOT_OTA_State_Code
    uint32_t size_last_fetched;
    uint32_t size_fetched;
    uint32_t size_file;
    char *purl;
    char *purl2;
    char *version;
    char md5sum[OTA_MD5_TEXT_LEN + 1];
    void *md5;
    OTA_MQTT_Struct_t *ch_signal;
    void *ch_fetch;
    std::atomic<int> err{0};
    short current_signal_type;
    Timer report_timer;
    // The downstream handler fills the announcement on the yield thread while
    // the owner may reset it: both hold this lock.
    void *lock;
    // The digest of the download once the firmware was checked (the context is then finished).
    char md5_result[OTA_MD5_TEXT_LEN + 1];
    bool md5_finished;
};

// Percentage of a download, 0 to 100 (100 for a size of 0).
int ota_progress_percent(uint32_t fetched, uint32_t size);

// Lines caused by what the cloud sends would flood the log when it sends them fast: each kind
// (its format) passes once per kOtaLogGapMs, and the next one that passes tells how many were held.
constexpr uint64_t kOtaLogGapMs = 10000;
bool ota_log_gate(const char *kind);
// Forgets every kind, as at start-up.
void ota_log_gate_reset(void);
#define OTA_CLOUD_LOG(LOG, fmt, ...)                    \
    do {                                                \
        if (ota_log_gate(fmt)) LOG(fmt, ##__VA_ARGS__); \
    } while (0)

// The downstream handler: a version answer or an update command for the handle pcontext.
void nubra_ota_on_downstream(void *pcontext, const char *msg, uint32_t msg_len);

// --- signal channel (ota_mqtt.cpp) ----------------------------------------------------

OTA_MQTT_Struct_t *nubra_osc_init(const char *product_id, const char *device_name, void *mqtt,
                                  OnOTAMessageCallback callback, void *context);
int nubra_osc_deinit(OTA_MQTT_Struct_t *h);
// Asks for the update topic again (a refusal or time-out cleared it): the subscribe call's
// result. The caller keeps the client alive over the call.
int nubra_osc_subscribe(OTA_MQTT_Struct_t *h);
// 0 while the update topic's subscription is not acknowledged, else the acknowledgements so far.
int nubra_osc_ready(OTA_MQTT_Struct_t *h);
int nubra_osc_report_version(OTA_MQTT_Struct_t *h, const char *msg);
int nubra_osc_report_progress(OTA_MQTT_Struct_t *h, const char *msg);
int nubra_osc_report_upgrade_result(OTA_MQTT_Struct_t *h, const char *msg);

// --- firmware fetch (ota_fetch.cpp) -------------------------------------------------------

void *ofc_Init(const char *url, uint32_t offset, uint32_t size);
int nubra_ofc_connect(void *handle);
int nubra_ofc_fetch(void *handle, char *buf, uint32_t bufLen, uint32_t timeout_s);
int nubra_ofc_deinit(void *handle);

// --- message helpers (ota_lib.cpp) ----------------------------------------------------------

void *nubra_otalib_md5_init(void);
void nubra_otalib_md5_update(void *md5, const char *buf, size_t buf_len);
void nubra_otalib_md5_finalize(void *md5, char *output_str);
void nubra_otalib_md5_deinit(void *md5);
// The "type" of a downstream message: a heap text, or none.
char *nubra_otalib_get_firmware_type(const char *json);
// 0 when "result_code" is the text "0".
int nubra_otalib_get_report_version_result(const char *json);
// Reads the update command into the out parameters (heap texts, md5 into a
// 33-byte field); 0, or NUBRA_ERR_FAILURE with nothing handed out.
int nubra_otalib_get_params(const char *json, char **type, char **url, char **url2, char **version, char *md5,
                            uint32_t *fileSize);
// Version report, into buf[0..bufLen).
int nubra_otalib_gen_info_msg(char *buf, size_t bufLen, uint32_t id, const char *version);
// Progress and result reports by report type.
int nubra_otalib_gen_report_msg(char *buf, size_t bufLen, uint32_t id, const char *version, int progress,
                                IOT_OTAReportType reportType);

#endif  // NUBRA_OTA_INTERNAL_H_
