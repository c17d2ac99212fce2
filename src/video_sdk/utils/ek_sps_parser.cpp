/*
 * Works out the picture size an H.264 sequence parameter set describes. Its fields have no lengths
 * or offsets, so everything ahead of the size is read or skipped in bitstream order, even where
 * the value is dropped. The size then comes from macroblock counts less the cropping, and is
 * handed out only if no read failed and it is in range.
 */
#include "ek_sps_parser.h"

#include "ekora/media/mpeg4_avc.h"
#include "ekora/media/mpeg4_bits.h"
#include "ekora/device_cloud/nubra_iot_export.h"

namespace {

// scaling_list() of ITU-T H.264 7.3.2.1.1.1: only its length matters here.
void skip_scaling_list(mpeg4_bits_t *bits, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !bits->error; ++j) {
        // A delta that brings next to 0 ends the list's bits, and the entries left repeat last. A
        // first delta of -8 gives 8 - 8 = 0, so nothing more is read.
        if (next != 0) {
            const int32_t delta = mpeg4_bits_read_se(bits);
            // Summed in 64 bits because delta can be near the int32 limits. The second + 256 lifts
            // a negative remainder: last 8 with delta -300 gives -36, then 220.
            next = static_cast<int>((last + static_cast<int64_t>(delta) + 256) % 256 + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

}  // namespace

// Returns 0 with the size, or -1 with the outputs that were given set to 0. The data must start at
// the profile byte, after the NAL header.
extern "C" int ek_parse_avc_pic_size_from_sps(const uint8_t *sps, int length, int *width, int *height) {
    if (width) *width = 0;
    if (height) *height = 0;
    if (!sps || length < 3 || !width || !height) return -1;
    mpeg4_bits_t bits;
    mpeg4_bits_init(&bits, sps, static_cast<size_t>(length), 1);
    const uint32_t profile = mpeg4_bits_read(&bits, 8);
    mpeg4_bits_skip(&bits, 16);  // constraint flags, level_idc
    mpeg4_bits_read_ue(&bits);   // seq_parameter_set_id
    // Profiles that don't carry the field mean 4:2:0, which is 1.
    uint32_t chroma_format_idc = 1;
    if (mpeg4_avc_profile_has_chroma_format(profile)) {
        chroma_format_idc = mpeg4_bits_read_ue(&bits);
        if (chroma_format_idc > 3) return -1;
        if (chroma_format_idc == 3) mpeg4_bits_skip(&bits, 1);  // separate_colour_plane_flag
        mpeg4_bits_read_ue(&bits);                              // bit_depth_luma_minus8
        mpeg4_bits_read_ue(&bits);                              // bit_depth_chroma_minus8
        mpeg4_bits_skip(&bits, 1);                              // qpprime_y_zero_transform_bypass_flag
        if (mpeg4_bits_read(&bits, 1)) {                        // seq_scaling_matrix_present_flag
            const int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i)
                if (mpeg4_bits_read(&bits, 1)) skip_scaling_list(&bits, i < 6 ? 16 : 64);
        }
    }
    mpeg4_bits_read_ue(&bits);  // log2_max_frame_num_minus4
    const uint32_t poc_type = mpeg4_bits_read_ue(&bits);
    if (poc_type == 0) {
        mpeg4_bits_read_ue(&bits);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        mpeg4_bits_skip(&bits, 1);  // delta_pic_order_always_zero_flag
        mpeg4_bits_read_se(&bits);  // offset_for_non_ref_pic
        mpeg4_bits_read_se(&bits);  // offset_for_top_to_bottom_field
        const uint32_t cycle = mpeg4_bits_read_ue(&bits);
        // Bounds the loop below, whose count comes from the stream.
        if (cycle > 255) return -1;
        for (uint32_t i = 0; i < cycle && !bits.error; ++i) mpeg4_bits_read_se(&bits);
    }
    mpeg4_bits_read_ue(&bits);  // max_num_ref_frames
    mpeg4_bits_skip(&bits, 1);  // gaps_in_frame_num_value_allowed_flag
    const uint32_t width_mbs = mpeg4_bits_read_ue(&bits);
    const uint32_t height_map = mpeg4_bits_read_ue(&bits);
    Log_d("profile %d chroma_format_idc %d pic_order_cnt_type %d pic_width_mbs %d pic_height_map %d",
          static_cast<int>(profile), static_cast<int>(chroma_format_idc), static_cast<int>(poc_type),
          static_cast<int>(width_mbs), static_cast<int>(height_map));
    const uint32_t frame_mbs_only = mpeg4_bits_read(&bits, 1);
    if (!frame_mbs_only) mpeg4_bits_skip(&bits, 1);  // mb_adaptive_frame_field_flag
    mpeg4_bits_skip(&bits, 1);                       // direct_8x8_inference_flag
    int64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (mpeg4_bits_read(&bits, 1)) {
        crop_left = mpeg4_bits_read_ue(&bits);
        crop_right = mpeg4_bits_read_ue(&bits);
        crop_top = mpeg4_bits_read_ue(&bits);
        crop_bottom = mpeg4_bits_read_ue(&bits);
    }
    // Stands for all the reads above, so nothing computed from them may be handed out before it.
    if (bits.error) return -1;
    const int64_t fields = 2 - static_cast<int64_t>(frame_mbs_only);
    // Cropping is counted in chroma samples, and vertically in field lines when the stream may be
    // interlaced, hence the scaling to luma pixels.
    int64_t unit_x = 2, unit_y = 2;
    if (chroma_format_idc == 0 || chroma_format_idc == 3) {
        unit_x = 1;
        unit_y = fields;
    } else if (chroma_format_idc == 1) {
        unit_y = 2 * fields;
    } else if (chroma_format_idc == 2) {
        unit_y = fields;
    }
    // For 1080p in 4:2:0, width_mbs 119 gives 120 * 16 = 1920; height_map 67 gives 68 * 16 = 1088,
    // less 2 * 4 for a crop_bottom of 4, so 1080.
    const int64_t w = (static_cast<int64_t>(width_mbs) + 1) * 16 - unit_x * (crop_left + crop_right);
    const int64_t h =
        (static_cast<int64_t>(height_map) + 1) * fields * 16 - unit_y * (crop_top + crop_bottom);
    // Also catches cropping larger than the picture, which makes a size zero or negative.
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return -1;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return 0;
}
