// Public entry points of cloud recording: argument checks, then the controller, the event
// slots, the plan, the messages and the object-storage client.
#include <stdint.h>
#include <string.h>

#include "cs_balance.h"
#include "cs_controller.h"
#include "cs_enum.h"
#include "cs_event.h"
#include "cs_msg.h"
#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_err.h"
#include "nubra_duro.h"

namespace {

// The plan module runs on the connection core's loop, which cannot know this library.
const ek_dm_cs_balance_hooks_s kBalanceHooks = {nubra_cs_balance_init, nubra_cs_balance_deinit,
                                                cs_balance_http_loop, cs_balance_due_ms};

// The constructor of this namespace-scope object runs during static initialisation, so the hooks
// are normally in place before the application calls ek_cs_init. It hands over the address of a
// constant with static storage, which stays valid for as long as this library is loaded.
struct BalanceHookInstaller {
    BalanceHookInstaller() { nubra_ek_dm_set_cs_balance_hooks(&kBalanceHooks); }
} sg_balance_hook_installer;

// Takes an int so that the range is checked before a caller narrows the id to uint8_t: 256 would
// otherwise become channel 0. Accepts 0 to CS_CH_NUM - 1 and logs a refusal itself, so callers
// only return their error code.
bool channel_ok(int channel) {
    if (channel < 0 || channel >= CS_CH_NUM) {
        Log_e("channel[%d] id is not vaild", channel);
        return false;
    }
    return true;
}

// Begin and end lines around an entry point.
class Trace {
  public:
    // Only the pointer is kept, so the name must outlive the object; the entry points pass string
    // literals.
    explicit Trace(const char *name) : name_(name) { Log_d("%s begin", name_); }
    // Runs after the return expression has been evaluated, so the end line follows the
    // controller's work and appears on early returns too.
    ~Trace() { Log_d("%s end", name_); }
    // A copy would log a second end line for the same call.
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

  private:
    const char *name_;
};

// Refuses by exclusion: a type from 0 up to, but not including, EK_CM_AENC_TYPE_BUTT passes unless
// it is one of the three named here. A codec added to the enum below that bound is therefore
// accepted until it is listed. Bit width matters for PCM only.
bool audio_ok(int ch, const ek_cm_av_data_info_s &f) {
    const int type = cs_enum_int(f.eAudioType);
    if (type == EK_CM_AENC_TYPE_G726 || type == EK_CM_AENC_TYPE_AMR || type == EK_CM_AENC_TYPE_ADPCMA ||
        type >= EK_CM_AENC_TYPE_BUTT || type < 0) {
        Log_e("channel[%d] audio format %d not support", ch, type);
        return false;
    }
    if (type == EK_CM_AENC_TYPE_PCM && cs_enum_int(f.eAudioBitWidth) != EK_CM_AENC_BIT_WIDTH_16) {
        Log_e("PCM format only support 16 bit width");
        return false;
    }
    return true;
}

// Checks one channel's settings and stops at the first failure, so one call logs at most one
// error. The id comes first because the later messages print it.
bool channel_set_ok(const ek_cs_channel_params_s &p) {
    const int ch = cs_enum_int(p.channel_id);
    if (!channel_ok(ch)) return false;
    const int fmt = cs_enum_int(p.cs_fmt);
    // A range test, so it relies on the accepted formats lying between these two values; a format
    // outside them needs this line and the log below changed.
    if (fmt < EK_CS_FORMAT_TS || fmt > EK_CS_FORMAT_FMP4) {
        Log_e("unknown cs channel[%d] format(%d)", ch, fmt);
        return false;
    }
    // Logged before the remaining checks, so this line alone does not show that the channel was
    // accepted.
    if (fmt == EK_CS_FORMAT_FMP4)
        Log_i("set cs channel[%d] format to fmp4", ch);
    else
        Log_i("set cs channel[%d] format to ts", ch);
    if (p.u32MaxGopSize == 0) {
        Log_e("cs channel[%d] u32MaxGopSize is 0", ch);
        return false;
    }
    if (!audio_ok(ch, p.av_fmt)) return false;
    if (p.av_fmt.u32VideoWidth == 0 || p.av_fmt.u32VideoHeight == 0) {
        Log_e("channel[%d] video width(%d) or height(%d) invalid", ch,
              static_cast<int>(p.av_fmt.u32VideoWidth), static_cast<int>(p.av_fmt.u32VideoHeight));
        return false;
    }
    if (p.av_fmt.u32Framerate == 0) {
        Log_e("channel[%d] video framerate(%d) invalid", ch, static_cast<int>(p.av_fmt.u32Framerate));
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Validates every argument before the controller is called, so a refused call starts nothing. A
// null param has its own error code; the other refusals here share one, and the log tells them
// apart.
int ek_cs_init(ek_cs_init_parm_s *param) {
    Trace t("ek_cs_init");
    if (param == nullptr) return EK_ERR_CS_INIT_PRM_NULL;
    // The count has to be bounded before the loop below uses it as the length of ch_params, which
    // must hold at least that many entries.
    if (param->channel_num <= 0 || param->channel_num > CS_CH_NUM || param->ch_params == nullptr) {
        Log_e("cs channel num %d invalid", param->channel_num);
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    // One bad entry refuses the whole set: with two channels and a u32MaxGopSize of 0 in the
    // second, the first passes but neither is set up.
    for (int i = 0; i < param->channel_num; ++i)
        if (!channel_set_ok(param->ch_params[i])) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    const ek_cs_init_func_cb_s &cb = param->func_cb;
    // All four callbacks are mandatory, even for an application that needs only some of them.
    if (!cb.ek_cs_push_stream_start_cb || !cb.ek_cs_push_stream_stop_cb ||
        !cb.ek_cs_event_capture_picture_cb || !cb.ek_cs_event_picture_result_cb) {
        Log_e("invalid call-back functions");
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    // Installed here too, should the library have been linked without its constructors.
    nubra_ek_dm_set_cs_balance_hooks(&kBalanceHooks);
    return nubra_ek_cs_init(param);
}

int ek_cs_exit(void) {
    Trace t("ek_cs_exit");
    return nubra_ek_cs_exit();
}

// The extended call does the channel check and the tracing, so the log shows ek_cs_event_start_ext
// for this entry point as well.
int ek_cs_event_start(ek_cs_chn_e channel, int32_t event_id) {
    return ek_cs_event_start_ext(channel, event_id, 0, 0);
}

int ek_cs_event_stop(ek_cs_chn_e channel, int32_t event_id) {
    return ek_cs_event_stop_ext(channel, event_id, 0, 0);
}

int ek_cs_event_start_ext(ek_cs_chn_e channel, int32_t event_id, uint32_t event_start_s,
                          uint32_t stream_start_s) {
    // Checked before the trace begins, so a refused channel leaves just the error line, without a
    // begin and end pair.
    if (!channel_ok(cs_enum_int(channel))) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    Trace t("ek_cs_event_start_ext");
    return nubra_ek_cs_event_start_pro(static_cast<uint8_t>(channel), event_id, event_start_s,
                                       stream_start_s);
}

int ek_cs_event_stop_ext(ek_cs_chn_e channel, int32_t event_id, uint32_t event_stop_s,
                         uint32_t stream_stop_s) {
    if (!channel_ok(cs_enum_int(channel))) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    Trace t("ek_cs_event_stop_ext");
    return nubra_ek_cs_event_end_pro(static_cast<uint8_t>(channel), event_id, event_stop_s, stream_stop_s);
}

// Only the channel is checked here; picture and length go on as given, and the result comes from
// the event module.
int ek_cs_event_directly_report(ek_cs_chn_e channel, int32_t event_id, uint32_t event_time_s,
                                uint8_t *picture, int32_t length) {
    if (!channel_ok(cs_enum_int(channel))) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    Trace t("ek_cs_event_directly_report");
    return nubra_ek_cs_event_directly_to_report(static_cast<uint8_t>(channel), event_id, event_time_s,
                                                picture, length);
}

// The time-out is in seconds, unlike the one of ek_cs_resource_destroy, which is in milliseconds.
int ek_cs_get_balance_info(ek_cs_chn_e channel, ek_cs_balance_info_s *info, uint32_t timeout_s) {
    if (!channel_ok(cs_enum_int(channel))) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    return nubra_ek_cs_get_balance_info(static_cast<uint8_t>(channel), info, timeout_s);
}

int ek_cs_resource_destroy(uint32_t timeout_ms) {
    Trace t("ek_cs_resource_destroy");
    return nubar_ek_cs_destroy(timeout_ms);
}

int ek_cs_set_trans_time(uint32_t upload_timeout_ms, uint32_t reply_timeout_ms) {
    // Both values are checked before either is applied, so a call with 5000 and 0 leaves the
    // earlier pair in force.
    if (upload_timeout_ms == 0 || reply_timeout_ms == 0) return EK_ERR_CS_INIT_PRM_RANGE;
    nubra_set_duro_transfer_time(upload_timeout_ms, reply_timeout_ms);
    return 0;
}

int ek_cs_set_event_report_timeout(uint32_t timeout_ms) {
    // Here the trace begins before the check, so a refused 0 still logs its begin and end lines.
    Trace t("ek_cs_set_event_report_timeout");
    if (timeout_ms == 0) return EK_ERR_CS_INIT_PRM_RANGE;
    nubra_ek_cs_event_set_report_timeout(timeout_ms);
    return 0;
}

int ek_cs_set_ai_process(ek_cs_chn_e channel, int32_t event_id, ek_cs_ai_type_e type, void *arg) {
    (void)event_id;
    (void)type;
    (void)arg;
    if (!channel_ok(cs_enum_int(channel))) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    return 0;
}

int ek_cs_get_ai_process(ek_cs_chn_e channel, int32_t event_id, ek_cs_ai_type_e *type, void *arg) {
    (void)event_id;
    (void)type;
    (void)arg;
    if (!channel_ok(cs_enum_int(channel))) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    return 0;
}

}  // extern "C"
