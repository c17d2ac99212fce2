// Segment records shared by the TS and fMP4 packers: times, names and byte counts.
#include <inttypes.h>
#include <string.h>

#include "cs_muxer.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

// Keeps the times, names and counters of one segment. Opening stamps a start time, each noted
// video frame widens a PTS range held in the caller's span, and closing turns that range into a
// stop time, duration and file name. Opening clears both structs, so it must come before the first
// frame is noted.
uint64_t shifted_now_ms(int32_t shift_sec) {
    return static_cast<uint64_t>(static_cast<int64_t>(nubra_ek_tm_get_current_time_ms()) +
                                 static_cast<int64_t>(shift_sec) * 1000);
}

}  // namespace

extern "C" {

void cs_mux_segment_open(cs_mux_file_info *info, cs_mux_span_s *span, int32_t shift_sec) {
    memset(info, 0, sizeof(*info));
    // The nominal frame interval is the caller's setting, so it is carried across the clearing of
    // the span.
    const int64_t nominal = span->nominal_ms;
    memset(span, 0, sizeof(*span));
    span->nominal_ms = nominal;
    info->start_ms = shifted_now_ms(shift_sec);
}

void cs_mux_segment_close(cs_mux_file_info *info, const cs_mux_span_s *span, cs_rb_handle *rb,
                          int32_t shift_sec, const char *ext) {
    info->tail_pos = static_cast<int32_t>(nubra_cs_rb_tell_tail(rb));
    if (span->seen) {
        // The segment's reported span is the media it holds, however fast or slow (or with
        // what gaps) it was pushed.
        const int64_t step = span->nominal_ms > 0 ? span->nominal_ms : span->step_ms > 0 ? span->step_ms : 40;
        // The last PTS marks where the last frame begins, so one frame interval is added: PTS 0 to
        // 960 with a step of 40 gives 1000 ms.
        info->stop_ms = info->start_ms + static_cast<uint64_t>(span->last_pts - span->first_pts + step);
    } else {
        // With no video noted, the clock decides, so shift_sec must match the one given at
        // opening.
        info->stop_ms = shifted_now_ms(shift_sec);
    }
    if (info->start_ms >= info->stop_ms) {
        Log_w("wrong video duration, start_ms %" PRIu64 ", stop_ms %" PRIu64, info->start_ms, info->stop_ms);
        info->stop_ms = info->start_ms + 1000;
    }
    info->duration = static_cast<int32_t>(info->stop_ms - info->start_ms);
    // Names use whole seconds, rounded down: 1500 to 3400 ms gives "1_3" plus ext.
    HAL_Snprintf(info->filename, sizeof(info->filename), "%" PRIu64 "_%" PRIu64 "%s", info->start_ms / 1000,
                 info->stop_ms / 1000, ext);
}

void cs_mux_segment_note_video(cs_mux_file_info *info, cs_mux_span_s *span, const cs_mux_frame_s *frame) {
    // A flag, not "pts_a and seq_a still 0": a stream whose first frame has PTS 0 and
    // sequence 0 must still have that frame recorded as the segment's first.
    if (!span->seen) {
        info->pts_a = frame->src_pts;
        info->seq_a = frame->seq;
        span->first_pts = span->last_pts = frame->pts;
        span->last_dts = frame->dts;
        span->seen = 1;
    } else {
        // A repeated or backward DTS keeps the earlier step, so the step never becomes zero or
        // negative.
        if (frame->dts > span->last_dts) span->step_ms = frame->dts - span->last_dts;
        span->last_dts = frame->dts;
        // PTS may arrive out of order, so both ends are tracked as minimum and maximum.
        if (frame->pts < span->first_pts) span->first_pts = frame->pts;
        if (frame->pts > span->last_pts) span->last_pts = frame->pts;
    }
    info->pts_b = frame->src_pts;
    info->seq_b = frame->seq;
}

cs_mux_frame_s cs_mux_frame_of_pack(void *pack, ek_cm_stream_type_e stream_type, int key_frame) {
    cs_mux_frame_s f{};
    f.type = stream_type;
    if (stream_type == EK_CM_STREAM_TYPE_VIDEO) {
        const auto *v = static_cast<const ek_cm_venc_pack_s *>(pack);
        // Only the pointer is copied; the pack's buffer must outlive the frame.
        f.data = v->pu8Addr;
        f.len = v->u32Len;
        f.pts = f.dts = static_cast<int64_t>(v->u64PTS);
        f.src_pts = v->u64PTS;
        f.seq = v->u32Seq;
        f.flags = key_frame ? CS_MUX_FRAME_KEY : 0;
    } else {
        const auto *a = static_cast<const ek_cm_aenc_pack_s *>(pack);
        f.data = a->pu8Addr;
        f.len = a->u32Len;
        f.pts = f.dts = static_cast<int64_t>(a->u64PTS);
        f.src_pts = a->u64PTS;
        f.seq = a->u32Seq;
    }
    f.start_pos = -1;
    return f;
}

}  // extern "C"
