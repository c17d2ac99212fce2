// MPEG-TS packer: drives the transport-stream writer straight into the channel's ring.
#include "cs_ts_packer.h"

#include <string.h>

#include "cs_ring_append.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "ekora/media/mpeg_ts.h"

namespace {

constexpr size_t kPacketBufSize = 204;

struct ts_base_handle {
    cs_rb_handle *rb_handle;
    mpeg_ts_t *mpeg_ts_handle;  // null while no segment is open
    int video_stream_id;
    int audio_stream_id;
    ek_cm_venc_type_e eVideoType;
    cs_mux_file_info ts_info;
    cs_mux_span_s span;  // the open segment's media
    int32_t video_open;  // the last video frame written may take more packs (its PES is open)
    CsRingAppend out;    // the frame being written into the ring
    uint8_t ts_pkt_buf[kPacketBufSize];
};

// Packets are filled in the ring itself (runs of a frame's full packets through ts_span); only a
// packet that would straddle the end of the storage (or find no room) is filled in ts_pkt_buf
// and copied in.
void *ts_alloc(void *param, size_t bytes) {
    auto *h = static_cast<ts_base_handle *>(param);
    if (bytes > kPacketBufSize) return nullptr;
    uint8_t *in_ring = h->out.contiguous(static_cast<uint32_t>(bytes));
    return in_ring ? in_ring : h->ts_pkt_buf;
}

void ts_free(void *, void *) {}

// Room for a run of packets where the ring's free space goes on in one piece.
void *ts_span(void *param, size_t *bytes) {
    auto *h = static_cast<ts_base_handle *>(param);
    uint32_t n = 0;
    uint8_t *at = h->out.run(&n);
    if (*bytes > n) *bytes = n;
    return at;
}

int ts_write(void *param, const void *packet, size_t bytes) {
    auto *h = static_cast<ts_base_handle *>(param);
    if (packet != h->ts_pkt_buf) {
        h->out.advance(static_cast<uint32_t>(bytes));
        return 0;
    }
    return h->out.append(packet, static_cast<uint32_t>(bytes)) ? 0 : RB_PARAM_OVERFLOW;
}

constexpr mpeg_ts_func_t kTsFuncs = {ts_alloc, ts_free, ts_write, ts_span};

int video_stream_type(ek_cm_venc_type_e type) {
    switch (type) {
        case EK_CM_VENC_TYPE_H264:
            return MPEG_TS_STREAM_H264;
        case EK_CM_VENC_TYPE_H265:
            return MPEG_TS_STREAM_H265;
        default:
            return -1;
    }
}

void close_writer(ts_base_handle *h) {
    if (h->mpeg_ts_handle) mpeg_ts_destroy(h->mpeg_ts_handle);
    h->mpeg_ts_handle = nullptr;
}

}  // namespace

extern "C" {

int32_t nubra_ts_init(void **handle, cs_rb_handle *rb_handle, ek_cm_av_data_info_s av_info) {
    if (!handle) return CS_MUX_PARAM_NULL_PTR;
    *handle = nullptr;
    if (!rb_handle) return CS_MUX_PARAM_INVALID;
    auto *h = static_cast<ts_base_handle *>(HAL_Malloc(sizeof(ts_base_handle)));
    if (!h) return CS_MUX_OTHER_ERR;
    memset(h, 0, sizeof(*h));
    h->rb_handle = rb_handle;
    h->video_stream_id = -1;
    h->audio_stream_id = -1;
    h->eVideoType = av_info.eVideoType;
    h->span.nominal_ms = av_info.u32Framerate ? 1000 / static_cast<int64_t>(av_info.u32Framerate) : 0;
    *handle = h;
    return CS_MUX_OK;
}

int32_t nubra_ts_exit(void **handle) {
    if (!handle || !*handle) return CS_MUX_OK;
    auto *h = static_cast<ts_base_handle *>(*handle);
    close_writer(h);
    HAL_Free(h);
    *handle = nullptr;
    return CS_MUX_OK;
}

int32_t nubra_ts_open_file(void *handle, int32_t shift_sec) {
    auto *h = static_cast<ts_base_handle *>(handle);
    if (!h) return CS_MUX_PARAM_NULL_PTR;
    // The codec is checked before anything is made: a refused open leaves no segment open,
    // rather than an open segment that could only ever carry audio.
    const int video_type = video_stream_type(h->eVideoType);
    if (video_type < 0) {
        Log_e("not support video type %d", static_cast<int>(h->eVideoType));
        return CS_MUX_PARAM_INVALID;
    }
    close_writer(h);  // an open segment is abandoned, not leaked
    h->mpeg_ts_handle = mpeg_ts_create(&kTsFuncs, h);
    if (!h->mpeg_ts_handle) return CS_MUX_OTHER_ERR;
    h->audio_stream_id = mpeg_ts_add_stream(h->mpeg_ts_handle, MPEG_TS_STREAM_AAC);
    h->video_stream_id = mpeg_ts_add_stream(h->mpeg_ts_handle, video_type);
    if (h->audio_stream_id < 0 || h->video_stream_id < 0) {
        close_writer(h);
        return CS_MUX_OTHER_ERR;
    }
    cs_mux_segment_open(&h->ts_info, &h->span, shift_sec);
    h->video_open = 0;
    return CS_MUX_OK;
}

int32_t nubra_ts_close_file(void *handle, cs_mux_file_info *info, int32_t shift_sec) {
    auto *h = static_cast<ts_base_handle *>(handle);
    if (!h || !info) return CS_MUX_PARAM_NULL_PTR;
    if (!h->mpeg_ts_handle) {
        Log_d("ts_handle is closed");
        return CS_MUX_FILE_NOT_OPEN;
    }
    close_writer(h);
    cs_mux_segment_close(&h->ts_info, &h->span, h->rb_handle, shift_sec, ".ts");
    *info = h->ts_info;
    return CS_MUX_OK;
}

int32_t nubra_ts_write_file(void *handle, void *pack, ek_cm_stream_type_e stream_type, int key_frame) {
    if (!pack) return CS_MUX_PARAM_NULL_PTR;
    cs_mux_frame_s f = cs_mux_frame_of_pack(pack, stream_type, key_frame);
    return nubra_ts_write_frame(handle, &f);
}

int32_t nubra_ts_write_frame(void *handle, cs_mux_frame_s *f) {
    auto *h = static_cast<ts_base_handle *>(handle);
    if (!h || !f || !f->data) return CS_MUX_PARAM_NULL_PTR;
    if (!h->mpeg_ts_handle) return CS_MUX_FILE_NOT_OPEN;
    if (f->type != EK_CM_STREAM_TYPE_AUDIO && f->type != EK_CM_STREAM_TYPE_VIDEO) return CS_MUX_OK;
    const bool video = f->type == EK_CM_STREAM_TYPE_VIDEO;
    const bool more = video && (f->flags & CS_MUX_FRAME_MORE) && h->video_open;
    // A PES says when a picture is shown and, for reordered ones, when it is decoded, and the
    // decode time may not come after the presentation time.
    if (video && !more && f->pts < f->dts) {
        Log_e("video pts %lld before its decode time %lld: not carried in MPEG-TS",
              static_cast<long long>(f->pts), static_cast<long long>(f->dts));
        h->video_open = 0;  // its further packs have no PES to go on in
        return CS_MUX_PARAM_INVALID;
    }
    int rc;
    f->start_pos = static_cast<int32_t>(nubra_cs_rb_tell_tail(h->rb_handle));
    h->out.begin(h->rb_handle);
    if (!video) {
        rc = mpeg_ts_write(h->mpeg_ts_handle, h->audio_stream_id, 0, f->pts * 90, f->dts * 90, f->data,
                           f->len);
    } else if (more) {
        rc = mpeg_ts_write_more(h->mpeg_ts_handle, h->video_stream_id, f->data, f->len);
    } else {
        rc = mpeg_ts_write(h->mpeg_ts_handle, h->video_stream_id,
                           (f->flags & CS_MUX_FRAME_KEY) ? MPEG_FLAG_IDR_FRAME : 0, f->pts * 90, f->dts * 90,
                           f->data, f->len);
        if (rc == 0) cs_mux_segment_note_video(&h->ts_info, &h->span, f);
        h->video_open = rc == 0;
    }
    h->out.commit(&h->ts_info);  // what was packed, even of a frame cut short by a full ring
    // Packets the ring could not take are gone from the segment: say so instead of
    // reporting a damaged segment as written.
    if (rc != 0) {
        Log_e("ts write err %d", rc);
        return CS_MUX_OTHER_ERR;
    }
    return CS_MUX_OK;
}

int32_t nubra_ts_is_file_open(void *handle) {
    auto *h = static_cast<ts_base_handle *>(handle);
    return h && h->mpeg_ts_handle ? 1 : 0;
}

}  // extern "C"
