/*
 * Keeps the H.264 parameter sets of a stream back to back in one byte buffer, converts them to and
 * from an AVC decoder configuration record, and rewrites length-prefixed samples with start codes.
 * Sets enter through mpeg4_avc_update, which the record loader also calls, so both sources pass
 * the same checks. Entries hold offsets into the buffer, and off tracks how much of it is used.
 * The sample converter depends on that state: it takes the length size from nalu, set here by the
 * record loader, and the sets to insert from the buffer.
 */
#include "mpeg4_avc.h"

#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "mpeg4_bits.h"
#include "ps_parse.h"
#include "ps_store.h"

namespace {

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalIdr = 5;

// Visits SPS and PPS entries alike. Both kinds share one data buffer, so ps_store_put is handed a
// walk over both lists, not just the one being changed.
template <class Fn>
void each_ps(mpeg4_avc_t *avc, Fn fn) {
    for (int i = 0; i < avc->nb_sps; ++i) fn(avc->sps[i]);
    for (int i = 0; i < avc->nb_pps; ++i) fn(avc->pps[i]);
}

// A set stored byte for byte: encoders repeat theirs before every key frame, and parsing it
// again would find the entry it already is.
bool stored_as_is(const mpeg4_avc_t *avc, const mpeg4_avc_ps_t *sets, int count, const uint8_t *nal,
                  size_t bytes) {
    // The sizes are compared first, so memcmp never reads beyond either set.
    for (int i = 0; i < count; ++i)
        if (sets[i].bytes == bytes && std::memcmp(avc->data + sets[i].offset, nal, bytes) == 0) return true;
    return false;
}

// Returns 1 when the store changed, 0 when the set was already there, and a negative value when it
// is refused.
int update_sps(mpeg4_avc_t *avc, const uint8_t *nal, size_t bytes) {
    // The profile, compatibility and level are read below from nal[1] to nal[3], so a shorter unit
    // must stop here.
    if (bytes <= 4) return -1;
    if (stored_as_is(avc, avc->sps, avc->nb_sps, nal, bytes)) return 0;
    const media::AvcSps f = media::avc_parse_sps(nal, bytes);
    if (!f.fields_ok) return -1;
    // A known id reuses its entry; otherwise i ends on the first free slot. With ids 0 and 2
    // stored, id 2 gives i = 1, while id 1 gives i = 2 and is fresh.
    int i = 0;
    while (i < avc->nb_sps && avc->sps[i].id != f.id) ++i;
    const bool fresh = i == avc->nb_sps;
    // Only a new id needs a free slot, so a full table still accepts a new version of a set it
    // holds.
    if (fresh && avc->nb_sps >= MPEG4_AVC_MAX_SPS) return -1;
    mpeg4_avc_ps_t *e = &avc->sps[i];
    const int r = media::ps_store_put(avc->data, sizeof avc->data, &avc->off, e, fresh, nal, bytes,
                                      [avc](auto fn) { each_ps(avc, fn); });
    if (r <= 0) return r;
    // The entry is counted only once its bytes are stored, so a failed put leaves the slot outside
    // the valid range. A replaced entry already has the right id.
    if (fresh) {
        e->id = static_cast<uint8_t>(f.id);
        e->sps_id = e->id;
        ++avc->nb_sps;
    }
    // The stream-wide fields follow the SPS while it is the only one, including when it is
    // replaced. A second SPS with another id leaves them alone.
    if (avc->nb_sps == 1) {
        avc->profile = nal[1];
        avc->compatibility = nal[2];
        avc->level = nal[3];
        avc->chroma_format_idc = static_cast<uint8_t>(f.chroma_format_idc);
        avc->bit_depth_luma_minus8 = static_cast<uint8_t>(f.bit_depth_luma_minus8);
        avc->bit_depth_chroma_minus8 = static_cast<uint8_t>(f.bit_depth_chroma_minus8);
    }
    return 1;
}

// Works like update_sps, but an entry is identified by its own id together with the SPS id it
// refers to, so one PPS id may occur once per SPS.
int update_pps(mpeg4_avc_t *avc, const uint8_t *nal, size_t bytes) {
    if (bytes < 2) return -1;
    if (stored_as_is(avc, avc->pps, avc->nb_pps, nal, bytes)) return 0;
    mpeg4_bits_t bits;
    // Starts after the one-byte NAL header and drops emulation prevention bytes. A payload
    // beginning with 0xA0 (bits 1 010) yields id 0 and sps_id 1.
    mpeg4_bits_init(&bits, nal + 1, bytes - 1, 1);
    const uint32_t id = mpeg4_bits_read_ue(&bits);
    const uint32_t sps_id = mpeg4_bits_read_ue(&bits);
    // The reader's error flag stays set, so one test covers both reads.
    if (bits.error || id >= MPEG4_AVC_MAX_PPS || sps_id >= MPEG4_AVC_MAX_SPS) return -1;
    int i = 0;
    while (i < avc->nb_pps && !(avc->pps[i].id == id && avc->pps[i].sps_id == sps_id)) ++i;
    const bool fresh = i == avc->nb_pps;
    if (fresh && avc->nb_pps >= MPEG4_AVC_MAX_PPS) return -1;
    mpeg4_avc_ps_t *e = &avc->pps[i];
    const int r = media::ps_store_put(avc->data, sizeof avc->data, &avc->off, e, fresh, nal, bytes,
                                      [avc](auto fn) { each_ps(avc, fn); });
    if (r > 0 && fresh) {
        e->id = static_cast<uint8_t>(id);
        e->sps_id = static_cast<uint8_t>(sps_id);
        ++avc->nb_pps;
    }
    return r;
}

// Reads `count` length-prefixed parameter sets into the store.
const uint8_t *load_sets(mpeg4_avc_t *avc, const uint8_t *p, const uint8_t *end, int count) {
    // Returns the position after the last set, or nullptr when the data is cut short or a set is
    // refused. A count of zero returns p unchanged.
    for (int i = 0; i < count; ++i) {
        if (end - p < 2) return nullptr;
        const size_t len = media::be16(p);
        p += 2;
        if (len == 0 || static_cast<size_t>(end - p) < len) return nullptr;
        // Zero is no failure here: it means a repeated set, or a NAL unit of another type, which
        // is passed over.
        if (mpeg4_avc_update(avc, p, len) < 0) return nullptr;
        p += len;
    }
    return p;
}

// The record of the stored sets; the store took each SPS whole up to its bit depths.
int store_record(const mpeg4_avc_t *avc, uint8_t *data, size_t bytes) {
    // The array below is sized by these limits, so larger counts would write past its end.
    if (!avc || avc->nb_sps > MPEG4_AVC_MAX_SPS || avc->nb_pps > MPEG4_AVC_MAX_PPS) return -1;
    mpeg4_ps_ref_t sets[MPEG4_AVC_MAX_SPS + MPEG4_AVC_MAX_PPS];
    int n = 0;
    // The references point into avc->data without copying, with every SPS ahead of the first PPS.
    for (int i = 0; i < avc->nb_sps; ++i) sets[n++] = {avc->data + avc->sps[i].offset, avc->sps[i].bytes, 1};
    for (int i = 0; i < avc->nb_pps; ++i) sets[n++] = {avc->data + avc->pps[i].offset, avc->pps[i].bytes, 1};
    const int r = mpeg4_avc_record_write(sets, n, 0, data, bytes);
    return r < 0 ? -1 : r;
}

// The record's high-profile extension, for every profile beyond Baseline, Main and Extended.
bool record_has_extension(uint8_t profile) {
    return profile != 66 && profile != 77 && profile != 88;
}

}  // namespace

extern "C" {

// The profiles of ITU-T H.264 7.3.2.1.1 whose SPS has the chroma and bit-depth fields.
int mpeg4_avc_profile_has_chroma_format(uint32_t profile_idc) {
    switch (profile_idc) {
        case 44:
        case 83:
        case 86:
        case 100:
        case 110:
        case 118:
        case 122:
        case 128:
        case 134:
        case 135:
        case 138:
        case 139:
        case 144:
        case 244:
            return 1;
        default:
            return 0;
    }
}

// Picks the handler from the low five bits of the first byte. Other NAL types return 0, so a
// caller can pass in each unit of a stream without sorting them first.
int mpeg4_avc_update(mpeg4_avc_t *avc, const uint8_t *nalu, size_t bytes) {
    if (!avc || !nalu || bytes == 0) return -1;
    switch (nalu[0] & 0x1F) {
        case kNalSps:
            return update_sps(avc, nalu, bytes);
        case kNalPps:
            return update_pps(avc, nalu, bytes);
        default:
            return 0;
    }
}

// Returns the number of bytes consumed, which can be less than the input size, or -1.
int mpeg4_avc_decoder_configuration_record_load(const uint8_t *data, size_t bytes, mpeg4_avc_t *avc) {
    if (!data || !avc || bytes < 7 || data[0] != 1) return -1;
    // Everything is built in a zeroed local copy and handed over at the end, so a failed load
    // leaves the caller's structure as it was.
    mpeg4_avc_t store;
    std::memset(&store, 0, sizeof store);
    const uint8_t *p = data + 6;
    const uint8_t *end = data + bytes;
    p = load_sets(&store, p, end, data[5] & 0x1F);
    // The PPS count byte must still be there after the last SPS.
    if (!p || p >= end) return -1;
    const int pps_count = *p++;
    p = load_sets(&store, p, end, pps_count);
    if (!p) return -1;
    // Written after the sets are loaded, so the record's header wins over the values update_sps
    // took from an SPS.
    store.profile = data[1];
    store.compatibility = data[2];
    store.level = data[3];
    // Two bits hold the length size minus one, so nalu is always 1 to 4; 0xFF gives 4.
    store.nalu = static_cast<uint8_t>((data[4] & 0x03) + 1);
    // A record may end before the extension; the chroma and depth values taken from the SPS then
    // stand.
    if (record_has_extension(store.profile) && end - p >= 4) {
        store.chroma_format_idc = p[0] & 0x03;
        store.bit_depth_luma_minus8 = p[1] & 0x07;
        store.bit_depth_chroma_minus8 = p[2] & 0x07;
        // The SPS extension units are stepped over, not stored, so that the returned size includes
        // them.
        int ext = p[3];
        p += 4;
        while (ext-- > 0 && end - p >= 2) {
            const size_t len = media::be16(p);
            if (static_cast<size_t>(end - p - 2) < len) return -1;
            p += 2 + len;
        }
    }
    std::memcpy(avc, &store, sizeof store);
    return static_cast<int>(p - data);
}

int mpeg4_avc_decoder_configuration_record_size(const mpeg4_avc_t *avc) {
    return store_record(avc, nullptr, 0);
}

int mpeg4_avc_decoder_configuration_record_save(const mpeg4_avc_t *avc, uint8_t *data, size_t bytes) {
    return data ? store_record(avc, data, bytes) : -1;
}

// Returns the bytes written, -EINVAL for a malformed sample or length size, or -ENOMEM when the
// output does not fit. On failure, units already converted remain in out.
int h264_mp4toannexb(const mpeg4_avc_t *avc, const uint8_t *data, size_t bytes, uint8_t *out, size_t size) {
    if (!avc || (!data && bytes) || avc->nalu < 1 || avc->nalu > 4) return -EINVAL;
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    size_t n = 0;
    auto put = [&](const uint8_t *nal, size_t len) {
        // n never passes size, so the subtraction cannot wrap.
        if (!out || size - n < len + 4) return false;
        std::memcpy(out + n, kStartCode, 4);
        std::memcpy(out + n + 4, nal, len);
        n += len + 4;
        return true;
    };
    bool sps_seen = false, pps_seen = false, inserted = false;
    const uint8_t *p = data;
    const uint8_t *end = data + bytes;
    while (p < end) {
        if (static_cast<size_t>(end - p) < avc->nalu) return -EINVAL;
        size_t len = 0;
        // The length is big-endian: with nalu 4, the bytes 00 00 01 02 give 258.
        for (int i = 0; i < avc->nalu; ++i) len = (len << 8) | *p++;
        if (len > static_cast<size_t>(end - p)) return -EINVAL;
        // An empty unit has no header byte, and p may already be at the end, so it must be skipped
        // before p[0] is read.
        if (len == 0) continue;
        const int type = p[0] & 0x1F;
        sps_seen = sps_seen || type == kNalSps;
        pps_seen = pps_seen || type == kNalPps;
        // Only the kind not yet seen is added: a sample of SPS then IDR slice gets just the stored
        // PPS. The inserted flag stops further slices of the same picture from adding the sets
        // again.
        if (type == kNalIdr && !inserted && !(sps_seen && pps_seen)) {
            // A decoder joining at this picture needs the parameter sets the record holds.
            inserted = true;
            for (int i = 0; !sps_seen && i < avc->nb_sps; ++i)
                if (!put(avc->data + avc->sps[i].offset, avc->sps[i].bytes)) return -ENOMEM;
            for (int i = 0; !pps_seen && i < avc->nb_pps; ++i)
                if (!put(avc->data + avc->pps[i].offset, avc->pps[i].bytes)) return -ENOMEM;
        }
        if (!put(p, len)) return -ENOMEM;
        p += len;
    }
    return static_cast<int>(n);
}

}  // extern "C"
