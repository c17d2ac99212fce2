/*
 * Wraps single audio, video or user-data frames into FLV tags inside a buffer the caller supplies.
 * The muxer composes each tag's data straight in that buffer, on_tag lets the writer add the
 * framing around it, and flv_info_t carries the write position between the two. The first entry of
 * a stream must be packed with first set: it creates the codecs and puts the file header, the
 * metadata and possibly an AAC sequence header before the frame. Later entries hold tags alone. A
 * handle's state has no lock, so calls on one handle must not overlap.
 */
#include "ek_avt_flv_muxer.h"

#include <cstring>

#include "ek_err.h"
#include "ekora/media/flv_muxer.h"
#include "ekora/media/flv_writer.h"
#include "ekora/media/mpeg4_aac.h"
#include "ekora/device_cloud/nubra_iot_export.h"

namespace {

constexpr int kMinHeaderRoom = 384;  // file header, onMetaData and AAC sequence header
constexpr int kFrameOverhead = 33;

// State of one handle. ptr, offset and end describe the entry being built, while flv, writer and
// init last from the first entry until destroy_codecs. With no tag placed since ptr, offset is
// FLV_TAG_HEADER_SIZE, which keeps room for a header ahead of the data.
struct flv_info_t {
    flv_muxer_t *flv;
    flv_writer_t *writer;
    uint32_t a_pts, a_dts, v_pts, v_dts, a_inter, v_inter;
    uint8_t *ptr;  // where the current tag's 11-byte header goes
    int offset;    // from ptr to where the next tag's data goes
    // 1 once stream_header has finished; entries without first are refused until then.
    int init;
    // Caps both the room of an entry and the frame size that pack_frame accepts.
    int max_size;
    uint8_t *end;  // end of the room of the current entry
    int muxed;     // the muxer saw the current frame (and may have taken tags as sent)
};

// Gives the muxer the place for the next tag's data and the bytes it may fill, holding back the
// trailing size field. In a fresh 1000-byte entry that is 1000 - 11 - 4 = 985 bytes from ptr + 11.
void point_muxer(flv_info_t *info) {
    // Signed, because a nearly full entry may have less left than a header and a trailer need;
    // cast to size_t, a negative room would turn into a huge one, so it becomes 0.
    const long room = static_cast<long>(info->end - info->ptr) - info->offset - FLV_PREVIOUS_TAG_SIZE;
    flv_muxer_config(info->flv, info->ptr + info->offset, 0, room > 0 ? static_cast<size_t>(room) : 0);
}

// Each tag the muxer composed in place: frame it where it lies and point the muxer behind it.
int on_tag(void *param, int type, const void *data, size_t bytes, uint32_t timestamp) {
    flv_info_t *info = static_cast<flv_info_t *>(param);
    if (flv_writer_input2(info->writer, type, const_cast<void *>(data), bytes, timestamp) != 0) return -1;
    // Steps over this tag's data, its trailing size and the next tag's header: 100 data bytes move
    // offset from 11 to 126.
    info->offset += static_cast<int>(bytes) + FLV_TAG_HEADER_SIZE + FLV_PREVIOUS_TAG_SIZE;
    point_muxer(info);
    return 0;
}

// The writer's only stream-level output is the file header, written at ptr.
int write_header(void *param, const void *data, size_t bytes) {
    flv_info_t *info = static_cast<flv_info_t *>(param);
    // Returning 0 tells the writer that nothing was written, and ptr stays where it was.
    if (static_cast<size_t>(info->end - info->ptr) < bytes) return 0;
    std::memcpy(info->ptr, data, bytes);
    info->ptr += bytes;
    return static_cast<int>(bytes);
}

// Tags placed since ptr, in bytes; ptr then moves behind them (the muxer is pointed there by
// whoever packs the next tag).
int close_tags(flv_info_t *info) {
    // offset already counts the header of a tag that has not come, so that is taken off: after one
    // tag of 100 data bytes, 126 - 11 = 115, which is 11 + 100 + 4. With no tag the result is 0.
    const int n = info->offset - FLV_TAG_HEADER_SIZE;
    info->ptr += n;
    info->offset = FLV_TAG_HEADER_SIZE;
    return n;
}

// Puts the handle back to where it must begin with a first entry. It also copes with a half-built
// pair, since each pointer is checked.
void destroy_codecs(flv_info_t *info) {
    if (info->writer) flv_writer_destroy(info->writer);  // a callback writer writes nothing at destroy
    if (info->flv) {
        // The buffer is the caller's dst, so it is taken away from the muxer before the muxer is
        // destroyed.
        flv_muxer_config(info->flv, nullptr, 0, 0);
        flv_muxer_destroy(info->flv);
    }
    info->writer = nullptr;
    info->flv = nullptr;
    info->init = 0;
}

// The tag header's sound-format field: the high nibble of the FLV_AUDIO_* values.
int audio_codec_id(ek_cm_aenc_type_e type) {
    switch (type) {
        // What the tags carry: a caller that converts PCM or G.711 to AAC packs an AAC stream
        // and describes it so.
        case EK_CM_AENC_TYPE_PCM:
            return FLV_AUDIO_LPCM >> 4;
        case EK_CM_AENC_TYPE_G711A:
            return FLV_AUDIO_G711A >> 4;
        case EK_CM_AENC_TYPE_G711U:
            return FLV_AUDIO_G711U >> 4;
        case EK_CM_AENC_TYPE_AAC:
            return FLV_AUDIO_AAC >> 4;
        case EK_CM_AENC_TYPE_ADPCMA:
            return FLV_AUDIO_ADPCM >> 4;
        case EK_CM_AENC_TYPE_G726:
        case EK_CM_AENC_TYPE_AMR:
            return FLV_AUDIO_G726_AMR >> 4;
        default:
            return -1;
    }
}

// Creates the codecs and writes all that precedes the first frame, leaving ptr behind it. A
// failure can leave the codecs half built; ek_avt_flv_muxer_raw_parts tears them down when init is
// still 0.
int stream_header(flv_info_t *info, uint8_t *dst, const ek_cm_av_data_info_s *av) {
    if (info->max_size < kMinHeaderRoom) {
        Log_e("av data %d is too small!", info->max_size);
        return EK_ERR_AVT_FAILED;
    }
    if (info->init) {
        Log_e("ek_get_flv_header have already init!");
        return EK_ERR_AVT_FAILED;
    }
    // Looked up whether or not there is audio, so a video-only stream also needs an audio type
    // from the table.
    const int audio_id = audio_codec_id(av->eAudioType);
    if (audio_id < 0) {
        Log_e("invalid audio format %d", static_cast<int>(av->eAudioType));
        return EK_ERR_AVT_FAILED;
    }
    const bool has_audio = av->eAudioSampleRate != 0;
    const bool has_video = av->u32Framerate != 0 && av->u32VideoHeight != 0;
    if (!has_audio) Log_d("no audio data");
    if (!has_video) Log_d("no video data");
    // Must be set before the writer is created, since write_header copies the file header to ptr
    // and moves ptr on; the first tag is then placed from there.
    info->ptr = dst;
    info->flv = flv_muxer_create(on_tag, info);
    info->writer = info->flv ? flv_writer_create2(write_header, info, has_audio, has_video) : nullptr;
    if (!info->writer) return EK_ERR_AVT_FAILED;
    info->offset = FLV_TAG_HEADER_SIZE;
    point_muxer(info);

    flv_metadata_t m{};
    m.audiocodecid = audio_id;
    m.audiodatarate = 128;
    m.audiosamplerate = static_cast<int>(av->eAudioSampleRate);
    // The bit width is an enum value: 0 gives 8 bits, 1 gives 16.
    m.audiosamplesize = 8 * static_cast<int>(av->eAudioBitWidth) + 8;
    m.stereo = av->eAudioMode == EK_CM_AENC_MODE_STEREO;
    // 7 and 12 are the codec numbers FLV streams use for AVC and HEVC.
    m.videocodecid = av->eVideoType == EK_CM_VENC_TYPE_H264   ? 7
                     : av->eVideoType == EK_CM_VENC_TYPE_H265 ? 12
                                                              : 0;
    m.framerate = av->u32Framerate;
    m.width = static_cast<int>(av->u32VideoWidth);
    m.height = static_cast<int>(av->u32VideoHeight);
    if (flv_muxer_metadata(info->flv, &m) != 0) return EK_ERR_AVT_FAILED;
    // The byte count is not needed here: ek_avt_flv_muxer_raw_parts takes the header length from
    // how far ptr has moved.
    close_tags(info);
    point_muxer(info);

    // Without a rate the table knows (no audio at all, or a bogus one) no configuration is
    // made up: the first AAC frame brings its own from its ADTS header.
    const int index = mpeg4_aac_audio_frequency_to_index(static_cast<uint32_t>(av->eAudioSampleRate));
    if (av->eAudioType == EK_CM_AENC_TYPE_AAC && index >= 0) {
        // A header-only ADTS frame from the stream format gives the sequence header alone.
        mpeg4_aac_t aac{};
        aac.profile = av->u32AudioCodecOption == EK_CM_AAC_TYPE_MAIN  ? MPEG4_AAC_MAIN
                      : av->u32AudioCodecOption == EK_CM_AAC_TYPE_SSR ? MPEG4_AAC_SSR
                                                                      : MPEG4_AAC_LC;
        // Mode 0 becomes one channel, mode 1 two.
        aac.channel_configuration = static_cast<uint8_t>(av->eAudioMode + 1);
        aac.sampling_frequency_index = static_cast<uint8_t>(index);
        uint8_t adts[7];
        if (mpeg4_aac_adts_save(&aac, 0, adts, sizeof adts) != 7 ||
            flv_muxer_aac(info->flv, adts, 7, 0, 0) != 0)
            return EK_ERR_AVT_FAILED;
        close_tags(info);
        point_muxer(info);
    }
    info->init = 1;
    return 0;
}

// Picks FLV's two-bit rate field by upper bound: 8000 gives 0, 16000 gives 1, 22050 gives 2 and
// 44100 gives 3.
uint8_t sound_rate_index(uint32_t rate) {
    if (rate <= 8000) return 0;
    if (rate <= 16000) return 1;
    if (rate <= 24000) return 2;
    return 3;
}

// src must hold the whole frame in one piece. Both timestamps come from dts; head->pts_ms is not
// used.
int pack_audio(flv_info_t *info, const uint8_t *src, const avt_stream_head_s *head, uint64_t dts,
               const ek_cm_av_data_info_s *av) {
    // FLV timestamps have 32 bits, so the millisecond count wraps after about 49.7 days.
    const uint32_t pts = static_cast<uint32_t>(dts);
    if (head->code_type == EK_CM_AENC_TYPE_AAC) {
        // One tag per ADTS frame, all with the frame's timestamp.
        const uint8_t *p = src;
        size_t left = head->size;
        while (left > 0) {
            const int len = mpeg4_aac_adts_frame_length(p, left);
            info->muxed = 1;
            // A length below 7 cannot hold an ADTS header, and 0 would keep the loop from
            // advancing; one above left would read past src and wrap left. When a later frame
            // fails, the tags of the earlier ones are dropped with the entry.
            if (len < 7 || static_cast<size_t>(len) > left ||
                flv_muxer_aac(info->flv, p, static_cast<size_t>(len), pts, pts) != 0) {
                Log_e("flv muxer audio failed!");
                return EK_ERR_AVT_FAILED;
            }
            p += len;
            left -= static_cast<size_t>(len);
        }
        return 0;
    }
    // codecid keeps the FLV_AUDIO_* value unshifted here, unlike the number in the metadata.
    flv_audio_tag_header_t cfg{};
    switch (head->code_type) {
        case EK_CM_AENC_TYPE_PCM:
            cfg.codecid = FLV_AUDIO_LPCM;
            break;
        case EK_CM_AENC_TYPE_G711A:
            cfg.codecid = FLV_AUDIO_G711A;
            break;
        case EK_CM_AENC_TYPE_G711U:
            cfg.codecid = FLV_AUDIO_G711U;
            break;
        case EK_CM_AENC_TYPE_ADPCMA:
            cfg.codecid = FLV_AUDIO_ADPCM;
            break;
        default:
            Log_e("invalid audio code type %d", head->code_type);
            return EK_ERR_AVT_FAILED;
    }
    cfg.rate = sound_rate_index(static_cast<uint32_t>(av->eAudioSampleRate));
    // Only 8-bit PCM gets 0; FLV marks compressed sound as 16-bit whatever its source.
    cfg.bits = head->code_type == EK_CM_AENC_TYPE_PCM && av->eAudioBitWidth == EK_CM_AENC_BIT_WIDTH_8 ? 0 : 1;
    cfg.channels = av->eAudioMode == EK_CM_AENC_MODE_STEREO ? 1 : 0;
    info->muxed = 1;
    if (flv_muxer_pcm_g711(info->flv, &cfg, src, head->size, pts, pts) != 0) {
        Log_e("flv muxer audio failed!");
        return EK_ERR_AVT_FAILED;
    }
    return 0;
}

// The picture may be spread over count parts. pts and dts are passed separately, so a picture
// shown later than it is decoded keeps both times.
int pack_video(flv_info_t *info, const av_part_t *parts, uint32_t count, const avt_stream_head_s *head,
               uint64_t dts_ms) {
    const uint32_t pts = static_cast<uint32_t>(head->pts_ms);
    const uint32_t dts = static_cast<uint32_t>(dts_ms);
    int r;
    // Raised before muxing, because even a failing call may have counted sequence headers as sent.
    // An unknown type never reaches the muxer and leaves it 0.
    info->muxed = head->code_type == EK_CM_VENC_TYPE_H264 || head->code_type == EK_CM_VENC_TYPE_H265;
    if (head->code_type == EK_CM_VENC_TYPE_H264) {
        r = flv_muxer_avc_parts(info->flv, parts, count, pts, dts);
        if (r != 0) Log_e("flv avc muxer failed %d!", r);
    } else if (head->code_type == EK_CM_VENC_TYPE_H265) {
        r = flv_muxer_hevc_parts(info->flv, parts, count, pts, dts);
        if (r != 0) Log_e("flv hevc muxer failed %d!", r);
    } else {
        Log_e("unknown venc type %d", head->code_type);
        return EK_ERR_AVT_FAILED;
    }
    return r == 0 ? 0 : EK_ERR_AVT_FAILED;
}

// Audio and user data are read from parts[0] alone, so that part must hold all head->size bytes;
// only video uses the others.
int pack_frame(flv_info_t *info, const av_part_t *parts, uint32_t count, const avt_stream_head_s *head,
               uint64_t dts, const ek_cm_av_data_info_s *av) {
    switch (head->stream_type) {
        case 0:
        case 1:
            // Summed in 64 bits so that a huge size cannot wrap below the limit. With max_size
            // 1000, a frame of 966 bytes passes (999) and one of 967 is refused (1000).
            if (static_cast<int64_t>(head->size) + kFrameOverhead >= info->max_size) {
                Log_e("av data %d is too big!", static_cast<int>(head->size));
                return EK_ERR_AVT_FAILED;
            }
            return head->stream_type == 0 ? pack_audio(info, parts[0].data, head, dts, av)
                                          : pack_video(info, parts, count, head, dts);
        default:
            // The length is handed over in 16 bits; without this check 65536 would be cut to 0.
            if (head->size > 0xFFFF) {
                Log_e("user data %u is too big!", head->size);
                return EK_ERR_AVT_FAILED;
            }
            info->muxed = 1;
            return flv_muxer_usrdata(info->flv, parts[0].data, static_cast<uint16_t>(head->size)) == 0
                       ? 0
                       : EK_ERR_AVT_FAILED;
    }
}

}  // namespace

extern "C" {

// Reserves the state only; the codecs are made by the first entry. Returns null when memory runs
// out.
void *ek_avt_flv_muxer_init(int max_size) {
    flv_info_t *info = static_cast<flv_info_t *>(HAL_Malloc(sizeof(flv_info_t)));
    if (!info) return nullptr;
    std::memset(info, 0, sizeof *info);
    info->max_size = max_size;
    return info;
}

void ek_avt_flv_muxer_uninit(void *handle) {
    if (!handle) return;
    flv_info_t *info = static_cast<flv_info_t *>(handle);
    // The codecs hold info as their callback parameter, so they go before it is freed.
    destroy_codecs(info);
    HAL_Free(info);
}

// One-piece form in which pts_ms also serves as the decode time. src and head are checked here
// because the call below already uses them; the other pointers are checked there.
int ek_avt_flv_muxer_raw_data(void *handle, const uint8_t *src, const avt_stream_head_s *head, uint8_t *dst,
                              int *dst_size, int first, const ek_cm_av_data_info_s *av_info) {
    if (!src || !head) {
        Log_e("input paramerter is NULL!");
        return EK_ERR_AVT_INIT_PRM_NULL;
    }
    const av_part_t part{src, head->size};
    return ek_avt_flv_muxer_raw_parts(handle, &part, 1, head, head->pts_ms, dst, dst_size, first, av_info);
}

// Packs one frame as one entry. dst_size goes in as the room at dst and comes out as the bytes
// used, or 0 when an entry is refused after the pointer checks.
int ek_avt_flv_muxer_raw_parts(void *handle, const av_part_t *parts, uint32_t count,
                               const avt_stream_head_s *head, uint64_t dts_ms, uint8_t *dst, int *dst_size,
                               int first, const ek_cm_av_data_info_s *av_info) {
    if (!handle || !parts || count == 0 || !parts[0].data || !head || !dst || !dst_size || !av_info) {
        Log_e("input paramerter is NULL!");
        return EK_ERR_AVT_INIT_PRM_NULL;
    }
    if (head->stream_type > 2) {
        Log_e("invalid type %d", head->stream_type);
        if (dst_size) *dst_size = 0;
        return EK_ERR_AVT_INIT_PRM_RANGE;
    }
    flv_info_t *info = static_cast<flv_info_t *>(handle);
    // A size of 0 or less, or one above max_size, means max_size, so dst must then hold that much:
    // with max_size 4096, 1024 stays 1024 and 0 becomes 4096.
    const int room = *dst_size > 0 && *dst_size < info->max_size ? *dst_size : info->max_size;
    *dst_size = 0;
    info->end = dst + room;
    info->muxed = 0;
    int header = 0;
    if (first) {
        const int r = stream_header(info, dst, av_info);
        if (r != 0) {
            // init is still set when first is repeated on a running stream; its codecs are kept
            // then, and entries without first go on working.
            if (!info->init) destroy_codecs(info);
            return r;
        }
        // The distance ptr has moved is the header length; the bytes of the frame's own tags are
        // added to it at the end.
        header = static_cast<int>(info->ptr - dst);
    } else if (!info->init) {
        Log_e("flv not init!");
        return EK_ERR_AVT_FAILED;
    } else {
        // A later entry begins with a tag header right at dst, which may be a different buffer
        // from last time.
        info->ptr = dst;
        info->offset = FLV_TAG_HEADER_SIZE;
        point_muxer(info);
    }
    const int r = pack_frame(info, parts, head->stream_type == 1 ? count : 1, head, dts_ms, av_info);
    if (r != 0) {
        Log_e("flv %dth packet %s failed!", static_cast<int>(head->seq),
              head->stream_type == 1 ? "video" : "audio");
        // The entry is refused, so what the muxer took as sent was not: a first entry starts
        // over, a later one makes the muxer send its sequence headers again.
        if (first)
            destroy_codecs(info);
        else if (info->muxed)
            flv_muxer_repeat_headers(info->flv);
        return r;
    }
    *dst_size = header + close_tags(info);
    return 0;
}

// Estimates the entry size for a payload of size bytes. With AAC audio, a first key frame of 1000
// bytes gives 1000 + 355 + 22 = 1377. A null av_info counts as not AAC.
int ek_avt_cal_flv_tag_size(int size, int stream_type, const ek_cm_av_data_info_s *av_info, int first,
                            int key) {
    const bool aac = av_info && av_info->eAudioType == EK_CM_AENC_TYPE_AAC;
    if (first) {
        if (key) return size + 355 + (aac ? 22 : 0);
        return size + (aac ? 343 : 321);  // the stream header and the frame itself
    }
    // An ADTS frame loses its 7-byte header and gains an 11-byte tag header, 2 AAC bytes and the
    // 4-byte trailing size: 200 bytes become 210.
    if (stream_type == 0 && aac) return size + 10;
    return size + 17;
}

}  // extern "C"
