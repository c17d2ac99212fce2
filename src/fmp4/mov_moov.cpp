// File-type, movie and track boxes (ISO/IEC 14496-12 4.3, 8.2 - 8.7).
//
//   moov: mvhd, trak per track { tkhd, [edts/elst], mdia { mdhd, hdlr, minf { vmhd|smhd, dinf, stbl } } },
//         mvex { trex per track }, [udta]
//   minf media header: vmhd (video), smhd (audio), nmhd (text)
#include <string.h>

#include "mov_internal.h"

namespace {

// 1.0 as 16.16 fixed point; the edit list writes it as its media rate.
constexpr uint32_t kUnity = 0x00010000;

// Emits 36 bytes: nine 32-bit values in array order. The cast keeps the bit pattern of negative
// entries. The fixed sizes 92 (tkhd) and 108 (mvhd) count on exactly this length.
void write_matrix(mov_ioutil_t *io, const int32_t *m) {
    for (int i = 0; i < 9; ++i) mov_buffer_w32(io, uint32_t(m[i]));
}

// The size is written up front as a constant instead of being patched, so it must be raised by
// hand if a field is added: 12 bytes of full-box header, 36 of ids, times, reserved and 16-bit
// fields, 36 of matrix and 8 of width and height make 92. Version 0 stores times and duration in
// 32 bits, hence the casts.
size_t write_tkhd(mov_t *mov) {
    const mov_tkhd_t &t = mov->track->tkhd;
    mov_ioutil_t *io = &mov->io;
    mov_buffer_w32(io, 92);
    mov_buffer_w32(io, MOV_TAG('t', 'k', 'h', 'd'));
    mr_mov_full_box(mov, 0, t.flags);
    mov_buffer_w32(io, uint32_t(t.creation_time));
    mov_buffer_w32(io, uint32_t(t.modification_time));
    mov_buffer_w32(io, t.track_ID);
    mov_buffer_w32(io, 0);  // reserved
    mov_buffer_w32(io, uint32_t(t.duration));
    mov_buffer_zeros(io, 8);  // reserved
    mov_buffer_w16(io, uint16_t(t.layer));
    mov_buffer_w16(io, uint16_t(t.alternate_group));
    mov_buffer_w16(io, uint16_t(t.volume));
    mov_buffer_w16(io, 0);  // reserved
    write_matrix(io, t.matrix);
    mov_buffer_w32(io, t.width);
    mov_buffer_w32(io, t.height);
    return 92;
}

// Timescale and duration here are the track's own, while the edit list converts its start delay to
// the movie timescale held in mvhd. The total is fixed: 12 bytes of header, 16 of times, timescale
// and duration, 4 of language and pre_defined.
size_t write_mdhd(mov_t *mov) {
    const mov_mdhd_t &m = mov->track->mdhd;
    mov_ioutil_t *io = &mov->io;
    mov_buffer_w32(io, 32);
    mov_buffer_w32(io, MOV_TAG('m', 'd', 'h', 'd'));
    mr_mov_full_box(mov, 0, 0);
    mov_buffer_w32(io, uint32_t(m.creation_time));
    mov_buffer_w32(io, uint32_t(m.modification_time));
    mov_buffer_w32(io, m.timescale);
    mov_buffer_w32(io, uint32_t(m.duration));
    // Each letter is stored as its ASCII code minus 0x60, so "und" is 21, 14, 4 and packs to 21 <<
    // 10 | 14 << 5 | 4 = 0x55C4. The mask keeps those 15 bits.
    mov_buffer_w16(io, m.language & 0x7FFF);  // pad bit 0
    mov_buffer_w16(io, 0);                    // pre_defined
    return 32;
}

// handler_descr must be a non-null, NUL-terminated string, because strlen sets both the box size
// and the number of bytes copied. An empty name still writes its terminator, giving 33 bytes.
size_t write_hdlr(mov_t *mov) {
    const mov_track_t *t = mov->track;
    const size_t name = strlen(t->handler_descr) + 1;  // with its NUL
    mov_ioutil_t *io = &mov->io;
    mov_buffer_w32(io, uint32_t(32 + name));
    mov_buffer_w32(io, MOV_TAG('h', 'd', 'l', 'r'));
    mr_mov_full_box(mov, 0, 0);
    mov_buffer_w32(io, 0);  // pre_defined
    mov_buffer_w32(io, t->handler_type);
    mov_buffer_zeros(io, 12);  // reserved
    mov_buffer_write(io, t->handler_descr, name);
    return 32 + name;
}

// The lengths nest and are spelled out by hand: the 12-byte url entry sits in a 28-byte dref (16 +
// 12), which sits in the 36-byte dinf (8 + 28). Changing one entry means changing the sizes around
// it. Flag 1 on the url entry says the media is in this same file, so no location string follows.
size_t write_dinf(mov_t *mov) {
    static constexpr uint8_t kDinf[] = {
        0, 0, 0, 36, 'd', 'i', 'n', 'f',                          //
        0, 0, 0, 28, 'd', 'r', 'e', 'f', 0, 0, 0, 0, 0, 0, 0, 1,  // one entry
        0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1,              // self-contained
    };
    mov_buffer_write(&mov->io, kDinf, sizeof(kDinf));
    return sizeof(kDinf);
}

size_t write_mdia(mov_t *mov) {
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('m', 'd', 'i', 'a'));
    write_mdhd(mov);
    write_hdlr(mov);
    mr_mov_write_minf(mov);
    return mr_mov_box_end(mov, start);
}

}  // namespace

// The size is computed first, so brands_count must already be final and no larger than the 8 slots
// of compatible_brands. Three brands give 16 + 12 = 28 bytes.
size_t mr_mov_write_ftyp(mov_t *mov, uint32_t type) {
    const mov_ftyp_t &f = mov->ftyp;
    const size_t size = 16 + 4 * size_t(f.brands_count);
    mov_buffer_w32(&mov->io, uint32_t(size));
    mov_buffer_w32(&mov->io, type);
    mov_buffer_w32(&mov->io, f.major_brand);
    mov_buffer_w32(&mov->io, f.minor_version);
    for (int i = 0; i < f.brands_count; ++i) mov_buffer_w32(&mov->io, f.compatible_brands[i]);
    return size;
}

// The leading 28 counts the 8-byte header and the 20 characters of text after it; it must follow
// any change to the text.
size_t mr_mov_write_free(mov_t *mov) {
    static constexpr uint8_t kFree[] = {0,   0,   0,   28,  'f', 'r', 'e', 'e', 'b', 'o', 'x', 'w', 'r', 'i',
                                        't', 'e', 'r', '-', 'f', 'm', 'p', '4', '-', 'b', 'u', 'i', 'l', 'd'};
    mov_buffer_write(&mov->io, kFree, sizeof(kFree));
    return sizeof(kFree);
}

size_t mr_mov_write_mvhd(mov_t *mov) {
    const mov_mvhd_t &m = mov->mvhd;
    mov_ioutil_t *io = &mov->io;
    mov_buffer_w32(io, 108);
    mov_buffer_w32(io, MOV_TAG('m', 'v', 'h', 'd'));
    mr_mov_full_box(mov, 0, 0);
    mov_buffer_w32(io, uint32_t(m.creation_time));
    mov_buffer_w32(io, uint32_t(m.modification_time));
    mov_buffer_w32(io, m.timescale);
    mov_buffer_w32(io, uint32_t(m.duration));
    mov_buffer_w32(io, m.rate);
    mov_buffer_w16(io, m.volume);
    mov_buffer_zeros(io, 10);  // reserved
    write_matrix(io, m.matrix);
    mov_buffer_zeros(io, 24);  // pre_defined
    mov_buffer_w32(io, m.next_track_ID);
    return 108;
}

// Sets mov->track for each track in turn, since everything under trak reads its data through that
// pointer; after the loop it stays on the last track. mvex walks mov->tracks itself and does not
// depend on it.
size_t mr_mov_write_moov(mov_t *mov) {
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('m', 'o', 'o', 'v'));
    mr_mov_write_mvhd(mov);
    for (int i = 0; i < mov->track_count; ++i) {
        mov->track = &mov->tracks[i];
        mr_mov_write_trak(mov);
    }
    mr_mov_write_mvex(mov);
    // udta is optional: a null pointer or a zero size leaves the box out altogether rather than
    // writing an empty one.
    if (mov->udta && mov->udta_size) mr_mov_write_udta(mov);
    return mr_mov_box_end(mov, start);
}

size_t mr_mov_write_trak(mov_t *mov) {
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('t', 'r', 'a', 'k'));
    write_tkhd(mov);
    // With no pending samples there is no first timestamp to build an edit from, so edts is left
    // out as a whole instead of being written empty.
    if (mov->track->sample_count) {
        const uint64_t edts = mr_mov_box_begin(mov, MOV_TAG('e', 'd', 't', 's'));
        mr_mov_write_elst(mov);
        mr_mov_box_end(mov, edts);
    }
    write_mdia(mov);
    return mr_mov_box_end(mov, start);
}

// Maps the track's media time onto the movie timeline. A late start becomes an empty edit, and the
// first sample's composition offset becomes the media time where the real edit begins. It reads
// samples[0], so it needs the pending samples to begin with the track's first one.
size_t mr_mov_write_elst(mov_t *mov) {
    const mov_track_t *t = mov->track;
    if (!t->sample_count) return 0;
    if (t->samples[0].dts != t->start_dts) {
        mov_fail(mov, MOV_ERR_INVALID);  // the edit list would not start at the track's first sample
        return 0;
    }
    const int64_t first_pts = t->samples[0].pts;
    // Converts from track to movie timescale, rounding down: a first pts of 45000 at 90000 ticks
    // per second, in a movie timescale of 1000, gives 500. The track timescale must not be zero. A
    // first pts of zero or below gives no delay.
    const int64_t empty = first_pts > 0 ? first_pts * int64_t(mov->mvhd.timescale) / t->mdhd.timescale : 0;
    // Sample times in the tables count from the first dts, so the first picture sits at pts - dts
    // there. With dts 0 and pts 3000 the edit starts at 3000, which skips the gap before the first
    // displayed sample.
    const int64_t media_time = first_pts > t->samples[0].dts ? first_pts - t->samples[0].dts : 0;
    const uint64_t duration = t->tkhd.duration;
    // One version covers the whole box, so a single value too large for its 32-bit field moves
    // both edits to 64-bit. media_time is compared with INT32_MAX because that field is signed.
    const bool v1 = duration > UINT32_MAX || uint64_t(empty) > UINT32_MAX || media_time > INT32_MAX;
    // Must agree with the edit() calls below: one for the media, plus one when there is a delay.
    const uint32_t count = empty > 0 ? 2 : 1;

    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('e', 'l', 's', 't'));
    mr_mov_full_box(mov, v1 ? 1 : 0, 0);
    mov_buffer_w32(&mov->io, count);
    auto edit = [&](uint64_t segment_duration, int64_t time) {
        if (v1) {
            mov_buffer_w64(&mov->io, segment_duration);
            mov_buffer_w64(&mov->io, uint64_t(time));
        } else {
            mov_buffer_w32(&mov->io, uint32_t(segment_duration));
            mov_buffer_w32(&mov->io, uint32_t(int32_t(time)));
        }
        mov_buffer_w32(&mov->io, kUnity);  // media rate 1.0
    };
    // A media time of -1 marks an empty edit, during which nothing is presented. It is stored as
    // all one bits in either width and has to come before the media edit.
    if (empty > 0) edit(uint64_t(empty), -1);
    edit(duration, media_time);
    return mr_mov_box_end(mov, start);
}

size_t mr_mov_write_minf(mov_t *mov) {
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('m', 'i', 'n', 'f'));
    mov_ioutil_t *io = &mov->io;
    if (mov->track->handler_type == MOV_VIDEO) {
        mov_buffer_w32(io, 20);
        mov_buffer_w32(io, MOV_TAG('v', 'm', 'h', 'd'));
        // The file format standard fixes the vmhd flags at 1, unlike the zero used for smhd and
        // nmhd.
        mr_mov_full_box(mov, 0, 1);
        mov_buffer_zeros(io, 8);  // graphics mode, opcolor
    } else if (mov->track->handler_type == MOV_AUDIO) {
        mov_buffer_w32(io, 16);
        mov_buffer_w32(io, MOV_TAG('s', 'm', 'h', 'd'));
        mr_mov_full_box(mov, 0, 0);
        mov_buffer_w32(io, 0);  // balance, reserved
    } else if (mov_is_text_handler(mov->track->handler_type)) {
        mov_buffer_w32(io, 12);
        mov_buffer_w32(io, MOV_TAG('n', 'm', 'h', 'd'));
        mr_mov_full_box(mov, 0, 0);
    } else {
        // Returns with minf still open; the latched error makes later sink writes no-ops and is
        // what mov_buffer_error reports.
        mov_fail(mov, MOV_ERR_INVALID);
        return 0;
    }
    write_dinf(mov);
    mr_mov_write_stbl(mov);
    return mr_mov_box_end(mov, start);
}

// Each trex is 32 bytes, so two tracks give 8 + 64 = 72. Its presence tells a reader that
// fragments may follow, and its values are the defaults those fragments fall back on.
size_t mr_mov_write_mvex(mov_t *mov) {
    const size_t size = 8 + 32 * size_t(mov->track_count);
    mov_ioutil_t *io = &mov->io;
    mov_buffer_w32(io, uint32_t(size));
    mov_buffer_w32(io, MOV_TAG('m', 'v', 'e', 'x'));
    for (int i = 0; i < mov->track_count; ++i) {
        const mov_trex_t &t = mov->tracks[i].trex;
        mov_buffer_w32(io, 32);
        mov_buffer_w32(io, MOV_TAG('t', 'r', 'e', 'x'));
        mov_buffer_w32(io, 0);  // version, flags
        mov_buffer_w32(io, t.track_ID);
        mov_buffer_w32(io, t.default_sample_description_index);
        mov_buffer_w32(io, t.default_sample_duration);
        mov_buffer_w32(io, t.default_sample_size);
        mov_buffer_w32(io, t.default_sample_flags);
    }
    return size;
}

size_t mr_mov_write_udta(mov_t *mov) {
    // The 8-byte header and the payload together must fit the 32-bit size field, so the limit is
    // checked before anything is written.
    if (mov->udta_size > UINT32_MAX - 8) {
        mov_fail(mov, MOV_ERR_INVALID);
        return 0;
    }
    mov_buffer_w32(&mov->io, uint32_t(8 + mov->udta_size));
    mov_buffer_w32(&mov->io, MOV_TAG('u', 'd', 't', 'a'));
    // The payload is copied as it stands, so it must already be a sequence of complete boxes.
    mov_buffer_write(&mov->io, mov->udta, mov->udta_size);
    return 8 + mov->udta_size;
}
