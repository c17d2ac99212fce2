// Push path: frames into the channel's packer and ring, segment cuts and suspend.
#include "cs_push.h"

#include <string.h>

#include <initializer_list>

#include "cs_comm.h"
#include "cs_enum.h"
#include "cs_event.h"
#include "cs_lock.h"
#include "cs_upload.h"
#include "cs_video.h"
#include "ekora/cloud_storage/cs_fmp4_packer.h"
#include "ekora/cloud_storage/cs_ts_packer.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_av_order.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "utils_timer.h"

namespace {

constexpr uint32_t kPushIdleMs = 30000;
constexpr uint32_t kTerminateSec = 3240;
constexpr int32_t kCutAfterSec = 9;
constexpr uint32_t kPieceDivisor = 84;  // as the upload's piece size

const cs_mux_func_s kTsFuncs = {
    nubra_ts_init,         nubra_ts_exit, nubra_ts_open_file,  nubra_ts_close_file, nubra_ts_write_file,
    nubra_ts_is_file_open, nullptr,       nubra_ts_write_frame};
const cs_mux_func_s kFmp4Funcs = {nubra_fmp4_init,         nubra_fmp4_exit,       nubra_fmp4_open_file,
                                  nubra_fmp4_close_file,   nubra_fmp4_write_file, nubra_fmp4_is_file_open,
                                  nubra_fmp4_get_init_mp4, nubra_fmp4_write_frame};

// Free nodes of the boundary queue. Room for the FINISH of the open segment is kept at all
// times: a NEW is queued only with a node left behind it, so a close never meets a full queue.
int32_t boundary_room(cs_video_manage_s *vm) {
    return CS_PUSH_QUEUE_NUM - sta_list_free_num(&vm->mq_push_to_upload);
}

bool queue_boundary(cs_video_manage_s *vm, uint8_t ch, upload_state_e state, stream_suspend_type_e suspend,
                    int32_t discard, const cs_mux_file_info *info) {
    if (state == UPLOAD_NEW && boundary_room(vm) < 2) {
        Log_e("channel:%d upload message queue is full", ch);
        return false;
    }
    void *data = nullptr;
    sta_node_index i = sta_list_node_new(&vm->mq_push_to_upload, &data);
    if (i < 0) {
        Log_e("channel:%d upload message queue is full", ch);
        return false;
    }
    auto *msg = static_cast<msg_push_to_upload_s *>(data);
    memset(msg, 0, sizeof(*msg));
    msg->state = state;
    msg->suspend_type = suspend;
    msg->enable_discard = discard;
    if (info) msg->mux_file_info = *info;
    sta_list_tail_push(&vm->mq_push_to_upload, i);
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (m) cs_wake_one(&m->upload_wake);
    return true;
}

// The segment clock now: the open segment's, or the one an event's next segment opens with.
uint64_t segment_clock_ms(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    const uint64_t now_ms = nubra_ek_tm_get_current_time_ms();
    int64_t shift = vm->cut_timer.shift_sec;
    if (!vc->mux_func.cs_muxer_is_file_open(vm->mux_pack_handle) &&
        nubra_ek_cs_get_balance_type(vc->chl_id) == EK_CS_BALANCE_RUN_EVENT) {
        const uint64_t start = __atomic_load_n(&vc->event_manage.first_stream_steart_sec, __ATOMIC_ACQUIRE);
        shift = cs_stream_start_shift(start, now_ms / 1000);
    }
    const int64_t at = static_cast<int64_t>(now_ms) + shift * 1000;
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

// A frame the recording did not take, pushed at `at` (segment clock): its time joins the span
// told failed once frames are taken again.
void note_refused_at(cs_video_channel_s *vc, bool video, uint64_t pts, uint32_t seq, uint64_t at) {
    auto &r = vc->video_manage.refused;
    if (r.frames == 0) {
        memset(&r, 0, sizeof(r));
        r.from_ms = at;
        r.to_ms = at;
        r.first_video = video;
        r.first_pts = pts;
        r.pts_a = pts;
        r.seq_a = seq;
    } else if (r.first_video != video || r.first_pts != pts) {
        r.others = 1;
    }
    if (video && !r.any_video) {
        r.pts_a = pts;
        r.seq_a = seq;
    }
    if (video || !r.any_video) {
        r.pts_b = pts;
        r.seq_b = seq;
    }
    r.any_video = r.any_video || video;
    if (at < r.from_ms) r.from_ms = at;
    if (at > r.to_ms) r.to_ms = at;
    ++r.frames;
}

void note_refused(cs_video_channel_s *vc, bool video, uint64_t pts, uint32_t seq) {
    note_refused_at(vc, video, pts, seq, segment_clock_ms(vc));
}

// Audio pushed while the gate is shut, remembered with the time it came.
void note_gated_audio(cs_video_manage_s *vm, uint64_t at, uint64_t pts) {
    auto &g = vm->gated[vm->gated_next % CS_GATED_AUDIO_NUM];
    g.pts = pts;
    g.at_ms = at;
    ++vm->gated_next;
}

// The gate dropped audio that came before the key frame a segment opens with (or was held too
// long for one, or was left at a suspend): it is in no segment, so it joins the failed span at
// the time it was pushed (the oldest one remembered when its push is no longer known).
int on_gate_drop(void *user, const ek_av_frame_s *f) {
    cs_video_channel_s *vc = static_cast<cs_video_channel_s *>(user);
    cs_video_manage_s *vm = &vc->video_manage;
    const uint32_t n = vm->gated_next < CS_GATED_AUDIO_NUM ? vm->gated_next : CS_GATED_AUDIO_NUM;
    uint64_t at = 0;
    bool found = false;
    for (uint32_t k = 1; k <= n && !found; ++k) {
        const auto &g = vm->gated[(vm->gated_next - k) % CS_GATED_AUDIO_NUM];
        found = g.pts == f->src_pts;
        at = g.at_ms;  // the last visited is the oldest
    }
    if (n == 0) at = segment_clock_ms(vc);
    note_refused_at(vc, false, f->src_pts, f->seq, at);
    return 0;
}

// The order's gate shuts until the next key frame: audio meanwhile may be dropped.
void shut_gate(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    ek_av_order_on_drop(vm->av_order, on_gate_drop, vc);
    ek_av_order_wait_key(vm->av_order);
    vm->audio_gated = 1;
    vm->gated_next = 0;
}

// Ends the span of refused frames: a failed slice for the application and a loss for the
// events it meets, unless the one frame refused was handed again and taken now.
void tell_refused(cs_video_channel_s *vc, bool taken, bool video, uint64_t pts) {
    cs_video_manage_s *vm = &vc->video_manage;
    auto &r = vm->refused;
    if (r.frames == 0) return;
    const bool retried = taken && !r.others && r.first_video == video && r.first_pts == pts;
    if (!retried) {
        Log_w("channel:%d %u frames refused: their span is told failed", vc->chl_id, r.frames);
        _add_cs_upload_state(vm, r.from_ms, r.to_ms, 0, r.seq_a, r.seq_b, r.pts_a, r.pts_b, 0,
                             CS_UPLOAD_OTHER_ERR);
    }
    r.frames = 0;
}

// Opens a segment at now and queues its NEW, which carries where the segment begins in the
// ring and when, so that the upload side can check the boundaries it takes. Without room for
// the NEW and its FINISH nothing opens: the frame is refused like one the ring has no room for.
int32_t open_segment(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    if (boundary_room(vm) < 2) {
        Log_e("channel:%d upload message queue is full", vc->chl_id);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    const uint64_t now_ms = nubra_ek_tm_get_current_time_ms();
    vm->cut_timer.rt_clock.start_sec = now_ms / 1000;
    vm->cut_timer.rt_clock.start_ms = now_ms;
    if (vc->mux_func.cs_muxer_open_file(vm->mux_pack_handle, vm->cut_timer.shift_sec) != CS_MUX_OK)
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    cs_mux_file_info begin;
    memset(&begin, 0, sizeof(begin));
    begin.start_ms = static_cast<uint64_t>(static_cast<int64_t>(now_ms) +
                                           static_cast<int64_t>(vm->cut_timer.shift_sec) * 1000);
    begin.stop_ms = begin.start_ms;
    begin.tail_pos = static_cast<int32_t>(nubra_cs_rb_tell_tail(vm->mux_rb_handle));
    if (!queue_boundary(vm, vc->chl_id, UPLOAD_NEW, SUSPEND_INVALID, 0, &begin))
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    countdown_ms(&vm->video_push_timer, kPushIdleMs);
    return 0;
}

// Closes the open segment at a cut (or at a jump of the channel's clock) and opens the next.
int32_t cut_segment(cs_video_channel_s *vc, uint64_t now_ms) {
    cs_video_manage_s *vm = &vc->video_manage;
    pts_clock *clk = &vm->cut_timer;
    cs_pts_clock_stop(clk, now_ms);
    cs_mux_file_info info;
    int32_t rc = vc->mux_func.cs_muxer_close_file(vm->mux_pack_handle, &info, clk->shift_sec);
    if (rc != CS_MUX_OK) {
        Log_e("channel:%d close video file failed or alread close, return %d", vc->chl_id, rc);
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    }
    if (!queue_boundary(vm, vc->chl_id, UPLOAD_FINISH, SUSPEND_INVALID, 0, &info))
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    return open_segment(vc);
}

// A frame in time order into the segment: the segment opens at a key frame and is cut at the
// first key frame after ten seconds of it, or where the channel's clock started again or
// jumped, so that each segment's span is the media it holds.
int emit_to_segment(void *user, const ek_av_frame_s *f) {
    cs_video_channel_s *vc = static_cast<cs_video_channel_s *>(user);
    cs_video_manage_s *vm = &vc->video_manage;
    const uint8_t ch = vc->chl_id;
    const bool video = f->type == EK_CM_STREAM_TYPE_VIDEO;
    const bool more = video && (f->flags & EK_AV_FRAME_MORE);
    const bool key = video && !more && (f->flags & EK_AV_FRAME_KEY);
    pts_clock *clk = &vm->cut_timer;
    if (video && !more) {
        const uint64_t t = static_cast<uint64_t>(f->dts);
        if (clk->last_pts_ms < t) clk->delta_pts = static_cast<int32_t>(t - clk->last_pts_ms);
        clk->frame_count++;
        clk->duration_ms += clk->delta_pts;
        clk->last_pts_ms = t;
    }
    if (!vc->mux_func.cs_muxer_is_file_open(vm->mux_pack_handle)) {
        if (!key) return EK_ERR_CS_NEED_IDR_FRAME;  // a segment begins with a picture a player can decode
        if (nubra_ek_cs_get_balance_type(ch) == EK_CS_BALANCE_RUN_EVENT) {
            const uint64_t start =
                __atomic_load_n(&vc->event_manage.first_stream_steart_sec, __ATOMIC_ACQUIRE);
            cs_pts_clock_reset(clk, cs_stream_start_shift(start, nubra_ek_tm_get_current_time_sec()),
                               static_cast<uint64_t>(f->dts));
            clk->frame_count = 1;
        }
        int32_t rc = open_segment(vc);
        if (rc != 0) return rc;
    } else if (key) {
        const uint64_t now_ms = nubra_ek_tm_get_current_time_ms();
        const int64_t elapsed = clk->is_real_time ? static_cast<int64_t>(now_ms / 1000) -
                                                        static_cast<int64_t>(clk->rt_clock.start_sec)
                                                  : clk->duration_ms / 1000;
        const bool jumped = (f->flags & EK_AV_FRAME_JUMP) && clk->frame_count > 1;
        // A cut queues a FINISH and a NEW and must leave room for the new segment's FINISH.
        // While the uploads lag that far behind, the segment goes on to a later key frame: a
        // longer segment loses nothing, a boundary dropped would stop the uploads.
        const bool room = boundary_room(vm) >= 3;
        if ((elapsed > kCutAfterSec || jumped) && !room && vm->cut_postponed++ == 0)
            Log_w("channel:%d uploads lag behind: segment goes on to a later key frame", ch);
        if ((elapsed > kCutAfterSec || jumped) && room) {
            vm->cut_postponed = 0;
            int32_t rc = cut_segment(vc, now_ms);
            if (rc != 0) return rc;
        }
    }
    if (key) vm->audio_gated = 0;
    if (key)
        cs_frame_info_refresh(&vm->i_frame_list, nubra_cs_rb_tell_head(vm->mux_rb_handle),
                              nubra_cs_rb_tell_tail(vm->mux_rb_handle));
    int32_t rc = CS_MUX_OK;
    for (uint32_t i = 0; i < f->count && rc == CS_MUX_OK; ++i) {
        cs_mux_frame_s mf{};
        mf.type = f->type;
        mf.data = f->parts[i].data;
        mf.len = static_cast<uint32_t>(f->parts[i].bytes);
        mf.pts = f->pts;
        mf.dts = f->dts;
        mf.flags =
            ((f->flags & EK_AV_FRAME_KEY) ? CS_MUX_FRAME_KEY : 0) | (more || i > 0 ? CS_MUX_FRAME_MORE : 0);
        mf.src_pts = f->src_pts;
        mf.seq = f->seq;
        mf.start_pos = -1;
        rc = vc->mux_func.cs_muxer_write_frame(vm->mux_pack_handle, &mf);
        if (rc == CS_MUX_OK && key && i == 0 && mf.start_pos >= 0)
            cs_frame_info_push_at(&vm->i_frame_list, mf.start_pos, f->src_pts, f->seq);
    }
    if (rc == CS_MUX_NEED_KEY_FRAME) {
        Log_e("channel:%d need idr frame", ch);
        return EK_ERR_CS_NEED_IDR_FRAME;
    }
    if (rc == CS_MUX_PARAM_INVALID) return EK_ERR_CS_INIT_PRM_RANGE;  // a picture the format cannot carry
    if (rc != CS_MUX_OK) {
        Log_e("channel:%d write video stream error, return %d", ch, rc);
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    }
    countdown_ms(&vm->video_push_timer, kPushIdleMs);
    return 0;
}

// The push lock is held. Frames the order still holds were taken before the gap and end the
// segment.
void close_at_gap(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    ek_av_order_flush(vm->av_order);
    // The next segment is a file of its own: it carries the pushed clock as it is after the
    // gap, not a clock moved up to continue the one before it.
    void *fresh = nullptr;
    if (ek_av_order_create(&fresh, &vc->chl_params.av_fmt, EK_AV_ORDER_GATE, emit_to_segment, vc) == 0) {
        ek_av_order_destroy(&vm->av_order);
        vm->av_order = fresh;
    }
    shut_gate(vc);
    vm->wait_key_frame = 1;
    if (!vc->mux_func.cs_muxer_is_file_open(vm->mux_pack_handle)) return;
    cs_pts_clock_stop(&vm->cut_timer, nubra_ek_tm_get_current_time_ms());
    cs_mux_file_info info;
    const int32_t rc = vc->mux_func.cs_muxer_close_file(vm->mux_pack_handle, &info, vm->cut_timer.shift_sec);
    if (rc != CS_MUX_OK) {
        Log_e("channel:%d close video file failed or alread close, return %d", vc->chl_id, rc);
        return;
    }
    queue_boundary(vm, vc->chl_id, UPLOAD_FINISH, SUSPEND_INVALID, 0, &info);
}

int32_t reinit_locked(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    if (vc->chl_params.cs_fmt != EK_CS_FORMAT_FMP4) return 0;
    if (vc->mux_func.cs_muxer_exit(&vm->mux_pack_handle) != CS_MUX_OK) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    int32_t rc = vc->mux_func.cs_muxer_init(&vm->mux_pack_handle, vm->mux_rb_handle, vc->chl_params.av_fmt);
    if (rc != CS_MUX_OK) {
        Log_e("channel:%d cs_muxer_init err, return %d", vc->chl_id, rc);
        return EK_ERR_CS_INIT_PRM_RANGE;
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t cs_event_any_running(cs_event_manage_s *em) {
    return nubra_ek_cs_get_event_happening(em) > 0 ? 1 : 0;
}

int32_t cs_video_channel_setup(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    const uint8_t ch = vc->chl_id;
    vc->mux_func = vc->chl_params.cs_fmt == EK_CS_FORMAT_FMP4 ? kFmp4Funcs : kTsFuncs;
    const int order_rc =
        ek_av_order_create(&vm->av_order, &vc->chl_params.av_fmt, EK_AV_ORDER_GATE, emit_to_segment, vc);
    if (order_rc != 0) {
        Log_e("channel:%d aac convertor initial failed(%d)", ch, order_rc);
        return EK_ERR_CS_INIT_PRM_RANGE;
    }
    if (sta_list_init(&vm->mq_push_to_upload, CS_PUSH_QUEUE_NUM, sizeof(msg_push_to_upload_s), nullptr) !=
        LIST_OK) {
        Log_e("channel:%d upload message queue init fail", ch);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    if (sta_list_init(&vm->mq_upload_to_rename, CS_RENAME_QUEUE_NUM, sizeof(msg_upload_to_rename_s),
                      nullptr) != LIST_OK) {
        Log_e("channel:%d rename list init fail", ch);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    if (sta_list_init(&vm->upload_slice_info, CS_UPLOAD_SLICE_NUM, sizeof(cs_upload_info_internal),
                      nullptr) != LIST_OK) {
        Log_e("channel:%d upload slice info list init fail", ch);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    if (sta_list_init(&vm->cs_report_msg_list, CS_MSG_LIST_NUM, sizeof(cs_report_msg), nullptr) != LIST_OK) {
        Log_e("channel:%d report msg list init fail", ch);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    if (sta_list_init(&vm->cs_terminate_msg_list, CS_MSG_LIST_NUM, sizeof(cs_ternimate_msg), nullptr) !=
        LIST_OK) {
        Log_e("channel:%d terminate msg list init fail", ch);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    int32_t rc = nubra_cs_rb_init(&vm->mux_rb_handle, vc->chl_params.u32MaxGopSize);
    if (rc != 0) {
        Log_e("channel:%d nubra_cs_rb_init err, return %d", ch, rc);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    rc = vc->mux_func.cs_muxer_init(&vm->mux_pack_handle, vm->mux_rb_handle, vc->chl_params.av_fmt);
    if (rc != CS_MUX_OK) {
        Log_e("channel:%d cs_muxer_init err, return %d", ch, rc);
        return EK_ERR_CS_INIT_PRM_RANGE;
    }
    cs_pts_clock_reset(&vm->cut_timer, 0, 0);
    rc = cs_frame_info_init(&vm->i_frame_list);
    if (rc != 0) {
        Log_e("create I frame info lock err");
        Log_e("channel:%d I frame info list init err, return %d", ch, rc);
        return EK_ERR_CS_INIT_PRM_RANGE;
    }
    // Each lock's failure says which one it was.
    const struct {
        pthread_mutex_t *lock;
        const char *fail;
    } locks[] = {
        {&vm->duro_video_lock, "channel:%d create video duro lock err"},
        {&vm->duro_init_mp4_lock, "channel:%d create init mp4 lock err"},
        {&vm->upload_info[0].lock, "channel:%d create upload info lock 0 err"},
        {&vm->upload_info[0].upload_httpc_m.lock, "channel:%d create upload_httpc_m info lock 0 err"},
        {&vm->upload_info[1].lock, "channel:%d create upload info lock 1 err"},
        {&vm->upload_info[1].upload_httpc_m.lock, "channel:%d create upload_httpc_m info lock 1 err"},
        {&vm->copy_httpc_m.lock, "channel:%d create copy_httpc_m lock err"},
        {&vm->push_lock, "channel:%d create push lock err"},
        {&vm->msg_lock, "channel:%d report msg list init fail"},
        {&vc->event_manage.lock, "create lock err"},
        {&vc->event_manage.duro_image_info.lock, "create lock err"},
        {&vc->event_manage.duro_simple_image_info.lock, "create lock err"}};
    for (const auto &l : locks) {
        if (pthread_mutex_init(l.lock, nullptr) != 0) {
            Log_e(l.fail, ch);
            return EK_ERR_CS_PRM_MALLOC_FAIL;
        }
    }
    shut_gate(vc);
    InitTimer(&vm->terminal_upload_timer);
    countdown(&vm->terminal_upload_timer, kTerminateSec);
    InitTimer(&vm->video_push_timer);
    vm->upload_connect_normal = 1;
    vm->wait_key_frame = 1;
    vm->low_mark = static_cast<uint32_t>(vc->chl_params.congestion_cfg.low_mark);
    vm->warn_mark = static_cast<uint32_t>(vc->chl_params.congestion_cfg.warn_mark);
    vm->high_mark = static_cast<uint32_t>(vc->chl_params.congestion_cfg.high_mark);
    Log_d("channel:%d watermark size to %zu %zu %zu", ch, vc->chl_params.congestion_cfg.low_mark,
          vc->chl_params.congestion_cfg.warn_mark, vc->chl_params.congestion_cfg.high_mark);
    return 0;
}

void cs_video_channel_release(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    if (vm->mux_pack_handle && vc->mux_func.cs_muxer_exit) vc->mux_func.cs_muxer_exit(&vm->mux_pack_handle);
    if (vm->mux_rb_handle) nubra_cs_rb_exit(&vm->mux_rb_handle);
    ek_av_order_destroy(&vm->av_order);
    // Kept connections end with the channel.
    for (HTTPClient *c : {&vm->copy_httpc_m.httpc, &vm->upload_info[0].upload_httpc_m.httpc,
                          &vm->upload_info[1].upload_httpc_m.httpc})
        nubra_http_client_close(c);
    sta_list_destroy(&vm->mq_push_to_upload);
    sta_list_destroy(&vm->mq_upload_to_rename);
    sta_list_destroy(&vm->upload_slice_info);
    sta_list_destroy(&vm->cs_report_msg_list);
    sta_list_destroy(&vm->cs_terminate_msg_list);
    cs_frame_info_destroy(&vm->i_frame_list);
    pthread_mutex_t *locks[] = {&vm->duro_video_lock,
                                &vm->duro_init_mp4_lock,
                                &vm->copy_httpc_m.lock,
                                &vm->upload_info[0].lock,
                                &vm->upload_info[0].upload_httpc_m.lock,
                                &vm->upload_info[1].lock,
                                &vm->upload_info[1].upload_httpc_m.lock,
                                &vm->push_lock,
                                &vm->msg_lock,
                                &vc->event_manage.lock,
                                &vc->event_manage.duro_image_info.lock,
                                &vc->event_manage.duro_simple_image_info.lock};
    for (pthread_mutex_t *l : locks) pthread_mutex_destroy(l);
    memset(&vc->mux_func, 0, sizeof(vc->mux_func));
}

int32_t nubra_cs_video_deinit(cs_global_manage_s *manage) {
    if (manage == nullptr) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    for (cs_video_channel_s &vc : manage->vc)
        if (vc.is_enabled) cs_video_channel_release(&vc);
    return 0;
}

int ek_cs_push_stream(ek_cs_chn_e channel, ek_cm_stream_type_e type, void *pack) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    const int channel_id = cs_enum_int(channel);
    if (channel_id < 0 || channel_id >= CS_CH_NUM) {
        Log_e("channel[%d] id is not vaild", channel_id);
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    if (pack == nullptr) return EK_ERR_CS_INIT_PRM_NULL;
    auto *apack = static_cast<ek_cm_aenc_pack_s *>(pack);
    auto *vpack = static_cast<ek_cm_venc_pack_s *>(pack);
    const int stream_type = cs_enum_int(type);
    const bool video = stream_type == EK_CM_STREAM_TYPE_VIDEO;
    if (stream_type != EK_CM_STREAM_TYPE_AUDIO && !video) return EK_ERR_CS_INIT_PRM_RANGE;
    const uint8_t *addr = video ? vpack->pu8Addr : apack->pu8Addr;
    const uint32_t len = video ? vpack->u32Len : apack->u32Len;
    if (addr == nullptr || len == 0) return EK_ERR_CS_INIT_PRM_RANGE;
    const uint8_t ch = static_cast<uint8_t>(channel);
    const cs_balance_status_e plan = nubra_ek_cs_get_balance_type(ch);
    if (plan != EK_CS_BALANCE_RUN_FULLTIME && plan != EK_CS_BALANCE_RUN_EVENT) {
        Log_e("channel:%d cloud storage not useable", ch);
        return EK_ERR_CS_NO_BALANCE;
    }
    const cs_work_status_e status = nubra_ek_cs_get_status();
    if (m == nullptr || status != EK_CS_WORKING_STATUS || !m->vc[ch].is_enabled) {
        Log_e("cs channel:%d module is not working, status:%d", ch, status);
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    cs_video_channel_s *vc = &m->vc[ch];
    cs_video_manage_s *vm = &vc->video_manage;
    // Checked under the push lock: an event stop that suspends the stream meanwhile must not
    // be followed by a frame that opens a new segment.
    CsLock g(&vm->push_lock);
    if (plan == EK_CS_BALANCE_RUN_EVENT && !cs_event_any_running(&vc->event_manage)) {
        Log_e("cs channel:%d do not need to push stream", ch);
        return EK_ERR_CS_EVENT_IS_VALID;
    }
    _cs_buf_watermark_notify(vc, m);
    // Frames held for the other track go into the ring with this one.
    const uint32_t held = ek_av_order_held_bytes(vm->av_order);
    const uint32_t need = len + len / 32 + 1024 + held + held / 32;
    const uint32_t free_size = nubra_cs_rb_get_free_size(vm->mux_rb_handle);
    const uint64_t pts = video ? vpack->u64PTS : apack->u64PTS;
    const uint32_t seq = video ? vpack->u32Seq : apack->u32Seq;
    if (free_size < need) {
        // Told once while it lasts: a ring that stays full refuses every frame until it drains.
        if (vm->ring_full_refused++ == 0) {
            Log_e("channel:%d frame len:%u need:%u free:%u", ch, len, need, free_size);
            vm->ring_full_type = stream_type;
        }
        if (vm->ring_refused++ == 0) {
            vm->ring_refused_type = stream_type;
            vm->ring_refused_pts = pts;
        }
        note_refused(vc, video, pts, seq);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    if (vm->ring_refused) {
        vm->ring_refused = 0;
        // The segment ends where the refused frames began; the next opens at a key frame after
        // them, so that no segment's span covers media it does not hold.
        if (vm->ring_refused_type != stream_type ||
            vm->ring_refused_pts != (video ? vpack->u64PTS : apack->u64PTS))
            close_at_gap(vc);
    }
    if (vm->wait_key_frame) {
        if (video && vpack->eFrameType != EK_CM_FRAME_TYPE_I) {
            note_refused(vc, true, pts, seq);
            return EK_ERR_CS_NEED_IDR_FRAME;
        }
        if (video) vm->wait_key_frame = 0;  // audio meanwhile waits in the order, for this frame
    }
    int rc;
    if (video) {
        ek_cm_venc_pack_s *packs[1] = {vpack};
        rc = ek_av_order_video(vm->av_order, packs, 1);
    } else {
        if (vm->audio_gated) note_gated_audio(vm, segment_clock_ms(vc), pts);
        rc = ek_av_order_audio(vm->av_order, apack);
        if (rc > 0) {  // conversion failed
            note_refused(vc, false, pts, seq);
            return EK_ERR_CS_PRM_NOT_AVAILABLE;
        }
    }
    if (rc != 0)
        note_refused(vc, video, pts, seq);
    else if (!vm->wait_key_frame)
        tell_refused(vc, true, video, pts);
    // Only a frame taken ends it: one that fits but waits for a key frame leaves the ring full.
    if (rc == 0 && vm->ring_full_refused && vm->ring_full_type == stream_type) {
        Log_w("channel:%d ring full: %u frames refused", ch, vm->ring_full_refused);
        vm->ring_full_refused = 0;
    }
    // The upload threads wait for a piece's worth of bytes (a slot sends only then).
    if (rc == 0 &&
        nubra_cs_rb_get_used_size(vm->mux_rb_handle) > vc->chl_params.u32MaxGopSize / kPieceDivisor)
        cs_wake_one(&m->upload_wake);
    return rc;
}

int32_t nubra_ek_cs_video_posetive_suspend(uint8_t channel, cs_global_manage_s *manage,
                                           stream_suspend_type_e type) {
    if (manage == nullptr || channel >= CS_CHANNEL_MAX) return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    cs_video_channel_s *vc = &manage->vc[channel];
    cs_video_manage_s *vm = &vc->video_manage;
    // The packer is rebuilt below, and its init segment with it: one the communication thread
    // has not sent yet (a short event stops before its next visit) goes now, or the segments
    // that name it could not be played.
    if (vc->chl_params.cs_fmt == EK_CS_FORMAT_FMP4) _cs_upload_init_mp4(vc, manage);
    CsLock g(&vm->push_lock);
    // What the converter and the order still hold belongs to the segment being closed.
    ek_av_order_flush(vm->av_order);
    tell_refused(vc, false, false, 0);
    shut_gate(vc);
    vm->wait_key_frame = 1;
    cs_pts_clock_stop(&vm->cut_timer, nubra_ek_tm_get_current_time_ms());
    cs_mux_file_info info;
    int32_t rc = vc->mux_func.cs_muxer_close_file(vm->mux_pack_handle, &info, vm->cut_timer.shift_sec);
    if (rc == CS_MUX_FILE_NOT_OPEN) {
        // Stopped while waiting for a key frame (after a gap, or a suspend before): there is no
        // segment to close, and the next one opens at a key frame all the same.
        Log_d("channel:%d no segment open at the suspend", channel);
        return reinit_locked(vc);
    }
    if (rc != CS_MUX_OK) {
        Log_w("close cs file fail or already close, return %d", rc);
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    }
    if (!queue_boundary(vm, channel, UPLOAD_FINISH, type, 1, &info)) return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    Log_d("channel:%d video suspend start:%lu end:%lu", channel,
          static_cast<unsigned long>(info.start_ms / 1000), static_cast<unsigned long>(info.stop_ms / 1000));
    return reinit_locked(vc);
}

int32_t nubra_cs_muxer_reinit(uint8_t channel) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (m == nullptr || channel >= CS_CHANNEL_MAX) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    CsLock g(&m->vc[channel].video_manage.push_lock);
    return reinit_locked(&m->vc[channel]);
}

}  // extern "C"
