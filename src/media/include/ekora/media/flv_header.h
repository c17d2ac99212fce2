#ifndef FLV_HEADER_H_
#define FLV_HEADER_H_

/* FLV (version 1) framing, big-endian throughout:
 *
 *   file header  "FLV" | version (1) | flags: 0x04 audio, 0x01 video | u32 header size (9)
 *                followed by PreviousTagSize0 (u32 0)
 *   tag          u8 type (8 audio, 9 video, 18 script; bit 5 "filter") | u24 data size |
 *                u24 timestamp | u8 timestamp bits 24-31 | u24 stream id (0) | data |
 *                u32 previous-tag size (data size + 11)
 *   audio data   u8 format<<4 | rate<<2 | size<<1 | channels, then for AAC (and Opus)
 *                u8 packet type (0 sequence header, 1 raw)
 *   video data   u8 frame type<<4 | codec id, then for AVC, HEVC and AV1
 *                u8 packet type (0 sequence header, 1 NAL units, 2 end of sequence) |
 *                s24 composition time */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLV_TYPE_AUDIO 8
#define FLV_TYPE_VIDEO 9
#define FLV_TYPE_SCRIPT 18

#define FLV_HEADER_SIZE 9
#define FLV_TAG_HEADER_SIZE 11
#define FLV_PREVIOUS_TAG_SIZE 4

/* Sound formats, already shifted into the high nibble. */
#define FLV_AUDIO_PCM 0x00 /* platform endian */
#define FLV_AUDIO_ADPCM 0x10
#define FLV_AUDIO_MP3 0x20
#define FLV_AUDIO_LPCM 0x30 /* little endian */
#define FLV_AUDIO_G711A 0x70
#define FLV_AUDIO_G711U 0x80
#define FLV_AUDIO_G726_AMR 0x90
#define FLV_AUDIO_AAC 0xA0
#define FLV_AUDIO_OPUS 0xD0

#define FLV_VIDEO_H264 7
#define FLV_VIDEO_H265 12
#define FLV_VIDEO_AV1 14

#define FLV_VIDEO_KEY_FRAME 1
#define FLV_VIDEO_INTER_FRAME 2

#define FLV_SEQUENCE_HEADER 0
#define FLV_AVPACKET 1
#define FLV_END_OF_SEQUENCE 2

/* Codec values a demuxer handler receives besides the sound formats and video codec ids. */
#define FLV_SCRIPT_METADATA 18
#define FLV_AUDIO_ASC 0x100
#define FLV_AUDIO_OPUS_HEAD 0x101
#define FLV_VIDEO_AVCC 0x200
#define FLV_VIDEO_HVCC 0x201
#define FLV_VIDEO_AV1C 0x202

struct flv_header_t {
    uint8_t FLV[3];
    uint8_t version;
    uint8_t audio;
    uint8_t video;
    uint32_t offset; /* header size */
};

struct flv_tag_header_t {
    uint8_t filter; /* the byte's top three bits: two reserved, then the encryption filter */
    uint8_t type;
    uint32_t size;      /* data size */
    uint32_t timestamp; /* ms, 32 bits */
    uint32_t streamId;
};

typedef struct flv_audio_tag_header_t {
    uint8_t codecid;  /* sound format << 4 */
    uint8_t rate;     /* 0 5.5 kHz, 1 11 kHz, 2 22 kHz, 3 44 kHz */
    uint8_t bits;     /* 0 8-bit, 1 16-bit */
    uint8_t channels; /* 0 mono, 1 stereo */
    uint8_t avpacket; /* AAC and Opus: packet type */
} flv_audio_tag_header_t;

typedef struct flv_video_tag_header_t {
    uint8_t codecid;  /* 7 AVC, 12 HEVC, 14 AV1 */
    uint8_t keyframe; /* 1 key, 2 inter */
    uint8_t avpacket; /* packet type */
    int32_t cts;      /* composition time offset, ms */
} flv_video_tag_header_t;

/* The onMetaData values this system writes and reads. */
typedef struct flv_metadata_t {
    int audiocodecid;
    double audiodatarate; /* kbit/s */
    int audiosamplerate;
    int audiosamplesize;
    int stereo;
    int videocodecid;
    double videodatarate; /* kbit/s */
    double framerate;
    int width;
    int height;
} flv_metadata_t;

/* Each returns the bytes read or written, or -1 (too short, invalid). */
int flv_header_read(struct flv_header_t *header, const uint8_t *buf, size_t len);
int flv_header_write(int audio, int video, uint8_t *buf, size_t len);
/* Reads any 11 bytes; flv_tag_header_valid says whether they can start a tag. */
int flv_tag_header_read(struct flv_tag_header_t *tag, const uint8_t *buf, size_t len);
int flv_tag_header_write(const struct flv_tag_header_t *tag, uint8_t *buf, size_t len);
/* Type audio, video or script, no filter or reserved bits, stream id 0. */
int flv_tag_header_valid(const struct flv_tag_header_t *tag);
int flv_tag_size_read(const uint8_t *buf, size_t len, uint32_t *size);
int flv_tag_size_write(uint8_t *buf, size_t len, uint32_t size);
int flv_audio_tag_header_read(flv_audio_tag_header_t *audio, const uint8_t *buf, size_t len);
int flv_audio_tag_header_write(const flv_audio_tag_header_t *audio, uint8_t *buf, size_t len);
int flv_video_tag_header_read(flv_video_tag_header_t *video, const uint8_t *buf, size_t len);
int flv_video_tag_header_write(const flv_video_tag_header_t *video, uint8_t *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* FLV_HEADER_H_ */
