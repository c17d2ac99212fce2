#include "mpeg4_hevc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "mpeg4_bits.h"
#include "ps_store.h"

namespace {

constexpr uint8_t kArrayOrder[] = {H265_NAL_VPS, H265_NAL_SPS, H265_NAL_PPS, H265_NAL_SEI_PREFIX,
                                   H265_NAL_SEI_SUFFIX};

int nal_type(const uint8_t *nal) {
    return (nal[0] >> 1) & 0x3F;
}

struct Ptl {
    uint8_t profile_space, tier, profile_idc, level;
    uint32_t compatibility;
    uint64_t constraints;
};

// profile_tier_level(1, max_sub_layers_minus1) of ITU-T H.265 7.3.3.
void read_ptl(mpeg4_bits_t *bits, uint32_t max_sub_layers_minus1, Ptl *ptl) {
    ptl->profile_space = static_cast<uint8_t>(mpeg4_bits_read(bits, 2));
    ptl->tier = static_cast<uint8_t>(mpeg4_bits_read(bits, 1));
    ptl->profile_idc = static_cast<uint8_t>(mpeg4_bits_read(bits, 5));
    ptl->compatibility = mpeg4_bits_read(bits, 32);
    ptl->constraints = static_cast<uint64_t>(mpeg4_bits_read(bits, 32)) << 16;
    ptl->constraints |= mpeg4_bits_read(bits, 16);
    ptl->level = static_cast<uint8_t>(mpeg4_bits_read(bits, 8));
    bool profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = mpeg4_bits_read(bits, 1);
        level_present[i] = mpeg4_bits_read(bits, 1);
    }
    if (max_sub_layers_minus1 > 0) mpeg4_bits_skip(bits, 2 * (8 - max_sub_layers_minus1));
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) mpeg4_bits_skip(bits, 88);
        if (level_present[i]) mpeg4_bits_skip(bits, 8);
    }
}

void apply_ptl(mpeg4_hevc_t *hevc, const Ptl &ptl) {
    hevc->general_profile_space = ptl.profile_space;
    hevc->general_tier_flag = ptl.tier;
    hevc->general_profile_idc = ptl.profile_idc;
    hevc->general_profile_compatibility_flags = ptl.compatibility;
    hevc->general_constraint_indicator_flags = ptl.constraints;
    hevc->general_level_idc = ptl.level;
}

struct Parsed {
    uint32_t id = 0, ref_id = 0;
    uint32_t max_sub_layers_minus1 = 0, nesting = 0;
    uint32_t chroma = 1, luma_minus8 = 0, chroma_minus8 = 0;
    Ptl ptl{};
};

bool parse(const uint8_t *nal, size_t bytes, int type, Parsed *p) {
    mpeg4_bits_t bits;
    mpeg4_bits_init(&bits, nal + 2, bytes - 2, 1);
    if (type == H265_NAL_VPS) {
        p->id = mpeg4_bits_read(&bits, 4);
        mpeg4_bits_skip(&bits, 8);  // base layer flags, vps_max_layers_minus1
        p->max_sub_layers_minus1 = mpeg4_bits_read(&bits, 3);
        p->nesting = mpeg4_bits_read(&bits, 1);
        mpeg4_bits_skip(&bits, 16);
        if (p->max_sub_layers_minus1 > 6) return false;
        read_ptl(&bits, p->max_sub_layers_minus1, &p->ptl);
    } else if (type == H265_NAL_SPS) {
        p->ref_id = mpeg4_bits_read(&bits, 4);
        p->max_sub_layers_minus1 = mpeg4_bits_read(&bits, 3);
        p->nesting = mpeg4_bits_read(&bits, 1);
        if (p->max_sub_layers_minus1 > 6) return false;
        read_ptl(&bits, p->max_sub_layers_minus1, &p->ptl);
        p->id = mpeg4_bits_read_ue(&bits);
        p->chroma = mpeg4_bits_read_ue(&bits);
        if (p->chroma == 3) mpeg4_bits_skip(&bits, 1);  // separate_colour_plane_flag
        mpeg4_bits_read_ue(&bits);                      // pic_width_in_luma_samples
        mpeg4_bits_read_ue(&bits);                      // pic_height_in_luma_samples
        if (mpeg4_bits_read(&bits, 1))                  // conformance_window_flag
            for (int i = 0; i < 4; ++i) mpeg4_bits_read_ue(&bits);
        p->luma_minus8 = mpeg4_bits_read_ue(&bits);
        p->chroma_minus8 = mpeg4_bits_read_ue(&bits);
        // The record keeps each bit depth minus 8 in 3 bits.
        if (p->id > 15 || p->chroma > 3 || p->luma_minus8 > 7 || p->chroma_minus8 > 7) return false;
    } else {
        p->id = mpeg4_bits_read_ue(&bits);
        p->ref_id = mpeg4_bits_read_ue(&bits);
        if (p->id > 63 || p->ref_id > 15) return false;
    }
    return !bits.error;
}

template <class Fn>
void each_nalu(mpeg4_hevc_t *hevc, Fn fn) {
    for (int i = 0; i < hevc->numOfArrays; ++i) fn(hevc->nalu[i]);
}

void remove_entry(mpeg4_hevc_t *hevc, int i) {
    const mpeg4_hevc_nalu_t e = hevc->nalu[i];
    const size_t tail = e.offset + e.bytes;
    std::memmove(hevc->data + e.offset, hevc->data + tail, hevc->off - tail);
    hevc->off = static_cast<uint16_t>(hevc->off - e.bytes);
    std::memmove(&hevc->nalu[i], &hevc->nalu[i + 1], (hevc->numOfArrays - i - 1) * sizeof e);
    --hevc->numOfArrays;
    each_nalu(hevc, [&](mpeg4_hevc_nalu_t &other) {
        if (other.offset >= tail) other.offset = static_cast<uint16_t>(other.offset - e.bytes);
    });
}

int put(mpeg4_hevc_t *hevc, int type, const Parsed &p, const uint8_t *nal, size_t bytes) {
    int i = 0;
    while (i < hevc->numOfArrays &&
           !(hevc->nalu[i].type == type && hevc->nalu[i].id == p.id && hevc->nalu[i].ref_id == p.ref_id))
        ++i;
    const bool fresh = i == hevc->numOfArrays;
    if (fresh && hevc->numOfArrays >= MPEG4_HEVC_MAX_NALU) return -1;
    mpeg4_hevc_nalu_t *e = &hevc->nalu[i];
    const int r = media::ps_store_put(hevc->data, sizeof hevc->data, &hevc->off, e, fresh, nal, bytes,
                                      [hevc](auto fn) { each_nalu(hevc, fn); });
    if (r > 0 && fresh) {
        e->array_completeness = 1;
        e->type = static_cast<uint8_t>(type);
        e->id = static_cast<uint8_t>(p.id);
        e->ref_id = static_cast<uint8_t>(p.ref_id);
        ++hevc->numOfArrays;
    }
    return r;
}

bool has_type(const mpeg4_hevc_t *hevc, int type) {
    for (int i = 0; i < hevc->numOfArrays; ++i)
        if (hevc->nalu[i].type == type) return true;
    return false;
}

}  // namespace

extern "C" {

int mpeg4_hevc_update(mpeg4_hevc_t *hevc, const uint8_t *nalu, size_t bytes) {
    if (!hevc || !nalu || bytes < 2) return -1;
    const int type = nal_type(nalu);
    if (type != H265_NAL_VPS && type != H265_NAL_SPS && type != H265_NAL_PPS) return 0;
    if (bytes < 3 || (type == H265_NAL_SPS && bytes <= 14)) return -1;
    Parsed p;
    if (!parse(nalu, bytes, type, &p)) return -1;
    if (type == H265_NAL_VPS) {
        for (int i = hevc->numOfArrays - 1; i >= 0; --i)
            if (hevc->nalu[i].type == H265_NAL_SEI_PREFIX || hevc->nalu[i].type == H265_NAL_SEI_SUFFIX)
                remove_entry(hevc, i);
    }
    const int r = put(hevc, type, p, nalu, bytes);
    if (r <= 0) return r;
    if (type != H265_NAL_PPS) {
        apply_ptl(hevc, p.ptl);
        hevc->numTemporalLayers =
            static_cast<uint8_t>(std::max<uint32_t>(hevc->numTemporalLayers, p.max_sub_layers_minus1 + 1));
    }
    if (type == H265_NAL_VPS)
        hevc->temporalIdNested = static_cast<uint8_t>(hevc->temporalIdNested | p.nesting);
    if (type == H265_NAL_SPS) {
        hevc->chromaFormat = static_cast<uint8_t>(p.chroma);
        hevc->bitDepthLumaMinus8 = static_cast<uint8_t>(p.luma_minus8);
        hevc->bitDepthChromaMinus8 = static_cast<uint8_t>(p.chroma_minus8);
    }
    return 1;
}

int mpeg4_hevc_decoder_configuration_record_load(const uint8_t *data, size_t bytes, mpeg4_hevc_t *hevc) {
    if (!data || !hevc || bytes < 23 || data[0] != 1) return -1;
    mpeg4_hevc_t store;
    std::memset(&store, 0, sizeof store);
    const uint8_t *p = data + 23;
    const uint8_t *end = data + bytes;
    for (int a = 0; a < data[22]; ++a) {
        if (end - p < 3) return -1;
        const uint8_t completeness = p[0] >> 7;
        const int type = p[0] & 0x3F;
        int count = media::be16(p + 1);
        p += 3;
        while (count-- > 0) {
            if (end - p < 2) return -1;
            const size_t len = media::be16(p);
            p += 2;
            if (len < 2 || static_cast<size_t>(end - p) < len || nal_type(p) != type) return -1;
            int r;
            if (type == H265_NAL_VPS || type == H265_NAL_SPS || type == H265_NAL_PPS) {
                r = mpeg4_hevc_update(&store, p, len);
            } else {
                Parsed none;
                none.id = store.numOfArrays;  // every other NAL unit is kept as it is
                r = put(&store, type, none, p, len);
            }
            if (r < 0) return -1;
            if (r > 0) store.nalu[store.numOfArrays - 1].array_completeness = completeness;
            p += len;
        }
    }
    store.configurationVersion = data[0];
    store.general_profile_space = data[1] >> 6;
    store.general_tier_flag = (data[1] >> 5) & 1;
    store.general_profile_idc = data[1] & 0x1F;
    store.general_profile_compatibility_flags = media::be32(data + 2);
    store.general_constraint_indicator_flags =
        (static_cast<uint64_t>(media::be32(data + 6)) << 16) | media::be16(data + 10);
    store.general_level_idc = data[12];
    store.min_spatial_segmentation_idc = media::be16(data + 13) & 0x0FFF;
    store.parallelismType = data[15] & 0x03;
    store.chromaFormat = data[16] & 0x03;
    store.bitDepthLumaMinus8 = data[17] & 0x07;
    store.bitDepthChromaMinus8 = data[18] & 0x07;
    store.avgFrameRate = media::be16(data + 19);
    store.constantFrameRate = data[21] >> 6;
    store.numTemporalLayers = (data[21] >> 3) & 0x07;
    store.temporalIdNested = (data[21] >> 2) & 0x01;
    store.lengthSizeMinusOne = data[21] & 0x03;
    std::memcpy(hevc, &store, sizeof store);
    return static_cast<int>(p - data);
}

int mpeg4_hevc_decoder_configuration_record_size(const mpeg4_hevc_t *hevc) {
    if (!hevc || !has_type(hevc, H265_NAL_VPS) || !has_type(hevc, H265_NAL_SPS) ||
        !has_type(hevc, H265_NAL_PPS))
        return -1;
    size_t n = 23;
    for (uint8_t type : kArrayOrder) {
        if (has_type(hevc, type)) n += 3;
        for (int i = 0; i < hevc->numOfArrays; ++i)
            if (hevc->nalu[i].type == type) n += 2 + hevc->nalu[i].bytes;
    }
    return static_cast<int>(n);
}

int mpeg4_hevc_decoder_configuration_record_save(const mpeg4_hevc_t *hevc, uint8_t *data, size_t bytes) {
    const int need = mpeg4_hevc_decoder_configuration_record_size(hevc);
    if (need < 0 || !data || bytes < static_cast<size_t>(need)) return -1;
    uint8_t *p = data;
    *p++ = 1;
    *p++ = static_cast<uint8_t>((hevc->general_profile_space << 6) | ((hevc->general_tier_flag & 1) << 5) |
                                (hevc->general_profile_idc & 0x1F));
    media::put_be32(p, hevc->general_profile_compatibility_flags);
    media::put_be32(p + 4, static_cast<uint32_t>(hevc->general_constraint_indicator_flags >> 16));
    media::put_be16(p + 8, static_cast<uint32_t>(hevc->general_constraint_indicator_flags & 0xFFFF));
    p += 10;
    *p++ = hevc->general_level_idc;
    media::put_be16(p, 0xF000u | (hevc->min_spatial_segmentation_idc & 0x0FFF));
    p += 2;
    *p++ = static_cast<uint8_t>(0xFC | hevc->parallelismType);
    *p++ = static_cast<uint8_t>(0xFC | hevc->chromaFormat);
    *p++ = static_cast<uint8_t>(0xF8 | hevc->bitDepthLumaMinus8);
    *p++ = static_cast<uint8_t>(0xF8 | hevc->bitDepthChromaMinus8);
    media::put_be16(p, hevc->avgFrameRate);
    p += 2;
    *p++ = static_cast<uint8_t>((hevc->constantFrameRate << 6) | ((hevc->numTemporalLayers & 0x07) << 3) |
                                ((hevc->temporalIdNested & 1) << 2) | (hevc->lengthSizeMinusOne & 0x03));
    uint8_t *arrays = p++;
    *arrays = 0;
    for (uint8_t type : kArrayOrder) {
        int count = 0;
        uint8_t completeness = 1;
        for (int i = 0; i < hevc->numOfArrays; ++i)
            if (hevc->nalu[i].type == type) {
                ++count;
                completeness &= hevc->nalu[i].array_completeness;
            }
        if (!count) continue;
        ++*arrays;
        *p++ = static_cast<uint8_t>((completeness << 7) | type);
        media::put_be16(p, static_cast<uint32_t>(count));
        p += 2;
        for (int i = 0; i < hevc->numOfArrays; ++i) {
            const mpeg4_hevc_nalu_t &e = hevc->nalu[i];
            if (e.type != type) continue;
            media::put_be16(p, e.bytes);
            std::memcpy(p + 2, hevc->data + e.offset, e.bytes);
            p += 2 + e.bytes;
        }
    }
    return static_cast<int>(p - data);
}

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
        if (type >= H265_NAL_VPS && type <= H265_NAL_PPS) seen[type - H265_NAL_VPS] = true;
        if (type >= 16 && type <= 23 && !inserted && !(seen[0] && seen[1] && seen[2])) {
            inserted = true;
            for (int t = H265_NAL_VPS; t <= H265_NAL_PPS; ++t) {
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
