// Segment records shared by the TS and fMP4 packers: times, names and byte counts.
#include <inttypes.h>
#include <string.h>

#include "cs_muxer.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

uint64_t shifted_now_ms(int32_t shift_sec) {
    return static_cast<uint64_t>(static_cast<int64_t>(nubra_ek_tm_get_current_time_ms()) +
                                 static_cast<int64_t>(shift_sec) * 1000);
}

}  // namespace

extern "C" {

void cs_mux_segment_open(cs_mux_file_info *info, int32_t shift_sec) {
    memset(info, 0, sizeof(*info));
    info->start_ms = shifted_now_ms(shift_sec);
}

void cs_mux_segment_close(cs_mux_file_info *info, cs_rb_handle *rb, int32_t shift_sec, const char *ext) {
    info->tail_pos = static_cast<int32_t>(nubra_cs_rb_tell_tail(rb));
    info->stop_ms = shifted_now_ms(shift_sec);
    if (info->start_ms >= info->stop_ms) {
        Log_w("wrong video duration, start_ms %" PRIu64 ", stop_ms %" PRIu64, info->start_ms, info->stop_ms);
        info->stop_ms = info->start_ms + 1000;
    }
    info->duration = static_cast<int32_t>(info->stop_ms - info->start_ms);
    HAL_Snprintf(info->filename, sizeof(info->filename), "%" PRIu64 "_%" PRIu64 "%s", info->start_ms / 1000,
                 info->stop_ms / 1000, ext);
}

void cs_mux_segment_note_video(cs_mux_file_info *info, int32_t *first_seen, const ek_cm_venc_pack_s *pack) {
    // A flag, not "pts_a and seq_a still 0": a stream whose first frame has PTS 0 and
    // sequence 0 must still have that frame recorded as the segment's first.
    if (!*first_seen) {
        info->pts_a = pack->u64PTS;
        info->seq_a = pack->u32Seq;
        *first_seen = 1;
    }
    info->pts_b = pack->u64PTS;
    info->seq_b = pack->u32Seq;
}

int cs_mux_video_in_order(uint64_t *last_pts, int32_t *seen, const ek_cm_venc_pack_s *pack) {
    if (*seen && pack->u64PTS <= *last_pts) {
        Log_e("video pts %" PRIu64 " not after %" PRIu64
              ": frames must come in presentation order, B-frames are not supported",
              pack->u64PTS, *last_pts);
        return 0;
    }
    *last_pts = pack->u64PTS;
    *seen = 1;
    return 1;
}

}  // extern "C"
