// The device model API.
#include "ekora/video_sdk/ek_dm.h"

#include <string.h>

#include <atomic>

#include "core/ek_dm_client.h"
#include "core/ek_dm_model.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_dm_core.h"

namespace {

// From ek_dm_init to ek_dm_exit.
std::atomic<bool> sg_started{false};
// Envelope of an event post around its text, topic and MQTT header included, with room to spare.
constexpr size_t kEventEnvelope = 320;

}  // namespace

extern "C" {

int ek_dm_init(const ek_dm_init_parm_s *parm) {
    Log_d("%s begin", __FUNCTION__);
    if (parm == nullptr) {
        Log_e("input parameter NULL!");
        return EK_ERR_DM_INIT_PRM_NULL;
    }
    // Refused before anything is touched: the running model tables, their bindings and the
    // connection core stay as they are.
    if (sg_started.exchange(true)) {
        Log_e("main task have start, please exit!");
        return EK_ERR_DM_INIT_ENV;
    }
    int rc = nubra_ek_dm_init();
    if (rc == 0) {
        if (parm->ek_dm_env_init_cb) parm->ek_dm_env_init_cb();
        rc = nubra_ek_dm_pandor_entry();
    }
    if (rc != 0) {
        // What the start made goes again, so a later ek_dm_init starts from nothing.
        nubra_ek_dm_pandor_exit();
        nubra_ek_dm_deinit();
        sg_started = false;
        return EK_ERR_DM_INIT_ENV;
    }
    Log_d("%s end", __FUNCTION__);
    return 0;
}

int ek_dm_exit(void) {
    nubra_ek_dm_pandor_exit();
    nubra_ek_dm_deinit();
    sg_started = false;
    return 0;
}

int ek_dm_property_report(const char *key, ekm_property_report_cb cb, void *param) {
    return nubra_ek_dm_set_usr_property(const_cast<char *>(key), cb, param);
}

int ek_dm_event_report(const char *event_name) {
    EkClientLease lease;
    return nubra_ek_dm_set_usr_event(lease.tpl(), const_cast<char *>(event_name));
}

int ek_dm_camera_event_report(const char *text) {
    if (text == nullptr) {
        Log_e("input parameter NULL!");
        return EK_ERR_DM_INIT_PRM_NULL;
    }
    // An event larger than the MQTT write buffer could never be sent: refuse it here rather
    // than lose it later.
    ek_sys_init_parm_s *parm = nubra_ek_dm_get_sys_callback();
    const size_t write_buf =
        parm && parm->mqtt_write_buf_max_size ? parm->mqtt_write_buf_max_size : EK_DM_MQTT_WRITE_BUF_DEFAULT;
    const size_t need = nubra_ek_dm_camera_event_json_len(text) + kEventEnvelope +
                        strlen(nubra_ek_dm_get_ProductId()) * 2 + strlen(nubra_ek_dm_get_DeviceName());
    if (need > write_buf) {
        Log_e("camera event of %u bytes does not fit the mqtt write buffer (%u)", static_cast<unsigned>(need),
              static_cast<unsigned>(write_buf));
        return EK_ERR_DM_REPORT_EVENT_FAIL;
    }
    nubra_ek_dm_camera_event_notify(const_cast<char *>(text));
    return 0;
}

int ek_dm_property_sync(int timeout_ms) {
    return nubra_ek_dm_running_property_sync(timeout_ms, 2);
}

int ek_dm_init_sync_status(void) {
    return nubra_ek_dm_get_init_sync_status() ? 1 : 0;
}

int ek_msg_send_notice(int msg_id, uint64_t utc_time_sec) {
    return nubra_ek_send_msg(1, msg_id, nullptr, 0, utc_time_sec);
}

int ek_msg_send_notice_ext(int msg_id, char *msg_data, int msg_data_len, uint64_t utc_time_sec) {
    if (msg_data == nullptr) {
        Log_e("input parameter NULL!");
        return EK_ERR_DM_INIT_PRM_NULL;
    }
    return nubra_ek_send_msg(1, msg_id, msg_data, msg_data_len, utc_time_sec);
}

}  // extern "C"
