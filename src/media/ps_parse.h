#ifndef MEDIA_PS_PARSE_H_
#define MEDIA_PS_PARSE_H_

// The H.264 and H.265 parameter-set parsers behind both the parameter-set stores and
// the decoder configuration records. Each reads a NAL unit (header included) as far as
// the record needs and says how far it got: `fields_ok` covers the ids and the fields a
// store keeps, `complete` everything the record derives (an SPS's VUI, a PPS's tiles
// and wavefront flags).

#include <cstddef>
#include <cstdint>

namespace media {

struct AvcSps {
    uint32_t profile = 0;
    uint32_t id = 0;
    uint32_t chroma_format_idc = 1;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    bool fields_ok = false;   // through the bit depths
    bool complete = false;    // through the VUI aspect ratio
    int reorder_frames = -1;  // max_num_reorder_frames of the VUI; -1 when the SPS does not say
};

// seq_parameter_set_data of ITU-T H.264 7.3.2.1.1; `bytes` of at least 2.
AvcSps avc_parse_sps(const uint8_t *nal, size_t bytes);

// general profile_tier_level of ITU-T H.265 7.3.3
struct HevcPtl {
    uint8_t profile_space = 0, tier = 0, profile_idc = 0, level = 0;
    uint32_t compatibility = 0;
    uint64_t constraints = 0;  // 48 bits
};

struct HevcPs {
    int type = 0;                               // 32 VPS, 33 SPS, 34 PPS
    uint32_t id = 0, ref_id = 0;                // own id; SPS: its VPS, PPS: its SPS
    uint32_t max_sub_layers_minus1 = 0;         // VPS, SPS
    uint32_t temporal_id_nesting = 0;           // VPS, SPS
    HevcPtl ptl;                                // VPS, SPS
    uint32_t chroma_format_idc = 1;             // SPS
    uint32_t bit_depth_luma_minus8 = 0;         // SPS
    uint32_t bit_depth_chroma_minus8 = 0;       // SPS
    uint32_t min_spatial_segmentation_idc = 0;  // SPS; 0 when the VUI restricts nothing
    int parallelism_type = 0;                   // PPS: 1 slices, 2 tiles, 3 wavefront, 0 tiles and wavefront
    int reorder_pics = -1;                      // SPS: sps_max_num_reorder_pics of the highest sub-layer
    bool fields_ok = false;
    bool complete = false;
};

// A VPS, SPS or PPS (2-byte NAL header included, `bytes` of at least 2).
HevcPs hevc_parse_ps(const uint8_t *nal, size_t bytes);

}  // namespace media

#endif  // MEDIA_PS_PARSE_H_
