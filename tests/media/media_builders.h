// Builds H.264 and H.265 parameter sets field by field (and ADTS frames), so tests can state the values a
// parser must find (emulation prevention included).
#ifndef TESTS_MEDIA_MEDIA_BUILDERS_H_
#define TESTS_MEDIA_MEDIA_BUILDERS_H_

#include <cstdint>
#include <vector>

namespace h26x {

using Bytes = std::vector<uint8_t>;

class BitWriter {
  public:
    void bits(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit(i < 64 ? static_cast<int>((v >> i) & 1) : 0);
    }
    void bit(int b) {
        cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
        if (++n_ == 8) flush();
    }
    void ue(uint32_t v) {
        const uint64_t x = static_cast<uint64_t>(v) + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        bits(x, len + 1);
    }
    void se(int32_t v) {
        ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v}));
    }
    // rbsp_trailing_bits, then the NAL payload with emulation-prevention bytes.
    Bytes finish() {
        bit(1);
        while (n_) bit(0);
        return out_;
    }

  private:
    void flush() {
        out_.push_back(cur_);
        cur_ = 0;
        n_ = 0;
    }
    Bytes out_;
    uint8_t cur_ = 0;
    int n_ = 0;
};

inline Bytes escape(const Bytes &rbsp) {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline Bytes nal(std::initializer_list<uint8_t> header, const Bytes &rbsp) {
    Bytes out(header);
    const Bytes body = escape(rbsp);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct AvcSps {
    uint8_t profile = 100, constraints = 0, level = 40;
    uint32_t id = 0;
    uint32_t chroma_format_idc = 1;
    uint32_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
    bool scaling_matrix = false;
    uint32_t poc_type = 0;
    std::vector<int32_t> poc_cycle;  // poc type 1: offsets of the reference-frame cycle
    uint32_t width_mbs = 120, height_map = 68;
    bool frame_mbs_only = true;
    uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    int reorder = -1;  // >= 0: a VUI with timing, HRD-free, and max_num_reorder_frames in its restriction
};

inline bool avc_high(uint8_t p) {
    return p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 ||
           p == 128;
}

// seq_parameter_set_rbsp of ITU-T H.264 7.3.2.1.1, NAL header included.
inline Bytes avc_sps(const AvcSps &s) {
    BitWriter w;
    w.bits(s.profile, 8);
    w.bits(s.constraints, 8);
    w.bits(s.level, 8);
    w.ue(s.id);
    if (avc_high(s.profile)) {
        w.ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3) w.bit(0);
        w.ue(s.bit_depth_luma_minus8);
        w.ue(s.bit_depth_chroma_minus8);
        w.bit(0);
        w.bit(s.scaling_matrix);
        if (s.scaling_matrix) {
            const int lists = s.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                w.bit(1);
                const int size = i < 6 ? 16 : 64;
                // Deltas that walk the scale up and down, ending early with a zero scale on
                // odd lists (nextScale 0 repeats the last scale for the rest).
                int last = 8;
                for (int j = 0; j < size; ++j) {
                    int next = (i % 2 && j == size / 2) ? 0 : 8 + (j * 7 + i) % 40;
                    int delta = next - last;
                    if (delta > 127) delta -= 256;
                    if (delta < -128) delta += 256;
                    w.se(delta);
                    if (next == 0) break;
                    last = next;
                }
            }
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(s.poc_type);
    if (s.poc_type == 0) {
        w.ue(2);
    } else if (s.poc_type == 1) {
        w.bit(0);
        w.se(-3);
        w.se(5);
        w.ue(static_cast<uint32_t>(s.poc_cycle.size()));
        for (int32_t v : s.poc_cycle) w.se(v);
    }
    w.ue(4);  // max_num_ref_frames
    w.bit(0);
    w.ue(s.width_mbs - 1);
    w.ue(s.height_map - 1);
    w.bit(s.frame_mbs_only);
    if (!s.frame_mbs_only) w.bit(1);
    w.bit(1);
    const bool crop = s.crop_left || s.crop_right || s.crop_top || s.crop_bottom;
    w.bit(crop);
    if (crop) {
        w.ue(s.crop_left);
        w.ue(s.crop_right);
        w.ue(s.crop_top);
        w.ue(s.crop_bottom);
    }
    w.bit(s.reorder >= 0);  // vui_parameters_present_flag
    if (s.reorder >= 0) {
        w.bits(0, 4);    // aspect ratio, overscan, video signal type, chroma location
        w.bit(1);        // timing_info_present_flag
        w.bits(1, 32);   // num_units_in_tick
        w.bits(50, 32);  // time_scale
        w.bit(1);        // fixed_frame_rate_flag
        w.bits(0, 3);    // no NAL or VCL HRD, no pic_struct
        w.bit(1);        // bitstream_restriction_flag
        w.bit(1);        // motion_vectors_over_pic_boundaries_flag
        w.ue(2);
        w.ue(1);
        w.ue(16);
        w.ue(16);
        w.ue(static_cast<uint32_t>(s.reorder));
        w.ue(static_cast<uint32_t>(s.reorder) + 1);  // max_dec_frame_buffering
    }
    return nal({0x67}, w.finish());
}

inline Bytes avc_pps(uint32_t id, uint32_t sps_id, bool cabac = true) {
    BitWriter w;
    w.ue(id);
    w.ue(sps_id);
    w.bit(cabac);
    w.bit(0);
    w.ue(0);
    w.ue(2);
    w.ue(0);
    w.bit(0);
    w.bits(0, 2);
    w.se(0);
    w.se(0);
    w.se(0);
    w.bit(1);
    w.bit(0);
    w.bit(0);
    return nal({0x68}, w.finish());
}

// A slice NAL of the given type (5 IDR, 1 non-IDR) with some payload bytes.
inline Bytes avc_slice(uint8_t type, size_t payload, uint8_t fill = 0x5A) {
    Bytes out(2 + payload, fill);
    out[0] = static_cast<uint8_t>(0x60 | type);
    out[1] = 0x88;
    return out;
}

inline void ptl(BitWriter &w, uint8_t profile_idc, uint8_t level, uint32_t max_sub_layers_minus1) {
    w.bits(0, 2);
    w.bit(0);
    w.bits(profile_idc, 5);
    w.bits(0x60000000u, 32);
    w.bits(0x900000000000ull, 48);
    w.bits(level, 8);
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        w.bit(1);
        w.bit(1);
    }
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) w.bits(0, 2);
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        w.bits(0, 88);
        w.bits(level, 8);
    }
}

inline Bytes hevc_vps(uint32_t id = 0, uint32_t max_sub_layers_minus1 = 0, uint8_t level = 93) {
    BitWriter w;
    w.bits(id, 4);
    w.bits(3, 2);
    w.bits(0, 6);
    w.bits(max_sub_layers_minus1, 3);
    w.bit(1);
    w.bits(0xFFFF, 16);
    ptl(w, 1, level, max_sub_layers_minus1);
    w.bit(0);
    w.ue(4);
    w.ue(0);
    w.ue(0);
    w.bits(0, 6);
    w.ue(0);
    w.bit(0);
    w.bit(0);
    return nal({0x40, 0x01}, w.finish());
}

inline Bytes hevc_sps(uint32_t id = 0, uint32_t vps_id = 0, uint32_t width = 1920, uint32_t height = 1080,
                      uint32_t chroma = 1, uint32_t luma_minus8 = 0, uint8_t level = 93) {
    BitWriter w;
    w.bits(vps_id, 4);
    w.bits(0, 3);
    w.bit(1);
    ptl(w, 1, level, 0);
    w.ue(id);
    w.ue(chroma);
    if (chroma == 3) w.bit(0);
    w.ue(width);
    w.ue(height);
    w.bit(1);  // conformance window
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(4);
    w.ue(luma_minus8);
    w.ue(luma_minus8);
    w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
    w.bits(0x1234, 16);
    return nal({0x42, 0x01}, w.finish());
}

inline Bytes hevc_pps(uint32_t id = 0, uint32_t sps_id = 0) {
    BitWriter w;
    w.ue(id);
    w.ue(sps_id);
    w.bits(0x2D, 7);
    return nal({0x44, 0x01}, w.finish());
}

// A complete SPS through its VUI, for the record fields derived from it: `restriction` < 0
// leaves bitstream_restriction out, else it is min_spatial_segmentation_idc.
struct HevcSpsFull {
    uint32_t id = 0;
    uint8_t profile_idc = 1, level = 93;
    uint32_t nesting = 1;
    int restriction = -1;
};

inline Bytes hevc_sps_full(const HevcSpsFull &s) {
    BitWriter w;
    w.bits(0, 4);  // sps_video_parameter_set_id
    w.bits(0, 3);  // sps_max_sub_layers_minus1
    w.bit(static_cast<int>(s.nesting));
    ptl(w, s.profile_idc, s.level, 0);
    w.ue(s.id);
    w.ue(1);  // 4:2:0
    w.ue(320);
    w.ue(240);
    w.bit(0);  // conformance window
    w.ue(0);   // bit depths
    w.ue(0);
    w.ue(4);   // log2_max_pic_order_cnt_lsb_minus4
    w.bit(1);  // sub-layer ordering info
    w.ue(4);
    w.ue(0);
    w.ue(0);
    for (uint32_t v : {0u, 3u, 0u, 3u, 1u, 1u}) w.ue(v);  // block sizes, hierarchy depths
    w.bit(0);                                             // scaling_list_enabled_flag
    w.bit(1);                                             // amp
    w.bit(1);                                             // sample adaptive offset
    w.bit(0);                                             // pcm
    w.ue(1);                                              // one short-term reference picture set
    w.ue(1);                                              // one negative picture
    w.ue(0);
    w.ue(0);
    w.bit(1);
    w.bit(0);      // long-term references
    w.bit(1);      // temporal mvp
    w.bit(1);      // strong intra smoothing
    w.bit(1);      // vui_parameters_present_flag
    w.bits(0, 4);  // aspect ratio, overscan, video signal, chroma location
    w.bits(0, 3);  // neutral chroma, field_seq, frame_field_info
    w.bit(0);      // default display window
    w.bit(0);      // timing
    w.bit(s.restriction >= 0);
    if (s.restriction >= 0) {
        w.bits(3, 3);  // tiles fixed 0, mvs over boundaries 1, restricted lists 1
        w.ue(static_cast<uint32_t>(s.restriction));
        w.ue(2);
        w.ue(1);
        w.ue(15);
        w.ue(15);
    }
    w.bit(0);  // sps_extension_present_flag
    return nal({0x42, 0x01}, w.finish());
}

// A complete PPS with or without tiles (2 columns) and wavefront entry points.
inline Bytes hevc_pps_full(uint32_t id, bool tiles, bool wavefront) {
    BitWriter w;
    w.ue(id);
    w.ue(0);
    w.bits(0, 7);  // dependent slices, output flag, extra bits, sign hiding, cabac init
    w.ue(0);
    w.ue(0);
    w.se(0);
    w.bits(0, 3);  // constrained intra, transform skip, cu_qp_delta
    w.se(0);
    w.se(0);
    w.bits(0, 4);
    w.bit(tiles);
    w.bit(wavefront);
    if (tiles) {
        w.ue(1);
        w.ue(0);
        w.bit(1);  // uniform spacing
        w.bit(1);  // loop filter across tiles
    }
    w.bit(1);      // loop filter across slices
    w.bits(0, 3);  // deblocking control, scaling list, lists modification
    w.ue(0);
    w.bits(0, 2);
    return nal({0x44, 0x01}, w.finish());
}

// An HEVC slice NAL of the given type (19 IDR_W_RADL, 1 TRAIL_R).
inline Bytes hevc_slice(uint8_t type, size_t payload, uint8_t fill = 0x3C) {
    Bytes out(3 + payload, fill);
    out[0] = static_cast<uint8_t>(type << 1);
    out[1] = 0x01;
    out[2] = 0xAF;
    return out;
}

// An Annex-B access unit; start codes alternate between 4 and 3 bytes.
inline Bytes annexb(std::initializer_list<Bytes> nals) {
    Bytes out;
    bool four = true;
    for (const Bytes &n : nals) {
        if (four) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
        four = !four;
    }
    return out;
}

}  // namespace h26x

namespace aac {

// An ADTS frame of AAC-LC, mono, at the rate of the frequency index (8: 16 kHz, 11: 8 kHz).
inline h26x::Bytes adts(size_t payload, uint8_t frequency_index, uint8_t fill = 0x21) {
    const size_t len = payload + 7;
    h26x::Bytes out = {0xFF,
                       0xF1,
                       static_cast<uint8_t>(0x40 | (frequency_index << 2)),
                       static_cast<uint8_t>(0x40 | (len >> 11)),
                       static_cast<uint8_t>(len >> 3),
                       static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
                       0xFC};
    out.insert(out.end(), payload, fill);
    return out;
}

}  // namespace aac

#endif  // TESTS_MEDIA_MEDIA_BUILDERS_H_
