/*
 * Keeps the H.265 parameter sets of a stream, plus any other NAL units its configuration record
 * carries, in one byte buffer with a table of entries pointing into it by offset.
 * mpeg4_hevc_update accepts sets from the stream and from the record loader, and put files each
 * under its type, id and ref_id. Accepted sets also refresh the stream-wide fields, which the
 * loader afterwards overwrites with the record's own header. The sample converter uses the length
 * size and the stored sets to produce a start-code stream that can be joined at a random access
 * picture.
 */
#include "mpeg4_hevc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "ps_parse.h"
#include "ps_store.h"

namespace {

// The type is the six bits above the lowest bit of the first byte that follow the top bit: 0x42
// gives 33.
int nal_type(const uint8_t *nal) {
    return (nal[0] >> 1) & 0x3F;
}

void apply_ptl(mpeg4_hevc_t *hevc, const media::HevcPtl &ptl) {
    hevc->general_profile_space = ptl.profile_space;
    hevc->general_tier_flag = ptl.tier;
    hevc->general_profile_idc = ptl.profile_idc;
    hevc->general_profile_compatibility_flags = ptl.compatibility;
    hevc->general_constraint_indicator_flags = ptl.constraints;
    hevc->general_level_idc = ptl.level;
}

template <class Fn>
void each_nalu(mpeg4_hevc_t *hevc, Fn fn) {
    for (int i = 0; i < hevc->numOfArrays; ++i) fn(hevc->nalu[i]);
}

// Closes the gap in both the bytes and the table. With entries at offsets 0, 10 and 15 of sizes
// 10, 5 and 8, removing the second moves eight bytes down to 10, sets off from 23 to 18 and the
// last offset from 15 to 10.
void remove_entry(mpeg4_hevc_t *hevc, int i) {
    // A copy, because the table move below overwrites this slot while its size and offset are
    // still needed.
    const mpeg4_hevc_nalu_t e = hevc->nalu[i];
    const size_t tail = e.offset + e.bytes;
    std::memmove(hevc->data + e.offset, hevc->data + tail, hevc->off - tail);
    hevc->off = static_cast<uint16_t>(hevc->off - e.bytes);
    std::memmove(&hevc->nalu[i], &hevc->nalu[i + 1], (hevc->numOfArrays - i - 1) * sizeof e);
    --hevc->numOfArrays;
    // Runs after the count drops, so it visits only surviving entries; those that lay behind the
    // gap move down by its size.
    each_nalu(hevc, [&](mpeg4_hevc_nalu_t &other) {
        if (other.offset >= tail) other.offset = static_cast<uint16_t>(other.offset - e.bytes);
    });
}

// Replaces the entry with the same type, id and ref_id, or appends one. The result of ps_store_put
// is passed on, positive when the store changed.
int put(mpeg4_hevc_t *hevc, int type, const media::HevcPs &p, const uint8_t *nal, size_t bytes) {
    int i = 0;
    while (i < hevc->numOfArrays &&
           !(hevc->nalu[i].type == type && hevc->nalu[i].id == p.id && hevc->nalu[i].ref_id == p.ref_id))
        ++i;
    const bool fresh = i == hevc->numOfArrays;
    // A full table can still take a replacement.
    if (fresh && hevc->numOfArrays >= MPEG4_HEVC_MAX_NALU) return -1;
    mpeg4_hevc_nalu_t *e = &hevc->nalu[i];
    const int r = media::ps_store_put(hevc->data, sizeof hevc->data, &hevc->off, e, fresh, nal, bytes,
                                      [hevc](auto fn) { each_nalu(hevc, fn); });
    // The describing fields are filled in only after the bytes are stored; a replaced entry keeps
    // its key and its array_completeness.
    if (r > 0 && fresh) {
        e->array_completeness = 1;
        e->type = static_cast<uint8_t>(type);
        e->id = static_cast<uint8_t>(p.id);
        e->ref_id = static_cast<uint8_t>(p.ref_id);
        ++hevc->numOfArrays;
    }
    return r;
}

// A set stored byte for byte (encoders repeat theirs before every key frame): parsing it again
// would find the entry it already is. A VPS also drops stored SEI, so it counts only when
// there is none.
bool stored_as_is(const mpeg4_hevc_t *hevc, int type, const uint8_t *nal, size_t bytes) {
    // The search cannot stop at the first match, since an SEI entry further on still rules out the
    // shortcut for a VPS.
    bool found = false;
    for (int i = 0; i < hevc->numOfArrays; ++i) {
        const mpeg4_hevc_nalu_t &e = hevc->nalu[i];
        if (type == H265_NAL_VPS && (e.type == H265_NAL_SEI_PREFIX || e.type == H265_NAL_SEI_SUFFIX))
            return false;
        if (e.type == type && e.bytes == bytes && std::memcmp(hevc->data + e.offset, nal, bytes) == 0)
            found = true;
    }
    return found;
}

// The record of the stored sets; the store took each whole up to the fields it keeps.
int store_record(const mpeg4_hevc_t *hevc, uint8_t *data, size_t bytes) {
    // The array below has room for exactly this many entries.
    if (!hevc || hevc->numOfArrays > MPEG4_HEVC_MAX_NALU) return -1;
    mpeg4_ps_ref_t sets[MPEG4_HEVC_MAX_NALU];
    for (int i = 0; i < hevc->numOfArrays; ++i)
        sets[i] = {hevc->data + hevc->nalu[i].offset, hevc->nalu[i].bytes, hevc->nalu[i].array_completeness};
    const int r = mpeg4_hevc_record_write(sets, hevc->numOfArrays, 0, data, bytes);
    return r < 0 ? -1 : r;
}

}  // namespace

extern "C" {

// Returns 1 when the store changed, 0 for a repeated set or a NAL type it does not keep, and a
// negative value on refusal.
int mpeg4_hevc_update(mpeg4_hevc_t *hevc, const uint8_t *nalu, size_t bytes) {
    if (!hevc || !nalu || bytes < 2) return -1;
    const int type = nal_type(nalu);
    if (type != H265_NAL_VPS && type != H265_NAL_SPS && type != H265_NAL_PPS) return 0;
    if (bytes < 3 || (type == H265_NAL_SPS && bytes <= 14)) return -1;
    if (stored_as_is(hevc, type, nalu, bytes)) return 0;
    const media::HevcPs p = media::hevc_parse_ps(nalu, bytes);
    // Tested before any SEI is dropped, so a VPS that does not parse removes nothing.
    if (!p.fields_ok) return -1;
    if (type == H265_NAL_VPS) {
        // Goes backwards because remove_entry shifts later entries down; going forwards would skip
        // the one that moves into the freed slot.
        for (int i = hevc->numOfArrays - 1; i >= 0; --i)
            if (hevc->nalu[i].type == H265_NAL_SEI_PREFIX || hevc->nalu[i].type == H265_NAL_SEI_SUFFIX)
                remove_entry(hevc, i);
    }
    const int r = put(hevc, type, p, nalu, bytes);
    // Without a change to the store, the stream-wide fields below stay as they are.
    if (r <= 0) return r;
    if (type != H265_NAL_PPS) {
        // The latest accepted VPS or SPS decides the profile, tier and level.
        apply_ptl(hevc, p.ptl);
        // The layer count only grows here: with 3 stored, a set whose max_sub_layers_minus1 is 1
        // leaves it at 3.
        hevc->numTemporalLayers =
            static_cast<uint8_t>(std::max<uint32_t>(hevc->numTemporalLayers, p.max_sub_layers_minus1 + 1));
    }
    if (type == H265_NAL_VPS)
        hevc->temporalIdNested = static_cast<uint8_t>(hevc->temporalIdNested | p.temporal_id_nesting);
    if (type == H265_NAL_SPS) {
        hevc->chromaFormat = static_cast<uint8_t>(p.chroma_format_idc);
        hevc->bitDepthLumaMinus8 = static_cast<uint8_t>(p.bit_depth_luma_minus8);
        hevc->bitDepthChromaMinus8 = static_cast<uint8_t>(p.bit_depth_chroma_minus8);
    }
    return 1;
}

int mpeg4_hevc_decoder_configuration_record_load(const uint8_t *data, size_t bytes, mpeg4_hevc_t *hevc) {
    // The fixed part takes 23 bytes, and the last of them, data[22], is the number of arrays.
    if (!data || !hevc || bytes < 23 || data[0] != 1) return -1;
    // Sets are collected in a local copy, so an error in any array leaves the caller's structure
    // untouched.
    mpeg4_hevc_t store;
    std::memset(&store, 0, sizeof store);
    const uint8_t *p = data + 23;
    const uint8_t *end = data + bytes;
    for (int a = 0; a < data[22]; ++a) {
        if (end - p < 3) return -1;
        // One byte holds both values: 0xA1 means completeness 1 and type 33.
        const uint8_t completeness = p[0] >> 7;
        const int type = p[0] & 0x3F;
        int count = media::be16(p + 1);
        p += 3;
        while (count-- > 0) {
            if (end - p < 2) return -1;
            const size_t len = media::be16(p);
            p += 2;
            // Each unit must have its full two-byte header, fit in the remaining data and be of
            // the type its array announces.
            if (len < 2 || static_cast<size_t>(end - p) < len || nal_type(p) != type) return -1;
            int r;
            if (type == H265_NAL_VPS || type == H265_NAL_SPS || type == H265_NAL_PPS) {
                r = mpeg4_hevc_update(&store, p, len);
            } else {
                media::HevcPs none;
                // put matches on type and id, so numbering by the current count keeps two SEI
                // units of one type from replacing each other.
                none.id = store.numOfArrays;  // every other NAL unit is kept as it is
                r = put(&store, type, none, p, len);
            }
            if (r < 0) return -1;
            if (r > 0) store.nalu[store.numOfArrays - 1].array_completeness = completeness;
            p += len;
        }
    }
    // Set after the loop because the updates above wrote several of these fields from the sets;
    // the record's values take precedence.
    store.configurationVersion = data[0];
    store.general_profile_space = data[1] >> 6;
    store.general_tier_flag = (data[1] >> 5) & 1;
    store.general_profile_idc = data[1] & 0x1F;
    store.general_profile_compatibility_flags = media::be32(data + 2);
    // Joins 48 bits from four bytes and two: 90 00 00 00 00 00 becomes 0x900000000000.
    store.general_constraint_indicator_flags =
        (static_cast<uint64_t>(media::be32(data + 6)) << 16) | media::be16(data + 10);
    store.general_level_idc = data[12];
    store.min_spatial_segmentation_idc = media::be16(data + 13) & 0x0FFF;
    store.parallelismType = data[15] & 0x03;
    store.chromaFormat = data[16] & 0x03;
    store.bitDepthLumaMinus8 = data[17] & 0x07;
    store.bitDepthChromaMinus8 = data[18] & 0x07;
    store.avgFrameRate = media::be16(data + 19);
    // data[21] packs four fields: 0x0F means frame rate code 0, one temporal layer, nesting set
    // and four-byte lengths.
    store.constantFrameRate = data[21] >> 6;
    store.numTemporalLayers = (data[21] >> 3) & 0x07;
    store.temporalIdNested = (data[21] >> 2) & 0x01;
    store.lengthSizeMinusOne = data[21] & 0x03;
    std::memcpy(hevc, &store, sizeof store);
    return static_cast<int>(p - data);
}

int mpeg4_hevc_decoder_configuration_record_size(const mpeg4_hevc_t *hevc) {
    return store_record(hevc, nullptr, 0);
}

int mpeg4_hevc_decoder_configuration_record_save(const mpeg4_hevc_t *hevc, uint8_t *data, size_t bytes) {
    return data ? store_record(hevc, data, bytes) : -1;
}

// Returns the bytes written, -EINVAL for a malformed sample, or -ENOMEM when the output is too
// small, in which case out may hold the units converted so far.
int h265_mp4toannexb(const mpeg4_hevc_t *hevc, const uint8_t *data, size_t bytes, uint8_t *out, size_t size) {
    if (!hevc || (!data && bytes)) return -EINVAL;
    const size_t length_size = hevc->lengthSizeMinusOne + 1u;
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    size_t n = 0;
    auto put_nal = [&](const uint8_t *nal, size_t len) {
        if (!out || size - n < len + 4) return false;
        std::memcpy(out + n, kStartCode, 4);
        std::memcpy(out + n + 4, nal, len);
        n += len + 4;
        return true;
    };
    bool seen[3] = {false, false, false};  // VPS, SPS, PPS in this sample
    bool inserted = false;
    const uint8_t *p = data;
    const uint8_t *end = data + bytes;
    while (p < end) {
        if (static_cast<size_t>(end - p) < length_size) return -EINVAL;
        size_t len = 0;
        for (size_t i = 0; i < length_size; ++i) len = (len << 8) | *p++;
        if (len > static_cast<size_t>(end - p)) return -EINVAL;
        if (len == 0) continue;
        const int type = nal_type(p);
        // The index works because the three types are consecutive, VPS first.
        if (type >= H265_NAL_VPS && type <= H265_NAL_PPS) seen[type - H265_NAL_VPS] = true;
        // Types 16 to 23 are the random access pictures, where decoding can begin. The sets are
        // added at most once per sample, before the first such slice.
        if (type >= 16 && type <= 23 && !inserted && !(seen[0] && seen[1] && seen[2])) {
            inserted = true;
            // Goes by type, not table order, since an SPS refers to a VPS and a PPS to an SPS.
            for (int t = H265_NAL_VPS; t <= H265_NAL_PPS; ++t) {
                // A kind the sample has already carried is left out entirely, so stored sets do
                // not override the newer ones.
                if (seen[t - H265_NAL_VPS]) continue;
                for (int i = 0; i < hevc->numOfArrays; ++i) {
                    const mpeg4_hevc_nalu_t &e = hevc->nalu[i];
                    if (e.type == t && !put_nal(hevc->data + e.offset, e.bytes)) return -ENOMEM;
                }
            }
        }
        if (!put_nal(p, len)) return -ENOMEM;
        p += len;
    }
    return static_cast<int>(n);
}

}  // extern "C"
