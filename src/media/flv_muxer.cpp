/*
 * Builds the data of FLV tags from elementary stream frames and passes it to a callback with the
 * tag type and dts; the tag header itself is not included. Video input is split into NAL units,
 * parameter sets are kept in the muxer, and a sequence header goes out before the pictures that
 * need it; AAC and Opus do the same with their own configuration. Tags are built in one shared
 * buffer, so the callback must be done with the bytes when it returns. A nonzero callback result
 * is returned to the caller, and a sequence header refused that way stays due for the next frame.
 */
#include "flv_muxer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "amf0.h"
#include "annexb_list.h"
#include "mp3_header.h"
#include "byte_order.h"
#include "flv_tag_bytes.h"
#include "mpeg4_aac.h"
#include "mpeg4_avc.h"
#include "mpeg4_hevc.h"
#include "opus_head.h"
#include "tag_buffer.h"

// Created by calloc and released by free, so each member must be valid when zeroed.
struct flv_muxer_t {
    flv_muxer_handler handler;
    void *param;
    // Set once the callback has accepted the header; zero makes the next frame send it again.
    uint8_t audio_sequence_header;
    uint8_t video_sequence_header;
    mpeg4_aac_t a;
    opus_head_t opus;
    uint8_t opus_head[8 + 11 + 255];  // the identification header as it came, for repeats
    size_t opus_head_size;
    union {
        mpeg4_avc_t avc;
        mpeg4_hevc_t hevc;
    } v;
    int vcodec;  // FLV codec id whose state v holds, 0 before the first picture
    // What the current access unit holds: 1 a key picture, 2 another picture, 0 no slice at all.
    int vcl;
    int update;
    bool repeat;  // a video sequence header is owed: new parameter sets, or the last one was lost
    media::TagBuffer buf;
    nalu_info_t nalu_addr[NALU_LIST_SIZE];
};

namespace {

constexpr char kEncoder[] = "libflv";

// The video state belongs to one codec: a stream that switches starts the other one afresh.
void use_codec(flv_muxer_t *flv, int codecid) {
    if (flv->vcodec == codecid) return;
    std::memset(&flv->v, 0, sizeof flv->v);
    flv->vcodec = codecid;
    flv->video_sequence_header = 0;
    flv->repeat = false;
}

size_t nalu_bytes(const nalu_info_t *list) {
    size_t n = 0;
    // The list ends at its first empty entry or at its full size, whichever comes first. Each unit
    // counts 4 bytes for its length prefix.
    for (int i = 0; i < NALU_LIST_SIZE && list[i].bytes > 0 && list[i].data; ++i) n += 4 + list[i].bytes;
    return n;
}

// Each NAL of the list as a 4-byte big-endian length and its bytes.
void flv_h264h265_copy(uint8_t *p, const nalu_info_t *list) {
    for (int i = 0; i < NALU_LIST_SIZE && list[i].bytes > 0 && list[i].data; ++i) {
        media::put_be32(p, static_cast<uint32_t>(list[i].bytes));
        std::memcpy(p + 4, list[i].data, list[i].bytes);
        p += 4 + list[i].bytes;
    }
}

void video_header(uint8_t *p, uint8_t codecid, uint8_t keyframe, uint8_t avpacket, int32_t cts) {
    media::put_flv_video_header(p, codecid, keyframe, avpacket, cts);
}

// Where the frame's tag would go if no sequence header comes before it: the caller's area,
// when it has room for the frame's NAL units length-prefixed, there and copied in the same
// pass that finds them. Null when they are to be copied after the walk.
uint8_t *copy_area(flv_muxer_t *flv, const av_part_t *parts, size_t count) {
    if (!flv->buf.external) return nullptr;  // an own buffer is not grown before the walk
    // 5 bytes for the video tag header, and one spare byte per list entry, because a 3-byte start
    // code turns into a 4-byte length: a 100-byte unit takes 103 bytes in and 104 out.
    size_t bytes = 5 + NALU_LIST_SIZE;
    for (size_t i = 0; i < count; ++i) bytes += parts[i].bytes;
    return flv->buf.reserve(bytes);
}

// `copied`: the tag's data from copy_area, the NAL units already in place behind its header
// up to copied_end.
template <class RecordSize, class RecordSave>
int mux_video(flv_muxer_t *flv, uint8_t codecid, uint32_t pts, uint32_t dts, RecordSize record_size,
              RecordSave record_save, uint8_t *copied, const uint8_t *copied_end) {
    // A negative record size means that no record can be built from the stored sets yet; repeat
    // then stays set and the next access unit tries again.
    if (flv->repeat) {
        const int size = record_size();
        if (size >= 0) {
            // The header is built in the same buffer and overwrites the units already copied
            // there, so the picture has to be copied again from the list.
            copied = nullptr;  // the sequence header takes that place
            uint8_t *p = flv->buf.reserve(5 + static_cast<size_t>(size));
            if (!p) return -ENOMEM;
            video_header(p, codecid, FLV_VIDEO_KEY_FRAME, FLV_SEQUENCE_HEADER, 0);
            if (record_save(p + 5, static_cast<size_t>(size)) != size) return -1;
            const int r = flv->handler(flv->param, FLV_TYPE_VIDEO, p, 5 + static_cast<size_t>(size), dts);
            // Leaves repeat set, so the header is tried again with the next access unit; this
            // picture is not sent.
            if (r != 0) return r;
            flv->video_sequence_header = 1;
            flv->repeat = false;
        }
    }
    // Nothing more to send for an access unit of parameter sets alone, nor for a picture whose
    // decoder configuration has not been delivered.
    if (!flv->vcl || !flv->video_sequence_header) return 0;
    const size_t need = copied ? static_cast<size_t>(copied_end - copied) : 5 + nalu_bytes(flv->nalu_addr);
    uint8_t *p = flv->buf.reserve(need);
    if (!p) return -ENOMEM;
    // The unsigned difference cast to a signed type gives negative offsets too: pts 0 with dts 40
    // becomes -40.
    video_header(p, codecid, flv->vcl == 1 ? FLV_VIDEO_KEY_FRAME : FLV_VIDEO_INTER_FRAME, FLV_AVPACKET,
                 static_cast<int32_t>(pts - dts));
    // When the units already lie behind the header only its 5 bytes had to be written. With copied
    // null, or the buffer at another place, the units are copied from the list.
    if (p != copied) flv_h264h265_copy(p + 5, flv->nalu_addr);
    return flv->handler(flv->param, FLV_TYPE_VIDEO, p, need, dts);
}

// The NAL units of every pack of one access unit in the one list, the parameter-set store
// updated on the way: the picture is a key picture when any of its slices is an IDR (IRAP)
// slice. 0, or -1 when the list could not hold them all (as for one pack).
template <class Convert>
int list_parts(flv_muxer_t *flv, const av_part_t *parts, size_t count, uint8_t *copy, uint8_t **copy_end,
               Convert convert) {
    // Leaves the first 5 bytes free for the video tag header that mux_video fills in later.
    uint8_t *to = copy ? copy + 5 : nullptr;
    flv->vcl = 0;
    flv->update = 0;
    size_t used = 0;
    int result = 0;
    // Clears the first entry so that an access unit made of empty packs reads as an empty list,
    // not as the previous picture.
    flv->nalu_addr[0].bytes = 0;
    flv->nalu_addr[0].data = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (!parts[i].data || parts[i].bytes == 0) continue;
        int vcl = 0, update = 0;
        // A failure is only noted and the loop goes on, so the parameter sets in later packs still
        // reach the store.
        if (convert(parts[i], flv->nalu_addr + used, NALU_LIST_SIZE - used, &vcl, &update,
                    to ? &to : nullptr) < 0)
            result = -1;
        if (i + 1 < count)
            while (used + 1 < NALU_LIST_SIZE && flv->nalu_addr[used].bytes > 0) ++used;
        // A key slice wins over any other whatever the order: packs giving 2, 1, 2 leave 2, then
        // 1, then still 1.
        if (vcl == 1 || (vcl == 2 && flv->vcl == 0)) flv->vcl = vcl;
        flv->update = flv->update || update;
    }
    // Added to what is already owed, and done even when the list failed, so new parameter sets are
    // announced with a later access unit if this one is dropped.
    flv->repeat = flv->repeat || flv->update;
    *copy_end = to;
    return result;
}

uint8_t *number(uint8_t *p, const uint8_t *end, const char *name, double v) {
    p = amf0_write_property_name(p, end, name, std::strlen(name));
    return amf0_write_number(p, end, v);
}

// Writes the onMetaData event and returns the end of the output. The audio and video groups appear
// only when their codec id is not zero.
uint8_t *write_metadata(uint8_t *p, const uint8_t *end, const flv_metadata_t *m) {
    const bool audio = m->audiocodecid != 0;
    const bool video = m->videocodecid != 0;
    p = amf0_write_string(p, end, "onMetaData", 10);
    // The count must match the properties written below: the encoder, five for audio and six for
    // video, 12 with both. Adding a property means changing it here as well.
    p = amf0_write_ecma_array(p, end, 1 + (audio ? 5 : 0) + (video ? 6 : 0));
    if (audio) {
        p = number(p, end, "audiocodecid", m->audiocodecid);
        p = number(p, end, "audiodatarate", m->audiodatarate);
        p = number(p, end, "audiosamplerate", m->audiosamplerate);
        p = number(p, end, "audiosamplesize", m->audiosamplesize);
        p = amf0_write_property_name(p, end, "stereo", 6);
        p = amf0_write_boolean(p, end, m->stereo);
    }
    if (video) {
        p = number(p, end, "interval", 0);
        p = number(p, end, "videocodecid", m->videocodecid);
        p = number(p, end, "videodatarate", m->videodatarate);
        p = number(p, end, "framerate", m->framerate);
        p = number(p, end, "height", m->height);
        p = number(p, end, "width", m->width);
    }
    p = amf0_write_property_name(p, end, "encoder", 7);
    // The array's size includes the terminating zero, which AMF0 strings do not carry.
    p = amf0_write_string(p, end, kEncoder, sizeof kEncoder - 1);
    return amf0_write_object_end(p, end);
}

flv_audio_tag_header_t opus_tag_header(const opus_head_t &head, uint8_t avpacket) {
    flv_audio_tag_header_t h{};
    h.codecid = FLV_AUDIO_OPUS;
    h.rate = 3;  // Opus always decodes at 48 kHz
    h.bits = 1;
    // The tag has a single bit for this, mono or stereo; the exact channel count travels in the
    // Opus head.
    h.channels = head.channels > 1 ? 1 : 0;
    h.avpacket = avpacket;
    return h;
}

int opus_tag(flv_muxer_t *flv, uint8_t avpacket, const void *data, size_t bytes, uint32_t dts) {
    uint8_t *p = flv->buf.reserve(bytes + 2);
    if (!p) return -ENOMEM;
    const flv_audio_tag_header_t h = opus_tag_header(flv->opus, avpacket);
    // Opus has a packet type byte, so the header takes exactly 2 bytes and the payload starts
    // right behind them.
    if (flv_audio_tag_header_write(&h, p, 2) != 2) return -1;
    std::memcpy(p + 2, data, bytes);
    return flv->handler(flv->param, FLV_TYPE_AUDIO, p, bytes + 2, dts);
}

}  // namespace

extern "C" {

flv_muxer_t *flv_muxer_create(flv_muxer_handler handler, void *param) {
    flv_muxer_t *flv = static_cast<flv_muxer_t *>(std::calloc(1, sizeof(flv_muxer_t)));
    if (!flv) return nullptr;
    flv->handler = handler;
    flv->param = param;
    return flv;
}

void flv_muxer_destroy(flv_muxer_t *flv) {
    if (!flv) return;
    flv->buf.release();
    std::free(flv);
}

// Forgets the codec state, so video needs parameter sets and Opus a head again before anything is
// sent. The callback, its parameter and the buffer are kept.
void flv_muxer_reset(flv_muxer_t *flv) {
    if (!flv) return;
    std::memset(&flv->v, 0, sizeof flv->v);
    flv->vcodec = 0;
    std::memset(&flv->a, 0, sizeof flv->a);
    std::memset(&flv->opus, 0, sizeof flv->opus);
    flv->opus_head_size = 0;
    flv->audio_sequence_header = 0;
    flv->video_sequence_header = 0;
    flv->vcl = 0;
    flv->update = 0;
    flv->repeat = false;
}

// Makes the next frames send their sequence headers again, for example for a receiver that joins
// late. Unlike flv_muxer_reset it keeps the parameter sets and the Opus head, so the headers can
// be rebuilt from them.
void flv_muxer_repeat_headers(flv_muxer_t *flv) {
    if (!flv) return;
    flv->audio_sequence_header = 0;
    flv->video_sequence_header = 0;
    flv->repeat = true;
}

void flv_muxer_config(flv_muxer_t *flv, void *ptr, size_t bytes, size_t capacity) {
    if (!flv) return;
    flv->buf.use(ptr, bytes, capacity);
}

int flv_muxer_avc_parts(flv_muxer_t *flv, const av_part_t *parts, size_t count, uint32_t pts, uint32_t dts) {
    if (!flv || (!parts && count)) return -1;
    // Has to come before the address of the union member is used, since a change of codec clears
    // the union.
    use_codec(flv, FLV_VIDEO_H264);
    mpeg4_avc_t *avc = &flv->v.avc;
    uint8_t *copied = copy_area(flv, parts, count);
    uint8_t *copied_end = nullptr;
    const int r = list_parts(
        flv, parts, count, copied, &copied_end,
        [avc](const av_part_t &p, nalu_info_t *out, size_t size, int *vcl, int *update, uint8_t **copy) {
            return media::h264_annexb_list(avc, p.data, p.bytes, out, size, vcl, update, copy);
        });
    // The picture is dropped as a whole rather than sent with units missing.
    if (r < 0) return -1;
    return mux_video(
        flv, FLV_VIDEO_H264, pts, dts, [avc] { return mpeg4_avc_decoder_configuration_record_size(avc); },
        [avc](uint8_t *p, size_t n) { return mpeg4_avc_decoder_configuration_record_save(avc, p, n); },
        copied, copied_end);
}

// Runs the same steps as flv_muxer_avc_parts with the H.265 store, lister and record functions.
int flv_muxer_hevc_parts(flv_muxer_t *flv, const av_part_t *parts, size_t count, uint32_t pts, uint32_t dts) {
    if (!flv || (!parts && count)) return -1;
    use_codec(flv, FLV_VIDEO_H265);
    mpeg4_hevc_t *hevc = &flv->v.hevc;
    uint8_t *copied = copy_area(flv, parts, count);
    uint8_t *copied_end = nullptr;
    const int r = list_parts(
        flv, parts, count, copied, &copied_end,
        [hevc](const av_part_t &p, nalu_info_t *out, size_t size, int *vcl, int *update, uint8_t **copy) {
            return media::h265_annexb_list(hevc, p.data, p.bytes, out, size, vcl, update, copy);
        });
    if (r < 0) return -1;
    return mux_video(
        flv, FLV_VIDEO_H265, pts, dts, [hevc] { return mpeg4_hevc_decoder_configuration_record_size(hevc); },
        [hevc](uint8_t *p, size_t n) { return mpeg4_hevc_decoder_configuration_record_save(hevc, p, n); },
        copied, copied_end);
}

// One buffer is treated as an access unit of a single pack; flv itself is checked in
// flv_muxer_avc_parts.
int flv_muxer_avc(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t pts, uint32_t dts) {
    if (!data) return -1;
    const av_part_t part{static_cast<const uint8_t *>(data), bytes};
    return flv_muxer_avc_parts(flv, &part, 1, pts, dts);
}

int flv_muxer_hevc(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t pts, uint32_t dts) {
    if (!data) return -1;
    const av_part_t part{static_cast<const uint8_t *>(data), bytes};
    return flv_muxer_hevc_parts(flv, &part, 1, pts, dts);
}

// Sends the ADTS frame at the start of data without its ADTS header; bytes behind that frame are
// not looked at. The configuration is derived from the ADTS header, and the sequence header goes
// out before the first frame.
int flv_muxer_aac(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t /*pts*/, uint32_t dts) {
    if (!flv || !data) return -1;
    const uint8_t *adts = static_cast<const uint8_t *>(data);
    mpeg4_aac_t aac;
    const int header = mpeg4_aac_adts_load(adts, bytes, &aac);
    if (header < 0) return -1;
    const size_t frame = static_cast<size_t>(mpeg4_aac_adts_frame_length(adts, bytes));
    if (frame > bytes) return -1;  // a cut frame
    flv->a = aac;
    if (!flv->audio_sequence_header) {
        // Two tag bytes and a 2-byte AudioSpecificConfig.
        uint8_t *p = flv->buf.reserve(4);
        if (!p) return -ENOMEM;
        p[0] = 0xAF;  // AAC, 44 kHz, 16-bit, stereo: what FLV prescribes for AAC
        p[1] = FLV_SEQUENCE_HEADER;
        if (mpeg4_aac_audio_specific_config_save(&aac, p + 2, 2) != 2) return -1;
        const int r = flv->handler(flv->param, FLV_TYPE_AUDIO, p, 4, dts);
        if (r != 0) return r;
        flv->audio_sequence_header = 1;
    }
    // The header length comes from the loader: a 207-byte frame with a 7-byte header leaves 200
    // bytes of payload and a tag of 202.
    const size_t payload = frame - static_cast<size_t>(header);
    if (payload == 0) return 0;
    uint8_t *p = flv->buf.reserve(2 + payload);
    if (!p) return -ENOMEM;
    p[0] = 0xAF;
    p[1] = FLV_AVPACKET;
    std::memcpy(p + 2, adts + header, payload);
    return flv->handler(flv->param, FLV_TYPE_AUDIO, p, 2 + payload, dts);
}

int flv_muxer_pcm_g711(flv_muxer_t *flv, const flv_audio_tag_header_t *cfg, const void *data, size_t bytes,
                       uint32_t /*pts*/, uint32_t dts) {
    if (!flv || !cfg || !data) return -1;
    // Works on a copy, so the caller's header is not changed when the packet type is set.
    flv_audio_tag_header_t h = *cfg;
    h.avpacket = FLV_AVPACKET;
    uint8_t *p = flv->buf.reserve(bytes + 2);
    if (!p) return -ENOMEM;
    const int n = flv_audio_tag_header_write(&h, p, 2);
    if (n < 0) return -1;
    // n is 1 for codecs without a packet type byte and 2 otherwise, which is why 2 bytes were
    // reserved.
    std::memcpy(p + n, data, bytes);
    return flv->handler(flv->param, FLV_TYPE_AUDIO, p, static_cast<size_t>(n) + bytes, dts);
}

int flv_muxer_mp3(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t /*pts*/, uint32_t dts) {
    if (!flv || !data) return -1;
    mp3_header_t mp3;
    if (mp3_header_load(&mp3, data, bytes) < 0) return -1;
    const int rate = mp3_get_frequency(&mp3);
    flv_audio_tag_header_t h{};
    h.codecid = FLV_AUDIO_MP3;
    // The thresholds are the next lower FLV rates, so rates in between round up: 48000 and 24000
    // give 3, 22050 and 16000 give 2, 11025 and 8000 give 1.
    h.rate = rate > 22050 ? 3 : rate > 11025 ? 2 : rate > 5512 ? 1 : 0;  // 44, 22, 11, 5.5 kHz
    h.bits = 1;
    h.channels = mp3.mode == MP3_MODE_MONO ? 0 : 1;
    h.avpacket = FLV_AVPACKET;
    uint8_t *p = flv->buf.reserve(bytes + 1);
    if (!p) return -ENOMEM;
    const int n = flv_audio_tag_header_write(&h, p, 1);
    if (n != 1) return -1;
    std::memcpy(p + 1, data, bytes);
    return flv->handler(flv->param, FLV_TYPE_AUDIO, p, bytes + 1, dts);
}

// Takes both Opus heads and packets, told apart by the "OpusHead" magic. A head is stored and
// announced; a packet is sent behind the stored head.
int flv_muxer_opus(flv_muxer_t *flv, const void *data, size_t bytes, uint32_t /*pts*/, uint32_t dts) {
    if (!flv || !data || bytes == 0) return -1;
    const bool is_head = bytes >= 8 && std::memcmp(data, "OpusHead", 8) == 0;
    if (is_head) {
        // Parsed into a local first, so a bad or oversized head leaves the previous one in force.
        opus_head_t head;
        if (opus_head_load(static_cast<const uint8_t *>(data), bytes, &head) < 0 ||
            bytes > sizeof flv->opus_head)
            return -1;
        flv->opus = head;
        std::memcpy(flv->opus_head, data, bytes);
        flv->opus_head_size = bytes;
        flv->audio_sequence_header = 0;  // a new head is announced at once
    }
    if (!flv->opus_head_size) return -1;  // a packet before any head
    if (!flv->audio_sequence_header) {
        // Sends the stored bytes, so the same head can go out again after flv_muxer_repeat_headers
        // without the caller supplying it.
        const int r = opus_tag(flv, FLV_SEQUENCE_HEADER, flv->opus_head, flv->opus_head_size, dts);
        if (r != 0) return r;
        flv->audio_sequence_header = 1;
    }
    if (is_head) return 0;
    return opus_tag(flv, FLV_AVPACKET, data, bytes, dts);
}

size_t flv_muxer_metadata_size(const flv_metadata_t *metadata) {
    if (!metadata) return 0;
    uint8_t scratch[1024];  // the tag is a few hundred bytes; only its length is taken
    // Running the real writer keeps the size in step with what flv_muxer_metadata produces. A null
    // end means the writing failed, reported as size 0.
    const uint8_t *end = write_metadata(scratch, scratch + sizeof scratch, metadata);
    return end ? static_cast<size_t>(end - scratch) : 0;
}

int flv_muxer_metadata(flv_muxer_t *flv, const flv_metadata_t *metadata) {
    if (!flv || !metadata) return -1;
    const size_t need = flv_muxer_metadata_size(metadata);
    uint8_t *p = flv->buf.reserve(need);
    if (!p || need == 0) return -ENOMEM;
    // The second pass must end exactly where the first one did; anything else means that the tag
    // is not complete.
    if (write_metadata(p, p + need, metadata) != p + need) return -1;
    return flv->handler(flv->param, FLV_TYPE_SCRIPT, p, need, 0);
}

// Wraps the caller's bytes in an AMF0 string followed by an object end mark and sends them as a
// script tag at time 0.
int flv_muxer_usrdata(flv_muxer_t *flv, const void *data, uint16_t size) {
    if (!flv || !data || size == 0) return -1;
    // 3 bytes for the string's marker and 16-bit length and 3 for the object end mark: 10 bytes of
    // data make a tag of 16. The uint16_t size fits that length field.
    const size_t need = static_cast<size_t>(size) + 6;
    uint8_t *p = flv->buf.reserve(need);
    if (!p) return -ENOMEM;
    uint8_t *q = amf0_write_string(p, p + need, static_cast<const char *>(data), size);
    q = amf0_write_object_end(q, p + need);
    if (q != p + need) return -1;
    return flv->handler(flv->param, FLV_TYPE_SCRIPT, p, need, 0);
}

}  // extern "C"
