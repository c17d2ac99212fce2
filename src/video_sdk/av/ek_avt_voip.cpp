/*
 * Places calls from the device through the hx client and ends the streams that such a call leaves
 * open. ek_avt_voip_init hands the client a network table built on the TLS adapter and registers
 * the device if needed; only then does ek_avt_voip_call go through, sending a JSON payload that
 * tells the other side how to reach this device over P2P. Busy and hang-up work on the AV
 * transport's connections and stream table instead, and do not depend on the client being set up.
 */
#include "av/ek_avt_voip.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "av/ek_avt_chn_mgmt.h"
#include "ek_av.h"
#include "ek_comm_http.h"
#include "ek_dm_core.h"
#include "ek_err.h"
#include "ekora/device_cloud/hal_mutex_guard.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/p2p/camera_p2p.h"
#include "video_sdk_settings.h"

extern "C" int utils_json_escape(char *out, size_t out_size, const char *src);

namespace {

constexpr uint32_t kTlsTimeoutMs = 10000;
// Bounds each read and write, so the client gets control back soon even on an idle connection.
constexpr uint32_t kIoTimeoutMs = 100;

// True only after setup and registration have both succeeded. Teardown claims it with
// exchange(false), so of two callers only one reaches hx_destory.
std::atomic<bool> sg_voip_init{false};

// The client's network over the device-cloud TLS adapter. `self` is the client's own copy of
// the table, which keeps the session handle.
int voip_connect(hxvoip_network_impl_t *self, const char *host, int port) {
    TLSConnectParams params;
    std::memset(&params, 0, sizeof params);
    params.ca_crt = VS_SET_VOIP_CA;
    params.ca_crt_len = static_cast<uint16_t>(std::strlen(VS_SET_VOIP_CA));
    params.timeout_ms = kTlsTimeoutMs;
    const uintptr_t handle = HAL_TLS_Connect(&params, host, port);
    // A failed connect gives 0, which is stored as null, so a later voip_disconnect finds nothing
    // to close.
    self->handle = reinterpret_cast<void *>(handle);
    return handle ? 0 : -1;
}

// Clearing the handle makes a second call harmless: it closes nothing and still returns 0.
int voip_disconnect(hxvoip_network_impl_t *self) {
    if (self->handle) HAL_TLS_Disconnect(reinterpret_cast<uintptr_t>(self->handle));
    self->handle = nullptr;
    return 0;
}

// The client's contract: 0 with what came (possibly nothing), -5 once the connection ended.
int voip_recv(hxvoip_network_impl_t *self, uint8_t *buf, size_t len, size_t *got) {
    *got = 0;
    const int rc = HAL_TLS_Read(reinterpret_cast<uintptr_t>(self->handle), buf, len, kIoTimeoutMs, got);
    // An idle connection is not an error: a wait that brings nothing returns 0 with *got at 0, and
    // the client may ask again.
    if (rc == 0 || rc == NUBRA_ERR_SSL_NOTHING_TO_READ || rc == NUBRA_ERR_SSL_READ_TIMEOUT) return 0;
    // Bytes that came before the end are handed over first.
    return *got ? 0 : -5;
}

// 0 with what went, -3 once the connection failed.
int voip_send(hxvoip_network_impl_t *self, const uint8_t *buf, size_t len, size_t *sent) {
    *sent = 0;
    const int rc = HAL_TLS_Write(reinterpret_cast<uintptr_t>(self->handle), const_cast<uint8_t *>(buf), len,
                                 kIoTimeoutMs, sent);
    // A time-out can come after part of buf has gone; *sent holds that count, and the client has
    // to continue from there.
    return rc == 0 || rc == NUBRA_ERR_SSL_WRITE_TIMEOUT ? 0 : -3;
}

hxvoip_network_impl_t sg_network = {voip_connect, voip_disconnect, voip_recv, voip_send, nullptr, 1024};

// Adds one string member to an object that already starts with "{". A null value fails, an empty
// one is allowed. Only the value is escaped, so key must be plain text.
bool append_member(std::string *json, const char *key, const char *value) {
    if (!value) return false;
    std::vector<char> esc(std::strlen(value) * 6 + 1);
    if (utils_json_escape(esc.data(), esc.size(), value) < 0) return false;
    // A size of 1 is the opening brace alone, so the first member gets no comma.
    if (json->size() > 1) *json += ',';
    *json += std::string("\"") + key + "\":\"" + esc.data() + "\"";
    return true;
}

// Plain copies of a stream's identifiers, so nothing points into the table once its lock is
// released.
struct Stream {
    uint32_t visitor, channel;
    int res;
};

// Live streams in any quality and playbacks, taken under the table lock; the finish messages
// then block for up to their time-out each, so they go out after it is released.
std::vector<Stream> watched_streams() {
    std::vector<Stream> out;
    avt_p2p_peer_mgmt_s *root = nubra_ek_avt_get_p2p_mgn();
    // Without a table there is nothing to finish, and the lock can only be taken once it is known
    // to exist.
    if (!root || !root->lock || !root->app_info) return out;
    HalMutexGuard hold(root->lock);
    for (int a = 0; a < root->max_connect_num; ++a) {
        const avt_app_info_s &app = root->app_info[a];
        if (!app.running) continue;
        for (int c = 0; c < root->max_chn_num; ++c) {
            const avt_chn_info_s &chn = app.chn_info[c];
            if (!chn.running) continue;
            for (const avt_stream_info_s &s : chn.res_info)
                if (s.running && s.res_type <= eAVT_PLAYBACK_STREAM)
                    out.push_back({app.visitor, chn.channel, s.res_type});
        }
    }
    return out;
}

}  // namespace

extern "C" {

// Returns the length of the JSON text without its terminator, or -1. A failure leaves out as an
// empty string, provided it has room for one character.
int nubra_avt_voip_payload(char *out, size_t size, const char *product_id, const char *device_name,
                           const char *zelp_info, const char *model_id, const char *hxa_appid, const char *sn,
                           const char *rid, voip_video_info_s v_info) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    std::string json = "{";
    // The && chain adds the members in this order and stops at the first that fails. The two
    // numbers pass through the same helper and so appear as quoted strings, for example
    // "pixel":"1".
    const bool ok =
        append_member(&json, "productId", product_id) && append_member(&json, "deviceName", device_name) &&
        append_member(&json, "zelpInfo", zelp_info) && append_member(&json, "modelId", model_id) &&
        append_member(&json, "hxaAppId", hxa_appid) && append_member(&json, "SN", sn) &&
        append_member(&json, "rid", rid) &&
        append_member(&json, "v_enc", std::to_string(static_cast<int>(v_info.v_enc)).c_str()) &&
        append_member(&json, "pixel", std::to_string(static_cast<int>(v_info.pixel)).c_str());
    json += "}";
    // Two limits apply: the fixed payload maximum and the caller's buffer, which also needs a byte
    // for the terminator. 100 characters need a size of at least 101.
    if (!ok || json.size() > EK_AVT_VOIP_PAYLOAD_MAX || json.size() >= size) return -1;
    std::memcpy(out, json.c_str(), json.size() + 1);
    return static_cast<int>(json.size());
}

// Sets up the client and registers the device, returning 0 or the client's error code. ticket must
// not be null even though it is used only for a device that is not registered yet.
int ek_avt_voip_init(hxvoip_os_impl_t *hal, voip_hxa_type type, const char *data_path, const char *model_id,
                     const char *device_id, const char *hxa_appid, const char *ticket) {
    if (!hal || !data_path || !model_id || !device_id || !hxa_appid || !ticket) {
        Log_e("NULL pointer input");
        return -1;
    }
    Log_i("voip init for %s %s start", device_id, hxa_appid);
    // A repeated init starts over: the earlier client is destroyed first, and the flag stays false
    // until the new one is complete.
    if (sg_voip_init.exchange(false)) hx_destory();
    hx_cloudvoip_config_t config;
    std::memset(&config, 0, sizeof config);
    config.data_dir = data_path;
    config.device_id = device_id;
    config.model_id = model_id;
    config.hxa_appid = hxa_appid;
    config.hxa_flavor = static_cast<hx_hxa_flavor_t>(type);
    config.log_level = HX_VOIPSDK_DEBUG_ERROR;
    int rc = hx_init(&sg_network, hal, &config);
    if (rc != 0) {
        Log_e("voip init fail(%d)", rc);
        // Only a foreign identity file leaves the client set up.
        if (rc == HXERROR_INVALID_DEVICEID) hx_destory();
        return rc;
    }
    int registered = 0;
    // From here on the client is set up but the flag is still false, so ek_avt_voip_exit would not
    // destroy it; each failing path has to do so itself.
    rc = hx_device_is_registered(&registered);
    if (rc != 0) {
        Log_e("hx_device_is_registered fail(%d)", rc);
        hx_destory();
        return rc;
    }
    if (!registered) {
        rc = hx_device_register(ticket);
        if (rc != 0) {
            Log_e("hx_device_register fail(%d)", rc);
            hx_destory();
            return rc;
        }
    }
    // Set last, so that ek_avt_voip_call is refused until registration is done.
    sg_voip_init = true;
    return 0;
}

void ek_avt_voip_exit(void) {
    if (sg_voip_init.exchange(false))
        hx_destory();
    else
        Log_w("hx_cloudvoip_client is not init yet");
}

// Checks its input and state first, then builds the payload and asks the client to ring open_id.
// Returns 0 or a negative client code when the request was made, and an EK_ERR_AVT_* code when it
// was refused before.
int ek_avt_voip_call(ek_cm_stream_type_e type, const char *open_id, const char *device_id,
                     const char *model_id, const char *hxa_appid, voip_video_info_s v_info,
                     uint32_t caller_camera_switch, uint32_t callee_camera_switch) {
    if (!sg_voip_init) {
        Log_e("hx_cloudvoip_client is not init yet");
        return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    }
    // As unsigned, a negative enum value becomes very large, so one comparison covers both ends of
    // the range.
    if (static_cast<unsigned>(v_info.v_enc) > EK_CM_VENC_TYPE_H265 ||
        static_cast<unsigned>(v_info.pixel) > EK_CM_PIXEL_480x640) {
        Log_e("v_info input param invaild");
        return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    }
    if (static_cast<unsigned>(type) >= EK_CM_STREAM_TYPE_BUTT || !open_id || !device_id || !model_id ||
        !hxa_appid) {
        Log_e("NULL pointer input");
        return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    }
    // Any connected P2P application counts as busy, not only one that belongs to a call.
    if (ek_avt_voip_is_busy()) {
        Log_e("last p2p not hang up, call is busy");
        return EK_ERR_AVT_REQ_CHN_BUSY;
    }
    const char *zelp = get_zelp_info();
    if (!zelp) return EK_ERR_AVT_FAILED;

    const hx_cloudvoip_session_type_t session =
        type == EK_CM_STREAM_TYPE_VIDEO ? HX_CLOUDVOIP_SESSION_VIDEO : HX_CLOUDVOIP_SESSION_AUDIO;
    // The device is the caller and is named by device_id; the listener is named by open_id.
    hx_cloudvoip_member_t caller = {"", device_id,
                                    caller_camera_switch ? HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_OPEN
                                                         : HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_CLOSE};
    hx_cloudvoip_member_t listener = {"callee_name", open_id,
                                      callee_camera_switch ? HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_OPEN
                                                           : HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_CLOSE};
    char rid[48];
    nubar_ek_create_client_token(rid);
    // Plain JSON: the client escapes the payload when it puts it into its request.
    char payload[EK_AVT_VOIP_PAYLOAD_MAX + 1];
    // device_id also fills the SN member. A missing product id or device name makes this fail as
    // well as a text that is too long.
    if (nubra_avt_voip_payload(payload, sizeof payload, nubra_ek_dm_get_ProductId(),
                               nubra_ek_dm_get_DeviceName(), zelp, model_id, hxa_appid, device_id, rid,
                               v_info) < 0) {
        Log_e("call payload longer than %d characters", EK_AVT_VOIP_PAYLOAD_MAX);
        return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    }
    Log_d("cloudvoip call open_id %s payload %s", open_id, payload);
    const int rc = hx_cloudvoip_client_call(session, &caller, &listener, nullptr, payload);
    if (rc != 0) {
        Log_e("hx_cloudvoip_client_call(%s) fail: %d", rid, rc);
        // Positive client codes are negated, so a failure reaches the caller as a negative number:
        // 5 becomes -5.
        return rc > 0 ? -rc : rc;
    }
    Log_d("cloudvoip call open_id %s device %s (%s)success", open_id, device_id, rid);
    return 0;
}

// Ends the watched streams, not the client: sg_voip_init is left alone and another call can
// follow. With no application connected it returns 0 at once.
int ek_avt_voip_hang_up(void) {
    if (nubra_ek_avt_get_app_connect_num() <= 0) return 0;
    int result = 0;
    for (const Stream &s : watched_streams()) {
        const auto res = static_cast<ek_avt_video_res_type_e>(s.res);
        Log_i("send finish stream message");
        // The finish message goes out before the finish itself, and a failed message is logged
        // without holding back the finish.
        int rc = ek_avt_send_finish_stream_msg(s.visitor, s.channel, res);
        if (rc != 0)
            Log_e("send visitor %d channel %d stream %d finish message failed %d",
                  static_cast<int>(s.visitor), static_cast<int>(s.channel), s.res, rc);
        rc = ek_avt_send_finish_stream(s.visitor, s.channel, res);
        if (rc != 0)
            Log_e("send visitor %d channel %d stream %d finish failed %d", static_cast<int>(s.visitor),
                  static_cast<int>(s.channel), s.res, rc);
        result = rc;
    }
    return result;
}

int ek_avt_voip_is_busy(void) {
    return nubra_ek_avt_get_app_connect_num() > 0 ? 1 : 0;
}

}  // extern "C"
