// HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1) from the VPS, SPS and PPS of an Annex-B frame.
//
//   configurationVersion 1
//   profile_space(2) tier(1) profile_idc(5) | compatibility flags(32) | constraint flags(48) | level(8)
//   1111 min_spatial_segmentation_idc(12) | 111111 parallelismType(2) | 111111 chromaFormat(2)
//   11111 bitDepthLumaMinus8(3) | 11111 bitDepthChromaMinus8(3) | avgFrameRate(16)
//   constantFrameRate(2) numTemporalLayers(3) temporalIdNested(1) lengthSizeMinusOne(2)
//   numOfArrays(8) | per array: completeness(1) 0(1) NAL type(6) numNalus(16) {len16, NAL}...
//
// The parameter sets are parsed per ITU-T H.265 7.3 only as far as the record needs.
#include <inttypes.h>

#include "mr_av_log.h"
#include "mr_bitreader.h"
#include "mr_isom.h"
#include "mr_nalu_walk.h"

namespace {

// Builds an HEVC decoder configuration record from the VPS, SPS and PPS units of a
// start-code-separated frame. Each parameter set is walked bit by bit by its parser, which merges
// what it finds into one shared Hvcc, while the unit itself is queued for output by type. After
// the last unit, the "not seen" markers are resolved, and then the fixed fields and the three
// arrays are written. Since fields have no fixed position, even unneeded ones must be read with
// their exact length. A parse failure ends the call before anything is written.
constexpr int kNalVps = 32;
constexpr int kNalSps = 33;
constexpr int kNalPps = 34;
// The record has 12 bits for this value, so 4095 is the largest it can hold.
constexpr uint32_t kMaxSpatialSegmentation = 4096;  // exclusive bound of min_spatial_segmentation_idc
constexpr int kMaxSetSize = 65535;

// Accumulates over the parameter sets. Fields merged by maximum start at 0, and flag words merged
// by AND start with all bits set, so the first set's flags are taken unchanged. The two frame-rate
// fields are not filled by the parsers and are written as 0; length_size_minus_one 3 stands for
// 4-byte NAL lengths.
struct Hvcc {
    uint8_t profile_space = 0;
    uint8_t tier_flag = 0;
    uint8_t profile_idc = 0;
    uint32_t compatibility_flags = 0xFFFFFFFF;
    uint64_t constraint_flags = 0xFFFFFFFFFFFF;
    uint8_t level_idc = 0;
    uint32_t min_spatial_segmentation_idc = kMaxSpatialSegmentation + 1;  // "not seen yet"
    int parallelism_type = -1;                                            // "no PPS yet"
    uint8_t chroma_format = 0;
    uint8_t bit_depth_luma_minus8 = 0;
    uint8_t bit_depth_chroma_minus8 = 0;
    uint16_t avg_frame_rate = 0;
    uint8_t constant_frame_rate = 0;
    uint8_t num_temporal_layers = 0;
    uint8_t temporal_id_nested = 0;
    uint8_t length_size_minus_one = 3;
};

// profile_tier_level(1, max_sub_layers_minus1), merged into the record: the highest
// tier, profile and level win, flags are those every parameter set agrees on.
void parse_ptl(mr::RbspReader &br, uint32_t max_sub_layers_minus1, Hvcc *h) {
    const uint8_t space = uint8_t(br.u(2));
    const uint8_t tier = uint8_t(br.u(1));
    const uint8_t idc = uint8_t(br.u(5));
    const uint32_t compat = br.u(32);
    const uint64_t constraint_high = br.u(32);  // the two reads in order, not as operands of one |
    const uint64_t constraint = constraint_high << 16 | br.u(16);
    const uint8_t level = uint8_t(br.u(8));
    // Callers reject more than 6 sub-layers, so the 8 entries suffice. The presence flags of all
    // sub-layers precede the data they announce and have to be remembered.
    bool profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = br.flag();
        level_present[i] = br.flag();
    }
    // Pads the flag pairs to 8 entries: with 2 sub-layers, 4 flag bits and 6 * 2 reserved bits
    // make 16. With no sub-layers there is no padding.
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.skip(2);  // reserved_zero_2bits
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        // 88 bits are a sub-layer's profile fields, as long as the general ones above: 2 + 1 + 5 +
        // 32 + 48. Its level takes 8 more.
        if (profile_present[i]) br.skip(88);
        if (level_present[i]) br.skip(8);
    }
    // Past the end the reader yields zeros, which would clear the flag words, so nothing is merged
    // from a truncated structure.
    if (!br.ok()) return;

    // Not a maximum like its neighbours: the last parameter set parsed decides.
    h->profile_space = space;
    // Must run before tier_flag is updated below, as it compares with the old tier. A higher tier
    // brings its own level even if that is lower: level 150 in tier 0 followed by level 120 in
    // tier 1 gives 120.
    if (h->tier_flag < tier)
        h->level_idc = level;
    else if (level > h->level_idc)
        h->level_idc = level;
    if (tier > h->tier_flag) h->tier_flag = tier;
    if (idc > h->profile_idc) h->profile_idc = idc;
    h->compatibility_flags &= compat;
    h->constraint_flags &= constraint;
}

// The bitstream codes the count minus one. With the callers' limit of 6 the result is at most 7,
// which fits the record's 3 bits.
void update_temporal_layers(Hvcc *h, uint32_t max_sub_layers_minus1) {
    const uint8_t layers = uint8_t(max_sub_layers_minus1 + 1);
    if (layers > h->num_temporal_layers) h->num_temporal_layers = layers;
}

bool parse_vps(mr::RbspReader &br, Hvcc *h) {
    br.skip(4);  // vps_video_parameter_set_id
    br.skip(2);  // vps_base_layer_internal_flag, vps_base_layer_available_flag
    br.skip(6);  // vps_max_layers_minus1
    const uint32_t max_sub_layers_minus1 = br.u(3);
    br.skip(1);   // vps_temporal_id_nesting_flag
    br.skip(16);  // vps_reserved_0xffff_16bits
    // The field has 3 bits, but 7 is not a legal value; it is refused before parse_ptl uses it as
    // a loop bound.
    if (max_sub_layers_minus1 > 6) return false;
    parse_ptl(br, max_sub_layers_minus1, h);
    if (!br.ok()) return false;
    // The rest of the VPS holds nothing the record needs, so parsing stops here.
    update_temporal_layers(h, max_sub_layers_minus1);
    return true;
}

void skip_scaling_list_data(mr::RbspReader &br) {
    for (int size_id = 0; size_id < 4; ++size_id) {
        // The largest size has just two matrices, 0 and 3, hence the step of 3.
        for (int matrix_id = 0; matrix_id < 6 && br.ok(); matrix_id += size_id == 3 ? 3 : 1) {
            if (!br.flag()) {
                br.ue();  // scaling_list_pred_matrix_id_delta
                continue;
            }
            // 16 coefficients for 4x4 and 64 for 8x8; the larger sizes would give 256 and 1024 but
            // are coded as 64 as well.
            const int coefs = 1 << (4 + (size_id << 1)) < 64 ? 1 << (4 + (size_id << 1)) : 64;
            // The 16x16 and 32x32 lists are coded subsampled and carry a separate DC value in
            // front.
            if (size_id > 1) br.se();  // scaling_list_dc_coef_minus8
            for (int i = 0; i < coefs && br.ok(); ++i) br.se();
        }
    }
}

// st_ref_pic_set(idx) of an SPS; num_delta_pocs keeps each set's count for inter prediction.
bool skip_st_ref_pic_set(mr::RbspReader &br, uint32_t idx, uint32_t *num_delta_pocs) {
    // Set 0 has no predecessor to predict from, so the flag is absent there and must not be read.
    if (idx != 0 && br.flag()) {  // inter_ref_pic_set_prediction_flag; in an SPS the reference is idx - 1
        br.skip(1);               // delta_rps_sign
        br.ue_max(32767);         // abs_delta_rps_minus1
        uint32_t count = 0;
        // One entry more than the reference set has pictures, hence <=: a reference with 3 gives 4
        // entries.
        for (uint32_t j = 0; j <= num_delta_pocs[idx - 1] && br.ok(); ++j) {
            const bool used = br.flag();
            // The second flag is present just when the first is 0, which the short-circuit
            // mirrors. An entry with both flags 0 is dropped, so 4 entries with one dropped give a
            // count of 3.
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
        // The count is needed even though the set is skipped: a following set predicted from this
        // one takes its loop length from it.
        num_delta_pocs[idx] = negative + positive;
    }
    return br.ok();
}

void skip_sub_layer_hrd(mr::RbspReader &br, uint32_t cpb_cnt, bool sub_pic) {
    // cpb_cnt is coded minus one, so 0 still means one entry.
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

// The NAL and VCL flags are kept because each of them adds its own block of entries per sub-layer
// further down.
void skip_hrd(mr::RbspReader &br, uint32_t max_sub_layers_minus1) {
    const bool nal = br.flag();
    const bool vcl = br.flag();
    bool sub_pic = false;
    if (nal || vcl) {
        sub_pic = br.flag();
        if (sub_pic) br.skip(8 + 5 + 1 + 5);  // tick divisor, du delay length, in-pic-timing flag, du length
        br.skip(4 + 4);                       // bit_rate_scale, cpb_size_scale
        if (sub_pic) br.skip(4);              // cpb_size_du_scale
        br.skip(5 + 5 + 5);                   // removal delay and output delay lengths
    }
    // The bound is inclusive: the highest sub-layer has its own entry as well.
    for (uint32_t i = 0; i <= max_sub_layers_minus1 && br.ok(); ++i) {
        const bool fixed_general = br.flag();
        // When the general flag is set, the second one is implied and not in the stream; reading
        // it anyway would shift what follows.
        const bool fixed_within_cvs = fixed_general || br.flag();
        bool low_delay = false;
        if (fixed_within_cvs)
            br.ue();  // elemental_duration_in_tc_minus1
        else
            low_delay = br.flag();
        // In low-delay mode the count is not coded and stands for one entry.
        const uint32_t cpb_cnt = low_delay ? 0 : br.ue_max(31);
        if (nal) skip_sub_layer_hrd(br, cpb_cnt, sub_pic);
        if (vcl) skip_sub_layer_hrd(br, cpb_cnt, sub_pic);
    }
}

void parse_vui(mr::RbspReader &br, uint32_t max_sub_layers_minus1, Hvcc *h) {
    // The 8-bit aspect ratio code is read just when its presence flag is set; 255 announces
    // explicit 16-bit width and height.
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
    if (br.flag()) {  // bitstream_restriction_flag
        br.skip(3);   // tiles_fixed_structure, motion_vectors_over_pic_boundaries, restricted_ref_pic_lists
        const uint32_t idc = br.ue_max(kMaxSpatialSegmentation - 1);
        // The smallest value over the SPSs wins. The ok() test matters because a failed read
        // returns 0, which would look like the smallest.
        if (br.ok() && idc < h->min_spatial_segmentation_idc) h->min_spatial_segmentation_idc = idc;
        for (int i = 0; i < 4; ++i) br.ue();  // bytes/bits denominators, max mv lengths
    }
}

bool parse_sps(mr::RbspReader &br, Hvcc *h) {
    br.skip(4);  // sps_video_parameter_set_id
    const uint32_t max_sub_layers_minus1 = br.u(3);
    const uint8_t temporal_id_nesting = uint8_t(br.u(1));
    if (max_sub_layers_minus1 > 6) return false;
    parse_ptl(br, max_sub_layers_minus1, h);
    br.ue_max(15);  // sps_seq_parameter_set_id
    const uint32_t chroma_format_idc = br.ue_max(3);
    if (chroma_format_idc == 3) br.skip(1);  // separate_colour_plane_flag
    br.ue();                                 // pic_width_in_luma_samples
    br.ue();                                 // pic_height_in_luma_samples
    if (br.flag()) {                         // conformance_window_flag
        for (int i = 0; i < 4; ++i) br.ue();
    }
    const uint32_t bit_depth_luma_minus8 = br.ue_max(7);
    const uint32_t bit_depth_chroma_minus8 = br.ue_max(7);
    // The coded value is 4 below the real one, giving 4 to 16 bits. It is kept for the long-term
    // reference entries further down.
    const uint32_t log2_max_poc_lsb = br.ue_max(12) + 4;
    const bool ordering_info = br.flag();
    // Without per-layer information a single triple is coded, so the loop starts at its last
    // index: with max_sub_layers_minus1 2 it runs once instead of three times.
    for (uint32_t i = ordering_info ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1 && br.ok(); ++i) {
        br.ue();  // sps_max_dec_pic_buffering_minus1
        br.ue();  // sps_max_num_reorder_pics
        br.ue();  // sps_max_latency_increase_plus1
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
    const uint32_t num_sets = br.ue_max(64);
    // Sized for the 64 sets that num_sets can reach; skip_st_ref_pic_set looks back one entry in
    // it.
    uint32_t num_delta_pocs[64] = {};
    for (uint32_t i = 0; i < num_sets && br.ok(); ++i) skip_st_ref_pic_set(br, i, num_delta_pocs);
    if (br.flag()) {  // long_term_ref_pics_present_flag
        const uint32_t num_lt = br.ue_max(32);
        // Each entry is a picture order count of log2_max_poc_lsb bits and a one-bit used flag: 9
        // bits for a length of 8.
        for (uint32_t i = 0; i < num_lt && br.ok(); ++i) br.skip(int(log2_max_poc_lsb) + 1);
    }
    br.skip(2);  // sps_temporal_mvp_enabled, strong_intra_smoothing_enabled
    if (br.flag()) parse_vui(br, max_sub_layers_minus1, h);
    // parse_ptl and parse_vui have already merged into h by now; that does no harm, since a false
    // return makes the caller give up the whole record.
    if (!br.ok()) return false;

    update_temporal_layers(h, max_sub_layers_minus1);
    // This and the next three fields are overwritten, not merged, so the last SPS decides.
    h->temporal_id_nested = temporal_id_nesting;
    h->chroma_format = uint8_t(chroma_format_idc);
    h->bit_depth_luma_minus8 = uint8_t(bit_depth_luma_minus8);
    h->bit_depth_chroma_minus8 = uint8_t(bit_depth_chroma_minus8);
    return true;
}

// Only the tile and wavefront flags matter for the record; the fields in front of them are read to
// reach them.
bool parse_pps(mr::RbspReader &br, Hvcc *h) {
    br.ue_max(63);               // pps_pic_parameter_set_id
    br.ue_max(15);               // pps_seq_parameter_set_id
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
    if (!br.ok()) return false;

    // 0 mixed, 1 slice-based, 2 tile-based, 3 wavefront-based
    const int type = tiles && entropy_sync ? 0 : entropy_sync ? 3 : tiles ? 2 : 1;
    // The first PPS sets the type, an equal one keeps it, a different one makes it 0 (mixed): 2, 2
    // stays 2, then 3 gives 0, and from there it remains 0.
    h->parallelism_type = h->parallelism_type < 0 || h->parallelism_type == type ? type : 0;
    return true;
}

void dump(const Hvcc &h, int num_arrays, const mr_nalu_ref *const *sets, const int *counts, const int *types,
          int completeness) {
    // Returns early so that the formatting below costs nothing at normal log levels.
    if (mr_av_log_get_level() < MR_AV_LOG_TRACE) return;
// The name and format must be string literals, since they are joined at compile time with the
// colon, the padding and the newline.
#define FIELD(name, fmt, value) mr_av_log(nullptr, MR_AV_LOG_TRACE, "%-37s" fmt "\n", name ":", value)
    FIELD("configurationVersion", "%u", 1u);
    FIELD("general_profile_space", "%u", unsigned(h.profile_space));
    FIELD("general_tier_flag", "%u", unsigned(h.tier_flag));
    FIELD("general_profile_idc", "%u", unsigned(h.profile_idc));
    FIELD("general_profile_compatibility_flags", "0x%08" PRIx32, h.compatibility_flags);
    FIELD("general_constraint_indicator_flags", "0x%012" PRIx64, h.constraint_flags);
    FIELD("general_level_idc", "%u", unsigned(h.level_idc));
    FIELD("min_spatial_segmentation_idc", "%u", unsigned(h.min_spatial_segmentation_idc));
    FIELD("parallelismType", "%u", unsigned(h.parallelism_type));
    FIELD("chromaFormat", "%u", unsigned(h.chroma_format));
    FIELD("bitDepthLumaMinus8", "%u", unsigned(h.bit_depth_luma_minus8));
    FIELD("bitDepthChromaMinus8", "%u", unsigned(h.bit_depth_chroma_minus8));
    FIELD("avgFrameRate", "%u", unsigned(h.avg_frame_rate));
    FIELD("constantFrameRate", "%u", unsigned(h.constant_frame_rate));
    FIELD("numTemporalLayers", "%u", unsigned(h.num_temporal_layers));
    FIELD("temporalIdNested", "%u", unsigned(h.temporal_id_nested));
    FIELD("lengthSizeMinusOne", "%u", unsigned(h.length_size_minus_one));
    FIELD("numOfArrays", "%u", unsigned(num_arrays));
    for (int a = 0; a < num_arrays; ++a) {
        FIELD("array_completeness", "%u", unsigned(completeness ? 1 : 0));
        FIELD("NAL_unit_type", "%u", unsigned(types[a]));
        FIELD("numNalus", "%u", unsigned(counts[a]));
        for (int j = 0; j < counts[a]; ++j) FIELD("nalUnitLength", "%u", unsigned(sets[a][j].size));
    }
#undef FIELD
}

}  // namespace

// ps_array_completeness affects just the top bit of each array header and the trace output.
extern "C" int mr_ff_isom_write_hvcc(iobuf_ctx *pb, const uint8_t *data, int len, int ps_array_completeness) {
    if (!pb || !data || len <= 5) return MR_AVERROR_INVALIDDATA;
    // A record starts with its version number 1, whereas a start code starts with 0, so the first
    // byte tells them apart.
    if (data[0] == 1) {  // already a record
        mr_avio_write(pb, data, len);
        return pb->error;
    }
    mr_nalu_t table[MR_MAX_NALUS];
    if (mr_fmp4_split_nalus(table, data, len) < 0) return MR_AVERROR_INVALIDDATA;  // also: no start code
    mr_nalu_ref nalus[MR_MAX_NALUS];
    const int n = mr_nalu_resolve(table, data, nalus);

    Hvcc h;
    mr_nalu_ref vps[MR_MAX_NALUS], sps[MR_MAX_NALUS], pps[MR_MAX_NALUS];
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        if (nalus[i].size < 2) continue;
        // The type sits in bits 1 to 6 of the first header byte: 0x42 >> 1 is 33, an SPS.
        const int type = (nalus[i].data[0] >> 1) & 0x3F;
        // Slices and other units, SEI included, are not carried into the record.
        if (type != kNalVps && type != kNalSps && type != kNalPps) continue;
        if (nalus[i].size > kMaxSetSize) return MR_AVERROR_INVALIDDATA;
        mr::RbspReader br(nalus[i].data + 2, size_t(nalus[i].size - 2));  // behind the 2-byte NAL header
        bool ok = false;
        if (type == kNalVps) {
            ok = parse_vps(br, &h);
            vps[counts[0]++] = nalus[i];
        } else if (type == kNalSps) {
            ok = parse_sps(br, &h);
            sps[counts[1]++] = nalus[i];
        } else {
            ok = parse_pps(br, &h);
            pps[counts[2]++] = nalus[i];
        }
        if (!ok) return MR_AVERROR_INVALIDDATA;
    }
    // One parameter set of each kind is the minimum, as three arrays are written unconditionally.
    if (!counts[0] || !counts[1] || !counts[2]) return MR_AVERROR_INVALIDDATA;

    // The "not seen" marker 4097 must not reach the 12-bit field: 0xF000 | 0x1001 would be written
    // as 0xF001 and read back as 1.
    if (h.min_spatial_segmentation_idc > kMaxSpatialSegmentation) h.min_spatial_segmentation_idc = 0;
    // Depends on the line above, which turns "not seen" into 0 first.
    if (h.min_spatial_segmentation_idc == 0) h.parallelism_type = 0;  // unknown without a restriction

    const mr_nalu_ref *sets[3] = {vps, sps, pps};
    const int types[3] = {kNalVps, kNalSps, kNalPps};
    // Runs after the markers are resolved, so the trace shows the values that are written.
    dump(h, 3, sets, counts, types, ps_array_completeness);

    mr_avio_w8(pb, 1);  // configurationVersion
    // Packed as 2, 1 and 5 bits: space 0, tier 1, profile 2 gives 0x22.
    mr_avio_w8(pb, h.profile_space << 6 | h.tier_flag << 5 | h.profile_idc);
    mr_avio_wb32(pb, h.compatibility_flags);
    // The 48-bit constraint flags go out as their upper 32 bits, then their lower 16.
    mr_avio_wb32(pb, unsigned(h.constraint_flags >> 16));
    mr_avio_wb16(pb, unsigned(h.constraint_flags & 0xFFFF));
    mr_avio_w8(pb, h.level_idc);
    mr_avio_wb16(pb, 0xF000 | h.min_spatial_segmentation_idc);
    mr_avio_w8(pb, 0xFC | h.parallelism_type);
    mr_avio_w8(pb, 0xFC | h.chroma_format);
    mr_avio_w8(pb, 0xF8 | h.bit_depth_luma_minus8);
    mr_avio_w8(pb, 0xF8 | h.bit_depth_chroma_minus8);
    mr_avio_wb16(pb, h.avg_frame_rate);
    // With one temporal layer, nesting set and 4-byte lengths this is 1 << 3 | 1 << 2 | 3, or
    // 0x0F.
    mr_avio_w8(pb, h.constant_frame_rate << 6 | h.num_temporal_layers << 3 | h.temporal_id_nested << 2 |
                       h.length_size_minus_one);
    mr_avio_w8(pb, 3);  // numOfArrays
    // Arrays go out in the order VPS, SPS, PPS whatever the order in the input; within an array
    // the input order is kept.
    for (int a = 0; a < 3; ++a) {
        // A complete VPS array gives 0x80 | 32, or 0xA0; without the completeness bit it is 0x20.
        mr_avio_w8(pb, (ps_array_completeness ? 0x80 : 0) | types[a]);
        mr_avio_wb16(pb, unsigned(counts[a]));
        for (int j = 0; j < counts[a]; ++j) {
            mr_avio_wb16(pb, unsigned(sets[a][j].size));
            mr_avio_write(pb, sets[a][j].data, sets[a][j].size);
        }
    }
    // A write that ran out of memory leaves its error in the buffer, so the individual writes need
    // no checks; on an error the content is incomplete.
    return pb->error;
}
