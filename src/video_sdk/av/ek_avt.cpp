// The AV transport API: init and exit, frames from the application into the viewers'
// frame rings, the stream hooks the P2P binding runs on the engine thread, and the calls
// that reach one viewer through the P2P library.
#include "av/ek_avt.h"

#include <cJSON.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "av/ek_avt_buffer.h"
#include "av/ek_avt_zelp.h"
#include "av/ek_p2p_monitor.h"
#include "core/ek_avt_message.h"
#include "ek_aac_convert.h"
#include "ek_av_order.h"
#include "ekora/media/mpeg4_annexb.h"
#include "ek_err.h"
#include "ek_sys.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/p2p/camera_p2p.h"

namespace {

constexpr uint32_t kFeedbackTimeoutUs = 2000000;
constexpr size_t kFeedbackReplySize = 1024;
constexpr const char *kHangUpMsg = "{\"ek_private_cmd\":\"call_hang_up\"}";
constexpr const char *kRecvStopMsg = "{\"ek_private_cmd\":\"recv_stop\"}";

avt_zelp_ops_s g_ops;
// Serialises init and exit against each other (an application may call them from several
// threads); the sender path only reads int_cfg_success.
std::mutex g_init_lock;

// What a stream's senders need besides the ring. It lives as long as the ring (freed
// with its last reference), so a stop on the engine thread never frees the converter
// under a sender; the lock keeps two senders of one stream out of it together.
struct SendCtx {
    std::mutex lock;
    void *ring = nullptr;   // not counted: the context lives inside the ring's life
    void *order = nullptr;  // converter, times, and the two tracks in time order
    ek_cm_aenc_type_e audio_type = EK_CM_AENC_TYPE_AAC;
    ek_cm_venc_type_e video_type = EK_CM_VENC_TYPE_H264;
    bool key_seen = false;  // a key frame was sent: pictures may follow
};

void free_send_ctx(void *user) {
    SendCtx *ctx = static_cast<SendCtx *>(user);
    ek_av_order_destroy(&ctx->order);
    delete ctx;
}

// A frame in time order, into the viewer's ring.
int emit_to_ring(void *user, const ek_av_frame_s *f) {
    SendCtx *ctx = static_cast<SendCtx *>(user);
    const bool video = f->type == EK_CM_STREAM_TYPE_VIDEO;
    const int r = ek_avt_write_frame_to_buffer(
        ctx->ring, video ? EK_AVT_STREAM_TYPE_VIDEO : EK_AVT_STREAM_TYPE_AUDIO,
        video ? int(ctx->video_type) : int(EK_CM_AENC_TYPE_AAC), f->parts, int(f->count),
        (f->flags & EK_AV_FRAME_KEY) ? 1 : 0, uint64_t(f->pts), uint64_t(f->dts));
    // Parameter sets sent on their own, ahead of their picture, make no tag when the viewer
    // has them already: nothing was refused.
    if (r == EK_ERR_AVT_FAILED && video) {
        bool picture = false;
        for (uint32_t i = 0; i < f->count && !picture; ++i)
            picture = mpeg4_annexb_has_picture(f->parts[i].data, f->parts[i].bytes,
                                               ctx->video_type == EK_CM_VENC_TYPE_H265) != 0;
        if (!picture) return 0;
    }
    return r;
}

// The P2P library's fetch: when the ring has nothing, frames that wait for the other track
// longer than they should (it stopped coming) are handed on, so a stream whose camera pushed
// its last sound after its last picture still gets that sound.
int fetch_from_ring(void *ring, uint8_t **data, avt_stream_head_s *head) {
    const int n = ek_avt_get_data_from_buffer(ring, data, head);
    if (n > 0 || !ring) return n;
    SendCtx *ctx = static_cast<SendCtx *>(ek_avt_buffer_user(ring));
    if (!ctx) return n;
    {
        // A sender busy with this stream hands on what is due itself.
        std::unique_lock<std::mutex> guard(ctx->lock, std::try_to_lock);
        if (!guard.owns_lock() || !ctx->order) return n;
        ek_av_order_poll(ctx->order, ek_av_order_now_ms());
    }
    return ek_avt_get_data_from_buffer(ring, data, head);
}

bool initialised() {
    return __atomic_load_n(&g_ops.int_cfg_success, __ATOMIC_ACQUIRE) != 0;
}

// The first failure of a record's packs: OR-ing two different error codes would give a
// third, meaningless one.
void keep_first(int *result, int r) {
    if (*result == 0) *result = r;
}

int send_audio(void *ring, ek_cm_aenc_stream_s *s) {
    SendCtx *ctx = static_cast<SendCtx *>(ek_avt_buffer_user(ring));
    if (!ctx) return EK_ERR_AVT_FAILED;
    if (ctx->audio_type > EK_CM_AENC_TYPE_ADPCMA) {
        Log_e("audio type %d is invalid!", int(ctx->audio_type));
        return EK_ERR_AVT_INIT_PRM_RANGE;
    }
    if (s->u32PackCount > EK_CM_MAX_PACK_NUM) {
        Log_e("audio packet count %u is too big!", unsigned(s->u32PackCount));
        return EK_ERR_AVT_INIT_PRM_RANGE;
    }
    int result = 0;
    std::lock_guard<std::mutex> guard(ctx->lock);
    for (uint32_t i = 0; i < s->u32PackCount; ++i) {
        ek_cm_aenc_pack_s *pack = s->pstAencPack[i];
        if (!pack || !pack->pu8Addr) {
            keep_first(&result, EK_ERR_AVT_INPUT_PARAM_NULL);
            continue;
        }
        // A pack the encoder only cached gives nothing yet; the record's later packs still go in.
        const int r = ek_av_order_audio(ctx->order, pack);
        if (r > 0) {
            Log_e("aac convert failed(%d)", r);
            return EK_ERR_AVT_INPUT_PARAM_INVAILD;
        }
        keep_first(&result, r);
    }
    return result;
}

// The packs of one record are one frame: one access unit, one tag.
int send_video(void *ring, ek_cm_venc_stream_s *s) {
    SendCtx *ctx = static_cast<SendCtx *>(ek_avt_buffer_user(ring));
    if (!ctx) return EK_ERR_AVT_FAILED;
    if (s->u32PackCount > EK_CM_MAX_PACK_NUM) {
        Log_e("video packet count %u is too big!", unsigned(s->u32PackCount));
        return EK_ERR_AVT_INIT_PRM_RANGE;
    }
    int result = 0;
    ek_cm_venc_pack_s *packs[EK_CM_MAX_PACK_NUM];
    uint32_t n = 0;
    bool key = false;
    for (uint32_t i = 0; i < s->u32PackCount; ++i) {
        ek_cm_venc_pack_s *pack = s->pstVencPack[i];
        if (!pack || !pack->pu8Addr || pack->u32Len == 0) {
            keep_first(&result,
                       pack && pack->pu8Addr ? EK_ERR_AVT_INIT_PRM_RANGE : EK_ERR_AVT_INPUT_PARAM_NULL);
            continue;
        }
        key = key || pack->eFrameType == EK_CM_FRAME_TYPE_I;
        packs[n++] = pack;
    }
    if (n == 0) return result;
    std::lock_guard<std::mutex> guard(ctx->lock);
    // Pictures before the first key frame cannot be decoded: refused at once, also while
    // earlier frames wait for their audio.
    if (!key && !ctx->key_seen) {
        keep_first(&result, EK_ERR_AVT_NEED_IDR_FRAME);
        return result;
    }
    ctx->key_seen = ctx->key_seen || key;
    keep_first(&result, ek_av_order_video(ctx->order, packs, n));
    return result;
}

avt_app_info_s *viewer(uint32_t visitor) {
    return initialised() ? nubra_ek_avt_get_used_app_by_id(visitor) : nullptr;
}

// A private message to the viewer; its "status" answer.
int send_private_msg(uint32_t visitor, const char *text) {
    avt_app_info_s *app = viewer(visitor);
    if (!app) return EK_ERR_AVT_CHN_NOT_EXIT;
    char peer[EK_AVT_PEER_NAME_LEN];
    std::snprintf(peer, sizeof peer, "%s", app->app_peer_name);
    char reply[kFeedbackReplySize];
    size_t reply_len = sizeof reply - 1;
    const int r = camera_send_feedback_sync(peer, const_cast<char *>(text), std::strlen(text), reply,
                                            &reply_len, kFeedbackTimeoutUs);
    if (r == 100) return EK_ERR_AVT_SEND_DATA_TIMEOUT;
    if (r != 0) return EK_ERR_AVT_FAILED;
    reply[reply_len < sizeof reply ? reply_len : sizeof reply - 1] = '\0';
    cJSON *root = cJSON_Parse(reply);
    const cJSON *status = root ? cJSON_GetObjectItemCaseSensitive(root, "status") : nullptr;
    int value = 0;
    bool found = true;
    if (cJSON_IsNumber(status))
        value = status->valueint;
    else if (cJSON_IsString(status) && status->valuestring)
        value = std::atoi(status->valuestring);
    else
        found = false;
    cJSON_Delete(root);
    if (!found) {
        Log_e("fail to parse response: %s", reply);
        return -1;
    }
    if (value != 0) Log_e("send cmd failed, return %d", value);
    return value;
}

avt_stream_info_s *stream_slot(uint32_t visitor, uint32_t channel, int res) {
    if (!initialised()) return nullptr;
    return nubra_ek_avt_get_used_stream_by_id(visitor, channel, res);
}

// The monitor goes first: it must not restart the library being stopped.
void exit_locked() {
    __atomic_store_n(&g_ops.int_cfg_success, 0, __ATOMIC_RELEASE);
    ek_p2p_monitor_deinit();
    ek_avt_zelp_deinit();
    nubra_ek_avt_chn_mgmt_deinit();
    std::memset(&g_ops, 0, sizeof g_ops);
}

int mark_hung_up(uint32_t visitor, uint32_t channel, int res) {
    if (!initialised()) return EK_ERR_AVT_CHN_NOT_EXIT;
    return nubra_ek_avt_set_stream_status_by_id(visitor, channel, res, eP2P_DEVICE_HANGUP_STATUS);
}

}  // namespace

extern "C" {

avt_zelp_ops_s *nubra_ek_avt_get_ops(void) {
    return &g_ops;
}

int ek_avt_init(ek_avt_init_parm_s *parm) {
    if (!parm) {
        Log_e("invalid parameter!");
        return EK_ERR_AVT_INIT_PRM_NULL;
    }
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_ops.avt_init_cfg.max_frame_size != 0) {
        Log_e("ek avt has initialed!");
        return EK_ERR_AVT_FAILED;
    }
    if (parm->max_frame_size == 0 || parm->max_connect_num < 1 ||
        parm->max_connect_num > EK_AVT_MAX_CONNECT_NUM)
        return EK_ERR_AVT_INIT_PRM_RANGE;
    // The ring holds twice the packing limit in an int.
    if (parm->max_frame_size > uint32_t(INT32_MAX / 2 / 1024)) return EK_ERR_AVT_INIT_PRM_RANGE;

    std::memset(&g_ops, 0, sizeof g_ops);
    g_ops.avt_init_cfg = *parm;
    g_ops.recv_stream_cb = _ek_recv_real_stream;
    g_ops.get_stream_cb = fetch_from_ring;
    g_ops.release_stream_cb = ek_avt_release_data_from_buffer;
    g_ops.start_stream_cb = _ek_start_real_stream;
    g_ops.stop_stream_cb = _ek_stop_real_stream;

    if (const char *stored = ek_sys_cfg_get_p2p_auto_config()) {
        // Applying lower-cases the text: work on a copy, not on the stored configuration.
        char config[256];
        std::snprintf(config, sizeof config, "%s", stored);
        nubra_avt_set_p2p_config(config, 0);
    }

    int result = 0;
    uint32_t channels = nubra_ek_sys_get_max_chn_num();
    if (channels == 0) channels = 1;
    if (nubra_ek_avt_chn_mgmt_init(int(parm->max_connect_num), int(channels)) != 0) {
        result = EK_ERR_AVT_MALLOC_BUFFER_FAILED;
    } else if (ek_p2p_monitor_init(&g_ops.avt_init_cfg.p2p_keep_alive, &g_ops.avt_init_cfg.net_info,
                                   ek_avt_zelp_reinit) != 0 ||
               ek_avt_zelp_init(&g_ops) != 0) {
        result = EK_ERR_AVT_FAILED;
    } else {
        const congestion_ctrl_s &c = g_ops.avt_init_cfg.congestion;
        const int r = c.enable ? camera_p2p_set_buf_watermark(c.low_mark, c.warn_mark, c.high_mark)
                               : camera_p2p_set_buf_watermark(0, 0, 0);
        if (r != 0) result = EK_ERR_AVT_INIT_PRM_RANGE;
    }
    if (result != 0) {
        exit_locked();
        return result;
    }
    __atomic_store_n(&g_ops.int_cfg_success, 1, __ATOMIC_RELEASE);
    return 0;
}

int ek_avt_exit(void) {
    std::lock_guard<std::mutex> guard(g_init_lock);
    exit_locked();
    return 0;
}

int ek_avt_send_stream(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                       ek_avt_stream_type_e stream_type, void *stream) {
    if (!stream) return EK_ERR_AVT_INPUT_PARAM_NULL;
    if (unsigned(stream_type) > EK_AVT_STREAM_TYPE_AV) return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    if (!initialised()) return EK_ERR_AVT_CHN_NOT_EXIT;
    void *ring = nullptr;
    if (nubra_ek_avt_hold_stream_buffer(visitor, channel, int(res), &ring) != 0)
        return EK_ERR_AVT_CHN_NOT_EXIT;
    if (!ring) return 0;  // the stream has no ring yet: the frame is dropped
    int result = 0;
    switch (stream_type) {
        case EK_AVT_STREAM_TYPE_AUDIO:
            result = send_audio(ring, static_cast<ek_cm_aenc_stream_s *>(stream));
            break;
        case EK_AVT_STREAM_TYPE_VIDEO:
            result = send_video(ring, static_cast<ek_cm_venc_stream_s *>(stream));
            break;
        default: {
            ek_cm_avenc_stream_s *av = static_cast<ek_cm_avenc_stream_s *>(stream);
            send_audio(ring, &av->stAencStream);
            result = send_video(ring, &av->stVencStream);
            break;
        }
    }
    ek_avt_buffer_drop(ring);
    return result;
}

int ek_avt_send_finish_stream(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res) {
    // The stream ends here: what the converter and the ordering still hold goes to the viewer
    // before the end of the session.
    void *ring = nullptr;
    if (initialised() && nubra_ek_avt_hold_stream_buffer(visitor, channel, int(res), &ring) == 0 && ring) {
        if (SendCtx *ctx = static_cast<SendCtx *>(ek_avt_buffer_user(ring))) {
            std::lock_guard<std::mutex> guard(ctx->lock);
            ek_av_order_flush(ctx->order);
        }
        ek_avt_buffer_drop(ring);
    }
    return mark_hung_up(visitor, channel, int(res));
}

int ek_avt_send_finish_stream_msg(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res) {
    (void)channel;
    (void)res;
    return send_private_msg(visitor, kHangUpMsg);
}

int ek_avt_recv_finish_stream_msg(uint32_t visitor) {
    return send_private_msg(visitor, kRecvStopMsg);
}

int ek_avt_recv_finish_stream(uint32_t visitor, uint32_t channel) {
    avt_stream_info_s *slot = stream_slot(visitor, channel, eAVT_RECV_STREAM);
    if (!slot) {
        Log_e("No found p_stream_info");
        return EK_ERR_AVT_CHN_NOT_EXIT;
    }
    const int r = ek_avt_recv_finish_stream_msg(visitor);
    if (r != 0)
        Log_e("recv visitor %u channel %u stream %d finish message failed %d", unsigned(visitor),
              unsigned(channel), int(eAVT_RECV_STREAM), r);
    mark_hung_up(visitor, channel, eAVT_RECV_STREAM);
    return 0;
}

int ek_avt_get_send_stream_status(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                                  ek_p2p_send_stats_s *stats) {
    if (!stats) return EK_ERR_AVT_INPUT_PARAM_NULL;
    avt_stream_info_s *slot = stream_slot(visitor, channel, int(res));
    if (!slot) return EK_ERR_AVT_CHN_NOT_EXIT;
    const send_stats_t s = camera_p2p_get_send_stats(ek_avt_zelp_handle_of(slot));
    stats->inst_net_rate = s.inst_net_rate;
    stats->ave_sent_rate = s.ave_sent_rate;
    stats->sum_sent_acked = s.sum_sent_acked;
    stats->link_mode = s.link_mode;
    return 0;
}

size_t ek_avt_get_send_stream_buf(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res) {
    avt_stream_info_s *slot = stream_slot(visitor, channel, int(res));
    void *handle = slot ? ek_avt_zelp_handle_of(slot) : nullptr;
    return handle ? camera_p2p_get_send_buf(handle) : 0;
}

int ek_avt_send_command(uint32_t visitor, const char *msg, uint32_t msg_len, char *recv_buf,
                        uint32_t *recv_len, uint32_t timeout_ms) {
    if (!msg || !recv_buf || !recv_len) return EK_ERR_AVT_INPUT_PARAM_NULL;
    if (*recv_len == 0) return EK_ERR_AVT_INPUT_PARAM_INVAILD;
    avt_app_info_s *app = viewer(visitor);
    if (!app) return EK_ERR_AVT_CHN_NOT_EXIT;
    char peer[EK_AVT_PEER_NAME_LEN];
    std::snprintf(peer, sizeof peer, "%s", app->app_peer_name);
    size_t len = *recv_len;
    const int r = camera_send_feedback_sync(peer, const_cast<char *>(msg), msg_len, recv_buf, &len,
                                            (unsigned long)timeout_ms * 1000UL);
    if (r != 0) {
        *recv_len = 0;
        return r == 100 ? EK_ERR_AVT_SEND_DATA_TIMEOUT : EK_ERR_AVT_FAILED;
    }
    *recv_len = uint32_t(len);
    return 0;
}

int ek_avt_set_mtu(uint32_t mtu) {
    return camera_p2p_set_mtu(mtu);
}

int ek_avt_get_mtu(void) {
    return int(camera_p2p_get_mtu());
}

const char *ek_avt_get_peerinfo(void) {
    return initialised() ? get_zelp_info() : nullptr;
}

int _ek_start_real_stream(uint32_t visitor, uint32_t channel, avt_stream_info_s *slot,
                          ek_avt_req_stream_info_s *req) {
    if (!slot) return EK_ERR_AVT_INIT_PRM_NULL;
    if (slot->res_type > eAVT_PLAYBACK_STREAM) {
        Log_e("invalid res type %d", int(slot->res_type));
        return EK_ERR_AVT_CHN_NOT_EXIT;
    }
    const ek_avt_init_parm_s &cfg = g_ops.avt_init_cfg;
    const ek_avt_video_res_type_e res = ek_avt_video_res_type_e(slot->res_type);
    if (!cfg.ek_avt_get_av_enc_info_cb) {
        Log_e("ek_avt_get_av_enc_info_cb is NULL!");
        return EK_ERR_AVT_INIT_CB_NULL;
    }
    ek_cm_av_data_info_s *info = &slot->av_data_info;
    const int known = cfg.ek_avt_get_av_enc_info_cb(visitor, channel, res, info);
    if (known < 0) {
        // The camera has no such stream: nothing is built for it and the viewer is refused.
        Log_w("viewer %u channel %u res %d refused by the camera: stream format %d", unsigned(visitor),
              unsigned(channel), int(res), known);
        return EK_ERR_AVT_CHN_NOT_EXIT;
    }
    Log_i("audio type %d mode %d bit width %d rate %d, video type %d %ux%u %u fps", int(info->eAudioType),
          int(info->eAudioMode), int(info->eAudioBitWidth), int(info->eAudioSampleRate),
          int(info->eVideoType), unsigned(info->u32VideoWidth), unsigned(info->u32VideoHeight),
          unsigned(info->u32Framerate));

    SendCtx *ctx = new (std::nothrow) SendCtx;
    if (!ctx) return EK_ERR_AVT_MALLOC_BUFFER_FAILED;
    ctx->audio_type = info->eAudioType;
    ctx->video_type = info->eVideoType;
    const int r = ek_av_order_create(&ctx->order, info, EK_AV_ORDER_LIVE, emit_to_ring, ctx);
    if (r != 0) {
        Log_e("aac convertor initial failed(%d)", r);
        free_send_ctx(ctx);
        return r;
    }
    // The stream as the viewer gets it: converted audio is AAC LC, and onMetaData says so.
    ek_cm_av_data_info_s packed = *info;
    if (packed.eAudioType != EK_CM_AENC_TYPE_AAC) {
        packed.eAudioType = EK_CM_AENC_TYPE_AAC;
        packed.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    }
    void *ring = ek_avt_buffer_init(int(cfg.max_frame_size * 1024), &packed);
    if (!ring) {
        Log_e("malloc video buffer failed!");
        free_send_ctx(ctx);
        return EK_ERR_AVT_MALLOC_BUFFER_FAILED;
    }
    ctx->ring = ring;
    ek_avt_buffer_set_user(ring, ctx, free_send_ctx);
    if (!cfg.ek_avt_start_real_play_cb) {
        Log_e("ek_avt_start_real_play_cb is NULL!");
        ek_avt_buffer_deinit(ring);
        return EK_ERR_AVT_INIT_CB_NULL;
    }
    // Published before the application hears of the stream: its first frames, the key
    // frame above all, must not be dropped for want of a ring.
    nubra_ek_avt_set_stream_buffer(slot, ring);
    const int started = cfg.ek_avt_start_real_play_cb(visitor, channel, res, req);
    if (started < 0) {
        // Refused: the stream never started, so it gets no stop call either.
        Log_w("viewer %u channel %u res %d refused by the camera: start play %d", unsigned(visitor),
              unsigned(channel), int(res), started);
        ek_avt_buffer_deinit(nubra_ek_avt_take_stream_buffer(slot));
        return EK_ERR_AVT_FAILED;
    }
    // The viewer cannot decode before a key frame: ask for one now rather than let it wait
    // for the encoder's next one.
    if (cfg.ek_avt_recv_command_cb)
        cfg.ek_avt_recv_command_cb(EK_AVT_COMMAND_REQ_IFRAME, visitor, channel, res, nullptr);
    return 0;
}

int _ek_stop_real_stream(uint32_t visitor, uint32_t channel, avt_stream_info_s *slot) {
    if (!slot) return EK_ERR_AVT_INIT_PRM_NULL;
    if (slot->res_type > eAVT_PLAYBACK_STREAM) return EK_ERR_AVT_CHN_NOT_EXIT;
    int result = 0;
    const ek_avt_init_parm_s &cfg = g_ops.avt_init_cfg;
    if (cfg.ek_avt_stop_real_play_cb) {
        cfg.ek_avt_stop_real_play_cb(visitor, channel, ek_avt_video_res_type_e(slot->res_type));
    } else {
        Log_e("ek_avt_stop_real_play_cb is NULL!");
        result = EK_ERR_AVT_INIT_CB_NULL;
    }
    // Closes the ring; a sender still holding it is refused and frees it (and the
    // converter) with its last reference.
    ek_avt_buffer_deinit(nubra_ek_avt_take_stream_buffer(slot));
    return result;
}

int _ek_recv_real_stream(uint32_t visitor, uint32_t channel, avt_stream_head_s *head, uint8_t *data) {
    const ek_avt_recv_stream_fn cb = g_ops.avt_init_cfg.ek_avt_recv_stream_cb;
    if (!cb || !head) return 0;
    switch (head->stream_type) {
        case EK_AVT_STREAM_TYPE_AUDIO: {
            ek_cm_aenc_pack_s pack{data, head->size, head->pts_ms, head->seq};
            ek_cm_aenc_stream_s s{};
            s.pstAencPack[0] = &pack;
            s.u32PackCount = 1;
            return cb(visitor, channel, EK_AVT_STREAM_TYPE_AUDIO, &s);
        }
        case EK_AVT_STREAM_TYPE_VIDEO: {
            ek_cm_venc_pack_s pack{data, head->size, head->pts_ms,
                                   head->key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, head->seq};
            ek_cm_venc_stream_s s{};
            s.pstVencPack[0] = &pack;
            s.u32PackCount = 1;
            return cb(visitor, channel, EK_AVT_STREAM_TYPE_VIDEO, &s);
        }
        case 3:
            return 0;
        default:
            Log_e("invalid stream type %d", int(head->stream_type));
            return EK_ERR_AVT_INIT_PRM_RANGE;
    }
}

}  // extern "C"
