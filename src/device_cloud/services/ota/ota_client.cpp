// OTA client: the state machine driven by the firmware-update thread.
#include <stdio.h>
#include <string.h>

#include <new>

#include "hal_mutex_guard.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "services/ota/ota_internal.h"
#include "utils_timer.h"

namespace {

// Runs a firmware update from the cloud's announcement to the verified image.
// nubra_ota_on_downstream stores the announced URLs, version, MD5 and size in the handle and moves
// it to IOT_OTAS_FETCHING; IOT_OTA_StartDownload then opens the fetch, and repeated
// IOT_OTA_FetchYield calls deliver, count and hash the pieces until the state is IOT_OTAS_FETCHED.
// IOT_OTA_Ioctl compares the digest, and a final result report resets the handle for the next
// announcement. The handle's lock guards replacing and freeing the announced strings, and h->err
// keeps the detailed error behind a general return code.
constexpr uint32_t kProgressIntervalMs = 1000;

OTA_Struct_t *as_ota(void *p) {
    return static_cast<OTA_Struct_t *>(p);
}

// The caller holds h->lock (or owns the handle alone).
void free_announcement(OTA_Struct_t *h) {
    HAL_Free(h->purl);
    HAL_Free(h->purl2);
    HAL_Free(h->version);
    // Cleared so that a second call, for example a destroy after a reset, does not free the same
    // strings again.
    h->purl = h->purl2 = h->version = nullptr;
}

// A null version counts as length 0 and is refused like an empty one.
bool valid_version(const char *version) {
    const size_t n = version ? strlen(version) : 0;
    return n >= 1 && n <= OTA_VERSION_MAX_LEN;
}

bool check_inited(OTA_Struct_t *h) {
    if (h->state == IOT_OTAS_UNINITED) {
        Log_e("handle is uninitialized");
        h->err = IOT_OTA_ERR_INVALID_STATE;
        return false;
    }
    return true;
}

// A version or result report of at most size bytes, written by gen(msg) and
// sent by send: the send's result, or NUBRA_ERR_FAILURE (h->err set) when a
// step failed.
template <typename Gen>
int send_report(OTA_Struct_t *h, size_t size, Gen gen, int (*send)(OTA_MQTT_Struct_t *, const char *)) {
    auto *msg = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(size)));
    if (!msg) {
        Log_e("allocate for msg_informed failed");
        h->err = IOT_OTA_ERR_NOMEM;
        return NUBRA_ERR_FAILURE;
    }
    int rc = gen(msg);
    if (rc != 0) {
        Log_e("generate inform message failed");
        // The generator's own code goes into h->err, where IOT_OTA_GetLastError finds it; the
        // caller just gets the general failure.
        h->err = rc;
        HAL_Free(msg);
        return NUBRA_ERR_FAILURE;
    }
    rc = send(h->ch_signal, msg);
    HAL_Free(msg);
    if (rc < 0) {
        Log_e("Report version failed");
        h->err = rc;
        return NUBRA_ERR_FAILURE;
    }
    return rc;
}

int restart_md5(OTA_Struct_t *h) {
    void *fresh = nubra_otalib_md5_init();
    // The new context is made before the old one is released, so a failed allocation leaves the
    // running digest usable.
    if (!fresh) return NUBRA_ERR_FAILURE;
    if (h->md5) nubra_otalib_md5_deinit(h->md5);
    h->md5 = fresh;
    h->md5_finished = false;
    return 0;
}

// Takes h->lock itself, so it must not be called with the lock held. The announced strings are
// gone afterwards, and a pointer to h->version taken earlier is no longer valid.
void IOT_OTA_ResetStatus(OTA_Struct_t *h) {
    Log_i("reset OTA state!");
    HalMutexGuard lock(h->lock);
    h->state = IOT_OTAS_INITED;
    h->err = 0;
    free_announcement(h);
}

// Sends one progress message for the announced version. The range starts at IOT_OTAP_BURN_FAILED
// because failure codes travel in the same field as percentages. A failure also overwrites h->err,
// which callers that hold a more precise error have to restore.
int IOT_OTA_ReportProgress(OTA_Struct_t *h, int progress, IOT_OTAReportType reportType) {
    if (!h) {
        Log_e("handle is NULL");
        return IOT_OTA_ERR_INVALID_PARAM;
    }
    if (!check_inited(h)) return NUBRA_ERR_FAILURE;
    if (progress < IOT_OTAP_BURN_FAILED || progress > IOT_OTAP_FETCH_PERCENTAGE_MAX) {
        Log_e("progress is a invalid parameter");
        h->err = IOT_OTA_ERR_INVALID_PARAM;
        return NUBRA_ERR_FAILURE;
    }
    auto *msg = static_cast<char *>(HAL_Malloc(OTA_REPORT_MSG_SIZE));
    if (!msg) {
        Log_e("allocate for msg_reported failed");
        h->err = IOT_OTA_ERR_NOMEM;
        return NUBRA_ERR_FAILURE;
    }
    int rc = nubra_otalib_gen_report_msg(msg, OTA_REPORT_MSG_SIZE, h->id, h->version, progress, reportType);
    if (rc != 0) {
        Log_e("generate reported message failed");
        h->err = rc;
    } else {
        rc = nubra_osc_report_progress(h->ch_signal, msg);
        if (rc < 0) {
            Log_e("Report progress failed");
            h->err = rc;
        }
    }
    HAL_Free(msg);
    return rc;
}

// Sends the result for the given version and, for the three results that end an update, returns
// the handle to IOT_OTAS_INITED. The version must not point into the handle, as that reset frees
// the announced strings.
int IOT_OTA_ReportUpgradeResult(OTA_Struct_t *h, const char *version, IOT_OTAReportType reportType) {
    if (!h || !version) {
        Log_e("Invalid argument, %s = %p", !h ? "handle" : "version", static_cast<const void *>(version));
        return IOT_OTA_ERR_INVALID_PARAM;
    }
    if (!check_inited(h)) return NUBRA_ERR_FAILURE;
    if (!valid_version(version)) {
        Log_e("version string is invalid: must be [1, 32] chars");
        h->err = IOT_OTA_ERR_INVALID_PARAM;
        return NUBRA_ERR_FAILURE;
    }
    const int rc = send_report(
        h, OTA_REPORT_MSG_SIZE,
        [&](char *msg) {
            return nubra_otalib_gen_report_msg(msg, OTA_REPORT_MSG_SIZE, h->id, version, 0, reportType);
        },
        nubra_osc_report_upgrade_result);
    // A report that could not be sent leaves state and announcement as they were, so it can be
    // tried again.
    if (rc < 0) return rc;
    if (reportType == IOT_OTAR_UPGRADE_FAIL || reportType == IOT_OTAR_MD5_NOT_MATCH ||
        reportType == IOT_OTAR_UPGRADE_SUCCESS)
        IOT_OTA_ResetStatus(h);
    return rc;
}

// The announced version when none is given; copied, since a reset frees it.
int report_result(void *handle, const char *version, IOT_OTAReportType type) {
    OTA_Struct_t *h = as_ota(handle);
    // A null handle has no lock to take; the call is passed on only for its error log and code.
    if (!h) return IOT_OTA_ReportUpgradeResult(h, version, type);
    // Holds one character more than a valid version, so an overlong one still fails the length
    // check instead of being cut down to a valid-looking one.
    char announced[OTA_VERSION_MAX_LEN + 2] = {0};
    if (!version) {
        HalMutexGuard lock(h->lock);
        if (h->version) snprintf(announced, sizeof(announced), "%s", h->version);
        // With nothing announced the version stays null, and the report is refused as an invalid
        // argument. The lock is released at the end of this block, before the report, whose reset
        // takes it again.
        version = announced[0] ? announced : nullptr;
    }
    return IOT_OTA_ReportUpgradeResult(h, version, type);
}

}  // namespace

void nubra_ota_on_downstream(void *pcontext, const char *msg, uint32_t msg_len) {
    OTA_Struct_t *h = static_cast<OTA_Struct_t *>(pcontext);
    // Relies on the order of the state values: from IOT_OTAS_FETCHING on, a new announcement would
    // replace the URL, size and MD5 of the update under way.
    if (h->state >= IOT_OTAS_FETCHING) {
        OTA_CLOUD_LOG(Log_i, "In downloading or downloaded state");
        return;
    }
    if (!msg || msg_len == 0) {
        OTA_CLOUD_LOG(Log_e, "OTA response message is NULL");
        return;
    }
    char *type = nubra_otalib_get_firmware_type(msg);
    if (!type) {
        OTA_CLOUD_LOG(Log_e, "Get firmware type failed!");
        return;
    }
    if (strcmp(type, "report_version_rsp") == 0) {
        if (nubra_otalib_get_report_version_result(msg) == 0) {
            OTA_CLOUD_LOG(Log_i, "Report version success!");
        } else {
            // The state stays: a refusal is answered by reporting again later, and an update
            // command meanwhile is still taken.
            OTA_CLOUD_LOG(Log_e, "Report version failed!");
            h->err = IOT_OTA_ERR_REPORT_VERSION;
        }
    } else if (strcmp(type, "update_firmware") == 0) {
        char *cmd_type = nullptr, *url = nullptr, *url2 = nullptr, *version = nullptr;
        char md5[OTA_MD5_TEXT_LEN + 1];
        uint32_t size = 0;
        // On success the texts belong to this function. url, url2 and version pass to the handle
        // below, which frees them in free_announcement; cmd_type is freed here.
        if (nubra_otalib_get_params(msg, &cmd_type, &url, &url2, &version, md5, &size) != 0) {
            OTA_CLOUD_LOG(Log_e, "Get firmware parameter failed");
        } else {
            // The URL may carry credentials: only the version is told.
            OTA_CLOUD_LOG(Log_i, "type: %s, version: %s, size: %u", type, version,
                          static_cast<unsigned>(size));
            HalMutexGuard lock(h->lock);
            free_announcement(h);
            h->purl = url;
            h->purl2 = url2;
            h->version = version;
            memcpy(h->md5sum, md5, sizeof(h->md5sum));
            h->size_file = size;
            h->state = IOT_OTAS_FETCHING;
            HAL_Free(cmd_type);
        }
    } else {
        OTA_CLOUD_LOG(Log_e, "Netheir Report version result nor update firmware! type: %s", type);
    }
    HAL_Free(type);
}

int ota_progress_percent(uint32_t fetched, uint32_t size) {
    // In 64 bits: fetched * 100 passes 32 bits above 42,949,672 bytes.
    const uint64_t percent = size ? static_cast<uint64_t>(fetched) * 100 / size : 100;
    return static_cast<int>(percent > 100 ? 100 : percent);
}

extern "C" {

// Builds the handle in steps and returns it only when lock, signal channel and digest all exist;
// otherwise everything made so far is released and null is returned. The handle itself is the
// callback's context, so it must outlive the channel.
void *IOT_OTA_Init(const char *product_id, const char *device_name, void *ch_signal) {
    POINTER_SANITY_CHECK(product_id, nullptr);
    POINTER_SANITY_CHECK(device_name, nullptr);
    POINTER_SANITY_CHECK(ch_signal, nullptr);
    void *mem = HAL_Malloc(sizeof(OTA_Struct_t));
    if (!mem) {
        Log_e("allocate failed");
        return nullptr;
    }
    memset(mem, 0, sizeof(OTA_Struct_t));
    auto *h = new (mem) OTA_Struct_t();
    h->lock = HAL_MutexCreate();
    if (h->lock)
        h->ch_signal = nubra_osc_init(product_id, device_name, ch_signal, nubra_ota_on_downstream, h);
    // Without a lock the channel was not opened and ch_signal is still null, so this test covers
    // both failures.
    if (!h->ch_signal) {
        Log_e("initialize signal channel failed");
    } else if (!(h->md5 = nubra_otalib_md5_init())) {
        Log_e("initialize md5 failed");
    } else {
        h->product_id = product_id;
        h->device_name = device_name;
        h->state = IOT_OTAS_INITED;
        h->current_signal_type = MQTT_CHANNEL;
        return h;
    }
    nubra_osc_deinit(h->ch_signal);
    if (h->lock) HAL_MutexDestroy(h->lock);
    h->~OTA_Struct_t();
    HAL_Free(h);
    return nullptr;
}

// Frees everything the handle owns, and the handle must not be used afterwards. The signal channel
// goes first because its callback uses the lock and the strings released further down.
int IOT_OTA_Destroy(void *handle) {
    OTA_Struct_t *h = as_ota(handle);
    if (!h) {
        Log_e("handle is NULL");
        return IOT_OTA_ERR_INVALID_PARAM;
    }
    if (!check_inited(h)) return NUBRA_ERR_FAILURE;
    // After the channel is closed no message reaches the handle any more.
    nubra_osc_deinit(h->ch_signal);
    nubra_ofc_deinit(h->ch_fetch);
    nubra_otalib_md5_deinit(h->md5);
    free_announcement(h);
    HAL_MutexDestroy(h->lock);
    h->~OTA_Struct_t();
    HAL_Free(h);
    return 0;
}

// Starts a fresh round by telling the cloud which version is running. A successful return is the
// send's own result, which need not be 0; the cloud's answer arrives later in
// nubra_ota_on_downstream.
int IOT_OTA_ReportVersion(void *handle, const char *version) {
    OTA_Struct_t *h = as_ota(handle);
    POINTER_SANITY_CHECK(h, IOT_OTA_ERR_INVALID_PARAM);
    POINTER_SANITY_CHECK(version, IOT_OTA_ERR_INVALID_PARAM);
    if (!valid_version(version)) {
        Log_e("version string is invalid: must be [1, 32] chars");
        h->err = IOT_OTA_ERR_INVALID_PARAM;
        return NUBRA_ERR_FAILURE;
    }
    if (!check_inited(h)) return NUBRA_ERR_FAILURE;
    // Back to IOT_OTAS_INITED before sending: the downstream handler ignores messages from
    // IOT_OTAS_FETCHING on, which would include the answer to this report.
    IOT_OTA_ResetStatus(h);
    return send_report(
        h, OTA_INFO_MSG_SIZE,
        [&](char *msg) { return nubra_otalib_gen_info_msg(msg, OTA_INFO_MSG_SIZE, h->id, version); },
        nubra_osc_report_version);
}

int IOT_OTA_IsSubscribed(void *handle) {
    OTA_Struct_t *h = as_ota(handle);
    POINTER_SANITY_CHECK(h, 0);
    return h->ch_signal ? nubra_osc_ready(h->ch_signal) : 0;
}

int IOT_OTA_Subscribe(void *handle) {
    OTA_Struct_t *h = as_ota(handle);
    POINTER_SANITY_CHECK(h, IOT_OTA_ERR_INVALID_PARAM);
    if (!check_inited(h)) return NUBRA_ERR_FAILURE;
    return nubra_osc_subscribe(h->ch_signal);
}

// Uses the announced version. Unlike success and failure, this result does not end the update, so
// the announcement stays.
int IOT_OTA_ReportUpgradeBegin(void *handle) {
    return report_result(handle, nullptr, IOT_OTAR_UPGRADE_BEGIN);
}

// A null version means the announced one. Once sent, the report resets the handle and frees the
// announcement.
int IOT_OTA_ReportUpgradeSuccess(void *handle, const char *version) {
    return report_result(handle, version, IOT_OTAR_UPGRADE_SUCCESS);
}

int IOT_OTA_ReportUpgradeFail(void *handle, const char *version) {
    return report_result(handle, version, IOT_OTAR_UPGRADE_FAIL);
}

// Opens the download at offset, where 0 means from the start. When resuming, the digest has to
// cover the first offset bytes already, or the final check cannot match. The size given here goes
// to the fetch module, while FetchYield measures completion against h->size_file.
int IOT_OTA_StartDownload(void *handle, uint32_t offset, uint32_t size, bool is_backup) {
    OTA_Struct_t *h = as_ota(handle);
    POINTER_SANITY_CHECK(h, IOT_OTA_ERR_INVALID_PARAM);
    Log_d("to download FW from offset: %u, size: %u, is_backup: %d", offset, size, is_backup);
    h->size_fetched = offset;
    if (offset == 0 && restart_md5(h) != 0) {
        Log_e("initialize md5 failed");
        return NUBRA_ERR_FAILURE;
    }
    nubra_ofc_deinit(h->ch_fetch);
    // Cleared at once, so that a failure below does not leave a released pointer for a later start
    // or destroy to release again.
    h->ch_fetch = nullptr;
    // The backup is used only when it was asked for and announced; otherwise the first URL serves.
    const char *url = is_backup && h->purl2 ? h->purl2 : h->purl;
    h->ch_fetch = url ? ofc_Init(url, offset, size) : nullptr;
    if (!h->ch_fetch) {
        Log_e("Initialize fetch module failed");
        return NUBRA_ERR_FAILURE;
    }
    const int rc = nubra_ofc_connect(h->ch_fetch);
    if (rc != 0) {
        Log_e("Connect fetch module failed");
        h->state = IOT_OTAS_DISCONNECTED;
    }
    return rc;
}

// Reads the next piece into buf and returns its length or a negative error. Each piece is cut to
// the announced size, counted, reported and hashed here, so the caller only has to store the
// returned number of bytes.
int IOT_OTA_FetchYield(void *handle, char *buf, uint32_t buf_len, uint32_t timeout) {
    OTA_Struct_t *h = as_ota(handle);
    if (!h || !buf || buf_len == 0) {
        Log_e("Invalid argument, %s = %p", !h ? "handle" : "buf", static_cast<void *>(buf));
        return IOT_OTA_ERR_INVALID_PARAM;
    }
    if (h->state != IOT_OTAS_FETCHING) {
        h->err = IOT_OTA_ERR_INVALID_STATE;
        return IOT_OTA_ERR_INVALID_STATE;
    }
    int ret = nubra_ofc_fetch(h->ch_fetch, buf, buf_len, timeout);
    if (ret < 0) {
        // A failure ends the fetching as well, so IOT_OTA_IsFetching turns false and a download
        // loop stops.
        h->state = IOT_OTAS_FETCHED;
        h->err = IOT_OTA_ERR_FETCH_FAILED;
        // A fetch cut short because its thread is asked to end did not fail: the download
        // resumes from its record at the next start, and the cloud is told nothing.
        if (HAL_ThreadCancelled()) {
            h->err = ret;
            return ret;
        }
        if (ret == IOT_OTA_ERR_FETCH_AUTH_FAIL) {
            IOT_OTA_ReportProgress(h, IOT_OTAP_FETCH_FAILED, IOT_OTAR_AUTH_FAIL);
        } else if (ret == IOT_OTA_ERR_FETCH_NOT_EXIST) {
            IOT_OTA_ReportProgress(h, IOT_OTAP_FETCH_FAILED, IOT_OTAR_FILE_NOT_EXIST);
        } else if (ret == IOT_OTA_ERR_FETCH_TIMEOUT) {
            IOT_OTA_ReportProgress(h, IOT_OTAP_FETCH_FAILED, IOT_OTAR_DOWNLOAD_TIMEOUT);
        }
        // Written again because a failed progress report may have replaced it; the cause of the
        // failed fetch is what has to remain.
        h->err = ret;
        return ret;
    }
    // Only the first bytes of a download from offset 0 announce the beginning; a resumed one
    // already has size_fetched above 0.
    if (h->size_fetched == 0 && ret > 0) {
        IOT_OTA_ReportProgress(h, IOT_OTAP_FETCH_PERCENTAGE_MIN, IOT_OTAR_DOWNLOAD_BEGIN);
        countdown_ms(&h->report_timer, kProgressIntervalMs);
    }
    // Bytes past the announced size are no part of the firmware.
    const uint32_t left = h->size_file > h->size_fetched ? h->size_file - h->size_fetched : 0;
    // With 1000 bytes announced and 900 fetched, a piece of 200 is cut to 100, and the count ends
    // at exactly 1000.
    if (static_cast<uint32_t>(ret) > left) ret = static_cast<int>(left);
    h->size_last_fetched = static_cast<uint32_t>(ret);
    h->size_fetched += static_cast<uint32_t>(ret);
    const int progress = ota_progress_percent(h->size_fetched, h->size_file);
    // Completion is reported without waiting for the timer; other progress goes out at most once
    // per interval.
    if (progress == IOT_OTAP_FETCH_PERCENTAGE_MAX) {
        IOT_OTA_ReportProgress(h, progress, IOT_OTAR_DOWNLOADING);
    } else if (ret > 0 && expired(&h->report_timer)) {
        IOT_OTA_ReportProgress(h, progress, IOT_OTAR_DOWNLOADING);
        countdown_ms(&h->report_timer, kProgressIntervalMs);
    }
    if (h->size_fetched >= h->size_file) h->state = IOT_OTAS_FETCHED;
    // Hashes the piece after the cut, so bytes past the announced size do not enter the digest.
    nubra_otalib_md5_update(h->md5, buf, static_cast<size_t>(ret));
    return ret;
}

int IOT_OTA_IsFetching(void *handle) {
    OTA_Struct_t *h = as_ota(handle);
    if (!h) {
        Log_e("handle is NULL");
        return 0;
    }
    if (!check_inited(h)) return 0;
    return h->state == IOT_OTAS_FETCHING;
}

// Also true after a failed fetch, which sets the same state, so success has to be judged by
// FetchYield's result and the firmware check.
int IOT_OTA_IsFetchFinish(void *handle) {
    OTA_Struct_t *h = as_ota(handle);
    if (!h) {
        Log_e("handle is NULL");
        return 0;
    }
    if (!check_inited(h)) return 0;
    return h->state == IOT_OTAS_FETCHED;
}

// For bytes that did not come through IOT_OTA_FetchYield, such as the stored part of a resumed
// download. FetchYield hashes its own pieces, and passing them here too would count them twice.
void IOT_OTA_UpdateClientMd5(void *handle, char *buff, uint32_t size) {
    OTA_Struct_t *h = as_ota(handle);
    POINTER_SANITY_CHECK_RTN(h);
    POINTER_SANITY_CHECK_RTN(buff);
    nubra_otalib_md5_update(h->md5, buff, size);
}

// Besides dropping the digest, this clears md5_finished, so the next check computes a new result.
int IOT_OTA_ResetClientMD5(void *handle) {
    OTA_Struct_t *h = as_ota(handle);
    POINTER_SANITY_CHECK(h, NUBRA_ERR_FAILURE);
    return restart_md5(h) == 0 ? 0 : NUBRA_ERR_FAILURE;
}

int IOT_OTA_Ioctl(void *handle, IOT_OTA_CmdType type, void *buf, size_t buf_len) {
    OTA_Struct_t *h = as_ota(handle);
    if (!h || !buf || buf_len == 0) {
        Log_e("Invalid argument, %s = %p", !h ? "handle" : "buf", buf);
        return IOT_OTA_ERR_INVALID_PARAM;
    }
    if (h->state < IOT_OTAS_FETCHING) {
        h->err = IOT_OTA_ERR_INVALID_STATE;
        return IOT_OTA_ERR_INVALID_STATE;
    }
    // The number queries write through a uint32_t pointer, so the buffer must be exactly that size
    // and aligned to 4 bytes.
    const bool u32_slot = buf_len == sizeof(uint32_t) && reinterpret_cast<uintptr_t>(buf) % 4 == 0;
    auto bad_length = [&] {
        Log_e("Invalid parameter");
        h->err = IOT_OTA_ERR_INVALID_PARAM;
        return NUBRA_ERR_FAILURE;
    };
    auto copy_text = [&](const char *text) {
        // A text longer than the buffer is cut but still terminated, and a missing one gives an
        // empty string.
        snprintf(static_cast<char *>(buf), buf_len, "%s", text ? text : "");
        return 0;
    };
    switch (type) {
        case IOT_OTAG_FETCHED_SIZE:
            if (!u32_slot) return bad_length();
            *static_cast<uint32_t *>(buf) = h->size_fetched;
            return 0;
        case IOT_OTAG_FILE_SIZE:
            if (!u32_slot) return bad_length();
            *static_cast<uint32_t *>(buf) = h->size_file;
            return 0;
        case IOT_OTAG_MD5SUM:
            return copy_text(h->md5sum);
        case IOT_OTAG_VERSION: {
            // Keeps a reset from freeing the version during the copy.
            HalMutexGuard lock(h->lock);
            return copy_text(h->version);
        }
        case IOT_OTAG_CHECK_FIRMWARE: {
            if (!u32_slot) return bad_length();
            if (h->state != IOT_OTAS_FETCHED) {
                Log_e("Firmware can be checked in IOT_OTAS_FETCHED state only");
                h->err = IOT_OTA_ERR_INVALID_STATE;
                return NUBRA_ERR_FAILURE;
            }
            // The digest is finalized once and its text kept, so a repeated check compares the
            // stored result.
            if (!h->md5_finished) {
                nubra_otalib_md5_finalize(h->md5, h->md5_result);
                h->md5_finished = true;
            }
            Log_d("origin=%s, now=%s", h->md5sum, h->md5_result);
            if (strcmp(h->md5sum, h->md5_result) == 0) {
                *static_cast<uint32_t *>(buf) = 1;
            } else {
                *static_cast<uint32_t *>(buf) = 0;
                // Comes after the answer is stored in buf. Once sent, it resets the handle, so
                // later queries are refused until a new announcement. The call still returns 0, as
                // a mismatch is a valid answer.
                report_result(h, nullptr, IOT_OTAR_MD5_NOT_MATCH);
            }
            return 0;
        }
        default:
            Log_e("invalid cmd type");
            h->err = IOT_OTA_ERR_INVALID_PARAM;
            return NUBRA_ERR_FAILURE;
    }
}

// Reading does not clear the error, and a later success does not either; IOT_OTA_ResetStatus sets
// it back to 0.
int IOT_OTA_GetLastError(void *handle) {
    OTA_Struct_t *h = as_ota(handle);
    if (!h) {
        Log_e("handle is NULL");
        return IOT_OTA_ERR_INVALID_PARAM;
    }
    return h->err;
}

}  // extern "C"
