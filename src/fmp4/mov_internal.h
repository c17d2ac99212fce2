#ifndef MOV_INTERNAL_H_
#define MOV_INTERNAL_H_

// Box-writer state shared by the box modules, and the byte-sink writers they use.

#include <stddef.h>
#include <stdint.h>

#include "fmp4_writer.h"

#define MOV_TAG(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8 | (uint8_t)(d))

constexpr uint32_t MOV_AUDIO = MOV_TAG('s', 'o', 'u', 'n');
constexpr uint32_t MOV_VIDEO = MOV_TAG('v', 'i', 'd', 'e');
constexpr uint32_t MOV_SBTL = MOV_TAG('s', 'b', 't', 'l');  // subtitle tracks (tx3g)
constexpr uint32_t MOV_SUBT = MOV_TAG('s', 'u', 'b', 't');
constexpr uint32_t MOV_TEXT = MOV_TAG('t', 'e', 'x', 't');
inline bool mov_is_text_handler(uint32_t handler) {
    return handler == MOV_SBTL || handler == MOV_SUBT || handler == MOV_TEXT;
}
constexpr int64_t MOV_NO_DTS = INT64_MIN;  // "none" for start_dts and last_dts
constexpr int MOV_STREAM_VISUAL = 4;
constexpr int MOV_STREAM_AUDIO = 5;

// One output: after the first failing write, seek or tell, every later call is skipped.
struct mov_ioutil_t {
    mov_buffer_t io;
    void *param;
    int error;
};

struct mov_ftyp_t {
    uint32_t major_brand;
    uint32_t minor_version;
    uint32_t compatible_brands[8];
    int brands_count;
};

struct mov_mvhd_t {
    uint32_t version;
    uint32_t flags;
    uint32_t timescale;
    uint64_t duration;
    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t rate;
    uint16_t volume;
    int32_t matrix[9];
    uint32_t next_track_ID;
};

struct mov_tkhd_t {
    uint32_t flags;
    uint32_t track_ID;
    uint64_t creation_time;
    uint64_t modification_time;
    uint64_t duration;
    int16_t layer;
    int16_t alternate_group;
    int16_t volume;
    int32_t matrix[9];
    uint32_t width;   // 16.16
    uint32_t height;  // 16.16
};

struct mov_mdhd_t {
    uint32_t timescale;
    uint64_t duration;
    uint64_t creation_time;
    uint64_t modification_time;
    uint16_t language;  // ISO 639-2, 5 bits per letter
};

struct mov_stts_t {
    uint32_t sample_count;
    uint32_t sample_delta;  // stts: dts delta; ctts: composition offset (signed in version 1)
};

struct mov_stsc_t {
    uint32_t first_chunk;
    uint32_t samples_per_chunk;
    uint32_t sample_description_index;
};

// Sample tables built over the pending samples (empty in fragmented output).
struct mov_stbl_t {
    mov_stsc_t *stsc;
    size_t stsc_count;
    uint64_t *stco;  // chunk offsets
    size_t stco_count;
    mov_stts_t *stts;
    size_t stts_count;
    mov_stts_t *ctts;
    size_t ctts_count;
};

struct mov_trex_t {
    uint32_t track_ID;
    uint32_t default_sample_description_index;
    uint32_t default_sample_duration;
    uint32_t default_sample_size;
    uint32_t default_sample_flags;
};

struct mov_tfhd_t {
    uint64_t size_at;  // sink position of default_sample_size in the last tfhd written
    uint32_t flags;
    uint32_t sample_description_index;
    uint32_t default_sample_duration;
    uint32_t default_sample_size;
    uint32_t default_sample_flags;
};

struct mov_sample_entry_t {
    uint16_t data_reference_index;
    uint8_t object_type_indication;
    uint8_t stream_type;
    uint8_t *extra_data;
    size_t extra_data_size;
    union {
        struct {
            uint16_t width;
            uint16_t height;
            uint32_t horizresolution;
            uint32_t vertresolution;
            uint16_t frame_count;
            uint16_t depth;
        } visual;
        struct {
            uint16_t channelcount;
            uint16_t samplesize;
            uint32_t samplerate;  // 16.16
        } audio;
    } u;
};

struct mov_stsd_t {
    mov_sample_entry_t entry;  // one entry per track in this system
    size_t entry_count;
};

struct mov_sample_t {
    int flags;  // MOV_AV_FLAG_KEYFRAME
    int64_t pts;
    int64_t dts;
    const void *data;  // the caller's bytes, valid until the flush of the same call
    uint64_t offset;   // position of the payload inside the pending mdat
    uint32_t bytes;
    uint32_t sample_description_index;
};

struct mov_track_t {
    uint32_t tag;
    uint32_t handler_type;
    const char *handler_descr;
    mov_tkhd_t tkhd;
    mov_mdhd_t mdhd;
    mov_stbl_t stbl;
    mov_trex_t trex;
    mov_tfhd_t tfhd;
    mov_stsd_t stsd;
    mov_sample_t *samples;
    size_t sample_count;
    size_t sample_capacity;
    uint64_t tfdt_dts;
    int64_t start_dts;
    int64_t last_dts;
    int64_t turn_last_duration;  // duration given to the last sample written
    int64_t frag_end;            // decode time where the last fragment ended (MOV_NO_DTS: none yet)
    int64_t nominal_duration;    // one sample's duration when the stream has a fixed one, else 0
    int flags;                   // MOV_TRACK_FLAG_CTTS_V1
};

constexpr int MOV_TRACK_FLAG_CTTS_V1 = 0x1;  // some composition offset is negative

struct mov_t {
    mov_ioutil_t io;      // the memory sink
    mov_ioutil_t io_out;  // the caller's output
    mov_ftyp_t ftyp;
    mov_mvhd_t mvhd;
    int flags;
    uint64_t moof_offset;
    mov_track_t *track;  // the track being written
    mov_track_t *tracks;
    int track_count;
    const uint8_t *udta;
    size_t udta_size;
};

// ---- byte sink ----

inline void mov_buffer_write(mov_ioutil_t *io, const void *data, uint64_t bytes) {
    if (io->error == 0) io->error = io->io.write(io->param, data, bytes);
}
inline void mov_buffer_zeros(mov_ioutil_t *io, size_t n) {
    static constexpr uint8_t kZeros[32] = {};
    while (n) {
        const size_t k = n < sizeof(kZeros) ? n : sizeof(kZeros);
        mov_buffer_write(io, kZeros, k);
        n -= k;
    }
}
inline void mov_buffer_w8(mov_ioutil_t *io, uint8_t v) {
    mov_buffer_write(io, &v, 1);
}
inline void mov_buffer_w16(mov_ioutil_t *io, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    mov_buffer_write(io, b, 2);
}
inline void mov_buffer_w24(mov_ioutil_t *io, uint32_t v) {
    const uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    mov_buffer_write(io, b, 3);
}
inline void mov_buffer_w32(mov_ioutil_t *io, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    mov_buffer_write(io, b, 4);
}
inline void mov_buffer_w64(mov_ioutil_t *io, uint64_t v) {
    mov_buffer_w32(io, uint32_t(v >> 32));
    mov_buffer_w32(io, uint32_t(v));
}
inline void mov_buffer_seek(mov_ioutil_t *io, int64_t offset) {
    if (io->error == 0) io->error = io->io.seek(io->param, offset);
}
inline uint64_t mov_buffer_tell(mov_ioutil_t *io) {
    const int64_t v = io->io.tell(io->param);
    if (v < 0 && io->error == 0) io->error = -1;
    return v < 0 ? 0 : uint64_t(v);
}
inline int mov_buffer_error(const mov_t *mov) {
    return mov->io.error ? mov->io.error : mov->io_out.error;
}

// Latches a box-level refusal (bad data inside the writer) like an output error.
inline void mov_fail(mov_t *mov, int code) {
    if (mov->io.error == 0) mov->io.error = code;
}

// Box header with a size placeholder; mr_mov_box_end patches it and returns the box size.
inline uint64_t mr_mov_box_begin(mov_t *mov, uint32_t type) {
    const uint64_t start = mov_buffer_tell(&mov->io);
    mov_buffer_w32(&mov->io, 0);
    mov_buffer_w32(&mov->io, type);
    return start;
}
inline void mr_mov_full_box(mov_t *mov, uint8_t version, uint32_t flags) {
    mov_buffer_w8(&mov->io, version);
    mov_buffer_w24(&mov->io, flags);
}

// ---- box writers: each writes into mov->io and returns the box size ----

size_t mr_mov_write_size(mov_t *mov, uint64_t offset, uint64_t size);
size_t mr_mov_box_end(mov_t *mov, uint64_t start);

size_t mr_mov_write_ftyp(mov_t *mov, uint32_t type);  // ftyp or styp
size_t mr_mov_write_free(mov_t *mov);
size_t mr_mov_write_moov(mov_t *mov);
size_t mr_mov_write_mvhd(mov_t *mov);
size_t mr_mov_write_trak(mov_t *mov);
size_t mr_mov_write_elst(mov_t *mov);
size_t mr_mov_write_minf(mov_t *mov);
size_t mr_mov_write_stbl(mov_t *mov);
size_t mr_mov_write_stsd(mov_t *mov);
size_t mr_mov_write_mvex(mov_t *mov);
size_t mr_mov_write_udta(mov_t *mov);

size_t mr_mov_write_moof(mov_t *mov, uint32_t fragment, uint32_t data_offset_base);
size_t mr_mov_write_mfhd(mov_t *mov, uint32_t fragment);
size_t mr_mov_write_trun(mov_t *mov, size_t from, size_t count, uint32_t data_offset_base);
size_t mr_mov_write_sidx(mov_t *mov, uint64_t first_offset);
// The moof of a fragment holding one sample and the 8-byte mdat header behind it, written into
// `out` with the same bytes and track state as mr_mov_write_moof; 0 (nothing changed) when the
// pending samples are not one sample of one track.
constexpr size_t MOV_LONE_FRAGMENT_MAX = 128;
// What mr_mov_write_lone_fragment writes for a sample of these times (track scale) and flags.
size_t mr_mov_lone_fragment_size(int64_t pts, int64_t dts, int flags);
size_t mr_mov_write_lone_fragment(mov_t *mov, uint32_t fragment, uint64_t mdat_size,
                                  uint8_t out[MOV_LONE_FRAGMENT_MAX]);

size_t mr_mov_write_iods(mov_t *mov);
size_t mr_mov_write_vpcc(mov_t *mov);
size_t mr_mov_write_esds(mov_t *mov);
size_t mr_mov_write_dops(mov_t *mov);
size_t mr_mov_write_avcc(mov_t *mov);
size_t mr_mov_write_hvcc(mov_t *mov);
size_t mr_mov_write_vvcc(mov_t *mov);
size_t mr_mov_write_av1c(mov_t *mov);

// ---- sample tables ----
size_t mr_mov_build_stts(mov_track_t *track);
size_t mr_mov_build_ctts(mov_track_t *track);
size_t mr_mov_build_stco(mov_track_t *track);
void mr_mov_free_stbl(mov_track_t *track);

// ---- tracks ----
int mr_mov_add_audio(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
                     int channel_count, int bits_per_sample, int sample_rate, const void *extra_data,
                     size_t extra_data_size);
int mr_mov_add_video(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
                     int width, int height, const void *extra_data, size_t extra_data_size);
int mr_mov_add_subtitle(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
                        const void *extra_data, size_t extra_data_size);
void mr_mov_free_track(mov_track_t *track);
uint32_t mr_mov_object_to_tag(uint8_t object);

#endif  // MOV_INTERNAL_H_
