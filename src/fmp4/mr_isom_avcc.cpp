// AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1) from the parameter sets of an Annex-B frame.
//
//   configurationVersion 1 | profile | compatibility | level | 0xFC|lengthSizeMinusOne(3)
//   0xE0|numSPS | {len16, SPS}... | numPPS | {len16, PPS}...
//   profiles other than 66, 77, 88 add:
//   0xFC|chroma_format_idc | 0xF8|bit_depth_luma-8 | 0xF8|bit_depth_chroma-8 | numSPSExt | {len16, ext}...
#include "mr_bitreader.h"
#include "mr_isom.h"
#include "mr_nalu_walk.h"

namespace {

// Turns the start-code-separated NAL units of a frame into an AVC decoder configuration record, or
// copies the input through when it does not begin with a start code. The units are split, resolved
// to pointers into the input and sorted into SPS, PPS and SPS extension lists. The first SPS
// supplies the profile bytes and, for profiles that need the trailer, the chroma format and bit
// depths. Checks on the input come before the first output byte, so rejected input leaves the
// buffer untouched.
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalSpsExt = 13;
// The limits follow from the record's fields: 5 bits for the SPS count, 8 bits for the PPS and
// extension counts, 16 bits for the length of a set.
constexpr int kMaxSps = 31;
constexpr int kMaxPps = 255;
constexpr int kMaxSetSize = 65535;

// The defaults, 4:2:0 at 8 bits, stand when the profile does not code these fields in its SPS.
struct AvcSps {
    uint32_t chroma_format_idc = 1;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
};

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices right after its
// ID. A wrong answer here would shift the reading of each later field.
bool has_chroma_info(uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

// The values are discarded, but they must be decoded because they determine how many codes the
// list contains.
void skip_scaling_list(mr::RbspReader &br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) {
            const int32_t delta = br.se();
            if (delta < -128 || delta > 127) br.fail();
            // Adding 256 keeps the sum non-negative for deltas in range: last 8 with delta 4 gives
            // 12, last 8 with delta -8 gives 0. After a 0 no more deltas are coded, and the loop
            // runs out without reading.
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// ITU-T H.264 7.3.2.1.1, through the VUI aspect ratio. `nal` includes its header byte.
bool parse_sps(const uint8_t *nal, int size, AvcSps *sps) {
    mr::RbspReader br(nal + 1, size_t(size - 1));
    const uint32_t profile = br.u(8);
    br.skip(16);    // constraint flags, level
    br.ue_max(31);  // seq_parameter_set_id
    if (has_chroma_info(profile)) {
        sps->chroma_format_idc = br.ue_max(3);
        if (sps->chroma_format_idc == 3) br.skip(1);  // separate_colour_plane_flag
        sps->bit_depth_luma_minus8 = br.ue_max(6);
        sps->bit_depth_chroma_minus8 = br.ue_max(6);
        br.skip(1);  // qpprime_y_zero_transform_bypass_flag
        if (br.flag()) {
            // Six 4x4 lists come first, then two 8x8 lists, or six of them for 4:4:4.
            const int lists = sps->chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && br.ok(); ++i)
                if (br.flag()) skip_scaling_list(br, i < 6 ? 16 : 64);
        }
    }
    br.ue_max(12);  // log2_max_frame_num_minus4
    const uint32_t poc_type = br.ue_max(2);
    if (poc_type == 0) {
        br.ue_max(12);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        br.skip(1);  // delta_pic_order_always_zero_flag
        br.se();     // offset_for_non_ref_pic
        br.se();     // offset_for_top_to_bottom_field
        const uint32_t cycle = br.ue_max(255);
        for (uint32_t i = 0; i < cycle && br.ok(); ++i) br.se();
    }
    br.ue();                     // max_num_ref_frames
    br.skip(1);                  // gaps_in_frame_num_value_allowed_flag
    br.ue();                     // pic_width_in_mbs_minus1
    br.ue();                     // pic_height_in_map_units_minus1
    if (!br.flag()) br.skip(1);  // frame_mbs_only_flag, else mb_adaptive_frame_field_flag
    br.skip(1);                  // direct_8x8_inference_flag
    if (br.flag()) {             // frame_cropping_flag
        for (int i = 0; i < 4; ++i) br.ue();
    }
    if (br.flag() && br.flag()) {         // vui_parameters_present_flag, aspect_ratio_info_present_flag
        if (br.u(8) == 255) br.skip(32);  // Extended_SAR: sar_width, sar_height
    }
    return br.ok();
}

// The 16-bit length prefix is enough because the caller has refused parameter sets above
// kMaxSetSize.
void write_sets(iobuf_ctx *pb, const mr_nalu_ref *sets, int count) {
    for (int i = 0; i < count; ++i) {
        mr_avio_wb16(pb, unsigned(sets[i].size));
        mr_avio_write(pb, sets[i].data, sets[i].size);
    }
}

}  // namespace

extern "C" int mr_ff_isom_write_avcc(iobuf_ctx *pb, const uint8_t *data, int len) {
    if (!pb || !data || len < 7) return MR_AVERROR_INVALIDDATA;
    const bool annexb = (data[0] == 0 && data[1] == 0 && data[2] == 1) ||
                        (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
    if (!annexb) {  // already a record
        mr_avio_write(pb, data, len);
        return pb->error;
    }

    mr_nalu_t table[MR_MAX_NALUS];
    if (mr_fmp4_split_nalus(table, data, len) < 0) return MR_AVERROR_INVALIDDATA;
    mr_nalu_ref nalus[MR_MAX_NALUS];
    const int n = mr_nalu_resolve(table, data, nalus);

    mr_nalu_ref sps[MR_MAX_NALUS], pps[MR_MAX_NALUS], ext[MR_MAX_NALUS];
    int nb_sps = 0, nb_pps = 0, nb_ext = 0;
    for (int i = 0; i < n; ++i) {
        if (nalus[i].size == 0) continue;
        // An oversized parameter set cannot be described by its length field and fails the call;
        // an oversized unit of another type, such as a slice, is not needed and is passed over.
        if (nalus[i].size > kMaxSetSize) {
            const int type = nalus[i].data[0] & 0x1F;
            if (type == kNalSps || type == kNalPps || type == kNalSpsExt) return MR_AVERROR_INVALIDDATA;
            continue;
        }
        switch (nalus[i].data[0] & 0x1F) {
            case kNalSps:
                if (nb_sps == kMaxSps) return MR_AVERROR_INVALIDDATA;
                sps[nb_sps++] = nalus[i];
                break;
            case kNalPps:
                if (nb_pps == kMaxPps) return MR_AVERROR_INVALIDDATA;
                pps[nb_pps++] = nalus[i];
                break;
            case kNalSpsExt:
                if (nb_ext == kMaxPps) return MR_AVERROR_INVALIDDATA;
                ext[nb_ext++] = nalus[i];
                break;
            default:
                break;
        }
    }
    // Four bytes are the NAL header plus the profile, compatibility and level bytes copied below.
    // parse_sps relies on this minimum too.
    if (nb_sps == 0 || sps[0].size < 4 || nb_pps == 0) return MR_AVERROR_INVALIDDATA;

    const uint8_t profile = sps[0].data[1];
    const bool trailer = profile != 66 && profile != 77 && profile != 88;
    AvcSps info;
    // Baseline, Main and Extended (66, 77, 88) have no trailer, so their SPS is not parsed at all.
    if (trailer && !parse_sps(sps[0].data, sps[0].size, &info)) return MR_AVERROR_INVALIDDATA;

    mr_avio_w8(pb, 1);  // configurationVersion
    mr_avio_write(pb, sps[0].data + 1, 3);
    mr_avio_w8(pb, 0xFF);  // lengthSizeMinusOne 3
    // The three reserved bits above the count are ones: a single SPS gives 0xE1.
    mr_avio_w8(pb, 0xE0 | nb_sps);
    write_sets(pb, sps, nb_sps);
    mr_avio_w8(pb, nb_pps);
    write_sets(pb, pps, nb_pps);
    if (trailer) {
        mr_avio_w8(pb, int(0xFC | info.chroma_format_idc));
        mr_avio_w8(pb, int(0xF8 | info.bit_depth_luma_minus8));
        mr_avio_w8(pb, int(0xF8 | info.bit_depth_chroma_minus8));
        mr_avio_w8(pb, nb_ext);
        write_sets(pb, ext, nb_ext);
    }
    // The buffer's error is sticky, so one check here covers the writes above.
    return pb->error;
}
