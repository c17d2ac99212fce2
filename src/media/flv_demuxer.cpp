/*
 * Splits the data of FLV tags into codec payloads and metadata and hands each piece to one
 * callback, whose return value goes back to the caller. Audio and video tags first have their
 * codec header read; sequence headers leave a decoder configuration in the demuxer, which the AAC,
 * H.264 and H.265 frames after them depend on. H.264 and H.265 pictures are rewritten to Annex B
 * in the shared buffer, while other audio and video payloads are passed as pointers into the
 * caller's input. An onMetaData script tag becomes a flv_metadata_t.
 */
#include "flv_demuxer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "amf0.h"
#include "av1_codec_config.h"
#include "mpeg4_aac.h"
#include "mpeg4_hevc.h"
#include "opus_head.h"
#include "tag_buffer.h"

// Memory comes from calloc and goes back with free, so no constructor or destructor runs: each
// member has to be usable with all its bytes zero.
struct flv_demuxer_t {
    flv_demuxer_handler handler;
    void *param;
    mpeg4_aac_t aac;
    opus_head_t opus;
    // The codecs share this storage, so a member is meaningful only while video_config names its
    // codec.
    union {
        mpeg4_avc_t avc;
        mpeg4_hevc_t hevc;
        av1_codec_config_t av1;
    } v;
    int video_config;  // codec id whose configuration v holds, 0 for none
    bool aac_config;
    bool audio_seen, video_seen;
    flv_audio_tag_header_t audio;
    flv_video_tag_header_t video;
    media::TagBuffer buf;
};

namespace {

constexpr int kMetadataDepth = 16;

// What Annex-B conversion may take at most: 4-byte start codes for NAL units of at least
// one byte behind a length of at least one byte, plus the stored parameter sets.
size_t annexb_bound(size_t bytes) {
    // The worst input is a row of 1-byte lengths with 1-byte NAL units, 2 bytes in and 4 + 1 out.
    // 10 bytes hold 5 such units and grow to 25, within the 30 computed before the parameter sets
    // are added. The extra 5 also covers the odd byte lost in the division.
    return bytes / 2 * 5 + 5 + MPEG4_PS_DATA_SIZE + 4 * (MPEG4_AVC_MAX_SPS + MPEG4_AVC_MAX_PPS);
}

// NaN fails both comparisons and gives 0, as do values outside int, whose direct conversion would
// be undefined. Fractions are cut: 29.97 gives 29.
int to_int(double v) {
    return v >= INT_MIN && v <= INT_MAX ? static_cast<int>(v) : 0;
}

// Converts one picture into the shared buffer and delivers it. flv->video must already hold this
// tag's header, because the composition offset and the key flag are taken from there.
template <class Convert>
int nal_units(flv_demuxer_t *flv, int codec, const uint8_t *data, size_t bytes, uint32_t timestamp,
              Convert convert) {
    // A caller's buffer is asked for at its full capacity, which convert then gets as its limit;
    // an own buffer is sized for the worst case up front.
    uint8_t *out = flv->buf.reserve(flv->buf.external ? flv->buf.capacity : annexb_bound(bytes));
    if (!out) return -ENOMEM;
    const int n = convert(data, bytes, out, flv->buf.capacity);
    if (n < 0) return n;
    // Unsigned addition wraps, so negative offsets work: timestamp 100 with cts -40 gives pts 60.
    const uint32_t pts = timestamp + static_cast<uint32_t>(flv->video.cts);
    return flv->handler(flv->param, codec, out, static_cast<size_t>(n), pts, timestamp,
                        flv->video.keyframe == FLV_VIDEO_KEY_FRAME);
}

int video(flv_demuxer_t *flv, const uint8_t *data, size_t bytes, uint32_t timestamp) {
    flv_video_tag_header_t h;
    const int n = flv_video_tag_header_read(&h, data, bytes);
    if (n < 0) return -EINVAL;
    // Returning before the header is stored keeps the last picture tag's header visible through
    // the getter.
    if (h.keyframe == 5) return 0;  // video info / command frame: no picture
    flv->video = h;
    flv->video_seen = true;
    const uint8_t *p = data + n;
    const size_t len = bytes - static_cast<size_t>(n);
    // Other codecs have no packet type or composition offset in their header, so pts equals dts
    // and the payload goes out untouched.
    if (h.codecid != FLV_VIDEO_H264 && h.codecid != FLV_VIDEO_H265 && h.codecid != FLV_VIDEO_AV1)
        return flv->handler(flv->param, h.codecid, p, len, timestamp, timestamp,
                            h.keyframe == FLV_VIDEO_KEY_FRAME);
    if (h.avpacket == FLV_END_OF_SEQUENCE) return 0;
    if (h.avpacket == FLV_SEQUENCE_HEADER) {
        int r, codec;
        if (h.codecid == FLV_VIDEO_H264) {
            r = mpeg4_avc_decoder_configuration_record_load(p, len, &flv->v.avc);
            codec = FLV_VIDEO_AVCC;
        } else if (h.codecid == FLV_VIDEO_H265) {
            r = mpeg4_hevc_decoder_configuration_record_load(p, len, &flv->v.hevc);
            codec = FLV_VIDEO_HVCC;
        } else {
            r = av1_codec_configuration_record_load(p, len, &flv->v.av1);
            codec = FLV_VIDEO_AV1C;
        }
        // The failed load was given the same storage as the earlier configuration, so that one is
        // no longer relied on: H.264 and H.265 pictures are refused until a good record arrives.
        if (r < 0) {
            flv->video_config = 0;
            return -EINVAL;
        }
        flv->video_config = h.codecid;
        return flv->handler(flv->param, codec, p, len, timestamp, timestamp, 0);
    }
    if (h.avpacket != FLV_AVPACKET) return -EINVAL;
    // AV1 payloads are not rewritten, so unlike H.264 and H.265 they pass without a stored
    // configuration.
    if (h.codecid == FLV_VIDEO_AV1)
        return flv->handler(flv->param, FLV_VIDEO_AV1, p, len, timestamp + static_cast<uint32_t>(h.cts),
                            timestamp, h.keyframe == FLV_VIDEO_KEY_FRAME);
    if (flv->video_config != h.codecid) return -EINVAL;  // pictures before their configuration
    if (h.codecid == FLV_VIDEO_H264) {
        return nal_units(flv, FLV_VIDEO_H264, p, len, timestamp,
                         [flv](const uint8_t *d, size_t b, uint8_t *o, size_t c) {
                             return h264_mp4toannexb(&flv->v.avc, d, b, o, c);
                         });
    }
    return nal_units(flv, FLV_VIDEO_H265, p, len, timestamp,
                     [flv](const uint8_t *d, size_t b, uint8_t *o, size_t c) {
                         return h265_mp4toannexb(&flv->v.hevc, d, b, o, c);
                     });
}

int audio(flv_demuxer_t *flv, const uint8_t *data, size_t bytes, uint32_t timestamp) {
    flv_audio_tag_header_t h;
    const int n = flv_audio_tag_header_read(&h, data, bytes);
    if (n < 0) return -EINVAL;
    flv->audio = h;
    flv->audio_seen = true;
    const uint8_t *p = data + n;
    const size_t len = bytes - static_cast<size_t>(n);
    if (h.codecid == FLV_AUDIO_AAC) {
        if (h.avpacket == FLV_SEQUENCE_HEADER) {
            // A failed load also cancels an earlier good configuration, and raw frames are refused
            // until the next valid one.
            flv->aac_config = mpeg4_aac_audio_specific_config_load(p, len, &flv->aac) >= 0;
            if (!flv->aac_config) return -EINVAL;
            return flv->handler(flv->param, FLV_AUDIO_ASC, p, len, timestamp, timestamp, 0);
        }
        if (h.avpacket != FLV_AVPACKET) return -EINVAL;
        // Payload of at least one byte that fits the 13-bit ADTS frame length, not ADTS already.
        if (len < 1 || len > MPEG4_AAC_ADTS_MAX_FRAME - 7 || !flv->aac_config) return -1;
        if (len >= 2 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0) return -1;
        uint8_t *out = flv->buf.reserve(7);
        if (!out) return -ENOMEM;
        if (mpeg4_aac_adts_save(&flv->aac, len, out, 7) != 7) return -1;
        return flv->handler(flv->param, FLV_AUDIO_AAC, p, len, timestamp, timestamp, 7);
    }
    if (h.codecid == FLV_AUDIO_OPUS) {
        if (h.avpacket == FLV_SEQUENCE_HEADER) {
            if (opus_head_load(p, len, &flv->opus) < 0) return -EINVAL;
            return flv->handler(flv->param, FLV_AUDIO_OPUS_HEAD, p, len, timestamp, timestamp, 0);
        }
        if (h.avpacket != FLV_AVPACKET) return -EINVAL;
    }
    return flv->handler(flv->param, h.codecid, p, len, timestamp, timestamp, 0);
}

// Stores one numeric property in the field of the same name; names not in the table are ignored.
void metadata_number(flv_metadata_t *m, const char *name, size_t len, double v) {
    struct Key {
        const char *name;
        int flv_metadata_t::*i;
        double flv_metadata_t::*d;
    };
    // Each row sets one of the two member pointers, chosen by the field's type: int fields go
    // through to_int, double fields take the value as it is.
    static constexpr Key kKeys[] = {
        {"audiocodecid", &flv_metadata_t::audiocodecid, nullptr},
        {"audiodatarate", nullptr, &flv_metadata_t::audiodatarate},
        {"audiosamplerate", &flv_metadata_t::audiosamplerate, nullptr},
        {"audiosamplesize", &flv_metadata_t::audiosamplesize, nullptr},
        {"videocodecid", &flv_metadata_t::videocodecid, nullptr},
        {"videodatarate", nullptr, &flv_metadata_t::videodatarate},
        {"framerate", nullptr, &flv_metadata_t::framerate},
        {"width", &flv_metadata_t::width, nullptr},
        {"height", &flv_metadata_t::height, nullptr},
    };
    for (const Key &k : kKeys) {
        // The name comes with a length, so lengths are compared first; this also keeps a longer
        // name from matching on its beginning.
        if (std::strlen(k.name) != len || std::memcmp(k.name, name, len) != 0) continue;
        if (k.i) m->*k.i = to_int(v);
        if (k.d) m->*k.d = v;
        return;
    }
}

bool is(const char *s, size_t len, const char *literal) {
    return len == std::strlen(literal) && std::memcmp(s, literal, len) == 0;
}

}  // namespace

extern "C" {

flv_demuxer_t *flv_demuxer_create(flv_demuxer_handler handler, void *param) {
    if (!handler) return nullptr;
    flv_demuxer_t *flv = static_cast<flv_demuxer_t *>(std::calloc(1, sizeof(flv_demuxer_t)));
    if (!flv) return nullptr;
    flv->handler = handler;
    flv->param = param;
    return flv;
}

void flv_demuxer_destroy(flv_demuxer_t *flv) {
    if (!flv) return;
    flv->buf.release();
    std::free(flv);
}

void flv_demuxer_config(flv_demuxer_t *flv, void *ptr, size_t capacity) {
    if (!flv) return;
    flv->buf.use(ptr, 0, capacity);
}

// Takes the data of one tag, without the tag header or the size that follows it. A null pointer
// with zero bytes gets past this check but is rejected by the readers behind it.
int flv_demuxer_input(flv_demuxer_t *flv, int type, const void *data, size_t bytes, uint32_t timestamp) {
    if (!flv || (!data && bytes)) return -EINVAL;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    switch (type) {
        case FLV_TYPE_AUDIO:
            return audio(flv, p, bytes, timestamp);
        case FLV_TYPE_VIDEO:
            return video(flv, p, bytes, timestamp);
        case FLV_TYPE_SCRIPT:
            return flv_demuxer_script(flv, p, bytes);
        default:
            return -EINVAL;
    }
}

int flv_demuxer_script(flv_demuxer_t *flv, const void *data, size_t bytes) {
    if (!flv || !data) return -EINVAL;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint8_t *end = p + bytes;
    const char *name;
    size_t len;
    p = amf0_read_string(p, end, &name, &len);
    // RTMP publishers put "@setDataFrame" in front of the event name, so the real name is then the
    // second string.
    if (p && is(name, len, "@setDataFrame")) p = amf0_read_string(p, end, &name, &len);
    if (!p || !is(name, len, "onMetaData")) return 0;
    // An ECMA array starts with a marker and a 32-bit count, 5 bytes together. The count is not
    // used: the loop below stops at the object end mark or at the end of the data.
    if (p < end && *p == AMF0_ECMA_ARRAY && end - p >= 5) {
        p += 5;
    } else if (p < end && *p == AMF0_OBJECT) {
        p += 1;
    } else {
        return 0;
    }
    flv_metadata_t m{};
    while (p && p < end && !amf0_is_object_end(p, end)) {
        p = amf0_read_property_name(p, end, &name, &len);
        if (!p || p >= end) break;
        double number;
        int boolean;
        // The readers are tried in turn, number, boolean, then skipping whatever else it is. If
        // skipping gives null the loop ends, and the fields gathered so far are still delivered.
        if (const uint8_t *q = amf0_read_number(p, end, &number)) {
            metadata_number(&m, name, len, number);
            p = q;
        } else if (const uint8_t *b = amf0_read_boolean(p, end, &boolean)) {
            if (is(name, len, "stereo")) m.stereo = boolean;
            p = b;
        } else {
            p = amf0_skip_value(p, end, kMetadataDepth);
        }
    }
    // m lives on this stack frame, so the callback has to copy what it wants to keep.
    return flv->handler(flv->param, FLV_SCRIPT_METADATA, &m, sizeof m, 0, 0, 0);
}

// Delivers the leading AMF0 string of the data under the same id that flv_demuxer_script uses for
// a flv_metadata_t, so the receiver must know which of the two functions was called.
int flv_demuxer_usrdata(flv_demuxer_t *flv, const void *data, size_t bytes) {
    if (!flv || !data) return -EINVAL;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const char *s;
    size_t len;
    if (!amf0_read_string(p, p + bytes, &s, &len)) return -EINVAL;
    return flv->handler(flv->param, FLV_SCRIPT_METADATA, s, len, 0, 0, 0);
}

// Null before the first audio tag. The pointer leads into the demuxer, where the next audio tag
// overwrites the header.
const flv_audio_tag_header_t *flv_demuxer_get_audio_tag_header(const flv_demuxer_t *flv) {
    return flv && flv->audio_seen ? &flv->audio : nullptr;
}

const flv_video_tag_header_t *flv_demuxer_get_video_tag_header(const flv_demuxer_t *flv) {
    return flv && flv->video_seen ? &flv->video : nullptr;
}

// Null unless the shared storage holds H.264; a later video sequence header changes what the
// pointer shows.
const mpeg4_avc_t *flv_demuxer_get_mpeg4_avc(const flv_demuxer_t *flv) {
    return flv && flv->video_config == FLV_VIDEO_H264 ? &flv->v.avc : nullptr;
}

}  // extern "C"
