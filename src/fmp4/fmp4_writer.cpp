// Fragmented-MP4 writer: every sample becomes one movie fragment at once.
//
// Boxes are built in a 4096-byte memory sink (seekable, so sizes can be patched)
// and handed to the caller's output in one write, followed by the sample payload
// straight from the caller's buffer: video as 4-byte length-prefixed NAL units. The usual
// fragment, one sample behind the init segment, is written from its fixed layout instead,
// and where the output offers room (span) its payload is copied there first (video as its
// NAL units are found), the boxes put in front, the whole fragment taken in one write.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "mov_internal.h"
#include "mr_array.h"
#include "mr_nalu_walk.h"

namespace {

constexpr int kSinkSize = 4096;
constexpr uint32_t kMovieTimescale = 1000;
constexpr uint32_t kTextTimescale = 1000;
// Video on the 90 kHz clock: whole ticks for every common frame rate and for the
// millisecond times pushed. Audio counts its own samples (the track's sample rate), so an
// AAC frame lasts exactly 1024 ticks.
constexpr uint32_t kVideoTimescale = 90000;
constexpr int64_t kAacFrameSamples = 1024;
constexpr int kFallbackFrameRate = 25;            // a video track whose first frame comes with no rate known
constexpr uint64_t kMp4EpochOffset = 2082844800;  // seconds from 1904-01-01 to 1970-01-01
constexpr int kSidxSize = 52;

}  // namespace

// The video sample flushed last, while it may still grow by further packs of its frame:
// where its size fields lie in the caller's output.
struct open_sample_t {
    bool valid;
    int track;
    int64_t base;      // output position of the flushed boxes
    uint64_t size_at;  // of the tfhd's default_sample_size, from base
    uint64_t mdat_at;  // of the mdat's 32-bit size, from base
    uint64_t bytes;    // the sample's size
};

struct fmp4_writer_t {
    open_sample_t open;
    mov_t mov;
    uint64_t mdat_size;  // pending payload bytes
    int header_written;  // ftyp + moov already out (or not wanted) for this segment
    int frag_interleave;
    uint32_t frag_seq;  // last fragment sequence number used
    uint8_t sink_bytes[kSinkSize];
    array_s sink;
    mr_nalu_t nalus[MR_MAX_NALUS];  // NAL units of the pending video sample
    // The pending sample's payload, already in the output's room behind placed_boxes bytes
    // kept for its fragment's boxes (null: the payload is still to be copied).
    uint8_t *placed;
    size_t placed_boxes;
};

namespace {

// Memory sink callbacks: array results come back negated, so a full sink latches -4.
int sink_write(void *param, const void *data, uint64_t bytes) {
    auto *a = static_cast<array_s *>(param);
    if (data && bytes <= uint64_t(a->size - a->tail)) {  // the box writer's many small writes
        memcpy(a->buf + a->tail, data, size_t(bytes));
        a->tail += int32_t(bytes);
        return 0;
    }
    if (bytes > uint64_t(INT32_MAX)) return -ARRAY_IS_FULL;
    return -mr_array_write(static_cast<array_s *>(param), data, int32_t(bytes));
}
int sink_seek(void *param, int64_t offset) {
    if (offset > INT32_MAX) return -ARRAY_PARAM_OVERFLOW;
    return -mr_array_seek(static_cast<array_s *>(param), int32_t(offset));
}
int64_t sink_tell(void *param) {
    return mr_array_tell(static_cast<array_s *>(param));
}
int sink_read(void *, void *, uint64_t) {
    return -ARRAY_OTHER_ERR;
}

void set_brands(mov_ftyp_t *f, int flags) {
    if (flags & MOV_FLAG_SEGMENT) {
        *f = {MOV_TAG('m', 's', 'd', 'h'),
              0,
              {MOV_TAG('i', 's', 'o', 'm'), MOV_TAG('m', 'p', '4', '2'), MOV_TAG('m', 's', 'd', 'h'),
               MOV_TAG('m', 's', 'i', 'x'), MOV_TAG('i', 's', 'o', '5'), MOV_TAG('i', 's', 'o', '6')},
              6};
    } else {
        *f = {MOV_TAG('i', 's', 'o', 'm'),
              1,
              {MOV_TAG('i', 's', 'o', 'm'), MOV_TAG('m', 'p', '4', '2'), MOV_TAG('a', 'v', 'c', '1'),
               MOV_TAG('d', 'a', 's', 'h'), MOV_TAG('i', 's', 'o', '5')},
              5};
    }
}

// ftyp [free] moov, with empty sample tables: the samples travel in fragments.
void write_init(fmp4_writer_t *w, bool with_free) {
    mov_t *mov = &w->mov;
    size_t saved[8] = {};
    const int n = mov->track_count;
    for (int i = 0; i < n; ++i) {
        saved[i] = mov->tracks[i].sample_count;
        mov->tracks[i].sample_count = 0;
    }
    mr_mov_write_ftyp(mov, MOV_TAG('f', 't', 'y', 'p'));
    if (with_free) mr_mov_write_free(mov);
    mr_mov_write_moov(mov);
    for (int i = 0; i < n; ++i) mov->tracks[i].sample_count = saved[i];
    w->header_written = 1;
}

// The NAL units split into w->nalus, length-prefixed.
void write_nalus(mov_ioutil_t *out, const fmp4_writer_t *w, const void *data) {
    mr_nalu_ref nalus[MR_MAX_NALUS];
    const int n = mr_nalu_resolve(w->nalus, static_cast<const uint8_t *>(data), nalus);
    for (int i = 0; i < n; ++i) {
        if (!nalus[i].size) continue;
        mov_buffer_w32(out, uint32_t(nalus[i].size));
        mov_buffer_write(out, nalus[i].data, uint64_t(nalus[i].size));
    }
}

void write_sample(mov_ioutil_t *out, const fmp4_writer_t *w, const mov_track_t *t, const mov_sample_t &s) {
    if (t->handler_type != MOV_VIDEO) {
        mov_buffer_write(out, s.data, s.bytes);
        return;
    }
    write_nalus(out, w, s.data);
}

// Bytes the NAL units split into w->nalus take as samples.
uint64_t nalus_size(const fmp4_writer_t *w) {
    uint64_t size = 0;
    for (const mr_nalu_t &n : w->nalus)
        if (n.start_code_size && n.nalu_size) size += uint64_t(n.nalu_size) + 4;
    return size;
}

// The payload of the pending samples, which every write flushes at once: a single sample, so
// mdat order is simply track by track.
void write_payload(fmp4_writer_t *w) {
    mov_t *mov = &w->mov;
    for (int i = 0; i < mov->track_count; ++i)
        for (size_t j = 0; j < mov->tracks[i].sample_count && mov_buffer_error(mov) == 0; ++j)
            write_sample(&mov->io_out, w, &mov->tracks[i], mov->tracks[i].samples[j]);
    for (int i = 0; i < mov->track_count; ++i) mov->tracks[i].sample_count = 0;
    w->mdat_size = 0;
}

// Whether the next fragment follows the init segment alone, so that one sample's fragment is
// written from its fixed layout.
bool lone_fragment_due(fmp4_writer_t *w) {
    const mov_t *mov = &w->mov;
    return !(mov->flags & MOV_FLAG_SEGMENT) && w->header_written && mr_array_tell(&w->sink) == 0 &&
           mov_buffer_error(mov) == 0;
}

// The usual fragment, one sample behind the init segment: its boxes from the one-sample
// layout, without the box writer's field-by-field pass; `placed`: its payload already in the
// output's room. False when the fragment is not that.
bool flush_lone_sample(fmp4_writer_t *w, uint8_t *placed) {
    mov_t *mov = &w->mov;
    if (!lone_fragment_due(w)) return false;
    uint8_t boxes[MOV_LONE_FRAGMENT_MAX];
    const size_t n = mr_mov_write_lone_fragment(mov, w->frag_seq + 1, w->mdat_size, boxes);
    if (n == 0) return false;
    ++w->frag_seq;
    w->open.valid = false;
    const mov_track_t *t = mov->track;
    for (int i = 0; i < mov->track_count; ++i)
        if (mov->tracks[i].sample_count) t = &mov->tracks[i];
    if (t->handler_type == MOV_VIDEO && mov->io_out.io.tell) {
        const int64_t base = mov->io_out.io.tell(mov->io_out.param);
        if (base >= 0)
            w->open =
                open_sample_t{true, int(t - mov->tracks), base, t->tfhd.size_at, n - 8, t->samples[0].bytes};
    }
    if (placed && n == w->placed_boxes) {
        // The payload lies in the output's room already: the boxes go in front of it and the
        // output takes both as they lie.
        memcpy(placed - n, boxes, n);
        mov_buffer_write(&mov->io_out, placed - n, n + w->mdat_size);
        for (int i = 0; i < mov->track_count; ++i) mov->tracks[i].sample_count = 0;
        w->mdat_size = 0;
        return true;
    }
    mov_buffer_write(&mov->io_out, boxes, n);
    write_payload(w);
    return true;
}

void place_sample(mov_track_t *t, int64_t dts, int64_t *start, int64_t *duration);

// Room in the output for a sample's fragment written in one piece, the payload copied there
// first (a video sample's as its NAL units are found); null when the output offers none or
// the fragment will not be a lone sample's.
uint8_t *payload_room(fmp4_writer_t *w, mov_track_t *t, int64_t pts, int64_t dts, int flags, size_t bytes) {
    mov_t *mov = &w->mov;
    if (!mov->io_out.io.span || !lone_fragment_due(w)) return nullptr;
    for (int i = 0; i < mov->track_count; ++i)
        if (mov->tracks[i].sample_count) return nullptr;
    const int64_t scaled_pts = pts * int64_t(t->mdhd.timescale) / 1000;
    const int64_t scaled_dts = dts * int64_t(t->mdhd.timescale) / 1000;
    int64_t start = 0, duration = 0;
    place_sample(t, scaled_dts, &start, &duration);  // as the write will place it
    w->placed_boxes = mr_mov_lone_fragment_size(scaled_pts != scaled_dts ? scaled_pts : start, start, flags);
    auto *room = static_cast<uint8_t *>(
        mov->io_out.io.span(mov->io_out.param, uint64_t(w->placed_boxes) + bytes + MR_MAX_NALUS));
    return room ? room + w->placed_boxes : nullptr;
}

void flush(fmp4_writer_t *w) {
    uint8_t *placed = w->placed;
    w->placed = nullptr;
    if (w->mdat_size == 0) return;
    if (flush_lone_sample(w, placed)) return;
    mov_t *mov = &w->mov;

    if (mov->flags & MOV_FLAG_SEGMENT) {
        mr_mov_write_ftyp(mov, MOV_TAG('s', 't', 'y', 'p'));
        for (int i = 0; i < mov->track_count; ++i) {
            mov->track = &mov->tracks[i];
            mr_mov_write_sidx(mov, uint64_t(mov->track_count - 1 - i) * kSidxSize);
        }
    } else if (!w->header_written) {
        write_init(w, true);
    }

    const uint32_t seq = ++w->frag_seq;
    const uint32_t mdat_header = w->mdat_size + 8 <= UINT32_MAX ? 8 : 16;
    const uint64_t moof_start = mov_buffer_tell(&mov->io);
    // First pass measures the moof; the second writes data offsets counted from its start.
    const size_t moof_size = mr_mov_write_moof(mov, seq, 0);
    mov_buffer_seek(&mov->io, int64_t(moof_start));
    mr_mov_write_moof(mov, seq, uint32_t(moof_size) + mdat_header);

    const uint64_t mdat_at = mov_buffer_tell(&mov->io);
    if (mdat_header == 8) {
        mov_buffer_w32(&mov->io, uint32_t(w->mdat_size + 8));
        mov_buffer_w32(&mov->io, MOV_TAG('m', 'd', 'a', 't'));
    } else {
        mov_buffer_w32(&mov->io, 1);
        mov_buffer_w32(&mov->io, MOV_TAG('m', 'd', 'a', 't'));
        mov_buffer_w64(&mov->io, w->mdat_size + 16);
    }

    // A lone video sample may still grow (mr_fmp4_writer_append) when the output can say
    // where it is; the sizes to patch then are its tfhd's default size and the mdat's.
    w->open.valid = false;
    int video = -1, pending = 0;
    for (int i = 0; i < mov->track_count; ++i) {
        pending += int(mov->tracks[i].sample_count);
        if (mov->tracks[i].sample_count && mov->tracks[i].handler_type == MOV_VIDEO) video = i;
    }
    if (pending == 1 && video >= 0 && mdat_header == 8 && mov_buffer_error(mov) == 0 && mov->io_out.io.tell) {
        const int64_t base = mov->io_out.io.tell(mov->io_out.param);
        if (base >= 0)
            w->open = open_sample_t{true,    video,
                                    base,    mov->tracks[video].tfhd.size_at,
                                    mdat_at, mov->tracks[video].samples[0].bytes};
    }

    if (mov_buffer_error(mov) == 0)
        mov_buffer_write(&mov->io_out, w->sink_bytes, uint64_t(mr_array_tell(&w->sink)));
    mr_array_reset(&w->sink);

    write_payload(w);
}

int append_sample(mov_track_t *t) {
    if (t->sample_count < t->sample_capacity) return 0;
    const size_t cap = t->sample_capacity ? t->sample_capacity * 2 : 4;
    void *grown = realloc(t->samples, cap * sizeof(mov_sample_t));
    if (!grown) return MOV_ERR_NOMEM;
    t->samples = static_cast<mov_sample_t *>(grown);
    t->sample_capacity = cap;
    return 0;
}

// The box writer keeps at most 8 tracks of saved counts in write_init; this system uses two.
constexpr int kMaxTracks = 8;

int add_track(fmp4_writer_t *w) {
    mov_t *mov = &w->mov;
    if (mov->track_count >= kMaxTracks) return MOV_ERR_INVALID;
    void *grown = realloc(mov->tracks, sizeof(mov_track_t) * size_t(mov->track_count + 1));
    if (!grown) return MOV_ERR_NOMEM;
    mov->tracks = static_cast<mov_track_t *>(grown);
    return 0;
}

bool is_aac(uint8_t object) {
    return object == MOV_OBJECT_AAC || (object >= 0x66 && object <= 0x68);  // MPEG-4 and MPEG-2 AAC
}

// Where a sample goes on its track's timeline and how long it lasts. It is written before
// the next sample is known, so it is given the stream's nominal duration (a fixed frame
// size or the configured frame rate, else the last gap), and every fragment starts where the
// previous one of its track ended. The pushed times steer it: the sample ends one nominal
// duration after its own pushed time, so jitter moves one boundary and never accumulates;
// within the millisecond resolution of the pushed times the nominal duration is kept as is.
// A jump of more than one nominal duration (frames lost, a pause between segments) starts
// the sample at its pushed time, leaving the gap the input has.
// Text cues are sparse and stand where they were pushed, lasting until the next one.
void place_sample(mov_track_t *t, int64_t dts, int64_t *start, int64_t *duration) {
    if (t->handler_type != MOV_AUDIO && t->handler_type != MOV_VIDEO) {
        *start = dts;
        *duration = t->last_dts != MOV_NO_DTS && t->last_dts < dts ? dts - t->last_dts : 0;
        return;
    }
    int64_t nominal = t->nominal_duration;
    if (nominal <= 0) {
        if (t->last_dts != MOV_NO_DTS && dts > t->last_dts)
            nominal = dts - t->last_dts;
        else if (t->turn_last_duration > 0)
            nominal = t->turn_last_duration;
        else
            nominal = int64_t(t->mdhd.timescale) / kFallbackFrameRate;
        if (nominal <= 0) nominal = 1;
    }
    const int64_t err = t->frag_end == MOV_NO_DTS ? 0 : dts - t->frag_end;
    if (t->frag_end == MOV_NO_DTS || err > nominal) {
        *start = dts;
        *duration = nominal;
        return;
    }
    *start = t->frag_end;
    const bool rounding = (err < 0 ? -err : err) * 1000 < int64_t(t->mdhd.timescale);  // under 1 ms
    *duration = rounding ? nominal : dts + nominal - *start;
    if (*duration < 1) *duration = 1;  // equal times: the sample still takes a tick
}

int track_added(fmp4_writer_t *w, int r) {
    if (r != 0) return r;
    w->mov.mvhd.next_track_ID++;
    return w->mov.track_count++;
}

}  // namespace

extern "C" {

fmp4_writer_t *mr_fmp4_writer_create(const mov_buffer_t *buffer, void *param, int flags) {
    if (!buffer || !buffer->write) return nullptr;
    fmp4_writer_t *w = static_cast<fmp4_writer_t *>(calloc(1, sizeof(fmp4_writer_t)));
    if (!w) return nullptr;
    mov_t *mov = &w->mov;
    w->frag_interleave = 5;
    mov->flags = flags;
    set_brands(&mov->ftyp, flags);

    const uint64_t now = uint64_t(time(nullptr)) + kMp4EpochOffset;
    mov->mvhd = mov_mvhd_t{};
    mov->mvhd.next_track_ID = 1;
    mov->mvhd.timescale = kMovieTimescale;
    mov->mvhd.creation_time = now;
    mov->mvhd.modification_time = now;
    mov->mvhd.rate = 0x00010000;
    mov->mvhd.volume = 0x0100;
    const int32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    memcpy(mov->mvhd.matrix, unity, sizeof(unity));

    mr_array_init(&w->sink, w->sink_bytes, kSinkSize);
    mov->io.io = mov_buffer_t{sink_read, sink_write, sink_seek, sink_tell, nullptr};
    mov->io.param = &w->sink;
    mov->io_out.io = *buffer;
    mov->io_out.param = param;
    return w;
}

void mr_fmp4_writer_destroy(fmp4_writer_t *w) {
    if (!w) return;
    mr_fmp4_writer_save_segment(w);
    for (int i = 0; i < w->mov.track_count; ++i) mr_mov_free_track(&w->mov.tracks[i]);
    free(w->mov.tracks);
    free(w);
}

int mr_fmp4_writer_add_audio(fmp4_writer_t *w, uint8_t object, int channel_count, int bits_per_sample,
                             int sample_rate, const void *extra_data, size_t extra_data_size) {
    if (!w) return MOV_ERR_INVALID;
    int r = add_track(w);
    if (r == 0)
        r = mr_mov_add_audio(&w->mov.tracks[w->mov.track_count], &w->mov.mvhd,
                             sample_rate > 0 ? uint32_t(sample_rate) : kTextTimescale, object, channel_count,
                             bits_per_sample, sample_rate, extra_data, extra_data_size);
    if (r == 0 && is_aac(object)) w->mov.tracks[w->mov.track_count].nominal_duration = kAacFrameSamples;
    return track_added(w, r);
}

int mr_fmp4_writer_add_video(fmp4_writer_t *w, uint8_t object, int width, int height, const void *extra_data,
                             size_t extra_data_size) {
    if (!w) return MOV_ERR_INVALID;
    int r = add_track(w);
    if (r == 0)
        r = mr_mov_add_video(&w->mov.tracks[w->mov.track_count], &w->mov.mvhd, kVideoTimescale, object, width,
                             height, extra_data, extra_data_size);
    return track_added(w, r);
}

int mr_fmp4_writer_add_subtitle(fmp4_writer_t *w, uint8_t object, const void *extra_data,
                                size_t extra_data_size) {
    if (!w) return MOV_ERR_INVALID;
    int r = add_track(w);
    if (r == 0)
        r = mr_mov_add_subtitle(&w->mov.tracks[w->mov.track_count], &w->mov.mvhd, kTextTimescale, object,
                                extra_data, extra_data_size);
    return track_added(w, r);
}

int mr_fmp4_writer_write(fmp4_writer_t *w, int track, const void *data, size_t bytes, int64_t pts,
                         int64_t dts, int flags) {
    if (!w) return MOV_ERR_INVALID;
    if (track < 0 || track >= w->mov.track_count) return MOV_ERR_BAD_TRACK;
    if ((!data && bytes) || bytes > UINT32_MAX) return MOV_ERR_INVALID;
    const int latched = mov_buffer_error(&w->mov);
    if (latched) return latched;  // a failed writer writes nothing more

    mov_track_t *t = &w->mov.tracks[track];
    const int64_t most_ms = INT64_MAX / int64_t(t->mdhd.timescale ? t->mdhd.timescale : 1);
    if (dts < 0 || pts < 0 || pts > most_ms || dts > most_ms) return MOV_ERR_INVALID;
    uint64_t size = bytes;
    uint8_t *placed = nullptr;
    if (t->handler_type == MOV_VIDEO) {
        if (bytes > INT32_MAX) return MOV_ERR_INVALID;
        placed = payload_room(w, t, pts, dts, flags, bytes);
        const int r = placed ? mr_fmp4_split_nalus_copy(w->nalus, static_cast<const uint8_t *>(data),
                                                        int(bytes), placed)
                             : mr_fmp4_split_nalus(w->nalus, static_cast<const uint8_t *>(data), int(bytes));
        if (r < 0) return r;  // refused: nothing pending changed (nothing placed was written)
        size = nalus_size(w);
    } else if (bytes == 0) {
        return MOV_ERR_INVALID;  // an empty sample would leave nothing to flush
    } else if (bytes <= UINT32_MAX && (placed = payload_room(w, t, pts, dts, flags, bytes)) != nullptr) {
        memcpy(placed, data, bytes);  // an audio or text sample is its bytes as they came
    }
    if (size > UINT32_MAX) return MOV_ERR_INVALID;
    // One time per sample would put decoding out of order: refused, not written backwards.
    if (t->last_dts != MOV_NO_DTS && dts * int64_t(t->mdhd.timescale) / 1000 < t->last_dts)
        return MOV_ERR_INVALID;
    if (append_sample(t) != 0) return MOV_ERR_NOMEM;
    w->open.valid = false;

    // Every track counts from the same origin, time 0 of the pushed clock, so the offset
    // between tracks survives segments and a rebuilt writer.
    const int64_t scaled_pts = pts * int64_t(t->mdhd.timescale) / 1000;
    const int64_t scaled_dts = dts * int64_t(t->mdhd.timescale) / 1000;
    int64_t start = 0, duration = 0;
    place_sample(t, scaled_dts, &start, &duration);
    t->turn_last_duration = duration;
    t->frag_end = start + duration;
    mov_sample_t &s = t->samples[t->sample_count++];
    s.flags = flags;
    // A reordered picture is shown when it was pushed to be, wherever the decode timeline
    // had to place it (decode times that bunch up are spread, one tick at least apart).
    s.pts = scaled_pts != scaled_dts ? scaled_pts : start;
    s.dts = start;
    s.data = data;
    s.offset = w->mdat_size;
    s.bytes = uint32_t(size);
    s.sample_description_index = 1;
    if (t->start_dts == MOV_NO_DTS) t->start_dts = start;
    w->mdat_size += size;
    t->last_dts = scaled_dts;

    w->placed = placed;
    flush(w);
    return mov_buffer_error(&w->mov);
}

int mr_fmp4_writer_append(fmp4_writer_t *w, int track, const void *data, size_t bytes) {
    if (!w) return MOV_ERR_INVALID;
    const int latched = mov_buffer_error(&w->mov);
    if (latched) return latched;
    if (!w->open.valid || w->open.track != track) return MOV_ERR_INVALID;
    if (!data || bytes == 0 || bytes > INT32_MAX) return MOV_ERR_INVALID;
    const int r = mr_fmp4_split_nalus(w->nalus, static_cast<const uint8_t *>(data), int(bytes));
    if (r < 0) return r;
    const uint64_t grown = w->open.bytes + nalus_size(w);
    if (grown + 8 > UINT32_MAX) return MOV_ERR_INVALID;
    mov_ioutil_t *out = &w->mov.io_out;
    write_nalus(out, w, data);
    const int64_t end = out->io.tell(out->param);
    if (end < 0 || !out->io.seek) {
        w->open.valid = false;
        if (out->error == 0) out->error = MOV_ERR_INVALID;  // written, but the sizes say otherwise
        return mov_buffer_error(&w->mov);
    }
    mov_buffer_seek(out, w->open.base + int64_t(w->open.size_at));
    mov_buffer_w32(out, uint32_t(grown));
    mov_buffer_seek(out, w->open.base + int64_t(w->open.mdat_at));
    mov_buffer_w32(out, uint32_t(grown + 8));
    mov_buffer_seek(out, end);
    w->open.bytes = grown;
    return mov_buffer_error(&w->mov);
}

int mr_fmp4_writer_set_frame_rate(fmp4_writer_t *w, int track, uint32_t frames_per_second) {
    if (!w) return MOV_ERR_INVALID;
    if (track < 0 || track >= w->mov.track_count) return MOV_ERR_BAD_TRACK;
    mov_track_t *t = &w->mov.tracks[track];
    if (t->handler_type != MOV_VIDEO) return MOV_ERR_INVALID;
    t->nominal_duration = frames_per_second ? int64_t(t->mdhd.timescale / frames_per_second) : 0;
    return 0;
}

int mr_fmp4_writer_save_segment(fmp4_writer_t *w) {
    if (!w) return MOV_ERR_INVALID;
    flush(w);
    w->open.valid = false;
    w->header_written = 0;
    return mov_buffer_error(&w->mov);
}

int mr_fmp4_writer_init_segment_no_moov(fmp4_writer_t *w) {
    if (!w) return MOV_ERR_INVALID;
    w->header_written = 1;
    return mov_buffer_error(&w->mov);
}

int mr_fmp4_generate_init_mp4(fmp4_writer_t *w, uint8_t *dst, int *size) {
    if (!w || !size || *size < 0) return MOV_ERR_INVALID;
    w->open.valid = false;
    if (!w->header_written) write_init(w, false);
    const int err = mov_buffer_error(&w->mov);
    const int n = mr_array_tell(&w->sink);
    if (err) {
        mr_array_reset(&w->sink);  // never hand out a truncated segment
        *size = 0;
        return err;
    }
    if (n > *size) {
        *size = n;  // kept in the sink for the next call
        return -1;
    }
    if (n && !dst) return MOV_ERR_INVALID;
    if (n) memcpy(dst, w->sink_bytes, size_t(n));
    *size = n;
    mr_array_reset(&w->sink);
    return 0;
}

int mr_fmp4_writer_error(const fmp4_writer_t *w) {
    return w ? mov_buffer_error(&w->mov) : MOV_ERR_INVALID;
}

}  // extern "C"
