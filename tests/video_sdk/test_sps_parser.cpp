/*
 * Checks that ek_parse_avc_pic_size_from_sps finds the cropped picture size in H.264 sequence
 * parameter sets. Each case changes some defaults of h26x::AvcSps, h26x::avc_sps turns the fields
 * into bytes, and parse hands those bytes to the parser for comparison with the expected size. A
 * second test feeds cut, over-cropped and null input and expects -1.
 */
#include <gtest/gtest.h>

#include "../media/media_builders.h"
#include "ek_sps_parser.h"

namespace {

struct Size {
    int width, height;
};

// The parser wants the payload without the one-byte NAL header, hence the +1 and the size less
// one. A failed parse is reported here but does not stop the test.
Size parse(const h26x::Bytes &sps) {
    Size s{-1, -1};
    const int r =
        ek_parse_avc_pic_size_from_sps(sps.data() + 1, static_cast<int>(sps.size() - 1), &s.width, &s.height);
    EXPECT_EQ(r, 0);
    return s;
}

TEST(SpsParser, PictureSizeAcrossProfilesAndSyntax) {
    struct Case {
        const char *name;
        h26x::AvcSps sps;
        Size size;
    };
    auto with = [](auto change) {
        h26x::AvcSps s;
        change(s);
        return s;
    };
    // Sizes count 16-sample macroblocks, and the defaults give 120 x 68 of them, 1920x1088. In
    // 4:2:0 frame coding a crop unit is two samples, so crop_bottom = 4 removes 8 lines and leaves
    // 1080.
    const Case cases[] = {
        {"High 1080p cropped 8 lines", with([](auto &s) { s.crop_bottom = 4; }), {1920, 1080}},
        {"Baseline has no chroma fields",
         with([](auto &s) {
             s.profile = 66;
             s.width_mbs = 80;
             s.height_map = 45;
         }),
         {1280, 720}},
        {"High with scaling matrices",
         with([](auto &s) {
             s.scaling_matrix = true;
             s.crop_bottom = 4;
         }),
         {1920, 1080}},
        {"High 4:4:4 with twelve scaling lists",
         with([](auto &s) {
             s.profile = 244;
             s.chroma_format_idc = 3;
             s.scaling_matrix = true;
             s.width_mbs = 40;
             s.height_map = 30;
             s.crop_right = 3;
         }),
         {637, 480}},
        {"pic_order_cnt_type 1 with a cycle",
         with([](auto &s) {
             s.poc_type = 1;
             s.poc_cycle = {2, -2, 7};
             s.width_mbs = 22;
             s.height_map = 18;
         }),
         {352, 288}},
        {"pic_order_cnt_type 2", with([](auto &s) { s.poc_type = 2; }), {1920, 1088}},
        {"field coding doubles the map units",
         with([](auto &s) {
             // 34 map units x 16 lines x 2 fields make 1088 lines, and the crop unit doubles to 4
             // lines: 1088 - 2 x 4 = 1080.
             s.frame_mbs_only = false;
             s.height_map = 34;
             s.crop_bottom = 2;
         }),
         {1920, 1080}},
        {"monochrome crops in luma samples",
         with([](auto &s) {
             s.chroma_format_idc = 0;
             s.crop_left = 1;
             s.crop_bottom = 3;
         }),
         {1919, 1085}},
        {"4:2:2 crops two columns per unit",
         with([](auto &s) {
             s.profile = 122;
             s.chroma_format_idc = 2;
             s.crop_left = 2;
             s.crop_top = 1;
         }),
         {1916, 1087}},
        {"an SPS with emulation-prevention bytes",
         with([](auto &s) {
             s.width_mbs = 1;
             s.height_map = 1;
             s.constraints = 0;
             s.level = 0;
             s.profile = 66;
             s.id = 64;  // a long code right behind two zero bytes
         }),
         {16, 16}},
    };
    for (const Case &c : cases) {
        const h26x::Bytes sps = h26x::avc_sps(c.sps);
        // Level 0 marks the emulation-prevention case. Constraints and level are two zero bytes
        // and the code for id 64 starts with 0x02, so a 3 must be inserted; this proves that the
        // input really holds one.
        if (c.sps.level == 0) {
            EXPECT_EQ(h26x::Bytes(sps.begin() + 2, sps.begin() + 5), (h26x::Bytes{0, 0, 3}));
        }
        const Size s = parse(sps);
        EXPECT_EQ(s.width, c.size.width) << c.name;
        EXPECT_EQ(s.height, c.size.height) << c.name;
    }
}

TEST(SpsParser, TruncatedOrInvalidSpsGivesNoSize) {
    h26x::AvcSps s;
    s.scaling_matrix = true;
    s.crop_bottom = 4;
    const h26x::Bytes sps = h26x::avc_sps(s);
    // Every cut before the cropping offsets is reported, never read past.
    for (size_t n = 1; n + 2 < sps.size(); ++n) {
        int w = -1, h = -1;
        const h26x::Bytes cut(sps.begin() + 1, sps.begin() + static_cast<long>(n));
        EXPECT_EQ(ek_parse_avc_pic_size_from_sps(cut.data(), static_cast<int>(cut.size()), &w, &h), -1) << n;
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
    h26x::AvcSps cropped_away;
    // One macroblock is 16 columns wide, and 8 crop units of 2 take all of them, so no width is
    // left.
    cropped_away.width_mbs = 1;
    cropped_away.crop_left = 8;
    const h26x::Bytes bad = h26x::avc_sps(cropped_away);
    int w = -1, h = -1;
    EXPECT_EQ(ek_parse_avc_pic_size_from_sps(bad.data() + 1, static_cast<int>(bad.size() - 1), &w, &h), -1);
    EXPECT_EQ(ek_parse_avc_pic_size_from_sps(nullptr, 10, &w, &h), -1);
}

}  // namespace
