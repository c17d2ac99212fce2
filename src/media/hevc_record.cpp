// HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1) from H.265 parameter sets,
// shared by the FLV sequence header and the MP4 sample entry.
//
//   configurationVersion 1
//   profile_space(2) tier(1) profile_idc(5) | compatibility flags(32) | constraint flags(48) | level(8)
//   1111 min_spatial_segmentation_idc(12) | 111111 parallelismType(2) | 111111 chromaFormat(2)
//   11111 bitDepthLumaMinus8(3) | 11111 bitDepthChromaMinus8(3) | avgFrameRate(16)
//   constantFrameRate(2) numTemporalLayers(3) temporalIdNested(1) lengthSizeMinusOne(2)
//   numOfArrays(8) | per array: completeness(1) 0(1) NAL type(6) numNalus(16) {len16, NAL}...
//
// The parameter sets are parsed per ITU-T H.265 7.3 only as far as the record needs.
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "mpeg4_hevc.h"
#include "ps_parse.h"
#include "rbsp_reader.h"

namespace media {
namespace {

// The largest value that fits the record's 12-bit field.
constexpr uint32_t kMaxSpatialSegmentation = 4095;

// Keeps the general profile, tier and level, then steps over the sub-layer entries so that the
// reader stands at the next field. Callers must reject max_sub_layers_minus1 above 6 first, as it
// bounds the writes to the 8-entry arrays.
bool read_ptl(RbspReader &br, uint32_t max_sub_layers_minus1, HevcPtl *ptl) {
    ptl->profile_space = uint8_t(br.u(2));
    ptl->tier = uint8_t(br.u(1));
    ptl->profile_idc = uint8_t(br.u(5));
    ptl->compatibility = br.u(32);
    const uint64_t constraint_high = br.u(32);  // the two reads in order, not as operands of one |
    ptl->constraints = constraint_high << 16 | br.u(16);
    ptl->level = uint8_t(br.u(8));
    bool profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = br.flag();
        level_present[i] = br.flag();
    }
    // Once there is a sub-layer, the flag pairs are padded to eight. With max_sub_layers_minus1 of
    // 2, two pairs are read and six skipped, 16 bits in all.
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.skip(2);  // reserved_zero_2bits
    // The flags of all sub-layers precede the data of the first, hence a second loop. 88 bits are
    // the profile fields as above without the level: 8 + 32 + 48.
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) br.skip(88);
        if (level_present[i]) br.skip(8);
    }
    return br.ok();
}

void parse_vps(RbspReader &br, HevcPs *ps) {
    ps->id = br.u(4);
    br.skip(2);  // vps_base_layer_internal_flag, vps_base_layer_available_flag
    br.skip(6);  // vps_max_layers_minus1
    ps->max_sub_layers_minus1 = br.u(3);
    ps->temporal_id_nesting = br.u(1);
    br.skip(16);  // vps_reserved_0xffff_16bits
    // 7 is not a legal value; returning here leaves fields_ok and complete unset by this function.
    if (ps->max_sub_layers_minus1 > 6) return;
    ps->fields_ok = read_ptl(br, ps->max_sub_layers_minus1, &ps->ptl);
    // The record needs nothing behind the profile, so a VPS counts as complete without reading its
    // rest.
    ps->complete = ps->fields_ok;
}

void skip_scaling_list_data(RbspReader &br) {
    for (int size_id = 0; size_id < 4; ++size_id) {
        // The 32x32 size has lists only for matrix 0 and 3, hence the step of 3.
        for (int matrix_id = 0; matrix_id < 6 && br.ok(); matrix_id += size_id == 3 ? 3 : 1) {
            if (!br.flag()) {
                br.ue();  // scaling_list_pred_matrix_id_delta
                continue;
            }
            // 16 coefficients for size_id 0 and 64 for the others: the formula gives 16, 64, 256
            // and 1024, capped at 64.
            const int coefs = 1 << (4 + (size_id << 1)) < 64 ? 1 << (4 + (size_id << 1)) : 64;
            if (size_id > 1) br.se();  // scaling_list_dc_coef_minus8
            for (int i = 0; i < coefs && br.ok(); ++i) br.se();
        }
    }
}

// st_ref_pic_set(idx) of an SPS; num_delta_pocs keeps each set's count for inter prediction.
void skip_st_ref_pic_set(RbspReader &br, uint32_t idx, uint32_t *num_delta_pocs) {
    // Set 0 has no predecessor and its flag is not in the stream, so the index test must come
    // first to keep the flag from being read.
    if (idx != 0 && br.flag()) {  // inter_ref_pic_set_prediction_flag; in an SPS the reference is idx - 1
        br.skip(1);               // delta_rps_sign
        br.ue_max(32767);         // abs_delta_rps_minus1
        uint32_t count = 0;
        // The bound is inclusive: one entry per delta of the reference set plus one for the
        // reference picture itself, so a count of 3 means four entries.
        for (uint32_t j = 0; j <= num_delta_pocs[idx - 1] && br.ok(); ++j) {
            const bool used = br.flag();
            // use_delta_flag is coded only when the first flag is 0, which the short circuit
            // follows. An entry with both flags 0 is dropped from the count.
            if (used || br.flag()) ++count;  // used_by_curr_pic_flag, use_delta_flag
        }
        num_delta_pocs[idx] = count;
    } else {
        const uint32_t negative = br.ue_max(16);
        const uint32_t positive = br.ue_max(16);
        for (uint32_t i = 0; i < negative + positive && br.ok(); ++i) {
            br.ue_max(32767);  // delta_poc_sX_minus1
            br.skip(1);        // used_by_curr_pic_sX_flag
        }
        // The next set may be predicted from this one and then loops over this count; 2 negative
        // and 1 positive pictures give 3.
        num_delta_pocs[idx] = negative + positive;
    }
}

// cpb_cnt is the coded count minus one, so 0 still reads one entry.
void skip_sub_layer_hrd(RbspReader &br, uint32_t cpb_cnt, bool sub_pic) {
    for (uint32_t i = 0; i <= cpb_cnt && br.ok(); ++i) {
        br.ue();  // bit_rate_value_minus1
        br.ue();  // cpb_size_value_minus1
        if (sub_pic) {
            br.ue();  // cpb_size_du_value_minus1
            br.ue();  // bit_rate_du_value_minus1
        }
        br.skip(1);  // cbr_flag
    }
}

void skip_hrd(RbspReader &br, uint32_t max_sub_layers_minus1) {
    const bool nal = br.flag();
    const bool vcl = br.flag();
    bool sub_pic = false;
    // These shared fields exist only if NAL or VCL parameters do; otherwise sub_pic stays false
    // and the loop below reads just the per-layer flags.
    if (nal || vcl) {
        sub_pic = br.flag();
        if (sub_pic) br.skip(8 + 5 + 1 + 5);  // tick divisor, du delay length, in-pic-timing flag, du length
        br.skip(4 + 4);                       // bit_rate_scale, cpb_size_scale
        if (sub_pic) br.skip(4);              // cpb_size_du_scale
        br.skip(5 + 5 + 5);                   // removal delay and output delay lengths
    }
    for (uint32_t i = 0; i <= max_sub_layers_minus1 && br.ok(); ++i) {
        const bool fixed_general = br.flag();
        // The second flag is coded only when the general one is 0, and is taken as 1 otherwise.
        const bool fixed_within_cvs = fixed_general || br.flag();
        bool low_delay = false;
        if (fixed_within_cvs)
            br.ue();  // elemental_duration_in_tc_minus1
        else
            low_delay = br.flag();
        // With low delay the count is not in the stream and 0 stands for a single entry. NAL and
        // VCL parameters then share it, NAL first.
        const uint32_t cpb_cnt = low_delay ? 0 : br.ue_max(31);
        if (nal) skip_sub_layer_hrd(br, cpb_cnt, sub_pic);
        if (vcl) skip_sub_layer_hrd(br, cpb_cnt, sub_pic);
    }
}

// Returns min_spatial_segmentation_idc, which is 0 (no restriction) unless the VUI says otherwise.
uint32_t parse_vui(RbspReader &br, uint32_t max_sub_layers_minus1) {
    // The wanted value sits near the end of the VUI, so each optional part before it has to be
    // stepped over exactly. Every && here reads its right side only if the flag on the left was
    // set.
    if (br.flag() && br.u(8) == 255) br.skip(32);  // aspect ratio, Extended_SAR
    if (br.flag()) br.skip(1);                     // overscan_appropriate_flag
    if (br.flag()) {                               // video_signal_type_present_flag
        br.skip(4);                                // video_format, video_full_range_flag
        if (br.flag()) br.skip(24);                // colour primaries, transfer, matrix
    }
    if (br.flag()) {  // chroma_loc_info_present_flag
        br.ue();
        br.ue();
    }
    br.skip(3);       // neutral_chroma_indication, field_seq, frame_field_info_present
    if (br.flag()) {  // default_display_window_flag
        for (int i = 0; i < 4; ++i) br.ue();
    }
    if (br.flag()) {             // vui_timing_info_present_flag
        br.skip(64);             // num_units_in_tick, time_scale
        if (br.flag()) br.ue();  // num_ticks_poc_diff_one_minus1
        if (br.flag()) skip_hrd(br, max_sub_layers_minus1);
    }
    uint32_t idc = 0;
    if (br.flag()) {  // bitstream_restriction_flag
        br.skip(3);   // tiles_fixed_structure, motion_vectors_over_pic_boundaries, restricted_ref_pic_lists
        idc = br.ue_max(kMaxSpatialSegmentation);
        for (int i = 0; i < 4; ++i) br.ue();  // bytes/bits denominators, max mv lengths
    }
    return idc;
}

// Reads the whole SPS up to the VUI, as the segmentation value lies there. The id, format and bit
// depths come early and are judged separately, through fields_ok.
void parse_sps(RbspReader &br, HevcPs *ps) {
    ps->ref_id = br.u(4);
    ps->max_sub_layers_minus1 = br.u(3);
    ps->temporal_id_nesting = br.u(1);
    if (ps->max_sub_layers_minus1 > 6) return;
    read_ptl(br, ps->max_sub_layers_minus1, &ps->ptl);
    ps->id = br.ue_max(15);
    ps->chroma_format_idc = br.ue_max(3);
    if (ps->chroma_format_idc == 3) br.skip(1);  // separate_colour_plane_flag
    br.ue();                                     // pic_width_in_luma_samples
    br.ue();                                     // pic_height_in_luma_samples
    if (br.flag()) {                             // conformance_window_flag
        for (int i = 0; i < 4; ++i) br.ue();
    }
    // The record keeps each bit depth minus 8 in 3 bits.
    ps->bit_depth_luma_minus8 = br.ue_max(7);
    ps->bit_depth_chroma_minus8 = br.ue_max(7);
    // A failure behind this point clears only complete, so a caller that is not strict can still
    // use the fields above.
    ps->fields_ok = br.ok();
    // Coded minus 4; the sum is also the bit width of each long-term picture entry further down.
    const uint32_t log2_max_poc_lsb = br.ue_max(12) + 4;
    const bool ordering_info = br.flag();
    const uint32_t max = ps->max_sub_layers_minus1;
    // Without the flag only the highest sub-layer is coded, so the loop starts at max and runs
    // once. The reorder count is taken from that highest layer in both cases.
    for (uint32_t i = ordering_info ? 0 : max; i <= max && br.ok(); ++i) {
        br.ue();  // sps_max_dec_pic_buffering_minus1
        const uint32_t reorder = br.ue();
        br.ue();  // sps_max_latency_increase_plus1
        if (i == max && br.ok() && reorder <= 16) ps->reorder_pics = static_cast<int>(reorder);
    }
    for (int i = 0; i < 6; ++i) br.ue();  // coding and transform block sizes, hierarchy depths
    if (br.flag() && br.flag()) skip_scaling_list_data(br);  // scaling_list_enabled, data present
    br.skip(2);                                              // amp, sample_adaptive_offset
    if (br.flag()) {                                         // pcm_enabled_flag
        br.skip(4 + 4);                                      // PCM sample bit depths
        br.ue();
        br.ue();
        br.skip(1);  // pcm_loop_filter_disabled_flag
    }
    // The limit equals the size of num_delta_pocs, which is indexed by set number.
    const uint32_t num_sets = br.ue_max(64);
    uint32_t num_delta_pocs[64] = {};
    for (uint32_t i = 0; i < num_sets && br.ok(); ++i) skip_st_ref_pic_set(br, i, num_delta_pocs);
    if (br.flag()) {  // long_term_ref_pics_present_flag
        const uint32_t num_lt = br.ue_max(32);
        // Each entry is a picture order count plus one flag: a coded log2 value of 4 gives 8 + 1 =
        // 9 bits.
        for (uint32_t i = 0; i < num_lt && br.ok(); ++i) br.skip(int(log2_max_poc_lsb) + 1);
    }
    br.skip(2);  // sps_temporal_mvp_enabled, strong_intra_smoothing_enabled
    const uint32_t idc = br.flag() ? parse_vui(br, max) : 0;
    ps->complete = ps->fields_ok && br.ok();
    // The value is taken only from an SPS that was read through without error, since one misread
    // length earlier would shift every later bit.
    if (ps->complete) ps->min_spatial_segmentation_idc = idc;
}

void parse_pps(RbspReader &br, HevcPs *ps) {
    ps->id = br.ue_max(63);
    ps->ref_id = br.ue_max(15);
    // The two ids are enough for fields_ok; the parallelism flags lie further on and count only if
    // complete is reached.
    ps->fields_ok = br.ok();
    br.skip(1 + 1 + 3 + 1 + 1);  // dependent slices, output flag, extra bits, sign hiding, cabac init
    br.ue_max(14);               // num_ref_idx_l0_default_active_minus1
    br.ue_max(14);               // num_ref_idx_l1_default_active_minus1
    br.se();                     // init_qp_minus26
    br.skip(2);                  // constrained_intra_pred, transform_skip_enabled
    if (br.flag()) br.ue();      // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
    br.se();                     // pps_cb_qp_offset
    br.se();                     // pps_cr_qp_offset
    br.skip(4);                  // slice chroma qp offsets, weighted pred, weighted bipred, transquant bypass
    const bool tiles = br.flag();
    const bool entropy_sync = br.flag();
    ps->complete = ps->fields_ok && br.ok();
    // The record's code: 0 for mixed, 3 for entropy sync alone, 2 for tiles alone, 1 for neither,
    // which stands for slices.
    if (ps->complete) ps->parallelism_type = tiles && entropy_sync ? 0 : entropy_sync ? 3 : tiles ? 2 : 1;
}

}  // namespace

// bytes must be at least 2, or the length behind the header wraps around; mpeg4_hevc_record_write
// checks this before calling. For a type other than VPS, SPS and PPS only the type is filled in.
HevcPs hevc_parse_ps(const uint8_t *nal, size_t bytes) {
    HevcPs ps;
    ps.type = (nal[0] >> 1) & 0x3F;
    RbspReader br(nal + 2, bytes - 2);  // behind the 2-byte NAL header
    if (ps.type == H265_NAL_VPS)
        parse_vps(br, &ps);
    else if (ps.type == H265_NAL_SPS)
        parse_sps(br, &ps);
    else if (ps.type == H265_NAL_PPS)
        parse_pps(br, &ps);
    return ps;
}

}  // namespace media

namespace {

// The order in which arrays appear in the record. Positions here also index nb and complete in
// mpeg4_hevc_record_write, whose initializer needs a 1 for each entry, and sizeof serves as the
// element count because the elements are bytes.
constexpr uint8_t kArrayOrder[] = {H265_NAL_VPS, H265_NAL_SPS, H265_NAL_PPS, H265_NAL_SEI_PREFIX,
                                   H265_NAL_SEI_SUFFIX};
// Each set is stored behind a 16-bit length.
constexpr size_t kMaxSetSize = 0xFFFF;
constexpr uint32_t kNoSps = 0xFFFF;  // above any min_spatial_segmentation_idc

// What the parameter sets add up to, starting from values that the first set replaces or that
// later sets can only narrow.
struct Fields {
    media::HevcPtl ptl;
    bool ptl_seen = false;
    uint32_t min_spatial_segmentation_idc = kNoSps;
    int parallelism_type = -1;  // no PPS yet
    uint8_t chroma_format = 0, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
    uint8_t num_temporal_layers = 0;
    uint8_t temporal_id_nested = 1;
};

// The highest tier, profile and level win (a higher tier brings its own level); flags are
// those every parameter set agrees on.
void merge_ptl(Fields *f, const media::HevcPtl &p) {
    // The first set is copied whole; ANDing its flags into an empty start would clear them all.
    if (!f->ptl_seen) {
        f->ptl = p;
        f->ptl_seen = true;
        return;
    }
    f->ptl.profile_space = p.profile_space;
    // The level must be settled before the tier is raised in the next statement, or the tier test
    // would no longer hold. Tier 0 level 120 followed by tier 1 level 93 gives level 93.
    if (p.tier > f->ptl.tier || p.level > f->ptl.level) f->ptl.level = p.level;
    if (p.tier > f->ptl.tier) f->ptl.tier = p.tier;
    if (p.profile_idc > f->ptl.profile_idc) f->ptl.profile_idc = p.profile_idc;
    f->ptl.compatibility &= p.compatibility;
    f->ptl.constraints &= p.constraints;
}

void merge(Fields *f, const media::HevcPs &ps) {
    if (ps.type == H265_NAL_PPS) {
        // Once 0, the value stays 0: another type differs from it and gives 0 again.
        f->parallelism_type = f->parallelism_type < 0 || f->parallelism_type == ps.parallelism_type
                                  ? ps.parallelism_type
                                  : 0;  // mixed
        return;
    }
    merge_ptl(f, ps.ptl);
    const uint8_t layers = uint8_t(ps.max_sub_layers_minus1 + 1);
    if (layers > f->num_temporal_layers) f->num_temporal_layers = layers;
    // A VPS adds only profile and layer count. Of several SPSs, the last sets chroma format and
    // bit depths, the smallest segmentation value wins, and one without nesting clears the nested
    // flag.
    if (ps.type != H265_NAL_SPS) return;
    if (!ps.temporal_id_nesting) f->temporal_id_nested = 0;
    f->chroma_format = uint8_t(ps.chroma_format_idc);
    f->bit_depth_luma_minus8 = uint8_t(ps.bit_depth_luma_minus8);
    f->bit_depth_chroma_minus8 = uint8_t(ps.bit_depth_chroma_minus8);
    if (ps.min_spatial_segmentation_idc < f->min_spatial_segmentation_idc)
        f->min_spatial_segmentation_idc = ps.min_spatial_segmentation_idc;
}

int array_index(int type) {
    for (size_t k = 0; k < sizeof kArrayOrder; ++k)
        if (kArrayOrder[k] == type) return int(k);
    return -1;
}

}  // namespace

// Works in two passes: the first checks, merges and measures all sets, the second writes. Returns
// the record's size, also for a null out, so a caller can ask for the size first; -EINVAL means
// unusable sets and -ENOMEM a buffer that is too small.
extern "C" int mpeg4_hevc_record_write(const mpeg4_ps_ref_t *sets, int count, int flags, uint8_t *out,
                                       size_t size) {
    if (count < 0 || (count && !sets)) return -EINVAL;
    Fields f;
    int nb[sizeof kArrayOrder] = {};
    int complete[sizeof kArrayOrder] = {1, 1, 1, 1, 1};
    // The fixed part, from configurationVersion through numOfArrays.
    size_t need = 23;
    for (int i = 0; i < count; ++i) {
        if (!sets[i].data || sets[i].bytes < 2) return -EINVAL;
        const int k = array_index((sets[i].data[0] >> 1) & 0x3F);
        // Other NAL types are left out of the record without an error.
        if (k < 0) continue;
        if (sets[i].bytes > kMaxSetSize || nb[k] == 0xFFFF) return -EINVAL;
        if (kArrayOrder[k] <= H265_NAL_PPS) {
            const media::HevcPs ps = media::hevc_parse_ps(sets[i].data, sets[i].bytes);
            // Strict mode demands a set parsed to the end of what is read here; otherwise the
            // early fields suffice.
            if (!((flags & MPEG4_RECORD_STRICT) ? ps.complete : ps.fields_ok)) return -EINVAL;
            merge(&f, ps);
        }
        // The first set of a type adds a 3-byte array header, and each set a 2-byte length. One
        // VPS, SPS and PPS of 24, 40 and 7 bytes need 23 + 3 * 5 + 71 = 109.
        need += (nb[k]++ ? 0 : 3) + 2 + sets[i].bytes;
        // One incomplete set clears the completeness bit of its whole array.
        complete[k] &= sets[i].complete ? 1 : 0;
    }
    // Past this check a VPS, an SPS and a PPS have been merged, so the starting -1 of
    // parallelism_type is gone before it is ORed into a byte.
    if (!nb[0] || !nb[1] || !nb[2]) return -EINVAL;
    if (!out) return int(need);
    if (size < need) return -ENOMEM;

    const uint32_t segmentation = f.min_spatial_segmentation_idc;
    const int parallelism = segmentation ? f.parallelism_type : 0;  // unknown without a restriction
    uint8_t *p = out;
    *p++ = 1;  // configurationVersion
    *p++ = uint8_t(f.ptl.profile_space << 6 | (f.ptl.tier & 1) << 5 | (f.ptl.profile_idc & 0x1F));
    media::put_be32(p, f.ptl.compatibility);
    media::put_be32(p + 4, uint32_t(f.ptl.constraints >> 16));
    media::put_be16(p + 8, uint32_t(f.ptl.constraints & 0xFFFF));
    p += 10;
    *p++ = f.ptl.level;
    // The four reserved bits above the 12-bit value are ones.
    media::put_be16(p, 0xF000u | segmentation);
    p += 2;
    *p++ = uint8_t(0xFC | parallelism);
    *p++ = uint8_t(0xFC | f.chroma_format);
    *p++ = uint8_t(0xF8 | f.bit_depth_luma_minus8);
    *p++ = uint8_t(0xF8 | f.bit_depth_chroma_minus8);
    media::put_be16(p, 0);  // avgFrameRate
    p += 2;
    // constantFrameRate 0, lengthSizeMinusOne 3
    *p++ = uint8_t(f.num_temporal_layers << 3 | f.temporal_id_nested << 2 | 3);
    // The count byte is reserved here and raised as each array that has sets is written.
    uint8_t *arrays = p++;
    *arrays = 0;
    for (size_t k = 0; k < sizeof kArrayOrder; ++k) {
        if (!nb[k]) continue;
        ++*arrays;
        *p++ = uint8_t(complete[k] << 7 | kArrayOrder[k]);
        media::put_be16(p, uint32_t(nb[k]));
        p += 2;
        // Scanning the input again for each type groups the sets by array while those of one type
        // keep the caller's order.
        for (int i = 0; i < count; ++i) {
            if (sets[i].bytes < 2 || ((sets[i].data[0] >> 1) & 0x3F) != kArrayOrder[k]) continue;
            media::put_be16(p, uint32_t(sets[i].bytes));
            std::memcpy(p + 2, sets[i].data, sets[i].bytes);
            p += 2 + sets[i].bytes;
        }
    }
    return int(p - out);
}
