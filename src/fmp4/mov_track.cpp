// Track creation: sample entry, track and media headers, fragment defaults.
#include <stdlib.h>
#include <string.h>

#include "mov_internal.h"

namespace {

// Builds a track in memory from the caller's parameters and the movie header. The three add
// functions check their own arguments, then share init_track, which clears the struct, resolves
// the sample-entry code, copies the codec configuration and fills the headers and fragment
// defaults. Because of that clearing, media-specific fields such as volume or picture size are set
// after init_track returns. The track owns its copy of the configuration and its sample table
// until mr_mov_free_track releases them.
struct ObjectTag {
    uint8_t object;
    uint32_t tag;
};

// Sample-entry code by object type; the first code of each object is the one used.
constexpr ObjectTag kObjectTags[] = {
    {0x21, MOV_TAG('a', 'v', 'c', '1')}, {0x23, MOV_TAG('h', 'v', 'c', '1')},
    {0xFC, MOV_TAG('v', 'v', 'c', '1')}, {0x20, MOV_TAG('m', 'p', '4', 'v')},
    {0x6C, MOV_TAG('m', 'p', '4', 'v')}, {0x6D, MOV_TAG('m', 'p', '4', 'v')},
    {0x6E, MOV_TAG('m', 'p', '4', 'v')}, {0x40, MOV_TAG('m', 'p', '4', 'a')},
    {0x69, MOV_TAG('m', 'p', '4', 'a')}, {0x6B, MOV_TAG('m', 'p', '4', 'a')},
    {0xFD, MOV_TAG('a', 'l', 'a', 'w')}, {0xFE, MOV_TAG('u', 'l', 'a', 'w')},
    {0x08, MOV_TAG('t', 'x', '3', 'g')}, {0xAD, MOV_TAG('O', 'p', 'u', 's')},
    {0xC2, MOV_TAG('v', 'p', '0', '8')}, {0xB1, MOV_TAG('v', 'p', '0', '9')},
    {0xFF, MOV_TAG('a', 'v', '0', '1')}, {0xA5, MOV_TAG('a', 'c', '-', '3')},
    {0xA6, MOV_TAG('e', 'c', '-', '3')}, {0xA9, MOV_TAG('d', 't', 's', 'c')},
    {0xA3, MOV_TAG('v', 'c', '-', '1')}, {0xA4, MOV_TAG('d', 'r', 'a', 'c')},
};

// The seven leading entries are 16.16 fixed point, so 0x00010000 is 1.0, and the last one is 2.30,
// where 1.0 is 0x40000000.
constexpr int32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
// Three letters of 5 bits each, counted from 'a' = 1: 21 << 10 | 14 << 5 | 4 gives 0x55C4.
constexpr uint16_t kLanguageUnd = ('u' - 0x60) << 10 | ('n' - 0x60) << 5 | ('d' - 0x60);
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kTfhdFlags =
    kDefaultBaseIsMoof | 0x02 | 0x08 | 0x10 | 0x20;   // index, duration, size, flags
constexpr uint32_t kSyncSampleFlags = 0x02000000;     // depends on no other sample
constexpr uint32_t kNonSyncSampleFlags = 0x01010000;  // depends on others, non-sync

// Pointers already in the track are overwritten without being freed, so pass a new track or one
// that went through mr_mov_free_track.
int init_track(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
               uint32_t handler, const void *extra_data, size_t extra_data_size) {
    memset(track, 0, sizeof(*track));
    track->tag = mr_mov_object_to_tag(object);
    // An unlisted object type has no sample-entry code and is refused here, before the allocation.
    // A null extra_data is accepted as long as its size is 0.
    if (!track->tag || (!extra_data && extra_data_size)) return MOV_ERR_INVALID;

    mov_sample_entry_t *entry = &track->stsd.entry;
    track->stsd.entry_count = 1;
    entry->data_reference_index = 1;
    entry->object_type_indication = object;
    if (extra_data_size) {
        entry->extra_data = static_cast<uint8_t *>(malloc(extra_data_size));
        if (!entry->extra_data) return MOV_ERR_NOMEM;
        memcpy(entry->extra_data, extra_data, extra_data_size);
        entry->extra_data_size = extra_data_size;
    }

    track->handler_type = handler;
    track->handler_descr = handler == MOV_AUDIO   ? "SoundHandler"
                           : handler == MOV_VIDEO ? "VideoHandler"
                                                  : "SubtitleHandler";
    track->tkhd.flags = 3;  // enabled, in movie
    // The ID is read but not advanced, since mvhd is const. The caller has to move next_track_ID
    // on, or the next track gets the same ID.
    track->tkhd.track_ID = mvhd->next_track_ID;
    track->tkhd.creation_time = mvhd->creation_time;
    track->tkhd.modification_time = mvhd->modification_time;
    memcpy(track->tkhd.matrix, kUnityMatrix, sizeof(kUnityMatrix));
    track->mdhd.timescale = timescale;
    track->mdhd.creation_time = mvhd->creation_time;
    track->mdhd.modification_time = mvhd->modification_time;
    track->mdhd.language = kLanguageUnd;

    track->trex.track_ID = track->tkhd.track_ID;
    track->trex.default_sample_description_index = 1;
    track->tfhd.flags = kTfhdFlags;
    track->tfhd.sample_description_index = 1;
    // Audio and text samples stand alone; video samples depend on others unless marked key.
    track->tfhd.default_sample_flags = handler == MOV_VIDEO ? kNonSyncSampleFlags : kSyncSampleFlags;

    // The memset left 0 here, which is a valid timestamp, so "nothing written yet" needs its own
    // marker.
    track->start_dts = MOV_NO_DTS;
    track->last_dts = MOV_NO_DTS;
    track->frag_end = MOV_NO_DTS;
    return 0;
}

}  // namespace

// Linear search; 0 means the object type is not in the table, and init_track turns that into an
// error.
uint32_t mr_mov_object_to_tag(uint8_t object) {
    for (const ObjectTag &t : kObjectTags)
        if (t.object == object) return t.tag;
    return 0;
}

int mr_mov_add_audio(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
                     int channel_count, int bits_per_sample, int sample_rate, const void *extra_data,
                     size_t extra_data_size) {
    // Channel count and sample size end up in 16-bit fields, so larger values are refused instead
    // of being cut off by the casts below.
    if (channel_count <= 0 || channel_count > 0xFFFF || bits_per_sample <= 0 || bits_per_sample > 0xFFFF ||
        sample_rate <= 0)
        return MOV_ERR_INVALID;
    // This has to happen before init_track, which stores the object type in the sample entry and
    // derives the tag from it. 24000 Hz keeps 0x69, 44100 Hz becomes 0x6B.
    if (object == 0x69 && sample_rate > 24000) object = 0x6B;  // MPEG-2 audio above 24 kHz is MPEG-1 audio
    const int r = init_track(track, mvhd, timescale, object, MOV_AUDIO, extra_data, extra_data_size);
    if (r != 0) return r;  // nothing was allocated
    mov_sample_entry_t *entry = &track->stsd.entry;
    entry->stream_type = MOV_STREAM_AUDIO;
    entry->u.audio.channelcount = uint16_t(channel_count);
    entry->u.audio.samplesize = uint16_t(bits_per_sample);
    // 16.16 fixed point leaves 16 bits for whole hertz: 48000 is stored as 0xBB800000, while 96000
    // does not fit and is stored as 0.
    entry->u.audio.samplerate = sample_rate <= 0xFFFF ? uint32_t(sample_rate) << 16 : 0;
    // 8.8 fixed point, so 1.0. Video and subtitle tracks keep the 0 from the memset.
    track->tkhd.volume = 0x0100;
    return 0;
}

int mr_mov_add_video(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
                     int width, int height, const void *extra_data, size_t extra_data_size) {
    // Zero passes; the upper bound is what the 16-bit sample-entry fields and the 16.16 header
    // fields can hold.
    if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF) return MOV_ERR_INVALID;
    const int r = init_track(track, mvhd, timescale, object, MOV_VIDEO, extra_data, extra_data_size);
    if (r != 0) return r;  // nothing was allocated
    mov_sample_entry_t *entry = &track->stsd.entry;
    entry->stream_type = MOV_STREAM_VISUAL;
    entry->u.visual.width = uint16_t(width);
    entry->u.visual.height = uint16_t(height);
    entry->u.visual.horizresolution = 0x00480000;  // 72 dpi
    entry->u.visual.vertresolution = 0x00480000;
    entry->u.visual.frame_count = 1;
    entry->u.visual.depth = 24;
    // The track header wants 16.16 fixed point where the sample entry has plain pixels: 1920
    // becomes 0x07800000.
    track->tkhd.width = uint32_t(width) << 16;
    track->tkhd.height = uint32_t(height) << 16;
    return 0;
}

int mr_mov_add_subtitle(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
                        const void *extra_data, size_t extra_data_size) {
    if (object != MOV_OBJECT_TEXT) return MOV_ERR_INVALID;  // the only text object type
    // No further fields are set, so stream_type and the media-specific part of the entry stay
    // zero.
    return init_track(track, mvhd, timescale, object, MOV_SBTL, extra_data, extra_data_size);
}

// Releases what the track owns, not the struct itself. Pointers and counts are cleared along with
// the buffers so that no stale pointer is left behind.
void mr_mov_free_track(mov_track_t *track) {
    free(track->stsd.entry.extra_data);
    track->stsd.entry.extra_data = nullptr;
    track->stsd.entry.extra_data_size = 0;
    free(track->samples);
    track->samples = nullptr;
    track->sample_count = track->sample_capacity = 0;
    mr_mov_free_stbl(track);
}
