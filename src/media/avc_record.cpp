// AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1) from H.264 parameter sets,
// shared by the FLV sequence header and the MP4 sample entry.
//
//   configurationVersion 1 | profile | compatibility | level | 0xFC|lengthSizeMinusOne(3)
//   0xE0|numSPS | {len16, SPS}... | numPPS | {len16, PPS}...
//   profiles other than 66, 77, 88 add:
//   0xFC|chroma_format_idc | 0xF8|bit_depth_luma-8 | 0xF8|bit_depth_chroma-8 | numSPSExt | {len16, ext}...
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "mpeg4_avc.h"
#include "ps_parse.h"
#include "rbsp_reader.h"

namespace media {
namespace {

void skip_scaling_list(RbspReader &br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) {
            const int32_t delta = br.se();
            if (delta < -128 || delta > 127) {
                br.fail();
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

void skip_hrd(RbspReader &br) {
    const uint32_t cpb_cnt = br.ue_max(31);
    br.skip(4 + 4);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i <= cpb_cnt && br.ok(); ++i) {
        br.ue();     // bit_rate_value_minus1
        br.ue();     // cpb_size_value_minus1
        br.skip(1);  // cbr_flag
    }
    br.skip(5 + 5 + 5 + 5);  // delay lengths, time_offset_length
}

// The rest of the VUI behind the aspect ratio (ITU-T H.264 E.1.1): max_num_reorder_frames
// of the bitstream restriction, or -1 when there is none.
int vui_reorder_frames(RbspReader &br) {
    if (br.flag()) br.skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (br.flag()) {            // video_signal_type_present_flag
        br.skip(4);             // video_format, video_full_range_flag
        if (br.flag()) br.skip(24);
    }
    if (br.flag()) {  // chroma_loc_info_present_flag
        br.ue();
        br.ue();
    }
    if (br.flag()) br.skip(32 + 32 + 1);  // timing: num_units_in_tick, time_scale, fixed_frame_rate_flag
    const bool nal_hrd = br.flag();
    if (nal_hrd) skip_hrd(br);
    const bool vcl_hrd = br.flag();
    if (vcl_hrd) skip_hrd(br);
    if (nal_hrd || vcl_hrd) br.skip(1);   // low_delay_hrd_flag
    br.skip(1);                           // pic_struct_present_flag
    if (!br.flag()) return -1;            // bitstream_restriction_flag
    br.skip(1);                           // motion_vectors_over_pic_boundaries_flag
    for (int i = 0; i < 4; ++i) br.ue();  // bytes and bits denominators, max mv lengths
    const uint32_t reorder = br.ue_max(16);
    br.ue();  // max_dec_frame_buffering
    return br.ok() ? static_cast<int>(reorder) : -1;
}

}  // namespace

AvcSps avc_parse_sps(const uint8_t *nal, size_t bytes) {
    AvcSps sps;
    RbspReader br(nal + 1, bytes - 1);
    sps.profile = br.u(8);
    br.skip(16);  // constraint flags, level
    sps.id = br.ue_max(31);
    if (mpeg4_avc_profile_has_chroma_format(sps.profile)) {
        sps.chroma_format_idc = br.ue_max(3);
        if (sps.chroma_format_idc == 3) br.skip(1);  // separate_colour_plane_flag
        sps.bit_depth_luma_minus8 = br.ue_max(6);
        sps.bit_depth_chroma_minus8 = br.ue_max(6);
        sps.fields_ok = br.ok();
        br.skip(1);  // qpprime_y_zero_transform_bypass_flag
        if (br.flag()) {
            const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && br.ok(); ++i)
                if (br.flag()) skip_scaling_list(br, i < 6 ? 16 : 64);
        }
    } else {
        sps.fields_ok = br.ok();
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
    const bool vui = br.flag();
    if (vui && br.flag()) {               // aspect_ratio_info_present_flag
        if (br.u(8) == 255) br.skip(32);  // Extended_SAR: sar_width, sar_height
    }
    sps.complete = sps.fields_ok && br.ok();
    if (vui && sps.complete) sps.reorder_frames = vui_reorder_frames(br);
    // Baseline has no B slices: pictures come in the order they are shown.
    if (sps.reorder_frames < 0 && sps.profile == 66 && sps.fields_ok) sps.reorder_frames = 0;
    return sps;
}

}  // namespace media

namespace {

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalSpsExt = 13;
constexpr int kMaxSps = 31;
constexpr int kMaxPps = 255;
constexpr int kMaxExt = 255;
constexpr size_t kMaxSetSize = 0xFFFF;

int nal_type(const mpeg4_ps_ref_t &set) {
    return set.data[0] & 0x1F;
}

// Copies the sets of one type, each behind its 16-bit length.
uint8_t *put_sets(uint8_t *p, const mpeg4_ps_ref_t *sets, int count, int type) {
    for (int i = 0; i < count; ++i) {
        if (nal_type(sets[i]) != type) continue;
        media::put_be16(p, static_cast<uint32_t>(sets[i].bytes));
        std::memcpy(p + 2, sets[i].data, sets[i].bytes);
        p += 2 + sets[i].bytes;
    }
    return p;
}

}  // namespace

extern "C" int mpeg4_avc_record_write(const mpeg4_ps_ref_t *sets, int count, int flags, uint8_t *out,
                                      size_t size) {
    if (count < 0 || (count && !sets)) return -EINVAL;
    int nb[3] = {0, 0, 0};  // SPS, PPS, SPS extensions
    size_t body[3] = {0, 0, 0};
    const mpeg4_ps_ref_t *first_sps = nullptr;
    for (int i = 0; i < count; ++i) {
        if (!sets[i].data || sets[i].bytes == 0) return -EINVAL;
        const int type = nal_type(sets[i]);
        const int k = type == kNalSps ? 0 : type == kNalPps ? 1 : type == kNalSpsExt ? 2 : -1;
        if (k < 0) continue;
        if (sets[i].bytes > kMaxSetSize) return -EINVAL;
        if (k == 0 && !first_sps) first_sps = &sets[i];
        ++nb[k];
        body[k] += 2 + sets[i].bytes;
    }
    if (!first_sps || first_sps->bytes < 4 || nb[1] == 0) return -EINVAL;
    if (nb[0] > kMaxSps || nb[1] > kMaxPps || nb[2] > kMaxExt) return -EINVAL;

    const uint8_t *sps = first_sps->data;
    const bool trailer = sps[1] != 66 && sps[1] != 77 && sps[1] != 88;
    media::AvcSps info;
    if (trailer) {
        info = media::avc_parse_sps(sps, first_sps->bytes);
        if (!((flags & MPEG4_RECORD_STRICT) ? info.complete : info.fields_ok)) return -EINVAL;
    }
    const size_t need = 7 + body[0] + body[1] + (trailer ? 4 + body[2] : 0);
    if (!out) return static_cast<int>(need);
    if (size < need) return -ENOMEM;

    uint8_t *p = out;
    *p++ = 1;  // configurationVersion
    std::memcpy(p, sps + 1, 3);
    p += 3;
    *p++ = 0xFF;  // lengthSizeMinusOne 3
    *p++ = static_cast<uint8_t>(0xE0 | nb[0]);
    p = put_sets(p, sets, count, kNalSps);
    *p++ = static_cast<uint8_t>(nb[1]);
    p = put_sets(p, sets, count, kNalPps);
    if (trailer) {
        *p++ = static_cast<uint8_t>(0xFC | info.chroma_format_idc);
        *p++ = static_cast<uint8_t>(0xF8 | info.bit_depth_luma_minus8);
        *p++ = static_cast<uint8_t>(0xF8 | info.bit_depth_chroma_minus8);
        *p++ = static_cast<uint8_t>(nb[2]);
        p = put_sets(p, sets, count, kNalSpsExt);
    }
    return static_cast<int>(p - out);
}
