// Movie fragment boxes (ISO/IEC 14496-12 8.8) and the segment index of segment mode.
//
//   moof { mfhd, traf per track with pending samples { tfhd, tfdt, trun per contiguous run } }
#include <string.h>

#include "mov_internal.h"

namespace {

// Bits of the trun flags. The first two each add one field per box, the other three each add one
// 4-byte field to every sample of the run.
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunFirstSampleFlags = 0x000004;
constexpr uint32_t kTrunDuration = 0x000100;
constexpr uint32_t kTrunSize = 0x000200;
constexpr uint32_t kTrunCompositionOffset = 0x000800;
constexpr uint32_t kSyncSampleFlags = 0x02000000;

// Duration of sample i: up to the next pending sample, the last one as long as the step before it.
int64_t sample_duration(const mov_track_t *t, size_t i) {
    return i + 1 < t->sample_count ? t->samples[i + 1].dts - t->samples[i].dts : t->turn_last_duration;
}

// Takes the first pending sample's duration and size as the fragment's defaults and keeps them in
// the track. mr_mov_write_trun compares its samples with these values, so this has to run before
// the track's first trun.
size_t write_tfhd(mov_t *mov) {
    mov_track_t *t = mov->track;
    t->tfhd.default_sample_duration =
        uint32_t(t->sample_count > 1 ? t->samples[1].dts - t->samples[0].dts : t->turn_last_duration);
    t->tfhd.default_sample_size = t->samples[0].bytes;
    mov_ioutil_t *io = &mov->io;
    // Position of the default_sample_size field: 8 bytes of size and type, 4 of version and flags,
    // then track ID, description index and duration at 4 each make 24.
    t->tfhd.size_at = mov_buffer_tell(io) + 24;
    // The size is fixed because all four optional fields are written, so tfhd.flags has to
    // announce exactly those four.
    mov_buffer_w32(io, 32);
    mov_buffer_w32(io, MOV_TAG('t', 'f', 'h', 'd'));
    mr_mov_full_box(mov, 0, t->tfhd.flags);
    mov_buffer_w32(io, t->tkhd.track_ID);
    mov_buffer_w32(io, t->tfhd.sample_description_index);
    mov_buffer_w32(io, t->tfhd.default_sample_duration);
    mov_buffer_w32(io, t->tfhd.default_sample_size);
    mov_buffer_w32(io, t->tfhd.default_sample_flags);
    return 32;
}

// Writes the decode time of the first pending sample, in 32 bits below 2^31 and in 64 bits from
// there on. At a 90 kHz timescale the switch comes after about 6.6 hours.
// mr_mov_lone_fragment_size and mr_mov_write_lone_fragment use the same limit and have to change
// with it.
size_t write_tfdt(mov_t *mov) {
    mov_track_t *t = mov->track;
    t->tfdt_dts = uint64_t(t->samples[0].dts);  // the writer places samples on a common timeline
    const bool v1 = t->tfdt_dts >= (uint64_t(1) << 31);
    mov_buffer_w32(&mov->io, v1 ? 20 : 16);
    mov_buffer_w32(&mov->io, MOV_TAG('t', 'f', 'd', 't'));
    mr_mov_full_box(mov, v1 ? 1 : 0, 0);
    if (v1)
        mov_buffer_w64(&mov->io, t->tfdt_dts);
    else
        mov_buffer_w32(&mov->io, uint32_t(t->tfdt_dts));
    return v1 ? 20 : 16;
}

size_t write_traf(mov_t *mov, uint32_t data_offset_base) {
    const mov_track_t *t = mov->track;
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('t', 'r', 'a', 'f'));
    write_tfhd(mov);
    write_tfdt(mov);
    // A trun has one data offset, so its samples must lie back to back. Samples of 100, 50 and 70
    // bytes at offsets 0, 100 and 300 give two boxes: the second starts where the first ends, but
    // 100 + 50 is not 300.
    for (size_t i = 0; i < t->sample_count;) {
        size_t j = i + 1;
        while (j < t->sample_count &&
               t->samples[j].offset == t->samples[j - 1].offset + t->samples[j - 1].bytes)
            ++j;
        mr_mov_write_trun(mov, i, j - i, data_offset_base);
        i = j;
    }
    return mr_mov_box_end(mov, start);
}

}  // namespace

size_t mr_mov_write_trun(mov_t *mov, size_t from, size_t count, uint32_t data_offset_base) {
    const mov_track_t *t = mov->track;
    // The last test catches a sum that wraps around, which would otherwise pass the range check.
    if (count == 0 || from + count > t->sample_count || from + count < from) {
        mov_fail(mov, MOV_ERR_INVALID);
        return 0;
    }
    const mov_sample_t *s = t->samples + from;
    uint32_t flags = kTrunDataOffset;
    if (s[0].flags & MOV_AV_FLAG_KEYFRAME) flags |= kTrunFirstSampleFlags;
    // One sample that differs from a default adds the field to the whole run. With a default of
    // 3000, durations 3000, 3000 and 3030 cost three duration entries, 12 bytes.
    for (size_t i = 0; i < count; ++i) {
        if (uint32_t(sample_duration(t, from + i)) != t->tfhd.default_sample_duration) flags |= kTrunDuration;
        if (s[i].bytes != t->tfhd.default_sample_size) flags |= kTrunSize;
        if (s[i].pts != s[i].dts) flags |= kTrunCompositionOffset;
    }
    const uint64_t data_offset = uint64_t(data_offset_base) + s[0].offset;
    if (data_offset > INT32_MAX) {
        mov_fail(mov, MOV_ERR_INVALID);  // the signed 32-bit data offset cannot reach the payload
        return 0;
    }
    const size_t per_sample = 4 * (((flags & kTrunDuration) ? 1 : 0) + ((flags & kTrunSize) ? 1 : 0) +
                                   ((flags & kTrunCompositionOffset) ? 1 : 0));
    // The fixed 20 bytes are size, type, version with flags, sample count and data offset. A run
    // of three starting with a keyframe, with durations and sizes present, takes 20 + 4 + 3 * 8 =
    // 48. Everything that can be refused is checked before the first write, so no partial trun is
    // left behind.
    const uint64_t size = 20 + ((flags & kTrunFirstSampleFlags) ? 4 : 0) + per_sample * uint64_t(count);
    if (size > UINT32_MAX) {
        mov_fail(mov, MOV_ERR_INVALID);
        return 0;
    }

    mov_ioutil_t *io = &mov->io;
    mov_buffer_w32(io, uint32_t(size));
    mov_buffer_w32(io, MOV_TAG('t', 'r', 'u', 'n'));
    mr_mov_full_box(mov, 1, flags);  // version 1: signed composition offsets
    mov_buffer_w32(io, uint32_t(count));
    mov_buffer_w32(io, uint32_t(data_offset));
    if (flags & kTrunFirstSampleFlags) mov_buffer_w32(io, kSyncSampleFlags);
    for (size_t i = 0; i < count; ++i) {
        if (flags & kTrunDuration) mov_buffer_w32(io, uint32_t(sample_duration(t, from + i)));
        if (flags & kTrunSize) mov_buffer_w32(io, s[i].bytes);
        if (flags & kTrunCompositionOffset) mov_buffer_w32(io, uint32_t(int32_t(s[i].pts - s[i].dts)));
    }
    return size_t(size);
}

// Tracks without pending samples get no traf. The loop moves mov->track along and leaves it on the
// last track.
size_t mr_mov_write_moof(mov_t *mov, uint32_t fragment, uint32_t data_offset_base) {
    const uint64_t start = mr_mov_box_begin(mov, MOV_TAG('m', 'o', 'o', 'f'));
    mov->moof_offset = start;
    mr_mov_write_mfhd(mov, fragment);
    for (int i = 0; i < mov->track_count; ++i) {
        mov->track = &mov->tracks[i];
        if (mov->track->sample_count) write_traf(mov, data_offset_base);
    }
    return mr_mov_box_end(mov, start);
}

namespace {

uint8_t *put32(uint8_t *p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);  // boxes are big-endian: one store instead of four
    // memcpy, because p is a plain byte pointer with no promised alignment.
    memcpy(p, &v, 4);
#else
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
#endif
    return p + 4;
}

}  // namespace

// Bytes mr_mov_write_lone_fragment produces for such a sample, the 8-byte mdat header included.
// The sum follows the box order: moof header, mfhd, traf header, tfhd, tfdt, trun, mdat header. A
// keyframe with pts equal to dts and a small dts gives 8 + 16 + 8 + 32 + 16 + 24 + 8 = 112.
size_t mr_mov_lone_fragment_size(int64_t pts, int64_t dts, int flags) {
    const bool v1 = uint64_t(dts) >= (uint64_t(1) << 31);
    const size_t trun = 20 + ((flags & MOV_AV_FLAG_KEYFRAME) ? 4 : 0) + (pts != dts ? 4 : 0);
    return 8 + 16 + 8 + 32 + (v1 ? 20 : 16) + trun + 8;
}

// Builds the moof and the mdat header directly in out when exactly one sample is pending over all
// tracks. Otherwise, or when a size or offset does not fit its field, it returns 0 with out and
// the track state untouched and no error latched. The bytes have to stay in step with write_tfhd,
// write_tfdt and mr_mov_write_trun.
size_t mr_mov_write_lone_fragment(mov_t *mov, uint32_t fragment, uint64_t mdat_size,
                                  uint8_t out[MOV_LONE_FRAGMENT_MAX]) {
    mov_track_t *t = nullptr;
    for (int i = 0; i < mov->track_count; ++i) {
        if (mov->tracks[i].sample_count == 0) continue;
        if (t || mov->tracks[i].sample_count != 1) return 0;
        t = &mov->tracks[i];
    }
    if (!t || mdat_size + 8 > UINT32_MAX) return 0;
    const mov_sample_t &s = t->samples[0];
    // What write_tfhd, write_tfdt and mr_mov_write_trun decide for one sample: its duration
    // and size are the fragment's defaults, so the trun carries neither.
    const bool v1 = uint64_t(s.dts) >= (uint64_t(1) << 31);
    const bool key = (s.flags & MOV_AV_FLAG_KEYFRAME) != 0;
    const bool cto = s.pts != s.dts;
    const uint32_t tfdt = v1 ? 20 : 16;
    const uint32_t trun = 20 + (key ? 4 : 0) + (cto ? 4 : 0);
    const uint32_t traf = 8 + 32 + tfdt + trun;
    // The lone size counts the mdat header, which is not part of moof.
    const uint32_t moof = uint32_t(mr_mov_lone_fragment_size(s.pts, s.dts, s.flags)) - 8;
    // The payload starts behind moof and the mdat header: a moof of 104 bytes and a sample at
    // offset 0 give 112.
    const uint64_t data_offset = uint64_t(moof) + 8 + s.offset;
    if (data_offset > INT32_MAX) return 0;

    // Leaves the same state behind as the box-by-box path, including mov->track on the last track.
    // Positions count from the start of out, so moof lies at 0 and the default size field at 56.
    t->tfhd.default_sample_duration = uint32_t(t->turn_last_duration);
    t->tfhd.default_sample_size = s.bytes;
    t->tfhd.size_at = 8 + 16 + 8 + 24;
    t->tfdt_dts = uint64_t(s.dts);
    mov->moof_offset = 0;
    mov->track = &mov->tracks[mov->track_count - 1];

    uint8_t *p = out;
    p = put32(p, moof);
    p = put32(p, MOV_TAG('m', 'o', 'o', 'f'));
    p = put32(p, 16);
    p = put32(p, MOV_TAG('m', 'f', 'h', 'd'));
    p = put32(p, 0);
    p = put32(p, fragment);
    p = put32(p, traf);
    p = put32(p, MOV_TAG('t', 'r', 'a', 'f'));
    p = put32(p, 32);
    p = put32(p, MOV_TAG('t', 'f', 'h', 'd'));
    // Version 0 takes the top byte, so the flags are cut to their 24 bits.
    p = put32(p, t->tfhd.flags & 0xFFFFFF);
    p = put32(p, t->tkhd.track_ID);
    p = put32(p, t->tfhd.sample_description_index);
    p = put32(p, t->tfhd.default_sample_duration);
    p = put32(p, t->tfhd.default_sample_size);
    p = put32(p, t->tfhd.default_sample_flags);
    p = put32(p, tfdt);
    p = put32(p, MOV_TAG('t', 'f', 'd', 't'));
    if (v1) {
        p = put32(p, 0x01000000);
        // High half of the 64-bit time; the low half is written below for both versions.
        p = put32(p, uint32_t(t->tfdt_dts >> 32));
    } else {
        p = put32(p, 0);
    }
    p = put32(p, uint32_t(t->tfdt_dts));
    p = put32(p, trun);
    p = put32(p, MOV_TAG('t', 'r', 'u', 'n'));
    p = put32(p, 0x01000000 | kTrunDataOffset | (key ? kTrunFirstSampleFlags : 0) |
                     (cto ? kTrunCompositionOffset : 0));  // version 1: signed composition offsets
    p = put32(p, 1);
    p = put32(p, uint32_t(data_offset));
    if (key) p = put32(p, kSyncSampleFlags);
    if (cto) p = put32(p, uint32_t(int32_t(s.pts - s.dts)));
    p = put32(p, uint32_t(mdat_size + 8));
    p = put32(p, MOV_TAG('m', 'd', 'a', 't'));
    return size_t(p - out);
}

// Indexes the pending samples of mov->track, which the caller has to select first, as one
// reference. The duration runs from the first sample's pts to the end of the last one: pts 0, 3000
// and 6000 with a last duration of 3000 give 9000. Without samples both time and duration are 0.
size_t mr_mov_write_sidx(mov_t *mov, uint64_t first_offset) {
    const mov_track_t *t = mov->track;
    int64_t earliest = 0, duration = 0;
    if (t->sample_count) {
        earliest = t->samples[0].pts;
        duration = t->samples[t->sample_count - 1].pts + t->turn_last_duration - earliest;
    }
    mov_ioutil_t *io = &mov->io;
    mov_buffer_w32(io, 52);
    mov_buffer_w32(io, MOV_TAG('s', 'i', 'd', 'x'));
    mr_mov_full_box(mov, 1, 0);
    mov_buffer_w32(io, t->tkhd.track_ID);  // reference ID
    mov_buffer_w32(io, t->mdhd.timescale);
    mov_buffer_w64(io, uint64_t(earliest));
    mov_buffer_w64(io, first_offset);
    mov_buffer_w16(io, 0);  // reserved
    mov_buffer_w16(io, 1);  // reference count
    mov_buffer_w32(io, 0);  // reference type 0, referenced size
    mov_buffer_w32(io, uint32_t(duration));
    mov_buffer_w32(io, 0x90000000);  // starts with SAP, SAP type 1
    return 52;
}
