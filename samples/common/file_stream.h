#ifndef EKORA_SAMPLES_FILE_STREAM_H_
#define EKORA_SAMPLES_FILE_STREAM_H_

/* The demos' media source: a pair of media files (audio, video) read frame by frame in real
 * time, looped endlessly with a continuing timeline, and seekable for playback.
 *
 * H.264, H.265 and AAC files come with a frame index beside them ("v.h264" ->
 * "v_h264_index.txt"), one line per frame:
 *
 *     mark,type,offset,timestamp,size,
 *
 * mark and timestamp in ms from the start of the file (on a key-frame line the mark is the
 * point a seek lands on), type 'I' key frame, 'P' predicted, offset and size in bytes. PCM and
 * G.711 files are read without index, in fixed-size frames.
 *
 * A stream is used by one thread at a time (its owner's lock); each stream has its own frame
 * buffers, so a frame stays valid until the next read of that kind from the same stream. */

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ekora/video_sdk/ek_cm.h"

constexpr size_t kAudioFrameBufSize = 0x20000; /* 128 KiB */
constexpr size_t kVideoFrameBufSize = 0x40000; /* 256 KiB */
/* Longest media path taken: its index name must fit 256 bytes. */
constexpr size_t kMaxMediaPathLen = 244;

struct frame_index_s {
    int mark;
    char type;
    int64_t offset; /* a media file may pass 2 GiB where long is 32 bits */
    int timestamp;
    int size;
};

struct file_av_reader_s {
    FILE *media = nullptr;
    FILE *index = nullptr; /* nullptr for PCM and G.711 */
    frame_index_s cur{};   /* the next frame to hand out */
    uint64_t elapsed_ms = 0;
    uint32_t seq = 0;
    int64_t base_ms = 0;     /* added to the file's timestamps */
    uint64_t pace_start = 0; /* monotonic ms the file's first frame was due; 0: not started */
    int origin_ts = 0;       /* timestamp of the file's first record */
    int last_dur = 0;        /* ms between the last two frames */
    bool sent_any = false;
    uint64_t last_pts = 0;
    std::vector<uint8_t> buf;
};

struct file_stream_s {
    file_av_reader_s audio;
    file_av_reader_s video;
    int realtime = 1;
    ek_cm_av_data_info_s info{};
};

/* "v.h264" -> "v_h264_index.txt"; false when the result would not fit. */
bool nubra_index_path(const char *media, char *out, size_t out_size);
/* True when the text after the last dot contains "h264", "h265" or "aac". */
bool nubra_media_has_index(const char *media);

/* Opens a stream from its two files; NULL when a file or its index cannot be opened. */
file_stream_s *nubra_file_stream_open(const char *audio_path, const char *video_path,
                                      const ek_cm_av_data_info_s *info, int realtime);
void nubra_file_stream_close(file_stream_s *stream);

/* 0 with the next due frame; -1 when none is due or on error. */
int nubra_get_audio_from_file(file_stream_s *stream, ek_cm_aenc_pack_s *out);
int nubra_get_video_from_file(file_stream_s *stream, ek_cm_venc_pack_s *out);

/* Timestamp (ms) of the current video record. */
int nubra_file_stream_get_progress(file_stream_s *stream);
/* Moves both tracks to the last key frame at or before target_ms; the timeline handed out
 * goes on without a jump. -1 (nothing moved) when the target lies past the end of the file
 * or an index cannot be read. */
int nubra_file_stream_seek(file_stream_s *stream, uint64_t target_ms);

uint64_t _get_monotonic_ms();
uint64_t _get_monotonic_sec();

/* Test hook: the clock the readers pace by (nullptr: the monotonic clock). */
void nubra_file_stream_set_clock(uint64_t (*now_ms)());

#endif /* EKORA_SAMPLES_FILE_STREAM_H_ */
