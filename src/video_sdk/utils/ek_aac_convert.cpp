#include "ek_aac_convert.h"

#include <faac.h>

#include <cstring>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "utils/ek_g711.h"

namespace {

// Packs taken by the encoder whose AAC frame has not come out yet: its look-ahead is a few
// frames (three with faac), so eight are plenty.
constexpr int kPendingPacks = 8;

struct aac_convert_handle {
    faacEncHandle faac_handle;
    ek_cm_av_data_info_s av_info;
    ek_cm_aenc_pack_s tmp_pack;  // expanded G.711 samples
    ek_cm_aenc_pack_s out_pack;  // the encoded frame
    int channels;
    int max_size;
    uint64_t delay_us;  // the encoder's delay: one frame of the input size it reports
    uint64_t pending_pts[kPendingPacks];
    uint32_t pending_seq[kPendingPacks];
    int pending_head;
    int pending_count;
    bool any_in;           // a pack went in since the encoder was (re)opened
    uint64_t last_in_pts;  // of the last pack that went in
    uint32_t last_in_seq;
    bool draining;      // flush has begun: the encoder takes no more packs
    bool tail_out;      // flush gave out the frame behind the last pack
    bool any_out;       // a frame came out since the encoder was (re)opened
    uint64_t held_pts;  // of the pack whose samples the next frame out holds (once any_out)
};

// The AAC frames come out in the order the packs went in, so frame k belongs to pack k. The
// first frame the encoder makes holds the delay's priming and is stamped one frame before the
// first pack; every later one holds the samples of the pack before its own and carries that
// pack's time, so that it plays in step with the video pushed beside it, also where the
// pushed clock started again between the two packs.
void note_pack(aac_convert_handle *h, const ek_cm_aenc_pack_s *in) {
    if (h->pending_count == kPendingPacks) {  // never with faac's look-ahead; keep the newest
        h->pending_head = (h->pending_head + 1) % kPendingPacks;
        --h->pending_count;
    }
    const int slot = (h->pending_head + h->pending_count) % kPendingPacks;
    h->pending_pts[slot] = in->u64PTS;
    h->pending_seq[slot] = in->u32Seq;
    ++h->pending_count;
}

uint64_t delay_ms(const aac_convert_handle *h) {
    return (h->delay_us + 500) / 1000;
}

// The encoder's first frame holds only its priming, one frame before the first pack: a
// stream that starts within one frame of time 0 has no time for it (stamped 0 it would share
// the time of the frame after it), so it is not given out.
bool priming_before_zero(const aac_convert_handle *h) {
    return !h->any_out && h->pending_count > 0 && h->pending_pts[h->pending_head] < delay_ms(h);
}

// False when the frame is the priming one that has no time: it is dropped.
bool stamp_frame(aac_convert_handle *h, ek_cm_aenc_pack_s *out) {
    if (h->pending_count == 0) return true;  // keeps the current pack's time
    const bool drop = priming_before_zero(h);
    const bool first = !h->any_out;
    h->any_out = true;
    const uint64_t pts = h->pending_pts[h->pending_head];
    out->u32Seq = h->pending_seq[h->pending_head];
    h->pending_head = (h->pending_head + 1) % kPendingPacks;
    --h->pending_count;
    const uint64_t d = delay_ms(h);
    out->u64PTS = first ? (pts > d ? pts - d : 0) : h->held_pts;
    h->held_pts = pts;
    if (drop) out->u32Len = 0;
    return !drop;
}

void release(aac_convert_handle *h) {
    if (!h) return;
    if (h->faac_handle) faacEncClose(h->faac_handle);
    HAL_Free(h->out_pack.pu8Addr);
    HAL_Free(h->tmp_pack.pu8Addr);
    HAL_Free(h);
}

int open_encoder(aac_convert_handle *h, const ek_cm_av_data_info_s *format) {
    h->pending_head = h->pending_count = 0;
    h->any_in = h->draining = h->tail_out = h->any_out = false;
    unsigned long input_samples = 0, max_output = 0;
    h->faac_handle = faacEncOpen(static_cast<unsigned long>(format->eAudioSampleRate),
                                 static_cast<unsigned int>(h->channels), &input_samples, &max_output);
    if (!h->faac_handle) {
        Log_e("Unable to open encoder");
        return EK_AAC_CONVERT_ENCODER_ERR;
    }
    if (format->eAudioType != EK_CM_AENC_TYPE_AAC && format->u32SampleNumPerFrame != input_samples) {
        Log_e("for g711a, g711u, pcm audio, u32SampleNumPerFrame must equal to %d",
              static_cast<int>(input_samples));
        return EK_AAC_CONVERT_INPUT_DATA_ERR;
    }
    faacEncConfigurationPtr cfg = faacEncGetCurrentConfiguration(h->faac_handle);
    cfg->mpegVersion = MPEG4;
    cfg->aacObjectType = LOW;
    cfg->outputFormat = 1;  // ADTS
    cfg->inputFormat = FAAC_INPUT_16BIT;
    cfg->bitRate = 3ul * static_cast<unsigned long>(format->eAudioSampleRate);
    cfg->bandWidth = static_cast<unsigned int>(format->eAudioSampleRate) / 2;
    if (!faacEncSetConfiguration(h->faac_handle, cfg)) {
        Log_e("not support output format");
        return EK_AAC_CONVERT_NONSUPPORT;
    }
    h->max_size = static_cast<int>(max_output);
    if (format->eAudioSampleRate > 0)
        h->delay_us = static_cast<uint64_t>(input_samples / static_cast<unsigned long>(h->channels)) *
                      1000000u / static_cast<uint64_t>(format->eAudioSampleRate);
    return EK_AAC_CONVERT_OK;
}

int make_buffers(aac_convert_handle *h) {
    h->out_pack.pu8Addr = static_cast<uint8_t *>(HAL_Malloc(static_cast<uint32_t>(h->max_size)));
    if (!h->out_pack.pu8Addr) {
        Log_e("malloc out buf size %d failed", h->max_size);
        return EK_AAC_CONVERT_MALLOC_FAILED;
    }
    const uint32_t tmp = h->av_info.u32SampleNumPerFrame * 2u;
    if (h->av_info.eAudioType == EK_CM_AENC_TYPE_AAC) return EK_AAC_CONVERT_OK;  // passed through
    h->tmp_pack.pu8Addr = static_cast<uint8_t *>(HAL_Malloc(tmp));
    if (!h->tmp_pack.pu8Addr) {
        Log_e("malloc tmp buf size %d failed", static_cast<int>(tmp));
        return EK_AAC_CONVERT_MALLOC_FAILED;
    }
    h->tmp_pack.u32Len = tmp;
    return EK_AAC_CONVERT_OK;
}

int init(aac_convert_handle **out, const ek_cm_av_data_info_s *format) {
    int channels;
    if (format->eAudioMode == EK_CM_AENC_MODE_MONO) {
        channels = 1;
    } else if (format->eAudioMode == EK_CM_AENC_MODE_STEREO) {
        channels = 2;
    } else {
        Log_e("Not support audio channel %d", static_cast<int>(format->eAudioMode));
        return EK_AAC_CONVERT_NONSUPPORT;
    }
    aac_convert_handle *h = static_cast<aac_convert_handle *>(HAL_Malloc(sizeof(aac_convert_handle)));
    if (!h) {
        Log_e("malloc ek_comm_http_handle error");
        return EK_AAC_CONVERT_MALLOC_FAILED;
    }
    std::memset(h, 0, sizeof *h);
    *out = h;
    h->av_info = *format;
    h->channels = channels;
    const int r = open_encoder(h, format);
    return r != EK_AAC_CONVERT_OK ? r : make_buffers(h);
}

// The pack's samples as 16-bit linear PCM, or NULL (logged) when the pack does not fit.
const uint8_t *linear_samples(aac_convert_handle *h, const ek_cm_aenc_pack_s *in, int *code) {
    const uint32_t samples = h->av_info.u32SampleNumPerFrame;
    switch (h->av_info.eAudioType) {
        case EK_CM_AENC_TYPE_PCM:
            if (in->u32Len != samples * 2) {
                Log_e("input data error, in_len %d, require in_len%d", static_cast<int>(in->u32Len),
                      static_cast<int>(samples * 2));
                *code = EK_AAC_CONVERT_INPUT_DATA_ERR;
                return nullptr;
            }
            return in->pu8Addr;
        case EK_CM_AENC_TYPE_G711A:
        case EK_CM_AENC_TYPE_G711U: {
            const bool alaw = h->av_info.eAudioType == EK_CM_AENC_TYPE_G711A;
            if (in->u32Len != samples) {
                Log_e("input data error, in_len %d, require in_len%d", static_cast<int>(in->u32Len),
                      static_cast<int>(samples));
                *code = EK_AAC_CONVERT_INPUT_DATA_ERR;
                return nullptr;
            }
            if (!h->tmp_pack.pu8Addr) {
                if (alaw)
                    Log_e("g711a decode failed\n");
                else
                    Log_e("g711u decode failed\n");
                *code = EK_AAC_CONVERT_PARAM_NULL_PTR;
                return nullptr;
            }
            int16_t *dst = reinterpret_cast<int16_t *>(h->tmp_pack.pu8Addr);
            for (uint32_t i = 0; i < samples; ++i)
                dst[i] = alaw ? ek_g711a_to_linear(in->pu8Addr[i]) : ek_g711u_to_linear(in->pu8Addr[i]);
            return h->tmp_pack.pu8Addr;
        }
        default:
            Log_e("Not support audio convert format %d \n", static_cast<int>(h->av_info.eAudioType));
            *code = EK_AAC_CONVERT_NONSUPPORT;
            return nullptr;
    }
}

}  // namespace

extern "C" {

// ITU-T G.711: A-law and µ-law codes to 16-bit linear samples.
int16_t ek_g711a_to_linear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    switch (seg) {
        case 0:
            t += 8;
            break;
        case 1:
            t += 0x108;
            break;
        default:
            t += 0x108;
            t <<= seg - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

int16_t ek_g711u_to_linear(uint8_t u) {
    u = static_cast<uint8_t>(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

int ek_aac_convert_init(void **handle, ek_cm_av_data_info_s *format) {
    if (!handle || !format) {
        Log_e("init error, handle %p, parma %p", static_cast<void *>(handle), static_cast<void *>(format));
        return EK_AAC_CONVERT_PARAM_NULL_PTR;
    }
    aac_convert_handle *h = nullptr;
    const int r = init(&h, format);
    if (r != EK_AAC_CONVERT_OK) {
        release(h);
        *handle = nullptr;
        Log_e("aac convertor init error(%d)", r);
        return r;
    }
    *handle = h;
    Log_i("aac convertor init success");
    return EK_AAC_CONVERT_OK;
}

int ek_aac_convert(void *handle, ek_cm_aenc_pack_s *in, ek_cm_aenc_pack_s **out) {
    if (!handle || !in || !out) {
        Log_e("param error, handle %p, in %p, out %p", handle, static_cast<void *>(in),
              static_cast<void *>(out));
        if (out) *out = nullptr;
        return EK_AAC_CONVERT_PARAM_NULL_PTR;
    }
    *out = nullptr;
    aac_convert_handle *h = static_cast<aac_convert_handle *>(handle);
    if (in->u32Len == 0 || !in->pu8Addr) {
        Log_e("audio stream err, length(%d) data(%p)", static_cast<int>(in->u32Len),
              static_cast<void *>(in->pu8Addr));
        return EK_AAC_CONVERT_INPUT_DATA_ERR;
    }
    if (h->av_info.eAudioType == EK_CM_AENC_TYPE_AAC) {
        *out = in;
        return EK_AAC_CONVERT_OK;
    }
    h->out_pack.u32Seq = in->u32Seq;
    h->out_pack.u64PTS = in->u64PTS;
    h->out_pack.u32Len = 0;
    int code = EK_AAC_CONVERT_OK;
    const uint8_t *pcm = linear_samples(h, in, &code);
    if (!pcm) return code;
    if (h->draining) {
        // A flush left the encoder half drained: the frames it still held are given up and
        // the pack starts a new stream.
        faacEncClose(h->faac_handle);
        h->faac_handle = nullptr;
        const int r = open_encoder(h, &h->av_info);
        if (r != EK_AAC_CONVERT_OK) return r;
    }
    note_pack(h, in);
    h->any_in = true;
    h->last_in_pts = in->u64PTS;
    h->last_in_seq = in->u32Seq;
    // With 16-bit input the encoder reads the buffer as shorts despite its int32_t type.
    const int n = faacEncEncode(h->faac_handle, reinterpret_cast<int32_t *>(const_cast<uint8_t *>(pcm)),
                                h->av_info.u32SampleNumPerFrame, h->out_pack.pu8Addr,
                                static_cast<unsigned int>(h->max_size));
    if (n < 0) {
        Log_e("aac encodec error");
        return EK_AAC_CONVERT_ENCODER_ERR;
    }
    *out = &h->out_pack;
    if (n == 0) {
        Log_d("aac encodec flushing");
        return EK_AAC_CONVERT_CACHE_FIRST_FRAME;
    }
    h->out_pack.u32Len = static_cast<uint32_t>(n);
    if (!stamp_frame(h, &h->out_pack)) return EK_AAC_CONVERT_CACHE_FIRST_FRAME;
    return EK_AAC_CONVERT_OK;
}

int ek_aac_convert_pending(void *handle, uint64_t *next_pts) {
    aac_convert_handle *h = static_cast<aac_convert_handle *>(handle);
    if (!h || h->av_info.eAudioType == EK_CM_AENC_TYPE_AAC || h->pending_count == 0) return 0;
    if (next_pts) {
        const uint64_t pts = h->pending_pts[h->pending_head];
        const uint64_t d = delay_ms(h);
        // After a priming frame that is not given out, the first frame carries the first
        // pack's time.
        *next_pts = h->any_out ? h->held_pts : pts >= d ? pts - d : pts;
    }
    return h->pending_count;
}

int ek_aac_convert_flush(void *handle, ek_cm_aenc_pack_s **out) {
    if (!handle || !out) {
        if (out) *out = nullptr;
        return EK_AAC_CONVERT_PARAM_NULL_PTR;
    }
    *out = nullptr;
    aac_convert_handle *h = static_cast<aac_convert_handle *>(handle);
    if (h->av_info.eAudioType == EK_CM_AENC_TYPE_AAC || !h->any_in) return EK_AAC_CONVERT_CACHE_FIRST_FRAME;
    h->draining = true;
    h->out_pack.u32Len = 0;
    // The encoder gives out what it holds, then one frame more (the last pack's samples),
    // then nothing.
    int n = faacEncEncode(h->faac_handle, nullptr, 0, h->out_pack.pu8Addr,
                          static_cast<unsigned int>(h->max_size));
    if (n > 0 && h->pending_count > 0 && priming_before_zero(h)) {
        h->out_pack.u32Len = static_cast<uint32_t>(n);
        stamp_frame(h, &h->out_pack);  // dropped: the next one instead
        n = faacEncEncode(h->faac_handle, nullptr, 0, h->out_pack.pu8Addr,
                          static_cast<unsigned int>(h->max_size));
    }
    if (n > 0) {
        h->out_pack.u32Len = static_cast<uint32_t>(n);
        if (h->pending_count > 0) {
            stamp_frame(h, &h->out_pack);
        } else if (!h->tail_out) {
            h->tail_out = true;  // holds the last pack's samples, one frame behind the frame before
            h->out_pack.u64PTS = h->last_in_pts;
            h->out_pack.u32Seq = h->last_in_seq;
        } else {
            h->out_pack.u64PTS = h->last_in_pts + delay_ms(h);
            h->out_pack.u32Seq = h->last_in_seq;
        }
        *out = &h->out_pack;
        return EK_AAC_CONVERT_OK;
    }
    // Drained (or failed): a fresh encoder for whatever comes next.
    faacEncClose(h->faac_handle);
    h->faac_handle = nullptr;
    const int r = open_encoder(h, &h->av_info);
    if (r != EK_AAC_CONVERT_OK) return r;
    return n < 0 ? EK_AAC_CONVERT_ENCODER_ERR : EK_AAC_CONVERT_CACHE_FIRST_FRAME;
}

int ek_aac_convert_exit(void **handle) {
    if (!handle) {
        Log_e("param error, handle %p", static_cast<void *>(handle));
        return EK_AAC_CONVERT_PARAM_NULL_PTR;
    }
    if (!*handle) {
        Log_e("aac convert not init, *handle %p", *handle);
        return EK_AAC_CONVERT_PARAM_NULL_PTR;
    }
    release(static_cast<aac_convert_handle *>(*handle));
    *handle = nullptr;
    Log_i("aac convertor exit success");
    return EK_AAC_CONVERT_OK;
}

}  // extern "C"
