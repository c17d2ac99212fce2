/*
 * Turns an FLV byte stream that arrives in chunks of arbitrary size into raw audio and video
 * frames, one tag per call. The outer layer collects bytes in a source buffer, finds the length of
 * the tag in front and passes that whole tag to the unpacker. The unpacker feeds it to the FLV
 * demuxer, whose callback fills the frame description, and the format fields are then updated from
 * the tag headers. After a chunk is written, a caller repeats the call without writing while the
 * result carries the more-tags bit. When the stream loses step, bytes are dropped until a
 * plausible tag start is found.
 */
#include "ek_avt_flv_demuxer.h"

#include <cerrno>
#include <cstring>

#include "ekora/media/flv_demuxer.h"
#include "ekora/media/mpeg4_aac.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ek_sps_parser.h"

namespace {

constexpr uint32_t kDefaultSize = 2048;
// A previous-tag size field follows the file header as well as each tag, so both lengths include
// it.
constexpr int kFileHeader = FLV_HEADER_SIZE + FLV_PREVIOUS_TAG_SIZE;
constexpr int kTagFraming = FLV_TAG_HEADER_SIZE + FLV_PREVIOUS_TAG_SIZE;

// State of one unpacker. The pointers out, info and av_info belong to the caller and are set anew
// for each tag before the demuxer runs, while metadata and tags last across tags.
struct flv_unpacker_t {
    flv_demuxer_t *demuxer;
    flv_header_t header;
    const flv_audio_tag_header_t *audio;
    const flv_video_tag_header_t *video;
    flv_metadata_t metadata;
    int capacity;
    uint8_t *out;
    avt_stream_head_s *info;
    ek_cm_av_data_info_s *av_info;
    int written;
    uint32_t tags;
};

// The length test comes first because callers also pass fragments shorter than a file header.
bool starts_file_header(const uint8_t *p, int len) {
    flv_header_t h;
    return len >= FLV_HEADER_SIZE && flv_header_read(&h, p, static_cast<size_t>(len)) == FLV_HEADER_SIZE;
}

// Completes an audio frame in the output buffer. For AAC, flags is the length of the ADTS header
// already standing there, so the payload goes right behind it: flags 7 and 200 bytes give a frame
// of 207.
int handle_audio(flv_unpacker_t *u, int codec, const void *data, size_t bytes, uint32_t pts, int flags) {
    static constexpr struct {
        int codec;
        uint8_t type;
    } kTypes[] = {{FLV_AUDIO_PCM, EK_CM_AENC_TYPE_PCM},
                  {FLV_AUDIO_LPCM, EK_CM_AENC_TYPE_PCM},
                  {FLV_AUDIO_G711A, EK_CM_AENC_TYPE_G711A},
                  {FLV_AUDIO_G711U, EK_CM_AENC_TYPE_G711U},
                  {FLV_AUDIO_AAC, EK_CM_AENC_TYPE_AAC}};
    uint8_t type = EK_CM_AENC_TYPE_BUTT;
    for (const auto &t : kTypes)
        if (t.codec == codec) type = t.type;
    // The demuxer put the ADTS header in front already; raw audio starts the output.
    const size_t start =
        codec == FLV_AUDIO_AAC ? static_cast<size_t>(flags) : static_cast<size_t>(u->written);
    // start is compared first so that the unsigned subtraction cannot wrap. On failure info stays
    // zeroed, which means no frame.
    if (start > static_cast<size_t>(u->capacity) || bytes > static_cast<size_t>(u->capacity) - start)
        return -ENOMEM;
    std::memcpy(u->out + start, data, bytes);
    u->written = static_cast<int>(start + bytes);
    u->info->stream_type = 0;
    u->info->code_type = type;
    u->info->pts_ms = pts;
    u->info->size = static_cast<uint32_t>(u->written);
    return 0;
}

// Takes the picture size from the first SPS of the AVC configuration. The first SPS byte is the
// NAL header and is skipped, hence the minimum of two bytes. If parsing yields no positive size,
// the caller's earlier values stay.
void avc_picture_size(flv_unpacker_t *u) {
    const mpeg4_avc_t *avc = flv_demuxer_get_mpeg4_avc(u->demuxer);
    if (!avc || avc->nb_sps == 0 || avc->sps[0].bytes < 2) {
        Log_e("invalid avc data %u %d", avc ? avc->nb_sps : 0u,
              avc ? static_cast<int>(avc->sps[0].bytes) : 0);
        return;
    }
    int width = 0, height = 0;
    ek_parse_avc_pic_size_from_sps(avc->data + avc->sps[0].offset + 1, avc->sps[0].bytes - 1, &width,
                                   &height);
    Log_i("video width %d height %d", width, height);
    if (width > 0 && height > 0) {
        u->av_info->u32VideoWidth = static_cast<uint32_t>(width);
        u->av_info->u32VideoHeight = static_cast<uint32_t>(height);
    }
}

// Demuxer callback, where param is the unpacker. Configuration, metadata and unsupported types
// return 0 without touching info, so its size of 0 later marks the tag as consumed without a
// frame.
int on_frame(void *param, int codec, const void *data, size_t bytes, uint32_t pts, uint32_t /*dts*/,
             int flags) {
    flv_unpacker_t *u = static_cast<flv_unpacker_t *>(param);
    switch (codec) {
        case FLV_AUDIO_PCM:
        case FLV_AUDIO_LPCM:
        case FLV_AUDIO_G711A:
        case FLV_AUDIO_G711U:
        case FLV_AUDIO_AAC:
            return handle_audio(u, codec, data, bytes, pts, flags);
        case FLV_VIDEO_H264:
        case FLV_VIDEO_H265:
            // Already in Annex-B form in the output.
            u->written = static_cast<int>(bytes);
            u->info->stream_type = 1;
            u->info->code_type = codec == FLV_VIDEO_H264 ? EK_CM_VENC_TYPE_H264 : EK_CM_VENC_TYPE_H265;
            u->info->key = flags ? 1 : 0;
            u->info->pts_ms = pts;
            u->info->size = static_cast<uint32_t>(bytes);
            return 0;
        case FLV_SCRIPT_METADATA:
            // Copied only when the size matches exactly; otherwise the metadata of an earlier tag
            // remains in use.
            if (bytes == sizeof u->metadata) std::memcpy(&u->metadata, data, bytes);
            return 0;
        case FLV_VIDEO_AVCC:
            avc_picture_size(u);
            return 0;
        case FLV_AUDIO_ASC:
        case FLV_VIDEO_HVCC:
            Log_i("configuration type: %d", codec);
            return 0;
        default:
            Log_w("don't support type:%d", codec);
            return 0;
    }
}

// Rounds a rate down to the nearest one in the table: 30000 is below 32000 and gives 24000, 88200
// gives 64000. Rates under 11025 all give 8000. The first match wins, so the steps must stay in
// ascending order.
ek_cm_aenc_sample_rate_e snap_rate(int rate) {
    static constexpr struct {
        int below;
        ek_cm_aenc_sample_rate_e rate;
    } kSteps[] = {{11025, EK_CM_AENC_SAMPLE_RATE_8000},  {12000, EK_CM_AENC_SAMPLE_RATE_11025},
                  {16000, EK_CM_AENC_SAMPLE_RATE_12000}, {22050, EK_CM_AENC_SAMPLE_RATE_16000},
                  {24000, EK_CM_AENC_SAMPLE_RATE_22050}, {32000, EK_CM_AENC_SAMPLE_RATE_24000},
                  {44100, EK_CM_AENC_SAMPLE_RATE_32000}, {48000, EK_CM_AENC_SAMPLE_RATE_44100},
                  {64000, EK_CM_AENC_SAMPLE_RATE_48000}, {96000, EK_CM_AENC_SAMPLE_RATE_64000}};
    for (const auto &s : kSteps)
        if (rate < s.below) return s.rate;
    return EK_CM_AENC_SAMPLE_RATE_96000;
}

// Copies the audio format into av_info after a tag was demuxed. Other codecs are described by the
// tag header alone, but AAC takes its rate and channels from the ADTS header of the frame just
// written. Returns -1 only when that header cannot be parsed.
int update_audio_format(flv_unpacker_t *u) {
    const flv_audio_tag_header_t *a = flv_demuxer_get_audio_tag_header(u->demuxer);
    if (!a) return 0;
    u->audio = a;
    ek_cm_av_data_info_s *f = u->av_info;
    switch (a->codecid) {
        case FLV_AUDIO_PCM:
        case FLV_AUDIO_LPCM:
            f->eAudioType = EK_CM_AENC_TYPE_PCM;
            break;
        case FLV_AUDIO_G711A:
            f->eAudioType = EK_CM_AENC_TYPE_G711A;
            break;
        case FLV_AUDIO_G711U:
            f->eAudioType = EK_CM_AENC_TYPE_G711U;
            break;
        case FLV_AUDIO_AAC:
            f->eAudioType = EK_CM_AENC_TYPE_AAC;
            f->u32SampleNumPerFrame = 1024;
            break;
        default:
            Log_w("don't support audio type");
            f->eAudioType = EK_CM_AENC_TYPE_BUTT;
            return 0;
    }
    f->eAudioBitWidth = a->bits ? EK_CM_AENC_BIT_WIDTH_16 : EK_CM_AENC_BIT_WIDTH_8;
    f->u32AudioCodecOption = 0;
    if (a->codecid != FLV_AUDIO_AAC) {
        f->eAudioMode = a->channels ? EK_CM_AENC_MODE_STEREO : EK_CM_AENC_MODE_MONO;
        static constexpr ek_cm_aenc_sample_rate_e kRates[] = {
            EK_CM_AENC_SAMPLE_RATE_8000, EK_CM_AENC_SAMPLE_RATE_11025, EK_CM_AENC_SAMPLE_RATE_22050,
            EK_CM_AENC_SAMPLE_RATE_44100};
        // The tag's two-bit index selects the rate, for example 2 gives 22050. It is used only
        // while no rate is set, so a rate from the script metadata is kept.
        if (f->eAudioSampleRate == 0) f->eAudioSampleRate = kRates[a->rate & 0x03];
        return 0;
    }
    if (u->info->size == 0) return 0;  // the configuration tag: no frame to read the format from
    mpeg4_aac_t aac;
    // Relies on handle_audio having left the ADTS header at the very start of the output.
    if (mpeg4_aac_adts_load(u->out, u->info->size, &aac) < 0) {
        Log_e("parse aac failed!");
        return -1;
    }
    f->eAudioSampleRate = static_cast<ek_cm_aenc_sample_rate_e>(aac.sampling_frequency);
    if (aac.channels == 1 || aac.channels == 2) {
        f->eAudioMode = aac.channels == 2 ? EK_CM_AENC_MODE_STEREO : EK_CM_AENC_MODE_MONO;
    } else {
        Log_w("don't support aac audio channel %d", aac.channels);
        f->eAudioMode = EK_CM_AENC_MODE_MONO;
    }
    return 0;
}

// Sets only the codec type. The picture size comes from the AVC configuration or the script
// metadata.
void update_video_format(flv_unpacker_t *u) {
    const flv_video_tag_header_t *v = flv_demuxer_get_video_tag_header(u->demuxer);
    if (!v) return;
    u->video = v;
    if (v->codecid == FLV_VIDEO_H264) {
        u->av_info->eVideoType = EK_CM_VENC_TYPE_H264;
    } else if (v->codecid == FLV_VIDEO_H265) {
        u->av_info->eVideoType = EK_CM_VENC_TYPE_H265;
    } else {
        Log_w("unsupported video type %d", v->codecid);
        u->av_info->eVideoType = EK_CM_VENC_TYPE_BUTT;
    }
}

void update_script_format(flv_unpacker_t *u) {
    // Values of 0 or below are skipped, so metadata without a field does not erase what is already
    // known.
    if (u->metadata.audiosamplerate > 0)
        u->av_info->eAudioSampleRate = snap_rate(u->metadata.audiosamplerate);
    if (u->metadata.width > 0) u->av_info->u32VideoWidth = static_cast<uint32_t>(u->metadata.width);
    if (u->metadata.height > 0) u->av_info->u32VideoHeight = static_cast<uint32_t>(u->metadata.height);
}

// A position where a tag (or a file header) may start, for finding the stream again.
// 1: yes, or not yet decidable; 0: no. A complete tag must end in its own previous-tag size.
int may_start_tag(const uint8_t *p, int len, uint32_t capacity) {
    static constexpr uint8_t kSignature[4] = {'F', 'L', 'V', 1};
    // Compares only the bytes at hand, so a lone "FL" at the end of the data still counts as a
    // possible header.
    if (p[0] == 'F') return std::memcmp(p, kSignature, static_cast<size_t>(len < 4 ? len : 4)) == 0;
    if (p[0] != FLV_TYPE_AUDIO && p[0] != FLV_TYPE_VIDEO && p[0] != FLV_TYPE_SCRIPT) return 0;
    if (len < FLV_TAG_HEADER_SIZE) {
        for (int i = 8; i < len; ++i)
            if (p[i] != 0) return 0;  // stream id
        return 1;
    }
    flv_tag_header_t tag;
    flv_tag_header_read(&tag, p, static_cast<size_t>(len));
    // The whole tag must stay below the capacity: with 2048, a body of 2032 bytes passes (2047 in
    // all) and 2033 is refused.
    if (!flv_tag_header_valid(&tag) || tag.size == 0 || tag.size + kTagFraming >= capacity) return 0;
    if (static_cast<uint32_t>(len) < tag.size + kTagFraming) return 1;
    uint32_t trailer;
    flv_tag_size_read(p + FLV_TAG_HEADER_SIZE + tag.size, FLV_PREVIOUS_TAG_SIZE, &trailer);
    // The trailer counts the tag header but not itself: a body of 100 bytes must be followed by
    // 111.
    return trailer == tag.size + FLV_TAG_HEADER_SIZE;
}

// Bytes of the first tag, 0 for more data, -1 when it is no tag (or can never fit: the
// buffer holds at most size - 1 bytes, as an append that reaches size is refused).
int check_front(avt_demux_handle_s *h) {
    const uint8_t *p = h->src_buf + h->offset;
    const int n = ek_avt_flv_demuxer_tag_check(p, h->w_size);
    if (n <= 0) return n;
    if (static_cast<uint32_t>(n) >= h->size) return -1;
    // A candidate may have been accepted while incomplete. The flag stays set until a whole tag is
    // taken, so the candidate is checked again here once its trailer has arrived.
    if (h->resync) {
        const int skip = starts_file_header(p, h->w_size) ? kFileHeader : 0;
        if (!may_start_tag(p + skip, h->w_size - skip, h->size)) return -1;
    }
    return n;
}

// Drops bytes up to the next position that may start a tag. False when none is left.
bool resynchronise(avt_demux_handle_s *h) {
    const uint8_t *p = h->src_buf + h->offset;
    // Starts at 1 because the front position was just rejected, so each call drops at least one
    // byte and the caller's loop ends.
    int k = 1;
    while (k < h->w_size && !may_start_tag(p + k, h->w_size - k, h->size)) ++k;
    Log_w("talk-back stream out of step, %d bytes skipped", k);
    h->offset += static_cast<uint32_t>(k);
    h->w_size -= k;
    h->resync = 1;
    if (h->w_size == 0) h->offset = 0;
    return h->w_size > 0;
}

}  // namespace

extern "C" {

// size becomes the output capacity, so each dst later passed to ek_avt_flv_demuxer_raw_data must
// hold that many bytes. Release the handle with ek_avt_flv_demuxer_uninit.
void *ek_avt_flv_demuxer_init(int size) {
    flv_unpacker_t *u = static_cast<flv_unpacker_t *>(HAL_Malloc(sizeof(flv_unpacker_t)));
    if (!u) return nullptr;
    std::memset(u, 0, sizeof *u);
    u->capacity = size;
    u->demuxer = flv_demuxer_create(on_frame, u);
    if (!u->demuxer) {
        HAL_Free(u);
        return nullptr;
    }
    return u;
}

void ek_avt_flv_demuxer_uninit(void *handle) {
    if (!handle) return;
    flv_unpacker_t *u = static_cast<flv_unpacker_t *>(handle);
    flv_demuxer_destroy(u->demuxer);
    HAL_Free(u);
}

// Returns the full length of the first tag, framing and a leading file header included, 0 when
// more bytes are needed, or -1 when it is no tag. The length may exceed len. A file header before
// a body of 100 bytes gives 13 + 15 + 100 = 128.
int ek_avt_flv_demuxer_tag_check(const uint8_t *src, int len) {
    if (!src || len < 15) return 0;
    int header = 0;
    if (starts_file_header(src, len)) {
        Log_d("recv flv header %d!", len);
        header = kFileHeader;
        if (len < header + FLV_TAG_HEADER_SIZE) return 0;  // the first tag header is still coming
    }
    flv_tag_header_t tag;
    if (flv_tag_header_read(&tag, src + header, static_cast<size_t>(len - header)) < 0 ||
        !flv_tag_header_valid(&tag)) {
        Log_e("read flv header fail");
        return -1;
    }
    return header + kTagFraming + static_cast<int>(tag.size);
}

// Unpacks one tag, with an optional file header before it. Returns 0 when the tag was consumed, -1
// on failure, or the positive number of bytes still missing.
int ek_avt_flv_demuxer_raw_data(void *handle, const uint8_t *src, int src_len, uint8_t *dst,
                                avt_stream_head_s *info, ek_cm_av_data_info_s *av_info) {
    if (!handle || !src || !dst || !info || !av_info) return -1;
    std::memset(info, 0, sizeof *info);
    if (src_len < 15) {
        Log_e("invalid flv tag length %d", src_len);
        return -1;
    }
    flv_unpacker_t *u = static_cast<flv_unpacker_t *>(handle);
    const uint8_t *p = src;
    int left = src_len;
    if (flv_header_read(&u->header, p, static_cast<size_t>(left)) == FLV_HEADER_SIZE) {
        p += kFileHeader;
        left -= kFileHeader;
    }
    u->out = dst;
    u->written = 0;
    u->info = info;
    u->av_info = av_info;
    flv_demuxer_config(u->demuxer, dst, static_cast<size_t>(u->capacity));
    flv_tag_header_t tag;
    if (left < FLV_TAG_HEADER_SIZE || flv_tag_header_read(&tag, p, static_cast<size_t>(left)) < 0 ||
        !flv_tag_header_valid(&tag)) {
        Log_e("read flv %u tag header length error %d, len %d, expect size %d", u->tags, -1, left,
              FLV_TAG_HEADER_SIZE);
        Log_e("start buf:%x %x %x %x", src[0], src[1], src[2], src[3]);
        return -1;
    }
    // The trailing size field is not required here: a body of 100 with 60 bytes left lacks 11 +
    // 100 - 60 = 51.
    const int missing = FLV_TAG_HEADER_SIZE + static_cast<int>(tag.size) - left;
    if (missing > 0) {
        Log_w("remind size %d", missing);
        return missing;
    }
    const int r = flv_demuxer_input(u->demuxer, tag.type, p + FLV_TAG_HEADER_SIZE, tag.size, tag.timestamp);
    ++u->tags;
    if (r != 0) {
        Log_e("flv tag demux failed %d", r);
        // The callback may have filled info before the failure, so it is cleared to keep it from
        // passing for a frame.
        std::memset(info, 0, sizeof *info);
        return -1;
    }
    info->seq = u->tags;
    // The format updates run after the input because they read the tag headers, info and metadata
    // it produced.
    if (tag.type == FLV_TYPE_AUDIO) return update_audio_format(u);
    if (tag.type == FLV_TYPE_VIDEO) update_video_format(u);
    if (tag.type == FLV_TYPE_SCRIPT) update_script_format(u);
    return 0;
}

void *nubra_ek_avt_demux_buf_init(uint32_t max_size) {
    if (max_size == 0) {
        Log_w("max_frame_size is 0!");
        max_size = kDefaultSize;
    }
    avt_demux_handle_s *h = static_cast<avt_demux_handle_s *>(HAL_Malloc(sizeof(avt_demux_handle_s)));
    if (!h) {
        Log_e("malloc av buffer size %d failed!", static_cast<int>(sizeof(avt_demux_handle_s)));
        return nullptr;
    }
    // Zeroed so that the cleanup after a failed init finds NULL in the members not yet set.
    std::memset(h, 0, sizeof *h);
    h->size = max_size;
    h->buf = static_cast<uint8_t *>(HAL_Malloc(max_size));
    // Skipped when the first allocation failed, so the one test below covers both buffers.
    h->src_buf = h->buf ? static_cast<uint8_t *>(HAL_Malloc(max_size)) : nullptr;
    if (!h->src_buf) {
        Log_e("malloc %dByte buffer failed", static_cast<int>(max_size));
        nubra_ek_avt_demux_buf_deinit(h);
        return nullptr;
    }
    h->handle = ek_avt_flv_demuxer_init(static_cast<int>(max_size));
    if (!h->handle) {
        Log_e("ek_avt_flv_demuxer_init failed!");
        nubra_ek_avt_demux_buf_deinit(h);
        return nullptr;
    }
    Log_i("init buffer address %p size %dByte", static_cast<void *>(h->buf), static_cast<int>(max_size));
    return h;
}

// Also ends the life of the frame pointer handed out through dst, which leads into buf.
void nubra_ek_avt_demux_buf_deinit(void *handle) {
    if (!handle) return;
    avt_demux_handle_s *h = static_cast<avt_demux_handle_s *>(handle);
    ek_avt_flv_demuxer_uninit(h->handle);
    HAL_Free(h->buf);
    HAL_Free(h->src_buf);
    HAL_Free(h);
}

// Handles at most one tag per call. With is_write 0, src is ignored and only bytes already held
// are examined. *dst is set once a tag is taken and points into the handle's own buffer, which the
// next tag overwrites.
int nubra_ek_avt_demux_to_raw(void *handle, const uint8_t *src, int src_len, uint8_t **dst,
                              avt_stream_head_s *info, ek_cm_av_data_info_s *av_info, int is_write) {
    avt_demux_handle_s *h = static_cast<avt_demux_handle_s *>(handle);
    if (!h || !dst || !info || !av_info) return -1;
    if (is_write) {
        if (!src || src_len <= 0) {
            Log_e("input parameter is NULL");
            return -1;
        }
        // The sum is 64-bit so it cannot overflow. Reaching the size is refused too: with 2048 and
        // 2000 bytes held, a chunk of 47 fits but 48 does not. A refusal discards the held bytes
        // along with the chunk.
        if (static_cast<int64_t>(src_len) + h->w_size >= h->size) {
            Log_w("demux data length %d than max length %d, w_size:%d", src_len, static_cast<int>(h->size),
                  h->w_size);
            h->w_size = 0;
            h->offset = 0;
            h->resync = 1;  // the next chunk starts inside a tag
            return -1;
        }
        // Held bytes move to the front only when the chunk would run past the end: offset 1500,
        // 100 held and 500 new make 2100, over 2048. The ranges may overlap, hence memmove.
        if (h->offset + static_cast<uint32_t>(h->w_size + src_len) > h->size) {
            std::memmove(h->src_buf, h->src_buf + h->offset, static_cast<size_t>(h->w_size));
            h->offset = 0;
        }
        std::memcpy(h->src_buf + h->offset + h->w_size, src, static_cast<size_t>(src_len));
        h->w_size += src_len;
    }
    int n;
    while ((n = check_front(h)) < 0) {
        if (!resynchronise(h)) return -1;
    }
    // n above w_size means the header is known but the tag is still incomplete. Its bytes stay for
    // the next write.
    if (n == 0 || n > h->w_size) return EK_AVT_DEMUX_NEED_MORE;
    int r = ek_avt_flv_demuxer_raw_data(h->handle, h->src_buf + h->offset, n, h->buf, info, av_info);
    // The tag is dropped even when unpacking failed, so the next call goes on behind it.
    h->offset += static_cast<uint32_t>(n);
    h->w_size -= n;
    if (h->w_size == 0) h->offset = 0;
    h->resync = 0;
    *dst = h->buf;
    if (r == 0) r = info->size ? EK_AVT_DEMUX_FRAME : EK_AVT_DEMUX_NO_FRAME;
    if (r > 0 && h->w_size > 0) {
        // An invalid front also sets the bit, since another call without new data can
        // resynchronise. An incomplete tag does not: 300 bytes held of a 400-byte tag must wait
        // for a write.
        const int next = ek_avt_flv_demuxer_tag_check(h->src_buf + h->offset, h->w_size);
        if (next < 0 || (next > 0 && next <= h->w_size)) r |= EK_AVT_DEMUX_MORE_TAGS;
    }
    return r;
}

}  // extern "C"
