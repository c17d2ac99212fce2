// Timed-text tracks: the sample entry, the media header, and ffprobe/ffmpeg reading the text back.
#include <gtest/gtest.h>

#include <string>

#include "fmp4_test_util.h"
#include "fmp4_writer.h"

using namespace fmp4test;

namespace {

// A tx3g sample: 16-bit length and the UTF-8 text.
Bytes text_sample(const std::string &text) {
    Bytes s{uint8_t(text.size() >> 8), uint8_t(text.size())};
    s.insert(s.end(), text.begin(), text.end());
    return s;
}

// The description ffmpeg's mov_text encoder writes for a plain SubRip input (font "Arial").
const char kFfmpegTx3g[] =
    "0000000001ff000000ff00000000000000000000000000010010ffffffff00000012667461620001000105417269616c";

struct TextCase {
    const char *name;
    const char *extra_hex;  // the stored description, "" for the writer's default
    size_t entry_size;      // of the tx3g box
    const char *font;       // the font the description names
};

void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.name;
}

class TextTrack : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextTrack, FfprobeReadsTheTrackAndFfmpegTheText) {
    const TextCase &c = GetParam();
    const Bytes extra = ek_test::from_hex(c.extra_hex);

    Capture out;
    const mov_buffer_t buffer = Capture::buffer();
    fmp4_writer_t *w = mr_fmp4_writer_create(&buffer, &out, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mr_fmp4_writer_add_subtitle(w, MOV_OBJECT_AAC, nullptr, 0),
              MOV_ERR_INVALID);  // not a text object
    const int t =
        mr_fmp4_writer_add_subtitle(w, MOV_OBJECT_TEXT, extra.empty() ? nullptr : extra.data(), extra.size());
    ASSERT_EQ(t, 0);

    uint8_t init[4096];
    int init_size = sizeof(init);
    ASSERT_EQ(mr_fmp4_generate_init_mp4(w, init, &init_size), 0);
    const Bytes init_segment(init, init + init_size);
    ASSERT_EQ(mr_fmp4_writer_init_segment_no_moov(w), 0);

    const std::vector<std::pair<int64_t, std::string>> cues = {
        {0, "Hello"}, {1000, ""}, {1500, "Wörld, \"quoted\""}, {2500, ""}};
    for (const auto &cue : cues) {
        const Bytes s = text_sample(cue.second);
        ASSERT_EQ(mr_fmp4_writer_write(w, t, s.data(), s.size(), cue.first, cue.first, MOV_AV_FLAG_KEYFRAME),
                  0);
    }
    mr_fmp4_writer_destroy(w);

    // The box layout: nmhd in minf, the sbtl handler, one tx3g entry.
    Box b;
    ASSERT_TRUE(find_box(init_segment, "moov/trak/mdia/minf/nmhd", &b));
    EXPECT_EQ(b.size, 12u);
    ASSERT_TRUE(find_box(init_segment, "moov/trak/mdia/hdlr", &b));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&init_segment[b.body + 8]), 4), "sbtl");
    ASSERT_TRUE(find_box(init_segment, "moov/trak/mdia/minf/stbl/stsd/tx3g", &b));
    EXPECT_EQ(b.size, c.entry_size);
    EXPECT_FALSE(find_box(init_segment, "moov/trak/mdia/minf/stbl/stss", &b));

    TempDir dir;
    Bytes file = init_segment;
    file.insert(file.end(), out.all.begin(), out.all.end());
    const std::string path = dir.file("text.mp4");
    ASSERT_TRUE(write_file(path, file));

    int status = -1;
    const std::string streams = run("ffprobe -v error -show_streams -of flat " + path, &status);
    ASSERT_EQ(status, 0) << streams;
    EXPECT_NE(streams.find("codec_name=\"mov_text\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_type=\"subtitle\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_tag_string=\"tx3g\""), std::string::npos) << streams;
    const std::string packets =
        run("ffprobe -v error -select_streams 0 -show_entries packet=pts -of csv=p=0 " + path, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(packets, "0\n1000\n1500\n2500\n");

    // Decoded to ASS: the texts, and the style from the description, with no complaint.
    const std::string ass = run("ffmpeg -v error -i " + path + " -f ass - 2>&1", &status);
    ASSERT_EQ(status, 0) << ass;
    EXPECT_EQ(ass.find("rror"), std::string::npos) << ass;
    EXPECT_NE(ass.find(",Hello"), std::string::npos) << ass;
    EXPECT_NE(ass.find(",Wörld, \"quoted\""), std::string::npos) << ass;
    EXPECT_NE(ass.find(c.font), std::string::npos) << ass;
}

INSTANTIATE_TEST_SUITE_P(Cases, TextTrack,
                         ::testing::Values(TextCase{"DefaultDescription", "", 64, "Serif"},
                                           TextCase{"StoredDescription", kFfmpegTx3g, 16 + 48, "Arial"}),
                         [](const ::testing::TestParamInfo<TextCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
