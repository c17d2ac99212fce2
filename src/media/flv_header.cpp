/*
 * Converts the fixed-size FLV structures between bytes and structs: the file header, the tag
 * header, the size behind each tag, and the codec headers that open audio and video data. Each
 * function works on the caller's buffer alone and returns the number of bytes read or written, or
 * -1 when an argument is null or the buffer too short. The codec headers vary in length, so
 * callers must use the returned count to find the payload.
 */
#include "flv_header.h"

#include "byte_order.h"
#include "flv_tag_bytes.h"

using media::be24;
using media::be32;
using media::put_be24;
using media::put_be32;

namespace {

// Expects the codec id as it stands in the byte, in the high four bits with the low four clear.
bool has_packet_type(uint8_t audio_codecid) {
    return audio_codecid == FLV_AUDIO_AAC || audio_codecid == FLV_AUDIO_OPUS;
}
bool has_packet_type_video(uint8_t codecid) {
    return codecid == FLV_VIDEO_H264 || codecid == FLV_VIDEO_H265 || codecid == FLV_VIDEO_AV1;
}

}  // namespace

extern "C" {

int flv_header_read(struct flv_header_t *header, const uint8_t *buf, size_t len) {
    if (!header || !buf || len < FLV_HEADER_SIZE) return -1;
    if (buf[0] != 'F' || buf[1] != 'L' || buf[2] != 'V') return -1;
    header->FLV[0] = buf[0];
    header->FLV[1] = buf[1];
    header->FLV[2] = buf[2];
    header->version = buf[3];
    // Bit 2 announces audio and bit 0 video, so a byte of 5 means both.
    header->audio = (buf[4] >> 2) & 1;
    header->video = buf[4] & 1;
    header->offset = be32(buf + 5);
    // An offset inside the header itself is an error, though the fields are filled by then. The
    // return value is the header's size, not the offset, so a caller that honours a larger offset
    // has to skip the difference.
    return header->offset < FLV_HEADER_SIZE ? -1 : FLV_HEADER_SIZE;
}

int flv_header_write(int audio, int video, uint8_t *buf, size_t len) {
    if (!buf || len < FLV_HEADER_SIZE) return -1;
    buf[0] = 'F';
    buf[1] = 'L';
    buf[2] = 'V';
    buf[3] = 1;
    buf[4] = static_cast<uint8_t>((audio ? 0x04 : 0) | (video ? 0x01 : 0));
    put_be32(buf + 5, FLV_HEADER_SIZE);
    return FLV_HEADER_SIZE;
}

int flv_tag_header_read(struct flv_tag_header_t *tag, const uint8_t *buf, size_t len) {
    if (!tag || !buf || len < FLV_TAG_HEADER_SIZE) return -1;
    tag->filter = buf[0] >> 5;
    tag->type = buf[0] & 0x1F;
    tag->size = be24(buf + 1);
    // The low 24 bits come first and the top 8 in a byte behind them: 00 00 10 01 reads as
    // 0x01000010.
    tag->timestamp = be24(buf + 4) | (static_cast<uint32_t>(buf[7]) << 24);
    tag->streamId = be24(buf + 8);
    return FLV_TAG_HEADER_SIZE;
}

int flv_tag_header_valid(const struct flv_tag_header_t *tag) {
    return tag && tag->filter == 0 && tag->streamId == 0 &&
           (tag->type == FLV_TYPE_AUDIO || tag->type == FLV_TYPE_VIDEO || tag->type == FLV_TYPE_SCRIPT);
}

int flv_tag_header_write(const struct flv_tag_header_t *tag, uint8_t *buf, size_t len) {
    // The size field has 24 bits, so a larger value is refused rather than cut.
    if (!tag || !buf || len < FLV_TAG_HEADER_SIZE || tag->size > 0xFFFFFF) return -1;
    media::put_flv_tag_header(buf, tag->filter, tag->type, tag->size, tag->timestamp, tag->streamId);
    return FLV_TAG_HEADER_SIZE;
}

int flv_tag_size_read(const uint8_t *buf, size_t len, uint32_t *size) {
    if (!buf || !size || len < FLV_PREVIOUS_TAG_SIZE) return -1;
    *size = be32(buf);
    return FLV_PREVIOUS_TAG_SIZE;
}

int flv_tag_size_write(uint8_t *buf, size_t len, uint32_t size) {
    if (!buf || len < FLV_PREVIOUS_TAG_SIZE) return -1;
    put_be32(buf, size);
    return FLV_PREVIOUS_TAG_SIZE;
}

int flv_audio_tag_header_read(flv_audio_tag_header_t *audio, const uint8_t *buf, size_t len) {
    if (!audio || !buf || len < 1) return -1;
    // The codec id stays in the high four bits: 0xAF gives codecid 0xA0, rate 3, bits 1, channels
    // 1.
    audio->codecid = buf[0] & 0xF0;
    audio->rate = (buf[0] >> 2) & 0x03;
    audio->bits = (buf[0] >> 1) & 0x01;
    audio->channels = buf[0] & 0x01;
    // A default for codecs without a packet type byte, so callers can test avpacket for any codec.
    audio->avpacket = FLV_AVPACKET;
    if (!has_packet_type(audio->codecid)) return 1;
    if (len < 2) return -1;
    audio->avpacket = buf[1];
    return 2;
}

int flv_audio_tag_header_write(const flv_audio_tag_header_t *audio, uint8_t *buf, size_t len) {
    if (!audio || !buf || len < 1) return -1;
    buf[0] = static_cast<uint8_t>((audio->codecid & 0xF0) | ((audio->rate & 0x03) << 2) |
                                  ((audio->bits & 0x01) << 1) | (audio->channels & 0x01));
    if (!has_packet_type(audio->codecid & 0xF0)) return 1;
    if (len < 2) return -1;
    buf[1] = audio->avpacket;
    return 2;
}

int flv_video_tag_header_read(flv_video_tag_header_t *video, const uint8_t *buf, size_t len) {
    if (!video || !buf || len < 1) return -1;
    // Here both halves are shifted down, unlike the audio codec id: 0x17 gives keyframe 1 and
    // codecid 7.
    video->keyframe = (buf[0] >> 4) & 0x0F;
    video->codecid = buf[0] & 0x0F;
    video->avpacket = FLV_AVPACKET;
    video->cts = 0;
    if (!has_packet_type_video(video->codecid)) return 1;
    if (len < 5) return -1;
    video->avpacket = buf[1];
    const uint32_t cts = be24(buf + 2);
    // Extends the sign of the 24-bit offset: 0xFFFFD8 has bit 23 set, becomes 0xFFFFFFD8 and reads
    // as -40.
    video->cts = static_cast<int32_t>(cts & 0x800000 ? cts | 0xFF000000u : cts);
    return 5;
}

int flv_video_tag_header_write(const flv_video_tag_header_t *video, uint8_t *buf, size_t len) {
    if (!video || !buf || len < 1) return -1;
    if (!has_packet_type_video(video->codecid)) {
        buf[0] = media::flv_video_first_byte(video->codecid, video->keyframe);
        return 1;
    }
    if (len < 5) return -1;
    media::put_flv_video_header(buf, video->codecid, video->keyframe, video->avpacket, video->cts);
    return 5;
}

}  // extern "C"
