// Fragmented-MP4 packer: drives the fMP4 writer with an output that appends to the ring.
#include "cs_fmp4_packer.h"

#include <string.h>

#include <array>

#include "cs_ring_append.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "ekora/fmp4/fmp4_writer.h"
#include "ekora/fmp4/mr_avio.h"
#include "ekora/fmp4/mr_isom.h"
#include "ekora/media/mpeg4_aac.h"
#include "ekora/media/mpeg4_annexb.h"

namespace {

constexpr int kInitMp4Size = 4096;
constexpr int kRecordBufSize = 4096;
constexpr uint32_t kPendingPsSize = 4096;

struct fmp4_base_handle {
    cs_rb_handle *rb_handle;
    fmp4_writer_t *fmp4_handle;
    int video_stream_id;
    int audio_stream_id;
    int is_open;
    int is_segment_initialized;
    cs_mux_file_info fmp4_info;
    int channel_count;
    int bits_per_sample;
    int sample_rate;
    ek_cm_venc_type_e eVideoType;
    int video_width;
    int video_height;
    uint8_t init_mp4[kInitMp4Size];
    uint32_t init_mp4_size;
    uint8_t AudioSpecificConfig[2];
    cs_mux_span_s span;   // the open segment's media
    int32_t writer_lost;  // the writer failed for good and was dropped; rebuilt at the next key frame
    uint32_t frame_rate;
    // The last video fragment stays unpublished until the next write: further packs of its
    // frame may still join the sample, whose sizes are then rewritten in the ring.
    int32_t frame_open;
    int64_t patch_at;  // the writer's seek: where its next bytes overwrite the open frame (-1: none)
    // Parameter sets of a first key frame handed over in packs of their own, kept until the
    // video track can be described: they begin its first sample.
    uint8_t pending_ps[kPendingPsSize];
    uint32_t pending_ps_len;
    CsRingAppend out;  // the fragment being written into the ring
};

// Sampling rates a channel may use.
constexpr std::array<int, 11> kRates = {8000,  11025, 12000, 16000, 22050, 24000,
                                        32000, 44100, 48000, 64000, 96000};

bool rate_supported(int rate) {
    for (int r : kRates)
        if (r == rate) return true;
    return false;
}

int out_read(void *, void *, uint64_t) {
    return -1;
}
// Positions count from the start of the frame being written, the only bytes the writer may
// go back to.
int out_seek(void *param, int64_t offset) {
    auto *h = static_cast<fmp4_base_handle *>(param);
    if (offset < 0 || offset > static_cast<int64_t>(h->out.pending())) return -1;
    h->patch_at = offset == static_cast<int64_t>(h->out.pending()) ? -1 : offset;
    return 0;
}
int64_t out_tell(void *param) {
    auto *h = static_cast<fmp4_base_handle *>(param);
    return h->patch_at >= 0 ? h->patch_at : static_cast<int64_t>(h->out.pending());
}
// The ring's free piece at the write position, for a fragment the writer fills in place.
void *out_span(void *param, uint64_t bytes) {
    auto *h = static_cast<fmp4_base_handle *>(param);
    uint32_t n = 0;
    uint8_t *at = h->out.run(&n);
    return h->patch_at < 0 && at && bytes <= n ? at : nullptr;
}
int out_write(void *param, const void *data, uint64_t bytes) {
    auto *h = static_cast<fmp4_base_handle *>(param);
    if (bytes > UINT32_MAX) return -1;
    if (h->patch_at < 0) {
        uint32_t n = 0;
        if (data == h->out.run(&n) && bytes <= n) {  // filled in place (out_span)
            h->out.advance(static_cast<uint32_t>(bytes));
            return 0;
        }
    }
    if (h->patch_at >= 0) {
        if (!h->out.patch(static_cast<uint32_t>(h->patch_at), data, static_cast<uint32_t>(bytes))) return -1;
        h->patch_at += static_cast<int64_t>(bytes);
        if (h->patch_at >= static_cast<int64_t>(h->out.pending())) h->patch_at = -1;
        return 0;
    }
    return h->out.append(data, static_cast<uint32_t>(bytes)) ? 0 : RB_PARAM_OVERFLOW;
}
constexpr mov_buffer_t kOutput = {out_read, out_write, out_seek, out_tell, out_span};

// The two-byte AudioSpecificConfig of the channel: the push path hands AAC through and
// converts PCM and G.711 to AAC LC.
bool ekcm2AudioSpecificConfig(const ek_cm_av_data_info_s &av, int channels, uint8_t asc[2]) {
    uint32_t object;
    switch (av.eAudioType) {
        case EK_CM_AENC_TYPE_AAC:
            object = av.u32AudioCodecOption;
            if (object == EK_CM_AAC_TYPE_NONE || object >= EK_CM_AAC_TYPE_BUTT) {
                Log_e("unknown audioObjectType(%u)", object);
                return false;
            }
            break;
        case EK_CM_AENC_TYPE_PCM:
        case EK_CM_AENC_TYPE_G711A:
        case EK_CM_AENC_TYPE_G711U:
            object = EK_CM_AAC_TYPE_LC;
            break;
        default:
            Log_e("not support format(%d)", static_cast<int>(av.eAudioType));
            return false;
    }
    const int index = mpeg4_aac_audio_frequency_to_index(static_cast<uint32_t>(av.eAudioSampleRate));
    asc[0] = static_cast<uint8_t>(object << 3 | index >> 1);
    asc[1] = static_cast<uint8_t>((index & 1) << 7 | channels << 3);
    return true;
}

bool check_audio(fmp4_base_handle *h, const ek_cm_av_data_info_s &av) {
    h->sample_rate = static_cast<int>(av.eAudioSampleRate);
    if (!rate_supported(h->sample_rate)) {
        Log_e("not support sample rate %d", h->sample_rate);
        return false;
    }
    if (av.eAudioMode != EK_CM_AENC_MODE_MONO && av.eAudioMode != EK_CM_AENC_MODE_STEREO) {
        Log_e("not support channel %d", static_cast<int>(av.eAudioMode));
        return false;
    }
    h->channel_count = av.eAudioMode == EK_CM_AENC_MODE_MONO ? 1 : 2;
    switch (av.eAudioBitWidth) {
        case EK_CM_AENC_BIT_WIDTH_8:
            h->bits_per_sample = 8;
            break;
        case EK_CM_AENC_BIT_WIDTH_16:
            h->bits_per_sample = 16;
            break;
        case EK_CM_AENC_BIT_WIDTH_24:
            h->bits_per_sample = 24;
            break;
        default:
            Log_e("not support bit width %d", static_cast<int>(av.eAudioBitWidth));
            return false;
    }
    return ekcm2AudioSpecificConfig(av, h->channel_count, h->AudioSpecificConfig);
}

// The video track's decoder configuration record, from the key frame's parameter sets.
int add_video_track(fmp4_base_handle *h, const ek_cm_venc_pack_s *v, bool complete) {
    iobuf_ctx pb{};
    if (mr_avio_buf_init(&pb, kRecordBufSize) != 0) return -1;
    const bool avc = h->eVideoType == EK_CM_VENC_TYPE_H264;
    int rc = avc ? mr_ff_isom_write_avcc(&pb, v->pu8Addr, static_cast<int>(v->u32Len))
                 : mr_ff_isom_write_hvcc(&pb, v->pu8Addr, static_cast<int>(v->u32Len), 0);
    if (rc == 0 && pb.error == 0) {
        uint8_t *record = nullptr;
        const int n = mr_avio_get_buf(&pb, &record);
        rc = mr_fmp4_writer_add_video(h->fmp4_handle, avc ? MOV_OBJECT_H264 : MOV_OBJECT_HEVC, h->video_width,
                                      h->video_height, record, static_cast<size_t>(n));
        if (rc >= 0) {
            h->video_stream_id = rc;
            mr_fmp4_writer_set_frame_rate(h->fmp4_handle, rc, h->frame_rate);
        }
    } else {
        if (complete) Log_e("build video decoder config record error %d", rc ? rc : pb.error);
        rc = -1;
    }
    mr_avio_buf_close(&pb);
    return rc < 0 ? rc : 0;
}

// A writer whose output failed writes nothing ever again: drop it, so that the next key
// frame starts a new one (same tracks, so the uploaded init segment still describes it).
void drop_writer(fmp4_base_handle *h) {
    mr_fmp4_writer_destroy(h->fmp4_handle);
    h->fmp4_handle = nullptr;
    h->audio_stream_id = -1;
    h->video_stream_id = -1;
    h->is_segment_initialized = 0;
    h->writer_lost = 1;
}

int32_t write_result(fmp4_base_handle *h, int rc) {
    if (rc == 0) return CS_MUX_OK;
    Log_e("fmp4 write err %d\n", rc);
    if (mr_fmp4_writer_error(h->fmp4_handle) != 0) drop_writer(h);
    return CS_MUX_OTHER_ERR;
}

// Publishes the video fragment kept open for further packs of its frame.
void settle(fmp4_base_handle *h) {
    if (!h->frame_open) return;
    h->out.commit(&h->fmp4_info);
    h->frame_open = 0;
    h->patch_at = -1;
}

// Runs f with the writer's output going into the ring as one commit.
template <typename F>
auto into_ring(fmp4_base_handle *h, F f) {
    settle(h);
    h->out.begin(h->rb_handle);
    const auto rc = f();
    h->out.commit(&h->fmp4_info);
    return rc;
}

// One frame through the writer; its output lands in the frame begun by the caller.
int32_t write_frame(fmp4_base_handle *h, const cs_mux_frame_s *f) {
    const bool video = f->type == EK_CM_STREAM_TYPE_VIDEO;
    bool key_frame = (f->flags & CS_MUX_FRAME_KEY) != 0;

    if (h->writer_lost) {
        if (!video || !key_frame) return CS_MUX_NEED_KEY_FRAME;
        h->fmp4_handle = mr_fmp4_writer_create(&kOutput, h, 0);
        if (!h->fmp4_handle) {
            Log_e("create fmp4 handle error");
            return CS_MUX_OTHER_ERR;
        }
        h->writer_lost = 0;
    }
    if (h->audio_stream_id < 0) {
        h->audio_stream_id =
            mr_fmp4_writer_add_audio(h->fmp4_handle, MOV_OBJECT_AAC, h->channel_count, h->bits_per_sample,
                                     h->sample_rate, h->AudioSpecificConfig, sizeof(h->AudioSpecificConfig));
        if (h->audio_stream_id < 0) return CS_MUX_OTHER_ERR;
    }
    const uint8_t *data = f->data;
    uint32_t len = f->len;
    bool prefix = false;
    if (h->video_stream_id < 0 && video) {
        const bool more = (f->flags & CS_MUX_FRAME_MORE) != 0;
        if (!key_frame && !(more && h->pending_ps_len)) return CS_MUX_NEED_KEY_FRAME;
        if (!more) h->pending_ps_len = 0;
        if (!mpeg4_annexb_has_picture(data, len, h->eVideoType == EK_CM_VENC_TYPE_H265)) {
            // Parameter sets ahead of the picture, in packs of their own: kept until they
            // describe the track.
            if (len > kPendingPsSize - h->pending_ps_len) return CS_MUX_NEED_KEY_FRAME;
            memcpy(h->pending_ps + h->pending_ps_len, data, len);
            h->pending_ps_len += len;
            ek_cm_venc_pack_s ps{h->pending_ps, h->pending_ps_len, f->src_pts, EK_CM_FRAME_TYPE_I, f->seq};
            if (add_video_track(h, &ps, false) != 0)
                return CS_MUX_OK;  // not yet complete: more packs to come
            data = h->pending_ps;
            len = h->pending_ps_len;
        } else {
            ek_cm_venc_pack_s ps{h->pending_ps, h->pending_ps_len, f->src_pts, EK_CM_FRAME_TYPE_I, f->seq};
            ek_cm_venc_pack_s v{const_cast<uint8_t *>(data), len, f->src_pts, EK_CM_FRAME_TYPE_I, f->seq};
            if ((h->pending_ps_len == 0 || add_video_track(h, &ps, false) != 0) &&
                add_video_track(h, &v, true) != 0)
                return CS_MUX_OTHER_ERR;
            prefix = h->pending_ps_len > 0;  // the kept sets begin the sample, the picture joins them
        }
        if (!prefix) h->pending_ps_len = 0;
        key_frame = true;
    }
    if (h->audio_stream_id < 0 || h->video_stream_id < 0) return CS_MUX_NEED_KEY_FRAME;
    if (h->init_mp4_size == 0) {
        int size = kInitMp4Size;
        if (mr_fmp4_generate_init_mp4(h->fmp4_handle, h->init_mp4, &size) != 0 || size <= 0) {
            Log_e("generate init.mp4 error");
            return CS_MUX_OTHER_ERR;
        }
        h->init_mp4_size = static_cast<uint32_t>(size);
    }
    if (!h->is_segment_initialized) {
        mr_fmp4_writer_init_segment_no_moov(h->fmp4_handle);
        h->is_segment_initialized = 1;
    }

    if (!video) {
        // The sample is the raw frame behind the ADTS header (7 bytes, 9 with CRC); a pack
        // that is no more than a header has nothing to write.
        const int header = mpeg4_aac_adts_load(f->data, f->len, nullptr);
        if (header < 0 || f->len <= static_cast<uint32_t>(header)) return CS_MUX_OTHER_ERR;
        return write_result(h,
                            mr_fmp4_writer_write(h->fmp4_handle, h->audio_stream_id, f->data + header,
                                                 f->len - static_cast<uint32_t>(header), f->pts, f->dts, 0));
    }
    if (prefix) {
        const int rc = mr_fmp4_writer_write(h->fmp4_handle, h->video_stream_id, h->pending_ps,
                                            h->pending_ps_len, f->pts, f->dts, MOV_AV_FLAG_KEYFRAME);
        h->pending_ps_len = 0;
        if (rc != 0) return write_result(h, rc);
        cs_mux_segment_note_video(&h->fmp4_info, &h->span, f);
        return write_result(h, mr_fmp4_writer_append(h->fmp4_handle, h->video_stream_id, data, len));
    }
    const int rc = mr_fmp4_writer_write(h->fmp4_handle, h->video_stream_id, data, len, f->pts, f->dts,
                                        key_frame ? MOV_AV_FLAG_KEYFRAME : 0);
    if (rc == 0) cs_mux_segment_note_video(&h->fmp4_info, &h->span, f);
    return write_result(h, rc);
}

}  // namespace

extern "C" {

int32_t nubra_fmp4_init(void **handle, cs_rb_handle *rb_handle, ek_cm_av_data_info_s av_info) {
    if (!handle) return CS_MUX_PARAM_NULL_PTR;
    *handle = nullptr;
    if (!rb_handle) return CS_MUX_PARAM_INVALID;
    auto *h = static_cast<fmp4_base_handle *>(HAL_Malloc(sizeof(fmp4_base_handle)));
    if (!h) return CS_MUX_OUT_OF_MEM;
    memset(h, 0, sizeof(*h));
    h->rb_handle = rb_handle;
    h->video_stream_id = -1;
    h->audio_stream_id = -1;
    h->fmp4_handle = mr_fmp4_writer_create(&kOutput, h, 0);
    if (!h->fmp4_handle) {
        Log_e("create fmp4 handle error");
        HAL_Free(h);
        return CS_MUX_OTHER_ERR;
    }
    if (!check_audio(h, av_info)) {
        mr_fmp4_writer_destroy(h->fmp4_handle);
        HAL_Free(h);
        return CS_MUX_PARAM_INVALID;
    }
    h->eVideoType = av_info.eVideoType;
    h->video_width = static_cast<int>(av_info.u32VideoWidth);
    h->video_height = static_cast<int>(av_info.u32VideoHeight);
    h->frame_rate = av_info.u32Framerate;
    h->span.nominal_ms = av_info.u32Framerate ? 1000 / static_cast<int64_t>(av_info.u32Framerate) : 0;
    h->patch_at = -1;
    *handle = h;
    return CS_MUX_OK;
}

int32_t nubra_fmp4_exit(void **handle) {
    if (!handle || !*handle) return CS_MUX_OK;
    auto *h = static_cast<fmp4_base_handle *>(*handle);
    into_ring(h, [&] {
        mr_fmp4_writer_destroy(h->fmp4_handle);  // saves what is pending first
        return 0;
    });
    settle(h);
    HAL_Free(h);
    *handle = nullptr;
    return CS_MUX_OK;
}

int32_t nubra_fmp4_open_file(void *handle, int32_t shift_sec) {
    auto *h = static_cast<fmp4_base_handle *>(handle);
    if (!h) return CS_MUX_PARAM_NULL_PTR;
    settle(h);
    cs_mux_segment_open(&h->fmp4_info, &h->span, shift_sec);
    h->is_open = 1;
    return CS_MUX_OK;
}

int32_t nubra_fmp4_close_file(void *handle, cs_mux_file_info *info, int32_t shift_sec) {
    auto *h = static_cast<fmp4_base_handle *>(handle);
    if (!h || !info) return CS_MUX_PARAM_NULL_PTR;
    if ((!h->fmp4_handle && !h->writer_lost) || !h->is_open) {
        Log_d("fmp4_handle is closed");
        return CS_MUX_FILE_NOT_OPEN;
    }
    if (h->fmp4_handle) {
        // Samples are flushed as they are written, so saving fails only on an error the
        // writes already reported; the segment is closed all the same, so that it reaches
        // the upload and the next one can start.
        const int rc = into_ring(h, [&] { return mr_fmp4_writer_save_segment(h->fmp4_handle); });
        if (rc != 0) {
            Log_e("write new fmp4 segment error, return %d", rc);
            drop_writer(h);
        } else if (h->is_segment_initialized) {
            mr_fmp4_writer_init_segment_no_moov(h->fmp4_handle);
        }
    }
    settle(h);
    h->is_open = 0;
    cs_mux_segment_close(&h->fmp4_info, &h->span, h->rb_handle, shift_sec, ".m4s");
    *info = h->fmp4_info;
    return CS_MUX_OK;
}

int32_t nubra_fmp4_write_file(void *handle, void *pack, ek_cm_stream_type_e stream_type, int key_frame) {
    if (!pack) return CS_MUX_PARAM_NULL_PTR;
    cs_mux_frame_s f = cs_mux_frame_of_pack(pack, stream_type, key_frame);
    return nubra_fmp4_write_frame(handle, &f);
}

int32_t nubra_fmp4_write_frame(void *handle, cs_mux_frame_s *f) {
    auto *h = static_cast<fmp4_base_handle *>(handle);
    if (!h || !f || !f->data) return CS_MUX_PARAM_NULL_PTR;
    if ((!h->fmp4_handle && !h->writer_lost) || !h->is_open) return CS_MUX_FILE_NOT_OPEN;
    const bool video = f->type == EK_CM_STREAM_TYPE_VIDEO;
    if (video && (f->flags & CS_MUX_FRAME_MORE) && h->frame_open && h->fmp4_handle) {
        // A further pack of the frame just written: into the same sample.
        const int rc = mr_fmp4_writer_append(h->fmp4_handle, h->video_stream_id, f->data, f->len);
        if (rc == 0) {
            cs_mux_segment_note_video(&h->fmp4_info, &h->span, f);
            return CS_MUX_OK;
        }
        if (mr_fmp4_writer_error(h->fmp4_handle) != 0) {
            settle(h);
            return write_result(h, rc);
        }
        // Not joinable (more NAL units than a sample takes): a sample of its own.
    }
    settle(h);
    f->start_pos = static_cast<int32_t>(nubra_cs_rb_tell_tail(h->rb_handle));
    h->out.begin(h->rb_handle);
    const int32_t rc = write_frame(h, f);
    if (video && rc == CS_MUX_OK && h->fmp4_handle) {
        h->frame_open = 1;
        return rc;
    }
    h->out.commit(&h->fmp4_info);
    return rc;
}

int32_t nubra_fmp4_is_file_open(void *handle) {
    auto *h = static_cast<fmp4_base_handle *>(handle);
    return h ? h->is_open : 0;
}

int32_t nubra_fmp4_get_init_mp4(void *handle, uint8_t **buf, uint32_t *size) {
    auto *h = static_cast<fmp4_base_handle *>(handle);
    if (!h || !buf || !size) return CS_MUX_PARAM_NULL_PTR;
    if (h->init_mp4_size == 0) return h->fmp4_handle ? CS_MUX_INIT_MP4_NOT_CREATE : CS_MUX_FILE_NOT_OPEN;
    *buf = h->init_mp4;
    *size = h->init_mp4_size;
    return CS_MUX_OK;
}

}  // extern "C"
