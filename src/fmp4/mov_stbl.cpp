// Sample table (ISO/IEC 14496-12 8.5 - 8.7) over the track's pending samples.
// The moov of fragmented output is written with no pending sample, so its tables are empty.
#include <stdlib.h>

#include "mov_internal.h"

namespace {

// Drops the previous table before making the new one, so a build can be repeated on the same
// track. Null comes back both for n == 0 and for a failed malloc; mr_mov_write_stbl tells them
// apart by sample_count. The entries are uninitialised.
template <typename T>
T *alloc_entries(T *&slot, size_t n) {
    free(slot);
    slot = n ? static_cast<T *>(malloc(n * sizeof(T))) : nullptr;
    return slot;
}

// Groups consecutive equal values into (count, value) entries.
template <typename Value>
size_t group(mov_stts_t *out, size_t n, Value value) {
    // `out` needs room for n entries, since no two neighbours may be equal. Values 1024, 1024,
    // 1000 become (2, 1024), (1, 1000). With n == 0 `out` is not touched and may be null.
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = value(i);
        if (count && out[count - 1].sample_delta == v) {
            ++out[count - 1].sample_count;
        } else {
            out[count].sample_count = 1;
            out[count].sample_delta = v;
            ++count;
        }
    }
    return count;
}

// Serves both stts and ctts, which share one layout. With n == 0 it still writes a valid 16-byte
// box with a zero count, and `e` may be null.
void write_entries(mov_t *mov, uint32_t type, uint8_t version, const mov_stts_t *e, size_t n) {
    const uint64_t start = mr_mov_box_begin(mov, type);
    mr_mov_full_box(mov, version, 0);
    mov_buffer_w32(&mov->io, uint32_t(n));
    for (size_t i = 0; i < n; ++i) {
        mov_buffer_w32(&mov->io, e[i].sample_count);
        mov_buffer_w32(&mov->io, e[i].sample_delta);
    }
    mr_mov_box_end(mov, start);
}

// The count precedes the list, so the samples are walked twice with the same test. Sample numbers
// start at 1: keyframes at indexes 0 and 30 are written as 1 and 31.
void write_stss(mov_t *mov) {
    const mov_track_t *t = mov->track;
    size_t keys = 0;
    for (size_t i = 0; i < t->sample_count; ++i) keys += (t->samples[i].flags & MOV_AV_FLAG_KEYFRAME) ? 1 : 0;
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('s', 't', 's', 's'));
    mr_mov_full_box(mov, 0, 0);
    mov_buffer_w32(&mov->io, uint32_t(keys));
    for (size_t i = 0; i < t->sample_count; ++i)
        if (t->samples[i].flags & MOV_AV_FLAG_KEYFRAME) mov_buffer_w32(&mov->io, uint32_t(i + 1));
    mr_mov_box_end(mov, start);
}

void write_stsc(mov_t *mov) {
    const mov_stbl_t &s = mov->track->stbl;
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('s', 't', 's', 'c'));
    mr_mov_full_box(mov, 0, 0);
    mov_buffer_w32(&mov->io, uint32_t(s.stsc_count));
    for (size_t i = 0; i < s.stsc_count; ++i) {
        mov_buffer_w32(&mov->io, s.stsc[i].first_chunk);
        mov_buffer_w32(&mov->io, s.stsc[i].samples_per_chunk);
        mov_buffer_w32(&mov->io, s.stsc[i].sample_description_index);
    }
    mr_mov_box_end(mov, start);
}

// Equal sizes are stored once: three samples of 200 bytes write 200, then count 3, and no table.
// Sizes 200, 200, 180 write 0, count 3, then the three sizes. Without samples both fields are 0.
void write_stsz(mov_t *mov) {
    const mov_track_t *t = mov->track;
    bool same = true;
    for (size_t i = 1; i < t->sample_count && same; ++i) same = t->samples[i].bytes == t->samples[0].bytes;
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('s', 't', 's', 'z'));
    mr_mov_full_box(mov, 0, 0);
    mov_buffer_w32(&mov->io, same && t->sample_count ? t->samples[0].bytes : 0);
    mov_buffer_w32(&mov->io, uint32_t(t->sample_count));
    if (!same)
        for (size_t i = 0; i < t->sample_count; ++i) mov_buffer_w32(&mov->io, t->samples[i].bytes);
    mr_mov_box_end(mov, start);
}

void write_stco(mov_t *mov) {
    const mov_stbl_t &s = mov->track->stbl;
    // One offset beyond 32 bits switches the whole box to co64, because all entries of a table
    // share one width.
    bool co64 = false;
    for (size_t i = 0; i < s.stco_count && !co64; ++i) co64 = s.stco[i] > UINT32_MAX;
    const uint64_t start =
        mr_mov_box_begin(mov, co64 ? MOV_TAG('c', 'o', '6', '4') : MOV_TAG('s', 't', 'c', 'o'));
    mr_mov_full_box(mov, 0, 0);
    mov_buffer_w32(&mov->io, uint32_t(s.stco_count));
    for (size_t i = 0; i < s.stco_count; ++i) {
        if (co64)
            mov_buffer_w64(&mov->io, s.stco[i]);
        else
            mov_buffer_w32(&mov->io, uint32_t(s.stco[i]));
    }
    mr_mov_box_end(mov, start);
}

}  // namespace

// A sample's duration is the distance to the next dts, so the last sample has none to measure and
// gets 1. Dts 0, 1024, 2048 give deltas 1024, 1024, 1, stored as (2, 1024), (1, 1). The unsigned
// cast relies on dts never decreasing, which mr_mov_write_stbl checks first.
size_t mr_mov_build_stts(mov_track_t *t) {
    const size_t n = t->sample_count;
    if (!alloc_entries(t->stbl.stts, n)) return t->stbl.stts_count = 0;
    return t->stbl.stts_count = group(t->stbl.stts, n, [t, n](size_t i) {
               return i + 1 < n ? uint32_t(t->samples[i + 1].dts - t->samples[i].dts) : 1u;
           });
}

size_t mr_mov_build_ctts(mov_track_t *t) {
    const size_t n = t->sample_count;
    if (!alloc_entries(t->stbl.ctts, n)) return t->stbl.ctts_count = 0;
    // Cleared before the scan so that a flag from an earlier set of samples does not carry over.
    // One negative offset is enough to need version 1, where offsets are signed.
    t->flags &= ~MOV_TRACK_FLAG_CTTS_V1;
    for (size_t i = 0; i < n; ++i)
        if (t->samples[i].pts < t->samples[i].dts) t->flags |= MOV_TRACK_FLAG_CTTS_V1;
    return t->stbl.ctts_count = group(t->stbl.ctts, n, [t](size_t i) {
               // A negative offset keeps its two's complement bits: pts - dts = -512 is stored as
               // 0xFFFFFE00.
               return uint32_t(int32_t(t->samples[i].pts - t->samples[i].dts));
           });
}

// Gathers samples whose payloads lie back to back into chunks, filling stco with each chunk's
// offset and stsc with the runs of equal chunk lengths. Chunks of 3, 3 and 2 samples give three
// offsets but only two stsc entries, first_chunk 1 with 3 samples and first_chunk 3 with 2.
size_t mr_mov_build_stco(mov_track_t *t) {
    const size_t n = t->sample_count;
    // Zeroed before allocating, so a failed allocation leaves no count that refers to a freed
    // table.
    t->stbl.stco_count = t->stbl.stsc_count = 0;
    if (!alloc_entries(t->stbl.stco, n) || !alloc_entries(t->stbl.stsc, n)) return 0;
    uint32_t in_chunk = 0;
    uint32_t prev_per_chunk = 0;
    // Runs before the next chunk's offset is appended, so stco_count is then the 1-based number of
    // the chunk being closed. A chunk as long as the one before adds nothing, as an stsc entry
    // holds until the next one. The first call finds in_chunk 0 and does nothing.
    auto close_chunk = [&]() {
        if (in_chunk && in_chunk != prev_per_chunk) {
            t->stbl.stsc[t->stbl.stsc_count++] = {uint32_t(t->stbl.stco_count), in_chunk,
                                                  t->samples[0].sample_description_index};
            prev_per_chunk = in_chunk;
        }
    };
    for (size_t i = 0; i < n; ++i) {
        const mov_sample_t &s = t->samples[i];
        // A payload of 50 bytes at offset 100 is continued by one at 150; any gap starts a new
        // chunk.
        const bool joins = i > 0 && s.offset == t->samples[i - 1].offset + t->samples[i - 1].bytes &&
                           s.sample_description_index == t->samples[i - 1].sample_description_index;
        if (joins) {
            ++in_chunk;
            continue;
        }
        close_chunk();
        t->stbl.stco[t->stbl.stco_count++] = s.offset;
        in_chunk = 1;
    }
    // The loop closes a chunk only when another begins, so the last one is closed here.
    close_chunk();
    return t->stbl.stco_count;
}

// Resetting the struct nulls the pointers and counts, so a second call or a later rebuild starts
// from an empty state.
void mr_mov_free_stbl(mov_track_t *t) {
    free(t->stbl.stts);
    free(t->stbl.ctts);
    free(t->stbl.stco);
    free(t->stbl.stsc);
    t->stbl = mov_stbl_t{};
}

// Checks the sample order and builds all tables before opening the box, so a refusal writes no
// part of stbl. It must run after mov->track is set.
size_t mr_mov_write_stbl(mov_t *mov) {
    mov_track_t *t = mov->track;
    for (size_t i = 1; i < t->sample_count; ++i) {
        if (t->samples[i].dts < t->samples[i - 1].dts) {
            mov_fail(mov, MOV_ERR_INVALID);  // decreasing dts cannot be described by stts
            return 0;
        }
    }
    mr_mov_build_stts(t);
    mr_mov_build_ctts(t);
    mr_mov_build_stco(t);
    // Null tables are normal when there are no samples, so they count as a failed allocation only
    // when samples exist.
    if (t->sample_count && !(t->stbl.stts && t->stbl.ctts && t->stbl.stco && t->stbl.stsc)) {
        mov_fail(mov, MOV_ERR_NOMEM);
        return 0;
    }
    // ctts is left out when every offset is zero, since a reader then takes composition time to
    // equal decode time.
    bool has_ctts = false;
    for (size_t i = 0; i < t->stbl.ctts_count && !has_ctts; ++i) has_ctts = t->stbl.ctts[i].sample_delta != 0;

    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('s', 't', 'b', 'l'));
    mr_mov_write_stsd(mov);
    write_entries(mov, MOV_TAG('s', 't', 't', 's'), 0, t->stbl.stts, t->stbl.stts_count);
    // The test is on the track header's size, not the handler type. A track without stss is read
    // as having only sync samples, which suits audio.
    if (t->tkhd.width && t->tkhd.height) write_stss(mov);
    if (has_ctts)
        write_entries(mov, MOV_TAG('c', 't', 't', 's'), (t->flags & MOV_TRACK_FLAG_CTTS_V1) ? 1 : 0,
                      t->stbl.ctts, t->stbl.ctts_count);
    write_stsc(mov);
    write_stsz(mov);
    write_stco(mov);
    return mr_mov_box_end(mov, start);
}
